/*
 * Builds the text tables cdxipc prints for a device or a module set. ResolvePrefixes turns a
 * device number, a device name or a two-letter prefix into a device number and module prefixes;
 * Render then writes the device's record line and registered status text, followed by one table
 * per prefix from RenderModule. RenderModule reads each channel's status word and value from
 * dm_<prefix> and, when present, its tag, units, state texts and enable flag from
 * dm_<prefix>_conf. StatusWords turns a status word into the words of the last column.
 */
#include "tools/cdxipc/valuetable.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cdxlib/records/chanconfig.h"
#include "cdxlib/records/devicerecord.h"
#include "cdxlib/runtime/syserr.h"
#include "cdxlib/shm/datamodule.h"
#include "cdxlib/shm/drvtables.h"
#include "cdxlib/sys/textutil.h"

namespace valuetable {

namespace {

constexpr int kSysErrTypeScanner = 2;  // the type a scanner registers under

const uint8_t* DataOf(const DataModule* m) { return reinterpret_cast<const uint8_t*>(m) + kDmDataOffset; }

// Reads through memcpy, so the offset needs no alignment for T.
template <typename T>
T At(const uint8_t* p, size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

// Returns the first record with that device number, or null when the device table cannot be opened
// or holds no such device.
const DeviceRecord* FindDevice(int number) {
  if (Drv_OpenDeviceTable() != 0) return nullptr;
  for (int i = 0; i < Drv_DeviceCount(); ++i) {
    const DeviceRecord* r = Drv_DeviceAt(i);
    if (r && r->DeviceNumber == number) return r;
  }
  return nullptr;
}

// A local wall-clock stamp as "YYYY-MM-DD HH:MM:SS.mmm" (the seconds count
// local time, so they are split without a zone).
std::string StampText(const TimeStamp& t) {
  // A zero seconds count means no stamp and prints "none"; otherwise the count is read as an
  // unsigned 32-bit number.
  if (t.seconds == 0) return "none";
  const time_t secs = static_cast<time_t>(static_cast<uint32_t>(t.seconds));
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, t.milliseconds);
  return buf;
}

std::string FormatValue(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
  return buf;
}

void RenderModule(const std::string& prefix, std::string* out) {
  const std::string valuesName = "dm_" + prefix;
  DataModule* m = DM_Open(valuesName.c_str());
  char line[512];
  if (!DM_IsView(m)) {
    *out += "module " + prefix + ": no module " + valuesName + "\n";
    return;
  }
  // Every read stays inside what this process has mapped: the header's data
  // size and the channel count are written by other processes, and any user
  // may write them.
  const uint32_t size = DM_DataBound(m);
  const uint8_t* data = DataOf(m);
  if (size < kDrvValueWordsOffset) {
    *out += "module " + prefix + ": too small for a values module\n";
    return;
  }
  DriverValuesHeader head;
  std::memcpy(&head, data, sizeof head);
  // A valueKind of 4 means status words only; any other value is taken as 8 bytes per channel: a
  // 4-byte status word plus a 4-byte float stored after all the status words.
  const uint32_t kind = head.valueKind == 4 ? 4 : 8;
  // Channels whose status word (and value) lie inside the module.
  uint32_t count = head.channelCount;
  // For example, a data bound of kDrvValueWordsOffset+40 with kind 8 gives room 5, so a header
  // claiming 100 channels shows only 5.
  const uint32_t room = (size - kDrvValueWordsOffset) / kind;
  if (count > room) count = room;
  std::snprintf(line, sizeof line, "module %s: %u channels, error code %d, last scan %d ms\n", prefix.c_str(), count,
                static_cast<int>(head.errorCode), static_cast<int>(head.lastScanMs));
  *out += line;

  const std::string confName = valuesName + "_conf";
  DataModule* conf = DM_Open(confName.c_str());
  const bool haveConf = DM_IsView(conf);
  const uint32_t confSize = haveConf ? DM_DataBound(conf) : 0;
  std::snprintf(line, sizeof line, "  %-4s %-12s %14s %-8s %s\n", "no", "tag", "value", "units", "status");
  *out += line;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t status = At<uint32_t>(data, kDrvValueWordsOffset + 4 * i);
    ChannelConfig c;
    std::memset(&c, 0, sizeof c);
    bool configured = false;
    // A channel's config record is read only when all of it lies inside the conf module; the
    // product is taken in 64 bits so it cannot wrap. The copy takes the smaller of the struct and
    // the record size.
    if (haveConf && uint64_t{kDrvChannelConfigSize} * (i + 1) <= confSize) {
      std::memcpy(&c, DataOf(conf) + kDrvChannelConfigSize * i,
                  sizeof c < kDrvChannelConfigSize ? sizeof c : kDrvChannelConfigSize);
      // A record with no type and no tag counts as unconfigured, like a missing one.
      configured = c.Type != 0 || Chan_GetTag(c)[0] != '\0';
    }
    // The record's sub-type tells digital from analog; without a record the
    // status word's analog mark does.
    const bool digital = configured ? Chan_IsDigital(c.Type) : (status & 0x80u) == 0;
    // Unconfigured channels are shown as enabled.
    const bool enabled = !configured || Chan_TestFlag(c, kAiEnable);
    std::string value;
    if (digital) {
      // A digital value is bit 0 of the status word; a configured state text for that bit is shown
      // with the bit after it in parentheses.
      value.assign(1, (status & 1u) ? '1' : '0');
      const char* text = (status & 1u) ? c.digital.HighStateText : c.digital.LowStateText;
      std::string t;
      if (configured) t = cdxtext::FixedText(text, sizeof c.digital.HighStateText);
      if (!t.empty()) value = t + " (" + value + ")";
    } else if (kind == 8) {
      // The float for channel i sits after count status words: offset kDrvValueWordsOffset +
      // 4*count + 4*i.
      value = FormatValue(At<float>(data, kDrvValueWordsOffset + 4 * count + 4 * i));
    }
    const std::string units = configured && !digital ? Chan_GetUnits(c) : "";
    std::snprintf(line, sizeof line, "  %-4u %-12s %14s %-8s %s\n", i + 1, configured ? Chan_GetTag(c) : "",
                  value.c_str(), units.c_str(), StatusWords(status, digital, enabled).c_str());
    *out += line;
  }
}

}  // namespace

