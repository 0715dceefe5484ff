// The MariaDB log collection: the runs of one logger in a MariaDB database.
// g++ 12 at -O2 warns falsely (-Wrestrict) on string concatenations.
#pragma GCC diagnostic ignored "-Wrestrict"
#include "logdb/mariadbcollection.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>

#include "cdxlib/records/chanconfig.h"
#include "cdxlib/sys/logicaldirs.h"
#include "cdxlib/sys/textutil.h"
#include "cdxlib/sys/timestamp.h"
#include "logdata/logkinds.h"
#include "logdata/logstatus.h"
#include "logdb/dbnames.h"
#include "logdb/mariadbconn.h"
#include "logdb/mariadbstore.h"
#include "platform/error.h"

namespace {

// The table of runs, one row per run. It holds the logger name, the sequence number, start and
// stop times, a completion flag, and the table prefix that names the run's CHANNELS, DATA and TEXT
// tables.
constexpr const char* kCreateLoggers =
    "CREATE TABLE LOGGERS (sLoggerName char(255), nLoggerSequence integer, dStartTime datetime,dStopTime datetime, "
    "bCompleted integer, sTablePrefix char(255), sHeader char(255), bTagColumns integer, bRowsPerChannel integer, "
    "bDST integer, nTimeZone integer,bSigChange integer, sTriggerPrefix char(2), nTriggerNumber integer,sLagPrefix "
    "char(2), nLagNumber integer, dTextTime datetime)";

// %s takes the run's table prefix, so each run has its own channel list.
constexpr const char* kCreateChannels =
    "CREATE TABLE %sCHANNELS (nBlock int, sPrefix char(2), nChannelNumber integer, sSource char(32), sTag char(32), "
    "sDescription char(32), nType int,sUnits char(12), fMinScale real, fMaxScale real, sLowStateDesc char(32), "
    "sHighStateDesc char(32), sColumnName char(32), bLag integer)";

// The server's error number for CREATE TABLE of a name that already exists. Open and
// MakeChannelsTable treat it apart from other failures.
constexpr unsigned kErrTableExists = 1050;

// Fills the one %s of format with a. The buffer is the format's length plus the argument's plus
// one for the terminator. The two characters of %s are themselves dropped, so the result fits.
std::string Format(const char* format, const std::string& a) {
  std::vector<char> out(strlen(format) + a.size() + 1);
  snprintf(out.data(), out.size(), format, a.c_str());
  return out.data();
}

// Returns the text without trailing blanks. A null column gives an empty string.
std::string Trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Its constructor runs when the program's static objects are initialized, so linking this file in
// registers the MariaDB kind.
struct Registrar {
  Registrar() { RegisterMariaDbLogKind(); }
} g_registrar;

// The DATA table's columns after TX: LL and LV with significant change,
// then ", <name> <type> NULL" for each channel. False, with the name in
// *duplicate, when two columns would have one name.
bool DataColumns(const LogHeader& h, const std::vector<std::vector<ChannelConfig>>& recs,
                 const std::string& digitalType, std::string* columns, std::string* duplicate) {
  // DATA's own columns DT, MS, TX and TP are taken from the start, so no channel column may use
  // their names.
  std::set<std::string> names = {"DT", "MS", "TX", "TP"};
  // With significant change, LL and LV come before every channel column, and their names are taken
  // too.
  if (h.significantChange) {
    *columns = ",LL integer, LV float NULL";
    names.insert({"LL", "LV"});
  }
  return mdb::ForEachChannelColumn(h, recs, [&](int, int, const ChannelConfig& c, const std::string& name) {
    // Column names are compared whole and without case, as the server
    // compares them.
    std::string upper = name;
    for (char& ch : upper) ch = char(toupper(static_cast<unsigned char>(ch)));
    // Example: channels named Flow and FLOW both become FLOW here. The second insert fails,
    // *duplicate is that channel's name, and the walk stops.
    if (!names.insert(upper).second) {
      *duplicate = name;
      return false;
    }
    *columns += ", " + LogDb_QuoteName(name, true) + " " +
                (Chan_IsDigital(c.Type) ? digitalType : std::string("REAL")) + " NULL";
    return true;
  });
}

}  // namespace

