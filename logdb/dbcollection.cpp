/*
 * Implements the database kind of log collection: one logger's runs are kept as tables in a
 * database reached through a connection string, and the LOGGERS table lists each run. Open settles
 * the connection (a given string, or a Jet file under the logged-data folder), opens or creates
 * the database through catalog_, connects rows_, and makes LOGGERS when write access allows.
 * CreateLog takes a per-logger run lock, picks a table prefix, makes the CHANNELS, DATA and
 * optional TEXT tables and hands them to a new CLogDbStore; tables already made are dropped when a
 * later step fails. FindFirst loads runs_ from LOGGERS, which FindNext, FindNewest and
 * DeleteBefore walk, and OpenLog reaches a run by a location string naming the logger and the run.
 */
#include "logdb/dbcollection.h"

#include <strings.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>

#include "cdxlib/client/srvclient.h"
#include "cdxlib/shm/datamodule.h"
#include "cdxlib/shm/drvtables.h"
#include "cdxlib/sys/logicaldirs.h"
#include "cdxlib/sys/textcodec.h"
#include "cdxlib/sys/textutil.h"
#include "cdxlib/sys/timestamp.h"
#include "logdata/logkinds.h"
#include "logdata/logstatus.h"
#include "logdata/chanrequest.h"
#include "logdb/dbdates.h"
#include "logdb/dbnames.h"
#include "logdb/dbstore.h"
#include "platform/error.h"

