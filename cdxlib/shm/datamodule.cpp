#include "cdxlib/shm/datamodule.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string>

#include "cdxlib/shm/signals.h"
#include "cdxlib/sys/eventlog.h"
#include "platform/error.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/shm.h"
#include "platform/sync.h"

namespace {

// ---- the calling process's pid (cached; a forked child reads it again) ----

std::atomic<int32_t> g_pid{0};

void ForgetPid() { g_pid = 0; }

[[gnu::noinline]] int32_t ReadPid() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, ForgetPid); });
  const int32_t pid = plat::GetPid();
  g_pid = pid;
  return pid;
}

inline int32_t MyPid() {
  const int32_t pid = g_pid.load(std::memory_order_relaxed);
  return pid != 0 ? pid : ReadPid();
}

int16_t MyPid16() { return static_cast<int16_t>(MyPid() & 0xFFFF); }

// ---- the view table ----
//
// Every lock finds the view's mutex here (an unlock, in the usual order,
// takes it from the thread's record of its holds), so lookups take no lock:
// entries sit in chunks that are never freed or moved, an entry is filled
// before its view is published (release), and an entry's view and mutex
// never change to another module once set. Writers (adding a view, storing
// a mutex) serialise on g_viewsMutex. A small cache indexed by the view's
// address remembers the entry found, which makes the common lookup one
// compare.

struct ViewEntry {
  char name[32];
  std::atomic<DataModule*> view{nullptr};         // null: unused or emptied
  std::atomic<plat::NamedMutex*> mutex{nullptr};  // kept for the life of the process
  size_t mappingSize = 0;                         // 0 when unknown (a view added from outside)
  std::atomic<bool> cutReported{false};
  std::atomic<bool> mutexReported{false};
};

constexpr size_t kViewGrowth = 20;

struct ViewChunk {
  ViewEntry entries[kViewGrowth];
  std::atomic<ViewChunk*> next{nullptr};
};

// Never destroyed: views and handles live as long as the process.
std::recursive_mutex& g_viewsMutex = *new std::recursive_mutex;
ViewChunk& g_firstChunk = *new ViewChunk;
std::atomic<size_t> g_viewCount{0};  // entries ever used (emptied ones included)
constexpr size_t kViewCacheSize = 64;
std::atomic<ViewEntry*> g_viewCache[kViewCacheSize];

size_t CacheIndex(const DataModule* view) {
  // Mappings start on page boundaries.
  return (reinterpret_cast<uintptr_t>(view) >> 12) % kViewCacheSize;
}

template <typename Match>
ViewEntry* FindEntry(Match match) {
  const size_t count = g_viewCount.load(std::memory_order_acquire);
  ViewChunk* chunk = &g_firstChunk;
  for (size_t i = 0; i < count && chunk; ++i) {
    ViewEntry& e = chunk->entries[i % kViewGrowth];
    if (match(e)) return &e;
    if (i % kViewGrowth == kViewGrowth - 1) chunk = chunk->next.load(std::memory_order_acquire);
  }
  return nullptr;
}

// Writers only (under g_viewsMutex).
ViewEntry* FindByName(const char* name) {
  return FindEntry([name](const ViewEntry& e) {
    return e.view.load(std::memory_order_relaxed) && std::strncmp(e.name, name, sizeof e.name) == 0;
  });
}

// Writers only: the entry no longer stands for its name (the view stays
// mapped, and lookups by the view no longer find it).
void DropEntry(ViewEntry* e) { e->view.store(nullptr, std::memory_order_release); }

[[gnu::noinline]] ViewEntry* FindByViewInTable(const DataModule* view) {
  ViewEntry* e = FindEntry([view](const ViewEntry& x) { return x.view.load(std::memory_order_acquire) == view; });
  if (e) g_viewCache[CacheIndex(view)].store(e, std::memory_order_release);
  return e;
}

inline ViewEntry* FindByView(const DataModule* view) {
  ViewEntry* last = g_viewCache[CacheIndex(view)].load(std::memory_order_acquire);
  if (last && last->view.load(std::memory_order_acquire) == view) [[likely]]
    return last;
  return FindByViewInTable(view);
}

int AddView(const char* name, DataModule* view, size_t mappingSize) {
  std::lock_guard<std::recursive_mutex> lock(g_viewsMutex);
  if (FindByName(name)) return 0;
  const size_t count = g_viewCount.load(std::memory_order_relaxed);
  ViewChunk* chunk = &g_firstChunk;
  for (size_t i = kViewGrowth; i <= count; i += kViewGrowth) {
    ViewChunk* next = chunk->next.load(std::memory_order_relaxed);
    if (!next) {
      next = new (std::nothrow) ViewChunk;
      if (!next) {
        // The table is emptied; the modules already mapped stay mapped.
        // Entries are not reused, so a lookup under way still reads the
        // mutex of the module it matched.
        FindEntry([](ViewEntry& e) {
          e.view.store(nullptr, std::memory_order_release);
          return false;
        });
        return plat::Fail(plat::kErrNotEnoughMemory), -1;
      }
      chunk->next.store(next, std::memory_order_release);
    }
    chunk = next;
  }
  ViewEntry& e = chunk->entries[count % kViewGrowth];
  std::snprintf(e.name, sizeof e.name, "%s", name);
  e.mappingSize = mappingSize;
  e.view.store(view, std::memory_order_release);
  g_viewCount.store(count + 1, std::memory_order_release);
  return 0;
}

// ---- validation and table access ----

[[gnu::noinline, gnu::cold]] int BadModule() {
  errno = 0;
  plat::SetLastError(0);
  return -1;
}

int OutOfBounds() { return plat::Fail(kDMOutOfBounds), -1; }

bool Usable(const DataModule* m) { return DM_IsView(m) && m->magic == kDMMagic; }

