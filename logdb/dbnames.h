// The SQL names and quoted texts of the database kinds: a channel's column
// name, plain SQL names, a run's table prefix, quoting, and whether the
// server escapes with '\'.
#pragma once
#include <string>
#include <vector>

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

// A table or column name as a statement names it: between the engine's
// identifier quotes (ado::QuoteName; '`' for MariaDB, else '"'), so that
// every name the logger's rules allow ("123", "1e5", "select") stands.
std::string LogDb_QuoteName(const std::string& name, bool mariaDb);

// Whether a table of a run's prefix ("CHANNELS", "DATA" or "TEXT" after
// the prefix) with these columns, in order, is one this program makes: its
// columns begin as the run tables' columns begin (CHANNELS: nBlock,
// sPrefix, ...; DATA: DT, MS, TX; TEXT: TX), names compared without case.
// Tables of the same name that another application made are never taken
// for a run's and never dropped.
bool LogDb_IsRunTable(const std::string& kind, const std::vector<std::string>& columns);
// The server-wide lock that makes choosing a run's number, making its
// tables and writing its LOGGERS row one step for every writer of the
// table prefix base `base` (MariaDB GET_LOCK; the server lets it go when
// the holder's connection ends). `quotedBase` is the base as the inside of
// a quoted text. The statement gives one row: 1 when the lock is held, 0
// after `seconds` without it, NULL on failure.
std::string LogDb_RunLockSql(const std::string& quotedBase, int seconds);
std::string LogDb_RunUnlockSql(const std::string& quotedBase);
