// A record type that exercises every built-in family and every composite
// class: shared by the structure-type tests and the fuzz targets.
#pragma once
#include <cstdint>

#include "base/structs/structs.h"

namespace structs_fixture {

// Two floats: the smallest structure here, used as a field, as a union member and as a pointer
// target.
struct Range {
  float from;
  float to;
};

// name is a fixed 16-byte string item; kind is an 8-bit code read and written as text such as "AI"
// or "DO".
struct Entry {
  char name[16];
  Range range;
  uint8_t kind;  // "AI", "DI", ...
};

// record_fields lists these members in declaration order, which is also the order in which item
// names are listed.
struct Record {
  char* title;          // string
  char* note;           // string, null allowed
  StructsData blob;     // data (base64)
  StructsData hex;      // data (hexadecimal)
  uint8_t key[4];       // fixeddata
  Entry entries[3];     // fixed array of structures
  StructsArray tags;    // array of strings
  StructsArray items;   // array of structures
  StructsUnion choice;  // union: "Number" (int32), "Span" (Range), "Text" (string)
  uint32_t enabled;     // boolean, 32-bit, "Off"/"On"
  uint8_t flag;         // boolean, 8-bit
  double ratio;
  int16_t small;
  uint64_t big;
  uint16_t mask;  // hint16
};

// Each entry ties a member of Range to its item name and type; STRUCTS_FIELD_END ends the table.
inline constinit const StructsField range_fields[] = {STRUCTS_FIELD(Range, from, "From", structs_type_float),
                                                      STRUCTS_FIELD(Range, to, "To", structs_type_float),
                                                      STRUCTS_FIELD_END};
// constinit makes these descriptors built at compile time, ready before any test or fuzz target
// runs.
inline constinit const StructsType range_type = Structs_StructureType(sizeof(Range), range_fields);

// Fixed-string type whose size matches Entry::name.
inline constinit const StructsType name16_type = Structs_FixedStringType(16);
inline constinit const StructsField entry_fields[] = {STRUCTS_FIELD(Entry, name, "Name", name16_type),
                                                      STRUCTS_FIELD(Entry, range, "Range", range_type),
                                                      STRUCTS_FIELD(Entry, kind, "Kind", structs_type_chan_kind8),
                                                      STRUCTS_FIELD_END};
inline constinit const StructsType entry_type = Structs_StructureType(sizeof(Entry), entry_fields);

inline constinit const StructsType key_type = Structs_FixedDataType(4);
// Element type, element size and count 3 match Entry entries[3]; "entry" names the element.
inline constinit const StructsType entries_type = Structs_FixedArrayType(&entry_type, sizeof(Entry), 3, "entry");
// Variable arrays held in StructsArray fields, one of strings and one of Entry structures.
inline constinit const StructsType tags_type = Structs_ArrayType(&structs_type_string, "fixture tags", "tag");
inline constinit const StructsType items_type = Structs_ArrayType(&entry_type, "fixture items", "item");

// Union members are written out by hand: name, type and the size of the member's value, with the
// fourth slot 0.
inline constinit const StructsField choice_fields[] = {StructsField{"Number", &structs_type_int32, 4, 0},
                                                       StructsField{"Span", &range_type, sizeof(Range), 0},
                                                       StructsField{"Text", &structs_type_string, sizeof(char*), 0},
                                                       STRUCTS_FIELD_END};
// The name of the member in use is what the item "Choice.field_name" reads.
inline constinit const StructsType choice_type = Structs_UnionType(choice_fields, "fixture choice");

inline constinit const StructsField record_fields[] = {STRUCTS_FIELD(Record, title, "Title", structs_type_string),
                                                       STRUCTS_FIELD(Record, note, "Note", structs_type_string_null),
                                                       STRUCTS_FIELD(Record, blob, "Blob", structs_type_data),
                                                       STRUCTS_FIELD(Record, hex, "Hex", structs_type_hexdata),
                                                       STRUCTS_FIELD(Record, key, "Key", key_type),
                                                       STRUCTS_FIELD(Record, entries, "Entries", entries_type),
                                                       STRUCTS_FIELD(Record, tags, "Tags", tags_type),
                                                       STRUCTS_FIELD(Record, items, "Items", items_type),
                                                       STRUCTS_FIELD(Record, choice, "Choice", choice_type),
                                                       STRUCTS_FIELD(Record, enabled, "Enabled",
                                                                     structs_type_boolean32_onoff),
                                                       STRUCTS_FIELD(Record, flag, "Flag", structs_type_boolean8),
                                                       STRUCTS_FIELD(Record, ratio, "Ratio", structs_type_double),
                                                       STRUCTS_FIELD(Record, small, "Small", structs_type_int16),
                                                       STRUCTS_FIELD(Record, big, "Big", structs_type_uint64),
                                                       STRUCTS_FIELD(Record, mask, "Mask", structs_type_hint16),
                                                       STRUCTS_FIELD_END};
// The whole-record type, reached by dotted names such as "Entries.1.Range.From".
inline constinit const StructsType record_type = Structs_StructureType(sizeof(Record), record_fields);

}  // namespace structs_fixture