// Usable, and its file not found cut short by another user: the part cut
// off reads as zeros in this process only, so the module is no longer
// shared and takes no locks.
inline bool Sound(const DataModule* m) { return Usable(m) && !plat::Shm_IsCut(m); }

// The failure of an operation on a module that is not Sound. A cut module
// is reported once in the event log; both fail with errno 0, as a damaged
// module does. A page that the file system could not give (no room left)
// is no cut: it fails with 112, and is reported as what it is.
[[gnu::noinline, gnu::cold]] int Unsound(const DataModule* m) {
  if (!DM_IsView(m)) return BadModule();
  const plat::ShmDamage damage = plat::Shm_Damage(m);
  if (damage == plat::ShmDamage::kNone) return BadModule();
  ViewEntry* e = FindByView(m);
  if (e && !e->cutReported.exchange(true)) {
    char text[256];
    if (damage == plat::ShmDamage::kPageLost) {
      std::snprintf(text, sizeof text,
                    "The data module %.31s lost a page that the shared-memory file system could not give (no room "
                    "left, or an I/O error); what was written there is lost, and the module stays unusable here.",
                    e->name);
    } else {
      std::snprintf(text, sizeof text,
                    "The data module %.31s was cut short by another process; it stays unusable here until its "
                    "creator makes it anew and this process starts again.",
                    e->name);
    }
    ReportSystemEvent(nullptr, 1, text);
  }
  if (damage == plat::ShmDamage::kPageLost) return plat::Fail(plat::kErrDiskFull), -1;
  return BadModule();
}

// How much of a file to map as a module: as far as the header's size field
// says, and only when the file really holds that much (0 refuses it). The
// shm folder is every user's, so what lies under a name may be anything.
size_t ModuleExtent(const void* header, size_t fileSize) {
  uint32_t sizeField;
  std::memcpy(&sizeField, static_cast<const char*>(header) + offsetof(DataModuleHeader, size), sizeof sizeField);
  const uint64_t total = uint64_t{sizeField} + kDMSizeBias;
  return total >= kDMHeaderSize && total <= fileSize ? static_cast<size_t>(total) : 0;
}

size_t MappingSizeOf(const DataModule* m) {
  const ViewEntry* e = FindByView(m);
  if (e && e->mappingSize) return e->mappingSize;
  return size_t{m->size} + kDMSizeBias;  // not mapped here: trust the header
}

DMTables Resolve(const DataModule* m) {
  DMTables t{};
  t.mappingSize = MappingSizeOf(m);
  const uint64_t mapSize = t.mappingSize;
  const uint64_t dataEnd = uint64_t{kDMHeaderSize} + m->dataSize;
  t.dataBound = dataEnd <= mapSize ? m->dataSize
                                   : static_cast<uint32_t>(mapSize > kDMHeaderSize ? mapSize - kDMHeaderSize : 0);
  t.eventOffset = m->eventOffset;
  t.notifyOffset = m->notifyOffset;
  // Counts of 8-byte slots and entries follow from the header alone
  // (unsigned, truncating), then are clamped to what the mapping holds.
  // The size field counts the header's last 20 bytes (128 - 108), the
  // rounded data, both tables' legacy parts (60 + 128) and their 8-byte
  // parts: what is left after the first three and the slots is the 8-byte
  // entries (32 for a current module, 0 for a legacy one).
  constexpr uint32_t kSizeFieldFixed = (kDMHeaderSize - kDMSizeBias) + kDMLegacySlotTable + kDMLegacyEntryTable;
  static_assert(kSizeFieldFixed == 208);
  uint32_t s = (m->notifyOffset - m->eventOffset - kDMLegacySlotTable) / kDMSlotSize;
  uint32_t e = (m->size - kDMSlotSize * s - (m->dataSize & 1u) - m->dataSize - kSizeFieldFixed) / kDMEntrySize;
  const bool eventOk = t.eventOffset >= kDMHeaderSize;
  const bool notifyOk = t.notifyOffset >= kDMHeaderSize;
  t.legacySlots = eventOk && uint64_t{t.eventOffset} + kDMLegacySlotTable <= mapSize ? kDMEventSlots : 0;
  t.legacyEntries = notifyOk && uint64_t{t.notifyOffset} + kDMLegacyEntryTable <= mapSize ? kDMNotifyEntries : 0;
  int slots = s > static_cast<uint32_t>(kDMEventSlots) ? kDMEventSlots : static_cast<int>(s);
  while (slots > 0 &&
         (!eventOk || uint64_t{t.eventOffset} + kDMLegacySlotTable + uint64_t{kDMSlotSize} * slots > mapSize))
    --slots;
  int entries = e > static_cast<uint32_t>(kDMNotifyEntries) ? kDMNotifyEntries : static_cast<int>(e);
  while (entries > 0 &&
         (!notifyOk || uint64_t{t.notifyOffset} + kDMLegacyEntryTable + uint64_t{kDMEntrySize} * entries > mapSize))
    --entries;
  t.slots = slots;
  t.entries = entries;
  t.legacy = slots == 0;
  return t;
}

uint8_t* Bytes(DataModule* m) { return reinterpret_cast<uint8_t*>(m); }

