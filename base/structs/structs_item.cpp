// Items of a typed value by dotted name.
#include "base/structs/structs_item.h"

#include <cerrno>
#include <cstring>

#include "base/memory/typedmem.h"

namespace {

// Only the two descriptors that Structs_FindItem hands out for an array's "length" and a union's
// "field_name" count as read-only. The test compares addresses, so only those exact objects match.
// Structs_InitItem, Structs_SetItem, Structs_ResetItem and Structs_DecodeItem refuse such items
// with kStructsErrNotImplemented.
bool ReadOnly(const StructsType* t) { return t == &structs_type_array_length || t == &structs_type_union_field_name; }

// A component that is a whole decimal number (digits only). Numbers too
// large for any array give UINT64_MAX, which is out of range everywhere.
bool ParseIndex(const char* comp, size_t len, uint64_t* index) {
  // An empty component, as in "a..b" or a trailing dot, is not an index.
  if (len == 0) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < len; ++i) {
    if (comp[i] < '0' || comp[i] > '9') return false;
    // The check comes before the multiply, so v * 10 + 9 cannot wrap. Once v passes (UINT64_MAX -
    // 9) / 10 the result stays at UINT64_MAX, while later characters are still checked to be
    // digits. For example, a 25-digit string gives UINT64_MAX, which the caller's index >= count
    // test then rejects with EDOM.
    if (v > (UINT64_MAX - 9) / 10)
      v = UINT64_MAX;
    else
      v = v * 10 + static_cast<uint64_t>(comp[i] - '0');
  }
  *index = v;
  return true;
}

// The component is not NUL-terminated. strncmp checks its len bytes and the name[len] == 0 test
// rejects longer names, so "ab" finds "ab" but not "abc". The walk stops at the entry with a null
// name, and an unknown name gives null.
const StructsField* FindField(const StructsField* fields, const char* comp, size_t len) {
  for (const StructsField* f = fields; f->name; ++f)
    if (std::strncmp(f->name, comp, len) == 0 && f->name[len] == 0) return f;
  return nullptr;
}

// The stored field_name is matched against the table by content. A union with no name set, or one
// naming no table entry, gives null, which callers turn into EINVAL.
const StructsField* ActiveField(const StructsType* type, const StructsUnion& u) {
  if (!u.field_name) return nullptr;
  for (const StructsField* f = type->args[0].fields; f->name; ++f)
    if (std::strcmp(f->name, u.field_name) == 0) return f;
  return nullptr;
}

// Walks any chain of pointer types, reading each pointer with memcpy from the storage *value
// points at and moving *value to the pointee. A null pointer stops the walk with EINVAL and leaves
// *value at the slot that held it.
const StructsType* FollowPointers(const StructsType* type, void** value) {
  while (type->tclass == STRUCTS_TYPE_POINTER) {
    void* next;
    std::memcpy(&next, *value, sizeof next);
    if (!next) return errno = EINVAL, nullptr;
    *value = next;
    type = type->args[0].type;
  }
  return type;
}

// A zeroed scratch block of the type's size under "TEMPORARY".
void* NewScratch(const StructsType* t) {
  // At least one byte is requested, so a zero-size type still gets a block; callers treat null as
  // ENOMEM.
  void* p = TypedMem_Calloc(kStructsTagTemporary, 1, t->size ? t->size : 1);
  if (!p) errno = ENOMEM;
  return p;
}

void FreeScratch(void* p) {
  // errno is saved around the free so the error of the step that failed reaches the caller
  // unchanged.
  const int err = errno;
  TypedMem_Free(kStructsTagTemporary, p);
  errno = err;
}

// Replaces the item with the scratch value (its content moved, the block freed).
void MoveIn(const StructsType* t, void* item, void* scratch) {
  // The old value is released only after the new one was fully built in scratch, so a failed copy,
  // init or decode never touches the item. Only the scratch block is freed; whatever it owns now
  // belongs to the item.
  t->release(t, item);
  std::memcpy(item, scratch, t->size);
  FreeScratch(scratch);
}

