// Hash table with chained buckets, grown and shrunk by rehashing.
#include "base/memory/hashtable.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/memory/basecheck.h"
#include "base/memory/lockguard.h"
#include "base/memory/typedmem.h"

namespace {

// Floor for the bucket count: Create raises smaller requests to it, and MaybeShrink never shrinks
// a table that is already at it.
constexpr uint32_t kMinBuckets = 31;

// One chain link. Each bucket is a singly linked list of these, and each holds the caller's item
// pointer.
struct Entry {
  void* item;
  Entry* next;
};

// Default hash when Create gets none: the item's address cut to 32 bits, so only the same pointer
// lands in the same place.
uint32_t HashAddress(void*, const void* item) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(item)); }
// Default equality, paired with HashAddress: two items match only when they are the same pointer.
int SameItem(void*, const void* a, const void* b) { return a == b; }
void NoOp(void*, void*) {}

}  // namespace

struct HashTable {
  void* arg;
  HashTable_HashFn hash;
  HashTable_EqualFn equal;
  HashTable_AddFn add;
  HashTable_DeleteFn del;
  // Fill percentage at which the table grows. Create turns 0 into 75.
  uint32_t load;
  // Bumped by every put, replace and remove. Iterators compare it with their snapshot to detect
  // changes made by any other path.
  unsigned mods;
  std::size_t size;
  // SetLimits derives these from nbuckets and load. Put grows the table past grow_at, and
  // MaybeShrink shrinks it below shrink_at.
  std::size_t grow_at;
  std::size_t shrink_at;
  uint32_t nbuckets;
  // Count of open iterators. Destroy asserts that it is zero.
  unsigned iter_count;
  Entry** buckets;
  bool has_tag;
  // The table's tag plus the three tags Create derives from it for entries, iterators and the
  // bucket array. The accessors return null when Create got no tag, so every block is then
  // allocated untagged.
  char tag[kTypedMemTagSize];
  char entry_tag[kTypedMemTagSize];
  char iter_tag[kTypedMemTagSize];
  char buckets_tag[kTypedMemTagSize];
  // Set while callbacks run (through LockGuard) and during Destroy. Put, Remove and IterRemove
  // then fail with EBUSY.
  bool locked;

  const char* Tag() const { return has_tag ? tag : nullptr; }
  const char* EntryTag() const { return has_tag ? entry_tag : nullptr; }
  const char* IterTag() const { return has_tag ? iter_tag : nullptr; }
  const char* BucketsTag() const { return has_tag ? buckets_tag : nullptr; }
};

struct HashTableIter {
  HashTable* table;
  unsigned mods;
  uint32_t bucket;
  Entry** ep;    // link to the next entry to return
  Entry** last;  // link to the entry returned last, or null
};