// Slots and entries are read and written through memcpy: the tables follow
// a data area of any even size, so their fields need not be aligned.
template <typename T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
void Store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// A view of one slot in either form.
class SlotRef {
 public:
  SlotRef(DataModule* m, const DMTables& t, bool legacy, int n)
      : legacy_(legacy),
        p_(Bytes(m) + t.eventOffset +
           (legacy ? kDMLegacySlotSize * (n - 1) : kDMLegacySlotTable + kDMSlotSize * (n - 1))) {}
  int32_t pid() const { return legacy_ ? Load<uint16_t>(p_) : Load<int32_t>(p_); }
  uint16_t waiting() const { return Load<uint16_t>(p_ + (legacy_ ? 2 : 4)); }
  uint16_t count() const { return Load<uint16_t>(p_ + (legacy_ ? 4 : 6)); }
  void set_pid(int32_t pid) {
    if (legacy_)
      Store<uint16_t>(p_, static_cast<uint16_t>(pid & 0xFFFF));
    else
      Store<int32_t>(p_, pid);
  }
  void set_waiting(uint16_t v) { Store<uint16_t>(p_ + (legacy_ ? 2 : 4), v); }
  void set_count(uint16_t v) { Store<uint16_t>(p_ + (legacy_ ? 4 : 6), v); }
  void clear() { std::memset(p_, 0, legacy_ ? kDMLegacySlotSize : kDMSlotSize); }
  // Whether pid is the caller (legacy slots hold 16 bits of it).
  bool is_mine() const { return legacy_ ? pid() == (MyPid() & 0xFFFF) : pid() == MyPid(); }

 private:
  bool legacy_;
  uint8_t* p_;
};

class EntryRef {
 public:
  EntryRef(DataModule* m, const DMTables& t, bool legacy, int n)
      : legacy_(legacy),
        p_(Bytes(m) + t.notifyOffset +
           (legacy ? kDMLegacyEntrySize * (n - 1) : kDMLegacyEntryTable + kDMEntrySize * (n - 1))) {}
  int32_t pid() const { return legacy_ ? Load<uint16_t>(p_) : Load<int32_t>(p_); }
  int16_t code() const { return Load<int16_t>(p_ + (legacy_ ? 2 : 4)); }
  void set(int32_t pid, int16_t code) {
    if (legacy_)
      Store<uint16_t>(p_, static_cast<uint16_t>(pid & 0xFFFF));
    else
      Store<int32_t>(p_, pid);
    Store<int16_t>(p_ + (legacy_ ? 2 : 4), code);
  }
  void set_code(int16_t code) { Store<int16_t>(p_ + (legacy_ ? 2 : 4), code); }
  void clear() { std::memset(p_, 0, legacy_ ? kDMLegacyEntrySize : kDMEntrySize); }
  bool is_mine() const { return legacy_ ? pid() == (MyPid() & 0xFFFF) : pid() == MyPid(); }

 private:
  bool legacy_;
  uint8_t* p_;
};

// The slot that waiters and notifiers of slot n use: the 8-byte one on a
// current module, the 6-byte one on a legacy module. False when absent.
bool WaitSlot(DataModule* m, const DMTables& t, int n, SlotRef* out) {
  if (!t.legacy && n <= t.slots) return *out = SlotRef(m, t, false, n), true;
  if (t.legacy && t.legacySlots) return *out = SlotRef(m, t, true, n), true;
  return false;
}

void LowerPending(DataModule* m) {
  if (m->pendingCount > 0) --m->pendingCount;
}

// Opens the mailslot of process pid now, under the module lock, and sends
// it code after the unlock: true when the code goes, or when the process no
// longer exists (nothing is owed to it). False when a live process cannot
// be reached: *failure keeps the first such error, and the caller keeps
// what the code was owed for.
bool SendAfterUnlock(int32_t pid, SignalCode code, uint32_t* failure) {
  std::function<int()> send = Sig_PrepareSend(pid, code);
  if (send) {
    DM_AfterUnlock([send = std::move(send)] { send(); });
    return true;
  }
  const uint32_t err = plat::GetLastError();
  if (!plat::ProcessAlive(pid)) return true;
  if (*failure == 0) *failure = err ? err : plat::kErrFileNotFound;
  return false;
}

// Serves one slot: a waiting owner gets code 32, else the count goes up
// (also when the code cannot reach it, so that its next wait sees it).
void ServeSlot(SlotRef slot, bool skipMine, uint32_t* failure) {
  if (skipMine && (slot.pid() == 0 || slot.is_mine())) return;
  if (slot.waiting() && slot.pid() != 0 && SendAfterUnlock(slot.pid(), kSigModuleEvent, failure)) return;
  if (slot.count() < 0xFFFF) slot.set_count(static_cast<uint16_t>(slot.count() + 1));
}

// Serves slot n, or every slot and subscriber; 0, or the error of the first
// code that could not reach a live process.
uint32_t NotifyLocked(DataModule* m, int n, bool skipMine) {
  const DMTables t = Resolve(m);
  uint32_t failure = 0;
  if (n > 0) {
    SlotRef slot(m, t, false, 1);
    if (WaitSlot(m, t, n, &slot)) ServeSlot(slot, skipMine, &failure);
    return failure;
  }
  for (int i = 1; i <= kDMEventSlots; ++i) {
    SlotRef slot(m, t, false, 1);
    if (WaitSlot(m, t, i, &slot)) ServeSlot(slot, skipMine, &failure);
  }
  // Subscriptions are one-shot: each is sent its code and freed. On a
  // current module the 8-byte entries are served; the 4-byte ones then stay.
  // A subscriber that is alive but cannot be reached keeps its entry for the
  // next notification.
  const bool legacyEntries = t.entries == 0;
  const int count = legacyEntries ? t.legacyEntries : t.entries;
  for (int i = 1; i <= count; ++i) {
    EntryRef e(m, t, legacyEntries, i);
    if (e.pid() == 0) continue;
    if (skipMine && e.is_mine()) continue;
    if (SendAfterUnlock(e.pid(), static_cast<SignalCode>(static_cast<int32_t>(e.code())), &failure)) e.clear();
  }
  return failure;
}

int Notify(DataModule* m, int n, bool skipMine) {
  if (n < 0 || n > kDMEventSlots) return OutOfBounds();
  if (DM_Lock(m) != 0) return -1;
  const uint32_t failure = NotifyLocked(m, n, skipMine);
  LowerPending(m);
  if (DM_Unlock(m) != 0) return -1;
  if (failure) return plat::Fail(failure), -1;
  return 0;
}