namespace {

// The access bit that lets Open create folders, the database and the LOGGERS table.
constexpr uint32_t kWrite = 0x40000000u;

using cdxtext::Copy;
using cdxtext::StartsNoCase;

// A null value, or one the access layer cannot turn into text, reads as an empty string.
std::string TextOf(const ado::Variant& v) {
  try {
    return v.IsNull() ? "" : v.AsText();
  } catch (const ado::ComError&) {
    return "";
  }
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void RealSleep(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }
// The wait behind Sleep; SetSleeper can replace it.
CLogDbCollection::Sleeper g_sleeper = RealSleep;

}  // namespace

// ---- the factory --------------------------------------------------------------

namespace {
CLogStore* MakeStore() { return new (std::nothrow) CLogDbStore(); }
CLogCollection* MakeCollection() { return new (std::nothrow) CLogDbCollection(); }
// Its constructor runs while the program's statics are set up, so the ADO kind is registered
// without any explicit call.
struct AutoRegister {
  AutoRegister() { LogDb_RegisterAdoKind(); }
} g_autoRegister;
}  // namespace

void LogDb_RegisterAdoKind() { RegisterLogStoreKind(kProviderAdo, MakeStore, MakeCollection); }

// ---- the collection -----------------------------------------------------------

CLogDbCollection::Sleeper CLogDbCollection::SetSleeper(Sleeper sleeper) {
  // A null sleeper restores the real wait, and the previous sleeper is returned so that it can be
  // put back.
  Sleeper old = g_sleeper;
  g_sleeper = sleeper ? sleeper : RealSleep;
  return old;
}

void CLogDbCollection::Sleep(int milliseconds) { g_sleeper(milliseconds); }

CLogDbCollection::CLogDbCollection() = default;

CLogDbCollection::~CLogDbCollection() {
  catalog_.Close();
  rows_.Close();
}

void CLogDbCollection::SetError(const char* detail, const char* summary) {
  Copy(detail_, sizeof detail_, detail);
  Copy(summary_, sizeof summary_, summary);
}

std::string CLogDbCollection::Quote(const char* text) const { return LogDb_QuoteText(text, backslashEscapes_); }

// Any nonzero answer of the catalog becomes -1.
int CLogDbCollection::ExecuteSql(const char* sql) { return catalog_.ExecuteSql(sql) == 0 ? 0 : -1; }

// The base class opens first, and any failure there is answered unchanged. Names longer than
// kMaxName fail with the last error reset to 0.
int CLogDbCollection::Open(const char* location, const char* directory, const char* loggerName, const char* namePrefix,
                           uint32_t access) {
  int rc = CLogCollection::Open(location, directory, loggerName, namePrefix, access);
  if (rc != 0) return rc;
  access_ = access;
  const char* name = loggerName ? loggerName : "";
  const char* prefix = namePrefix ? namePrefix : "";
  if (strlen(name) > size_t(kMaxName) || strlen(prefix) > size_t(kMaxName)) {
    plat::SetLastError(0);
    return -1;
  }
  Copy(loggerName_, sizeof loggerName_, name);
  Copy(namePrefix2_, sizeof namePrefix2_, prefix);
  // A given connection string is used as it stands. Without one the database is a Jet file named
  // after the logger: <directory>/<name>.mdb when a directory is given, else <logged-data
  // folder>/<name>/<name>.mdb, with missing folders made.
  if (location && *location) {
    if (strlen(location) > size_t(kMaxConnection)) {
      SetError("", "CONNECTION STRING TOO LONG");
      plat::SetLastError(0);
      return -1;
    }
    Copy(connection_, sizeof connection_, location);
  } else {
    // A Jet file of the logger's own.
    std::string dir;
    if (directory && *directory) {
      dir = directory;
    } else {
      const char* logged = Dir_Resolve("CDX_LOGGED_DATA");
      if (!logged) return -1;
      dir = logged;
      if (!IsDirectory(dir)) {
        if (!(access & kWrite)) {
          SetError("", "CAN'T ACCESS LOGGED_DATA DIR");
          return -1;
        }
        // A failed mkdir is tolerated when the folder exists afterwards, as it does when another
        // process made it in between.
        if (mkdir(dir.c_str(), 0775) != 0 && !IsDirectory(dir)) {
          SetError(strerror(errno), "CAN'T CREATE LOGGED_DATA DIR");
          return -1;
        }
      }
      dir += "/";
      dir += name;
      if (!IsDirectory(dir)) {
        if (!(access & kWrite)) {
          SetError("", "CAN'T ACCESS LOGGER DIRECTORY");
          return -1;
        }
        if (mkdir(dir.c_str(), 0775) != 0 && !IsDirectory(dir)) {
          SetError(strerror(errno), "CAN'T CREATE LOGGER DIR");
          return -1;
        }
      }
    }
    std::string cs =
        "Provider=Microsoft.Jet.OLEDB.4.0; Jet OLEDB:Engine Type=5; Data Source=\"" + dir + "/" + name + ".mdb\"";
    if (cs.size() > size_t(kMaxConnection)) {
      SetError("", "CONNECTION STRING TOO LONG");
      plat::SetLastError(0);
      return -1;
    }
    Copy(connection_, sizeof connection_, cs.c_str());
  }
  // Whether text quoting escapes backslashes is taken from the connection string, and Quote then
  // uses that for every literal built into SQL here.
  backslashEscapes_ = LogDb_BackslashEscapes(connection_);
  PublishLoggerStatus(connection_, directory ? directory : "", namePrefix_);
  // Without write access, a database that does not open is an error. With it, one creation attempt
  // follows, and its error text replaces that of the open.
  if (catalog_.OpenDatabase(connection_, "") != 0) {
    SetError(catalog_.GetLastErrorText(), "CAN'T OPEN DATABASE");
    if (!(access & kWrite)) return -1;
    if (catalog_.CreateDatabase(connection_, "") != 0) {
      SetError(catalog_.GetLastErrorText(), "CAN'T OPEN DATABASE");
      return -1;
    }
  }
  catalog_.SetReady("", "");
  if (rows_.Connect(connection_, "", -1) != 0) {
    SetError(rows_.GetLastErrorText(), "CAN'T OPEN DATABASE");
    return -1;
  }
  if (rows_.DoNothing("", "") != 0) {
    SetError(rows_.GetLastErrorText(), "CAN'T LOG IN TO DATABASE");
    return -1;
  }
  // A LOGGERS table that opens means the database is ready. A read-only open without LOGGERS still
  // succeeds, with the error text left for the caller to read.
  if (rows_.Open("LOGGERS", ado::adOpenStatic, ado::adLockReadOnly, ado::adCmdUnknown) == 0) {
    rows_.CloseRecordset();
    return 0;
  }
  if (!(access & kWrite)) {
    SetError(catalog_.GetLastErrorText(), "CAN'T OPEN LOGGERS TABLE");
    return 0;
  }
  // The datetime form is tried first and the date form second, so an engine that rejects one of
  // the two column types can still take the other.
  bool made = catalog_.ExecuteSql(
                  "CREATE TABLE LOGGERS (sLoggerName char(255), nLoggerSequence integer, dStartTime datetime,dStopTime "
                  "datetime, bCompleted integer, sTablePrefix char(255), sHeader char(255), bTagColumns integer, "
                  "bRowsPerChannel integer, bDST integer, nTimeZone integer,bSigChange integer, sTriggerPrefix "
                  "char(2), nTriggerNumber integer,sLagPrefix char(2), nLagNumber integer, dTextTime datetime)") == 0 ||
              catalog_.ExecuteSql(
                  "CREATE TABLE LOGGERS (sLoggerName char(255), nLoggerSequence integer, dStartTime date,dStopTime "
                  "date, bCompleted integer, sTablePrefix char(255), sHeader char(255), bTagColumns integer, "
                  "bRowsPerChannel integer, bDST integer, nTimeZone integer,bSigChange integer, sTriggerPrefix "
                  "char(2), nTriggerNumber integer,sLagPrefix char(2), nLagNumber integer, dTextTime date)") == 0;
  // Neither creation succeeded, so the open is retried and a LOGGERS table that exists by now is
  // accepted.
  if (!made) {
    if (rows_.Open("LOGGERS", ado::adOpenStatic, ado::adLockReadOnly, ado::adCmdUnknown) != 0) {
      SetError(catalog_.GetLastErrorText(), "CAN'T CREATE LOGGERS TABLE");
      return -1;
    }
    rows_.CloseRecordset();
    return 0;
  }
  // The primary key makes a second row with the same logger name and sequence fail. A failure to
  // add the key is ignored.
  catalog_.ExecuteSql("ALTER TABLE LOGGERS ADD CONSTRAINT PK PRIMARY KEY (sLoggerName, nLoggerSequence)");
  // On a Jet connection a freshly made LOGGERS is followed by a 5000 ms wait through Sleep, so a
  // replaced sleeper changes this wait.
  if (StartsNoCase(connection_, "PROVIDER=MICROSOFT.JET.OLEDB")) Sleep(5000);
  loggersCreated_ = true;
  return 0;
}

// After the first index that cannot be made, this collection attempts no further index, and an
// index failure never fails a run.
bool CLogDbCollection::TryIndex(const std::string& sql) {
  if (!makeIndexes_) return false;
  if (catalog_.ExecuteSql(sql.c_str()) != 0) makeIndexes_ = false;
  return makeIndexes_;
}

void CLogDbCollection::DropTable(const char* prefix, const char* table) {
  std::string sql = std::string("DROP TABLE ") + prefix + table;
  catalog_.ExecuteSql(sql.c_str());
}

// Answers 0 when no LOGGERS row has this table prefix, 1 when one has, and -1 when the query or
// the end test fails.
int CLogDbCollection::RowNamesPrefix(const std::string& prefix) {
  std::string sql = "select nLoggerSequence from LOGGERS where sTablePrefix = '" + Quote(prefix.c_str()) + "'";
  if (rows_.Open(sql.c_str(), ado::adOpenStatic, ado::adLockReadOnly, ado::adCmdUnknown) != 0) return -1;
  short eof = -1;
  int rc = rows_.IsEOF(&eof) == 0 ? (eof ? 0 : 1) : -1;
  rows_.CloseRecordset();
  return rc;
}

bool CLogDbCollection::MakeChannelsTable(const std::string& prefix, const std::string& sql) {
  // A prefix a LOGGERS row names is a run's, whether or not its tables
  // are there.
  if (RowNamesPrefix(prefix) != 0) return false;
  // The tables of the prefix's names that exist, with their columns: a
  // table that opens with columns is there.
  std::vector<std::string> found;
  // Each table is probed with a WHERE 1=0 select, which gives its columns without reading any row.
  for (const char* kind : {"CHANNELS", "DATA", "TEXT"}) {
    const std::string table = prefix + kind;
    if (rows_.Open(("SELECT * FROM " + table + " WHERE 1=0").c_str(), ado::adOpenStatic, ado::adLockReadOnly,
                   ado::adCmdUnknown) != 0)
      continue;
    std::vector<std::string> columns;
    if (ado::Recordset* r = rows_.recordset())
      for (size_t i = 0; i < r->FieldCount(); ++i) columns.push_back(r->FieldName(i));
    rows_.CloseRecordset();
    if (columns.empty()) continue;  // no table has no column
    // Another application's table of this name is never taken nor dropped.
    if (!LogDb_IsRunTable(kind, columns)) return false;
    found.push_back(kind);
  }
  // What a killed creator left: no row names it and no creator is at work
  // on it (the caller holds the run lock).
  for (const std::string& kind : found)
    if (catalog_.ExecuteSql(("DROP TABLE " + prefix + kind).c_str()) != 0) return false;
  // The new CHANNELS table is made only after every leftover table of the prefix has been dropped.
  // Any drop that fails leaves the prefix unused.
  return catalog_.ExecuteSql(sql.c_str()) == 0;
}

// With backslash escapes the lock is the server's, asked through LogDb_RunLockSql, and only a
// returned value of 1 counts as held. For a Jet or SQLite file it is an flock on a file beside the
// database. Other providers, and a file provider without a data source, go on without a lock.
bool CLogDbCollection::LockRuns(const std::string& base) {
  if (backslashEscapes_) {
    // MariaDB: the server's lock, held by the row accessor's connection.
    if (rows_.Open(LogDb_RunLockSql(Quote(base.c_str()), kRunLockSeconds).c_str(), ado::adOpenStatic,
                   ado::adLockReadOnly, ado::adCmdUnknown) != 0) {
      SetError(rows_.GetLastErrorText(), "CAN'T CREATE CHANNELS TABLE");
      return false;
    }
    ado::Variant v;
    int64_t held = 0;
    if (rows_.GetFieldValue(0, &v) == 0 && !v.IsNull()) {
      try {
        held = v.AsInt();
      } catch (const ado::ComError&) {
      }
    }
    rows_.CloseRecordset();
    if (held != 1) {
      SetError(("another writer is creating a run of " + base).c_str(), "CAN'T CREATE CHANNELS TABLE");
      return false;
    }
    runLockServer_ = true;
    return true;
  }
  ado::ConnectionString cs(connection_);
  const std::string provider = cdxtext::Upper(cs.Get({"Provider"}));
  if (provider != "MICROSOFT.JET.OLEDB.4.0" && provider != "SQLITE") return true;
  const std::string file = cs.Get({"Data Source", "DataSource", "Database"});
  if (file.empty()) return true;
  // The lock file beside the database, made as the database's folder
  // allows (umask); never through a link.
  const std::string lockPath = file + "-runlock";
  int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  // A lock file that cannot be opened for writing is opened read-only, and flock can still lock
  // it.
  if (fd < 0) fd = open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    SetError(("the run lock " + lockPath + ": " + strerror(errno)).c_str(), "CAN'T CREATE CHANNELS TABLE");
    return false;
  }
  struct stat st;
  // Anything other than a regular file, such as a folder of that name, is refused.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    SetError(("the run lock " + lockPath + " is not a file").c_str(), "CAN'T CREATE CHANNELS TABLE");
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRunLockSeconds);
  // Non-blocking attempts repeat every 5 ms until kRunLockSeconds have passed. An interrupted
  // attempt is retried, and any other error gives up at once.
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
      close(fd);
      SetError(("another writer is creating a run of " + base + " (" + lockPath + ")").c_str(),
               "CAN'T CREATE CHANNELS TABLE");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  runLockFd_ = fd;
  return true;
}

