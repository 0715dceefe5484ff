#include "cdxlib/shm/signals.h"

#include <atomic>
#include <deque>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <poll.h>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cdxlib/sys/eventlog.h"
#include "platform/error.h"
#include "platform/mailslot.h"
#include "platform/process.h"

namespace {

constexpr const char* kMailslotPrefix = "\\\\.\\mailslot\\";

// Who may take codes off the own mailslot's socket. Only one thread at a
// time takes codes and delivers them, so codes are handled in the order they
// came; the reader thread holds the right only from taking a code until it
// is handled, and a waiting thread (Sig_Wait) holds it for its wait, so
// that the code wakes that thread itself and is handled there.
enum : int { kTakerNone = 0, kTakerReader = 1, kTakerWaiter = 2 };

// How soon after the last waiting thread left the reader thread takes the
// socket back: the longest a code that comes while no thread waits stays
// unhandled.
constexpr int64_t kParkCheckUs = 10000;

// Everything an installed handler owns. It is shared with the reader
// thread, so that a removal from inside the handler (on the reader thread)
// cannot free what that thread still uses.
struct Receiver {
  std::unique_ptr<plat::DirectMailslot> slot;
  plat::CriticalSection lock;  // around every handler call and delivery change
  // Delivery: the flag says whether it is allowed; the event shows the same
  // to threads that wait for it, and is brought up to date only while one
  // does, so that holding and releasing delivery costs no system call.
  std::atomic<bool> allowed{true};
  plat::Event delivery{true, true};
  bool deliveryShown = true;       // what the event shows
  int deliveryWatchers = 0;        // threads waiting on the event
  std::mutex deliveryMutex;        // around the four
  plat::Event wake{true, false};   // set after every delivered code
  bool wakeShown = false;          // what the wake event shows
  std::mutex wakeMutex;            // around changes of the two
  std::atomic<int> waiters{0};     // threads in Sig_Wait
  plat::Event kick{false, false};  // news for the reader thread: a code handed over, or closing
  std::atomic<SigHandler> handler{nullptr};
  std::atomic<bool> closing{false};
  // Codes this process sent itself while delivery was held, oldest first,
  // under the handler lock: the thread that releases delivery handles them
  // before any later code to itself, so they keep their order.
  std::deque<int> selfQueued;
  std::thread reader;

  std::atomic<int> taker{kTakerNone};
  // While a waiting thread holds the socket the reader thread is parked
  // away from it, so that a code wakes the waiting thread alone. A thread
  // that leaves its wait as a rule waits again soon, so it does not wake the
  // parked reader: it sets the park check instead, at which the reader
  // takes the socket back unless a thread is waiting again.
  plat::Alarm parkCheck;
  std::atomic<int64_t> parkCheckDueUs{0};
  std::atomic<bool> readerParked{false};
  // Codes taken off the socket and not yet handled, oldest first: those the
  // reader thread takes while it waits for delivery, so that the socket's
  // short queue never holds senders up, and a code a waiting thread took
  // while another thread held delivery. They come before any code still in
  // the socket. Only the thread that holds the socket adds to them; any
  // thread that holds the handler lock with delivery allowed handles them,
  // so that a thread that waits again and again handles them in its waits
  // even when it holds delivery between them and the reader thread never
  // finds delivery allowed.
  std::mutex takenMutex;  // around taken
  std::deque<int> taken;
};

std::mutex g_state;  // guards g_receiver and the wait list
std::shared_ptr<Receiver> g_receiver;
std::atomic<bool> g_active{false};
plat::Waitable* g_waitList[kSigMaxWaitHandles];
int g_waitCount = 0;
std::atomic<int> g_lastCode{0};
std::atomic<bool> g_messagePump{false};

std::shared_ptr<Receiver> Current() {
  std::lock_guard<std::mutex> lock(g_state);
  return g_receiver;
}

std::string PathOf(const std::string& name) { return kMailslotPrefix + name; }

std::string OwnMailslotName(int32_t pid) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "dm_%u.slt", static_cast<unsigned>(pid));
  return buf;
}