// Writes the errno text only when the buffer is still empty, so a more specific message left by
// from_text or decode is kept.
void ErrnoMessage(char* ebuf, size_t emax) {
  if (*ebuf == 0) Structs_SetError(ebuf, emax, "%s", Structs_ErrorText(errno));
}

}  // namespace

// Resolves a dotted name one component at a time, moving value to the addressed storage and
// returning its type. On failure it returns null with errno set, and *valuep and any union on the
// path are left as they were.
const StructsType* Structs_FindItem(const StructsType* type, const char* name, void** valuep, int allowSwitch) {
  // A null or empty name names the whole value: the type comes back as given and no pointer is
  // followed.
  if (!name || !*name) return type;
  void* value = *valuep;
  const char* p = name;
  for (;;) {
    // Pointers are followed before each component is looked up but not after the last one, so a
    // name that ends at a pointer member returns the pointer type itself.
    if (!(type = FollowPointers(type, &value))) return nullptr;
    const char* dot = std::strchr(p, '.');
    // len bounds the current component, but p still runs to the end of the name. That is why the
    // "length" and "field_name" tests use strcmp on p: they match only as the last component, so
    // "length.x" falls through to the index parse and fails with ENOENT.
    const size_t len = dot ? static_cast<size_t>(dot - p) : std::strlen(p);
    const char* rest = dot ? dot + 1 : nullptr;
    switch (type->tclass) {
      case STRUCTS_TYPE_ARRAY:
      case STRUCTS_TYPE_FIXEDARRAY: {
        uint64_t count;
        uint8_t* elems;
        if (type->tclass == STRUCTS_TYPE_ARRAY) {
          StructsArray* a = static_cast<StructsArray*>(value);
          if (std::strcmp(p, "length") == 0) {
            *valuep = &a->length;
            return &structs_type_array_length;
          }
          count = a->length;
          elems = static_cast<uint8_t*>(a->elems);
        } else {
          if (std::strcmp(p, "length") == 0) {
            // The count lives in the descriptor; the item is read-only, so
            // it is only ever read (its low 4 bytes, little-endian).
            *valuep = const_cast<uintptr_t*>(&type->args[2].num);
            return &structs_type_array_length;
          }
          // A fixed array's count comes from args[2] of its descriptor, and its elements lie
          // inline at value.
          count = type->args[2].num;
          elems = static_cast<uint8_t*>(value);
        }
        uint64_t index;
        // A non-numeric component gives ENOENT; a number not below count gives EDOM. With count 3,
        // "x" gives ENOENT and "3" gives EDOM.
        if (!ParseIndex(p, len, &index)) return errno = ENOENT, nullptr;
        if (index >= count) return errno = EDOM, nullptr;
        // Element i starts i element sizes in; with 8-byte elements, "2" lands 16 bytes past
        // elems.
        value = elems + index * type->args[0].type->size;
        type = type->args[0].type;
        break;
      }
      case STRUCTS_TYPE_STRUCTURE: {
        const StructsField* f = FindField(type->args[0].fields, p, len);
        if (!f) return errno = ENOENT, nullptr;
        value = static_cast<uint8_t*>(value) + f->offset;
        type = f->type;
        break;
      }
      case STRUCTS_TYPE_UNION: {
        StructsUnion* u = static_cast<StructsUnion*>(value);
        // As with "length", the whole remaining name is compared, and the item is the union's
        // stored name pointer, typed by the read-only descriptor.
        if (std::strcmp(p, "field_name") == 0) {
          *valuep = &u->field_name;
          return &structs_type_union_field_name;
        }
        const StructsField* active = ActiveField(type, *u);
        // A union without a valid active field cannot be descended into, not even to switch it.
        if (!active) return errno = EINVAL, nullptr;
        // Naming the active field descends into its separately allocated value u->un.
        if (std::strncmp(active->name, p, len) == 0 && active->name[len] == 0) {
          value = u->un;
          type = active->type;
          break;
        }
        // Any other field name switches the union, but only when the caller allows it; otherwise
        // ENOENT.
        if (!allowSwitch) return errno = ENOENT, nullptr;
        const StructsField* f = FindField(type->args[0].fields, p, len);
        if (!f) return errno = ENOENT, nullptr;
        const char* mtag = type->args[1].text;
        // The new value is allocated under the tag in args[1] of the union's descriptor, the same
        // tag the old value is freed with below.
        void* fresh = TypedMem_Calloc(mtag, 1, f->type->size ? f->type->size : 1);
        if (!fresh) return errno = ENOMEM, nullptr;
        // If init fails, its errno survives the free and the union is not touched.
        if (f->type->init(f->type, fresh) != 0) {
          const int err = errno;
          TypedMem_Free(mtag, fresh);
          errno = err;
          return nullptr;
        }
        // The rest must resolve inside the new value before the union is
        // changed; otherwise the old field and value stay.
        void* item = fresh;
        const StructsType* itemType = f->type;
        // Switching stays allowed in the recursion, so unions nested in the new value may switch
        // too. Example: active field "a", name "b.c": b is built and c is looked up inside it, and
        // only then is a released.
        if (rest && !(itemType = Structs_FindItem(f->type, rest, &item, 1))) {
          const int err = errno;
          f->type->release(f->type, fresh);
          TypedMem_Free(mtag, fresh);
          errno = err;
          return nullptr;
        }
        // Only after the whole name has resolved is the old value released and freed. The stored
        // name then points into the field table, not at a copy.
        active->type->release(active->type, u->un);
        TypedMem_Free(mtag, u->un);
        u->field_name = f->name;
        u->un = fresh;
        *valuep = item;
        return itemType;
      }
      // Any other class, a primitive included, has no named items, so a further component fails
      // with ENOENT.
      default:  // a primitive has no items
        return errno = ENOENT, nullptr;
    }
    // After the last component, value is the item; otherwise the text after the dot is resolved
    // from the item just reached.
    if (!rest) break;
    p = rest;
  }
  *valuep = value;
  return type;
}

