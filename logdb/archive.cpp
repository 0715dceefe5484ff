/*
 * Copies the runs of a named log that started before a cut time into "_Arc" archive tables, then
 * deletes archived rows from the live tables, all through one ADO connection. There is one family
 * of statements for Jet and one for SQL Server. ArchiveLogs drives the work: it ensures each
 * archive table exists (ArcCreate*), lists the runs (SelectRuns), and copies each run with its
 * logger, configuration, tag and OPC-server rows (ArcCopy*). It deletes only after every copy
 * succeeds (ArcDelete*) and ends by dropping orphaned configuration rows (ArcPurge*). Every
 * statement goes through RunCommand, whose 0 or negative result each step passes back, so the
 * first failure stops the sequence; JetCopyRows and JetDeleteRows move rows between tables on the
 * same path.
 */
#include "logdb/archive.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <vector>

#include "cdxlib/sys/textcodec.h"
#include "cdxlib/sys/textutil.h"
#include "logdb/dberror.h"

namespace arc {
namespace {

// As an int this value is negative, so every caller's "< 0" test treats it as failure; RunCommand
// returns either 0 or this.
constexpr int kEFail = int(0x80004005);
// The four shared tables that get an archive copy before any run's own sample table; ArcCopy*
// fills their "_Arc" twins.
const char* const kTables[4] = {"Loggers", "SavedLoggerConfig", "SavedLoggerTags", "SavedOPCServers"};

// Substitutes the arguments, in order, for each "%s"; surplus markers vanish, surplus arguments
// are ignored, and any other '%' is copied as is. Example: Format("%s_%s", {"Loggers", "Arc"})
// gives "Loggers_Arc". Arguments are inserted as they are, with no quoting.
std::string Format(const char* fmt, std::initializer_list<std::string> args) {
  std::string out;
  auto it = args.begin();
  for (const char* p = fmt; *p; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      if (it != args.end()) out += *it++;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

// The text after "key=" up to the next ';' (keys compared without case).
std::string Field(const std::string& connection, const char* key) {
  const std::string upper = cdxtext::Upper(connection), k = cdxtext::Upper(key);
  size_t at = 0;
  for (;;) {
    // The search runs on the upper-cased copy, but the value is cut from the original text so its
    // case survives.
    at = upper.find(k, at);
    if (at == std::string::npos) return "";
    // The key counts only at the start or after ';' or a blank; in "Provider=X; Data Source=a.mdb"
    // the match after "; " qualifies, while "Server" inside "XServer=" does not.
    bool boundary = at == 0 || upper[at - 1] == ';' || upper[at - 1] == ' ';
    size_t eq = at + k.size();
    while (eq < upper.size() && upper[eq] == ' ') ++eq;
    // Blanks between key and '=' are allowed, and the value keeps any leading blanks; without a
    // trailing ';' it runs to the end. Example: "Data Source = a.mdb;x=1" yields " a.mdb".
    if (boundary && eq < upper.size() && upper[eq] == '=') {
      size_t end = connection.find(';', eq + 1);
      return connection.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1);
    }
    // A hit that is not a real key moves past itself and the search goes on; an absent key yields
    // "".
    at += k.size();
  }
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  // The next search starts after the inserted text, so a replacement containing `from` is not
  // rescanned. Matching is case-sensitive: "User ID=sa;Password=x" becomes "uid=sa;pwd=x", but
  // "user id" stays.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Probes with a query that returns no rows; any ComError, whatever its cause, counts as missing,
// and nothing is logged.
bool TableMissing(ado::Connection* c, const std::string& table) {
  try {
    ado::ResultSet r = c->provider()->Run("SELECT * FROM " + table + " WHERE 1=0", {}, false);
    return false;
  } catch (const ado::ComError&) {
    return true;
  }
}

}  // namespace

// "Data Source" is preferred; "Server" is tried only when that value is empty or absent.
std::string ConnDataSource(const std::string& connection) {
  std::string v = Field(connection, "Data Source");
  return v.empty() ? Field(connection, "Server") : v;
}

// The same fallback for the database name: "Initial Catalog", else "Database".
std::string ConnCatalog(const std::string& connection) {
  std::string v = Field(connection, "Initial Catalog");
  return v.empty() ? Field(connection, "Database") : v;
}

std::string RenameLogonKeys(std::string connection) {
  return ReplaceAll(ReplaceAll(std::move(connection), "User ID", "uid"), "Password", "pwd");
}

// Runs one text command with a 300-second timeout and returns 0, or kEFail after logging the
// error; `out`, when not null, receives the result set with its affected count.
int RunCommand(ado::Connection* c, const std::string& sql, const std::vector<ado::Variant>& params,
               ado::ResultSet* out) {
  try {
    ado::Command cmd;
    cmd.CommandText = sql;
    cmd.CommandType = ado::adCmdText;
    cmd.CommandTimeout = 300;
    // Parameters are named Param1, Param2 and so on in vector order and bind to the '?' markers by
    // position, so callers repeat a value that two markers need.
    for (size_t i = 0; i < params.size(); ++i) cmd.AddParameter("Param" + std::to_string(i + 1), params[i]);
    ado::ResultSet r = cmd.Execute(c);
    if (out) *out = std::move(r);
    return 0;
  } catch (const ado::ComError& e) {
    LogComError(e);
    return kEFail;
  }
}

// Creates `<table>_Arc` in the connection's database with the columns of `table` read from the
// file dbRef, holding no rows; an existing archive table is left as is and yields 0.
int ArcCreateJet(ado::Connection* c, const std::string& table, const std::string& dbRef) {
  std::string archive = table + "_Arc";
  if (!TableMissing(c, archive)) return 0;
  // A blank before WHERE: the reference need not end in a quote.
  return RunCommand(c, Format("SELECT * INTO %s FROM %s IN %s WHERE 1=0", {archive, table, dbRef}), {});
}

// Copies one run in five statements, each adding only rows the archive lacks, so a second call for
// the same run duplicates nothing. The order is samples, the run's Loggers row, its configuration,
// its tags, then their OPC servers; the first failure returns its code and skips the rest.
int ArcCopyJet(ado::Connection* c, const std::string& dbRef, long idLogger, long idConfig, const std::string& mainTable,
               double cut) {
  using V = ado::Variant;
  const std::string ma = mainTable + "_Arc";
  int rc;
  // The run's samples before the cut that the archive does not hold yet: a
  // run archived before (still open then) has samples since, which the
  // delete below takes from the source too.
  if ((rc = RunCommand(c,
                       Format("INSERT INTO %s SELECT * FROM %s IN %s WHERE LoggerID = ? AND TS < ? AND NOT EXISTS "
                              "(SELECT * FROM %s WHERE %s.LoggerID = %s.LoggerID AND %s.TS = %s.TS)",
                              {ma, mainTable, dbRef, ma, ma, mainTable, ma, mainTable}),
                       {V::Int(idLogger), V::Date(cut)})) < 0)
    return rc;
  // The target column list is explicit while the source side is SELECT *, so the source Loggers
  // columns must come in this order; a run already archived is not copied again.
  if ((rc = RunCommand(c,
                       Format("INSERT INTO %s (IDLogger, IDLoggerConfig, sLogName, sComments, dStartTime, dStopTime, "
                              "bCompleted, nStopReason, sMainTableName, nLogRate, nParameters) SELECT * FROM %s IN %s "
                              "WHERE IDLogger = ? AND IDLogger NOT IN (SELECT DISTINCT IDLogger FROM %s)",
                              {"Loggers_Arc", "Loggers", dbRef, "Loggers_Arc"}),
                       {V::Int(idLogger)})) < 0)
    return rc;
  // The configuration row is copied once per IDLoggerConfig; both '?' markers get idConfig.
  if ((rc = RunCommand(c,
                       Format("INSERT INTO %s (IDLoggerConfig, sName, sDescription) SELECT * FROM %s IN %s WHERE "
                              "IDLoggerConfig = ? AND NOT EXISTS (SELECT * FROM %s WHERE IDLoggerConfig = ?)",
                              {"SavedLoggerConfig_Arc", "SavedLoggerConfig", dbRef, "SavedLoggerConfig_Arc"}),
                       {V::Int(idConfig), V::Int(idConfig)})) < 0)
    return rc;
  // Tags go all or none: once any tag of this configuration is archived, no further tag of it is
  // copied.
  if ((rc = RunCommand(c,
                       Format("INSERT INTO %s SELECT * FROM %s IN %s WHERE IDLoggerConfig = ? AND NOT EXISTS (SELECT * "
                              "FROM %s WHERE IDLoggerConfig = ?)",
                              {"SavedLoggerTags_Arc", "SavedLoggerTags", dbRef, "SavedLoggerTags_Arc"}),
                       {V::Int(idConfig), V::Int(idConfig)})) < 0)
    return rc;
  // Servers that the connection database's SavedLoggerTags list for the configuration, minus any
  // server already archived.
  return RunCommand(c,
                    Format("INSERT INTO %s (IDOPCServer, sOPCNode, sOPCServer) SELECT * FROM %s IN %s WHERE "
                           "IDOPCServer IN (SELECT DISTINCT IDOPCServer FROM %s WHERE IDLoggerConfig = ?) AND "
                           "IDOPCServer NOT IN (SELECT IDOPCServer FROM %s)",
                           {"SavedOPCServers_Arc", "SavedOPCServers", dbRef, "SavedLoggerTags", "SavedOPCServers_Arc"}),
                    {V::Int(idConfig)});
}

int ArcDeleteJet(ado::Connection* c, long idLogger, const std::string& mainTable, double cut) {
  using V = ado::Variant;
  // Samples before the cut go first, so the second statement's NOT EXISTS can then see an emptied
  // run.
  int rc = RunCommand(c, Format("DELETE FROM %s WHERE LoggerID = ? AND TS < ?", {mainTable}),
                      {V::Int(idLogger), V::Date(cut)});
  if (rc < 0) return rc;
  // The run's Loggers row goes only when the run is completed, stopped before the cut and has no
  // samples left; a run still logging, or with samples at or after the cut, keeps its row.
  return RunCommand(c,
                    Format("DELETE FROM %s WHERE IDLogger = ? AND bCompleted <> 0 AND NOT EXISTS (SELECT * FROM %s "
                           "WHERE LoggerID = ?) AND dStopTime < ?",
                           {"Loggers", mainTable}),
                    {V::Int(idLogger), V::Int(idLogger), V::Date(cut)});
}

// Removes orphans in cascade: configurations no run uses, then tags whose configuration is gone,
// then servers no remaining tag uses. Each step relies on the one before, so the order must stay.
int ArcPurgeJet(ado::Connection* c) {
  int rc = RunCommand(
      c, "DELETE FROM SavedLoggerConfig WHERE IDLoggerConfig NOT IN (SELECT DISTINCT IDLoggerConfig FROM Loggers)", {});
  if (rc < 0) return rc;
  rc = RunCommand(c,
                  "DELETE FROM SavedLoggerTags WHERE IDLoggerConfig NOT IN (SELECT DISTINCT IDLoggerConfig FROM "
                  "SavedLoggerConfig)",
                  {});
  if (rc < 0) return rc;
  return RunCommand(
      c, "DELETE FROM SavedOPCServers WHERE IDOPCServer NOT IN (SELECT DISTINCT IDOPCServer FROM SavedLoggerTags)", {});
}

namespace {
// Whether a statement runs, without a trace entry when it does not (a probe).
bool Runs(ado::Connection* c, const std::string& sql) {
  // Same timeout as RunCommand, but with no parameters and any result discarded; used for
  // existence probes and for DROPs that may fail.
  try {
    ado::Command cmd;
    cmd.CommandText = sql;
    cmd.CommandType = ado::adCmdText;
    cmd.CommandTimeout = 300;
    cmd.Execute(c);
    return true;
  } catch (const ado::ComError&) {
    return false;
  }
}
}  // namespace

namespace {
// A table name as the engine resolves it: each part of a qualified name
// without its quotes ([...], "...", `...`, a doubled quote inside standing
// for one), the database's own schema "main." left out, and without case.
std::string TableKey(const std::string& name) {
  // Splits on each '.' outside quotes. Example: `Main . [T1]` gives the parts "Main " and "T1"
  // (the blank after the dot is skipped as leading), which trimming and upper-casing turn into
  // "MAIN" and "T1", and so the key "T1".
  std::vector<std::string> parts(1);
  size_t i = 0;
  const size_t n = name.size();
  while (i < n) {
    const char c = name[i];
    if (c == ' ' && parts.back().empty()) {
      ++i;
    } else if (c == '[' || c == '"' || c == '`') {
      const char close = c == '[' ? ']' : c;
      for (++i; i < n; ++i) {
        if (name[i] == close) {
          // Inside "..." or `...` a doubled closing quote stands for one, so "a""b" gives a"b; for
          // ']' the first one closes.
          if (close != ']' && i + 1 < n && name[i + 1] == close) {
            parts.back() += close;
            ++i;
            continue;
          }
          ++i;
          break;
        }
        parts.back() += name[i];
      }
    } else if (c == '.') {
      parts.emplace_back();
      ++i;
    } else {
      parts.back() += c;
      ++i;
    }
  }
  for (std::string& p : parts) {
    while (!p.empty() && p.back() == ' ') p.pop_back();
    p = cdxtext::Upper(p);
  }
  // Only a two-part name drops "MAIN"; "main.x.y" keeps all three parts.
  if (parts.size() == 2 && parts[0] == "MAIN") parts.erase(parts.begin());
  std::string key;
  for (const std::string& p : parts) key += (key.empty() ? "" : ".") + p;
  return key;
}

// Whether a database file named for a copy is the connection's own file
// (whose tables the copy would then reach as this database's own).
bool IsOwnFile(ado::Connection* c, const std::string& file) {
  struct stat want, own;
  // A file that cannot be stat'ed is never the connection's own, so a target file not yet present
  // counts as another database.
  if (stat(file.c_str(), &want) != 0) return false;
  try {
    ado::ResultSet r = c->provider()->Run("PRAGMA database_list", {}, false);
    for (const std::vector<ado::Variant>& row : r.rows) {
      if (row.size() < 3 || row[1].IsNull() || row[1].AsText() != "main" || row[2].IsNull()) continue;
      return stat(row[2].AsText().c_str(), &own) == 0 && own.st_dev == want.st_dev && own.st_ino == want.st_ino;
    }
  } catch (const ado::ComError&) {
  }
  return false;
}
}  // namespace

// Copies the rows of `source` meeting `condition` into `target`, in this database or in the file
// targetDb, creating target when absent. With `staging`, rows pass through `target`_Tmp and skip
// key values target already holds; without it they go straight in, and an empty condition replaces
// target with a whole copy of source.
int JetCopyRows(ado::Connection* c, const std::string& source, const std::string& target, const std::string& targetDb,
                const std::string& condition, const char* staging, const std::string& key, const std::string& columns) {
  // An empty targetDb, or one naming this database's own file, means target is addressed without
  // IN.
  const bool here = targetDb.empty() || IsOwnFile(c, targetDb);
  // A table copied onto itself would be dropped (a whole copy) or doubled:
  // refused.
  if (here && TableKey(source) == TableKey(target)) {
    LogComError(ado::ComError{kEFail, "JetCopyRows", "The table " + source + " cannot be copied onto itself."});
    return kEFail;
  }
  // The staging table (in this database, whatever the target's) is dropped
  // first: it must not be the source.
  if (staging && TableKey(target + "_Tmp") == TableKey(source)) {
    LogComError(ado::ComError{kEFail, "JetCopyRows", "The staging table of " + target + " would be " + source + "."});
    return kEFail;
  }
  // A failing probe, for any reason, counts as absent, which selects SELECT INTO (create) over
  // INSERT below.
  const bool exists = Runs(c, here ? Format("SELECT NULL FROM %s;", {target})
                                   : Format("SELECT NULL FROM %s IN '%s' ;", {target, targetDb}));
  int rc;
  if (staging) {
    const std::string tmp = target + "_Tmp";
    // Clears a staging table left by an earlier call that failed before its final DROP; the error
    // when none exists is ignored.
    Runs(c, Format("DROP TABLE %s;", {tmp}));
    std::string select;
    // DISTINCT drops duplicate source rows; when target exists, rows whose key is already there
    // are left out, so a repeated call adds nothing twice.
    if (!exists)
      select = Format("SELECT DISTINCT * INTO %s FROM %s WHERE %s ;", {tmp, source, condition});
    else if (here)
      select = Format("SELECT DISTINCT * INTO %s FROM %s WHERE ( %s AND (%s NOT IN (SELECT %s FROM %s )) ) ;",
                      {tmp, source, condition, key, key, target});
    else
      select = Format("SELECT DISTINCT * INTO %s FROM %s WHERE ( %s AND (%s NOT IN (SELECT %s FROM %s IN '%s')) ) ;",
                      {tmp, source, condition, key, key, target, targetDb});
    ado::ResultSet selected;
    if ((rc = RunCommand(c, select, {}, &selected)) < 0) return rc;
    // Nothing new to copy: the staging table is dropped and 0 returned without touching target.
    if (selected.affected == 0) {
      Runs(c, Format("DROP TABLE %s", {tmp}));
      return 0;
    }
    // Into an existing local target the staged rows keep their identity values, with
    // IDENTITY_INSERT on for the insert and off after; `columns` names the target columns in the
    // staged rows' order.
    if (here && exists) {
      if ((rc = RunCommand(c, Format("Set IDENTITY_INSERT %s ", {target}) + "On;", {})) < 0) return rc;
      if ((rc = RunCommand(c, Format("INSERT INTO %s (%s) SELECT * FROM %s ;", {target, columns, tmp}), {})) < 0)
        return rc;
      if ((rc = RunCommand(c, Format("Set IDENTITY_INSERT %s ", {target}) + "Off;", {})) < 0) return rc;
    } else if (here) {
      if ((rc = RunCommand(c, Format("SELECT * INTO %s FROM %s ;", {target, tmp}), {})) < 0) return rc;
    } else if (exists) {
      if ((rc = RunCommand(c,
                           Format("INSERT INTO %s (%s) IN '%s' SELECT * FROM %s ;", {target, columns, targetDb, tmp}),
                           {})) < 0)
        return rc;
    } else {
      if ((rc = RunCommand(c, Format("SELECT * INTO %s IN '%s' FROM %s ;", {target, targetDb, tmp}), {})) < 0)
        return rc;
    }
    // The staging table is dropped only here; an earlier failure leaves it for the next call's
    // DROP.
    return RunCommand(c, Format("DROP TABLE %s", {tmp}), {});
  }
  // Without staging nothing is made distinct or filtered by key: every matching row is inserted,
  // or becomes the new table.
  if (!condition.empty()) {
    if (here)
      return RunCommand(c,
                        exists ? Format("INSERT INTO %s SELECT * FROM %s WHERE %s ;", {target, source, condition})
                               : Format("SELECT * INTO %s FROM %s WHERE %s ;", {target, source, condition}),
                        {});
    return RunCommand(c,
                      exists ? Format("INSERT INTO %s IN '%s' SELECT * FROM %s WHERE %s ;",
                                      {target, targetDb, source, condition})
                             : Format("SELECT * INTO %s IN '%s' FROM %s WHERE %s ;",
                                      {target, targetDb, source, condition}),
                      {});
  }
  // The whole table, in place of the target.
  Runs(c, here ? Format("DROP TABLE %s", {target}) : Format("DROP TABLE %s IN '%s'", {target, targetDb}));
  // Any earlier target was dropped just above, its failure ignored, so SELECT INTO creates it
  // anew.
  return RunCommand(c,
                    here ? Format("SELECT * INTO %s FROM %s ;", {target, source})
                         : Format("SELECT * INTO %s IN '%s' FROM %s ;", {target, targetDb, source}),
                    {});
}

// `condition` is SQL text placed after WHERE as is.
int JetDeleteRows(ado::Connection* c, const std::string& table, const std::string& condition) {
  return RunCommand(c, Format("DELETE FROM %s WHERE %s ;", {table, condition}), {});
}

namespace {
// On the same server a table is named bare and resolves in the connection's database; otherwise it
// is read through OPENROWSET. Example: catalog "Plant" and table "Loggers" give OPENROWSET
// ('SQLOLEDB', '…connection text…', Plant.dbo.Loggers) with the provider ArchiveLogs sets.
std::string Source(const SqlNames& n, const std::string& table) {
  if (n.sameServer) return table;
  return Format("OPENROWSET ('%s', '%s', %s.dbo.%s)", {n.provider, n.connection, n.catalog, table});
}
}  // namespace

// As ArcCreateJet, but the archive table sits under the archive catalog prefix and takes its
// columns from Source, which may be on another server.
int ArcCreateSql(ado::Connection* c, const SqlNames& n, const std::string& table) {
  std::string archive = table + "_Arc";
  if (!TableMissing(c, n.archivePrefix + archive)) return 0;
  return RunCommand(c, Format("SELECT * INTO %s%s FROM %s WHERE 1=0", {n.archivePrefix, archive, Source(n, table)}),
                    {});
}

// The same five steps and duplicate checks as ArcCopyJet, against the prefixed archive tables.
int ArcCopySql(ado::Connection* c, const SqlNames& n, long idLogger, long idConfig, const std::string& mainTable,
               double cut) {
  using V = ado::Variant;
  const std::string& p = n.archivePrefix;
  const std::string ma = mainTable + "_Arc";
  int rc;
  // As on Jet: the samples the archive does not hold yet.
  if ((rc = RunCommand(c,
                       Format("INSERT INTO %s%s SELECT * FROM %s AS S WHERE LoggerID = ? AND TS < ? AND NOT EXISTS "
                              "(SELECT * FROM %s%s AS A WHERE A.LoggerID = S.LoggerID AND A.TS = S.TS)",
                              {p, ma, Source(n, mainTable), p, ma}),
                       {V::Int(idLogger), V::Date(cut)})) < 0)
    return rc;
  // On one server the Loggers, SavedLoggerConfig and SavedOPCServers rows are inserted with
  // IDENTITY_INSERT on within the same batch, so archived rows keep their IDs; across servers the
  // inserts run without it.
  if (n.sameServer) {
    if ((rc = RunCommand(c,
                         Format("SET IDENTITY_INSERT %s%s ON INSERT INTO %s%s (IDLogger, IDLoggerConfig, sLogName, "
                                "sComments, dStartTime, dStopTime, bCompleted, nStopReason, sMainTableName, nLogRate, "
                                "nParameters) SELECT * FROM %s WHERE IDLogger = ? AND IDLogger NOT IN (SELECT DISTINCT "
                                "IDLogger FROM %s%s) SET IDENTITY_INSERT %s%s OFF",
                                {p, "Loggers_Arc", p, "Loggers_Arc", "Loggers", p, "Loggers_Arc", p, "Loggers_Arc"}),
                         {V::Int(idLogger)})) < 0)
      return rc;
    if ((rc = RunCommand(c,
                         Format("SET IDENTITY_INSERT %s%s ON INSERT INTO %s%s (IDLoggerConfig, sName, sDescription) "
                                "SELECT * FROM %s WHERE IDLoggerConfig = ? AND NOT EXISTS (SELECT * FROM %s%s WHERE "
                                "IDLoggerConfig = ?) SET IDENTITY_INSERT %s%s OFF",
                                {p, "SavedLoggerConfig_Arc", p, "SavedLoggerConfig_Arc", "SavedLoggerConfig", p,
                                 "SavedLoggerConfig_Arc", p, "SavedLoggerConfig_Arc"}),
                         {V::Int(idConfig), V::Int(idConfig)})) < 0)
      return rc;
  } else {
    if ((rc = RunCommand(c,
                         Format("INSERT INTO %s%s (IDLogger, IDLoggerConfig, sLogName, sComments, dStartTime, "
                                "dStopTime, bCompleted, nStopReason, sMainTableName, nLogRate, nParameters) SELECT * "
                                "FROM %s WHERE IDLogger = ? AND IDLogger NOT IN (SELECT DISTINCT IDLogger FROM %s%s)",
                                {p, "Loggers_Arc", Source(n, "Loggers"), p, "Loggers_Arc"}),
                         {V::Int(idLogger)})) < 0)
      return rc;
    if ((rc = RunCommand(c,
                         Format("INSERT INTO %s%s (IDLoggerConfig, sName, sDescription) SELECT * FROM %s WHERE "
                                "IDLoggerConfig = ? AND NOT EXISTS (SELECT * FROM %s%s WHERE IDLoggerConfig = ?)",
                                {p, "SavedLoggerConfig_Arc", Source(n, "SavedLoggerConfig"), p,
                                 "SavedLoggerConfig_Arc"}),
                         {V::Int(idConfig), V::Int(idConfig)})) < 0)
      return rc;
  }
  // Tags need no IDENTITY_INSERT in either case and keep the all-or-none rule per configuration.
  if ((rc = RunCommand(c,
                       Format("INSERT INTO %s%s SELECT * FROM %s WHERE IDLoggerConfig = ? AND NOT EXISTS (SELECT * "
                              "FROM %s%s WHERE IDLoggerConfig = ?)",
                              {p, "SavedLoggerTags_Arc", Source(n, "SavedLoggerTags"), p, "SavedLoggerTags_Arc"}),
                       {V::Int(idConfig), V::Int(idConfig)})) < 0)
    return rc;
  // Unlike the Jet version, server IDs come from the archived tags, which the step above fills, so
  // this step must follow it.
  if (n.sameServer)
    return RunCommand(c,
                      Format("SET IDENTITY_INSERT %s%s ON INSERT INTO %s%s (IDOPCServer, sOPCNode, sOPCServer) SELECT "
                             "* FROM %s WHERE IDOPCServer IN (SELECT DISTINCT IDOPCServer FROM %s%s WHERE "
                             "IDLoggerConfig = ?) AND IDOPCServer NOT IN (SELECT IDOPCServer FROM %s%s) SET "
                             "IDENTITY_INSERT %s%s OFF",
                             {p, "SavedOPCServers_Arc", p, "SavedOPCServers_Arc", "SavedOPCServers", p,
                              "SavedLoggerTags_Arc", p, "SavedOPCServers_Arc", p, "SavedOPCServers_Arc"}),
                      {V::Int(idConfig)});
  return RunCommand(c,
                    Format("INSERT INTO %s%s (IDOPCServer, sOPCNode, sOPCServer) SELECT * FROM %s WHERE IDOPCServer IN "
                           "(SELECT DISTINCT IDOPCServer FROM %s%s WHERE IDLoggerConfig = ?) AND IDOPCServer NOT IN "
                           "(SELECT IDOPCServer FROM %s%s)",
                           {p, "SavedOPCServers_Arc", Source(n, "SavedOPCServers"), p, "SavedLoggerTags_Arc", p,
                            "SavedOPCServers_Arc"}),
                    {V::Int(idConfig)});
}

int ArcDeleteSql(ado::Connection* c, long idLogger, const std::string& mainTable, double cut) {
  using V = ado::Variant;
  // Both deletes run as one batch; the five values follow the '?' order: run ID and cut for the
  // samples, then run ID, cut and run ID for the Loggers row, whose tests come in a different
  // order than in the Jet statement.
  return RunCommand(c,
                    Format("DELETE FROM %s WHERE LoggerID = ? AND TS < ? DELETE FROM %s WHERE IDLogger = ? AND "
                           "dStopTime < ? AND bCompleted <> 0 AND NOT EXISTS (SELECT * FROM %s WHERE LoggerID = ?)",
                           {mainTable, "Loggers", mainTable}),
                    {V::Int(idLogger), V::Date(cut), V::Int(idLogger), V::Date(cut), V::Int(idLogger)});
}

int ArcPurgeSql(ado::Connection* c) {
  // The Jet purge's three deletes sent as one batch, in the same cascade order.
  return RunCommand(c,
                    "DELETE FROM SavedLoggerConfig WHERE IDLoggerConfig NOT IN (SELECT DISTINCT IDLoggerConfig FROM "
                    "Loggers) DELETE FROM SavedLoggerTags WHERE IDLoggerConfig NOT IN (SELECT DISTINCT IDLoggerConfig "
                    "FROM SavedLoggerConfig) DELETE FROM SavedOPCServers WHERE IDOPCServer NOT IN (SELECT DISTINCT "
                    "IDOPCServer FROM SavedLoggerTags)",
                    {});
}

// Lists runs of logName that started before the cut; ArchiveLogs reads the three columns by
// position, so their order matters.
int SelectRuns(ado::Connection* c, const std::string& logName, double cut, ado::ResultSet* out) {
  return RunCommand(c,
                    Format("SELECT IDLogger, IDLoggerConfig, sMainTableName FROM   %s WHERE  (dStartTime < ?) AND "
                           "(sLogName = ?)",
                           {"Loggers"}),
                    {ado::Variant::Date(cut), ado::Variant::Text(logName)}, out);
}

// Opens the source connection with 300-second timeouts, picks Jet or SQL statements, and archives
// every run of logName that started before `cut`. lastError is filled only when opening fails or a
// run's IDs cannot be read; statement failures are logged by RunCommand and only their code comes
// back.
int ArchiveLogs(const std::string& connection, const std::string& archiveConnection, const std::string& logName,
                double cut, char* lastError) {
  // The logon keys are renamed in both strings before any value is read from them.
  const std::string source = RenameLogonKeys(connection);
  const std::string archive = RenameLogonKeys(archiveConnection);
  ado::Connection c;
  c.ConnectionTimeout = 300;
  c.CommandTimeout = 300;
  try {
    c.Open(source, "", "", -1);
  } catch (const ado::ComError& e) {
    ReportComErrorTo(e, lastError);
    return kEFail;
  }
  // Only these two spellings select the Jet path; any other archive string, "JET" included, takes
  // the SQL Server path.
  const bool jet = archive.find("Jet") != std::string::npos || archive.find("jet") != std::string::npos;
  // Jet statements reach the source tables through IN with the source's data source.
  const std::string dbRef = ConnDataSource(source);
  SqlNames names;
  // Archive tables are named `<catalog>.dbo.<table>_Arc`; catalog "Hist" gives
  // "Hist.dbo.Loggers_Arc".
  names.archivePrefix = ConnCatalog(archive) + ".dbo.";
  // Data source texts are compared exactly, case included; equal ones let the copy use bare source
  // names and IDENTITY_INSERT.
  names.sameServer = ConnDataSource(source) == ConnDataSource(archive);
  names.provider = "SQLOLEDB";
  names.connection = source;
  names.catalog = ConnCatalog(source);
  int rc;
  // The shared archive tables must exist before any run is copied into them.
  for (const char* t : kTables)
    if ((rc = jet ? ArcCreateJet(&c, t, dbRef) : ArcCreateSql(&c, names, t)) < 0) return rc;
  ado::ResultSet runs;
  if ((rc = SelectRuns(&c, logName, cut, &runs)) < 0) return rc;
  // Deletion waits until every run is copied, so a copy failure returns with the source tables
  // whole.
  std::vector<std::pair<long, std::string>> copied;
  for (const auto& row : runs.rows) {
    // Rows too short to hold ID, configuration and table name are skipped.
    if (row.size() < 3) continue;
    long id, config;
    try {
      id = long(row[0].AsInt());
      config = long(row[1].AsInt());
    } catch (const ado::ComError& e) {
      ReportComErrorTo(e, lastError);
      return kEFail;
    }
    // Each run's samples sit in the table this column names; its archive table is created on first
    // use.
    const std::string main = row[2].AsText();
    if ((rc = jet ? ArcCreateJet(&c, main, dbRef) : ArcCreateSql(&c, names, main)) < 0) return rc;
    if ((rc = jet ? ArcCopyJet(&c, dbRef, id, config, main, cut) : ArcCopySql(&c, names, id, config, main, cut)) < 0)
      return rc;
    copied.emplace_back(id, main);
  }
  // A delete failure stops here with earlier runs already removed; their archived copies remain.
  for (const auto& [id, main] : copied)
    if ((rc = jet ? ArcDeleteJet(&c, id, main, cut) : ArcDeleteSql(&c, id, main, cut)) < 0) return rc;
  // Orphans are purged last, after the runs that used them are gone.
  return jet ? ArcPurgeJet(&c) : ArcPurgeSql(&c);
}

}  // namespace arc