void ShowDelivery(Receiver& rx) {
  if (rx.deliveryWatchers == 0 || rx.deliveryShown == rx.allowed) return;
  if (rx.allowed)
    rx.delivery.Set();
  else
    rx.delivery.Reset();
  rx.deliveryShown = rx.allowed;
}

// Delivery changes: callers hold the handler lock (Sig_BlockDelivery alone
// does not, hence a lock of their own).
void AllowDelivery(Receiver& rx) {
  std::lock_guard<std::mutex> lock(rx.deliveryMutex);
  rx.allowed = true;
  ShowDelivery(rx);
}

void HoldDeliveryOf(Receiver& rx) {
  std::lock_guard<std::mutex> lock(rx.deliveryMutex);
  rx.allowed = false;
  ShowDelivery(rx);
}

// Around a wait on the delivery event, which shows the flag meanwhile.
void WatchDelivery(Receiver& rx) {
  std::lock_guard<std::mutex> lock(rx.deliveryMutex);
  ++rx.deliveryWatchers;
  ShowDelivery(rx);
}

void UnwatchDelivery(Receiver& rx) {
  std::lock_guard<std::mutex> lock(rx.deliveryMutex);
  --rx.deliveryWatchers;
}

// The wake event, set or reset only when that changes it.
void SetWake(Receiver& rx) {
  std::lock_guard<std::mutex> lock(rx.wakeMutex);
  if (rx.wakeShown) return;
  rx.wake.Set();
  rx.wakeShown = true;
}

void ResetWake(Receiver& rx) {
  std::lock_guard<std::mutex> lock(rx.wakeMutex);
  if (!rx.wakeShown) return;
  rx.wake.Reset();
  rx.wakeShown = false;
}

// Handler calls running on this thread: a removal from inside one must not
// wait for the reader thread, which may be waiting for the handler lock.
thread_local int t_inHandler = 0;

// Calls the handler; the caller holds rx.lock with delivery allowed.
void CallHandler(Receiver& rx, int code) {
  g_lastCode = code;
  if (SigHandler h = rx.handler.load()) {
    ++t_inHandler;
    h(code);
    --t_inHandler;
  }
}

// Handles the codes sent to the own process while delivery was held; the
// caller holds rx.lock and has just seen delivery allowed. A handler that
// holds delivery again leaves the rest queued.
void DeliverSelfQueued(Receiver& rx) {
  while (!rx.selfQueued.empty() && rx.allowed && !rx.closing && g_active) {
    const int code = rx.selfQueued.front();
    rx.selfQueued.pop_front();
    CallHandler(rx, code);
    SetWake(rx);
  }
}

// Releases delivery; the caller holds rx.lock.
void ReleaseDelivery(Receiver& rx) {
  AllowDelivery(rx);
  DeliverSelfQueued(rx);
}

bool TakenEmpty(Receiver& rx) {
  std::lock_guard<std::mutex> lock(rx.takenMutex);
  return rx.taken.empty();
}

void PushTaken(Receiver& rx, int code) {
  std::lock_guard<std::mutex> lock(rx.takenMutex);
  rx.taken.push_back(code);
}

bool PopTaken(Receiver& rx, int* code) {
  std::lock_guard<std::mutex> lock(rx.takenMutex);
  if (rx.taken.empty()) return false;
  *code = rx.taken.front();
  rx.taken.pop_front();
  return true;
}

// Handles the taken codes, oldest first, while delivery stays allowed; the
// caller holds rx.lock and has seen delivery allowed. The number handled.
int DeliverTakenLocked(Receiver& rx) {
  int handled = 0;
  int code;
  while (rx.allowed && !rx.closing && g_active && PopTaken(rx, &code)) {
    CallHandler(rx, code);
    ++handled;
  }
  return handled;
}