bool ValidName(const char* name) { return name && *name && std::strlen(name) <= kDMMaxName; }

// Creates and publishes a module mapping; init completes the header before
// anyone can see it.
// replace: what stands under the name was refused; it is replaced when it
// is a module of ours that another user cut short.
DataModule* CreateMapping(const char* name, uint32_t sizeField, uint32_t dataSize, uint32_t eventOffset,
                          uint32_t notifyOffset, bool replace = false) {
  const uint64_t total = uint64_t{sizeField} + kDMSizeBias;
  if (total > 0xFFFFFFFFu) return plat::Fail(plat::kErrInvalidParameter), DM_OpenFailed();
  plat::ShmMapping mapping;
  auto init = [&](void* base, size_t) {
    auto* h = static_cast<DataModuleHeader*>(base);
    h->magic = kDMMagic;
    h->size = sizeField;
    h->nameOffset = kDMNameOffset;
    h->constant108 = kDMSizeBias;
    std::snprintf(h->name, sizeof h->name, "%s", name);
    h->dataSize = dataSize;
    h->eventOffset = eventOffset;
    h->notifyOffset = notifyOffset;
  };
  const int rc = replace ? plat::Shm_ReplaceRefused(DM_MappingName(name), static_cast<size_t>(total), init,
                                                    kDMHeaderSize, ModuleExtent, &mapping)
                         : plat::Shm_CreateNew(DM_MappingName(name), static_cast<size_t>(total), init, &mapping);
  if (rc != 0) return DM_OpenFailed();
  auto* view = static_cast<DataModule*>(mapping.base);
  AddView(name, view, mapping.size);
  return view;
}

}  // namespace

const char* DM_MutexName(const char* name) {
  // One buffer per thread: the lock path builds names on whatever thread
  // locks, and a shared buffer let one thread open another's mutex name.
  static thread_local char buf[50];
  std::snprintf(buf, sizeof buf, "Global\\%s.mut", name ? name : "");
  return buf;
}

const char* DM_MappingName(const char* name) {
  static thread_local char buf[48];
  std::snprintf(buf, sizeof buf, "Global\\%s", name ? name : "");
  return buf;
}

DataModule* DM_Open(const char* name) {
  if (!ValidName(name)) return BadModule(), DM_OpenFailed();
  // Find, map and enter under one hold of the table lock: two threads that
  // open a module together get the same view, the one whose mutex handle
  // the table keeps (a second view would have none and could not be locked).
  std::lock_guard<std::recursive_mutex> lock(g_viewsMutex);
  if (ViewEntry* e = FindByName(name)) {
    DataModule* view = e->view.load(std::memory_order_relaxed);
    if (!plat::Shm_IsCut(view)) return view;
    DropEntry(e);  // cut short: the module under the name now may be a new one
  }
  plat::ShmMapping mapping;
  if (plat::Shm_OpenChecked(DM_MappingName(name), kDMHeaderSize, ModuleExtent, &mapping) != 0) {
    if (plat::GetLastError() == plat::kErrFileNotFound) BadModule();
    return DM_OpenFailed();
  }
  if (mapping.size < kDMHeaderSize) {
    plat::Shm_Unmap(&mapping);  // too small to be a module
    return BadModule(), DM_OpenFailed();
  }
  auto* view = static_cast<DataModule*>(mapping.base);
  AddView(name, view, mapping.size);  // a table that cannot grow still leaves the view usable
  return view;
}

DataModule* DM_CreateMapping(const char* name, uint32_t sizeField) {
  if (!ValidName(name)) return BadModule(), DM_OpenFailed();
  return CreateMapping(name, sizeField, 0, 0, 0);
}

namespace {

// The creator's look at the mutex of a module that exists: a mutex file of
// ours found cut short or overwritten (in the file, or under a view of this
// process) is made anew, and the view takes the new one. The view's entry
// is replaced, not changed: an entry pairs a view with one mutex for good.
void RepairMutex(DataModule* view, const char* name) {
  plat::NamedMutex* held = DM_GetViewMutex(view);
  if (held && held->Current()) return;
  std::unique_ptr<plat::NamedMutex> mutex =
      plat::NamedMutex::Create(std::string("Global\\") + DM_MutexName(name), nullptr, true);
  if (!mutex) return;  // its locks fail, and say why
  if (held) {
    ViewEntry* e = FindByView(view);
    if (!e) return;
    const size_t mappingSize = e->mappingSize;
    DropEntry(e);
    if (AddView(name, view, mappingSize) != 0) return;
  }
  DM_SetViewMutex(view, mutex.get());
  if (DM_GetViewMutex(view) == mutex.get()) mutex.release();
}

}  // namespace

DataModule* DM_Create(const char* name, uint32_t dataSize) {
  if (!ValidName(name)) return BadModule(), nullptr;
  std::lock_guard<std::recursive_mutex> lock(g_viewsMutex);  // as DM_Open
  // A module mapped here whose file was cut short or replaced since is not
  // the module under the name: the creator looks again.
  if (ViewEntry* e = FindByName(name);
      e && !plat::Shm_IsCurrent(DM_MappingName(name), e->view.load(std::memory_order_relaxed)))
    DropEntry(e);
  DataModule* existing = DM_Open(name);
  if (DM_IsView(existing)) {
    RepairMutex(existing, name);
    return existing;
  }
  // 5 (13 when empty): something is refused under the name; a module of
  // ours that another user cut short is made anew in its place, anything
  // else stays refused.
  const bool refused = errno == static_cast<int>(plat::kErrAccessDenied) ||
                       errno == static_cast<int>(plat::kErrInvalidData);
  if (errno != 0 && !refused) return nullptr;
  const std::string mutexName = std::string("Global\\") + DM_MutexName(name);
  std::unique_ptr<plat::NamedMutex> mutex = plat::NamedMutex::Create(mutexName, nullptr, true);
  if (!mutex) return nullptr;
  const uint64_t rounded = uint64_t{dataSize} + (dataSize & 1u);
  // The size field counts the mapping minus 108: Dr + 544.
  const uint64_t sizeField = kDMHeaderSize + rounded + kDMEventTableSize + kDMNotifyTableSize - kDMSizeBias;
  if (sizeField + kDMSizeBias > 0xFFFFFFFFu) return plat::Fail(plat::kErrInvalidParameter), nullptr;
  const uint32_t eventOffset = static_cast<uint32_t>(kDMHeaderSize + rounded);
  DataModule* view = CreateMapping(name, static_cast<uint32_t>(sizeField), dataSize, eventOffset,
                                   eventOffset + kDMEventTableSize, refused);
  if (!DM_IsView(view)) {
    // Another process published the module first, or replaced the same
    // cut one first: use its module.
    if (plat::GetLastError() == plat::kErrAlreadyExists) {
      DataModule* other = DM_Open(name);
      if (DM_IsView(other)) {
        RepairMutex(other, name);
        return other;
      }
    }
    return nullptr;
  }
  DM_SetViewMutex(view, mutex.release());
  return view;
}