// Undoes whichever of the two locks LockRuns took, and does nothing when neither is held.
void CLogDbCollection::UnlockRuns(const std::string& base) {
  if (runLockServer_) {
    if (rows_.Open(LogDb_RunUnlockSql(Quote(base.c_str())).c_str(), ado::adOpenStatic, ado::adLockReadOnly,
                   ado::adCmdUnknown) == 0)
      rows_.CloseRecordset();
    runLockServer_ = false;
  }
  if (runLockFd_ >= 0) {
    close(runLockFd_);  // lets the flock go
    runLockFd_ = -1;
  }
}

CLogStore* CLogDbCollection::CreateLogW(const int32_t* start, int barePrefix, int unused, LogHeader* header,
                                        const char16_t*, int saveConfig, const char* server, int datePrefix,
                                        ChannelConfig** channels) {
  // The text argument is dropped and nullptr passed on, so a run made this way has no TEXT table.
  return CreateLog(start, barePrefix, unused, header, nullptr, saveConfig, server, datePrefix, channels);
}

// Chooses a new run's table prefix and makes its CHANNELS table: the bare
// prefix when asked (and free), else the start date when asked, else the
// next free counter. False (the error set) when no form can be made.
bool CLogDbCollection::MakeRunChannelsTable(const LogHeader* header, const int32_t* start, int barePrefix,
                                            int datePrefix, int32_t counter, std::string* prefixOut,
                                            int32_t* sequenceOut) {
  // The base is the name prefix when one is set, else the logger name, with "_" added and then
  // made an SQL name.
  std::string base = std::string(namePrefix2_[0] ? namePrefix2_ : loggerName_) + "_";
  LogDb_MakeSqlName(&base);
  int32_t startSeconds = start ? *start : header->start.seconds;
  std::string& prefix = *prefixOut;
  int32_t& sequence = *sequenceOut;
  sequence = counter;
  auto channelsSql = [](const std::string& p) {
    return "CREATE TABLE " + p +
           "CHANNELS (nBlock int, sPrefix char(2), nChannelNumber integer, sSource char(32), sTag char(32), "
           "sDescription char(32), nType int,sUnits char(12), fMinScale real, fMaxScale real, sLowStateDesc char(32), "
           "sHighStateDesc char(32), sColumnName char(32), bLag integer)";
  };
  bool made = false;
  // The bare prefix is tried only when a name prefix is set, or for the logger's first counted run
  // (counter 1).
  if (barePrefix && (namePrefix2_[0] || counter == 1)) {
    prefix = base;
    made = MakeChannelsTable(prefix, channelsSql(prefix));
  }
  if (!made && datePrefix) {
    const struct tm* f = Time_GmTime(startSeconds);
    char date[40];
    snprintf(date, sizeof date, "%04d%02d%02d_", f ? f->tm_year + 1900 : 1970, f ? f->tm_mon + 1 : 1,
             f ? f->tm_mday : 1);
    prefix = base + date;
    made = MakeChannelsTable(prefix, channelsSql(prefix));
    // A date run's sequence is year*10000+month*100+day, or 19700101 when the time cannot be
    // split.
    if (made) sequence = int32_t(f ? (f->tm_year + 1900) * 10000 + (f->tm_mon + 1) * 100 + f->tm_mday : 19700101);
  }
  // The counter form. A number whose tables are left and cannot be
  // removed is passed over: a crash never stops the logger's next run.
  constexpr int kNumbersTried = 10;
  // Up to ten counters are tried, starting from the next one: counter 7 gives the prefix
  // <base>00000007_, and when that cannot be made, 8 follows.
  for (int tried = 0; !made && tried < kNumbersTried; ++tried, ++counter) {
    char number[24];
    snprintf(number, sizeof number, "%08d_", counter);
    prefix = base + number;
    sequence = counter;
    made = MakeChannelsTable(prefix, channelsSql(prefix));
  }
  if (!made) {
    SetError(catalog_.GetLastErrorText(), "CAN'T CREATE CHANNELS TABLE");
    return false;
  }
  return true;
}

