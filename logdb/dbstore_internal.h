// Helpers shared by the sources of CLogDbStore (dbstore*.cpp; not part of
// its interface), defined in dbstore.cpp.
#pragma once
#include <cstdint>
#include <string>

#include "logdata/logformat.h"
#include "logdb/ado/ado.h"

namespace dbstore_detail {

// The access bit of Open that allows changes.
constexpr uint32_t kWrite = 0x40000000u;
// TX and the text lines are char(255) / varchar(255).
constexpr int kTextColumn = 255;

// The text without its trailing blanks and NULs.
std::string TrimRight(std::string s);
// A little-endian 32-bit integer of a record.
int32_t I32(const uint8_t* p);
// The number of channels of a block the run keeps (LogDb_StoredChannels).
int ChannelCount(const LogBlockDescriptor& b);
// The header's block count, at most kLogMaxBlocks.
int BlockCount(const LogHeader* h);
// A variant's text, or "" for null.
std::string TextOf(const ado::Variant& v);
// A variant's number; false for null, a blank text or no number.
bool NumberOf(const ado::Variant& v, double* out);

}  // namespace dbstore_detail
