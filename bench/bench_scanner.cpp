// The scanner against the simulated controllers, as a real qd_poll process:
// - scan overhead: (code 300 sent -> values module notified) minus the wire
//   time of the bytes df1sim carried in that scan (both directions, at
//   exactly 10 bits a byte, retries included), median and minimum over the
//   scans, for a 1,000-channel device read in 9 contiguous blocks and for
//   100 single-word blocks, at 19200 and 115200 baud, with the debug trace
//   off and on (to a file); with the CPU time, wake-ups and system calls per
//   block, beside a minimal DF1 master reading the same blocks on a station
//   of its own;
// - what the trace costs while off: its check per block transaction;
// - latency from code 300 to the first command byte on the line (p50, p99),
//   beside a datagram-woken minimal master, and from code 31 to the end of
//   the process;
// - the values module's hold of a real qd_poll publishing 1,000 channels,
//   with 0, 1 and 4 subscribers waiting, seen from another process, beside a
//   copy of the values under the same lock (project / anchor / ratio);
// - the work done under the values module's lock per scan of 1,000 channels
//   (evaluation and copy, measured in process);
// - CPU of an idle scanner over a minute;
// - a soak of many scans with random line faults, reporting RSS and open
//   descriptors before and after (QD_SOAK_SCANS, default 100000).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "bench/qd_bench_support.h"
#include "cdxlib/runtime/alarms.h"
#include "cdxlib/config/configfiles.h"
#include "cdxlib/shm/datamodule.h"
#include "cdxlib/shm/signals.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/sync.h"
#include "cdxlib/sys/debugtrace.h"
#include "scanner/df1read.h"
#include "scanner/linetrace.h"
#include "scanner/qd_eval.h"
#include "scanner/qd_state.h"
#include "tools/cdxsim/cdxsim.h"
#include "tools/df1sim/df1sim.h"

