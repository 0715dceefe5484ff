// cdxsim: plays the central server for a demonstration (see cdxsim.h for the
// description format).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "cdxlib/records/devicerecord.h"
#include "platform/error.h"
#include "platform/sync.h"
#include "tools/cdxsim/cdxsim.h"

namespace {

std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

// Whatever ends cdxsim once it has started a program ends that program
// first, with code 31: Ctrl-C, SIGTERM, a closed terminal (SIGHUP) and a
// reader of its output that went away (SIGPIPE, as in `cdxsim D | head -1`;
// the write that failed is simply lost). A handler, not SIG_IGN, so that the
// started program gets the default actions back at its exec.
void InstallStopSignals() {
  for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(signo, OnSignal);
}

// A description that needs bigger modules than the instance has: with
// --replace they are removed, so that Create makes them anew at their size;
// without it cdxsim says which and how to go on. Before anything of this
// process opens a module. true to go on.
bool PrepareModuleSizes(cdxsim::Sim& sim, bool replace) {
  const std::vector<cdxsim::SmallModule> small = sim.SmallModules();
  if (small.empty()) return true;
  if (replace) {
    if (sim.RemoveModules(small) == 0) return true;
    std::fprintf(stderr, "cdxsim: cannot remove the modules to make them anew: %s\n",
                 plat::ErrorWords(static_cast<uint32_t>(errno)).c_str());
    return false;
  }
  for (const auto& m : small)
    std::fprintf(stderr, "cdxsim: module %s holds %u bytes of data, the description needs %u\n", m.name.c_str(), m.has,
                 m.needs);
  std::fprintf(stderr,
               "cdxsim: nothing created. Give --replace to make the modules anew at their new size (the\n"
               "  devices' records, status and values start from zero; stop their scanners first with\n"
               "  cdxipc send PID 31)\n");
  return false;
}

void Usage() {
  std::fprintf(stderr,
               "usage: cdxsim DESCRIPTION [--device N] [--scans K] [--program PATH] [--replace]\n"
               "       cdxsim DESCRIPTION --reconfigure\n"
               "  Creates the system tables and module sets of DESCRIPTION in the\n"
               "  instance of CDXPLAT_ROOT, starts PATH (or the description's\n"
               "  'program') with device number N (default: the first device), sends\n"
               "  code 300 at the device's scan rate K times (0: until interrupted),\n"
               "  prints what the alarm process (given a 'driver name=ALARM' line), the\n"
               "  derived-value processor (DERIVED) and the loggers receive and the\n"
               "  device's status text, then sends 31. Ctrl-C, SIGTERM, SIGHUP and a\n"
               "  closed output end it the same way; the program ends with cdxsim.\n"
               "  Without a program it only creates the modules and exits.\n"
               "  A device of the description whose scanner is running is refused:\n"
               "  creating its modules anew would zero its record, status and values.\n"
               "  --replace creates them all the same, and makes anew at their new size\n"
               "  the modules that the description needs bigger than the instance has\n"
               "  (without it cdxsim names them and creates nothing).\n"
               "  --reconfigure creates nothing:\n"
               "  it writes the point lines' files and sends 302 to each running\n"
               "  scanner of the description, which then reloads its channels.\n"
               "Description statements (one per line, key=value words, '#' comments):\n"
               "  errors  entries=64 [layout=full|compact]\n"
               "  driver  name=ALARM [print=..] [prefix=XX] [type=0] [configured=1] [valrec=0] [pid=0]\n"
               "          [listen=1]\n"
               "  device  type=qd number=1 name=dev1 [process=..] [ai=XX] [di=XX] [ao=XX] [do=XX]\n"
               "          [ci=XX] [diag=XX] [scanrate=1000] [port=..] [node=1] [retries=3]\n"
               "  module  prefix=XX channels=16 [kind=8|4] [records=0|1]\n"
               "  channel prefix=XX number=1 [type=3] [enable=1] [desc=..] [tag=..] [high=..] [alarm=0|1]\n"
               "  point   device=1 number=1 [kind=ai] [tag=..] [desc=..] [enable=1] [node=1] [word=0] [bit=0]\n"
               "          analog: [units=..] [gain=G] [offset=O] [high=L] [highdb=D] [highwarn=W]\n"
               "          [highprio=P] [highdelay=S] [low=L] [lowdb=D] [lowwarn=W] [lowprio=P] [lowdelay=S]\n"
               "          [eventhigh=L] [eventlow=L] [sigchange=V] [reference=0|1]\n"
               "          digital: [alarmstate=0|1] [prio=P] [delay=S] [eventstate=0|1]\n"
               "          both: [errorprio=P] [errordelay=S] [common=high,low,error | alarm,error]\n"
               "          (writes the device's \"config\" and \"ai\" in CDX_CURRENT_CONFIG/<name>)\n"
               "          node= and word= are octal, as the controllers number them (word=10 is\n"
               "          byte address 16, node=10 is df1sim's node 8), and the word holds the\n"
               "          value as 3-digit BCD. df1sim takes byte addresses and raw words: for\n"
               "          point word=10 node=1 published as 64, \"word 1 16 100\" (0x64 = 100)\n"
               "  logger  name=LOG1 [type=stand] [enabled=1] [triggers=XX:1,XX:5]\n"
               "  env     NAME=VALUE   (for cdxsim itself and the program it starts)\n"
               "  program PATH\n");
}

void PrintAlarm(const cdxsim::AlarmBytes& a) {
  uint16_t channel, argument;
  uint32_t flags, valueBits;
  std::memcpy(&channel, &a[2], 2);
  std::memcpy(&argument, &a[4], 2);
  std::memcpy(&flags, &a[8], 4);
  std::memcpy(&valueBits, &a[12], 4);
  float value;
  std::memcpy(&value, &valueBits, 4);
  // Flag bits 3-5: the channel is analog, the alarm's or warning's high
  // side, and (raised alarms) the drive-common flag.
  std::printf("alarm: prefix=%.2s channel=%u%s kind=%s priority=%u delay=%u analog=%u high=%u common=%u value=",
              reinterpret_cast<const char*>(&a[0]), channel & 0x7FFFu, (channel & 0x8000u) ? " (bad)" : "",
              cdxsim::AlarmKindName(flags), (flags >> 7) & 0xFFu, argument, (flags >> 3) & 1u, (flags >> 4) & 1u,
              (flags >> 5) & 1u);
  if (valueBits == 0x7FFFFFFFu) {
    std::printf("none\n");
  } else {
    std::printf("%g\n", value);
  }
}


// Prints why a program ended before it was up: its status text and every
// other text in the error list.
void PrintEarlyEnd(const cdxsim::Sim& sim, const cdxsim::DeviceSpec& spec, const std::string& program, int rc) {
  std::printf("program ended with %d before it was up\n", rc);
  bool found = false;
  const std::string text = sim.StatusText(spec.process, &found);
  if (found) {
    std::printf("status %s: \"%s\"\n", spec.process.c_str(), text.c_str());
  } else {
    std::printf("status %s: (not registered in dm_errors)\n", spec.process.c_str());
  }
  for (const auto& [name, entry] : sim.ErrorEntries()) {
    if (strcasecmp(name.c_str(), spec.process.c_str()) != 0)
      std::printf("dm_errors %s: \"%s\"\n", name.c_str(), entry.c_str());
  }
  std::fprintf(stderr, "cdxsim: %s ended before it was up\n", program.c_str());
}

bool ReadNumber(const char* text, long min, long max, long* out) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// The command line.
struct Options {
  std::string descPath, program;
  int device = -1;
  long scans = 0;
  bool replace = false, reconfigure = false;
};

// Reads the command line into *o: -1 to go on, else the exit code (the
// usage printed).
int ParseArguments(int argc, char** argv, Options* o) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    Usage();
    return argc < 2 ? 2 : 0;
  }
  o->descPath = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--replace") {
      o->replace = true;
      continue;
    }
    if (a == "--reconfigure") {
      o->reconfigure = true;
      continue;
    }
    if (i + 1 >= argc) {
      Usage();
      return 2;
    }
    long n = 0;
    if (a == "--device" && ReadNumber(argv[i + 1], 1, 65535, &n)) {
      o->device = static_cast<int>(n);
      ++i;
    } else if (a == "--scans" && ReadNumber(argv[i + 1], 0, 0x7FFFFFFF, &n)) {
      o->scans = n;
      ++i;
    } else if (a == "--program") {
      o->program = argv[++i];
    } else {
      Usage();
      return 2;
    }
  }
  return -1;
}

