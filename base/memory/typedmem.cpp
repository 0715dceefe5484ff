// Typed memory: tagged heap blocks, with optional tracking by guard words
// and per-tag accounting.
#include "base/memory/typedmem.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <string>

#include "base/memory/basecheck.h"

namespace {

constexpr uint32_t kGuard = 0x9f718e34;
constexpr std::size_t kGuardBytes = 8;  // two guard words on each side

struct TagRecord {
  char type[kTypedMemTagSize];
  uint32_t count;
  uint32_t total;
};

struct BlockRecord {
  unsigned char* start;
  std::size_t size;
  TagRecord* tag;
};

// The index of tracked blocks by start address, and the tags by text in
// strcmp order. They are the standard library's trees, not the structured
// tree of tree.h: that tree allocates its nodes through typed memory, so
// typed memory keeping its own index in one would make the two modules use
// each other. The maps are made once and never destroyed, so that a block
// freed by a destructor at exit still finds them.
using BlockMap = std::map<const unsigned char*, BlockRecord>;
using TagMap = std::map<std::string, TagRecord, std::less<>>;  // looked up by a plain text

std::atomic<bool> g_tracking{false};
std::atomic<bool> g_used{false};
pthread_mutex_t g_mutex;
BlockMap* g_blocks = nullptr;
TagMap* g_tags = nullptr;

class MutexLock {
 public:
  MutexLock() { BASE_ASSERT(pthread_mutex_lock(&g_mutex) == 0, "pthread_mutex_lock"); }
  ~MutexLock() { BASE_ASSERT(pthread_mutex_unlock(&g_mutex) == 0, "pthread_mutex_unlock"); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
};

// The tag cut to 23 characters, as a lookup key.
TagRecord TagKey(const char* tag) {
  TagRecord key{};
  strncpy(key.type, tag, sizeof key.type - 1);
  return key;
}

void WriteGuards(unsigned char* start, std::size_t size) {
  const uint32_t guards[2] = {kGuard, kGuard};
  memcpy(start, guards, kGuardBytes);
  memcpy(start + kGuardBytes + size, guards, kGuardBytes);
}

bool GuardHolds(const unsigned char* at) {
  uint32_t words[2];
  memcpy(words, at, sizeof words);
  return words[0] == kGuard && words[1] == kGuard;
}

bool EnsureIndex() {
  if (g_blocks != nullptr) return true;
  g_blocks = new (std::nothrow) BlockMap;
  if (g_blocks == nullptr) {
    errno = ENOMEM;
    return false;
  }
  g_tags = new (std::nothrow) TagMap;
  if (g_tags == nullptr) {
    delete g_blocks;
    g_blocks = nullptr;
    errno = ENOMEM;
    return false;
  }
  return true;
}

// The tracked block that starts at start, or null.
BlockRecord* FindBlock(const unsigned char* start) {
  if (g_blocks == nullptr) return nullptr;
  auto it = g_blocks->find(start);
  return it != g_blocks->end() ? &it->second : nullptr;
}

[[noreturn]] void Misuse() {
  fflush(stderr);
  BASE_ASSERT(false, "typed memory misuse");
}

// Finds and checks the tracked block behind a caller's pointer; reports
// misuse and stops the process.
BlockRecord* CheckBlock(const char* op, const char* tag, void* ptr) {
  BlockRecord* rec = FindBlock(static_cast<unsigned char*>(ptr) - kGuardBytes);
  if (rec == nullptr) {
    fprintf(stderr, "%s() of unallocated block: ptr=%p type=\"%s\"\n", op, ptr, tag);
    Misuse();
  }
  if (strncmp(rec->tag->type, tag, kTypedMemTagSize - 1) != 0) {
    fprintf(stderr, "%s() with wrong type: ptr=%p \"%s\" != \"%s\"\n", op, ptr, rec->tag->type, tag);
    Misuse();
  }
  BASE_ASSERT(rec->tag->count > 0, "tag count > 0");
  if (!GuardHolds(rec->start)) {
    fprintf(stderr, "%s(): %s guard violated ptr=%p type=\"%s\"\n", op, "head", ptr, tag);
    Misuse();
  }
  if (!GuardHolds(rec->start + kGuardBytes + rec->size)) {
    fprintf(stderr, "%s(): %s guard violated ptr=%p type=\"%s\"\n", op, "tail", ptr, tag);
    Misuse();
  }
  return rec;
}

void* TrackedAlloc(const char* tag, std::size_t size) {
  if (size > SIZE_MAX - 2 * kGuardBytes) {
    errno = ENOMEM;
    return nullptr;
  }
  MutexLock lock;
  if (!EnsureIndex()) return nullptr;
  auto* start = static_cast<unsigned char*>(malloc(size + 2 * kGuardBytes));
  if (start == nullptr) return nullptr;
  TagRecord key = TagKey(tag);
  TagMap::iterator tag_at = g_tags->find(key.type);
  bool new_tag = false;
  try {
    if (tag_at == g_tags->end()) {
      tag_at = g_tags->emplace(key.type, key).first;
      new_tag = true;
    }
    g_blocks->emplace(start, BlockRecord{start, size, &tag_at->second});
  } catch (const std::bad_alloc&) {
    if (new_tag) g_tags->erase(tag_at);
    free(start);
    errno = ENOMEM;
    return nullptr;
  }
  TagRecord* trec = &tag_at->second;
  trec->count++;
  trec->total += static_cast<uint32_t>(size);
  WriteGuards(start, size);
  return start + kGuardBytes;
}

void* TrackedResize(const char* tag, void* ptr, std::size_t size) {
  if (size > SIZE_MAX - 2 * kGuardBytes) {
    errno = ENOMEM;
    return nullptr;
  }
  MutexLock lock;
  BlockRecord* rec = CheckBlock("REALLOC", tag, ptr);
  auto* start = static_cast<unsigned char*>(realloc(rec->start, size + 2 * kGuardBytes));
  if (start == nullptr) return nullptr;
  TagRecord* trec = rec->tag;
  trec->count--;
  trec->total -= static_cast<uint32_t>(rec->size);
  rec->size = size;
  if (start != rec->start) {
    // The block's own index node moves to the new key: re-keying
    // allocates nothing, so it cannot fail once the block has moved.
    BlockMap::node_type node = g_blocks->extract(rec->start);
    node.key() = start;
    node.mapped().start = start;
    rec = &node.mapped();
    BASE_ASSERT(g_blocks->insert(std::move(node)).inserted, "re-insert of a moved block");
  }
  trec->count++;
  trec->total += static_cast<uint32_t>(size);
  WriteGuards(start, size);
  return start + kGuardBytes;
}

void TrackedFree(const char* tag, void* ptr) {
  MutexLock lock;
  BlockRecord* rec = CheckBlock("FREE", tag, ptr);
  TagRecord* trec = rec->tag;
  trec->count--;
  trec->total -= static_cast<uint32_t>(rec->size);
  unsigned char* start = rec->start;
  if (trec->count == 0) {
    BASE_ASSERT(trec->total == 0, "tag total == 0");
    g_tags->erase(g_tags->find(trec->type));
  }
  g_blocks->erase(start);
  free(start);
}

bool Tracked(const char* tag) {
  g_used.store(true, std::memory_order_relaxed);
  return tag != nullptr && g_tracking.load(std::memory_order_acquire);
}

}  // namespace

void* TypedMem_Realloc(const char* tag, void* ptr, std::size_t size) {
  if (!Tracked(tag)) return realloc(ptr, size);
  return ptr == nullptr ? TrackedAlloc(tag, size) : TrackedResize(tag, ptr, size);
}

void TypedMem_Free(const char* tag, void* ptr) {
  if (ptr == nullptr) return;
  int e = errno;
  if (!Tracked(tag))
    free(ptr);
  else
    TrackedFree(tag, ptr);
  errno = e;
}

void* TypedMem_Calloc(const char* tag, std::size_t count, std::size_t size) {
  std::size_t total;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  void* p = TypedMem_Realloc(tag, nullptr, total);
  if (p != nullptr) memset(p, 0, total);
  return p;
}

char* TypedMem_Strdup(const char* tag, const char* text) {
  if (text == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  std::size_t n = strlen(text) + 1;
  auto* copy = static_cast<char*>(TypedMem_Realloc(tag, nullptr, n));
  if (copy != nullptr) memcpy(copy, text, n);
  return copy;
}

void* TypedMem_ReallocOrFree(const char* tag, void* ptr, std::size_t size) {
  // realloc(p, 0) frees p on this runtime: treating its null as a failure
  // would free the block twice.
  if (size == 0 && ptr != nullptr) {
    TypedMem_Free(tag, ptr);
    return nullptr;
  }
  void* q = TypedMem_Realloc(tag, ptr, size);
  if (q == nullptr && ptr != nullptr) {
    int e = errno;
    TypedMem_Free(tag, ptr);
    errno = e;
  }
  return q;
}

int TypedMem_FormatV(const char* tag, char** out, const char* format, va_list args) {
  Tracked(tag);
  char* text = nullptr;
  int len = Stream_FormatAlloc(&text, format, args);
  if (len < 0) {
    *out = nullptr;
    return -1;
  }
  if (tag != nullptr && g_tracking.load(std::memory_order_acquire)) {
    char* block = static_cast<char*>(TypedMem_Realloc(tag, nullptr, static_cast<std::size_t>(len) + 1));
    if (block == nullptr) {
      int e = errno;
      free(text);
      errno = e;
      *out = nullptr;
      return -1;
    }
    memcpy(block, text, static_cast<std::size_t>(len) + 1);
    free(text);
    text = block;
  }
  *out = text;
  return len;
}

int TypedMem_Format(const char* tag, char** out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = TypedMem_FormatV(tag, out, format, args);
  va_end(args);
  return r;
}

int TypedMem_Enable() {
  if (g_tracking.load(std::memory_order_acquire)) return 0;
  if (g_used.load(std::memory_order_relaxed)) {
    errno = EBUSY;
    return -1;
  }
  pthread_mutexattr_t attr;
  BASE_ASSERT(pthread_mutexattr_init(&attr) == 0, "pthread_mutexattr_init");
  BASE_ASSERT(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0, "pthread_mutexattr_settype");
  BASE_ASSERT(pthread_mutex_init(&g_mutex, &attr) == 0, "pthread_mutex_init");
  pthread_mutexattr_destroy(&attr);
  g_tracking.store(true, std::memory_order_release);
  return 0;
}

int TypedMem_GetBlockType(const void* ptr, char* type) {
  if (!g_tracking.load(std::memory_order_acquire)) {
    errno = ENXIO;
    return -1;
  }
  MutexLock lock;
  const BlockRecord* rec = FindBlock(static_cast<const unsigned char*>(ptr) - kGuardBytes);
  if (rec == nullptr) {
    errno = ENOENT;
    return -1;
  }
  memcpy(type, rec->tag->type, kTypedMemTagSize);
  return 0;
}

int TypedMem_GetUsage(TypedMemUsage* out) {
  out->count = 0;
  out->entries = nullptr;
  if (!g_tracking.load(std::memory_order_acquire)) {
    errno = ENXIO;
    return -1;
  }
  MutexLock lock;
  // The list itself is a tracked block: allocate it before the walk (its
  // tag record may be new) and fill it from a fresh count afterwards.
  std::size_t room = (g_tags != nullptr ? g_tags->size() : 0) + 1;
  auto* entries =
      static_cast<TypedMemUsageEntry*>(TypedMem_Calloc("typed_mem_stats", room, sizeof(TypedMemUsageEntry)));
  if (entries == nullptr) return -1;
  BASE_ASSERT(g_tags->size() <= room, "usage list room");
  uint32_t n = 0;
  for (const auto& [text, t] : *g_tags) {
    TypedMemUsageEntry& e = entries[n++];
    memcpy(e.type, t.type, sizeof e.type);
    e.allocs = t.count;
    e.bytes = t.total;
  }
  out->count = n;
  out->entries = entries;
  return 0;
}

void TypedMem_DumpUsage(FILE* stream) {
  if (!g_tracking.load(std::memory_order_acquire)) {
    fprintf(stream, "Typed memory is not enabled.\n");
    return;
  }
  MutexLock lock;
  fprintf(stream, "   %-28s %10s %10s\n", "Type", "Count", "Total");
  fprintf(stream, "   %-28s %10s %10s\n", "----", "-----", "-----");
  unsigned long count = 0;
  unsigned long total = 0;
  if (g_tags != nullptr) {
    for (const auto& [text, t] : *g_tags) {
      fprintf(stream, "   %-28s %10u %10lu\n", t.type, t.count, static_cast<unsigned long>(t.total));
      count += t.count;
      total += t.total;
    }
  }
  fprintf(stream, "   %-28s %10s %10s\n", "", "-----", "-----");
  fprintf(stream, "   %-28s %10lu %10lu\n", "Totals", count, total);
}

int Stream_FormatAlloc(char** out, const char* format, va_list args) {
  static constexpr std::size_t kSizes[] = {1000, 2000, 4000, 8000, kStreamFormatMax};
  constexpr std::size_t kCount = sizeof kSizes / sizeof kSizes[0];
  *out = nullptr;
  char* buf = nullptr;
  std::size_t i = 0;
  while (i < kCount) {
    std::size_t size = kSizes[i];
    char* grown = static_cast<char*>(realloc(buf, size));
    if (grown == nullptr) {
      free(buf);
      errno = ENOMEM;
      return -1;
    }
    buf = grown;
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(buf, size, format, copy);
    va_end(copy);
    if (n < 0) {
      int e = errno;
      free(buf);
      errno = e != 0 ? e : EILSEQ;
      return -1;
    }
    if (static_cast<std::size_t>(n) < size) {
      *out = buf;
      return n;
    }
    // The length is known now: go straight to the first size that holds
    // the text and its zero.
    while (i < kCount && kSizes[i] <= static_cast<std::size_t>(n)) i++;
  }
  free(buf);
  errno = EOVERFLOW;
  return -1;
}