// Returns null rather than throwing when memory runs out. The collection has no connection until
// Open.
CLogCollection* CreateMariaDbLogCollection() { return new (std::nothrow) CLogDbMySQLCollection(); }

void RegisterMariaDbLogKind() {
  RegisterLogStoreKind(kProviderMariaDb, CreateMariaDbLogStore, CreateMariaDbLogCollection);
}

CLogDbMySQLCollection::CLogDbMySQLCollection() = default;

// Closes the connection Open made, if any. Destroy may already have closed it and cleared conn_.
CLogDbMySQLCollection::~CLogDbMySQLCollection() {
  if (conn_) mysql_close(conn_);
}

// The connection is closed and conn_ nulled before the base Destroy, so the destructor does not
// close it a second time.
CLogCollection* CLogDbMySQLCollection::Destroy(int flags) {
  if (conn_) mysql_close(conn_);
  conn_ = nullptr;
  return CLogCollection::Destroy(flags);
}

// Keeps the last failure's texts, in fixed buffers of 31 and 1000 bytes, for GetErrorSummary and
// GetErrorDetail.
void CLogDbMySQLCollection::Fail(const char* summary, const std::string& detail) {
  cdxtext::Copy(summary_, sizeof summary_, summary);
  cdxtext::Copy(detail_, sizeof detail_, detail.c_str());
}

int CLogDbMySQLCollection::Open(const char* location, const char* directory, const char* loggerName,
                                const char* namePrefix, uint32_t access) {
  // The base class's checks come first. If they fail, nothing here is changed.
  if (CLogCollection::Open(location, directory, loggerName, namePrefix, access) != 0) return -1;
  access_ = access;
  // Names longer than kMaxName are refused with last error 0 and no failure text.
  if ((loggerName && strlen(loggerName) > size_t(kMaxName)) || (namePrefix && strlen(namePrefix) > size_t(kMaxName))) {
    plat::SetLastError(0);
    return -1;
  }
  if (!location || !*location) {
    Fail("NO CONNECTION STRING", "");
    return -1;
  }
  if (strlen(location) > size_t(kMaxLocation)) {
    Fail("CONNECTION STRING TOO LONG", "");
    plat::SetLastError(0);
    return -1;
  }
  // The location is kept whole, because OpenLog and MakeLogPath build each run's store location
  // from it.
  location_ = location;
  loggerName_ = loggerName ? loggerName : "";
  namePrefix2_ = namePrefix ? namePrefix : "";
  PublishLoggerStatus(location, "", NamePrefix());
  // Any earlier connection is dropped, so Open may be called again on the same collection.
  if (conn_) mysql_close(conn_);
  conn_ = nullptr;
  tablesKnown_ = false;
  mdb::Location loc;
  // ParseLocation gives null on success, or the failure text, which becomes the summary.
  if (const char* bad = mdb::ParseLocation(location, &loc)) {
    Fail(bad, "");
    return -1;
  }
  std::string error;
  conn_ = mdb::Connect(loc, &error);
  if (!conn_) {
    Fail("CAN'T CONNECT TO DATABASE", error);
    return -1;
  }
  // A reader stops here with its connection. Only a writer makes sure the LOGGERS table exists.
  if (!(access & kGenericWrite)) return 0;
  unsigned rc = mdb::Execute(conn_, kCreateLoggers);
  // An existing LOGGERS table counts as success. Any other error closes the connection, so the
  // collection reads as not open.
  if (rc != 0 && rc != kErrTableExists) {
    Fail("CAN'T CREATE LOGGERS TABLE", mysql_error(conn_));
    mysql_close(conn_);
    conn_ = nullptr;
    return -1;
  }
  tablesKnown_ = true;
  return 0;
}