// --reconfigure: the running scanners keep their modules; they take the new
// files on 302 (a device record's channel files are read again when they
// changed). Returns the exit code.
int Reconfigure(cdxsim::Sim& sim, const cdxsim::Description& desc, const std::vector<std::pair<int, int32_t>>& live) {
  if (sim.WriteConfigFiles() != 0) {
    std::fprintf(stderr, "cdxsim: cannot write the configuration files: %s\n",
                 plat::ErrorWords(static_cast<uint32_t>(errno)).c_str());
    return 1;
  }
  int rc = 0;
  for (const auto& [number, pid] : live) {
    if (sim.Send(pid, 302) == 0) {
      std::printf("device %d: files written, 302 sent to pid %d\n", number, static_cast<int>(pid));
    } else {
      std::fprintf(stderr, "cdxsim: device %d: cannot signal pid %d: %s\n", number, static_cast<int>(pid),
                   plat::ErrorWords(static_cast<uint32_t>(errno)).c_str());
      rc = 1;
    }
  }
  for (const auto& d : desc.devices) {
    bool running = false;
    for (const auto& l : live) running = running || l.first == d.number;
    if (!running) std::printf("device %d: files written (no scanner running)\n", d.number);
  }
  return rc;
}

// Says which devices are running and how to go on.
void RefuseLiveDevices(const std::vector<std::pair<int, int32_t>>& live) {
  for (const auto& [number, pid] : live)
    std::fprintf(stderr, "cdxsim: device %d is running (scanner pid %d): its modules are in use\n", number,
                 static_cast<int>(pid));
  std::fprintf(stderr,
               "cdxsim: nothing created. To change a running device's channels use --reconfigure (writes\n"
               "  the files and sends 302); stop it first (cdxipc send PID 31), or give --replace to\n"
               "  create its modules anew (its record, status and values start from zero)\n");
}