namespace {

constexpr int kNotifyCode = 0x5151;
std::atomic<int64_t> g_notifiedUs{0};
std::atomic<int> g_notifications{0};

int OnCode(int code) {
  if (code == kNotifyCode) {
    g_notifiedUs = plat::MonotonicUs();
    g_notifications.fetch_add(1);
  }
  return 0;
}

using qdbench::Bcd;
using qdbench::OctalDigits;
using qdbench::PutSz;

// One installation: a fresh instance, a device with `words` analog channels
// at the given word indexes of node 1, and qd_poll scanning it.
class Rig {
 public:
  // Every rig of the process shares its instance (the signal receiver's
  // mailslot lives there) and takes a module prefix of its own.
  Rig(const std::vector<int>& words, const std::string& portPath, int baud = 115200) {
    static int serial = 0;
    ++serial;
    prefix_ = std::string("Q") + char('A' + serial % 26) + "";
    root_ = plat::Root() + "/rig" + std::to_string(serial);
    std::string dev = root_ + "/config/b1";
    std::filesystem::create_directories(dev);
    std::filesystem::create_directories(root_ + "/saved");
    setenv("CDX_CURRENT_CONFIG", (root_ + "/config").c_str(), 1);
    setenv("CDX_SAVED_VALUES", (root_ + "/saved").c_str(), 1);
    PutSz("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Ports", "COM1:", std::to_string(baud) + ",n,8,1");
    PutSz("SOFTWARE\\Quillomatic\\SerialPorts", "COM1", portPath);
    std::vector<ChannelConfig> ch(words.size());
    for (size_t i = 0; i < words.size(); ++i) {
      ChannelConfig& c = ch[i];
      std::memset(&c, 0, sizeof c);
      c.Type = kKindAI;
      Chan_SetFlag(&c, kAiEnable, true);
      c.analog.Gain = 1;
      uint8_t* raw = reinterpret_cast<uint8_t*>(&c);
      raw[188] = 1;
      uint16_t w = uint16_t(OctalDigits(words[i]));
      std::memcpy(raw + 190, &w, 2);
    }
    DeviceConfig dc;
    std::memset(&dc, 0, sizeof dc);
    dc.ScanRate = 1000;
    std::strcpy(dc.Comm.Port, "COM1");
    Cfg_SaveDevice(nullptr, dev.c_str(), &dc, sizeof dc, nullptr, 0, nullptr);
    Cfg_SaveChannels(nullptr, dev.c_str(), kKindAI, ch.data(), 0, int(ch.size()), nullptr, 0, nullptr);
    cdxsim::Description d;
    std::string error;
    cdxsim::Description::Parse("device type=qd number=1 name=b1 process=qd_b1 ai=" + prefix_ + "\nmodule prefix=" +
                                   prefix_ + " channels=" + std::to_string(words.size()) + " kind=8\n",
                               &d, &error);
    sim_ = std::make_unique<cdxsim::Sim>(d);
    sim_->Create();
    module_ = DM_Open(("dm_" + prefix_).c_str());
  }
  ~Rig() {
    Stop();
    sim_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  bool Start() {
    pid_ = sim_->StartDevice(1, CDX_BIN_DIR "/qd_poll");
    int64_t end = plat::MonotonicMs() + 30000;
    while (plat::MonotonicMs() < end) {
      const uint8_t* r = sim_->DeviceRecordPtr(1);
      if (qdbench::ScannerIsUp(r)) return true;
      plat::SleepMs(2);
    }
    return false;
  }
  // Sends 300 and waits for the module's notification: microseconds.
  int64_t Scan() {
    int before = g_notifications.load();
    DM_Subscribe(module_, kNotifyCode);
    int64_t t0 = plat::MonotonicUs();
    sim_->Send(pid_, 300);
    while (g_notifications.load() == before) Sig_Wait(100);
    return g_notifiedUs.load() - t0;
  }
  int64_t StopTimed() {
    int64_t t0 = plat::MonotonicUs();
    sim_->Send(pid_, 31);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return plat::MonotonicUs() - t0;
  }
  void Stop() {
    if (pid_ > 0) StopTimed();
  }
  pid_t pid() const { return pid_; }
  DataModule* module() const { return module_; }

 private:
  std::string root_, prefix_;
  std::unique_ptr<cdxsim::Sim> sim_;
  DataModule* module_ = nullptr;
  pid_t pid_ = -1;
};

void InstallReceiver() {
  static bool done = false;
  if (!done) Sig_InstallHandler(OnCode);
  done = true;
}

std::vector<int> Contiguous1000() {
  std::vector<int> w(1000);
  for (int i = 0; i < 1000; ++i) w[size_t(i)] = i;
  return w;
}
std::vector<int> Spread100() {
  std::vector<int> w(100);
  for (int i = 0; i < 100; ++i) w[size_t(i)] = 32 * i;  // 64 bytes apart: one block each
  return w;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = size_t(p * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The wire time of what df1sim carried since `before`: every byte in both
// directions at 10 bits, less the scanner's last ACK of the scan, which it
// does not wait for before it publishes. Waits until that ACK has been
// read, so that every attempt of the scan is counted.
double CarriedMs(df1sim::Simulator& plc, const df1sim::Stats& before, int baud, df1sim::Stats* now) {
  int64_t end = plat::MonotonicMs() + 1000;
  for (;;) {
    *now = plc.GetStats();
    if (now->acksReceived - before.acksReceived >= now->commands - before.commands || plat::MonotonicMs() > end) break;
    plat::SleepMs(1);
  }
  long long bytes = (now->bytesReceived - before.bytesReceived) + (now->bytesSent - before.bytesSent) - 2;
  return double(bytes) * 10.0 * 1000.0 / baud;
}

// CPU time (ns, from the scheduler) and voluntary context switches of every
// thread of a process.
struct ProcessCost {
  double cpuNs = 0;
  double wakes = 0;
};
ProcessCost CostOf(pid_t pid) {
  ProcessCost c;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream sched(t.path() / "schedstat");
    double ns = 0;
    if (sched >> ns) c.cpuNs += ns;
    std::ifstream status(t.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) c.wakes += std::atof(line.c_str() + 24);
  }
  return c;
}

// The anchor: a minimal DF1 master on its own simulator, the same blocks
// read the same way (command, wait for DLE ACK, wait for the reply frame,
// DLE ACK), with one poll and one read per arrival and nothing else.
class MinimalMaster {
 public:
  MinimalMaster(const std::string& path, int baud) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios t{};
    if (fd_ < 0 || ::tcgetattr(fd_, &t) != 0) return;
    ::cfmakeraw(&t);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    const speed_t sp = baud == 19200 ? B19200 : B115200;
    ::cfsetispeed(&t, sp);
    ::cfsetospeed(&t, sp);
    ok_ = ::tcsetattr(fd_, TCSANOW, &t) == 0;
  }
  ~MinimalMaster() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // Reads every block once; false on a time-out or a bad frame.
  bool Scan(const std::vector<Df1ReadBlock>& blocks) {
    for (const Df1ReadBlock& b : blocks) {
      uint8_t cmd[kDf1CommandBytes];
      Df1_BuildReadCommand(b, ++tns_, cmd);
      uint8_t frame[64] = {0x10, 0x02};
      int n = 2;
      for (uint8_t c : cmd) {
        frame[n++] = c;
        if (c == 0x10) frame[n++] = c;
      }
      frame[n++] = 0x10;
      frame[n++] = 0x03;
      frame[n++] = Df1_Bcc(cmd, kDf1CommandBytes);
      if (::write(fd_, frame, size_t(n)) != n) return false;
      if (!ReadAck() || !ReadReply()) return false;
      const uint8_t ack[2] = {0x10, 0x06};
      if (::write(fd_, ack, 2) != 2) return false;
    }
    return true;
  }

 private:
  // Next byte of the line, polling only when nothing is buffered.
  int Next() {
    while (pos_ >= fill_) {
      const ssize_t r = ::read(fd_, buf_, sizeof buf_);
      if (r > 0) {
        fill_ = int(r);
        pos_ = 0;
        break;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) return -1;
    }
    return buf_[pos_++];
  }
  bool ReadAck() { return Next() == 0x10 && Next() == 0x06; }
  bool ReadReply() {
    if (Next() != 0x10 || Next() != 0x02) return false;
    for (;;) {
      int c = Next();
      if (c < 0) return false;
      if (c != 0x10) continue;
      c = Next();
      if (c == 0x03) return Next() >= 0;  // the BCC
      if (c != 0x10) return false;
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  uint16_t tns_ = 0;
  uint8_t buf_[256];
  int fill_ = 0, pos_ = 0;
};

// System calls made by threads, counted by the kernel's sys_enter
// tracepoint (which needs the right to trace them: root, or a
// perf_event_paranoid of -1). ok() is false where they cannot be counted.
class SyscallCount {
 public:
  // Every thread of pid, or (pid 0) the calling thread alone.
  explicit SyscallCount(pid_t pid) {
    long id = -1;
    for (const char* f : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                          "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
      std::ifstream in(f);
      if (in >> id) break;
    }
    if (id < 0) return;
    std::vector<pid_t> tids;
    if (pid == 0) {
      tids.push_back(0);
    } else {
      std::error_code ec;
      for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        tids.push_back(pid_t(std::atoi(t.path().filename().c_str())));
    }
    for (pid_t tid : tids) {
      perf_event_attr a{};
      a.type = PERF_TYPE_TRACEPOINT;
      a.size = sizeof a;
      a.config = uint64_t(id);
      const int fd = int(::syscall(SYS_perf_event_open, &a, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
      if (fd < 0) {
        Close();
        return;
      }
      fds_.push_back(fd);
    }
  }
  ~SyscallCount() { Close(); }
  bool ok() const { return !fds_.empty(); }
  double Read() const {
    double sum = 0;
    for (int fd : fds_) {
      uint64_t v = 0;
      if (::read(fd, &v, sizeof v) == ssize_t(sizeof v)) sum += double(v);
    }
    return sum;
  }

 private:
  void Close() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  std::vector<int> fds_;
};

double ThreadCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// Blocks as the scanner plans them for the given word indexes: runs of up
// to 120 contiguous words, one block per gap.
std::vector<Df1ReadBlock> BlocksOf(const std::vector<int>& words) {
  std::vector<Df1ReadBlock> blocks;
  for (int w : words) {
    if (!blocks.empty() && blocks.back().start + blocks.back().size == 2 * w && blocks.back().size + 2 <= 240) {
      blocks.back().size = uint8_t(blocks.back().size + 2);
    } else {
      Df1ReadBlock b{};
      b.node = 1;
      b.start = uint16_t(2 * w);
      b.size = 2;
      blocks.push_back(b);
    }
  }
  for (auto& b : blocks) b.reply.assign(size_t(b.size) + 6, 0);
  return blocks;
}

void BM_ScanOverhead(benchmark::State& state) {
  InstallReceiver();
  const int baud = int(state.range(0));
  const bool contiguous = state.range(1) == 0;
  const bool traced = state.range(2) != 0;
  // Watching stations spin on their lines, so that a command's bytes are
  // clocked from their write: the overhead is then the master's alone, not
  // the station's wake-up. Plain stations block in their reads and answer
  // when woken, as a controller answers at once: their figure is the one a
  // real line shows, wake-ups of the scanner's own that come late included.
  const bool watching = state.range(3) != 0;
  df1sim::Simulator plc;
  plc.Start();
  plc.SetWatching(watching);
  std::vector<int> words = contiguous ? Contiguous1000() : Spread100();
  for (int w : words) plc.SetWord(1, 2 * w, Bcd(123));
  Rig rig(words, plc.PortPath(), baud);
  const std::string trace = plat::Root() + "/scan-trace.txt";
  PutSz("SOFTWARE\\Quillomatic\\Coordinatrix", "b1_DebugType", "FILE");
  PutSz("SOFTWARE\\Quillomatic\\Coordinatrix", "b1_DebugFile", trace);
  PutSz("SOFTWARE\\Quillomatic\\Coordinatrix", "b1_Debug", traced ? "ON" : "OFF");
  if (!rig.Start()) {
    state.SkipWithError("qd_poll did not start");
    return;
  }
  plc.SetBaud(baud);
  rig.Scan();  // the first paced scan
  // The anchor's simulator and line, scanned in turn with the scanner.
  df1sim::Simulator anchorPlc;
  anchorPlc.Start();
  anchorPlc.SetWatching(watching);
  for (int w : words) anchorPlc.SetWord(1, 2 * w, Bcd(123));
  anchorPlc.SetBaud(baud);
  MinimalMaster master(anchorPlc.PortPath(), baud);
  const std::vector<Df1ReadBlock> blocks = BlocksOf(words);
  std::vector<double> scans, wires, overheads, anchorOverheads, anchorWires;
  double anchorCpuNs = 0;
  df1sim::Stats before = plc.GetStats(), after;
  df1sim::Stats anchorBefore = anchorPlc.GetStats(), anchorAfter;
  const ProcessCost costBefore = CostOf(rig.pid());
  // The scanner's every thread, and this thread while it is the anchor.
  const SyscallCount scannerCalls(rig.pid()), anchorCalls(0);
  const double callsBefore = scannerCalls.Read();
  double anchorSyscalls = 0;
  for (auto _ : state) {
    double ms = double(rig.Scan()) / 1000.0;
    double wire = CarriedMs(plc, before, baud, &after);
    before = after;
    state.SetIterationTime(ms / 1000.0);
    scans.push_back(ms);
    wires.push_back(wire);
    overheads.push_back(ms - wire);
    if (master.ok()) {
      const double calls0 = anchorCalls.Read();
      const double cpu0 = ThreadCpuNs();
      const int64_t t0 = plat::MonotonicUs();
      const bool good = master.Scan(blocks);
      const double anchorMs = double(plat::MonotonicUs() - t0) / 1000.0;
      anchorCpuNs += ThreadCpuNs() - cpu0;
      anchorSyscalls += anchorCalls.Read() - calls0 - 1;  // less the read that ends it
      const double anchorWire = CarriedMs(anchorPlc, anchorBefore, baud, &anchorAfter);
      anchorBefore = anchorAfter;
      if (good) {
        anchorWires.push_back(anchorWire);
        anchorOverheads.push_back(anchorMs - anchorWire);
      }
    }
  }
  const ProcessCost costAfter = CostOf(rig.pid());
  const double scanned = double(scans.size()) * double(blocks.size());
  state.counters["cpu_us_per_block"] = (costAfter.cpuNs - costBefore.cpuNs) / 1000.0 / scanned;
  state.counters["wakes_per_block"] = (costAfter.wakes - costBefore.wakes) / scanned;
  if (scannerCalls.ok()) state.counters["syscalls_per_block"] = (scannerCalls.Read() - callsBefore) / scanned;
  state.counters["scans"] = double(scans.size());
  state.counters["wire_ms_med"] = Percentile(wires, 0.5);
  state.counters["scan_ms_med"] = Percentile(scans, 0.5);
  state.counters["scan_ms_min"] = Percentile(scans, 0.0);
  state.counters["ovh_ms_med"] = Percentile(overheads, 0.5);
  state.counters["ovh_ms_min"] = Percentile(overheads, 0.0);
  state.counters["ovh_pct_med"] = 100.0 * Percentile(overheads, 0.5) / Percentile(wires, 0.5);
  if (!anchorOverheads.empty()) {
    // The minimal master's CPU is its own thread's; the scanner's is every
    // thread of qd_poll.
    const double anchorCpu = anchorCpuNs / 1000.0 / (double(anchorOverheads.size()) * double(blocks.size()));
    const double anchorPct = 100.0 * Percentile(anchorOverheads, 0.5) / Percentile(anchorWires, 0.5);
    state.counters["anchor_cpu_us_per_block"] = anchorCpu;
    state.counters["ratio_cpu"] = state.counters["cpu_us_per_block"] / anchorCpu;
    if (anchorCalls.ok())
      state.counters["anchor_syscalls_per_block"] =
          anchorSyscalls / (double(anchorOverheads.size()) * double(blocks.size()));
    state.counters["anchor_ovh_pct_med"] = anchorPct;
    // The scanner's overhead beside the master's, in percentage points.
    state.counters["ovh_pp_over_anchor"] = state.counters["ovh_pct_med"] - anchorPct;
    state.counters["ratio_ovh"] = anchorPct > 0 ? state.counters["ovh_pct_med"] / anchorPct : 0.0;
  }
  std::error_code ec;
  std::filesystem::remove(trace, ec);
}
BENCHMARK(BM_ScanOverhead)
    ->ArgsProduct({{19200, 115200}, {0, 1}, {0, 1}, {1, 0}})
    ->ArgNames({"baud", "spread", "trace", "watching"})
    ->UseManualTime()
    ->Iterations(21)
    ->Unit(benchmark::kMillisecond);

// What the trace costs while it is off: the check each block transaction
// makes (the trace points between two checks only test a flag).
void BM_TraceCheckOff(benchmark::State& state) {
  PutSz("SOFTWARE\\Quillomatic\\Coordinatrix", "gate_Debug", "OFF");
  Dbg_CreateTrace("gate");
  for (auto _ : state) benchmark::DoNotOptimize(LineTrace_Check());
  Dbg_DestroyTrace();
}
BENCHMARK(BM_TraceCheckOff)->Unit(benchmark::kMicrosecond);

// The anchors of the latency: a writer blocked on a datagram socket that,
// woken by a datagram, reads one block with the minimal master on a
// simulator of its own: one wake-up between the send and the line. The
// writer is a thread of this process, or a child process as the scanner is.
class DatagramWokenMaster {
 public:
  DatagramWokenMaster(const std::string& portPath, int baud, bool inChild) : master_(portPath, baud) {
    int pair[2];
    if (!master_.ok() || ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    send_ = pair[0];
    recv_ = pair[1];
    block_ = BlocksOf({0});
    if (inChild) {
      // The child only reads, writes and builds frames in buffers it has.
      child_ = ::fork();
      if (child_ == 0) {
        Run(true);
        ::_exit(0);
      }
      ok_ = child_ > 0;
    } else {
      thread_ = std::thread([this] { Run(false); });
      ok_ = true;
    }
  }
  ~DatagramWokenMaster() {
    if (ok_) {
      const uint8_t stop = 0;
      ssize_t r = ::send(send_, &stop, 1, 0);
      (void)r;
    }
    if (thread_.joinable()) thread_.join();
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
    if (send_ >= 0) ::close(send_);
    if (recv_ >= 0) ::close(recv_);
  }
  bool ok() const { return ok_; }
  // Wakes the master and waits until its block has been read.
  void Trigger() {
    const int before = done_.load();
    const uint8_t go = 1;
    if (::send(send_, &go, 1, 0) != 1) return;
    if (child_ > 0) {
      uint8_t reply = 0;
      ssize_t r = ::recv(send_, &reply, 1, 0);  // the child says it is done
      (void)r;
      return;
    }
    while (done_.load() == before) done_.wait(before);
  }

 private:
  void Run(bool inChild) {
    for (;;) {
      uint8_t what = 0;
      if (::recv(recv_, &what, 1, 0) != 1 || what == 0) return;
      master_.Scan(block_);
      if (inChild) {
        const uint8_t doneByte = 1;
        ssize_t r = ::send(recv_, &doneByte, 1, 0);
        (void)r;
        continue;
      }
      done_.fetch_add(1);
      done_.notify_all();
    }
  }
  MinimalMaster master_;
  std::vector<Df1ReadBlock> block_;
  int send_ = -1, recv_ = -1;
  bool ok_ = false;
  pid_t child_ = -1;
  std::atomic<int> done_{0};
  std::thread thread_;
};

// One latency sample of an anchor: microseconds, or -1.
double AnchorSample(DatagramWokenMaster& anchor, df1sim::Simulator& plc) {
  if (!anchor.ok()) return -1;
  plc.TakeFirstByteUs();
  const int64_t t0 = plat::MonotonicUs();
  anchor.Trigger();
  const int64_t first = plc.TakeFirstByteUs();
  plat::SleepMs(1);
  return first > 0 ? double(first - t0) : -1;
}

// Code 300 to the first byte of the first command on the line, as df1sim
// reads it: one one-word block at 115200 baud, so each sample is a short
// scan; p50 and p99 over the samples. Interleaved with the anchor: a
// datagram to a thread that, woken, writes its command to a line of its own.
// Every station watches its line, so that the first byte is seen when it is
// written, not when the station's thread wakes up.
void BM_Latency300ToFirstByte(benchmark::State& state) {
  InstallReceiver();
  df1sim::Simulator plc;
  plc.Start();
  plc.SetWatching(true);
  Rig rig({0}, plc.PortPath());
  if (!rig.Start()) {
    state.SkipWithError("qd_poll did not start");
    return;
  }
  plc.SetBaud(115200);
  df1sim::Simulator processPlc, threadPlc;
  processPlc.Start();
  processPlc.SetWatching(true);
  threadPlc.SetWatching(true);
  processPlc.SetBaud(115200);
  DatagramWokenMaster processAnchor(processPlc.PortPath(), 115200, true);
  threadPlc.Start();
  threadPlc.SetBaud(115200);
  DatagramWokenMaster threadAnchor(threadPlc.PortPath(), 115200, false);
  std::vector<double> us, processUs, threadUs;
  for (auto _ : state) {
    int before = g_notifications.load();
    DM_Subscribe(rig.module(), kNotifyCode);
    plc.TakeFirstByteUs();
    int64_t t0 = plat::MonotonicUs();
    Sig_Send(rig.pid(), 300);
    // Off the processor at once, as the anchors' sender is: the woken
    // process often runs where its sender ran.
    plat::SleepMs(1);
    while (g_notifications.load() == before) Sig_Wait(100);
    int64_t first = plc.TakeFirstByteUs();
    if (first == 0) {
      state.SkipWithError("no command on the line");
      break;
    }
    us.push_back(double(first - t0));
    state.SetIterationTime(double(first - t0) / 1e6);
    plat::SleepMs(1);  // the scanner back in its wait, as between real scans
    const double p = AnchorSample(processAnchor, processPlc);
    if (p >= 0) processUs.push_back(p);
    const double t = AnchorSample(threadAnchor, threadPlc);
    if (t >= 0) threadUs.push_back(t);
  }
  if (us.empty()) return;
  state.counters["samples"] = double(us.size());
  state.counters["p50_us"] = Percentile(us, 0.5);
  state.counters["p99_us"] = Percentile(us, 0.99);
  state.counters["max_us"] = Percentile(us, 1.0);
  // The process anchor has the scanner's shape (another process woken);
  // the thread anchor is the cheapest wake-up there is.
  if (!processUs.empty()) {
    state.counters["anchor_p50_us"] = Percentile(processUs, 0.5);
    state.counters["anchor_p99_us"] = Percentile(processUs, 0.99);
    state.counters["ratio_p50"] = state.counters["p50_us"] / state.counters["anchor_p50_us"];
    state.counters["ratio_p99"] = state.counters["p99_us"] / state.counters["anchor_p99_us"];
  }
  if (!threadUs.empty()) {
    state.counters["thread_anchor_p50_us"] = Percentile(threadUs, 0.5);
    state.counters["thread_anchor_p99_us"] = Percentile(threadUs, 0.99);
  }
}

BENCHMARK(BM_Latency300ToFirstByte)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_StopToExit(benchmark::State& state) {
  InstallReceiver();
  df1sim::Simulator plc;
  plc.Start();
  for (auto _ : state) {
    state.PauseTiming();
    auto rig = std::make_unique<Rig>(std::vector<int>{0, 1, 2, 3}, plc.PortPath());
    bool ok = rig->Start();
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("qd_poll did not start");
      break;
    }
    state.SetIterationTime(double(rig->StopTimed()) / 1e6);
    state.PauseTiming();
    rig.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StopToExit)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// What the scanner does under the values module's lock for 1,000 analog
// channels: evaluate each channel and copy status words and values.
class NullNotices final : public ScanNotices {
 public:
  void AlarmRaised(int, uint32_t, int, int, int, const float*) override {}
  void AlarmCleared(int, uint32_t, const float*) override {}
  void WarningRaised(int, uint32_t, int, const float*) override {}
  void WarningCleared(int, uint32_t, const float*) override {}
  void TriggerUp(int) override {}
  void TriggerDown(int) override {}
  void TriggerForced(int) override {}
  void OutputsChanged(int) override {}
};

void BM_LockHoldEvaluateAndCopy1000(benchmark::State& state) {
  const int n = 1000;
  std::vector<ChannelConfig> cfg(n);
  for (auto& c : cfg) {
    std::memset(&c, 0, sizeof c);
    Chan_SetFlag(&c, kAiEnable, true);
    Chan_SetFlag(&c, kAiHighAlarmEnable, true);
    Chan_SetFlag(&c, kAiScalingEnable, true);
    c.analog.Gain = 2;
    c.analog.HighAlarmLimit = 1500;
  }
  std::vector<uint32_t> work(n, 0x80), published(n, 0x80);
  std::vector<float> raw(n), values(n), pubValues(n), last(n, Eval_UnsetValue());
  NullNotices notices;
  uint32_t tick = 0;
  for (auto _ : state) {
    ++tick;
    for (int m = 0; m < n; ++m) raw[size_t(m)] = float((m + tick) % 999);  // every value changes
    for (int m = 0; m < n; ++m) {
      ChannelEval ch{work[size_t(m)], published[size_t(m)], raw[size_t(m)], pubValues[size_t(m)], last[size_t(m)], 0};
      Eval_Channel(cfg[size_t(m)], m, false, &ch, notices);
      work[size_t(m)] = ch.status;
      values[size_t(m)] = ch.published;
      last[size_t(m)] = ch.lastReported;
    }
    std::memcpy(published.data(), work.data(), n * 4);
    std::memcpy(pubValues.data(), values.data(), n * 4);
    benchmark::DoNotOptimize(published.data());
  }
}
BENCHMARK(BM_LockHoldEvaluateAndCopy1000)->Unit(benchmark::kMicrosecond);

// The rest of what the lock covers per path and scan: the event module's
// lock with the trigger flush (Alm_Attach .. Alm_FlushLoggerTriggers) and the
// notification of the module's readers, on a real 1,000-channel module.
void BM_LockHoldFrame(benchmark::State& state) {
  InstallReceiver();
  Rig rig(Contiguous1000(), "/dev/null");
  DataModule* m = rig.module();
  uint8_t* data = reinterpret_cast<uint8_t*>(m) + kDMHeaderSize;
  for (auto _ : state) {
    DM_Lock(m);
    Alm_Attach(data);
    Alm_FlushLoggerTriggers();
    DM_Notify(m, 0);
    DM_Unlock(m);
  }
}
BENCHMARK(BM_LockHoldFrame)->Unit(benchmark::kMicrosecond);

// The values module's hold of a real qd_poll publish, seen from another
// process: a probe process spins on the module header's lock owner field
// and reports every hold (owner, start, length) on a pipe. The longest hold
// of qd_poll's pid during a scan is the publish; the anchor is this process
// copying the 1,000 status words and values out under the same lock, seen
// by the same probe, in the same round. A hold during which the probe lost
// the processor for more than kProbeGapNs (its samples are then too far
// apart to place the hold's ends) is not counted.
struct HoldRecord {
  int32_t owner;  // low 16 bits of the holder's pid
  int32_t reserved;
  int64_t startNs, lengthNs, maxGapNs;
};
constexpr int64_t kProbeGapNs = 5000;

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The probe process's loop (this program with --qd-hold-probe MODULE): ends
// when its parent goes.
int HoldProbe(const char* name) {
  DataModule* m = DM_Open(name);
  if (!DM_IsView(m)) return 1;
  ::fcntl(1, F_SETFL, O_NONBLOCK);
  const pid_t parent = ::getppid();
  HoldRecord r{};
  int16_t held = 0;
  int64_t last = NowNs();
  for (uint32_t n = 1;; ++n) {
    const int16_t o = __atomic_load_n(&m->lockOwner, __ATOMIC_ACQUIRE);
    const int64_t now = NowNs();
    const int64_t gap = now - last;
    last = now;
    if (o != held) {
      if (held != 0) {
        r.lengthNs = now - r.startNs;
        r.maxGapNs = std::max(r.maxGapNs, gap);
        if (::write(1, &r, sizeof r) < 0 && errno != EAGAIN) return 0;
      }
      if (o != 0) r = HoldRecord{o, 0, now, 0, gap};
      held = o;
    } else if (held != 0) {
      r.maxGapNs = std::max(r.maxGapNs, gap);
    }
    if ((n & 0xfffff) == 0 && ::getppid() != parent) return 0;
  }
}

// A subscriber (this program with --qd-subscriber MODULE CODE): subscribes
// again after each code, until its parent goes.
std::atomic<int> g_subscriberCodes{0};
int SubscriberLoop(const char* name, int code) {
  static int wanted = code;
  Sig_InstallHandler([](int c) {
    if (c == wanted) g_subscriberCodes.fetch_add(1);
    return 0;
  });
  DataModule* m = DM_Open(name);
  if (!DM_IsView(m)) return 1;
  const pid_t parent = ::getppid();
  while (::getppid() == parent) {
    const int before = g_subscriberCodes.load();
    if (DM_Subscribe(m, code) != 0) return 1;
    while (g_subscriberCodes.load() == before && ::getppid() == parent) Sig_Wait(200);
  }
  return 0;
}

// Starts this program again with `args`, its standard output on outFd
// (when >= 0).
pid_t SpawnSelf(const std::vector<std::string>& args, int outFd) {
  char exe[4096];
  const ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) return -1;
  exe[len] = 0;
  std::vector<char*> argv{exe};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (outFd >= 0) ::dup2(outFd, 1);
    ::execv(exe, argv.data());
    ::_exit(127);
  }
  return pid;
}

// Reads the probe's records until one of `owner` that began at or after
// `since` has come and `settleMs` more have passed (or `timeoutMs`): the
// longest such hold, false when none came.
bool NextHold(int fd, int16_t owner, int64_t since, int timeoutMs, int settleMs, HoldRecord* out, int* count) {
  bool found = false;
  *count = 0;
  int64_t end = plat::MonotonicMs() + timeoutMs;
  for (;;) {
    const int64_t now = plat::MonotonicMs();
    if (now >= end) return found;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(end - now)) <= 0) continue;
    HoldRecord r;
    while (::read(fd, &r, sizeof r) == sizeof r) {
      if (int16_t(r.owner) != owner || r.startNs < since) continue;
      if (!found || r.lengthNs > out->lengthNs) *out = r;
      if (!found) end = std::min(end, plat::MonotonicMs() + settleMs);
      found = true;
      ++*count;
    }
  }
}

void BM_PublishHold1000(benchmark::State& state) {
  InstallReceiver();
  const int subscribers = int(state.range(0));
  df1sim::Simulator plc;
  plc.Start();
  const std::vector<int> words = Contiguous1000();
  for (int w : words) plc.SetWord(1, 2 * w, Bcd(123));
  Rig rig(words, plc.PortPath());
  if (!rig.Start()) return state.SkipWithError("qd_poll did not start");
  plc.SetBaud(115200);
  rig.Scan();
  DataModule* values = rig.module();
  const std::string name = values->name;
  const int16_t qd = int16_t(rig.pid()), me = int16_t(::getpid());
  if (qd == me) return state.SkipWithError("qd_poll's pid and ours share their low 16 bits");

  int pipeFd[2];
  if (::pipe2(pipeFd, O_CLOEXEC) != 0) return state.SkipWithError("no pipe");
  const pid_t probe = SpawnSelf({"--qd-hold-probe", name}, pipeFd[1]);
  ::close(pipeFd[1]);
  ::fcntl(pipeFd[0], F_SETFL, O_NONBLOCK);
  std::vector<pid_t> subs;
  for (int i = 0; i < subscribers; ++i) subs.push_back(SpawnSelf({"--qd-subscriber", name, "4711"}, -1));
  // Every subscriber is in the module's table before a scan.
  auto allSubscribed = [&] {
    const int64_t until = plat::MonotonicMs() + 10000;
    while (plat::MonotonicMs() < until) {
      int in = 0;
      for (int i = 1; i <= kDMNotifyEntries; ++i) {
        NotifyEntry e{};
        if (DM_ReadNotifyEntry(values, false, i, &e) == 0 && e.pid != 0 &&
            std::find(subs.begin(), subs.end(), e.pid) != subs.end())
          ++in;
      }
      if (in == subscribers) return true;
      plat::SleepMs(1);
    }
    return false;
  };

  const uint8_t* data = reinterpret_cast<const uint8_t*>(values) + kDMHeaderSize + kPathOffStatus;
  std::vector<uint8_t> copy(size_t(words.size()) * 8);
  std::vector<double> holds, anchors;
  int lostScans = 0, lostAnchors = 0, disturbed = 0, holdsPerScan = 0;
  bool flip = false;
  plat::SleepMs(50);  // the probe is spinning
  for (auto _ : state) {
    flip = !flip;
    for (int w : words) plc.SetWord(1, 2 * w, Bcd(flip ? 456 : 123));  // every value changes
    if (!allSubscribed()) {
      state.SkipWithError("the subscribers did not come back");
      break;
    }
    HoldRecord h{}, a{};
    int n = 0;
    int64_t t0 = NowNs();
    Sig_Send(rig.pid(), 300);
    // A scan takes about 200 ms at this rate; the probe misses a hold only
    // when it was off the processor for all of it.
    const bool scanned = NextHold(pipeFd[0], qd, t0, 2000, 20, &h, &n);
    state.SetIterationTime(double(NowNs() - t0) / 1e9);
    holdsPerScan = std::max(holdsPerScan, n);
    // The copy is short enough for a busy machine to hide it from the probe
    // now and then: it is made again until the probe saw it whole (up to 20
    // times).
    bool anchored = false;
    for (int attempt = 0; attempt < 20 && !anchored; ++attempt) {
      t0 = NowNs();
      DM_Lock(values);
      std::memcpy(copy.data(), data, copy.size());
      DM_Unlock(values);
      benchmark::DoNotOptimize(copy.data());
      anchored = NextHold(pipeFd[0], me, t0, 50, 0, &a, &n) && a.maxGapNs <= kProbeGapNs;
    }
    if (!scanned) ++lostScans;
    if (!anchored) ++lostAnchors;
    if (!scanned || !anchored) continue;
    if (h.maxGapNs > kProbeGapNs) {
      ++disturbed;
      continue;
    }
    holds.push_back(double(h.lengthNs) / 1000.0);
    anchors.push_back(double(a.lengthNs) / 1000.0);
  }
  for (pid_t p : subs) ::kill(p, SIGTERM), ::waitpid(p, nullptr, 0);
  ::kill(probe, SIGTERM);
  ::waitpid(probe, nullptr, 0);
  ::close(pipeFd[0]);
  state.counters["rounds_counted"] = double(holds.size());
  state.counters["rounds_disturbed"] = disturbed;
  state.counters["scans_unseen"] = lostScans;
  state.counters["anchors_unseen"] = lostAnchors;
  state.counters["qd_holds_per_scan"] = holdsPerScan;
  if (holds.empty()) return;
  const double hold = Percentile(holds, 0.5), anchor = Percentile(anchors, 0.5);
  state.counters["hold_us_p50"] = hold;
  state.counters["hold_us_min"] = Percentile(holds, 0.0);
  state.counters["hold_us_p90"] = Percentile(holds, 0.9);
  state.counters["anchor_us_p50"] = anchor;
  state.counters["anchor_us_min"] = Percentile(anchors, 0.0);
  state.counters["ratio"] = anchor > 0 ? hold / anchor : 0.0;
}
BENCHMARK(BM_PublishHold1000)
    ->Arg(0)
    ->Arg(1)
    ->Arg(4)
    ->ArgName("subscribers")
    ->UseManualTime()
    ->Iterations(41)
    ->Unit(benchmark::kMillisecond);

long ReadProcStat(pid_t pid, int field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  size_t close = s.rfind(')');
  std::vector<std::string> fields;
  size_t pos = close + 2;
  while (pos < s.size()) {
    size_t sp = s.find(' ', pos);
    fields.push_back(s.substr(pos, sp - pos));
    if (sp == std::string::npos) break;
    pos = sp + 1;
  }
  return std::stol(fields[size_t(field - 3)]);
}
long CpuTicks(pid_t pid) { return ReadProcStat(pid, 14) + ReadProcStat(pid, 15); }
long RssKb(pid_t pid) { return ReadProcStat(pid, 24) * (sysconf(_SC_PAGESIZE) / 1024); }
int OpenFds(pid_t pid) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) (void)e, ++n;
  return n;
}

void BM_IdleCpu(benchmark::State& state) {
  InstallReceiver();
  df1sim::Simulator plc;
  plc.Start();
  Rig rig({0, 1, 2, 3}, plc.PortPath());
  if (!rig.Start()) {
    state.SkipWithError("qd_poll did not start");
    return;
  }
  const int seconds = int(state.range(0));
  for (auto _ : state) {
    long before = CpuTicks(rig.pid());
    plat::SleepMs(seconds * 1000);
    long after = CpuTicks(rig.pid());
    state.counters["cpu_ms"] = double(after - before) * 1000.0 / double(sysconf(_SC_CLK_TCK));
  }
}
BENCHMARK(BM_IdleCpu)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);