// Loads all runs of the logger into runs_, newest start first, for FindNext. It returns 1 even
// when the logger has no runs, and 0 only when the query cannot run.
int CLogDbMySQLCollection::FindFirst(int* nameSize) {
  // A run name needs 19 bytes: "LoggerSeq=" (10 characters), 8 digits and the terminator.
  if (nameSize) *nameSize = 20;
  runs_.clear();
  next_ = 0;
  if (!conn_) {
    Fail("SELECT failed", "the collection is not open");
    return 0;
  }
  std::string sql = Format(
      "select nLoggerSequence, dStartTime, dStopTime, bCompleted, sTablePrefix from LOGGERS where sLoggerName = '%s' "
      "order by dStartTime Desc",
      mdb::Escape(conn_, loggerName_));
  mdb::Result r;
  if (r.Query(conn_, sql) != 0) {
    Fail("SELECT failed", mysql_error(conn_));
    return 0;
  }
  while (MYSQL_ROW row = r.Next()) {
    Run run{};
    // run is zero-initialized, so a start that is null or fails to parse stays 0.
    run.sequence = row[0] ? atoi(row[0]) : 0;
    mdb::ParseDateTime(row[1], &run.start.seconds);
    bool completed = row[3] && atoi(row[3]) != 0;
    // A run not yet completed keeps stop 0, and DeleteBefore never drops such a run.
    if (completed) mdb::ParseDateTime(row[2], &run.stop.seconds);
    run.prefix = Trimmed(row[4]);
    runs_.push_back(run);
  }
  return 1;
}

// Hands out runs_ in order, one per call. Past the end it clears the list, sets last error 0 and
// returns 0.
int CLogDbMySQLCollection::FindNext(char* name, TimeStamp* start, TimeStamp* stop) {
  if (next_ >= runs_.size()) {
    runs_.clear();
    next_ = 0;
    plat::SetLastError(0);
    return 0;
  }
  const Run& run = runs_[next_++];
  // Example: sequence 42 gives LoggerSeq=00000042.
  if (name) snprintf(name, 20, "LoggerSeq=%08d", run.sequence);
  if (start) *start = run.start;
  if (stop) *stop = run.stop;
  lastPrefix_ = run.prefix;
  return 1;
}

// Picks the newest run whose table prefix starts with the name prefix, raw or after MakeSqlName,
// ignoring case. anyPrefix or an empty name prefix accepts the newest run of any prefix.
int CLogDbMySQLCollection::FindNewest(char* name, int* nameSize, TimeStamp* start, TimeStamp* stop, int anyPrefix) {
  int size = 0;
  if (!FindFirst(&size)) return 0;
  std::string sanitized = namePrefix2_;
  mdb::MakeSqlName(&sanitized);
  int found = 0;
  for (const Run& run : runs_) {
    bool ok = anyPrefix || namePrefix2_.empty() ||
              strncasecmp(run.prefix.c_str(), namePrefix2_.c_str(), namePrefix2_.size()) == 0 ||
              strncasecmp(run.prefix.c_str(), sanitized.c_str(), sanitized.size()) == 0;
    if (!ok) continue;
    char n[24];
    snprintf(n, sizeof n, "LoggerSeq=%08d", run.sequence);
    // name must hold at least 19 bytes. *nameSize gets the length copied, terminator included.
    if (name) memcpy(name, n, strlen(n) + 1);
    if (nameSize) *nameSize = int(strlen(n) + 1);
    if (start) *start = run.start;
    if (stop) *stop = run.stop;
    lastPrefix_ = run.prefix;
    found = 1;
    break;
  }
  // The list is dropped either way, so a FindNext after FindNewest reports the end.
  runs_.clear();
  next_ = 0;
  return found;
}

// Drops TEXT, DATA and CHANNELS, then deletes the LOGGERS row. A run without TEXT just gets an
// ignored error from that statement. An empty prefix does nothing, so bare tables named TEXT or
// DATA are never touched.
void CLogDbMySQLCollection::DropRun(const std::string& prefix) {
  if (!conn_ || prefix.empty()) return;
  mdb::Execute(conn_, "DROP TABLE " + prefix + "TEXT");
  mdb::Execute(conn_, "DROP TABLE " + prefix + "DATA");
  mdb::Execute(conn_, "DROP TABLE " + prefix + "CHANNELS");
  mdb::Execute(conn_, Format("DELETE from LOGGERS where sTablePrefix = '%s'", mdb::Escape(conn_, prefix)));
}