void DeliverOn(Receiver& rx, int code) {
  // Delivery is checked again under the lock: an owner that holds delivery
  // resets the event under that same lock, so once Sig_HoldDelivery(1) has
  // returned no handler call can still slip through.
  for (;;) {
    WatchDelivery(rx);
    rx.delivery.Wait(plat::kInfinite);
    UnwatchDelivery(rx);
    if (rx.closing) return;
    rx.lock.Enter();
    if (rx.allowed && !rx.closing) break;
    rx.lock.Leave();
  }
  CallHandler(rx, code);
  rx.lock.Leave();
  SetWake(rx);
}

bool TakeSocket(Receiver& rx, int who) {
  int none = kTakerNone;
  return rx.taker.compare_exchange_strong(none, who);
}

void ReleaseSocket(Receiver& rx) {
  // Codes taken and not handled go to the reader thread at once.
  const bool handOver = !TakenEmpty(rx);
  rx.taker.store(kTakerNone);
  if (handOver) {
    rx.kick.Set();
    return;
  }
  // Pairs with the reader's store of readerParked before it looks at taker:
  // one of the two sees the other's store, so the reader is never left
  // parked without a check to come.
  if (!rx.readerParked.load()) return;
  // The check is moved only when it would come within half its time, so a
  // thread that waits again and again sets it once in many waits.
  const int64_t now = plat::MonotonicUs();
  if (rx.parkCheckDueUs.load() - now < kParkCheckUs / 2) {
    rx.parkCheckDueUs.store(now + kParkCheckUs);
    rx.parkCheck.Arm(kParkCheckUs);
  }
}

// The reader thread, while a waiting thread holds the socket: it waits for
// news (a hand-over or closing) or the park check, and goes back to the
// socket once no thread holds it.
void ParkReader(Receiver& rx) {
  rx.readerParked.store(true);
  pollfd fds[2] = {{rx.kick.PollFd(), POLLIN, 0}, {rx.parkCheck.PollFd(), POLLIN, 0}};
  while (rx.taker.load() == kTakerWaiter && !rx.closing) {
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) plat::SleepMs(1);
    if (fds[0].revents) rx.kick.Acquire();
    if (fds[1].revents) rx.parkCheck.Acquire();
  }
  rx.readerParked.store(false);
}

void WakeReader(Receiver& rx) { rx.kick.Set(); }

// The next signal code on the socket: 1 with *code, 0 when none is queued,
// -1 once the mailslot is shut down, -2 on another failure. Messages of
// other sizes are dropped.
int TakeCode(plat::DirectMailslot& slot, int* code) {
  for (;;) {
    unsigned char buf[64];
    int n = slot.TryRead(buf, sizeof buf);
    if (n < 0) {
      const uint32_t e = plat::GetLastError();
      return e == plat::kErrSemTimeout ? 0 : e == plat::kErrOperationAborted ? -1 : -2;
    }
    if (n != 4) continue;  // not a signal code: dropped
    int32_t c;
    std::memcpy(&c, buf, sizeof c);
    *code = c;
    return 1;
  }
}

// Moves every code queued on the socket to the taken list.
void TakeAll(Receiver& rx) {
  int code;
  while (TakeCode(*rx.slot, &code) > 0) PushTaken(rx, code);
}

// The reader thread, holding the socket: handles the taken codes in order,
// each once delivery is allowed. While delivery is held it goes on taking
// what arrives, as the owner may hold it for a long time.
void DeliverTaken(Receiver& rx) {
  pollfd fds[3] = {{rx.delivery.PollFd(), POLLIN, 0}, {rx.slot->PollFd(), POLLIN, 0}, {rx.kick.PollFd(), POLLIN, 0}};
  while (!TakenEmpty(rx)) {
    for (;;) {
      if (rx.closing) return;
      rx.lock.Enter();
      if (rx.allowed && !rx.closing) break;
      rx.lock.Leave();
      WatchDelivery(rx);
      if (::poll(fds, 3, -1) < 0 && errno != EINTR) plat::SleepMs(1);
      UnwatchDelivery(rx);
      if (fds[1].revents) TakeAll(rx);
      if (fds[2].revents) rx.kick.Acquire();
    }
    // A waiting thread may have handled them meanwhile.
    int code;
    const bool got = PopTaken(rx, &code);
    if (got && g_active) CallHandler(rx, code);
    rx.lock.Leave();
    if (got) SetWake(rx);
  }
}