// The channel columns of a run's data table, each ", <name> <type> NULL"
// (LL and LV first for a significant-change run). False (the error set)
// when a block's records cannot be had or two columns share a name.
bool CLogDbCollection::DataColumns(const LogHeader* header, ChannelConfig** channels, const char* server,
                                   const std::string& digitalType, std::string* columnsOut) {
  std::string& columns = *columnsOut;
  columns = header->significantChange ? ",LL integer, LV float NULL" : "";
  std::vector<std::string> names;
  // Blocks beyond kLogMaxBlocks are ignored, as are blocks with no stored channel.
  int blocks = std::min<int>(header->blockCount, kLogMaxBlocks);
  for (int b = 0; b < blocks; ++b) {
    const LogBlockDescriptor& d = header->blocks[b];
    const LogDbBlockChannels kept = LogDb_StoredChannels(d);
    const int n = kept.count;
    if (n == 0) continue;
    // Another computer's channels have their records (and so their tags)
    // asked of its central server only when the run keeps tag columns;
    // otherwise every column is REAL.
    std::vector<ChannelConfig> records;
    // Answers -1 when the channels cannot be found, -2 on another failure and 1 when records were
    // filled. With any other answer the block has no records, so every one of its columns is REAL.
    int got = Log_BlockChannelConfigs(d, channels ? channels[b] : nullptr, server, header->tagColumns != 0, &records);
    if (got == -1) {
      SetError("", "CAN'T FIND CHANNELS");
      return false;
    }
    if (got == -2) {
      SetError(catalog_.GetLastErrorText(), "CAN'T CREATE DATA TABLE");
      return false;
    }
    const bool haveRecords = got == 1;
    for (int k = 0; k < n; ++k) {
      // The records are indexed from kept.skip and the channel numbers from kept.first, both
      // offset by k.
      const ChannelConfig* c = haveRecords ? &records[size_t(kept.skip + k)] : nullptr;
      std::string name = LogDb_ChannelColumnName(d, kept.first + k, c, header->tagColumns != 0);
      // Database engines compare column names without case.
      for (const std::string& other : names) {
        if (strcasecmp(other.c_str(), name.c_str()) == 0) {
          std::string summary = "DUPLICATE COLUMN " + name;
          SetError("", summary.c_str());
          return false;
        }
      }
      names.push_back(name);
      // Only a channel whose record is digital gets digitalType; every other channel is REAL.
      std::string type = c && Chan_IsDigital(c->Type) ? digitalType : "REAL";
      columns += ", " + LogDb_QuoteName(name, backslashEscapes_) + " " + type + " NULL";
    }
  }
  return true;
}