// Drops completed runs that both started and stopped before the cutoff. Example: with the cutoff
// at 1000 s, a run from 100 to 900 is dropped, while one from 100 to 1200, or one still running
// (stop 0), is kept.
void CLogDbMySQLCollection::DeleteBefore(const int32_t* seconds) {
  if (!seconds) return;
  int size = 0;
  if (!FindFirst(&size)) return;
  // runs_ is emptied, so a later FindNext reports the end.
  std::vector<Run> runs = runs_;
  runs_.clear();
  for (const Run& run : runs)
    if (run.start.seconds < *seconds && run.stop.seconds != 0 && run.stop.seconds < *seconds) DropRun(run.prefix);
}

// Numbers of 19000101 and above are date numbers, so only counter numbers count. Example: rows 3,
// 7 and a date number give 8; with no counter row the result is 1.
int CLogDbMySQLCollection::NextSequence() {
  std::string sql = Format(
      "select nLoggerSequence from LOGGERS where sLoggerName = '%s' AND nLoggerSequence < 19000101 order by "
      "nLoggerSequence Desc",
      mdb::Escape(conn_, loggerName_));
  mdb::Result r;
  if (r.Query(conn_, sql) != 0) return -1;
  MYSQL_ROW row = r.Next();
  return row && row[0] ? atoi(row[0]) + 1 : 1;
}

int CLogDbMySQLCollection::RowNamesPrefix(const std::string& prefix) {
  mdb::Result r;
  if (r.Query(conn_,
              Format("select nLoggerSequence from LOGGERS where sTablePrefix = '%s'", mdb::Escape(conn_, prefix))) != 0)
    return -1;
  // Only whether a row exists matters.
  return r.Next() ? 1 : 0;
}

// The columns, in order, of each of the prefix's run tables that exists
// ("CHANNELS", "DATA", "TEXT" after the prefix); false when the server
// cannot say.
bool CLogDbMySQLCollection::PrefixTables(const std::string& prefix,
                                         std::vector<std::pair<std::string, std::vector<std::string>>>* tables) {
  tables->clear();
  const std::string p = mdb::Escape(conn_, prefix);
  mdb::Result r;
  // Reads from information_schema the column names of the three tables the prefix would give, in
  // the current database, ordered by table and then by column position.
  if (r.Query(conn_,
              "SELECT table_name, column_name FROM information_schema.columns WHERE table_schema = DATABASE() "
              "AND table_name IN ('" +
                  p + "CHANNELS', '" + p + "DATA', '" + p + "TEXT') ORDER BY table_name, ordinal_position") != 0)
    return false;
  while (MYSQL_ROW row = r.Next()) {
    // The schema compares names without case; a table is the prefix's
    // only when its name is the prefix's exactly.
    const std::string table = row[0] ? row[0] : "";
    if (table.compare(0, prefix.size(), prefix) != 0) continue;
    // What follows the prefix must be exactly CHANNELS, DATA or TEXT.
    const std::string kind = table.substr(prefix.size());
    if (kind != "CHANNELS" && kind != "DATA" && kind != "TEXT") continue;
    // Rows come grouped by table, so a new entry starts whenever the table changes.
    if (tables->empty() || tables->back().first != kind) tables->push_back({kind, {}});
    tables->back().second.push_back(row[1] ? row[1] : "");
  }
  return true;
}