// The own socket in a waiting thread's wait list: readable when a code has
// come, and acquired by taking that code.
class CodeArrival final : public plat::Waitable {
 public:
  explicit CodeArrival(plat::DirectMailslot& slot) : slot_(slot) {}
  int PollFd() const override { return slot_.PollFd(); }
  bool Acquire() override {
    int r = TakeCode(slot_, &code_);
    if (r < 0) return true;  // shut down or failing: the wait ends, with no code
    got_ = r > 0;
    return got_;
  }
  bool got() const { return got_; }
  int code() const { return code_; }

 private:
  plat::DirectMailslot& slot_;
  bool got_ = false;
  int code_ = 0;
};

// A code a waiting thread took: handled here when delivery is still allowed,
// otherwise handed to the reader thread, which handles it before any later
// code once delivery is released.
void DeliverInWaiter(Receiver& rx, int code) {
  rx.lock.Enter();
  if (rx.closing || !g_active) {
    rx.lock.Leave();
    return;
  }
  // Codes taken before this one come first.
  if (rx.allowed) DeliverTakenLocked(rx);
  if (rx.allowed) {
    CallHandler(rx, code);
    rx.lock.Leave();
    // Other waiting threads learn of the code; this one knows.
    if (rx.waiters > 1) SetWake(rx);
    return;
  }
  rx.lock.Leave();
  PushTaken(rx, code);  // this thread still holds the socket: its release hands it over
}

void RemoveFromWaitList(plat::Waitable* handle) {
  for (int i = 0; i < g_waitCount; ++i) {
    if (g_waitList[i] != handle) continue;
    for (int j = i; j + 1 < g_waitCount; ++j) g_waitList[j] = g_waitList[j + 1];
    --g_waitCount;
    return;
  }
}

// Small table of open mailslot write handles.
std::mutex g_slotsMutex;
std::vector<std::shared_ptr<plat::MailslotWriter>> g_slots;

std::shared_ptr<plat::MailslotWriter> SlotOf(SigMailslot h) {
  std::lock_guard<std::mutex> lock(g_slotsMutex);
  if (h < 0 || static_cast<size_t>(h) >= g_slots.size()) return nullptr;
  return g_slots[static_cast<size_t>(h)];
}

// Messages that a stopped reader made the sender drop are reported in the
// product's event log.
void ReportDroppedMessages(const char* text) { ReportSystemEvent(nullptr, 1, text); }

void UseProductEventLog() {
  static std::once_flag once;
  std::call_once(once, [] { plat::SetMailslotDropReporter(ReportDroppedMessages); });
}

}  // namespace

SigHandler Sig_InstallHandler(SigHandler handler) {
  std::lock_guard<std::mutex> state(g_state);
  if (g_receiver) {
    plat::CsLock lock(g_receiver->lock);
    SigHandler previous = g_receiver->handler.exchange(handler);
    errno = 0;
    return previous;
  }
  if (g_waitCount >= kSigMaxWaitHandles) return plat::Fail(plat::kErrInvalidParameter), nullptr;
  auto rx = std::make_shared<Receiver>();
  if (!rx->delivery.valid() || !rx->wake.valid()) return nullptr;  // the event's error is set
  if (!rx->kick.valid() || !rx->parkCheck.valid()) return nullptr;
  rx->slot = plat::DirectMailslot::Create(PathOf(OwnMailslotName(plat::GetPid())), 4);
  if (!rx->slot) return nullptr;
  rx->handler = handler;
  g_active = true;
  try {
    plat::DirectMailslot* slot = rx->slot.get();
    rx->reader = std::thread([keep = rx, slot] { Sig_ReaderThread(slot); });
  } catch (...) {
    g_active = false;
    return plat::Fail(plat::kErrNotEnoughMemory), nullptr;
  }
  // The wake event is entry 0 of the wait list.
  for (int i = g_waitCount; i > 0; --i) g_waitList[i] = g_waitList[i - 1];
  g_waitList[0] = &rx->wake;
  ++g_waitCount;
  g_receiver = rx;
  errno = 0;
  plat::SetLastError(0);
  return nullptr;
}

