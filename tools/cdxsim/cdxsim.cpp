/*
 * Builds a simulated control-system runtime from a text description, so that scanner programs can
 * be started and checked against it. Description::Parse turns the description into specs and
 * checks them against each other. Sim::Create then applies the env lines, makes the shared-memory
 * data modules and tables, writes each device's config files, and starts mailslot reader threads.
 * After that, tests start programs with StartDevice or StartProgram, read back records and status
 * text, and poll the messages the readers collected. `mu_` guards the child list and every message
 * list, which the reader threads and callers share.
 */
#include "tools/cdxsim/cdxsim.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <strings.h>
#include <sys/wait.h>

#include "cdxlib/records/chanconfig.h"
#include "cdxlib/config/configfiles.h"
#include "cdxlib/shm/datamodule.h"
#include "cdxlib/records/devicerecord.h"
#include "cdxlib/shm/drvtables.h"
#include "cdxlib/sys/logicaldirs.h"
#include "cdxlib/shm/signals.h"
#include "cdxlib/runtime/syserr.h"
#include "cdxlib/sys/textutil.h"
#include "platform/error.h"
#include "platform/mailslot.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/shm.h"
#include "platform/sync.h"

// The process's own environment, which StartProgram copies before overlaying the description's env
// lines.
extern char** environ;

namespace cdxsim {
namespace {

// Tells ReaderLoop how to handle the messages of each mailslot that StartReaders opens.
constexpr int kReaderAlarm = 0, kReaderDerived = 1, kReaderLogger = 2, kReaderWatch = 3;
// LoggerPid(0), this base itself, is the simulator's own watch identity. LoggerPid(1..n) are the
// described loggers, so logger records and mailslot names share one numbering.
constexpr int32_t kLoggerPidBase = 0x40000000;  // above any real pid

// ---- description parsing ------------------------------------------------------

using Words = std::map<std::string, std::string>;

// Splits the rest of a statement into key=value words. A later duplicate key replaces an earlier
// one, and "key=" gives an empty value. A word with no '=' or with '=' first stops the parse and
// is returned in `bad`.
bool SplitWords(std::istringstream& in, Words* words, std::string* bad) {
  std::string word;
  while (in >> word) {
    size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0) {
      *bad = word;
      return false;
    }
    (*words)[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return true;
}

// Parses with base 0, so "0x10" gives 16 and "010" gives 8. The empty check is needed because
// strtol of "" leaves `end` at a terminating zero and would pass as 0. Overflow (errno), trailing
// text and values outside [min, max] all fail and leave `out` untouched.
bool ToInt(const std::string& s, long min, long max, long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 0);
  if (errno || *end || v < min || v > max) return false;
  *out = v;
  return true;
}

// Consumes the words of one statement. Each getter erases the key it reads, so Done can report any
// key left over as unknown. Only the first failure is kept in `*error`, prefixed with the line
// number.
class LineParser {
 public:
  LineParser(Words words, int line, std::string* error) : words_(std::move(words)), line_(line), error_(error) {}

  // Returns `def` for a missing key, failing first if the key is required. A value longer than
  // maxLen is still returned after Fail, so parsing goes on with ok_ false.
  std::string Text(const char* key, const std::string& def, size_t maxLen, bool required = false) {
    auto it = words_.find(key);
    if (it == words_.end()) {
      if (required) Fail(std::string("missing ") + key);
      return def;
    }
    std::string v = it->second;
    words_.erase(it);
    if (v.size() > maxLen) Fail(std::string(key) + " longer than " + std::to_string(maxLen) + " characters");
    return v;
  }

  // On a bad value, `v` stays at `def` while the failure is recorded. The key is erased either
  // way, so it is not also reported as unknown.
  long Number(const char* key, long def, long min, long max, bool required = false) {
    auto it = words_.find(key);
    if (it == words_.end()) {
      if (required) Fail(std::string("missing ") + key);
      return def;
    }
    long v = def;
    if (!ToInt(it->second, min, max, &v)) Fail(std::string("bad ") + key + " '" + it->second + "'");
    words_.erase(it);
    return v;
  }

  // `given` reports whether the key was present. ParsePoint uses it to set the enable flag that
  // matches each limit. strtof's errno and isfinite reject overflow, "inf" and "nan".
  float Float(const char* key, float def, bool* given = nullptr) {
    auto it = words_.find(key);
    if (given) *given = it != words_.end();
    if (it == words_.end()) return def;
    char* end = nullptr;
    errno = 0;
    float v = std::strtof(it->second.c_str(), &end);
    if (it->second.empty() || errno || *end || !std::isfinite(v))
      Fail(std::string("bad ") + key + " '" + it->second + "'");
    words_.erase(it);
    return v;
  }

  // Does not consume the key. Callers must test Has before the Number call that erases the same
  // key.
  bool Has(const char* key) const { return words_.count(key) != 0; }

  // A prefix is empty or exactly two characters and is upper-cased, so "ai" and "AI" name the same
  // module. A one-character value fails.
  std::string Prefix(const char* key, bool required = false) {
    std::string p = Text(key, "", 2, required);
    if (!p.empty() && p.size() != 2) Fail(std::string(key) + " must be two characters");
    for (char& c : p) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return p;
  }

  // Called after a statement's parser has taken every key it knows. Anything still in words_ is
  // unknown; std::map order makes the alphabetically first one the one named.
  bool Done() {
    if (ok_ && !words_.empty()) Fail("unknown key '" + words_.begin()->first + "'");
    return ok_;
  }

  // Keeps the first message only, so the first problem on a line is the one reported.
  void Fail(const std::string& what) {
    if (!ok_) return;
    ok_ = false;
    *error_ = "line " + std::to_string(line_) + ": " + what;
  }

