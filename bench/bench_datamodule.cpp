// Module lock cost, uncontended, and the wait/notify hand-off between two
// processes (one cycle = notify the peer, wait for its notification).
#include <atomic>
#include <benchmark/benchmark.h>
#include <csignal>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/bench_anchor.h"
#include "bench/bench_tempdir.h"
#include "cdxlib/shm/datamodule.h"
#include "cdxlib/shm/signals.h"
#include "platform/root.h"
#include "platform/sync.h"

// Handed to posix_spawn so that the peer gets this process's environment, including the
// CDXPLAT_ROOT set below.
extern char** environ;

namespace {

void UseOwnRoot() {
  // Only the first call sets the root, so every benchmark in this process shares it; setenv
  // overwrites any CDXPLAT_ROOT already set.
  static bool done = false;
  if (done) return;
  done = true;
  const std::string root = RemoveAtExit("/dev/shm/cdxbench-" + std::to_string(getpid()));
  setenv("CDXPLAT_ROOT", root.c_str(), 1);
  plat::ResetInstance();
}

void BM_LockUnlock(benchmark::State& state) {
  UseOwnRoot();
  DataModule* m = DM_Create("dm_bench", 1024);
  for (auto _ : state) {
    DM_Lock(m);
    DM_Unlock(m);
  }
}
BENCHMARK(BM_LockUnlock);

// A minimal futex lock: 0 free, 1 held, 2 held with waiters.
struct RawFutex {
  // The lock's only state, read and changed atomically.
  std::atomic<int> word{0};
  void Lock() {
    int c = 0;
    // Fast path: a free lock is taken with one compare-exchange and no system call.
    if (word.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
    // Contended: marks the word 2 so that the unlocker knows to wake someone; if the exchange
    // found 0 the lock is now held and the loop is skipped.
    if (c != 2) c = word.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      // Sleeps only while the word is still 2; after any wake the exchange retries, taking the
      // lock as 2 because other waiters may remain.
      syscall(SYS_futex, &word, FUTEX_WAIT, 2, nullptr, nullptr, 0);
      c = word.exchange(2, std::memory_order_acquire);
    }
  }
  void Unlock() {
    // A system call only when the old state said there may be waiters.
    if (word.exchange(0, std::memory_order_release) == 2) syscall(SYS_futex, &word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
  }
};

// DM_Lock + DM_Unlock, uncontended, against a raw futex and a robust
// process-shared pthread mutex in shared memory.
void BM_LockAgainstAnchors(benchmark::State& state) {
  UseOwnRoot();
  DataModule* m = DM_Create("dm_anchor", 1024);
  // One shared page holds both anchors, the futex at offset 0 and the pthread mutex at offset 64,
  // in memory shared across processes like the module's lock.
  void* shared = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  auto* futex = new (shared) RawFutex;
  auto* robust = reinterpret_cast<pthread_mutex_t*>(static_cast<char*>(shared) + 64);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(robust, &attr);
  pthread_mutexattr_destroy(&attr);
  qdbench::RunInterleaved(state,
                          {{"dm_lock",
                            [m](int n) {
                              for (int i = 0; i < n; ++i) {
                                DM_Lock(m);
                                DM_Unlock(m);
                              }
                            }},
                           {"futex",
                            [futex](int n) {
                              for (int i = 0; i < n; ++i) {
                                futex->Lock();
                                // Keeps the compiler from merging or dropping the empty lock and
                                // unlock pair.
                                benchmark::ClobberMemory();
                                futex->Unlock();
                              }
                            }},
                           {"robust",
                            [robust](int n) {
                              for (int i = 0; i < n; ++i) {
                                pthread_mutex_lock(robust);
                                benchmark::ClobberMemory();
                                pthread_mutex_unlock(robust);
                              }
                            }}},
                          1000);
  pthread_mutex_destroy(robust);
  munmap(shared, 4096);
}
// Five repetitions, with only their mean, median and spread reported.
BENCHMARK(BM_LockAgainstAnchors)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_HandOffBetweenProcesses(benchmark::State& state) {
  UseOwnRoot();
  Sig_InstallHandler([](int) { return 0; });
  DataModule* m = DM_Create("dm_handoff", 4);
  DM_ClaimEventSlot(m, 0);
  DM_ClaimEventSlot(m, 1);
  // The peer is told the cycle count; with Iterations(20000) fixed, this is the number of loop
  // turns below, so both sides stop together.
  const std::string cycles = std::to_string(state.max_iterations);
  std::string peerPath = std::string(CDX_BIN_DIR) + "/ipcpeer";
  const char* argv[] = {peerPath.c_str(), "pingpong", "dm_handoff", cycles.c_str(), nullptr};
  pid_t peer = -1;
  posix_spawn(&peer, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ);
  // Before timing starts, polls slot 2 every millisecond until it carries the peer's pid, so that
  // the first notify goes to a peer that is already there.
  EventSlot s{};
  while (!(DM_ReadEventSlot(m, false, 2, &s) == 0 && s.pid == peer)) plat::SleepMs(1);
  for (auto _ : state) {
    // One cycle: notify slot 2 (the peer), then wait for the event on slot 1.
    DM_Notify(m, 2);
    DM_WaitEvent(m, 1);
  }
  int status;
  // Reaps the peer after it has run its cycles.
  waitpid(peer, &status, 0);
  Sig_RemoveHandler();
}
BENCHMARK(BM_HandOffBetweenProcesses)->Iterations(20000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