int Structs_InitItem(const StructsType* type, const char* name, void* value) {
  // Runs the item type's init in place, resolving without switching unions.
  if (!(type = Structs_FindItem(type, name, &value, 0))) return -1;
  if (ReadOnly(type)) return errno = kStructsErrNotImplemented, -1;
  return type->init(type, value);
}

void Structs_FreeItem(const StructsType* type, const char* name, void* value) {
  // errno is kept, and a name that does not resolve is ignored without any error.
  const int err = errno;
  if ((type = Structs_FindItem(type, name, &value, 0))) type->release(type, value);
  errno = err;
}

int Structs_GetItem(const StructsType* type, const char* name, const void* value, void* out) {
  void* v = const_cast<void*>(value);
  if (!(type = Structs_FindItem(type, name, &v, 0))) return -1;
  // out receives a copy made by the resolved type's copy function.
  return type->copy(type, v, out);
}

int Structs_SetItem(const StructsType* type, const char* name, void* value, const void* item) {
  if (!(type = Structs_FindItem(type, name, &value, 0))) return -1;
  if (ReadOnly(type)) return errno = kStructsErrNotImplemented, -1;
  // The copy goes into zeroed scratch first, so a failed copy leaves the old value in place.
  void* scratch = NewScratch(type);
  if (!scratch) return -1;
  if (type->copy(type, item, scratch) != 0) return FreeScratch(scratch), -1;
  MoveIn(type, value, scratch);
  return 0;
}

int Structs_ResetItem(const StructsType* type, const char* name, void* value) {
  if (!(type = Structs_FindItem(type, name, &value, 0))) return -1;
  if (ReadOnly(type)) return errno = kStructsErrNotImplemented, -1;
  void* scratch = NewScratch(type);
  if (!scratch) return -1;
  // A fresh init value is built in scratch and moved in, so unlike Structs_InitItem the old value
  // is released first.
  if (type->init(type, scratch) != 0) return FreeScratch(scratch), -1;
  MoveIn(type, value, scratch);
  return 0;
}