void Sig_RemoveHandler() {
  std::shared_ptr<Receiver> rx;
  {
    std::lock_guard<std::mutex> state(g_state);
    rx = std::move(g_receiver);
    if (!rx) return;
    g_active = false;
    // The wake event goes with the receiver; extra handles stay.
    RemoveFromWaitList(&rx->wake);
  }
  rx->closing = true;
  rx->slot->Shutdown();  // every wait on the socket returns
  AllowDelivery(*rx);    // a reader waiting for delivery sees the closing flag
  WakeReader(*rx);       // and so does a parked one
  if (rx->reader.get_id() == std::this_thread::get_id() || t_inHandler > 0) {
    // Called from a handler: on the reader thread, the thread ends when the
    // handler returns and frees the receiver then (it keeps its own
    // reference); on another thread, the reader may be waiting for the
    // handler lock that this thread holds, and ends once it is released.
    rx->reader.detach();
  } else {
    rx->reader.join();
  }
  // No code can be delivered any more: a wait of another thread on the wake
  // event (which keeps the receiver alive) ends now instead of never.
  SetWake(*rx);
}

void Sig_Deliver(int code) {
  std::shared_ptr<Receiver> rx = Current();
  if (!rx || !g_active) return;
  DeliverOn(*rx, code);
}

int Sig_HoldDelivery(int hold) {
  std::shared_ptr<Receiver> rx = Current();
  if (!rx) return -1;
  plat::CsLock lock(rx->lock);
  if (hold)
    HoldDeliveryOf(*rx);
  else
    ReleaseDelivery(*rx);
  return 0;
}

bool Sig_IsDeliveryHeld() {
  std::shared_ptr<Receiver> rx = Current();
  return rx && !rx->allowed;
}

void Sig_BlockDelivery() {
  if (std::shared_ptr<Receiver> rx = Current()) HoldDeliveryOf(*rx);
}

namespace {

// Sig_Wait's work, with the time-out in microseconds (plat::kInfinite: none).
int WaitFor(int64_t timeout) {
  std::shared_ptr<Receiver> rx;
  plat::Waitable* list[kSigMaxWaitHandles];
  int count;
  {
    std::lock_guard<std::mutex> state(g_state);
    rx = g_receiver;
    count = g_waitCount;
    for (int i = 0; i < count; ++i) list[i] = g_waitList[i];
  }
  // The own socket, when it joins, comes first: a wait ends at the first
  // handle found ready, and a handle of the list that stays ready (an event
  // left set) must not keep the codes waiting.
  plat::Waitable* waitList[kSigMaxWaitHandles + 1];
  plat::Waitable** handles = waitList + 1;
  for (int i = 0; i < count; ++i) handles[i] = list[i];
  std::optional<CodeArrival> arrival;
  struct Counted {
    std::atomic<int>* waiters = nullptr;
    ~Counted() {
      if (waiters) --*waiters;
    }
  } counted;
  if (rx) {
    counted.waiters = &rx->waiters;
    ++rx->waiters;
    // Reset before release: a code handled after the release wakes us.
    ResetWake(*rx);
    // A removal that finished before the reset set the wake event too early
    // for us; its closing flag tells us not to wait for a code that cannot come.
    if (rx->closing) return 0;
    {
      plat::CsLock lock(rx->lock);
      ReleaseDelivery(*rx);
      // Codes the reader thread took while delivery was held are handled
      // here and now: an owner that holds delivery between its waits may
      // never leave it allowed long enough for the reader thread to see.
      if (rx->allowed && DeliverTakenLocked(*rx) > 0) SetWake(*rx);
    }
    // The socket itself joins the wait, so that a code wakes this thread and
    // is handled here: unless the reader thread is handling one, or codes
    // taken before are still to be handled, which come first.
    if (TakeSocket(*rx, kTakerWaiter)) {
      if (TakenEmpty(*rx)) {
        arrival.emplace(*rx->slot);
        waitList[0] = &*arrival;
        handles = waitList;
        ++count;
      } else {
        ReleaseSocket(*rx);
      }
    }
  } else if (count == 0) {
    if (timeout == plat::kInfinite) return plat::Fail(plat::kErrInvalidParameter), -1;
    plat::SleepUs(timeout);
    return 0;
  }
  // The message-pump flag is not looked at: there are no window messages here.
  plat::WaitForAnyUs(handles, count, timeout);
  if (arrival) {
    if (arrival->got()) DeliverInWaiter(*rx, arrival->code());
    ReleaseSocket(*rx);
  }
  // The wake event may stay set: the next wait resets it before it waits.
  return 0;
}

}  // namespace

