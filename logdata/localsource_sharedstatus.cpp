// The in-process source's status and the shared status block through which
// another process sees what the sources of this instance read ("RS", "BS",
// "DS", "ES", "WS", "PS", "FS", "XS", "MS").
#include "logdata/localsource.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "cdxlib/sys/timestamp.h"
#include "logdata/localsource_internal.h"
#include "logdata/logstore.h"
#include "platform/error.h"
#include "platform/named_mutex.h"
#include "platform/shm.h"
#include "platform/sync.h"

using namespace localsource_detail;

namespace {

// Answers the in-process source's status requests by code, and for most codes records this process
// in a named shared-memory block so another process can read it. Shared() makes the mapping and
// its named mutex once per process; WithShared() runs a change on the block under that mutex;
// ReplyShared() turns each code into such a change plus a text reply. The reply is "1" on success,
// or "-1,<last error>" when the block cannot be reached or locked. Local statusFlags_ change only
// after the shared write succeeds.
struct SharedStatus {
  std::unique_ptr<plat::NamedMutex> mutex;
  plat::ShmMapping map;
  LocalStatusBlock* Block() const { return static_cast<LocalStatusBlock*>(map.base); }
};

std::mutex g_sharedMu;
SharedStatus* g_shared = nullptr;

// A failed attempt frees what it made and leaves g_shared null, so the next call tries again. The
// mutex is named after the block plus ".mut", so every process mapping the block meets the same
// mutex.
SharedStatus* Shared() {
  std::lock_guard<std::mutex> guard(g_sharedMu);
  if (g_shared) return g_shared;
  auto s = std::make_unique<SharedStatus>();
  std::string mutexName = std::string(kLocalStatusBlockName) + ".mut";
  s->mutex = plat::NamedMutex::Create(mutexName);
  bool existed = false;
  if (!s->mutex || plat::Shm_CreateOrOpen(kLocalStatusBlockName, sizeof(LocalStatusBlock), {}, &s->map, &existed) != 0)
    return nullptr;
  if (s->map.size < sizeof(LocalStatusBlock)) {
    // An object of another size under the name: refused, and its view goes.
    plat::Shm_Unmap(&s->map);
    plat::SetLastError(plat::kErrInvalidData);
    return nullptr;
  }
  // Never freed: the mapping and mutex last for the life of the process, and callers keep the raw
  // pointer.
  g_shared = s.release();
  return g_shared;
}

// Runs `change` on the block under its mutex (a holder that died counts as
// released: the robust mutex hands it over).
template <typename F>
bool WithShared(F change) {
  SharedStatus* s = Shared();
  if (!s) return false;
  int r = s->mutex->Lock(plat::kInfinite);
  // An abandoned mutex is taken like a normal acquire; any other result returns false without
  // running the change.
  if (r != plat::NamedMutex::kAcquired && r != plat::NamedMutex::kAbandoned) return false;
  change(s->Block());
  s->mutex->Unlock();
  return true;
}

}  // namespace

void CLocalLogSource::ReplyShared(const std::string& code, const char*, std::string* out) {
  // Stamps the block with this process's pid and this object's address as a number, sets flags[0]
  // and clears flags[1].
  auto claim = [this](LocalStatusBlock* b) {
    b->pid = static_cast<int32_t>(getpid());
    b->source = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this));
    b->flags[0] = 1;
    b->flags[1] = 0;
  };
  // With a status record, the reply is "0" once statusFlags_[0] is set, else "1". Without one, it
  // is the low bit of statusWord_, e.g. 6 gives "0". The block is not touched.
  if (code == "RS" || code == "BS") {
    *out = statusRecord_ ? (statusFlags_[0] ? "0" : "1") : Fmt("%1d", static_cast<int>(statusWord_ & 1));
  } else if (code == "DS") {
    if (!statusRecord_) {
      SetReply(out, "0");
      return;
    }
    if (!WithShared(claim)) {
      *out = Fmt("-1,%u", plat::GetLastError());
      return;
    }
    // Set only after the claim reaches the block, so a failed write leaves the local flag as it
    // was.
    statusFlags_[0] = 1;
    SetReply(out, "1");
  } else if (code == "ES") {
    if (!statusRecord_) {
      SetReply(out, "0");
      return;
    }
    if (!WithShared([&](LocalStatusBlock* b) {
          claim(b);
          b->flags[1] = 0;
        })) {
      *out = Fmt("-1,%u", plat::GetLastError());
      return;
    }
    statusFlags_[1] = 0;
    SetReply(out, "1");
  } else if (code == "WS") {
    // Slot 0: its earliest log; slot 1: a log that spans it.
    std::string loc[2];
    TimeStamp first{}, firstStop{};
    // Slot 0 goes first because slot 1's test uses slot 0's earliest start and stop. If slot 0
    // finds nothing, both stay zero.
    for (int si = 0; si < 2; ++si) {
      Slot& s = slots_[si];
      if (!s.collection || !s.collection->FindFirst(nullptr)) continue;
      char n[1300];
      TimeStamp st{}, sp{};
      while (s.collection->FindNext(n, &st, &sp)) {
        if (si == 0 && (loc[0].empty() || static_cast<uint32_t>(st.seconds) < static_cast<uint32_t>(first.seconds))) {
          loc[0] = StoreLocation(s, n);
          first = st;
          firstStop = sp;
        } else if (si == 1 && loc[1].empty() && st.seconds <= first.seconds &&
                   (sp.seconds == 0 || (firstStop.seconds != 0 && sp.seconds >= firstStop.seconds))) {
          loc[1] = StoreLocation(s, n);
        }
      }
    }
    if (!WithShared([&](LocalStatusBlock* b) {
          for (int si = 0; si < 2; ++si) {
            memset(b->slots[si].location, 0, sizeof b->slots[si].location);
            snprintf(b->slots[si].location, sizeof b->slots[si].location, "%s", loc[si].c_str());
            b->slots[si].mark = loc[si].empty() ? 0 : 1;
          }
          claim(b);
        })) {
      *out = Fmt("-1,%u", plat::GetLastError());
      return;
    }
    SetReply(out, "1");
  } else if (code == "PS" || code == "FS") {
    *out = WithShared(claim) ? "1" : Fmt("-1,%u", plat::GetLastError());
  } else {  // "XS", "MS"
    // Every code not matched above lands here too. It stores only the monotonic milliseconds cut
    // to 32 bits, which wrap about every 49.7 days, and makes no claim.
    uint32_t tick = static_cast<uint32_t>(plat::MonotonicMs());
    *out = WithShared([&](LocalStatusBlock* b) { b->tick = tick; }) ? "1" : Fmt("-1,%u", plat::GetLastError());
  }
}