char* Structs_GetItemText(const StructsType* type, const char* name, const char* mtag, const void* value) {
  void* v = const_cast<void*>(value);
  // Returns what the type's to_text gives, with mtag passed through, or null when the name does
  // not resolve.
  if (!(type = Structs_FindItem(type, name, &v, 0))) return nullptr;
  return type->to_text(type, mtag, v);
}

int Structs_SetItemText(const StructsType* type, const char* name, const char* text, void* value, char* ebuf,
                        size_t emax) {
  // With no usable buffer, a one-byte local stands in, so *ebuf can always be written and tested
  // below.
  char local[1];
  if (!ebuf || emax == 0) {
    ebuf = local;
    emax = sizeof local;
  }
  *ebuf = 0;
  // Unlike the other accessors, text assignment may switch a union to the named field. from_text
  // writes straight into the item, and null text is parsed as an empty string.
  if (!(type = Structs_FindItem(type, name, &value, 1)) ||
      type->from_text(type, text ? text : "", value, ebuf, emax) != 0) {
    ErrnoMessage(ebuf, emax);
    return -1;
  }
  return 0;
}

int Structs_EncodeItem(const StructsType* type, const char* name, const char* mtag, StructsData* out,
                       const void* value) {
  // out is cleared up front and again after a failed encode, so every failure leaves it empty.
  out->length = 0;
  out->data = nullptr;
  void* v = const_cast<void*>(value);
  if (!(type = Structs_FindItem(type, name, &v, 0))) return -1;
  if (type->encode(type, mtag, out, v) != 0) {
    out->length = 0;
    out->data = nullptr;
    return -1;
  }
  return 0;
}

int Structs_DecodeItem(const StructsType* type, const char* name, const StructsData* code, void* value, char* ebuf,
                       size_t emax) {
  char local[1];
  if (!ebuf || emax == 0) {
    ebuf = local;
    emax = sizeof local;
  }
  *ebuf = 0;
  // Decoding never switches unions. Each failure below fills ebuf from errno unless a message is
  // already there.
  if (!(type = Structs_FindItem(type, name, &value, 0))) return ErrnoMessage(ebuf, emax), -1;
  if (ReadOnly(type)) {
    Structs_SetError(ebuf, emax, "binary decoding is not supported by this structs type");
    return errno = kStructsErrNotImplemented, -1;
  }
  void* scratch = NewScratch(type);
  if (!scratch) return ErrnoMessage(ebuf, emax), -1;
  static const uint8_t none = 0;
  // Empty input still passes a non-null pointer, to a static zero byte. The decoder builds into
  // scratch and returns the number of bytes it consumed.
  const int r = type->decode(type, code->length ? code->data : &none, code->length, scratch, ebuf, emax);
  // A negative result is a decode failure. A count above the input length is refused with EINVAL
  // after the built value is released; for example, 10 input bytes and a result of 12 fails.
  if (r < 0 || static_cast<uint64_t>(r) > code->length) {
    if (r >= 0) type->release(type, scratch), errno = EINVAL;
    FreeScratch(scratch);
    ErrnoMessage(ebuf, emax);
    return -1;
  }
  MoveIn(type, value, scratch);
  // The bytes consumed are returned, so a caller can continue after them.
  return r;
}

// ---- leaf names ------------------------------------------------------------------------------

namespace {

// A growable array of owned name strings, the array and every name allocated under mtag; count of
// the cap slots are in use.
struct NameList {
  const char* mtag;
  char** names = nullptr;
  int count = 0;
  int cap = 0;