// Example: a prefix with no LOGGERS row, whose leftover CHANNELS and DATA tables pass
// LogDb_IsRunTable, has both tables dropped and CHANNELS made again, giving kMade.
CLogDbMySQLCollection::Made CLogDbMySQLCollection::MakeChannelsTable(const std::string& prefix, std::string* error) {
  // A prefix that a LOGGERS row names is a run's, whether or not its
  // tables are there.
  const int named = RowNamesPrefix(prefix);
  if (named < 0) {
    *error = mysql_error(conn_);
    return Made::kFailed;
  }
  if (named > 0) {
    *error = "a run holds the table prefix " + prefix;
    return Made::kTaken;
  }
  // Tables of the prefix that no row names: a creator killed before its
  // row left them (the caller holds the run lock, so no creator is at work
  // on them), or another application made them. Only the first are swept.
  std::vector<std::pair<std::string, std::vector<std::string>>> tables;
  if (!PrefixTables(prefix, &tables)) {
    *error = mysql_error(conn_);
    return Made::kFailed;
  }
  // Every table is checked before any is dropped, so one foreign table leaves them all in place.
  for (const auto& t : tables) {
    if (!LogDb_IsRunTable(t.first, t.second)) {
      *error = "the table " + prefix + t.first + " is not a run's";
      return Made::kTaken;
    }
  }
  // A drop that fails makes only this prefix unusable. The caller moves on to another number.
  for (const auto& t : tables) {
    if (mdb::Execute(conn_, "DROP TABLE " + prefix + t.first) != 0) {
      *error = mysql_error(conn_);
      return Made::kTaken;
    }
  }
  const unsigned rc = mdb::Execute(conn_, Format(kCreateChannels, prefix));
  if (rc == 0) return Made::kMade;
  *error = mysql_error(conn_);
  // A CHANNELS table that turns out to exist counts as taken, so the caller tries the next form.
  return rc == kErrTableExists ? Made::kTaken : Made::kFailed;
}

// Succeeds only when the first column of the lock query's first row is 1. Any other value, null
// included, is reported as no lock within kRunLockSeconds.
bool CLogDbMySQLCollection::LockRuns(const std::string& base, std::string* error) {
  mdb::Result r;
  if (r.Query(conn_, LogDb_RunLockSql(mdb::Escape(conn_, base), kRunLockSeconds)) != 0) {
    *error = mysql_error(conn_);
    return false;
  }
  MYSQL_ROW row = r.Next();
  if (row && row[0] && atoi(row[0]) == 1) return true;
  *error = "another writer is creating a run of " + base + " (no lock after " + std::to_string(kRunLockSeconds) + " s)";
  return false;
}

void CLogDbMySQLCollection::UnlockRuns(const std::string& base) {
  mdb::Result r;
  r.Query(conn_, LogDb_RunUnlockSql(mdb::Escape(conn_, base)));
}

// The text is not passed on, so the run is made as if it had none and gets no TEXT table.
CLogStore* CLogDbMySQLCollection::CreateLogW(const int32_t* start, int barePrefix, int unused, LogHeader* header,
                                             const char16_t*, int saveConfig, const char* server, int datePrefix,
                                             ChannelConfig** channels) {
  return CreateLog(start, barePrefix, unused, header, nullptr, saveConfig, server, datePrefix, channels);
}