namespace {

// Example: 31 buckets at load 75 give grow_at 31*75/100 = 23 and shrink_at 31/20 = 1. The floor of
// 1 keeps a tiny table from growing on its first put.
void SetLimits(HashTable* t) {
  std::size_t grow = static_cast<std::size_t>(t->nbuckets) * t->load / 100;
  t->grow_at = grow < 1 ? 1 : grow;
  t->shrink_at = t->nbuckets / 20;
}

// Moves every entry into a new bucket array; the table is left as it was
// when the array cannot be had.
void Rehash(HashTable* t, uint32_t new_nbuckets) {
  BASE_ASSERT(new_nbuckets > 0, "new_nbuckets > 0");
  // The new array is obtained before any entry moves, which is what lets a failed allocation
  // return with the table untouched.
  auto** fresh = static_cast<Entry**>(TypedMem_Calloc(t->BucketsTag(), new_nbuckets, sizeof(Entry*)));
  if (fresh == nullptr) return;
  // The hash callback runs for every entry, so the table is locked against changes made from
  // inside it.
  LockGuard lock(t);
  for (uint32_t b = 0; b < t->nbuckets; b++) {
    for (Entry* e = t->buckets[b]; e != nullptr;) {
      Entry* next = e->next;
      uint32_t nb = t->hash(t->arg, e->item) % new_nbuckets;
      // Entries are pushed onto the front of their new chain, so the order within a chain is not
      // kept across a rehash.
      e->next = fresh[nb];
      fresh[nb] = e;
      e = next;
    }
  }
  TypedMem_Free(t->BucketsTag(), t->buckets);
  t->buckets = fresh;
  t->nbuckets = new_nbuckets;
  // The limits follow the new bucket count; for example, 61 buckets give grow_at 45 and shrink_at
  // 3.
  SetLimits(t);
}

// The link that points at the entry equal to key (or at the bucket's end).
Entry** FindLink(HashTable* t, const void* key) {
  LockGuard lock(t);
  // Returning the link instead of the entry lets Put replace and Unlink splice without a second
  // search. On a miss, *ep is null and is either the bucket head or the last entry's next field.
  Entry** ep = &t->buckets[t->hash(t->arg, key) % t->nbuckets];
  while (*ep != nullptr && !t->equal(t->arg, key, (*ep)->item)) ep = &(*ep)->next;
  return ep;
}

// Unlinks *ep, runs the delete callback and shrinks when the table became
// sparse.
void Unlink(HashTable* t, Entry** ep) {
  Entry* e = *ep;
  *ep = e->next;
  void* item = e->item;
  TypedMem_Free(t->EntryTag(), e);
  t->size--;
  t->mods++;
  {
    LockGuard lock(t);
    t->del(t->arg, item);
  }
}

void MaybeShrink(HashTable* t) {
  // Example: 61 buckets with shrink_at 3. Removing down to size 2 gives n = 2*75/200 = 0, which is
  // raised to 31.
  if (t->size < t->shrink_at && t->nbuckets > kMinBuckets) {
    std::size_t n = t->size * t->load / 200;
    Rehash(t, n < kMinBuckets ? kMinBuckets : static_cast<uint32_t>(n));
  }
}

void CutTag(char* dst, const char* format, const char* tag) {
  char buf[64];
  snprintf(buf, sizeof buf, format, tag);
  // At most kTypedMemTagSize - 1 characters are kept and the rest is zero-filled, so the result is
  // always terminated. For example, "sessions" with "%s.gent" gives "sessions.gent".
  std::size_t n = strlen(buf);
  if (n > kTypedMemTagSize - 1) n = kTypedMemTagSize - 1;
  memset(dst, 0, kTypedMemTagSize);
  memcpy(dst, buf, n);
}

}  // namespace

HashTable* HashTable_Create(void* arg, uint32_t nbuckets, uint32_t load, const char* tag, HashTable_HashFn hash,
                            HashTable_EqualFn equal, HashTable_AddFn add, HashTable_DeleteFn del) {
  auto* t = static_cast<HashTable*>(TypedMem_Calloc(tag, 1, sizeof(HashTable)));
  if (t == nullptr) return nullptr;
  t->arg = arg;
  t->hash = hash != nullptr ? hash : HashAddress;
  t->equal = equal != nullptr ? equal : SameItem;
  t->add = add != nullptr ? add : NoOp;
  t->del = del != nullptr ? del : NoOp;
  t->load = load == 0 ? 75 : load;
  t->nbuckets = nbuckets < kMinBuckets ? kMinBuckets : nbuckets;
  if (tag != nullptr) {
    t->has_tag = true;
    CutTag(t->tag, "%s", tag);
    // The derived tags are built from the already-cut table tag, then cut again to the same size.
    CutTag(t->entry_tag, "%s.gent", t->tag);
    CutTag(t->iter_tag, "%s.iter", t->tag);
    CutTag(t->buckets_tag, "%s.buckets", t->tag);
  }
  t->buckets = static_cast<Entry**>(TypedMem_Calloc(t->BucketsTag(), t->nbuckets, sizeof(Entry*)));
  if (t->buckets == nullptr) {
    // Keeps the failed allocation's errno for the caller across the free.
    int e = errno;
    TypedMem_Free(tag, t);
    errno = e;
    return nullptr;
  }
  SetLimits(t);
  return t;
}