CLogStore* CLogDbCollection::CreateLog(const int32_t* start, int barePrefix, int, LogHeader* header, const char* text,
                                       int, const char* server, int datePrefix, ChannelConfig** channels) {
  if (!header) return nullptr;
  // The run's location carries the logger name as a ';' field: a name
  // holding ';' would make a run that OpenLog never finds again.
  if (std::strchr(loggerName_, ';')) {
    SetError((std::string("Invalid name, Logger ") + loggerName_ + ": ';' ends a field of the log's location").c_str(),
             "Invalid name");
    plat::Fail(plat::kErrInvalidName);
    return nullptr;
  }
  std::string digitalType;
  LogDb_DigitalColumnType(&digitalType);
  // The run's number, tables and LOGGERS row are one step among the
  // logger's writers: two never share a number or a prefix.
  std::string base = std::string(namePrefix2_[0] ? namePrefix2_ : loggerName_) + "_";
  LogDb_MakeSqlName(&base);
  // A lock that cannot be had fails the creation with the error already set. The lock is released
  // whether or not the run was made.
  if (!LockRuns(base)) return nullptr;
  CLogStore* store = CreateLogLocked(start, barePrefix, header, text, server, datePrefix, channels, digitalType);
  UnlockRuns(base);
  return store;
}