int Sig_Wait(int ms) { return WaitFor(ms <= 0 ? plat::kInfinite : int64_t{ms} * 1000); }

int Sig_WaitUs(int64_t us) { return WaitFor(us <= 0 ? plat::kInfinite : us); }

int Sig_WaitTicks(int n) {
  if (n <= 0) return Sig_Wait(0);
  int64_t ms = int64_t{n} * 10;
  return Sig_Wait(ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms));
}

int Sig_AddWaitHandle(plat::Waitable* handle) {
  std::lock_guard<std::mutex> state(g_state);
  if (!handle || g_waitCount >= kSigMaxWaitHandles) return plat::Fail(plat::kErrInvalidParameter), -1;
  g_waitList[g_waitCount++] = handle;
  return 0;
}

int Sig_RemoveWaitHandle(plat::Waitable* handle) {
  std::lock_guard<std::mutex> state(g_state);
  for (int i = 0; i < g_waitCount; ++i) {
    if (g_waitList[i] == handle) {
      RemoveFromWaitList(handle);
      return 0;
    }
  }
  return plat::Fail(plat::kErrInvalidParameter), -1;
}

void Sig_EnableMessagePump() { g_messagePump = true; }
bool Sig_MessagePumpEnabled() { return g_messagePump; }

int Sig_LastCode() { return g_lastCode; }
void Sig_ClearLastCode() { g_lastCode = 0; }

int Sig_Send(int32_t pid, SignalCode code) {
  UseProductEventLog();
  if (pid == plat::GetPid()) {
    std::shared_ptr<Receiver> rx = Current();
    if (!rx || !g_active) return 0;
    plat::CsLock lock(rx->lock);
    // Codes queued to ourselves before come first.
    if (rx->allowed) DeliverSelfQueued(*rx);
    if (rx->allowed) {
      CallHandler(*rx, static_cast<int>(code));
      SetWake(*rx);
      return 0;
    }
    // Delivery is held (perhaps by this very thread): waiting for it here
    // could wait for ever, so the code is queued and handled, in its turn,
    // by the thread that releases delivery.
    try {
      rx->selfQueued.push_back(static_cast<int>(code));
    } catch (const std::bad_alloc&) {
      return plat::Fail(plat::kErrNotEnoughMemory), -1;
    }
    return 0;
  }
  std::unique_ptr<plat::MailslotWriter> w = plat::MailslotWriter::Open(PathOf(OwnMailslotName(pid)));
  if (!w) return -1;
  if (w->Write(&code, sizeof code) != static_cast<int>(sizeof code)) return -1;
  return 0;
}

