// The in-process logged-data source (kind 3 of the command client): the
// transport, the dispatch of a request to the piece that answers it, and the
// helpers the pieces share (see localsource_internal.h).
#include "logdata/localsource.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cdxlib/client/srvclient.h"
#include "cdxlib/sys/eventlog.h"
#include "logdata/localsource_internal.h"
#include "logdata/remotelog.h"
#include "platform/debugout.h"
#include "platform/error.h"
#include "platform/sync.h"

namespace {

// Process-wide switch read by every source's readmrf, held as 0 or 1 and changed only through
// Local_SetCloseAfterRequest.
std::atomic<int> g_closeAfterRequest{0};

}  // namespace

namespace localsource_detail {

bool CloseAfterRequest() { return g_closeAfterRequest.load() != 0; }

// The server of a log of another machine (a UNC path), through which the
// log is read; null for a log of this machine.
const char* ServerOfLog(const std::string& path) {
  // One string per thread, so the pointer returned stays valid only until this thread's next call.
  static thread_local std::string server;
  server = UncServerOf(path);
  return server.empty() ? nullptr : server.c_str();
}

// Formats into a 512-byte buffer, so vsnprintf cuts any output longer than 511 characters.
std::string Fmt(const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

// Compares the two-character prefix p with a one- or two-character token, ignoring case; a
// one-character token matches only a prefix whose second character is a space or NUL, so "Q"
// matches "Q " but not "QA".
bool PrefixEquals(const char p[2], const std::string& token) {
  char a[2] = {static_cast<char>(toupper(static_cast<unsigned char>(p[0]))),
               static_cast<char>(toupper(static_cast<unsigned char>(p[1])))};
  char b[2] = {static_cast<char>(toupper(static_cast<unsigned char>(token[0]))),
               static_cast<char>(token.size() > 1 ? toupper(static_cast<unsigned char>(token[1])) : ' ')};
  if (token.size() == 1) return a[0] == b[0] && (p[1] == ' ' || p[1] == '\0');
  return a[0] == b[0] && a[1] == b[1];
}

// Splits a comma list into letter prefixes (one or two letters) and channel numbers (one to five
// digits); the first token longer than kMaxToken or of neither form ends the list, keeping the
// tokens before it, so "QA,1,x,2" gives QA and 1.
std::vector<ListToken> ParseChannelList(const char* list) {
  std::vector<ListToken> out;
  const char* p = list;
  while (p && *p) {
    const char* e = strchr(p, ',');
    size_t n = e ? static_cast<size_t>(e - p) : strlen(p);
    if (n > kMaxToken) break;
    std::string t(p, n);
    bool letters = (n == 1 || n == 2) &&
                   std::all_of(t.begin(), t.end(), [](char c) { return isalpha(static_cast<unsigned char>(c)); });
    bool digits = n >= 1 && n <= 5 &&
                  std::all_of(t.begin(), t.end(), [](char c) { return isdigit(static_cast<unsigned char>(c)); });
    if (letters)
      out.push_back({true, t, 0});
    else if (digits)
      out.push_back({false, t, atoi(t.c_str())});
    else
      break;
    if (!e) break;
    p = e + 1;
  }
  return out;
}

}  // namespace localsource_detail

using namespace localsource_detail;

int CLocalLogSource::readmrf(const char* request, uint32_t length, char* reply, uint32_t capacity,
                             uint32_t* replyLength) {
  *replyLength = 0;
  // The request need not end in a NUL: strnlen keeps the copy within length bytes.
  std::string req(request, strnlen(request, length));
  std::string code = req.substr(0, 2);
  for (char& c : code) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  // Arguments follow "XX,"; a bare two-character code or one without the comma gets empty
  // arguments.
  const char* args = req.size() > 3 && req[2] == ',' ? req.c_str() + 3 : "";
  // These four codes read only the companion data, so they skip Refresh and the newest-record
  // check below.
  const bool companion = code == "5S" || code == "6S" || code == "7S" || code == "8S";
  std::string out;
  try {
    if (!companion) {
      try {
        Refresh();
      } catch (...) {
        ReportSystemEvent(".", 1, "readmrf exception\r\n");
      }
      // A negative newest record means the first log holds nothing to answer from: the request
      // fails with kErrNoData and no reply.
      if (slots_[0].newest < 0) {
        char line[128];
        snprintf(line, sizeof line, "No RT Records GraphFiltered for %d:d\r\n", slots_[0].newest);
        plat::OutputDebugText(line);
        plat::SetLastError(plat::kErrNoData);
        return 0;
      }
    } else {
      // "7S" and "8S" first add the channels of their list to the web HMI
      // channels; new ones drop the companion data so that it loads anew.
      if ((code == "7S" || code == "8S") && AddListedChannels(args)) lastCompanion_ = 0;
      // LoadCompanion returns the number of logs loaded; with none the companion request fails
      // like the check above.
      if (LoadCompanion() == 0) {
        plat::OutputDebugText("No RT Records GraphFiltered for -1:d\r\n");
        plat::SetLastError(plat::kErrNoData);
        return 0;
      }
    }
    // Text replies end in a NUL; the stamp, channel and tag replies are binary or carry their own
    // layout, so nothing is appended to them.
    bool withNul = true;
    if (code == "TS") {
      ReplyNewestStamp(&out);
      withNul = false;
    } else if (code == "QE") {
      SetReply(&out, "0");
    } else if (code == "QP") {
      ReplyProcessorCount(&out);
    } else if (code == "IP" || code == "TP") {
      ReplyProcessors(args, code == "TP", &out);
    } else if (code == "CV" || code == "RV") {
      ReplyChannels(args, code == "RV", &out);
      withNul = false;
    } else if (code == "TC") {
      ReplyTags(args, &out);
      withNul = false;
    } else if (code == "RS" || code == "BS" || code == "DS" || code == "ES" || code == "WS" || code == "PS" ||
               code == "FS" || code == "XS" || code == "MS") {
      ReplyShared(code, args, &out);
    } else if (code == "7S" || code == "8S") {
      ReplyExport(code == "8S", args, &out);
    } else if (code == "IS" || code == "NS" || companion) {
      // "IS" and "NS" are not companion codes, so nothing above has loaded the companion data for
      // them yet.
      if (!companion) LoadCompanion();
      ReplyCompanion(code, args, &out);
    } else {
      SetReply(&out, "0");
    }
    if (withNul) out.push_back('\0');
  } catch (const std::bad_alloc&) {
    plat::SetLastError(plat::kErrNotEnoughMemory);
    return -1;
  }
  // With the switch on, the logs are released and lastCompanion_ is zeroed so that the next
  // companion request reloads instead of using the one-second cache.
  if (g_closeAfterRequest.load() && !companion) {
    for (Slot& s : slots_) ReleaseStore(s);
    sections_.clear();
    lastCompanion_ = 0;
  }
  // A reply too large for the caller is refused whole with kErrMoreData; nothing is copied and the
  // counters below stay unchanged.
  if (out.size() > capacity) {
    plat::SetLastError(plat::kErrMoreData);
    return 0;
  }
  memcpy(reply, out.data(), out.size());
  *replyLength = static_cast<uint32_t>(out.size());
  // Only delivered replies are counted, in requests and in bytes.
  ++requests_;
  replyBytes_ += out.size();
  return 1;
}

// ---------------------------------------------------------------------------

int Local_Open(ServerConnection* entry) {
  if (!entry) return plat::Fail(plat::kErrInvalidParameter), 0;
  auto* source = new (std::nothrow) CLocalLogSource();
  if (!source) return plat::Fail(plat::kErrNotEnoughMemory), 0;
  source->Init();
  // When the open fails, its last error is kept across Destroy and delete so that the caller sees
  // the open's error.
  if (source->Open(entry->name) != 0) {
    uint32_t code = plat::GetLastError();
    source->Destroy();
    delete source;
    plat::SetLastError(code);
    return 0;
  }
  entry->handle = source;
  // Records which thread opened the connection.
  entry->openerThread = static_cast<uint32_t>(gettid());
  return 1;
}

int Local_Transact(ServerConnection* entry, const void* request, uint32_t length, char* reply, uint32_t* replyLength) {
  if (!entry || !entry->handle || !request || !reply || !replyLength) {
    plat::SetLastError(plat::kErrInvalidHandle);
    return 0;
  }
  auto* source = static_cast<CLocalLogSource*>(entry->handle);
  // On entry *replyLength is the reply buffer's capacity; readmrf sets it to the reply's length.
  uint32_t capacity = *replyLength;
  int r = source->readmrf(static_cast<const char*>(request), length, reply, capacity, replyLength);
  if (r == 1) return 1;
  *replyLength = 0;
  return 0;
}

void Local_Close(ServerConnection* entry) {
  if (!entry || !entry->handle) return;
  auto* source = static_cast<CLocalLogSource*>(entry->handle);
  // The caller's last error is restored after the close, the wait and the free, so closing does
  // not change it.
  uint32_t code = plat::GetLastError();
  source->Close();
  // A closed source is freed a second later.
  plat::SleepMs(1000);
  source->Destroy();
  delete source;
  entry->handle = nullptr;
  plat::SetLastError(code);
}

const SrvTransport* Local_Transport() {
  // One static table serves every connection of this kind.
  static const SrvTransport transport{"local", Local_Open, Local_Transact, Local_Close};
  return &transport;
}

void Local_InstallTransport() { Srv_SetTransport(kSrvKindLocal, Local_Transport()); }

// Any non-zero value is stored as 1.
void Local_SetCloseAfterRequest(int on) { g_closeAfterRequest.store(on ? 1 : 0); }

int SendOsRequest(const char* server) {
  char reply[16];
  uint32_t n = sizeof reply;
  // The 16-byte reply is discarded; only Srv_SendRequest's result is returned.
  return Srv_SendRequest(server, "OS", reply, &n);
}