CLogStore* CLogDbCollection::CreateLogLocked(const int32_t* start, int barePrefix, LogHeader* header, const char* text,
                                             const char* server, int datePrefix, ChannelConfig** channels,
                                             const std::string& digitalType) {
  // The next counter (date runs, 19000101 and on, never count).
  std::string sql = "select nLoggerSequence from LOGGERS where sLoggerName = '" + Quote(loggerName_) +
                    "' AND nLoggerSequence < 19000101 order by nLoggerSequence Desc";
  if (rows_.Open(sql.c_str(), ado::adOpenStatic, ado::adLockReadOnly, ado::adCmdUnknown) != 0) {
    SetError(rows_.GetLastErrorText(), "CAN'T FIND LOGGER");
    return nullptr;
  }
  // Rows come highest first, so the first one gives the next counter: rows 5 and 3 give 6. No row,
  // or a value that is not a number, leaves the counter at 1.
  int32_t counter = 1;
  ado::Variant v;
  if (rows_.GetFieldValue(0, &v) == 0 && !v.IsNull()) {
    try {
      counter = int32_t(v.AsInt()) + 1;
    } catch (const ado::ComError&) {
    }
  }
  rows_.CloseRecordset();

  std::string prefix;
  int32_t sequence = 0;
  if (!MakeRunChannelsTable(header, start, barePrefix, datePrefix, counter, &prefix, &sequence)) return nullptr;
  const char* p = prefix.c_str();
  TryIndex("CREATE INDEX CH ON " + prefix + "CHANNELS (sPrefix, nChannelNumber)");

  std::string columns;
  if (!DataColumns(header, channels, server, digitalType, &columns)) {
    DropTable(p, "CHANNELS");
    return nullptr;
  }
  // The heads are tried in order until one is accepted: varchar text with datetime, then char
  // text, then date for the time column.
  static const char* const heads[] = {
      "CREATE TABLE %sDATA (DT datetime, MS integer, TX varchar(255) NULL",
      "CREATE TABLE %sDATA (DT datetime, MS integer, TX char(255) NULL",
      "CREATE TABLE %sDATA (DT date, MS integer, TX char(255) NULL",
  };
  bool data = false;
  for (const char* head : heads) {
    std::string h = head;
    h.replace(h.find("%s"), 2, prefix);
    // Each head gets the channel columns and the closing TP column, for example the head + ", T1
    // REAL NULL" + ", TP float NULL)".
    if (catalog_.ExecuteSql((h + columns + ", TP float NULL)").c_str()) == 0) {
      data = true;
      break;
    }
  }
  if (!data) {
    SetError(catalog_.GetLastErrorText(), "CAN'T CREATE DATA TABLE");
    DropTable(p, "CHANNELS");
    return nullptr;
  }
  TryIndex("CREATE INDEX TM ON " + prefix + "DATA (DT, MS)");
  TryIndex("CREATE INDEX DT ON " + prefix + "DATA (DT)");
  TryIndex("CREATE INDEX MS ON " + prefix + "DATA (MS)");
  TryIndex("CREATE INDEX TX ON " + prefix + "DATA (TX)");
  // A TEXT table is made only when text is given, even if that text is empty.
  bool hasText = text != nullptr;
  if (hasText && catalog_.ExecuteSql(("CREATE TABLE " + prefix + "TEXT (TX char(255))").c_str()) != 0) {
    SetError(catalog_.GetLastErrorText(), "CAN'T CREATE TEXT TABLE");
    DropTable(p, "CHANNELS");
    DropTable(p, "DATA");
    return nullptr;
  }
  // From here on, a failure drops every table this call made.
  CLogDbStore* store = new (std::nothrow) CLogDbStore();
  if (!store || store->CreateInDatabase(connection_, p, loggerName_, sequence, header, text, server, channels) != 0) {
    if (store)
      SetError(store->GetErrorDetail(), "CAN'T CONNECT TO DATABASE");
    else
      SetError("", "CAN'T ALLOCATE MEMORY");
    delete store;
    if (hasText) DropTable(p, "TEXT");
    DropTable(p, "CHANNELS");
    DropTable(p, "DATA");
    return nullptr;
  }
  // Replication is set up only after the store exists, with the text flag saying whether a TEXT
  // table was made.
  if (replicate_) SetUpReplication(p, sequence, hasText ? 1 : 0, 0);
  return store;
}

// Tables go in the order TEXT, DATA, CHANNELS; a run without a TEXT table only fails that first
// DROP.
void CLogDbCollection::DropRun(const char* tablePrefix) {
  if (!tablePrefix) return;
  if (replicate_) TearDownReplication(tablePrefix);
  std::string p = tablePrefix;
  catalog_.ExecuteSql(("DROP TABLE " + p + "TEXT").c_str());
  bool dataDropped = catalog_.ExecuteSql(("DROP TABLE " + p + "DATA").c_str()) == 0;
  catalog_.ExecuteSql(("DROP TABLE " + p + "CHANNELS").c_str());
  // The row goes with the data table, whether or not the run had a text
  // table: a row without its tables would be listed as a run.
  if (!dataDropped) return;
  // Only the first LOGGERS row with this prefix is deleted.
  std::string sql = "select * from LOGGERS where sTablePrefix = '" + Quote(tablePrefix) + "'";
  if (rows_.Open(sql.c_str(), ado::adOpenStatic, ado::adLockOptimistic, ado::adCmdUnknown) == 0) {
    short eof = -1;
    if (rows_.IsEOF(&eof) == 0 && !eof) rows_.Delete();
    rows_.CloseRecordset();
  }
}

int CLogDbCollection::HasRunWithPrefix(int first, const char* tablePrefix) const {
  if (!tablePrefix) return 0;
  // A negative start counts from 0, and the search covers runs_ from there to its end.
  for (size_t i = size_t(std::max(first, 0)); i < runs_.size(); ++i)
    if (strcmp(runs_[i].tablePrefix, tablePrefix) == 0) return 1;
  return 0;
}