std::function<int()> Sig_PrepareSend(int32_t pid, SignalCode code) {
  if (pid == plat::GetPid()) return [pid, code] { return Sig_Send(pid, code); };
  UseProductEventLog();
  std::shared_ptr<plat::MailslotWriter> w = plat::MailslotWriter::Open(PathOf(OwnMailslotName(pid)));
  if (!w) return {};
  return [w = std::move(w), code] { return w->Write(&code, sizeof code) == static_cast<int>(sizeof code) ? 0 : -1; };
}

const char* Sig_MailslotPath(const char* name) {
  static thread_local char buf[300];
  std::snprintf(buf, sizeof buf, "%s%s", kMailslotPrefix, name ? name : "");
  return buf;
}

const char* Sig_MailslotName(int32_t pid) {
  static thread_local char buf[20];
  std::snprintf(buf, sizeof buf, "%s", OwnMailslotName(pid).c_str());
  return buf;
}

SigMailslot Sig_OpenMailslot(const char* name) {
  if (!name || !*name) return plat::Fail(plat::kErrInvalidName), kSigNoMailslot;
  UseProductEventLog();
  std::string path = (name[0] == '\\' && name[1] == '\\') ? std::string(name) : PathOf(name);
  std::shared_ptr<plat::MailslotWriter> w = plat::MailslotWriter::Open(path);
  if (!w) return kSigNoMailslot;
  std::lock_guard<std::mutex> lock(g_slotsMutex);
  for (size_t i = 0; i < g_slots.size(); ++i) {
    if (!g_slots[i]) {
      g_slots[i] = std::move(w);
      return static_cast<SigMailslot>(i);
    }
  }
  g_slots.push_back(std::move(w));
  return static_cast<SigMailslot>(g_slots.size() - 1);
}

int Sig_WriteAll(SigMailslot handle, const void* buffer, size_t n) {
  std::shared_ptr<plat::MailslotWriter> w = SlotOf(handle);
  if (!w) return plat::Fail(plat::kErrInvalidHandle), -1;
  if (w->Write(buffer, n) != static_cast<int>(n)) return -1;
  return static_cast<int>(n);
}

int Sig_CloseMailslot(SigMailslot handle) {
  std::lock_guard<std::mutex> lock(g_slotsMutex);
  if (handle < 0 || static_cast<size_t>(handle) >= g_slots.size() || !g_slots[static_cast<size_t>(handle)])
    return plat::Fail(plat::kErrInvalidHandle), -1;
  g_slots[static_cast<size_t>(handle)].reset();
  return 0;
}

int Sig_ReaderThread(plat::DirectMailslot* mailslot) {
  // The receiver of this mailslot; a removal that came first leaves none.
  std::shared_ptr<Receiver> keep = Current();
  if (!keep || keep->slot.get() != mailslot) return 1;
  Receiver& rx = *keep;
  pollfd fds[2] = {{mailslot->PollFd(), POLLIN, 0}, {rx.kick.PollFd(), POLLIN, 0}};
  int backoffMs = 0;
  while (g_active && !rx.closing) {
    if (!TakeSocket(rx, kTakerReader)) {
      ParkReader(rx);  // a waiting thread takes the codes meanwhile
      continue;
    }
    int got = 1;
    if (TakenEmpty(rx)) {
      int code = 0;
      got = TakeCode(*mailslot, &code);
      if (got > 0) PushTaken(rx, code);
    }
    if (got > 0) {
      DeliverTaken(rx);
      ReleaseSocket(rx);
      backoffMs = 0;
      continue;
    }
    ReleaseSocket(rx);
    if (got == -1) break;  // shut down
    if (got == -2) {
      // A persistent failure must not spin: back off, up to 100 ms.
      backoffMs = backoffMs ? (backoffMs * 2 > 100 ? 100 : backoffMs * 2) : 1;
      plat::SleepMs(backoffMs);
      continue;
    }
    // Nothing queued: wait for a code or news, without the right to take
    // codes, which a waiting thread may take meanwhile.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) plat::SleepMs(1);
    if (fds[1].revents) rx.kick.Acquire();
  }
  return 1;
}