  bool Add(char* name) {
    if (count == cap) {
      // Capacity goes 0, 64, 192, 448. If the realloc fails, the old array stays valid and the
      // name is not taken, so the caller frees it.
      const int c = cap == 0 ? 64 : 2 * cap + 64;
      void* p = TypedMem_Realloc(mtag, names, sizeof(char*) * static_cast<size_t>(c));
      if (!p) return errno = ENOMEM, false;
      names = static_cast<char**>(p);
      cap = c;
    }
    names[count++] = name;
    return true;
  }
};

bool ListBelow(const StructsType* type, void* value, const char* prefix, NameList& list);

// The names below a member named "<prefix>.<member>" (no "." at the top).
bool ListMember(const StructsType* type, void* value, const char* prefix, const char* member, uint32_t index,
                NameList& list) {
  char* name = nullptr;
  // No dot goes before the first component, so top-level members are named "a", not ".a". With a
  // null member the index is used instead, so prefix "a" and index 2 give "a.2".
  const char* sep = *prefix ? "." : "";
  const int n = member ? TypedMem_Format(list.mtag, &name, "%s%s%s", prefix, sep, member)
                       : TypedMem_Format(list.mtag, &name, "%s%s%u", prefix, sep, index);
  if (n < 0) return false;
  // The joined name is only borrowed by the recursion, since each leaf stores its own copy, so it
  // is freed here with errno kept.
  const bool ok = ListBelow(type, value, name, list);
  const int err = errno;
  TypedMem_Free(list.mtag, name);
  errno = err;
  return ok;
}

bool ListBelow(const StructsType* type, void* value, const char* prefix, NameList& list) {
  // A null pointer on the way fails the whole listing with EINVAL.
  if (!(type = FollowPointers(type, &value))) return false;
  switch (type->tclass) {
    case STRUCTS_TYPE_ARRAY: {
      const StructsArray* a = static_cast<const StructsArray*>(value);
      const StructsType* et = type->args[0].type;
      // Elements are named by index, and an empty array adds no names.
      for (uint32_t i = 0; i < a->length; ++i)
        if (!ListMember(et, static_cast<uint8_t*>(a->elems) + size_t{i} * et->size, prefix, nullptr, i, list))
          return false;
      return true;
    }
    case STRUCTS_TYPE_FIXEDARRAY: {
      const StructsType* et = type->args[0].type;
      for (uint32_t i = 0; i < type->args[2].num; ++i)
        if (!ListMember(et, static_cast<uint8_t*>(value) + size_t{i} * et->size, prefix, nullptr, i, list))
          return false;
      return true;
    }
    // Fields are visited in table order, each under its own name.
    case STRUCTS_TYPE_STRUCTURE:
      for (const StructsField* f = type->args[0].fields; f->name; ++f)
        if (!ListMember(f->type, static_cast<uint8_t*>(value) + f->offset, prefix, f->name, 0, list)) return false;
      return true;
    case STRUCTS_TYPE_UNION: {
      // Only the union's active field is listed; a union without one fails with EINVAL.
      const StructsUnion* u = static_cast<const StructsUnion*>(value);
      const StructsField* f = ActiveField(type, *u);
      if (!f) return errno = EINVAL, false;
      return ListMember(f->type, u->un, prefix, f->name, 0, list);
    }
    // Anything that is not a container is a leaf, and a copy of its prefix joins the list. A
    // primitive at the top therefore yields one empty name.
    default: {
      char* name = TypedMem_Strdup(list.mtag, prefix);
      if (!name) return errno = ENOMEM, false;
      if (!list.Add(name)) {
        TypedMem_Free(list.mtag, name);
        return false;
      }
      return true;
    }
  }
}

}  // namespace

// Returns the number of leaf names and stores their array in *listp; with no leaves the count is 0
// and *listp stays null. On failure the names gathered so far are freed and -1 is returned.
int Structs_ListItemNames(const StructsType* type, const void* value, char*** listp, const char* mtag) {
  NameList list{mtag};
  *listp = nullptr;
  if (!ListBelow(type, const_cast<void*>(value), "", list)) {
    const int err = errno;
    Structs_FreeItemNames(list.names, list.count, mtag);
    errno = err;
    return -1;
  }
  *listp = list.names;
  return list.count;
}

void Structs_FreeItemNames(char** list, int count, const char* mtag) {
  // A null list is ignored. Each name, then the array, is freed under the tag it was allocated
  // with.
  if (!list) return;
  for (int i = 0; i < count; ++i) TypedMem_Free(mtag, list[i]);
  TypedMem_Free(mtag, list);
}

