// The in-process source's newest values: the newest record's stamp ("TS"),
// channel configurations and newest values of a channel list ("CV", "RV")
// and the channel addresses of tags ("TC").
#include "logdata/localsource.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cdxlib/records/chanconfig.h"
#include "cdxlib/sys/timestamp.h"
#include "logdata/localsource_internal.h"
#include "logdata/logformat.h"

using namespace localsource_detail;

namespace {

// Builds binary replies from the two slots' newest records and channel tables; fields are appended
// raw in host byte order. ReplyChannels walks a parsed list of prefix groups and writes each
// group's stamp. Then, per channel number, it writes either the channel's configuration record or
// its status word followed, when flagged, by its value. ReplyTags maps tag names to a 2-character
// prefix and a channel number, 4 bytes each. Slot 1 supplies values only when its newest record
// lies within kCompanionWindowMs (three minutes) of slot 0's.
constexpr int32_t kCompanionWindowMs = 180000;  // slot 1's values count within this of slot 0's

// Copies the object's bytes as they lie in memory, with no byte-order conversion.
template <typename T>
void Append(std::string* out, T v) {
  out->append(reinterpret_cast<const char*>(&v), sizeof v);
}

}  // namespace

// The reply is "sec,ms", a NUL, then the raw extension bytes of slot 0's header. With no newest
// record it is "-1,0" and a NUL only.
void CLocalLogSource::ReplyNewestStamp(std::string* out) {
  const Slot& s = slots_[0];
  if (s.record.empty()) {
    SetReply(out, "-1,0");
    out->push_back('\0');
    return;
  }
  *out = Fmt("%d,%d", s.recordTime.seconds, s.recordTime.milliseconds);
  out->push_back('\0');
  out->append(reinterpret_cast<const char*>(s.header.extension), kLogExtensionSize);
}