// With cut 1000, a run from 100 to 500 is dropped, a run from 800 to 1200 loses its records before
// 1000 and keeps the rest, and a run from 1100 to 1300 is left alone. Unfinished runs, whose stop
// FindFirst set to 0, are never touched.
void CLogDbCollection::DeleteBefore(const int32_t* seconds) {
  if (!seconds) return;
  int32_t cut = *seconds;
  if (!FindFirst(nullptr)) return;
  // runs_ is emptied before the walk, so a later FindNext answers no run; the copy drives the
  // loop.
  std::vector<RunEntry> runs = runs_;
  runs_.clear();
  cursor_ = 0;
  for (const RunEntry& r : runs) {
    if (r.stop.seconds == 0) continue;
    if (r.start.seconds < cut && r.stop.seconds < cut) {
      DropRun(r.tablePrefix);
      continue;
    }
    if (!(r.start.seconds <= cut && r.stop.seconds >= cut)) continue;
    char name[32];
    snprintf(name, sizeof name, "LoggerSeq=%08d", r.sequence);
    // The run is opened by its sequence name, in the same form that FindNext gives.
    CLogStore* store = OpenLog(name, 0xC0000000u);
    if (!store) continue;
    TimeStamp to{cut, 0, 0};
    store->DeleteRecords(nullptr, &to);
    LogHeader h;
    // A header that cannot be read, lacks the marker, or has a zero start or stop leaves the store
    // closed and discarded, with the records already deleted and the header untouched.
    if (store->ReadHeader(&h) != 0 || h.marker != kLogHeaderMarker || h.start.seconds == 0 || h.stop.seconds == 0) {
      store->Close();
      store->Destroy(1);
      continue;
    }
    if (h.recordCount > 0) {
      std::vector<uint8_t> rec(std::max<uint32_t>(h.recordLength, 18));
      // The first remaining record supplies the new start: its four bytes at offset 4 are taken as
      // the start seconds.
      if (store->ReadLog(0, &h, rec.data(), int(rec.size()), 0, nullptr, nullptr, 1, 0) == 0) {
        int32_t first;
        memcpy(&first, rec.data() + 4, 4);
        h.start.seconds = first;
        // The trimmed run is still a finished one.
        store->WriteHeader(&h, 1);
      }
      int32_t start = h.start.seconds, stop = h.stop.seconds;
      // CloseLog with a start keeps the run's tables.
      CloseLog(store, &start, &stop, 0);
      store->Destroy(1);
    } else {
      // A run left with no record loses its tables and its LOGGERS row through DropRun.
      store->Close();
      store->Destroy(1);
      DropRun(r.tablePrefix);
    }
  }
}

// Fills runs_ newest first. Answers 0 for no run or a failed query, and 1 for at least one run,
// even when reading stopped early.
int CLogDbCollection::FindFirst(int* nameSize) {
  runs_.clear();
  cursor_ = 0;
  if (nameSize) *nameSize = 20;
  std::string sql =
      "select nLoggerSequence, dStartTime, dStopTime, bCompleted, sTablePrefix from LOGGERS where sLoggerName = '" +
      Quote(loggerName_) + "' order by dStartTime Desc";
  if (rows_.Open(sql.c_str(), ado::adOpenStatic, ado::adLockReadOnly, ado::adCmdUnknown) != 0) return 0;
  long count = 0;
  if (rows_.GetRecordCount(&count) != 0) return 0;
  // A negative count means the provider cannot tell, so the rows are walked and counted.
  if (count < 0) {
    count = 0;
    short eof = 0;
    if (rows_.MoveFirst() == 0) {
      while (rows_.IsEOF(&eof) == 0 && !eof) {
        ++count;
        if (rows_.MoveNext() != 0) break;
      }
    }
  }
  if (count == 0) {
    rows_.CloseRecordset();
    return 0;
  }
  if (rows_.MoveFirst() == 0) {
    for (long i = 0; i < count; ++i) {
      RunEntry e{};
      ado::Variant v;
      if (rows_.GetFieldValue(0, &v) != 0) break;
      try {
        e.sequence = int32_t(v.AsInt());
      } catch (const ado::ComError&) {
      }
      // Only date values are converted; any other value leaves the time at 0.
      if (rows_.GetFieldValue(1, &v) == 0 && v.vt == ado::VT_DATE) e.start.seconds = int32_t(DbDateToSeconds(v.d));
      if (rows_.GetFieldValue(2, &v) == 0 && v.vt == ado::VT_DATE) e.stop.seconds = int32_t(DbDateToSeconds(v.d));
      if (rows_.GetFieldValue(3, &v) == 0) {
        int64_t completed = 0;
        try {
          completed = v.IsNull() ? 0 : v.AsInt();
        } catch (const ado::ComError&) {
        }
        // An incomplete run, or one with a null bCompleted, gets stop 0, and DeleteBefore skips
        // such runs.
        if (completed == 0) e.stop.seconds = 0;
      }
      if (rows_.GetFieldValue(4, &v) == 0)
        Copy(e.tablePrefix, sizeof e.tablePrefix, LogDb_FirstWord(TextOf(v), 255).c_str());
      runs_.push_back(e);
      if (rows_.MoveNext() != 0) break;
    }
  }
  rows_.CloseRecordset();
  return 1;
}