void DM_SetRunningFlag(const volatile int* running) { plat::NamedMutex::SetRunningFlag(running); }

namespace {

inline plat::NamedMutex* ViewMutex(const DataModule* m) {
  ViewEntry* e = FindByView(m);
  return e ? e->mutex.load(std::memory_order_acquire) : nullptr;
}

// A mutex that failed a lock for what it found (NamedMutex::LastFault):
// reported once per module. A mutex found unsound costs what a cut module
// costs: its locks fail with errno 0. A wait given up for the process's
// stop fails with 995.
[[gnu::noinline, gnu::cold]] int MutexFailed(const DataModule* m, const plat::NamedMutex* mutex) {
  const plat::NamedMutex::Fault fault = plat::NamedMutex::LastFault();
  if (fault == plat::NamedMutex::Fault::kNone) return -1;
  const uint32_t err = plat::GetLastError();
  ViewEntry* e = FindByView(m);
  if (e && !e->mutexReported.exchange(true)) {
    const char* what = "";
    switch (fault) {
      case plat::NamedMutex::Fault::kCut: what = "was cut short or replaced by another process"; break;
      case plat::NamedMutex::Fault::kOverwritten: what = "was overwritten by another process: it holds no mutex"; break;
      case plat::NamedMutex::Fault::kHolderGone:
        what = "names a holder that no longer runs: its state was overwritten by another process";
        break;
      case plat::NamedMutex::Fault::kStopped: what = "was still held when this process was asked to stop"; break;
      case plat::NamedMutex::Fault::kNone: break;
    }
    char text[320];
    if (fault == plat::NamedMutex::Fault::kStopped) {
      std::snprintf(text, sizeof text, "The lock of data module %.31s (held by thread %d) %s; the wait was given up.",
                    e->name, mutex ? mutex->Holder() : 0, what);
    } else {
      std::snprintf(text, sizeof text,
                    "The lock of data module %.31s %s; the module stays unusable here until its creator makes it "
                    "anew and this process starts again.",
                    e->name, what);
    }
    ReportSystemEvent(nullptr, 1, text);
  }
  if (fault == plat::NamedMutex::Fault::kStopped) return plat::Fail(err), -1;
  return BadModule();
}

// A wait for a module's lock that lasts: reported once per wait.
void ReportLongWait(const plat::NamedMutex& mutex, int holder, int64_t waitedMs) {
  char text[224];
  std::snprintf(text, sizeof text, "The lock %.60s has been held by thread %d for %lld ms; this process waits on.",
                mutex.Name().c_str(), holder, static_cast<long long>(waitedMs));
  ReportSystemEvent(nullptr, 2, text);
}
[[maybe_unused]] const bool g_longWaitsReported = (plat::NamedMutex::SetLongWaitReport(ReportLongWait), true);

// The mutex of a view that has none stored yet: opened by the name the
// header carries (bounded: the header may be foreign) and stored. A mutex
// file refused (cut short, overwritten) is reported once.
[[gnu::noinline]] plat::NamedMutex* OpenViewMutex(DataModule* m) {
  if (m->nameOffset > kDMHeaderSize - 1) return BadModule(), nullptr;
  char name[33] = {};
  const size_t room = kDMHeaderSize - m->nameOffset;
  std::memcpy(name, Bytes(m) + m->nameOffset, room < 32 ? room : 32);
  std::unique_ptr<plat::NamedMutex> opened = plat::NamedMutex::Open(std::string("Global\\") + DM_MutexName(name));
  if (!opened) {
    const uint32_t err = plat::GetLastError();
    ViewEntry* e = FindByView(m);
    if (err != plat::kErrFileNotFound && e && !e->mutexReported.exchange(true)) {
      char text[256];
      std::snprintf(text, sizeof text,
                    "The lock of data module %.31s cannot be opened (error %u): its file holds no mutex; the module "
                    "stays unusable here until its creator makes it anew.",
                    e->name, err);
      ReportSystemEvent(nullptr, 1, text);
    }
    plat::Fail(err);
    return nullptr;
  }
  DM_SetViewMutex(m, opened.get());
  plat::NamedMutex* mutex = DM_GetViewMutex(m);
  if (mutex == opened.get()) opened.release();
  if (!mutex) plat::Fail(plat::kErrInvalidHandle);
  return mutex;
}

// The result of a lock call that neither acquired nor found the holder dead.
[[gnu::noinline]] int LockFailed(const DataModule* m, const plat::NamedMutex* mutex, int r) {
  if (r == plat::NamedMutex::kTimeout) return plat::Fail(plat::kErrWaitTimeout), -1;
  return MutexFailed(m, mutex);
}

// Locks the mutex of a view already checked: kAcquired, kAbandoned or -1.
inline int AcquireMutex(DataModule* m, plat::NamedMutex** taken) {
  plat::NamedMutex* mutex = ViewMutex(m);
  if (!mutex) [[unlikely]] {
    mutex = OpenViewMutex(m);
    if (!mutex) return -1;
  }
  const int r = mutex->Lock(plat::kInfinite);
  if (r != plat::NamedMutex::kAcquired && r != plat::NamedMutex::kAbandoned) [[unlikely]]
    return LockFailed(m, mutex, r);
  *taken = mutex;
  return r;
}

}  // namespace