// The device to start: number `device`, or the description's first when it
// is negative. Null (with the reason printed) when there is none.
const cdxsim::DeviceSpec* ChooseDevice(const cdxsim::Description& desc, int device) {
  if (device < 0) {
    if (desc.devices.empty()) {
      std::fprintf(stderr, "cdxsim: the description has no device\n");
      return nullptr;
    }
    device = desc.devices[0].number;
  }
  const cdxsim::DeviceSpec* spec = nullptr;
  for (const auto& d : desc.devices) {
    if (d.number == device) spec = &d;
  }
  if (!spec) std::fprintf(stderr, "cdxsim: no device %d in the description\n", device);
  return spec;
}

// As the central server does, scan requests start once the program is up:
// its device record marked running under its own pid (it has its signal
// receiver by then). A request sent before would find no receiver. -1 once
// it is up, else the exit code (the program ended, or was stopped).
int WaitUntilUp(cdxsim::Sim& sim, const cdxsim::DeviceSpec& spec, const std::string& program, pid_t pid) {
  const int64_t upLimit = plat::MonotonicMs() + 60000;
  for (;;) {
    std::vector<uint8_t> bytes;
    DeviceRecord record{};
    const bool read = sim.ReadDevice(spec.number, &bytes) && bytes.size() >= sizeof record;
    if (read) std::memcpy(&record, bytes.data(), sizeof record);
    if (read && record.Running != 0 && record.ScannerPid == static_cast<uint32_t>(pid)) return -1;
    int rc = sim.WaitExit(pid, 0);
    if (rc >= 0) {
      PrintEarlyEnd(sim, spec, program, rc);
      return rc != 0 ? rc : 1;
    }
    if (g_stop || plat::MonotonicMs() >= upLimit) {
      std::fprintf(stderr, "cdxsim: %s did not come up\n", program.c_str());
      sim.Send(pid, 31);
      std::printf("program ended with %d\n", sim.WaitExit(pid, 10000));
      return 1;
    }
    plat::SleepMs(5);
  }
}

// Prints whatever the peers received, and the device's status text when it
// changed, since the last report.
class Reporter {
 public:
  Reporter(const cdxsim::Sim& sim, const cdxsim::DeviceSpec& spec) : sim_(sim), spec_(spec) {}