// ---- variable-array editing ----------------------------------------------------------------------

namespace {

// Requires the name to resolve to a variable array, else EINVAL. *type becomes the array's
// descriptor, so callers read the element type from args[0] and the memory tag from args[1].
StructsArray* FindArray(const StructsType** type, const char* name, void* value, int allowSwitch) {
  const StructsType* t = Structs_FindItem(*type, name, &value, allowSwitch);
  if (!t) return nullptr;
  if (t->tclass != STRUCTS_TYPE_ARRAY) return errno = EINVAL, nullptr;
  *type = t;
  return static_cast<StructsArray*>(value);
}

uint8_t* Elem(const StructsType* type, const StructsArray* a, uint32_t i) {
  // Does no bounds check. The offset is computed in size_t.
  return static_cast<uint8_t*>(a->elems) + size_t{i} * type->args[0].type->size;
}

int Insert(const StructsType* type, StructsArray* a, uint32_t index) {
  const StructsType* et = type->args[0].type;
  const size_t esize = et->size;
  // index may equal length, which appends.
  if (index > a->length) return errno = EDOM, -1;
  // The block grows to length + 2 elements, so length must be at most UINT32_MAX - 2 for that
  // count to fit.
  if (a->length > UINT32_MAX - 2) return errno = ENOMEM, -1;
  // Room for one more element and a spare slot, initialised first, that is
  // then moved (not copied) into place.
  void* p = TypedMem_Realloc(type->args[1].text, a->elems, (size_t{a->length} + 2) * (esize ? esize : 1));
  if (!p) return errno = ENOMEM, -1;
  a->elems = p;
  uint8_t* spare = Elem(type, a, a->length + 1);
  std::memset(spare, 0, esize);
  // If init fails, the block is larger but the elements and length are unchanged.
  if (et->init(et, spare) != 0) return -1;
  uint8_t* at = Elem(type, a, index);
  // Example: length 3, index 1, 8-byte elements. The block grows to 40 bytes and the spare at
  // offset 32 is initialised. Elements 1 and 2 shift to slots 2 and 3 (16 bytes), the spare's
  // bytes go into slot 1, and length becomes 4.
  std::memmove(at + esize, at, (a->length - index) * esize);
  std::memcpy(at, Elem(type, a, a->length + 1), esize);
  ++a->length;
  return 0;
}

}  // namespace

int Structs_ArrayLength(const StructsType* type, const char* name, const void* value) {
  const StructsArray* a = FindArray(&type, name, const_cast<void*>(value), 0);
  // Returns -1 when the name is not a variable array.
  return a ? static_cast<int>(a->length) : -1;
}

int Structs_ArraySetLength(const StructsType* type, const char* name, void* value, uint32_t length, int doInit) {
  StructsArray* a = FindArray(&type, name, value, 0);
  if (!a) return -1;
  const StructsType* et = type->args[0].type;
  const char* mtag = type->args[1].text;
  // Dropped elements are released: they may own memory.
  while (a->length > length) {
    // Elements are dropped from the end, and each is released after the count is lowered.
    --a->length;
    et->release(et, Elem(type, a, a->length));
  }
  // A length of zero frees the block and leaves elems null.
  if (length == 0) {
    TypedMem_Free(mtag, a->elems);
    a->elems = nullptr;
    return 0;
  }
  // At least one byte per element is requested; if the realloc fails, the shrinking already done
  // stays.
  const size_t esize = et->size ? et->size : 1;
  void* p = TypedMem_Realloc(mtag, a->elems, size_t{length} * esize);
  if (!p) return errno = ENOMEM, -1;
  a->elems = p;
  const uint32_t old = a->length;
  // New slots are zeroed whether or not they get initialised; when shrinking, old equals length
  // and nothing is cleared. Growing from 2 to 5 zeroes slots 2, 3 and 4, then initialises them.
  std::memset(Elem(type, a, old), 0, size_t{length - old} * et->size);
  if (doInit) {
    for (uint32_t i = old; i < length; ++i) {
      // If an init fails, the slots this call initialised are released in reverse order and the
      // length stays at old.
      if (et->init(et, Elem(type, a, i)) != 0) {
        const int err = errno;
        while (i > old) et->release(et, Elem(type, a, --i));
        errno = err;
        return -1;
      }
    }
  }
  a->length = length;
  return 0;
}

