// The SQL names and quoted texts of the database kinds: a channel's column
// name, plain SQL names, a run's table prefix, quoting, and whether the
// server escapes with '\'.
#pragma once
#include <string>

#include "cdxlib/records/chanconfig.h"
#include "logdata/logformat.h"

// The name of a channel's column in the data table: "%1.2s%d", or with tag
// columns the channel's tag made an SQL name (reserved names fall back).
std::string LogDb_ChannelColumnName(const LogBlockDescriptor& block, int channel, const ChannelConfig* config,
                                    bool tagColumns);
// The channels of a log block that the ADO kind keeps: channels count from
// 1, so a block that starts at channel 0 keeps its channels 1..last (0 has
// no channel record, no row and no column). `skip` is the place of the
// first kept channel among the block's values in a record, `slots` the
// number of those values (LogBlockChannels).
struct LogDbBlockChannels {
  int first;
  int count;
  int skip;
  int slots;
};
LogDbBlockChannels LogDb_StoredChannels(const LogBlockDescriptor& block);
// Makes a text a plain SQL name: SanitizeSqlName, then every character that
// is not a letter, a digit or '_' becomes '_'.
void LogDb_MakeSqlName(std::string* name);
// Doubles the single quotes (and, for MariaDB, the backslashes) of a text
// put between single quotes.
std::string LogDb_QuoteText(const char* text, bool backslashEscapes);
// The first blank-delimited word of a text (a run's table prefix as the
// LOGGERS table holds it), cut to `max` characters.
std::string LogDb_FirstWord(const std::string& text, size_t max);
// True when the connection string reaches MariaDB, where '\' escapes inside
// quoted texts.
bool LogDb_BackslashEscapes(const char* connection);