  void Report() {
    auto all = sim_.Alarms();
    for (; alarms_ < all.size(); ++alarms_) PrintAlarm(all[alarms_]);
    auto notices = sim_.DerivedNotices();
    for (; derived_ < notices.size(); ++derived_) std::printf("derived: %s\n", notices[derived_].c_str());
    auto logged = sim_.LoggerCodes();
    for (; codes_ < logged.size(); ++codes_)
      std::printf("logger %d: code %u\n", logged[codes_].logger, logged[codes_].code);
    std::string text = sim_.StatusText(spec_.process);
    if (text != lastText_) {
      std::printf("status %s: \"%s\"\n", spec_.process.c_str(), text.c_str());
      lastText_ = text;
    }
    std::fflush(stdout);
  }

 private:
  const cdxsim::Sim& sim_;
  const cdxsim::DeviceSpec& spec_;
  size_t alarms_ = 0, derived_ = 0, codes_ = 0;
  std::string lastText_;
};

// Sleeps ms, or less when a stop signal comes: the signal is looked at
// every step, so Ctrl-C or SIGTERM is taken within a step whatever the scan
// period.
void SleepUnlessStopped(int64_t ms) {
  constexpr int64_t kStepMs = 50;
  const int64_t deadline = plat::MonotonicMs() + std::max<int64_t>(ms, 0);
  for (;;) {
    const int64_t left = deadline - plat::MonotonicMs();
    if (g_stop || left <= 0) return;
    plat::SleepMs(static_cast<int>(std::min(left, kStepMs)));
  }
}

// Sends the scan requests (scans of them, 0: until stopped), then 31.
// One scan period before each request (the first gives the program time
// to come up) and one after the last, so that its answer is printed too.
int RunScans(cdxsim::Sim& sim, const cdxsim::DeviceSpec& spec, pid_t pid, long scans) {
  Reporter reporter(sim, spec);
  for (long n = 0; !g_stop; ++n) {
    SleepUnlessStopped(spec.scanRate);
    if (g_stop) break;
    reporter.Report();
    int rc = sim.WaitExit(pid, 0);
    if (rc >= 0) {
      std::printf("program ended with %d\n", rc);
      return 0;
    }
    if (scans != 0 && n >= scans) break;
    sim.Send(pid, 300);
  }
  sim.Send(pid, 31);
  int rc = sim.WaitExit(pid, 10000);
  reporter.Report();
  std::printf("program ended with %d\n", rc);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (int rc = ParseArguments(argc, argv, &opt); rc >= 0) return rc;

  cdxsim::Description desc;
  std::string error;
  if (!cdxsim::Description::Load(opt.descPath, &desc, &error)) {
    std::fprintf(stderr, "cdxsim: %s\n", error.c_str());
    return 2;
  }
  cdxsim::Sim sim(desc);
  sim.ApplyEnvironment();
  if (!opt.reconfigure && !PrepareModuleSizes(sim, opt.replace)) return 1;
  const auto live = sim.LiveDevices();
  if (opt.reconfigure) return Reconfigure(sim, desc, live);
  if (!live.empty() && !opt.replace) {
    RefuseLiveDevices(live);
    return 1;
  }
  if (sim.Create() != 0) {
    const int err = errno;
    std::fprintf(stderr, "cdxsim: cannot create the modules: %s\n",
                 plat::ErrorWords(static_cast<uint32_t>(err)).c_str());
    return 1;
  }
  std::string program = opt.program.empty() ? desc.program : opt.program;
  if (program.empty()) {
    std::printf("modules created\n");
    return 0;
  }
  const cdxsim::DeviceSpec* spec = ChooseDevice(desc, opt.device);
  if (!spec) return 2;

  InstallStopSignals();
  pid_t pid = sim.StartDevice(spec->number, program);
  if (pid < 0) {
    std::fprintf(stderr, "cdxsim: cannot start %s: %s\n", program.c_str(),
                 plat::ErrorWords(static_cast<uint32_t>(errno)).c_str());
    return 1;
  }
  std::printf("started %s %d as pid %d\n", program.c_str(), spec->number, static_cast<int>(pid));
  std::fflush(stdout);
  if (int rc = WaitUntilUp(sim, *spec, program, pid); rc >= 0) return rc;
  return RunScans(sim, *spec, pid, opt.scans);
}