void HashTable_Destroy(HashTable** table) {
  if (table == nullptr || *table == nullptr) return;
  HashTable* t = *table;
  BASE_ASSERT(!t->locked, "!g->locked");
  BASE_ASSERT(t->iter_count == 0, "g->iter_count == 0");
  // Locked for good, so a delete callback that tries to put or remove gets EBUSY while entries are
  // being freed.
  t->locked = true;
  for (uint32_t b = 0; b < t->nbuckets; b++) {
    for (Entry* e = t->buckets[b]; e != nullptr;) {
      Entry* next = e->next;
      t->del(t->arg, e->item);
      TypedMem_Free(t->EntryTag(), e);
      e = next;
    }
  }
  TypedMem_Free(t->BucketsTag(), t->buckets);
  // The tag text lives inside the block about to be freed, so a copy is passed to the free call.
  char tag[kTypedMemTagSize];
  memcpy(tag, t->tag, sizeof tag);
  bool has_tag = t->has_tag;
  TypedMem_Free(has_tag ? tag : nullptr, t);
  *table = nullptr;
}

int HashTable_Put(HashTable* t, void* item) {
  if (item == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (t->locked) {
    errno = EBUSY;
    return -1;
  }
  // Put looks for an equal item first. A match is replaced in place without touching size or
  // buckets.
  Entry** ep = FindLink(t, item);
  if (*ep != nullptr) {
    void* old = (*ep)->item;
    (*ep)->item = item;
    t->mods++;
    // Delete on the old item and then add on the new one both run under the lock. Result 1 marks a
    // replacement.
    LockGuard lock(t);
    t->del(t->arg, old);
    t->add(t->arg, item);
    return 1;
  }
  // Grows before inserting, to 2n-1 buckets (31, then 61, then 121). The bound keeps 2n-1 within
  // uint32_t. When the rehash cannot allocate, the item goes into the existing array.
  if (t->size + 1 > t->grow_at && t->nbuckets < UINT32_MAX / 2) Rehash(t, 2 * t->nbuckets - 1);
  auto* e = static_cast<Entry*>(TypedMem_Realloc(t->EntryTag(), nullptr, sizeof(Entry)));
  // On failure, errno comes from typed memory and nothing in the table has changed.
  if (e == nullptr) return -1;
  uint32_t b;
  {
    LockGuard lock(t);
    // The bucket is recomputed here because the rehash above may have changed nbuckets.
    b = t->hash(t->arg, item) % t->nbuckets;
  }
  e->item = item;
  e->next = t->buckets[b];
  t->buckets[b] = e;
  t->size++;
  t->mods++;
  // The add callback runs after the item is linked and counted, under the lock.
  LockGuard lock(t);
  t->add(t->arg, item);
  return 0;
}

void* HashTable_Get(HashTable* t, const void* key) {
  Entry** ep = FindLink(t, key);
  return *ep != nullptr ? (*ep)->item : nullptr;
}

int HashTable_Remove(HashTable* t, const void* key) {
  if (t->locked) {
    errno = EBUSY;
    return -1;
  }
  Entry** ep = FindLink(t, key);
  // A missing key is not an error: the result is 0 and errno is untouched.
  if (*ep == nullptr) return 0;
  Unlink(t, ep);
  MaybeShrink(t);
  return 1;
}

std::size_t HashTable_Size(const HashTable* t) { return t->size; }
uint32_t HashTable_BucketCount(const HashTable* t) { return t->nbuckets; }
void* HashTable_GetArg(const HashTable* t) { return t->arg; }

int HashTable_ToArray(HashTable* t, const char* tag, void*** out) {
  *out = nullptr;
  if (t->size == 0) return 0;
  // The count is returned as int, so larger tables fail with EOVERFLOW.
  if (t->size > static_cast<std::size_t>(INT32_MAX)) {
    errno = EOVERFLOW;
    return -1;
  }
  // The array is allocated under the caller's tag and belongs to the caller. Items come in bucket
  // order.
  auto** items = static_cast<void**>(TypedMem_Realloc(tag, nullptr, t->size * sizeof(void*)));
  if (items == nullptr) return -1;
  std::size_t num = 0;
  for (uint32_t b = 0; b < t->nbuckets; b++)
    for (Entry* e = t->buckets[b]; e != nullptr; e = e->next) items[num++] = e->item;
  BASE_ASSERT(num == t->size, "num == g->size");
  *out = items;
  return static_cast<int>(num);
}

namespace {

// Moves the iterator's link to the next entry, across empty buckets.
void SkipEmpty(HashTableIter* it) {
  HashTable* t = it->table;
  // Stops on a non-null link or at the last bucket. There, a null *ep means the end, which HasNext
  // reports.
  while (*it->ep == nullptr && it->bucket + 1 < t->nbuckets) {
    it->bucket++;
    it->ep = &t->buckets[it->bucket];
  }
}

}  // namespace

HashTableIter* HashTable_IterCreate(HashTable* t) {
  auto* it = static_cast<HashTableIter*>(TypedMem_Calloc(t->IterTag(), 1, sizeof(HashTableIter)));
  if (it == nullptr) return nullptr;
  it->table = t;
  it->mods = t->mods;
  it->bucket = 0;
  // Starts at bucket 0's head. SkipEmpty then moves to the first non-empty bucket, or leaves ep on
  // the last bucket's null head for an empty table.
  it->ep = &t->buckets[0];
  it->last = nullptr;
  SkipEmpty(it);
  t->iter_count++;
  return it;
}

bool HashTable_IterHasNext(HashTableIter* it) {
  // Once the table has changed by another path, iteration ends here as if exhausted.
  if (it->mods != it->table->mods) return false;
  return *it->ep != nullptr;
}

void* HashTable_IterNext(HashTableIter* it) {
  HashTable* t = it->table;
  if (it->mods != t->mods) {
    errno = EINVAL;
    return nullptr;
  }
  // Callers must see HasNext return true first; Next has no end result of its own.
  BASE_ASSERT(*it->ep != nullptr, "*iter->ep != NULL");
  BASE_ASSERT(it->bucket < t->nbuckets, "iter->bucket < g->nbuckets");
  Entry* e = *it->ep;
  // Remembers the link that led to the returned entry for IterRemove, then steps past the entry.
  it->last = it->ep;
  it->ep = &e->next;
  SkipEmpty(it);
  return e->item;
}

int HashTable_IterRemove(HashTableIter* it) {
  HashTable* t = it->table;
  // A remove needs a preceding Next. last is cleared below, so a second remove in a row fails with
  // EINVAL.
  if (it->last == nullptr || it->mods != t->mods) {
    errno = EINVAL;
    return -1;
  }
  if (t->locked) {
    errno = EBUSY;
    return -1;
  }
  // The next entry follows the removed one: when both are in one bucket
  // the link to it becomes the removed entry's link. The table is not
  // shrunk under an open iterator.
  Entry** last = it->last;
  // If ep is the removed entry's own next field, it would point into the freed entry. After the
  // unlink, *last holds that next entry, so ep moves to last.
  bool same_bucket = it->ep == &(*last)->next;
  Unlink(t, last);
  if (same_bucket) it->ep = last;
  SkipEmpty(it);
  it->last = nullptr;
  // Unlink bumped mods. Taking the new value keeps this iterator valid, while other open iterators
  // now stop.
  it->mods = t->mods;
  return 1;
}

void HashTable_IterDestroy(HashTableIter** iter) {
  if (iter == nullptr || *iter == nullptr) return;
  HashTable* t = (*iter)->table;
  // Releases the count that Destroy asserts on.
  t->iter_count--;
  TypedMem_Free(t->IterTag(), *iter);
  *iter = nullptr;
}

void HashTable_WalkInit(HashTable*, HashTableWalk* walk) {
  walk->bucket = 0;
  walk->entry = nullptr;
}

int HashTable_WalkNext(HashTable* t, HashTableWalk* walk, void** item) {
  // walk->entry holds the entry returned last, and the next one is its chain successor. With no
  // entry yet, the walk starts at the head of walk->bucket.
  const Entry* e = walk->entry != nullptr ? static_cast<const Entry*>(walk->entry)->next : nullptr;
  if (walk->entry == nullptr && walk->bucket < t->nbuckets) e = t->buckets[walk->bucket];
  while (e == nullptr) {
    if (walk->bucket + 1 >= t->nbuckets) {
      // Parks the walk past the last bucket, so further calls keep returning -1 with ENOENT.
      walk->bucket = t->nbuckets;
      walk->entry = nullptr;
      errno = ENOENT;
      return -1;
    }
    walk->bucket++;
    e = t->buckets[walk->bucket];
  }
  walk->entry = e;
  *item = e->item;
  return 0;
}