int DM_AcquireMutex(DataModule* m) {
  if (!Sound(m)) return Unsound(m);
  plat::NamedMutex* mutex = nullptr;
  return AcquireMutex(m, &mutex);
}

int DM_ReleaseMutex(DataModule* m) {
  plat::NamedMutex* mutex = DM_IsView(m) ? DM_GetViewMutex(m) : nullptr;
  if (!mutex) return plat::Fail(plat::kErrInvalidHandle), -1;
  return mutex->Unlock();
}

namespace {

// The module locks the calling thread holds. Hold i (0 outermost) records
// the view and the mutex it was taken with while i < kHeldRecord, so that
// the unlock of the innermost hold, the usual order, finds its mutex
// without the view table. An entry only ever pairs a view with that view's
// own mutex (an entry's mutex never changes), so a record out of step with
// the holds (an unlock out of order, a bare DM_ReleaseMutex) costs a table
// lookup, never a wrong mutex.
struct HeldLock {
  const DataModule* view;
  plat::NamedMutex* mutex;
};
constexpr int kHeldRecord = 8;
struct ThreadLocks {
  int held;        // module locks held: DM_Lock minus DM_Unlock
  bool sendsKept;  // t_kept holds sends
  HeldLock record[kHeldRecord];
};
// Trivial to build and to destroy, so reaching it takes no guard.
constinit thread_local ThreadLocks t_locks{};
void RunKeptSends();

// The sends kept for when the calling thread holds no module lock. A thread
// that ends (returns, exits or is cancelled) while it still holds a lock
// sends them as it ends: what its writes promised goes out, and the next
// lock of the module finds it abandoned.
struct KeptSends {
  std::vector<std::function<void()>> list;
  KeptSends() = default;
  KeptSends(const KeptSends&) = delete;
  KeptSends& operator=(const KeptSends&) = delete;
  ~KeptSends() {
    if (list.empty()) return;
    t_locks.held = 0;  // the thread holds nothing it could still release
    RunKeptSends();
  }
};
thread_local KeptSends t_kept;

// Sends what was kept, in order; a send that locks a module itself keeps
// its own sends until it unlocks it: they go out then, inside this batch.
void RunKeptSends() {
  std::vector<std::function<void()>> batch;
  while (!t_kept.list.empty()) {
    batch.swap(t_kept.list);
    t_locks.sendsKept = false;
    for (auto& send : batch) send();
    batch.clear();
  }
  t_locks.sendsKept = false;
  if (batch.capacity() <= 4096) t_kept.list.swap(batch);  // keeps a small buffer
}

[[gnu::noinline]] void RunAfterUnlock() {
  const int savedErrno = errno;
  const uint32_t savedLast = plat::GetLastError();
  RunKeptSends();
  errno = savedErrno;
  plat::SetLastError(savedLast);
}

void KeepSend(std::function<void()> send) {
  t_kept.list.push_back(std::move(send));
  t_locks.sendsKept = true;
}

// A hold released: the count goes down, and the last one sends what was kept.
inline void Released(ThreadLocks& t) {
  if (t.held > 0 && --t.held == 0 && t.sendsKept) RunAfterUnlock();
}

// DM_Unlock when the innermost hold is not of m: its mutex from a deeper
// entry, which is then taken out, or from the view table.
[[gnu::noinline]] int UnlockNotInnermost(DataModule* m) {
  ThreadLocks& t = t_locks;
  const int recorded = t.held < kHeldRecord ? t.held : kHeldRecord;
  int at = recorded - 1;
  while (at >= 0 && t.record[at].view != m) --at;
  plat::NamedMutex* mutex = at >= 0 ? t.record[at].mutex : ViewMutex(m);
  if (!mutex) return plat::Fail(plat::kErrInvalidHandle), -1;
  // A mutex no longer of our kind releases nothing, and the hold is over
  // all the same: the lock is of no more use.
  const bool broken = mutex->Unlock() != 0;
  if (broken && plat::GetLastError() != plat::kErrInvalidData) return -1;
  if (at >= 0) {
    // The holds above it move down one place; one that was not recorded
    // moves into the record empty.
    for (int i = at + 1; i < recorded; ++i) t.record[i - 1] = t.record[i];
    if (t.held > kHeldRecord) t.record[kHeldRecord - 1] = HeldLock{nullptr, nullptr};
  }
  Released(t);
  return broken ? BadModule() : 0;
}

}  // namespace

void DM_AfterUnlock(std::function<void()> send) {
  if (!send) return;
  if (t_locks.held > 0) {
    KeepSend(std::move(send));
  } else {
    send();
  }
}

int DM_SendSignal(int32_t pid, uint32_t code) {
  if (t_locks.held > 0) {
    KeepSend([pid, code] { Sig_Send(pid, code); });
    return 0;
  }
  return Sig_Send(pid, code);
}

bool DM_HoldsLock() { return t_locks.held > 0; }