int Structs_ArrayInsert(const StructsType* type, const char* name, void* value, uint32_t index) {
  StructsArray* a = FindArray(&type, name, value, 0);
  return a ? Insert(type, a, index) : -1;
}

int Structs_ArrayDelete(const StructsType* type, const char* name, void* value, uint32_t index) {
  StructsArray* a = FindArray(&type, name, value, 0);
  if (!a) return -1;
  // index must name an existing element, or EDOM is returned.
  if (index >= a->length) return errno = EDOM, -1;
  const StructsType* et = type->args[0].type;
  uint8_t* at = Elem(type, a, index);
  et->release(et, at);
  // Example: length 4, index 1. Slot 1 is released and slots 2 and 3 move down one place, two
  // elements in all.
  std::memmove(at, at + et->size, (a->length - index - 1) * size_t{et->size});
  // Removing the last element frees the block and leaves elems null, as setting the length to 0
  // does.
  if (--a->length == 0) {
    TypedMem_Free(type->args[1].text, a->elems);
    a->elems = nullptr;
  }
  return 0;
}

int Structs_ArrayReset(const StructsType* type, const char* name, void* value) {
  StructsArray* a = FindArray(&type, name, value, 0);
  if (!a) return -1;
  // The whole array value is handed to the array type's own release.
  type->release(type, a);
  return 0;
}

int Structs_ArrayPrepare(const StructsType* type, const char* name, void* value) {
  // A null name has nothing to prepare and succeeds.
  if (!name) return 0;
  const size_t n = std::strlen(name);
  // The buffer holds the whole name plus a terminator. It is allocated under the temporary tag, so
  // FreeScratch can free it.
  char* prefix = static_cast<char*>(TypedMem_Realloc(kStructsTagTemporary, nullptr, n + 1));
  if (!prefix) return errno = ENOMEM, -1;
  // Each prefix (the empty one first) is resolved; where it is a variable
  // array and the next component indexes one past its end, an element is
  // appended.
  size_t at = 0;
  int result = 0;
  for (;;) {
    std::memcpy(prefix, name, at);
    // Copying at bytes and cutting at at - 1 drops the dot before the current component. For
    // "list.3.x": at 0 gives "", at 5 gives "list", and at 7 gives "list.3".
    prefix[at > 0 ? at - 1 : 0] = 0;
    void* item = value;
    // Switching is allowed, so unions along the path may be switched to the field the name gives.
    const StructsType* t = Structs_FindItem(type, at > 0 ? prefix : "", &item, 1);
    if (!t || !(t = FollowPointers(t, &item))) {
      result = -1;
      break;
    }
    const char* comp = name + at;
    const char* dot = std::strchr(comp, '.');
    const size_t len = dot ? static_cast<size_t>(dot - comp) : std::strlen(comp);
    // Only variable arrays grow, and only when the component is an index; it fails with ENOENT if
    // not numeric or more than one past the end. With "list.3" and a three-element list, 3 equals
    // the length, so one element is appended.
    if (t->tclass == STRUCTS_TYPE_ARRAY && std::strcmp(comp, "length") != 0) {
      StructsArray* a = static_cast<StructsArray*>(item);
      uint64_t index;
      if (!ParseIndex(comp, len, &index) || index > a->length) {
        errno = ENOENT;
        result = -1;
        break;
      }
      if (index == a->length && Insert(t, a, a->length) != 0) {
        result = -1;
        break;
      }
    }
    // The loop ends only after handling the last component, so that one is checked as well.
    if (!dot) break;
    at = static_cast<size_t>(dot - name) + 1;
  }
  FreeScratch(prefix);
  return result;
}