 private:
  Words words_;
  int line_;
  std::string* error_;
  bool ok_ = true;
};

// ---- raw access ---------------------------------------------------------------------

uint8_t* DataOf(DataModuleHeader* m) { return reinterpret_cast<uint8_t*>(m) + kDmDataOffset; }
// The data size as the header says, bounded by what is really mapped: any
// user may write a module's header.
uint32_t DataSizeOf(DataModuleHeader* m) { return DM_DataBound(m); }

// A failed open may come back as null or as the all-ones pointer. Both become nullptr, so callers
// test one value.
DataModuleHeader* OpenModule(const std::string& name) {
  DataModuleHeader* view = DM_Open(name.c_str());
  if (view == nullptr || view == reinterpret_cast<DataModuleHeader*>(-1)) return nullptr;
  return view;
}

// Creates (or reuses) a module and zeroes the part of its data area that
// the description fills.
DataModuleHeader* MakeModule(const std::string& name, uint32_t dataSize) {
  // Reuses an existing module of the same name, so its data can be larger than asked. The whole
  // mapped data area is zeroed, not just `dataSize`.
  DataModuleHeader* m = DM_Create(name.c_str(), dataSize);
  if (!m) return nullptr;
  // The module must hold at least `dataSize` bytes, because the table writers index up to that
  // size without further bounds checks.
  if (DataSizeOf(m) < dataSize) {
    plat::Fail(plat::kErrInsufficientBuffer);  // an older module of this name is smaller
    return nullptr;
  }
  // Zeroes under the module lock so that a peer reading concurrently never sees a half-cleared
  // area.
  DM_Lock(m);
  std::memset(DataOf(m), 0, DataSizeOf(m));
  DM_Unlock(m);
  return m;
}

// memcpy allows writes at any alignment inside the module's byte area.
void PutI32(uint8_t* p, int32_t v) { std::memcpy(p, &v, 4); }
void PutU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void PutText(char* field, size_t width, const std::string& s) { cdxtext::PutFixed(field, width, s.c_str()); }

using cdxtext::Upper;

// Returns the first declared module with this exact (already upper-cased) prefix, or nullptr.
const ModuleSpec* FindModule(const Description& d, const std::string& prefix) {
  for (const auto& m : d.modules) {
    if (m.prefix == prefix) return &m;
  }
  return nullptr;
}

// A `point` statement: one channel record of a device's channel file.
PointSpec ParsePoint(LineParser& p) {
  // Builds the record starting from all zeros. Every flag and field that the statement does not
  // set stays zero in the written channel file.
  PointSpec s;
  s.device = static_cast<int>(p.Number("device", 0, 1, 65535, true));
  s.number = static_cast<int>(p.Number("number", 0, 1, 1000, true));
  ChannelConfig& c = s.record;
  std::memset(&c, 0, sizeof c);
  const std::string kind = p.Text("kind", "ai", 2);
  int type = -1;
  // Scans every kind index. An unknown kind fails the line and falls back to type 0 so parsing can
  // continue.
  for (int k = 0; k < kChannelKindCount; ++k) {
    const char* name = Chan_KindName(k);
    if (name && kind == name) type = k;
  }
  if (type < 0) p.Fail("bad kind '" + kind + "'");
  c.Type = static_cast<uint8_t>(type < 0 ? 0 : type);
  const bool digital = Chan_IsDigital(c.Type);
  Chan_SetTag(&c, p.Text("tag", "", 15).c_str());
  Chan_SetDescription(&c, p.Text("desc", "", 32).c_str());
  Chan_SetFlag(&c, kAiEnable, p.Number("enable", 1, 0, 1) != 0);  // index 7 in both layouts
  // Node, word and bit go in at raw byte offsets, because the digital and analog record layouts
  // place them at different positions.
  uint8_t* raw = reinterpret_cast<uint8_t*>(&c);
  const uint8_t node = static_cast<uint8_t>(p.Number("node", 1, 0, 255));
  const uint16_t word = static_cast<uint16_t>(p.Number("word", 0, 0, 65535));
  const std::string common = p.Text("common", "", 32);
  // Wraps both sides in commas so only whole items match. For example, common="alarm,error"
  // becomes ",alarm,error," and contains ",error,".
  auto commonHas = [&](const char* side) {
    return ("," + common + ",").find(std::string(",") + side + ",") != std::string::npos;
  };
  bool given = false;
  if (digital) {
    raw[192] = node;
    std::memcpy(raw + 194, &word, 2);
    raw[196] = static_cast<uint8_t>(p.Number("bit", 0, 0, 255));
    // The alarm is enabled only when alarmstate is present. With the key present, its default of 1
    // is never used, so the state is the given 0 or 1.
    if (p.Has("alarmstate")) {
      Chan_SetFlag(&c, kDiAlarmEnable, true);
      Chan_SetFlag(&c, kDiAlarmState, p.Number("alarmstate", 1, 0, 1) != 0);
    }
    c.digital.AlarmPriority = static_cast<uint8_t>(p.Number("prio", 0, 0, 255));
    c.digital.AlarmDelay = static_cast<uint16_t>(p.Number("delay", 0, 0, 65535));
    if (p.Has("eventstate")) {
      Chan_SetFlag(&c, kDiEventEnable, true);
      Chan_SetFlag(&c, kDiEventState, p.Number("eventstate", 1, 0, 1) != 0);
    }
    // errorprio enables the error alarm by its presence alone. Has must come before Number,
    // because Number erases the key.
    if (p.Has("errorprio")) Chan_SetFlag(&c, kDiErrorAlarmEnable, true);
    c.digital.ErrorAlarmPriority = static_cast<uint8_t>(p.Number("errorprio", 0, 0, 255));
    c.digital.ErrorAlarmDelay = static_cast<uint16_t>(p.Number("errordelay", 0, 0, 65535));
    Chan_SetFlag(&c, kDiAlarmDriveCommon, commonHas("alarm"));
    Chan_SetFlag(&c, kDiErrorAlarmDriveCommon, commonHas("error"));
    // Accepts exactly these four spellings for a digital point. Any other non-empty list,
    // including "high", fails.
    if (!common.empty() && common != "alarm" && common != "error" && common != "alarm,error" && common != "error,alarm")
      p.Fail("common takes alarm and error for a digital point");
    return s;
  }
  // The analog path: node and word go two bytes lower than in the digital layout.
  raw[188] = node;
  std::memcpy(raw + 190, &word, 2);
  AnalogChannelPart& a = c.analog;
  Chan_SetUnits(&c, p.Text("units", "", 8).c_str());
  bool gain = false, offset = false;
  a.Gain = p.Float("gain", 1, &gain);
  a.Offset = p.Float("offset", 0, &offset);
  // Scaling is enabled when either gain or offset is written, even as gain=1 or offset=0. If only
  // offset is given, gain keeps its default of 1.
  Chan_SetFlag(&c, kAiScalingEnable, gain || offset);
  a.HighAlarmLimit = p.Float("high", 0, &given);
  Chan_SetFlag(&c, kAiHighAlarmEnable, given);
  a.HighAlarmDeadband = p.Float("highdb", 0, &given);
  Chan_SetFlag(&c, kAiHighAlarmDeadbandEnable, given);
  a.HighWarningLimit = p.Float("highwarn", 0, &given);
  Chan_SetFlag(&c, kAiHighWarningEnable, given);
  a.HighAlarmPriority = static_cast<uint8_t>(p.Number("highprio", 0, 0, 255));
  a.HighAlarmDelay = static_cast<uint16_t>(p.Number("highdelay", 0, 0, 65535));
  a.LowAlarmLimit = p.Float("low", 0, &given);
  Chan_SetFlag(&c, kAiLowAlarmEnable, given);
  a.LowAlarmDeadband = p.Float("lowdb", 0, &given);
  Chan_SetFlag(&c, kAiLowAlarmDeadbandEnable, given);
  a.LowWarningLimit = p.Float("lowwarn", 0, &given);
  Chan_SetFlag(&c, kAiLowWarningEnable, given);
  a.LowAlarmPriority = static_cast<uint8_t>(p.Number("lowprio", 0, 0, 255));
  a.LowAlarmDelay = static_cast<uint16_t>(p.Number("lowdelay", 0, 0, 65535));
  bool eventHigh = false, eventLow = false;
  // Unset event limits default to values near the ends of float's range, and the event flag is
  // enabled only if one of them was given.
  a.HighEventLimit = p.Float("eventhigh", 3.0e38f, &eventHigh);
  a.LowEventLimit = p.Float("eventlow", -3.0e38f, &eventLow);
  Chan_SetFlag(&c, kAiEventEnable, eventHigh || eventLow);
  a.SigChangeValue = p.Float("sigchange", 0, &given);
  Chan_SetFlag(&c, kAiSigChangeEnable, given);
  Chan_SetFlag(&c, kAiReferenceEnable, p.Number("reference", 0, 0, 1) != 0);
  if (p.Has("errorprio")) Chan_SetFlag(&c, kAiErrorAlarmEnable, true);
  a.ErrorAlarmPriority = static_cast<uint8_t>(p.Number("errorprio", 0, 0, 255));
  a.ErrorAlarmDelay = static_cast<uint16_t>(p.Number("errordelay", 0, 0, 65535));
  Chan_SetFlag(&c, kAiHighAlarmDriveCommon, commonHas("high"));
  Chan_SetFlag(&c, kAiLowAlarmDriveCommon, commonHas("low"));
  Chan_SetFlag(&c, kAiErrorAlarmDriveCommon, commonHas("error"));
  // Each comma-separated item must be high, low or error. An empty common gives no items, while an
  // empty item such as in "high,,low" fails.
  std::istringstream sides(common);
  std::string side;
  while (std::getline(sides, side, ','))
    if (side != "high" && side != "low" && side != "error")
      p.Fail("common takes high, low and error for an analog point");
  return s;
}

// The scanner publishes a point's channel in the device's ai module: a
// point beyond that module's channels would be written to the files and
// never published.
bool PointFitsModule(const Description& d, const DeviceSpec& device, const PointSpec& pt, std::string* error) {
  // paths[0] is the ai prefix, because ParseDevice fills paths in the order ai, di, ao, do, ci.
  const std::string& prefix = device.paths[0];
  const std::string point = "point " + std::to_string(pt.number) + " of device " + std::to_string(pt.device);
  if (prefix.empty()) {
    *error = point + ": the device has no ai module (give its device line ai=XX and a module line)";
    return false;
  }
  const ModuleSpec* m = FindModule(d, prefix);
  // An ai prefix with no module line counts as 0 channels, so every point of that device fails
  // here.
  const int channels = m ? m->channels : 0;
  if (pt.number > channels) {
    *error = point + " lies beyond module " + prefix + " (" + std::to_string(channels) +
             " channels): raise its module line's channels=";
    return false;
  }
  return true;
}

// A `driver` statement.
DriverSpec ParseDriver(LineParser& p) {
  // Reads the driver fields. print defaults to the name as given, and pid 0 is kept as written.
  DriverSpec s;
  // Kept as given: it is also the name of the program's directory and the
  // start of its file name, and file names are case-sensitive here.
  s.name = p.Text("name", "", 8, true);
  s.print = p.Text("print", s.name, 24);
  s.prefix = p.Prefix("prefix");
  s.type = static_cast<int>(p.Number("type", 0, 0, 255));
  s.configured = p.Number("configured", 1, 0, 1) != 0;
  s.valueRecords = p.Number("valrec", 0, 0, 1) != 0;
  s.pid = static_cast<int32_t>(p.Number("pid", 0, 0, 0x7FFFFFFF));
  s.listen = p.Number("listen", 1, 0, 1) != 0;
  return s;
}

// A `device` statement.
DeviceSpec ParseDevice(LineParser& p) {
  // Reads the device fields. process defaults to the device name. Every path prefix and diag may
  // be empty.
  DeviceSpec s;
  s.type = p.Text("type", "", 8, true);
  s.number = static_cast<int>(p.Number("number", 0, 1, 65535, true));
  s.name = p.Text("name", "", 11, true);
  s.process = p.Text("process", s.name, 24);
  static const char* kPaths[5] = {"ai", "di", "ao", "do", "ci"};
  // Path slots 0..4 are ai, di, ao, do, ci, the order that PointFitsModule and CreateTables rely
  // on.
  for (int k = 0; k < 5; ++k) s.paths[k] = p.Prefix(kPaths[k]);
  s.diag = p.Prefix("diag");
  s.scanRate = static_cast<uint32_t>(p.Number("scanrate", 1000, 1, 86400000));
  s.port = p.Text("port", "", 6);
  s.node = static_cast<int>(p.Number("node", 1, 0, 255));
  s.retries = static_cast<int>(p.Number("retries", 3, 0, 255));
  return s;
}

// A `module` statement.
ModuleSpec ParseModule(LineParser& p) {
  // Reads a module's prefix, channel count, value kind and whether it keeps value records.
  ModuleSpec s;
  s.prefix = p.Prefix("prefix", true);
  s.channels = static_cast<int>(p.Number("channels", 0, 0, 65535, true));
  // The range check alone would let 5, 6 and 7 through, so the next line narrows kind to 4 or 8.
  s.valueKind = static_cast<int>(p.Number("kind", 8, 4, 8));
  if (s.valueKind != 4 && s.valueKind != 8) p.Fail("kind must be 4 or 8");
  s.records = p.Number("records", 0, 0, 1) != 0;
  return s;
}

// A `channel` statement.
ChannelSpec ParseChannel(LineParser& p) {
  // Type defaults to 3. CreateModuleSets treats odd types as digital, giving them alarm bits and
  // high-state text.
  ChannelSpec s;
  s.prefix = p.Prefix("prefix", true);
  s.number = static_cast<int>(p.Number("number", 0, 1, 65535, true));
  s.type = static_cast<int>(p.Number("type", 3, 0, 255));
  s.enable = p.Number("enable", 1, 0, 1) != 0;
  s.desc = p.Text("desc", "", 32);
  s.tag = p.Text("tag", "", 15);
  s.high = p.Text("high", "", 32);
  s.alarm = p.Number("alarm", 0, 0, 1) != 0;
  return s;
}

// A `logger` statement.
LoggerSpec ParseLogger(LineParser& p) {
  // Triggers are a comma list of XX:channel. For example, "ai:5,DI:12" gives ("AI",5) and
  // ("DI",12).
  LoggerSpec s;
  s.name = p.Text("name", "", 134, true);
  s.type = p.Text("type", "stand", 8);
  s.enabled = p.Number("enabled", 1, 0, 1) != 0;
  std::string triggers = p.Text("triggers", "", 4096);
  std::istringstream list(triggers);
  std::string item;
  while (std::getline(list, item, ',')) {
    size_t colon = item.find(':');
    long ch = 0;
    // The colon must sit at index 2, after exactly two prefix characters, and the channel must
    // parse as 1..65535. The first bad item stops the list.
    if (colon != 2 || !ToInt(item.substr(3), 1, 65535, &ch)) {
      p.Fail("bad trigger '" + item + "' (want XX:channel)");
      break;
    }
    s.triggers.emplace_back(Upper(item.substr(0, 2)), static_cast<int>(ch));
  }
  return s;
}

// The checks across statements: channels and triggers name declared
// modules, points name described devices and fit their modules, and no
// point is given twice.
bool CrossCheck(const Description& d, std::string* error) {
  // Channel numbers are at least 1 from parsing, so only the upper bound against the module's
  // channel count needs checking here.
  for (const auto& c : d.channels) {
    const ModuleSpec* m = FindModule(d, c.prefix);
    if (!m || c.number > m->channels) {
      *error = "channel " + c.prefix + ":" + std::to_string(c.number) + " lies in no declared module";
      return false;
    }
  }
  for (size_t i = 0; i < d.points.size(); ++i) {
    const PointSpec& pt = d.points[i];
    // Compares each point with every earlier one, so the second occurrence of a device/number pair
    // is the one reported.
    for (size_t k = 0; k < i; ++k) {
      if (d.points[k].device == pt.device && d.points[k].number == pt.number) {
        *error = "point " + std::to_string(pt.number) + " of device " + std::to_string(pt.device) + " given twice";
        return false;
      }
    }
    const DeviceSpec* device = nullptr;
    // If several devices share a number, the last one in the description is the one whose ai
    // module is checked.
    for (const auto& dev : d.devices)
      if (dev.number == pt.device) device = &dev;
    if (!device) {
      *error = "point " + std::to_string(pt.number) + " names no described device " + std::to_string(pt.device);
      return false;
    }
    if (!PointFitsModule(d, *device, pt, error)) return false;
  }
  for (const auto& l : d.loggers) {
    for (const auto& [prefix, ch] : l.triggers) {
      const ModuleSpec* m = FindModule(d, prefix);
      if (!m || ch > m->channels) {
        *error = "trigger " + prefix + ":" + std::to_string(ch) + " lies in no declared module";
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// ---- Description ----------------------------------------------------------------------

bool Description::Parse(const std::string& text, Description* out, std::string* error) {
  // Parses into a local Description, so `*out` is changed only when the whole text and CrossCheck
  // succeed.
  Description d;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  std::string dummy;
  if (!error) error = &dummy;
  while (std::getline(lines, line)) {
    ++number;
    // Anything from '#' on is a comment, and a line left blank is skipped.
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream in(line);
    std::string keyword;
    if (!(in >> keyword)) continue;
    // program is the only statement that takes a bare word instead of key=value pairs. Exactly one
    // path is allowed.
    if (keyword == "program") {
      std::string path, extra;
      in >> path;
      if (path.empty() || (in >> extra)) {
        *error = "line " + std::to_string(number) + ": program takes one path";
        return false;
      }
      d.program = path;
      continue;
    }
    Words words;
    std::string bad;
    if (!SplitWords(in, &words, &bad)) {
      *error = "line " + std::to_string(number) + ": expected key=value, got '" + bad + "'";
      return false;
    }
    // Each env word becomes a variable. Across lines they are appended in order, so a later line's
    // value wins when ApplyEnvironment and StartProgram apply them in turn.
    if (keyword == "env") {
      for (auto& [k, v] : words) d.env.emplace_back(k, v);
      continue;
    }
    LineParser p(std::move(words), number, error);
    if (keyword == "errors") {
      d.errorEntries = static_cast<int>(p.Number("entries", 64, 1, 100000));
      std::string layout = p.Text("layout", "full", 16);
      if (layout != "full" && layout != "compact") p.Fail("layout must be full or compact");
      d.compactErrors = layout == "compact";
    } else if (keyword == "driver") {
      d.drivers.push_back(ParseDriver(p));
    } else if (keyword == "device") {
      d.devices.push_back(ParseDevice(p));
    } else if (keyword == "module") {
      d.modules.push_back(ParseModule(p));
    } else if (keyword == "channel") {
      d.channels.push_back(ParseChannel(p));
    } else if (keyword == "point") {
      d.points.push_back(ParsePoint(p));
    } else if (keyword == "logger") {
      d.loggers.push_back(ParseLogger(p));
    } else {
      *error = "line " + std::to_string(number) + ": unknown statement '" + keyword + "'";
      return false;
    }
    // Done fails either on the statement's own error or on a leftover unknown key, and `*error`
    // already holds the message.
    if (!p.Done()) return false;
  }
  if (!CrossCheck(d, error)) return false;
  *out = std::move(d);
  return true;
}

// Reads the whole file and parses it. An unreadable file gives "cannot read <path>".
bool Description::Load(const std::string& path, Description* out, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    if (error) *error = "cannot read " + path;
    return false;
  }
  std::stringstream all;
  all << in.rdbuf();
  return Parse(all.str(), out, error);
}

// Only the low three bits select a name, so any value is in range. For example, kind 9 gives
// "CLEAR".
const char* AlarmKindName(uint32_t kind) {
  static const char* const kKinds[] = {"ALARM",   "CLEAR",      "TEXT",   "OPERATOR",
                                       "WARNING", "WARN CLEAR", "KIND 6", "KIND 7"};
  return kKinds[kind & 7u];
}

// ---- Sim ----------------------------------------------------------------------------------

Sim::Sim(Description description) : desc_(std::move(description)) {}

// Readers are stopped first so that no thread still uses `mu_` or the mailslots while the children
// are killed.
Sim::~Sim() {
  StopReaders();
  KillAll();
}

// Overwrites the process environment for each env pair, in description order.
void Sim::ApplyEnvironment() const {
  for (const auto& [k, v] : desc_.env) setenv(k.c_str(), v.c_str(), 1);
}

// A device counts as live only when its record reads back, it is marked running, and its scanner
// pid is positive and still alive.
std::vector<std::pair<int, int32_t>> Sim::LiveDevices() const {
  std::vector<std::pair<int, int32_t>> live;
  for (const auto& dev : desc_.devices) {
    std::vector<uint8_t> record;
    if (!ReadDevice(dev.number, &record)) continue;
    DeviceRecord r;
    std::memcpy(&r, record.data(), sizeof r);
    const auto pid = static_cast<int32_t>(r.ScannerPid);
    if (r.Running != 0 && pid > 0 && plat::ProcessAlive(pid)) live.emplace_back(dev.number, pid);
  }
  return live;
}

// Reads both dm_errors layouts. A data size of exactly count × compact-entry size marks the
// compact layout. Entries with an empty name or status are left out.
std::vector<std::pair<std::string, std::string>> Sim::ErrorEntries() const {
  std::vector<std::pair<std::string, std::string>> out;
  uint32_t size = 0;
  uint8_t* data = ModuleData("dm_errors", &size);
  if (!data || size < 4) return out;
  int32_t n;
  std::memcpy(&n, data, 4);
  if (n <= 0) return out;
  auto add = [&](const char* name, size_t nameSize, const char* text, size_t textSize) {
    if (!name[0] || !text[0]) return;
    out.emplace_back(cdxtext::FixedText(name, nameSize), cdxtext::FixedText(text, textSize));
  };
  // Compact entries are read from just after the count. For example, with a count of 64 and a size
  // of 64 × 57, (size − 4) / 57 gives 63 readable entries.
  if (static_cast<uint64_t>(n) * sizeof(CompactStatusEntry) == size) {
    uint32_t usable = std::min<uint32_t>(n, (size - 4) / sizeof(CompactStatusEntry));
    for (uint32_t i = 0; i < usable; ++i) {
      CompactStatusEntry e;
      std::memcpy(&e, data + 4 + sizeof e * i, sizeof e);
      add(e.name, sizeof e.name, e.status, sizeof e.status);
    }
    return out;
  }
  // In the full layout, `c` full-stride slots fit after the count. The full entries start after
  // `c` compact-sized entries, and no more than the header's count are read.
  uint32_t c = (size - 4) / kSysErrFullStride;
  uint32_t usable = std::min<uint32_t>(n, c);
  const uint8_t* full = data + 4 + sizeof(CompactStatusEntry) * c;
  for (uint32_t i = 0; i < usable; ++i) {
    ProcessStatusEntry e;
    std::memcpy(&e, full + sizeof e * i, sizeof e);
    add(e.name, sizeof e.name, e.status, sizeof e.status);
  }
  return out;
}

// The env lines go in first, so that every later step, including resolving CDX_CURRENT_CONFIG for
// the config files, sees them. Readers start only when every module, table and file was made.
int Sim::Create() {
  ApplyEnvironment();
  if (CreateModuleSets() != 0 || CreateTables() != 0 || WriteConfigFiles() != 0) return -1;
  StartReaders();
  return 0;
}

// Writes a device config and an ai channel file for each device that has at least one point, in a
// directory named after the device.
int Sim::WriteConfigFiles() {
  for (const auto& dev : desc_.devices) {
    std::vector<ChannelConfig> records;
    for (const auto& pt : desc_.points) {
      if (pt.device != dev.number) continue;
      // Grows the list with zeroed, disabled records so point N lands at index N−1. For example,
      // points 2 and 5 give five records, with 1, 3 and 4 zeroed.
      if (records.size() < static_cast<size_t>(pt.number)) {
        ChannelConfig off;
        std::memset(&off, 0, sizeof off);
        records.resize(static_cast<size_t>(pt.number), off);
      }
      records[static_cast<size_t>(pt.number - 1)] = pt.record;
    }
    if (records.empty()) continue;
    // The scanner reads as many channels as the device's ai module holds: the
    // file has them all, those without a point disabled.
    const ModuleSpec* module = FindModule(desc_, dev.paths[0]);
    // With an 8-channel ai module, those five records grow to eight. Records 6 to 8 are zeroed
    // too.
    if (module && records.size() < static_cast<size_t>(module->channels)) {
      ChannelConfig off;
      std::memset(&off, 0, sizeof off);
      records.resize(static_cast<size_t>(module->channels), off);
    }
    const char* configDir = Dir_Resolve("CDX_CURRENT_CONFIG");
    if (!configDir) return -1;
    const std::string dir = std::string(configDir) + "/" + dev.name;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Reports the directory error through the platform error, then fails.
    if (ec) return plat::FailErrno(ec.value()), -1;
    DeviceConfig config;
    std::memset(&config, 0, sizeof config);
    config.ScanRate = dev.scanRate;
    config.Comm.Node = static_cast<uint8_t>(dev.node);
    config.Comm.RetryCount = static_cast<uint8_t>(dev.retries);
    // One byte short of the field, so the zeroed last byte always ends the port text.
    PutText(config.Comm.Port, sizeof config.Comm.Port - 1, dev.port);
    // All four save options, so that "config.xml" (written beside the binary
    // files under "WriteXML" BOTH or XML) holds every element the scanner
    // reads: enabled, outputs not saved.
    uint8_t enable = 1, saveOutputs = 0, saveByTag = 0;
    uint32_t saveRate = 0;
    if (Cfg_SaveDeviceEx(nullptr, dir.c_str(), &config, sizeof config, nullptr, 0, nullptr, &enable, &saveOutputs,
                         &saveByTag, &saveRate) != 0)
      return -1;
    if (Cfg_SaveChannels(nullptr, dir.c_str(), kKindAI, records.data(), 0, static_cast<int>(records.size()), nullptr, 0,
                         nullptr) != 0)
      return -1;
  }
  return 0;
}

// Undeclared prefixes get a module set with 0 channels, value kind 8 and no value records. The
// `have` check stops two devices from adding the same prefix twice.
std::vector<ModuleSpec> Sim::ModuleSets() const {
  // Every prefix that a device names gets a module set, declared or not.
  std::vector<ModuleSpec> sets = desc_.modules;
  for (const auto& dev : desc_.devices) {
    std::vector<std::string> named(dev.paths.begin(), dev.paths.end());
    named.push_back(dev.diag);
    for (const auto& p : named) {
      if (p.empty() || FindModule(desc_, p)) continue;
      bool have = false;
      for (const auto& s : sets) have = have || s.prefix == p;
      if (!have) sets.push_back(ModuleSpec{p, 0, 8, false});
    }
  }
  return sets;
}

// Computes every data module's size from the description. CreateModuleSets, CreateTables and
// SmallModules all take sizes from here, so they agree.
std::vector<std::pair<std::string, uint32_t>> Sim::ModuleSizes() const {
  std::vector<std::pair<std::string, uint32_t>> sizes;
  const uint32_t loggers = static_cast<uint32_t>(desc_.loggers.size());
  for (const auto& s : ModuleSets()) {
    const uint32_t n = static_cast<uint32_t>(s.channels);
    sizes.emplace_back("dm_" + s.prefix, Drv_ValuesDataSize(n, s.valueKind, s.records));
    // A module set with no channels still gets a 1-byte conf module.
    sizes.emplace_back("dm_" + s.prefix + "_conf", n ? n * kDrvChannelConfigSize : 1);
    // Rows are n / 8 bytes (rounded down, as the peers read them); the module
    // has room for whole bytes so that the last channels stay inside it.
    const uint32_t eventSize = (1 + loggers) * ((n + 7) / 8);
    sizes.emplace_back("dm_" + s.prefix + "_event", eventSize ? eventSize : 1);
  }
  const uint32_t drivers = static_cast<uint32_t>(desc_.drivers.size());
  const uint32_t devices = static_cast<uint32_t>(desc_.devices.size());
  // Tables with no entries still get room for one record.
  sizes.emplace_back("dm_datproc", static_cast<uint32_t>(4 + sizeof(DriverRecord) * std::max(drivers, 1u)));
  // Each device takes a record plus two bytes, because the 2-character diag prefixes follow all
  // the records.
  sizes.emplace_back("dm_device", static_cast<uint32_t>(4 + (sizeof(DeviceRecord) + 2) * std::max(devices, 1u)));
  sizes.emplace_back("dm_loggers", static_cast<uint32_t>(4 + kDrvLoggerDataPerEntry * std::max(loggers, 1u)));
  // "dm_errors": full layout 4 + 443 C bytes with N = C; compact N x 57.
  const uint32_t n = static_cast<uint32_t>(desc_.errorEntries);
  // The compact size has no separate count word, because the count is written over the start of
  // the first entry.
  sizes.emplace_back("dm_errors", static_cast<uint32_t>(desc_.compactErrors ? n * sizeof(CompactStatusEntry)
                                                                            : 4 + kSysErrFullStride * n));
  return sizes;
}

// Names that ModuleSizes does not produce get size 1.
uint32_t Sim::ModuleSize(const std::string& name) const {
  for (const auto& [module, size] : ModuleSizes())
    if (module == name) return size;
  return 1;
}

// Reports each existing module whose data area is smaller than the description now needs. These
// are modules that MakeModule would reject.
std::vector<SmallModule> Sim::SmallModules() const {
  std::vector<SmallModule> small;
  for (const auto& [name, needs] : ModuleSizes()) {
    // Mapped for the look and unmapped again: a view kept in this process
    // would be the one its later opens and creates return.
    plat::ShmMapping mapping;
    if (plat::Shm_OpenExisting(DM_MappingName(name.c_str()), &mapping) != 0) continue;
    DataModuleHeader header;
    uint32_t has = 0;
    if (mapping.size >= sizeof header) {
      std::memcpy(&header, mapping.base, sizeof header);
      // The header's size is trusted only as far as the mapping reaches past the data offset. A
      // mapping too small for a header counts as 0 bytes.
      has = static_cast<uint32_t>(std::min<uint64_t>(header.dataSize, mapping.size - kDmDataOffset));
    }
    plat::Shm_Unmap(&mapping);
    if (has < needs) small.push_back(SmallModule{name, has, needs});
  }
  return small;
}

// Removes each mapping by name. A name that is already gone counts as removed.
int Sim::RemoveModules(const std::vector<SmallModule>& modules) {
  for (const auto& m : modules) {
    // A view this process holds would survive the removal, so the call refuses with kErrBusy.
    if (DM_FindView(m.name.c_str()) != nullptr) return plat::Fail(plat::kErrBusy), -1;  // mapped here already
    if (plat::Shm_Remove(DM_MappingName(m.name.c_str())) != 0 && plat::GetLastError() != plat::kErrFileNotFound)
      return -1;
  }
  return 0;
}

int Sim::CreateModuleSets() {
  int loggers = static_cast<int>(desc_.loggers.size());
  for (const auto& s : ModuleSets()) {
    uint32_t n = static_cast<uint32_t>(s.channels);
    // Each stops at its failure, so that errno tells why.
    const std::string valuesName = "dm_" + s.prefix, confName = valuesName + "_conf", eventName = valuesName + "_event";
    // Sizes come from ModuleSize, so they match what SmallModules checks.
    DataModuleHeader* values = MakeModule(valuesName, ModuleSize(valuesName));
    if (!values) return -1;
    DataModuleHeader* conf = MakeModule(confName, ModuleSize(confName));
    if (!conf) return -1;
    DataModuleHeader* event = MakeModule(eventName, ModuleSize(eventName));
    if (!event) return -1;
    // Writes the prefix, value kind and channel count into the values module, which starts as a
    // zeroed data area.
    DM_Lock(values);
    auto* head = reinterpret_cast<DriverValuesHeader*>(DataOf(values));
    std::memcpy(head->prefix, s.prefix.data(), 2);
    head->valueKind = static_cast<uint16_t>(s.valueKind);
    head->channelCount = static_cast<uint16_t>(n);
    DM_Unlock(values);
    // Channel records.
    DM_Lock(conf);
    for (const auto& c : desc_.channels) {
      if (c.prefix != s.prefix) continue;
      // Channel records sit at fixed strides, and channel numbers start at 1. CrossCheck has
      // already bounded each number by the module's channel count.
      auto* cc = reinterpret_cast<ChannelConfig*>(DataOf(conf) + kDrvChannelConfigSize * (c.number - 1));
      cc->Type = static_cast<uint8_t>(c.type);
      // ORs the enable bit into the flag word so that any bits already set stay.
      if (c.enable) Chan_SetFlagWord(cc, Chan_GetFlagWord(*cc) | Chan_FlagMask(kDiEnable));
      // A digital alarm raised on the high state.
      if (c.alarm && (c.type & 1)) {
        Chan_SetFlagWord(cc, Chan_GetFlagWord(*cc) | Chan_FlagMask(kDiAlarmEnable) | Chan_FlagMask(kDiAlarmState));
      }
      Chan_SetDescription(cc, c.desc.c_str());
      Chan_SetTag(cc, c.tag.c_str());
      if (c.type & 1) PutText(cc->digital.HighStateText, sizeof(cc->digital.HighStateText), c.high);
    }
    DM_Unlock(conf);
    // Logger trigger rows.
    int rowLength = Drv_EventRowLength(static_cast<int>(n));
    DM_Lock(event);
    for (int i = 0; i < loggers; ++i) {
      for (const auto& [prefix, ch] : desc_.loggers[i].triggers) {
        if (prefix == s.prefix) Drv_EventBitSet(event, rowLength, 1 + i, ch - 1, true);
      }
    }
    DM_Unlock(event);
  }
  return 0;
}

// Each table starts with a 32-bit count, followed by fixed-size records in description order.
// MakeModule has zeroed every field not written here.
int Sim::CreateTables() {
  // "dm_datproc"
  uint32_t drivers = static_cast<uint32_t>(desc_.drivers.size());
  DataModuleHeader* datproc = MakeModule("dm_datproc", ModuleSize("dm_datproc"));
  if (!datproc) return -1;
  DM_Lock(datproc);
  PutI32(DataOf(datproc), static_cast<int32_t>(drivers));
  for (uint32_t i = 0; i < drivers; ++i) {
    const DriverSpec& s = desc_.drivers[i];
    auto* r = reinterpret_cast<DriverRecord*>(DataOf(datproc) + 4 + sizeof(DriverRecord) * i);
    PutText(r->programName, sizeof(r->programName), s.name);
    PutText(r->printName, sizeof(r->printName), s.print);
    // An empty prefix copies nothing and leaves the zeroed bytes in place.
    std::memcpy(r->prefix, s.prefix.data(), s.prefix.size());
    r->type = static_cast<uint8_t>(s.type);
    r->configured = s.configured ? 1 : 0;
    r->valueRecords = s.valueRecords ? 1 : 0;
    r->pid = s.pid;
  }
  DM_Unlock(datproc);

  // "dm_device": records, then one diagnostics prefix per device.
  uint32_t devices = static_cast<uint32_t>(desc_.devices.size());
  DataModuleHeader* device = MakeModule("dm_device", ModuleSize("dm_device"));
  if (!device) return -1;
  DM_Lock(device);
  PutI32(DataOf(device), static_cast<int32_t>(devices));
  for (uint32_t i = 0; i < devices; ++i) {
    const DeviceSpec& s = desc_.devices[i];
    auto* r = reinterpret_cast<DeviceRecord*>(DataOf(device) + 4 + sizeof(DeviceRecord) * i);
    PutText(r->DeviceType, sizeof(r->DeviceType), s.type);
    PutText(r->ProcessName, sizeof(r->ProcessName), s.process);
    r->DeviceNumber = static_cast<uint16_t>(s.number);
    PutText(r->DeviceName, sizeof(r->DeviceName), s.name);
    for (int k = 0; k < 5; ++k) std::memcpy(r->PathPrefix[k], s.paths[k].data(), s.paths[k].size());
    r->Config.ScanRate = s.scanRate;
    r->Config.Comm.RetryCount = static_cast<uint8_t>(s.retries);
    r->Config.Comm.Node = static_cast<uint8_t>(s.node);
    PutText(r->Config.Comm.Port, sizeof(r->Config.Comm.Port), s.port);
    // Device i's diag prefix sits after all the records, at 4 + records + 2i.
    char* diag = reinterpret_cast<char*>(DataOf(device) + 4 + sizeof(DeviceRecord) * devices + 2 * i);
    std::memcpy(diag, s.diag.data(), s.diag.size());
  }
  DM_Unlock(device);

  // "dm_loggers": records, then extension entries.
  uint32_t loggers = static_cast<uint32_t>(desc_.loggers.size());
  DataModuleHeader* logtab = MakeModule("dm_loggers", ModuleSize("dm_loggers"));
  if (!logtab) return -1;
  DM_Lock(logtab);
  PutU32(DataOf(logtab), loggers);
  for (uint32_t i = 0; i < loggers; ++i) {
    const LoggerSpec& s = desc_.loggers[i];
    auto* r = reinterpret_cast<LoggerRecord*>(DataOf(logtab) + 4 + sizeof(LoggerRecord) * i);
    PutText(r->typeText, sizeof(r->typeText), s.type);
    r->enabled = s.enabled ? 1 : 0;
    // Logger i+1 gets the same pseudo pid that StartReaders uses to name its mailslot.
    r->pid = LoggerPid(static_cast<int>(i) + 1);
    PutText(r->name, sizeof(r->name), s.name);
  }
  DM_Unlock(logtab);

  uint32_t n = static_cast<uint32_t>(desc_.errorEntries);
  DataModuleHeader* errors = MakeModule("dm_errors", ModuleSize("dm_errors"));
  if (!errors) return -1;
  DM_Lock(errors);
  // Only the entry count is written. Every entry starts zeroed, which ErrorEntries and StatusText
  // skip as empty.
  PutI32(DataOf(errors), static_cast<int32_t>(n));
  DM_Unlock(errors);
  return 0;
}

// Derives a logger's pseudo pid from its 1-based number. For example, logger 2 gets kLoggerPidBase
// + 2.
int32_t Sim::LoggerPid(int n) const { return kLoggerPidBase + n; }

// Restarts from nothing, so calling it twice never leaves duplicate readers.
void Sim::StartReaders() {
  StopReaders();
  // A mailslot that cannot be created is skipped silently. Its messages are then simply never
  // collected.
  auto add = [this](const std::string& name, uint32_t maxMessage, int kind, int logger) {
    auto r = std::make_unique<Reader>();
    r->slot = plat::MailslotReader::Create("\\\\.\\mailslot\\" + name, maxMessage);
    if (!r->slot) return;
    r->thread = std::thread(&Sim::ReaderLoop, this, r->slot.get(), kind, logger);
    readers_.push_back(std::move(r));
  };
  for (const auto& d : desc_.drivers) {
    if (!d.listen) continue;
    // Driver names are compared in upper case, so "alarm" and "Alarm" both open the alarm
    // mailslot.
    if (Upper(d.name) == "ALARM") add("xalarms", 0, kReaderAlarm, 0);
    if (Upper(d.name) == "DERIVED") add("derived", 0, kReaderDerived, 0);
  }
  // The watch slot is named after LoggerPid(0), the pid that Watch writes into notify tables, and
  // takes 4-byte messages.
  add("dm_" + std::to_string(static_cast<uint32_t>(LoggerPid(0))) + ".slt", 4, kReaderWatch, 0);
  for (size_t i = 0; i < desc_.loggers.size(); ++i) {
    add("dm_" + std::to_string(static_cast<uint32_t>(LoggerPid(static_cast<int>(i) + 1))) + ".slt", 4, kReaderLogger,
        static_cast<int>(i) + 1);
  }
}

// Shuts every slot down before joining any thread, so each blocked Read aborts instead of waiting
// forever.
void Sim::StopReaders() {
  for (auto& r : readers_) r->slot->Shutdown();
  for (auto& r : readers_) {
    if (r->thread.joinable()) r->thread.join();
  }
  readers_.clear();
}

// Runs on its own thread until its slot is shut down. Other read errors are retried.
void Sim::ReaderLoop(plat::MailslotReader* reader, int kind, int logger) {
  uint8_t buf[65536];
  for (;;) {
    int n = reader->Read(buf, sizeof(buf), plat::kMailslotWaitForever);
    if (n < 0) {
      if (plat::GetLastError() == plat::kErrOperationAborted) return;
      continue;
    }
    // The lock covers the appends, which the accessor methods copy from on other threads.
    std::lock_guard<std::mutex> lock(mu_);
    if (kind == kReaderAlarm) {
      AlarmBytes a{};
      std::memcpy(a.data(), buf, std::min<size_t>(a.size(), static_cast<size_t>(n)));
      // Only messages exactly the size of an alarm are kept. Shorter or longer ones are dropped.
      if (n == static_cast<int>(a.size())) alarms_.push_back(a);
    } else if (kind == kReaderDerived) {
      derived_.emplace_back(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    } else if (kind == kReaderWatch && n == 4) {
      uint32_t code;
      std::memcpy(&code, buf, 4);
      watchCodes_.push_back(code);
    } else if (n == 4) {
      uint32_t code;
      std::memcpy(&code, buf, 4);
      loggerCodes_.push_back(LoggerCode{logger, code});
    }
  }
}

namespace {

// Starts a child that gets SIGTERM when the thread that started it ends, so
// that a scanner never outlives its starter however that ends (killed,
// SIGPIPE, a lost terminal): qd_poll takes SIGTERM as its stop request. The
// exec is reported through a close-on-exec pipe, so that a program that
// cannot be run fails here with its reason. The pid, or -1 with the system
// error set.
pid_t SpawnDyingWithUs(char* const* argv, char* const* envp) {
  // With O_CLOEXEC, a successful exec closes the child's write end, so the parent's read returns
  // 0.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return plat::FailErrno(errno), -1;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const int e = errno;
    close(report[0]);
    close(report[1]);
    return plat::FailErrno(e), -1;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to the exec.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent ended before the prctl took effect, no death signal would ever come, so the
    // child exits instead.
    if (getppid() != parent) _exit(127);  // the starter ended before the line above
    // Returning from execve means it failed. Its errno is sent over the pipe for the parent to
    // report.
    execve(argv[0], argv, envp);
    const int e = errno;
    ssize_t n = write(report[1], &e, sizeof e);
    (void)n;
    _exit(127);
  }
  close(report[1]);
  int childErrno = 0;
  ssize_t n;
  // Blocks until the exec succeeds (end of file) or the child reports an errno. EINTR only
  // restarts the read.
  do {
    n = read(report[0], &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  // A full errno means the exec failed. The child is reaped so it does not stay a zombie, and its
  // errno becomes the error.
  if (n == static_cast<ssize_t>(sizeof childErrno)) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return plat::FailErrno(childErrno), -1;
  }
  return pid;
}

}  // namespace

// Starts the given program, or the description's program, with the device number as its only
// argument.
pid_t Sim::StartDevice(int number, const std::string& program) {
  std::string path = program.empty() ? desc_.program : program;
  if (path.empty()) return plat::Fail(plat::kErrFileNotFound), -1;
  return StartProgram({path, std::to_string(number)});
}

pid_t Sim::StartProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return plat::Fail(plat::kErrInvalidParameter), -1;
  std::map<std::string, std::string> env;
  // Copies the current environment into a sorted map so that later entries can override it by key.
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    size_t eq = s.find('=');
    if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
  }
  // CDXPLAT_ROOT is set from the platform root, and description env lines may still override it.
  env["CDXPLAT_ROOT"] = plat::Root();
  for (const auto& [k, v] : desc_.env) env[k] = v;
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  // The char pointers point into `argv` and `envText`, which stay alive until the spawn has
  // returned.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = SpawnDyingWithUs(args.data(), envp.data());
  if (pid < 0) return -1;
  std::lock_guard<std::mutex> lock(mu_);
  // Recorded so that WaitExit can forget the child and KillAll can end it.
  children_.push_back(pid);
  return pid;
}

// Polls every 5 ms. It returns the exit code, 128 plus the signal for a killed child, or -1 on
// timeout or a wait error. For example, SIGTERM (15) gives 143.
int Sim::WaitExit(pid_t pid, int timeoutMs) {
  int64_t deadline = plat::MonotonicMs() + timeoutMs;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // A zero result means the child is still running, so polling goes on until the deadline.
    if (r == pid) {
      std::lock_guard<std::mutex> lock(mu_);
      std::erase(children_, pid);
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    }
    if (r < 0 && errno != EINTR) return -1;
    if (plat::MonotonicMs() >= deadline) return -1;
    plat::SleepMs(5);
  }
}

// Takes the child list under the lock, then kills and reaps without holding it, so the reader
// threads are not held up.
void Sim::KillAll() {
  std::vector<pid_t> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    left.swap(children_);
  }
  for (pid_t pid : left) {
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
  }
}

// Passes the code to Sig_Send for the given pid. Its result is returned as is.
int Sim::Send(int32_t pid, uint32_t code) { return Sig_Send(pid, code); }

// Returns a pointer into the live mapping, not a copy. The size is bounded by the mapping, because
// any user may write the header.
uint8_t* Sim::ModuleData(const std::string& name, uint32_t* size) const {
  DataModuleHeader* m = OpenModule(name);
  if (!m) return nullptr;
  if (size) *size = DataSizeOf(m);
  return DataOf(m);
}

// Stops at the header's count or at the last record that fits, whichever comes first. It returns
// the first record with this device number, inside the live mapping.
uint8_t* Sim::DeviceRecordPtr(int number) const {
  uint32_t size = 0;
  uint8_t* data = ModuleData("dm_device", &size);
  if (!data || size < 4) return nullptr;
  int32_t count;
  std::memcpy(&count, data, 4);
  for (int32_t i = 0; i < count && 4 + sizeof(DeviceRecord) * (i + 1) <= size; ++i) {
    auto* r = reinterpret_cast<DeviceRecord*>(data + 4 + sizeof(DeviceRecord) * i);
    if (r->DeviceNumber == number) return reinterpret_cast<uint8_t*>(r);
  }
  return nullptr;
}

// Copies the record out so the caller keeps a stable snapshot.
bool Sim::ReadDevice(int number, std::vector<uint8_t>* record) const {
  uint8_t* r = DeviceRecordPtr(number);
  if (!r) return false;
  record->assign(r, r + sizeof(DeviceRecord));
  return true;
}

// Matches the program name without regard to case, up to the width of the field.
uint8_t* Sim::DriverRecordPtr(const std::string& name) const {
  uint32_t size = 0;
  uint8_t* data = ModuleData("dm_datproc", &size);
  if (!data || size < 4) return nullptr;
  int32_t count;
  std::memcpy(&count, data, 4);
  for (int32_t i = 0; i < count && 4 + sizeof(DriverRecord) * (i + 1) <= size; ++i) {
    auto* r = reinterpret_cast<DriverRecord*>(data + 4 + sizeof(DriverRecord) * i);
    if (strncasecmp(r->programName, name.c_str(), sizeof(r->programName)) == 0) return reinterpret_cast<uint8_t*>(r);
  }
  return nullptr;
}

// Logger numbers start at 1. The check makes sure record n lies wholly inside the mapped data.
uint8_t* Sim::LoggerRecordPtr(int n) const {
  uint32_t size = 0;
  uint8_t* data = ModuleData("dm_loggers", &size);
  if (!data || n < 1 || 4 + sizeof(LoggerRecord) * n > size) return nullptr;
  return data + 4 + sizeof(LoggerRecord) * (n - 1);
}

// Looks up a process's status in either dm_errors layout, as ErrorEntries does. `found` tells an
// empty status apart from a name that is absent.
std::string Sim::StatusText(const std::string& name, bool* found) const {
  if (found) *found = false;
  uint32_t size = 0;
  uint8_t* data = ModuleData("dm_errors", &size);
  if (!data || size < 4) return {};
  int32_t n;
  std::memcpy(&n, data, 4);
  if (n <= 0) return {};
  if (static_cast<uint64_t>(n) * sizeof(CompactStatusEntry) == size) {
    uint32_t usable = std::min<uint32_t>(n, (size - 4) / sizeof(CompactStatusEntry));
    for (uint32_t i = 0; i < usable; ++i) {
      auto* e = reinterpret_cast<CompactStatusEntry*>(data + 4) + i;
      if (e->name[0] && strncasecmp(e->name, name.c_str(), sizeof(e->name)) == 0) {
        if (found) *found = true;
        return cdxtext::FixedText(e->status, sizeof(e->status));
      }
    }
    return {};
  }
  uint32_t c = (size - 4) / kSysErrFullStride;
  uint32_t usable = std::min<uint32_t>(n, c);
  // Full entries start after `c` compact-sized slots, the same offset ErrorEntries uses.
  auto* full = reinterpret_cast<ProcessStatusEntry*>(data + 4 + sizeof(CompactStatusEntry) * c);
  for (uint32_t i = 0; i < usable; ++i) {
    if (full[i].name[0] && strncasecmp(full[i].name, name.c_str(), sizeof(full[i].name)) == 0) {
      if (found) *found = true;
      return cdxtext::FixedText(full[i].status, sizeof(full[i].status));
    }
  }
  return {};
}

// Polls every 10 ms and returns the last text read. On timeout, that text may differ from `want`.
std::string Sim::WaitStatusText(const std::string& name, const std::string& want, int timeoutMs) const {
  int64_t deadline = plat::MonotonicMs() + timeoutMs;
  std::string text = StatusText(name);
  while (text != want && plat::MonotonicMs() < deadline) {
    plat::SleepMs(10);
    text = StatusText(name);
  }
  return text;
}

// Registers this simulator as a watcher of the module. It claims the first free notify entry or
// reuses one it already holds, and returns -1 if none is free.
int Sim::Watch(const std::string& moduleName) {
  DataModuleHeader* m = OpenModule(moduleName);
  if (!m) return -1;
  uint8_t* base = reinterpret_cast<uint8_t*>(m);
  // The current layout's 8-byte entries {i32 pid, i16 code, 2 reserved}
  // follow 32 legacy entries of 4 bytes; only those the mapping holds are
  // touched (the header's offsets are any user's to write).
  int rc = -1;
  DM_Lock(m);
  DMTables t{};
  // If the tables cannot be read, the entry count is 0, so nothing is written and -1 is returned.
  const int entries = DM_GetTables(m, &t) == 0 ? t.entries : 0;
  for (int i = 0; i < entries && rc != 0; ++i) {
    uint8_t* e = base + t.notifyOffset + 128 + 8 * i;
    int32_t pid;
    std::memcpy(&pid, e, 4);
    // A pid of 0 marks a free entry. Reusing an entry already holding LoggerPid(0) keeps Watch
    // from taking a second one.
    if (pid == 0 || pid == LoggerPid(0)) {
      PutI32(e, LoggerPid(0));
      int16_t code = static_cast<int16_t>(kWatchCode);
      std::memcpy(e + 4, &code, 2);
      rc = 0;
    }
  }
  DM_Unlock(m);
  return rc;
}

// True when any notify entry holds LoggerPid(0), that is, when an earlier Watch still stands.
bool Sim::Watching(const std::string& moduleName) const {
  DataModuleHeader* m = OpenModule(moduleName);
  if (!m) return false;
  const uint8_t* base = reinterpret_cast<const uint8_t*>(m);
  bool found = false;
  DM_Lock(m);
  DMTables t{};
  const int entries = DM_GetTables(m, &t) == 0 ? t.entries : 0;
  for (int i = 0; i < entries && !found; ++i) {
    int32_t pid;
    std::memcpy(&pid, base + t.notifyOffset + 128 + 8 * i, 4);
    found = pid == LoggerPid(0);
  }
  DM_Unlock(m);
  return found;
}

// Each accessor returns a copy taken under `mu_`, so the caller can use it while reader threads
// keep appending.
std::vector<uint32_t> Sim::WatchCodes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return watchCodes_;
}

std::vector<AlarmBytes> Sim::Alarms() const {
  std::lock_guard<std::mutex> lock(mu_);
  return alarms_;
}

std::vector<std::string> Sim::DerivedNotices() const {
  std::lock_guard<std::mutex> lock(mu_);
  return derived_;
}

std::vector<LoggerCode> Sim::LoggerCodes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return loggerCodes_;
}

namespace {
template <typename F>
bool WaitFor(F ready, int timeoutMs) {
  int64_t deadline = plat::MonotonicMs() + timeoutMs;
  while (!ready()) {
    if (plat::MonotonicMs() >= deadline) return false;
    plat::SleepMs(5);
  }
  return true;
}
}  // namespace

// Counts are totals since Create, not new messages. Pass the number already seen plus the number
// expected.
bool Sim::WaitAlarms(size_t n, int timeoutMs) const {
  return WaitFor([&] { return Alarms().size() >= n; }, timeoutMs);
}
bool Sim::WaitLoggerCodes(size_t n, int timeoutMs) const {
  return WaitFor([&] { return LoggerCodes().size() >= n; }, timeoutMs);
}
bool Sim::WaitWatchCodes(size_t n, int timeoutMs) const {
  return WaitFor([&] { return WatchCodes().size() >= n; }, timeoutMs);
}
bool Sim::WaitDerived(size_t n, int timeoutMs) const {
  return WaitFor([&] { return DerivedNotices().size() >= n; }, timeoutMs);
}

}  // namespace cdxsim