namespace {

// A module lock just taken: the hold is counted and recorded, and the
// header names this process as the owner.
inline void Taken(DataModule* m, plat::NamedMutex* mutex, bool abandoned) {
  ThreadLocks& t = t_locks;
  const int n = t.held;
  if (n < kHeldRecord) t.record[n] = HeldLock{m, mutex};
  t.held = n + 1;
  const int16_t me = MyPid16();
  if (abandoned) [[unlikely]] {
    // The holder died: its owner and recursion fields are stale.
    m->lockOwner = me;
    m->recursion = 1;
  } else if (m->lockOwner == me) {
    ++m->recursion;
  } else {
    m->lockOwner = me;
    m->recursion = 1;
  }
}

// DM_Lock when the view has no mutex stored yet, or the lock found the
// holder dead or failed.
[[gnu::noinline]] int LockSlowly(DataModule* m, plat::NamedMutex* mutex, int r) {
  if (!mutex) r = AcquireMutex(m, &mutex);
  if (r != plat::NamedMutex::kAcquired && r != plat::NamedMutex::kAbandoned) {
    if (r < 0 && mutex) return MutexFailed(m, mutex);
    return r < 0 ? -1 : LockFailed(m, mutex, r);
  }
  Taken(m, mutex, r == plat::NamedMutex::kAbandoned);
  return 0;
}

}  // namespace

int DM_Lock(DataModule* m) {
  if (!Sound(m)) [[unlikely]]
    return Unsound(m);
  plat::NamedMutex* mutex = ViewMutex(m);
  if (!mutex) [[unlikely]]
    return LockSlowly(m, nullptr, 0);
  const int r = mutex->Lock(plat::kInfinite);
  if (r != plat::NamedMutex::kAcquired) [[unlikely]]
    return LockSlowly(m, mutex, r);
  Taken(m, mutex, false);
  return 0;
}

int DM_Unlock(DataModule* m) {
  if (!Usable(m)) [[unlikely]]
    return BadModule();
  if (m->lockOwner == MyPid16()) {
    if (--m->recursion <= 0) {
      m->recursion = 0;
      m->lockOwner = 0;
    }
  }
  ThreadLocks& t = t_locks;
  const unsigned top = static_cast<unsigned>(t.held - 1);
  if (top >= unsigned{kHeldRecord} || t.record[top].view != m) [[unlikely]]
    return UnlockNotInnermost(m);
  if (t.record[top].mutex->Unlock() != 0) [[unlikely]]
    return UnlockNotInnermost(m);  // looks again, and ends the hold of a mutex no longer ours
  t.held = static_cast<int>(top);
  if (top == 0 && t.sendsKept) RunAfterUnlock();
  return 0;
}

int DM_Read(DataModule* m, void* destination, uint32_t length, uint32_t offset) {
  if (DM_Lock(m) != 0) return -1;
  const DMTables t = Resolve(m);
  if (uint64_t{offset} + length > m->dataSize || uint64_t{offset} + length > t.dataBound) {
    DM_Unlock(m);
    return OutOfBounds();
  }
  if (length) std::memcpy(destination, Bytes(m) + kDMHeaderSize + offset, length);
  if (plat::Shm_IsCut(m)) [[unlikely]]
    return DM_Unlock(m), Unsound(m);  // read zeros, not the module's bytes
  return DM_Unlock(m);
}

int DM_Write(DataModule* m, const void* source, uint32_t length, uint32_t offset) {
  if (DM_Lock(m) != 0) return -1;
  const DMTables t = Resolve(m);
  if (uint64_t{offset} + length > m->dataSize || uint64_t{offset} + length > t.dataBound) {
    DM_Unlock(m);
    return OutOfBounds();
  }
  if (length) std::memcpy(Bytes(m) + kDMHeaderSize + offset, source, length);
  if (plat::Shm_IsCut(m)) [[unlikely]]
    return DM_Unlock(m), Unsound(m);  // the bytes went to zero pages of this process only: not kept
  return DM_Unlock(m);
}

int DM_MarkPending(DataModule* m) {
  if (DM_Lock(m) != 0) return -1;
  if (m->pendingCount < 0x7FFF) ++m->pendingCount;
  return DM_Unlock(m);
}

int DM_ClaimEventSlot(DataModule* m, int slot) {
  if (slot < 0 || slot > kDMEventSlots) return OutOfBounds();
  if (DM_Lock(m) != 0) return -1;
  const DMTables t = Resolve(m);
  int result;
  if (slot == 0) {
    for (int i = 1; i <= t.legacySlots; ++i) SlotRef(m, t, true, i).clear();
    for (int i = 1; i <= t.slots; ++i) SlotRef(m, t, false, i).clear();
    result = kDMEventSlots;
  } else {
    SlotRef s(m, t, false, 1);
    if (!WaitSlot(m, t, slot, &s)) {
      DM_Unlock(m);
      return OutOfBounds();
    }
    result = s.pid();
    s.set_pid(MyPid());
    s.set_waiting(0);
    s.set_count(0);
    // On a current module the 6-byte twin is kept free, so that no legacy
    // reader takes it for a live claim.
    if (!t.legacy && t.legacySlots) SlotRef(m, t, true, slot).clear();
  }
  LowerPending(m);
  if (DM_Unlock(m) != 0) return -1;
  return result;
}

int DM_WaitEvent(DataModule* m, int slot) {
  if (slot < 1 || slot > kDMEventSlots) return BadModule();
  // Delivery is held from before the check until the wait releases it, so a
  // code 32 sent between the check and the wait is not lost: it waits in
  // the mailslot and wakes the wait.
  const bool wasHeld = Sig_IsDeliveryHeld();
  if (Sig_HoldDelivery(1) != 0) return plat::Fail(plat::kErrInvalidParameter), -1;  // no handler: would sleep for ever
  auto restore = [&] {
    if (!wasHeld) Sig_HoldDelivery(0);
  };
  if (DM_Lock(m) != 0) {
    int err = errno;
    restore();
    errno = err;
    return -1;
  }
  const DMTables t = Resolve(m);
  SlotRef s(m, t, false, 1);
  if (!WaitSlot(m, t, slot, &s)) {
    DM_Unlock(m);
    restore();
    return OutOfBounds();
  }
  if (s.pid() != 0 && !s.is_mine()) {
    DM_Unlock(m);
    restore();
    return OutOfBounds();
  }
  if (s.pid() == 0) {
    s.set_pid(MyPid());
    s.set_waiting(0);
  }
  if (s.count() > 0) {
    s.set_count(static_cast<uint16_t>(s.count() - 1));
    DM_Unlock(m);
    restore();
    return 0;
  }
  s.set_waiting(1);
  DM_Unlock(m);
  Sig_WaitTicks(0);
  if (DM_Lock(m) == 0) {
    const DMTables after = Resolve(m);
    SlotRef again(m, after, false, 1);
    if (WaitSlot(m, after, slot, &again) && again.is_mine()) again.set_waiting(0);
    DM_Unlock(m);
  }
  return 0;
}