CLogStore* CLogDbMySQLCollection::CreateLog(const int32_t* start, int barePrefix, int, LogHeader* header,
                                            const char* text, int, const char* server, int datePrefix,
                                            ChannelConfig** channels) {
  if (!conn_) {
    Fail("CAN'T CONNECT TO DATABASE", "the collection is not open");
    return nullptr;
  }
  if (!header) {
    Fail("CAN'T CREATE CHANNELS TABLE", "no header");
    return nullptr;
  }
  // The run's location carries the logger name as a ';' field: a name
  // holding ';' would make a run that OpenLog never finds again.
  if (loggerName_.find(';') != std::string::npos) {
    Fail("Invalid name", "Invalid name, Logger " + loggerName_ + ": ';' ends a field of the log's location");
    // Both the failure texts and the platform error are set.
    plat::Fail(plat::kErrInvalidName);
    return nullptr;
  }
  bool digitalText = false;
  const std::string digitalType = mdb::DigitalColumnType(&digitalText);

  // 1. The run's number and table prefix: the first form whose CHANNELS
  // table can be made. Choosing them, making the tables and writing the
  // LOGGERS row is one step for all writers of the prefix base: two never
  // share a number or a prefix, and tables that no row names are a killed
  // creator's.
  std::string base = (namePrefix_[0] ? std::string(namePrefix_) : loggerName_) + "_";
  // The base is the name prefix, or the logger name when there is none, followed by '_' and made
  // fit for table names. The run lock and every candidate prefix start with it.
  mdb::MakeSqlName(&base);
  std::string lockError;
  if (!LockRuns(base, &lockError)) {
    Fail("CAN'T CREATE CHANNELS TABLE", lockError);
    return nullptr;
  }
  // Releases the lock on every return from here on, success included, as long as a connection is
  // still held.
  struct Unlock {
    CLogDbMySQLCollection* c;
    const std::string& base;
    ~Unlock() {
      if (c->conn_) c->UnlockRuns(base);
    }
  } unlock{this, base};
  // Read under the lock, so two writers never get the same counter number.
  int sequence = NextSequence();
  if (sequence < 0) {
    Fail("SELECT failed", mysql_error(conn_));
    return nullptr;
  }
  struct Candidate {
    std::string prefix;
    int sequence;
  };
  std::vector<Candidate> candidates;
  // The bare base is offered only when a name prefix was given, or when the logger has no
  // counter-numbered run yet (sequence 1).
  if (barePrefix && (namePrefix_[0] || sequence == 1)) candidates.push_back({base, sequence});
  if (datePrefix) {
    const struct tm* tm = Time_GmTime(start ? *start : header->start.seconds);
    char d[40];
    snprintf(d, sizeof d, "%04d%02d%02d_", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday);
    // The date form appends YYYYMMDD_ of the start (the argument, else the header's) and numbers
    // the run YYYY*10000+MM*100+DD. That number is at least kFirstDateSequence, so NextSequence
    // never counts it.
    candidates.push_back({base + d, (tm->tm_year + 1900) * 10000 + (tm->tm_mon + 1) * 100 + tm->tm_mday});
  }
  std::string prefix, lastError;
  // Bare first, then date. The first whose CHANNELS table is made wins and gives the run its
  // number.
  for (const Candidate& c : candidates) {
    if (MakeChannelsTable(c.prefix, &lastError) == Made::kMade) {
      prefix = c.prefix;
      sequence = c.sequence;
      break;
    }
  }
  // The counter form, last. A number that a run holds, or whose tables
  // are another application's or cannot be removed, is passed over: a
  // crash never stops the logger's next run.
  constexpr int kNumbersTried = 10;
  // Up to 10 numbers from sequence on: kTaken moves to the next number, while kMade or kFailed
  // ends the loop. Example: with base LOG_ and sequence 4, LOG_00000004_ is tried first, then
  // LOG_00000005_ if the first is taken.
  for (int tried = 0; prefix.empty() && tried < kNumbersTried; ++tried) {
    char counter[24];
    snprintf(counter, sizeof counter, "%08d_", sequence);
    const Made made = MakeChannelsTable(base + counter, &lastError);
    if (made == Made::kMade) prefix = base + counter;
    if (made != Made::kTaken) break;
    ++sequence;
  }
  if (prefix.empty()) {
    Fail("CAN'T CREATE CHANNELS TABLE", lastError);
    return nullptr;
  }
  mdb::Execute(conn_, "CREATE INDEX CH ON " + prefix + "CHANNELS (sPrefix, nChannelNumber)");
  // A failure drops the tables this call made, and only those.
  bool madeData = false, madeText = false;
  // Undoes this call's tables in the reverse order of their making. CHANNELS always exists by the
  // time this can be called.
  auto fail = [&](const std::string& summary, const std::string& detail) -> CLogStore* {
    Fail(summary.c_str(), detail);
    if (madeText) mdb::Execute(conn_, "DROP TABLE " + prefix + "TEXT");
    if (madeData) mdb::Execute(conn_, "DROP TABLE " + prefix + "DATA");
    mdb::Execute(conn_, "DROP TABLE " + prefix + "CHANNELS");
    return nullptr;
  };

  // 2. The channels and their DATA columns.
  std::vector<std::vector<ChannelConfig>> recs;
  // -1 and -2 are GatherChannels' failure codes, and each gets its own text.
  int got = mdb::GatherChannels(*header, channels, server, &recs);
  if (got == -1) return fail("CAN'T FIND CHANNELS", "");
  if (got == -2) return fail("CAN'T CREATE DATA TABLE", "CAN'T GET CHANNEL CONFIGURATION");
  std::string columns, duplicate;
  if (!DataColumns(*header, recs, digitalType, &columns, &duplicate)) return fail("DUPLICATE COLUMN " + duplicate, "");

  // 3. DATA, and TEXT when the run has a text.
  std::string data =
      "CREATE TABLE " + prefix + "DATA (DT datetime, MS float, TX varchar(255) NULL" + columns + ", TP float NULL)";
  // DATA's columns are DT, MS, TX, then LL and LV when present, one column per channel, and TP
  // last.
  if (mdb::Execute(conn_, data) != 0) return fail("CAN'T CREATE DATA TABLE", mysql_error(conn_));
  madeData = true;
  mdb::Execute(conn_, "CREATE INDEX TM ON " + prefix + "DATA (DT, MS)");
  // A TEXT table is made only when CreateLog was given text.
  if (text) {
    if (mdb::Execute(conn_, "CREATE TABLE " + prefix + "TEXT (TX char(255))") != 0)
      return fail("CAN'T CREATE TEXT TABLE", mysql_error(conn_));
    madeText = true;
  }

  // 4. The store writes the run's rows and is then open for appending.
  auto* store = new (std::nothrow) CLogDbMySQLStore();
  if (!store) return fail("CAN'T ALLOCATE MEMORY", "");
  // At most kLogMaxBlocks blocks are passed, the same number GatherChannels filled.
  int blocks = header->blockCount > kLogMaxBlocks ? kLogMaxBlocks : header->blockCount;
  std::vector<ChannelConfig*> ptrs(static_cast<size_t>(blocks));
  for (int b = 0; b < blocks; ++b) ptrs[size_t(b)] = recs[size_t(b)].data();
  if (store->CreateRun(location_.c_str(), prefix.c_str(), loggerName_.c_str(), sequence, header, text, server,
                       ptrs.data()) != 0) {
    // The store's texts are copied before Destroy frees the store.
    std::string detail = std::string(store->GetErrorSummary()) + ": " + store->GetErrorDetail();
    store->Destroy(1);
    return fail("CAN'T CONNECT TO DATABASE", detail);
  }
  // unlock releases the run lock only as this returns, after CreateRun.
  return store;
}