void BM_Soak(benchmark::State& state) {
  InstallReceiver();
  const char* env = std::getenv("QD_SOAK_SCANS");
  const long scans = env ? std::atol(env) : 100000;
  df1sim::Simulator plc;
  plc.Start();
  std::vector<int> words = {0, 1, 2, 3, 64, 65, 66, 67};  // two blocks
  for (int w : words) plc.SetWord(1, 2 * w, Bcd(7));
  Rig rig(words, plc.PortPath());
  if (!rig.Start()) {
    state.SkipWithError("qd_poll did not start");
    return;
  }
  // Faults that fail at once (no time-outs), so the soak stays quick.
  const df1sim::Fault faults[] = {df1sim::Fault::kNak,   df1sim::Fault::kBadBcc,      df1sim::Fault::kWrongTns,
                                  df1sim::Fault::kShort, df1sim::Fault::kWrongStatus, df1sim::Fault::kDleOther};
  std::mt19937 rng(42);
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) rig.Scan();  // warm up before the first sample
    long rss0 = RssKb(rig.pid());
    int fds0 = OpenFds(rig.pid());
    for (long i = 0; i < scans; ++i) {
      if (rng() % 10 == 0) plc.SetFault(1, faults[rng() % std::size(faults)], 1);
      rig.Scan();
    }
    state.counters["rss_kb_before"] = double(rss0);
    state.counters["rss_kb_after"] = double(RssKb(rig.pid()));
    state.counters["fds_before"] = fds0;
    state.counters["fds_after"] = OpenFds(rig.pid());
    state.counters["scans"] = double(scans);
  }
}
BENCHMARK(BM_Soak)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // The helper processes of BM_PublishHold1000 run in the parent's instance.
  if (argc == 3 && std::strcmp(argv[1], "--qd-hold-probe") == 0) return HoldProbe(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--qd-subscriber") == 0) return SubscriberLoop(argv[2], std::atoi(argv[3]));
  qdbench::BenchRoot run;
  run.templ = "/dev/shm/qdbench-XXXXXX";
  return qdbench::RunBenchmarksInRoot(argc, argv, run);
}
