/*
 * Writes the demo's scan values into a binary log and checks them by reading the newest values
 * back through the command client. Open fills a one-block header and creates the log. Append turns
 * each values-module image into one record and keeps the last 20 records in recent_. ReadBack
 * sends an RV request and looks among those kept records for one with the same flags and analog
 * values. Close writes the final header and closes the log, and it runs again from the destructor,
 * where it only deletes a null collection.
 */
#include "tools/qddemo/demolog.h"

#include <cstdio>
#include <cstring>

#include "cdxlib/client/srvclient.h"
#include "cdxlib/sys/timestamp.h"
#include "logdata/localsource.h"
#include "logdata/logfilecollection.h"
#include "logdata/logstore.h"
#include "platform/error.h"
#include "platform/timezone.h"

namespace qddemo {

DemoLog::DemoLog() = default;

DemoLog::~DemoLog() { Close(); }

int DemoLog::Open(const std::string& directory, const char prefix[2], const std::vector<ChannelConfig>& channels) {
  Local_InstallTransport();
  directory_ = directory;
  memcpy(prefix_, prefix, 2);
  channels_ = static_cast<int>(channels.size());
  header_ = LogHeader{};
  header_.marker = kLogHeaderMarker;
  header_.blockCount = 1;
  LogBlockDescriptor& d = header_.blocks[0];
  memcpy(d.prefix, prefix, 2);
  d.firstChannel = 1;
  d.lastChannel = static_cast<uint16_t>(channels_);
  d.valueKind = 8;
  d.valueOffset = kLogRecordFixedSize;
  snprintf(d.sourceName, sizeof d.sourceName, "DEMO1 CHANNELS");
  // A record is the fixed part, 4 flag bytes and 4 value bytes per channel, and 2 more bytes. E.g.
  // 16 channels add 130 bytes.
  header_.recordLength = kLogRecordFixedSize + 8 * channels_ + 2;
  // The extended block after the channel records carries the writer's
  // time-zone record, which readers answer "TS" with.
  header_.extOffset = kLogFileHeaderSize + 216 * channels_ + 4;
  header_.extLength = kLogExtBlockMax;
  header_.headerLength = header_.extOffset + header_.extLength;
  plat::TimeZoneInformation zone{};
  if (plat::GetTimeZoneInformation(&zone) != 0) return -1;
  memcpy(header_.extension, &zone, sizeof zone);
  TimeStamp now;
  Time_NowLocal(&now);
  header_.start = TimeStamp{now.seconds, 0, 0};
  start_ = now.seconds;
  collection_ = new CLogFileCollection();
  if (collection_->Open(directory.c_str(), directory.c_str(), "", "DEMO", kGenericRead | kGenericWrite) != 0) return -1;
  std::vector<ChannelConfig> copy = channels;
  // CreateLog takes one channel array per block. The copy gives it a non-const pointer.
  ChannelConfig* blocks[1] = {copy.data()};
  store_ = collection_->CreateLog(&start_, 0, 0, &header_, "[HEADER]\r\nDevice: demo1\r\n", 0, nullptr, 0, blocks);
  return store_ ? 0 : -1;
}

int DemoLog::Append(const uint8_t* data) {
  if (!store_) return -1;
  Logged l;
  TimeStamp now;
  Time_NowLocal(&now);
  // Records are numbered from 1, as written_ counts them.
  l.number = written_ + 1;
  l.seconds = now.seconds;
  l.ms = now.milliseconds;
  std::vector<uint8_t> rec(header_.recordLength, 0);
  LogRecord head{};
  head.marker = kLogRecordMarker;
  head.level = 1;
  head.seconds = now.seconds;
  head.milliseconds = now.milliseconds;
  memcpy(rec.data(), &head, sizeof head);
  for (int ch = 0; ch < channels_; ++ch) {
    uint32_t status;
    float value;
    // Status words start at byte 20 of the values-module image and the floats follow them. E.g.
    // with 16 channels, channel 2 has its status at 24 and its value at 88.
    memcpy(&status, data + 20 + 4 * ch, 4);
    memcpy(&value, data + 20 + 4 * channels_ + 4 * ch, 4);
    // Analog channels carry a value; digital ones their state in bit 0.
    uint32_t flags = (status & 0x80) ? 0x80u : (status & 1u);
    if (status & 0x20) flags |= 0x20;
    l.flags.push_back(flags);
    l.values.push_back(value);
    memcpy(rec.data() + kLogRecordFixedSize + 4 * ch, &flags, 4);
    memcpy(rec.data() + kLogRecordFixedSize + 4 * channels_ + 4 * ch, &value, 4);
  }
  if (store_->AppendRecords(&header_, rec.data(), 1) != 0) return -1;
  ++written_;
  recent_.push_back(l);
  // Only the last 20 records stay, so ReadBack can match only one of those.
  if (recent_.size() > 20) recent_.pop_front();
  return 0;
}

bool DemoLog::ReadBack(std::string* line) {
  // E.g. with prefix "QA" and 3 channels the request is "RV,QA,1,2,3".
  std::string request = std::string("RV,") + prefix_;
  for (int ch = 1; ch <= channels_; ++ch) request += "," + std::to_string(ch);
  std::vector<char> reply(32768);
  uint32_t n = static_cast<uint32_t>(reply.size());
  if (Srv_SendRequest(directory_.c_str(), request.c_str(), reply.data(), &n) < 0) {
    *line = "log: read back failed: " + plat::ErrorWords(static_cast<uint32_t>(errno));
    return false;
  }
  std::vector<uint32_t> flags;
  std::vector<float> values;
  // After the 8-byte stamp, each channel has its 4-byte word. A 4-byte value follows only when
  // 0x80 is set and 0x20 is not. A reply that ends early stops the loop.
  size_t at = 8;  // the group's stamp
  for (int ch = 0; ch < channels_ && at + 4 <= n; ++ch) {
    uint32_t w;
    float v = 0;
    memcpy(&w, reply.data() + at, 4);
    at += 4;
    if ((w & 0x80) && !(w & 0x20)) {
      memcpy(&v, reply.data() + at, 4);
      at += 4;
    }
    flags.push_back(w);
    values.push_back(v);
  }
  ++readBack_;
  // The search runs newest first, so the latest matching record is named. Values are compared only
  // where the reply carries them.
  for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) {
    bool same = it->flags == flags;
    for (size_t i = 0; same && i < values.size(); ++i)
      if ((flags[i] & 0x80) && !(flags[i] & 0x20) && values[i] != it->values[i]) same = false;
    if (!same) continue;
    struct tm* t = Time_GmTime(it->seconds);
    char buf[160];
    snprintf(buf, sizeof buf,
             "log: read back through the command client: record %d of %02d:%02d:%02d.%03d, %zu channels match",
             it->number, t->tm_hour, t->tm_min, t->tm_sec, it->ms, flags.size());
    *line = buf;
    return true;
  }
  ++mismatches_;
  *line = "log: read back MISMATCH: the newest values match no record logged";
  return false;
}

std::string DemoLog::Processors() {
  char reply[4096];
  // One byte is left for the terminating NUL, and the index is clamped in case n comes back
  // larger.
  uint32_t n = sizeof reply - 1;
  if (Srv_SendRequest(directory_.c_str(), "IP,*,8", reply, &n) < 0) return "";
  reply[n < sizeof reply ? n : sizeof reply - 1] = '\0';
  return reply;
}

void DemoLog::Close() {
  if (store_ && collection_) {
    // As a logger ends its log: the header gets the stop time and the
    // record count, then the log takes its start and stop stamps.
    TimeStamp now;
    Time_NowLocal(&now);
    header_.stop = TimeStamp{now.seconds, 0, 0};
    header_.recordCount = static_cast<uint32_t>(written_);
    // The end offset is the header length plus the count times the record length.
    header_.endOffset = header_.headerLength + header_.recordCount * header_.recordLength;
    store_->WriteHeader(&header_, 1);
    collection_->CloseLog(store_, &start_, &now.seconds, 0);
    store_->Destroy(1);
  }
  store_ = nullptr;
  delete collection_;
  collection_ = nullptr;
}

}  // namespace qddemo