// Opens the store at a location built the same way MakeLogPath builds it, from the kept location,
// the logger name and the run's name.
CLogStore* CLogDbMySQLCollection::OpenLog(const char* name, uint32_t access) {
  if (!name) return nullptr;
  auto* store = new (std::nothrow) CLogDbMySQLStore();
  if (!store) return nullptr;
  std::string path = location_ + ";LoggerName=" + loggerName_ + ";" + name;
  if (store->Open(nullptr, path.c_str(), access) != 0) {
    // The store's error code is saved before Fail and Destroy and restored afterwards, so the
    // caller sees the code of the failed open.
    uint32_t code = plat::GetLastError();
    Fail(store->GetErrorSummary(), store->GetErrorDetail());
    store->Destroy(1);
    plat::SetLastError(code);
    return nullptr;
  }
  return store;
}

int CLogDbMySQLCollection::UseforLogging(CLogStore* store, LogHeader* header, const char*, int, int) {
  return store ? store->OpenForAppend(header) : -1;
}

// Without a start time, the run's tables and LOGGERS row are dropped once the store is closed.
int CLogDbMySQLCollection::CloseLog(CLogStore* store, const int32_t* start, const int32_t*, int) {
  if (!store) return -1;
  std::string prefix;
  // The prefix is read before Close. A store of another kind gives an empty prefix, so nothing is
  // dropped.
  if (auto* s = dynamic_cast<CLogDbMySQLStore*>(store)) prefix = s->TablePrefix();
  store->Close();
  if (!start) DropRun(prefix);
  return 0;
}

// Writes the run's store location into path when path is given. path must hold *size bytes.
void CLogDbMySQLCollection::MakeLogPath(const char* name, char* path, int* size) {
  std::string n = name ? name : "";
  std::string p = location_ + ";LoggerName=" + loggerName_ + ";" + n;
  if (path) memcpy(path, p.c_str(), p.size() + 1);
  // 14 is ";LoggerName=" (12 characters), plus ";" and the terminator. Example: a 20-character
  // location, a 5-character logger and the 18-character name LoggerSeq=00000001 give 57.
  if (size) *size = int(location_.size() + loggerName_.size() + n.size() + 14);
}