// Words are joined with ", " and "ok" stands for none. For example s=0x824 on an enabled analog
// channel gives "BAD, ERROR ALARM": 0x20 adds BAD, and 0x800 with 0x20 set adds ERROR ALARM
// instead of a high or low alarm.
std::string StatusWords(uint32_t s, bool digital, bool enabled) {
  std::string out;
  auto add = [&](const char* t) {
    if (!out.empty()) out += ", ";
    out += t;
  };
  if (!enabled) add("DISABLED");
  if (s & 0x20u) add("BAD");
  if (s & 0x800u) {
    if (s & 0x20u)
      add("ERROR ALARM");
    else if (digital)
      add("ALARM");
    else
      add((s & 0x04u) ? "ALARM HIGH" : "ALARM LOW");
  }
  if (s & 0x400u) add((s & 0x200u) ? "WARNING HIGH" : "WARNING LOW");
  if (s & 0x08u) add((s & 0x10u) ? "EVENT HIGH" : "EVENT LOW");
  // Bit 0 is the value of a digital channel, so only on an analog one does it mean CHANGED.
  if (!digital && (s & 0x01u)) add("CHANGED");
  return out.empty() ? "ok" : out;
}

bool ResolvePrefixes(const std::string& name, std::vector<std::string>* prefixes, int* device) {
  prefixes->clear();
  *device = 0;
  char* end = nullptr;
  // The name counts as a number only when strtol consumes all of a nonempty name, so "12" is
  // device 12 and "QA" is a name.
  const long number = std::strtol(name.c_str(), &end, 10);
  const bool numeric = !name.empty() && *end == '\0';
  if (Drv_OpenDeviceTable() == 0) {
    for (int i = 0; i < Drv_DeviceCount(); ++i) {
      const DeviceRecord* r = Drv_DeviceAt(i);
      if (!r) continue;
      // Names are compared without regard to case, after FixedText has read the fixed-size field;
      // the first matching record wins and its nonempty two-character prefixes are collected.
      const bool match =
          numeric ? r->DeviceNumber == number
                  : strcasecmp(cdxtext::FixedText(r->DeviceName, sizeof r->DeviceName).c_str(), name.c_str()) == 0;
      if (!match) continue;
      *device = r->DeviceNumber;
      for (const auto& p : r->PathPrefix) {
        const std::string prefix = cdxtext::FixedText(p, 2);
        if (!prefix.empty()) prefixes->push_back(prefix);
      }
      // A matching device returns true even with no prefixes; Values reports that case when
      // watching.
      return true;
    }
  }
  // With no matching device, only a non-numeric two-character name that opens an existing dm_
  // module is accepted as a module set.
  if (numeric || name.size() != 2) return false;
  DataModule* m = DM_Open(("dm_" + name).c_str());
  if (!DM_IsView(m)) return false;
  prefixes->push_back(name);
  return true;
}

std::string Render(int device, const std::vector<std::string>& prefixes) {
  std::string out;
  char line[512];
  if (device != 0) {
    if (const DeviceRecord* r = FindDevice(device)) {
      // The fields printed are read from one local copy of the record, not from the shared table
      // line by line.
      DeviceRecord d;
      std::memcpy(&d, r, sizeof d);
      const std::string process = cdxtext::FixedText(d.ProcessName, sizeof d.ProcessName);
      std::snprintf(line, sizeof line, "device %u %s (%s): %s, scanner pid %u%s\n", d.DeviceNumber,
                    cdxtext::FixedText(d.DeviceName, sizeof d.DeviceName).c_str(), process.c_str(),
                    d.Running ? "running" : "not running", d.ScannerPid, d.Busy ? ", busy" : "");
      out += line;
      char text[256] = {};
      // The status text is looked up by process name under the scanner type; a result of 1 means
      // it was found.
      const bool registered = SysErr_FindStatusText(kSysErrTypeScanner, process.c_str(), text, sizeof text) == 1;
      if (registered)
        std::snprintf(line, sizeof line, "status: \"%s\"\n", text);
      else
        std::snprintf(line, sizeof line, "status: (not registered in dm_errors)\n");
      out += line;
      std::snprintf(line, sizeof line, "last scan %d ms, next scan due %s\n", static_cast<int>(d.LastScanMs),
                    StampText(d.NextScan).c_str());
      out += line;
    }
  }
  for (const auto& p : prefixes) RenderModule(p, &out);
  return out;
}

}  // namespace valuetable