int CLogDbCollection::FindNext(char* name, TimeStamp* start, TimeStamp* stop) {
  // At the end the list is cleared, the last error is reset and 0 is answered.
  if (cursor_ >= runs_.size()) {
    runs_.clear();
    cursor_ = 0;
    plat::SetLastError(0);
    return 0;
  }
  const RunEntry& e = runs_[cursor_++];
  // Sequence 42 gives LoggerSeq=00000042, 18 characters; snprintf cuts at the 20 bytes reported as
  // nameSize.
  if (name) snprintf(name, 20, "LoggerSeq=%08d", e.sequence);
  if (start) *start = e.start;
  if (stop) *stop = e.stop;
  return 1;
}

int CLogDbCollection::FindNewest(char* name, int* nameSize, TimeStamp* start, TimeStamp* stop, int anyPrefix) {
  if (nameSize) *nameSize = 20;
  if (!FindFirst(nullptr)) {
    runs_.clear();
    return 0;
  }
  // A run of this name prefix has the table prefix "<name prefix>_..." made
  // an SQL name: name prefix "A" is not a prefix of the runs of "AB".
  std::string want = namePrefix2_;
  if (!want.empty()) want += "_";
  LogDb_MakeSqlName(&want);
  for (const RunEntry& e : runs_) {
    // runs_ is newest first, so the first match is the newest run. With anyPrefix, or with no name
    // prefix, the newest run of all is taken.
    if (!anyPrefix && !want.empty() && strncasecmp(e.tablePrefix, want.c_str(), want.size()) != 0) continue;
    if (name) snprintf(name, 20, "LoggerSeq=%08d", e.sequence);
    if (start) *start = e.start;
    if (stop) *stop = e.stop;
    runs_.clear();
    cursor_ = 0;
    return 1;
  }
  runs_.clear();
  cursor_ = 0;
  return 0;
}

CLogStore* CLogDbCollection::OpenLog(const char* name, uint32_t access) {
  CLogDbStore* store = new (std::nothrow) CLogDbStore();
  if (!store) {
    SetError("", "CAN'T ALLOCATE MEMORY");
    return nullptr;
  }
  // The location is the connection string, then ;LoggerName=<logger>;, then the run name, the same
  // form that MakeLogPath builds.
  std::string location = std::string(connection_) + ";LoggerName=" + loggerName_ + ";" + (name ? name : "");
  if (store->Open(nullptr, location.c_str(), access) != 0) {
    SetError(store->GetErrorDetail(), store->GetErrorSummary());
    delete store;
    return nullptr;
  }
  return store;
}

int CLogDbCollection::UseforLogging(CLogStore* store, LogHeader* header, const char*, int, int) {
  return store ? store->OpenForAppend(header) : -1;
}

int CLogDbCollection::CloseLog(CLogStore* store, const int32_t* start, const int32_t*, int) {
  CLogDbStore* db = dynamic_cast<CLogDbStore*>(store);
  // A store of another kind is only closed, and a null store answers 0.
  if (!db) return store ? store->Close() : 0;
  char prefix[CLogDbStore::kMaxName];
  db->GetTablePrefix(prefix, nullptr);
  // The table prefix is taken before the store closes so that the run can be dropped afterwards.
  db->Close();
  // A run is discarded when it has no start; a run without a stop is an
  // unfinished one and keeps its data.
  if (!start && prefix[0]) DropRun(prefix);
  return 0;
}

void CLogDbCollection::MakeLogPath(const char* name, char* path, int* size) {
  std::string p = std::string(connection_) + ";LoggerName=" + loggerName_ + ";" + (name ? name : "");
  if (path) memcpy(path, p.c_str(), p.size() + 1);
  // The size counts the 12 characters of ;LoggerName=, the ; before the run name and the
  // terminator: 14 beyond the three texts.
  if (size) *size = int(strlen(connection_) + strlen(loggerName_) + strlen(name ? name : "") + 14);
}

// The answer lives in a static buffer that the next call overwrites.
const char* CLogDbCollection::ResolveDbLogName(const char* location) {
  static char buffer[1288];
  buffer[0] = '\0';
  if (!location || strlen(location) > 1284) return buffer;
  char copy[1289];
  Copy(copy, sizeof copy, location);
  long seq;
  {
    char probe[1289];
    Copy(probe, sizeof probe, location);
    // A location that already names a run (LoggerSeq) is answered unchanged.
    if (TakeLoggerSeq(probe, &seq) || strcasestr(location, ";LoggerSeq=")) {
      Copy(buffer, sizeof buffer, location);
      return buffer;
    }
  }
  char name[kMaxName + 1];
  int size = kMaxName + 1;
  if (!TakeLoggerName(copy, &size, name)) return buffer;
  CLogDbCollection c;
  char log[32];
  // The access lacks the kWrite bit, so this probe opens the database but never creates folders,
  // the database or LOGGERS. The newest run of any name prefix counts.
  if (c.Open(copy, "", name, "", 0x80000000u) != 0 || !c.FindNewest(log, nullptr, nullptr, nullptr, 1)) return buffer;
  // The result must fit: a location near the limit gives "".
  if (FormatBounded(buffer, sizeof buffer, "%s;LoggerName=%s;%s", copy, name, log) < 0) buffer[0] = '\0';
  return buffer;
}