int DM_WaitIfPending(DataModule* m, int slot) {
  if (slot < 1 || slot > kDMEventSlots) return OutOfBounds();
  if (DM_Lock(m) != 0) return -1;
  const int16_t pending = m->pendingCount;
  if (DM_Unlock(m) != 0) return -1;
  if (pending == 0) return 0;
  return DM_WaitEvent(m, slot);
}

int DM_Notify(DataModule* m, int slot) { return Notify(m, slot, false); }

int DM_NotifyOthers(DataModule* m, int slot) { return Notify(m, slot, true); }

int DM_Subscribe(DataModule* m, int code) {
  if (code < -32768 || code > 32767) return plat::Fail(plat::kErrInvalidParameter), -1;
  if (DM_Lock(m) != 0) return -1;
  const DMTables t = Resolve(m);
  const int16_t c = static_cast<int16_t>(code);
  // The 4-byte entries, which legacy peers read.
  bool found = false;
  for (int i = 1; i <= t.legacyEntries && !found; ++i) {
    EntryRef e(m, t, true, i);
    if (e.pid() != 0 && e.is_mine()) e.set_code(c), found = true;
  }
  for (int i = 1; i <= t.legacyEntries && !found; ++i) {
    EntryRef e(m, t, true, i);
    if (e.pid() == 0) e.set(MyPid(), c), found = true;
  }
  if (t.entries == 0) {
    DM_Unlock(m);
    return found ? 0 : (plat::Fail(plat::kErrNoMoreItems), -1);
  }
  for (int i = 1; i <= t.entries; ++i) {
    EntryRef e(m, t, false, i);
    if (e.is_mine()) {
      e.set_code(c);
      return DM_Unlock(m);
    }
  }
  for (int i = 1; i <= t.entries; ++i) {
    EntryRef e(m, t, false, i);
    if (e.pid() == 0) {
      e.set(MyPid(), c);
      return DM_Unlock(m);
    }
  }
  DM_Unlock(m);
  return plat::Fail(plat::kErrNoMoreItems), -1;
}

int DM_Unsubscribe(DataModule* m) {
  if (DM_Lock(m) != 0) return -1;
  const DMTables t = Resolve(m);
  bool freed = false;
  for (int i = 1; i <= t.legacyEntries; ++i) {
    EntryRef e(m, t, true, i);
    if (e.pid() != 0 && e.is_mine()) {
      e.clear();
      freed = true;
      break;
    }
  }
  for (int i = 1; i <= t.entries; ++i) {
    EntryRef e(m, t, false, i);
    if (e.pid() != 0 && e.is_mine()) {
      e.clear();
      freed = true;
      break;
    }
  }
  if (DM_Unlock(m) != 0) return -1;
  return freed ? 0 : (plat::Fail(plat::kErrNoMoreItems), -1);
}

int DM_AddView(const char* name, DataModule* view) {
  if (!ValidName(name)) return BadModule();
  return AddView(name, view, 0);
}

DataModule* DM_FindView(const char* name) {
  if (!name) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(g_viewsMutex);
  ViewEntry* e = FindByName(name);
  return e ? e->view.load(std::memory_order_relaxed) : nullptr;
}

int DM_SetViewMutex(DataModule* view, plat::NamedMutex* handle) {
  std::lock_guard<std::recursive_mutex> lock(g_viewsMutex);
  ViewEntry* e = FindByView(view);
  if (!e) return plat::Fail(plat::kErrInvalidHandle), -1;
  plat::NamedMutex* none = nullptr;
  e->mutex.compare_exchange_strong(none, handle, std::memory_order_acq_rel);  // the first one stays
  return 0;
}

plat::NamedMutex* DM_GetViewMutex(DataModule* view) {
  ViewEntry* e = FindByView(view);
  return e ? e->mutex.load(std::memory_order_acquire) : nullptr;
}

int DM_GetTables(const DataModule* m, DMTables* out) {
  if (!Sound(m) || !out) return BadModule();
  *out = Resolve(m);
  return 0;
}

uint32_t DM_DataBound(const DataModule* m) {
  if (!Sound(m)) return 0;
  return Resolve(m).dataBound;
}

int DM_ReadEventSlot(const DataModule* m, bool legacyForm, int n, EventSlot* out) {
  if (!Usable(m)) return BadModule();
  const DMTables t = Resolve(m);
  if (n < 1 || n > (legacyForm ? t.legacySlots : t.slots)) return OutOfBounds();
  SlotRef s(const_cast<DataModule*>(m), t, legacyForm, n);
  *out = EventSlot{s.pid(), s.waiting(), s.count()};
  return 0;
}

int DM_ReadNotifyEntry(const DataModule* m, bool legacyForm, int n, NotifyEntry* out) {
  if (!Usable(m)) return BadModule();
  const DMTables t = Resolve(m);
  if (n < 1 || n > (legacyForm ? t.legacyEntries : t.entries)) return OutOfBounds();
  EntryRef e(const_cast<DataModule*>(m), t, legacyForm, n);
  *out = NotifyEntry{e.pid(), e.code()};
  return 0;
}