// A list that is empty or does not begin with a prefix gets "0" and a NUL. Every other list is
// answered, so the result is always true.
bool CLocalLogSource::ReplyChannels(const char* list, bool values, std::string* out) {
  std::vector<ListToken> tokens = ParseChannelList(list);
  if (tokens.empty() || !tokens[0].prefix) {
    SetReply(out, "0");
    out->push_back('\0');
    return true;
  }
  const bool ls = HasLsBlock();
  const int first = ListSlot(), other = 1 - first;
  out->clear();
  size_t i = 0;
  while (i < tokens.size()) {
    const std::string prefix = tokens[i++].text;
    // "LS" in any case names the status channels only when no log has an LS block of its own.
    bool status = !ls && prefix.size() == 2 && strcasecmp(prefix.c_str(), "LS") == 0;
    // The group's stamp: the current log of the slot that holds the prefix.
    TimeStamp stamp{};
    if (status) {
      stamp = statusTime_;
    } else {
      // A prefix held by neither slot keeps a zeroed stamp.
      for (int si : {first, other}) {
        const Slot& s = slots_[si];
        bool holds = false;
        for (int b = 0; s.store && b < s.header.blockCount && b < kLogMaxBlocks; ++b)
          holds = holds || PrefixEquals(s.header.blocks[b].prefix, prefix);
        if (holds) {
          stamp = s.logTime;
          break;
        }
      }
    }
    Append(out, stamp);
    bool ended = false;
    for (; i < tokens.size() && !tokens[i].prefix; ++i) {
      int ch = tokens[i].number;
      // Channel 0 ends the group: it and any later numbers before the next prefix write nothing.
      if (ch == 0) ended = true;
      if (ended) continue;
      if (!values) {
        ChannelConfig c{};
        if (status) {
          if (ch >= 1 && ch <= kStatusChannels) c = status_[ch - 1].config;
        } else {
          for (int si : {first, other}) {
            int b = FindBlock(si, prefix, ch);
            if (b < 0) continue;
            const auto& recs = slots_[si].channels[static_cast<size_t>(b)];
            size_t k = static_cast<size_t>(ch - slots_[si].header.blocks[b].firstChannel);
            if (k < recs.size()) c = recs[k];
            // The first slot whose block holds the channel decides, even when its record list is
            // too short; the config then stays zeroed.
            break;
          }
        }
        // Outputs are shown as the inputs they were logged as.
        if (c.Type == kKindDO)
          c.Type = kKindDI;
        else if (c.Type == kKindAO)
          c.Type = kKindAI;
        out->append(reinterpret_cast<const char*>(&c), sizeof c);
        continue;
      }
      // 0x20 stands for "no value": a channel found nowhere writes just this word.
      uint32_t word = 0x20;
      float value = 0;
      if (status) {
        if (ch >= 1 && ch <= kStatusChannels) {
          word = status_[ch - 1].flags;
          value = status_[ch - 1].value;
        }
      } else {
        for (int si = 0; si < 2; ++si) {
          const Slot& s = slots_[si];
          if (!s.store || s.newest < 0) continue;
          // Slot 1 is skipped unless slot 0 has a newest record and the two records lie within
          // 180000 ms of each other, in either order.
          if (si == 1 && (slots_[0].newest < 0 ||
                          std::llabs(static_cast<long long>(Time_DiffMs(s.recordTime, slots_[0].recordTime))) >
                              kCompanionWindowMs))
            continue;
          int b = FindBlock(si, prefix, ch);
          if (b < 0) continue;
          const LogBlockDescriptor& d = s.header.blocks[b];
          uint32_t n = static_cast<uint32_t>(LogBlockChannels(d));
          uint32_t k = static_cast<uint32_t>(ch - d.firstChannel);
          // The block's values hold n status words and then n floats of 4 bytes each, so 8n bytes
          // must fit in the record. A short record falls through to the next slot.
          if (d.valueOffset + 8ull * n > s.record.size()) continue;
          memcpy(&word, s.record.data() + d.valueOffset + 4 * k, 4);
          memcpy(&value, s.record.data() + d.valueOffset + 4 * n + 4 * k, 4);
          word &= ~0x40u;
          break;
        }
      }
      Append(out, word);
      // The float follows only when bit 0x80 is set and 0x20 clear. E.g. word 0x80 writes 8 bytes;
      // 0xA0 writes 4.
      if ((word & 0x80) && !(word & 0x20)) Append(out, value);
    }
  }
  return true;
}

// The reply starts "1,". Each comma-separated tag, cut to kTagMax characters, is matched
// case-insensitively in slot 0 and then slot 1. A null or empty list gives just "1,".
void CLocalLogSource::ReplyTags(const char* list, std::string* out) {
  SetReply(out, "1,");
  const char* p = list ? list : "";
  while (*p) {
    const char* e = strchr(p, ',');
    std::string tag(p, e ? static_cast<size_t>(e - p) : strlen(p));
    if (tag.size() > static_cast<size_t>(kTagMax)) tag.resize(kTagMax);
    char found[4] = {0, 0, 0, 0};
    bool done = false;
    for (int si = 0; si < 2 && !done; ++si) {
      const Slot& s = slots_[si];
      for (size_t b = 0; s.store && b < s.channels.size() && !done; ++b) {
        for (size_t k = 0; k < s.channels[b].size(); ++k) {
          if (strcasecmp(Chan_GetTag(s.channels[b][k]), tag.c_str()) != 0) continue;
          const LogBlockDescriptor& d = s.header.blocks[b];
          uint16_t ch = static_cast<uint16_t>(d.firstChannel + k);
          found[0] = d.prefix[0];
          found[1] = d.prefix[1];
          memcpy(found + 2, &ch, 2);
          done = true;
          break;
        }
      }
    }
    // An unmatched or empty tag still takes 4 zero bytes, so entries keep their list positions. A
    // trailing comma adds no entry.
    out->append(found, 4);
    if (!e) break;
    p = e + 1;
  }
}
