// The MariaDB provider: a connection to a MariaDB server through
// Connector/C. Keys: Server or Data Source (host; "localhost" or none uses
// the Unix socket), Port, Socket, Database or Initial Catalog, User ID or
// uid, Password or pwd. Texts travel as latin1, which MariaDB defines as
// Windows-1252, so record texts pass unchanged. "?" parameters are filled in
// on the client as escaped literals. Record sets are read whole; a changed
// or deleted row is found by its original values (LIMIT 1).
// g++ 12 at -O2 warns falsely (-Wrestrict) on string concatenations.
#pragma GCC diagnostic ignored "-Wrestrict"
#include <mysql.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "logdb/ado/mariadb_provider.h"
#include "cdxlib/sys/textutil.h"

namespace ado {

// Runs mysql_library_init at most once per process, however many providers are made, and even when
// several are made at the same time.
void MariaDbLibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

namespace {

constexpr const char* kSource = "MariaDB";

// Maps a client or server error number to the HRESULT raised with it. Any number not listed
// becomes kErrorsInCommand, so an unknown failure is reported as a fault in the command.
int32_t HresultOf(unsigned err) {
  switch (err) {
    case 1146: return kNoSuchTable;  // table doesn't exist
    case 1062:
    case 1048:
    case 1451:
    case 1452: return kIntegrityViolation;
    case 2002:
    case 2003:
    case 2005:
    case 2006:
    case 2013:
    case 2055:
    case 1045:
    case 1049:
    case 1927: return kEFail;  // connection or access
    default: return kErrorsInCommand;
  }
}

class MariaDbProvider final : public Provider {
 public:
  // Each key list is tried in order, so "Server" wins over "Data Source". An empty host or socket
  // is passed as null and a non-numeric port gives 0 through atoi, leaving the client library's
  // defaults. With create, the connection is made without a database, then CREATE DATABASE and a
  // select of it follow; an empty name with create leaves no database selected.
  MariaDbProvider(const ConnectionString& cs, bool create) {
    MariaDbLibraryInit();
    db_ = mysql_init(nullptr);
    if (!db_) Raise(kEFail, kSource, "out of memory");
    mysql_options(db_, MYSQL_SET_CHARSET_NAME, "latin1");
    unsigned timeout = 30;
    mysql_options(db_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    std::string host = cs.Get({"Server", "Data Source", "Host"});
    std::string port = cs.Get({"Port"});
    std::string socket = cs.Get({"Socket"});
    std::string database = cs.Get({"Database", "Initial Catalog", "DB"});
    std::string user = cs.Get({"User ID", "uid", "User"});
    std::string password = cs.Get({"Password", "pwd"});
    if (!mysql_real_connect(db_, host.empty() ? nullptr : host.c_str(), user.c_str(), password.c_str(),
                            create ? nullptr : (database.empty() ? nullptr : database.c_str()),
                            unsigned(std::atoi(port.c_str())), socket.empty() ? nullptr : socket.c_str(), 0))
      FailAndClose();
    if (create && !database.empty()) {
      std::string sql = "CREATE DATABASE " + QuoteName(database, '`');
      if (mysql_real_query(db_, sql.data(), (unsigned long)sql.size()) || mysql_select_db(db_, database.c_str()))
        FailAndClose();
    }
  }
  ~MariaDbProvider() override { mysql_close(db_); }

  const char* Source() const override { return kSource; }

  // Fills the parameters into the text, runs it, and reads any result set whole into rows.
  ResultSet Run(const std::string& sql, const std::vector<Variant>& params, bool wantKeys) override {
    std::string text = Fill(sql, params);
    Query(text);
    ResultSet r;
    MYSQL_RES* res = mysql_store_result(db_);
    if (!res) {
      // No result but a nonzero field count means the statement should have given rows and failed.
      // Zero means a statement without rows, which reports only its affected count.
      if (mysql_field_count(db_) != 0) Fail();
      r.affected = int64_t(mysql_affected_rows(db_));
      return r;
    }
    r.hasRows = true;
    unsigned n = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    std::string table;
    // Starts false for zero columns. A column whose origin table differs from the first, such as
    // one from a join or an expression, clears it, and the set is then not updatable.
    bool oneTable = n > 0;
    for (unsigned i = 0; i < n; ++i) {
      r.names.emplace_back(fields[i].name);
      if (i == 0)
        table = fields[i].org_table ? fields[i].org_table : "";
      else if (table != (fields[i].org_table ? fields[i].org_table : ""))
        oneTable = false;
    }
    if (oneTable && !table.empty() && wantKeys) {
      // The set's own condition goes with its table name: a row changed or
      // deleted later is looked for among the rows the statement chose,
      // not among all rows with the same values in the columns it read.
      r.table = table + '\n' + Condition(sql);
      r.updatable = true;
    }
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      unsigned long* lengths = mysql_fetch_lengths(res);
      std::vector<Variant> values;
      values.reserve(n);
      // The lengths are passed so that texts and bytes containing zero bytes keep their full size.
      for (unsigned i = 0; i < n; ++i) values.push_back(Value(fields[i], row[i], lengths[i]));
      r.rows.push_back(std::move(values));
    }
    mysql_free_result(res);
    return r;
  }

  int64_t InsertRow(const std::string& handle, const std::vector<std::string>& names,
                    const std::vector<Variant>& values) override {
    // Inserts use only the table part; the set's condition does not apply to a new row.
    std::string table = handle.substr(0, handle.find('\n'));
    std::string sql = "INSERT INTO " + QuoteName(table, '`') + " (";
    for (size_t i = 0; i < names.size(); ++i) sql += (i ? ", " : "") + QuoteName(names[i], '`');
    sql += ") VALUES (";
    for (size_t i = 0; i < values.size(); ++i) sql += (i ? ", " : "") + Literal(values[i]);
    sql += ")";
    Query(sql);
    // The AUTO_INCREMENT value the insert generated, or 0 when it generated none.
    return int64_t(mysql_insert_id(db_));
  }

  void UpdateRow(const std::string& handle, int64_t, const std::vector<std::string>& names,
                 const std::vector<Variant>& original, const std::vector<int>& changed,
                 const std::vector<Variant>& values) override {
    // With no changed fields no statement is sent.
    if (changed.empty()) return;
    size_t nl = handle.find('\n');
    std::string sql = "UPDATE " + QuoteName(handle.substr(0, nl), '`') + " SET ";
    for (size_t i = 0; i < changed.size(); ++i)
      sql += (i ? ", " : "") + QuoteName(names[changed[i]], '`') + " = " + Literal(values[changed[i]]);
    // The row is found by its original values within the set's own condition. LIMIT 1 keeps
    // identical rows from all changing at once.
    sql += Where(names, original, nl == std::string::npos ? "" : handle.substr(nl + 1)) + " LIMIT 1";
    Query(sql);
  }

  void DeleteRow(const std::string& handle, int64_t, const std::vector<std::string>& names,
                 const std::vector<Variant>& original) override {
    size_t nl = handle.find('\n');
    // Found the same way as in UpdateRow: by original values, within the set's condition, one row
    // at most.
    Query("DELETE FROM " + QuoteName(handle.substr(0, nl), '`') +
          Where(names, original, nl == std::string::npos ? "" : handle.substr(nl + 1)) + " LIMIT 1");
  }

  // Transactions are plain statements on the same session, so they cover everything run through
  // this provider until the commit or rollback.
  void Begin() override { Query("START TRANSACTION"); }
  void Commit() override { Query("COMMIT"); }
  void Rollback() override { Query("ROLLBACK"); }

  std::vector<std::string> Tables() override { return FirstColumnOf("SHOW TABLES"); }

  void CreateTable(const std::string& name, const std::vector<ColumnDef>& columns) override {
    Query(CreateTableSql(name, columns, '`', "INTEGER AUTO_INCREMENT PRIMARY KEY"));
  }

 private:
  // A failure in the constructor: the destructor will not run.
  [[noreturn]] void FailAndClose() {
    // The error number and text are read before mysql_close frees the handle. db_ is set to null
    // so the handle is not used after it is closed.
    unsigned err = mysql_errno(db_);
    std::string text = mysql_error(db_);
    mysql_close(db_);
    db_ = nullptr;
    Raise(HresultOf(err), kSource, text);
  }

  [[noreturn]] void Fail() {
    unsigned err = mysql_errno(db_);
    Raise(HresultOf(err), kSource, mysql_error(db_));
  }

  void Query(const std::string& sql) {
    if (mysql_real_query(db_, sql.data(), (unsigned long)sql.size())) Fail();
  }

  // Integers are written as decimals and booleans as -1 or 0. Floats use 9 significant digits and
  // doubles 17, so the value reads back unchanged. Dates are quoted text. Everything else is
  // escaped into a buffer of 2n+1 bytes, since each byte may double, then cut to the escaped
  // length: O'Brien becomes 'O\'Brien'.
  std::string Literal(const Variant& v) {
    char buf[64];
    switch (v.vt) {
      case VT_EMPTY:
      case VT_NULL: return "NULL";
      case VT_I2:
      case VT_I4:
      case VT_I8: std::snprintf(buf, sizeof buf, "%lld", (long long)v.i); return buf;
      case VT_BOOL: return v.i ? "-1" : "0";
      case VT_R4: std::snprintf(buf, sizeof buf, "%.9g", v.d); return buf;
      case VT_R8: std::snprintf(buf, sizeof buf, "%.17g", v.d); return buf;
      case VT_DATE: return "'" + OleDateToText(v.d) + "'";
      default: {
        std::string out(v.s.size() * 2 + 1, '\0');
        unsigned long n = mysql_real_escape_string(db_, out.data(), v.s.data(), (unsigned long)v.s.size());
        out.resize(n);
        return "'" + out + "'";
      }
    }
  }

  // Puts the parameters in place of the "?" markers outside quoted texts.
  std::string Fill(const std::string& sql, const std::vector<Variant>& params) {
    if (params.empty()) return sql;
    std::string out;
    size_t next = 0;
    char quote = 0;
    // Inside a quoted text characters are copied as they are. A backslash copies the next
    // character too, so an escaped quote does not end the text. For example, "a = ? AND b = '?'"
    // with one parameter replaces only the first marker.
    for (size_t i = 0; i < sql.size(); ++i) {
      char c = sql[i];
      if (quote) {
        out += c;
        if (c == '\\' && i + 1 < sql.size())
          out += sql[++i];
        else if (c == quote)
          quote = 0;
        continue;
      }
      if (c == '\'' || c == '"' || c == '`') {
        quote = c;
        out += c;
        continue;
      }
      if (c == '?') {
        if (next >= params.size())
          Raise(kErrorsInCommand, kSource, "No value given for one or more required parameters.");
        out += Literal(params[next++]);
        continue;
      }
      out += c;
    }
    // The counts must match exactly: too few values fail at the marker, too many fail here.
    if (next != params.size()) Raise(kErrorsInCommand, kSource, "More parameter values than markers.");
    return out;
  }

  // The WHERE condition of a single-table SELECT (without ORDER BY or
  // LIMIT), or "".
  static std::string Condition(const std::string& sql) {
    // Positions are found in the upper-cased copy so keywords match in any case, but the condition
    // is cut from sql and keeps its original text.
    const std::string upper = cdxtext::Upper(sql);
    // Outside quoted texts.
    size_t where = std::string::npos, end = sql.size();
    char quote = 0;
    for (size_t i = 0; i < upper.size(); ++i) {
      char c = upper[i];
      if (quote) {
        if (c == '\\')
          ++i;
        else if (c == quote)
          quote = 0;
        continue;
      }
      if (c == '\'' || c == '"' || c == '`') {
        quote = c;
        continue;
      }
      // Matches only a whole word: the characters on either side must not be letters or digits, so
      // "ORDERS" or "LIMITED" don't end the condition.
      auto word = [&](const char* w) {
        size_t n = std::strlen(w);
        return upper.compare(i, n, w) == 0 && (i == 0 || !std::isalnum((unsigned char)upper[i - 1])) &&
               (i + n >= upper.size() || !std::isalnum((unsigned char)upper[i + n]));
      };
      // Takes the first WHERE and ends at the first ORDER, LIMIT or GROUP after it. For example,
      // "SELECT * FROM t WHERE a = 1 ORDER BY a" gives " a = 1 ".
      if (where == std::string::npos && word("WHERE"))
        where = i + 5;
      else if (where != std::string::npos && (word("ORDER") || word("LIMIT") || word("GROUP"))) {
        end = i;
        break;
      }
    }
    // With no WHERE, rows are matched by their values alone.
    if (where == std::string::npos) return "";
    return sql.substr(where, end - where);
  }

  std::string Where(const std::vector<std::string>& names, const std::vector<Variant>& original,
                    const std::string& condition = "") {
    // Floating columns are left out of the match: their text form need not
    // compare equal to the stored value.
    std::string w = condition.empty() ? "" : " WHERE (" + condition + ")";
    for (size_t i = 0; i < names.size(); ++i) {
      if (original[i].vt == VT_R4 || original[i].vt == VT_R8) continue;
      // <=> is MariaDB's null-safe equality, so a NULL original value matches a NULL stored value,
      // which = would never match.
      w += (w.empty() ? " WHERE " : " AND ") + QuoteName(names[i], '`') + " <=> " + Literal(original[i]);
    }
    return w;
  }

  static Variant Value(const MYSQL_FIELD& f, const char* data, unsigned long length) {
    // A null data pointer is SQL NULL; an empty text has a non-null pointer with length 0.
    if (!data) return Variant::Null();
    std::string t(data, length);
    switch (f.type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR: return Variant::Int(std::strtoll(t.c_str(), nullptr, 10));
      case MYSQL_TYPE_FLOAT: return Variant::Real(std::strtof(t.c_str(), nullptr));
      case MYSQL_TYPE_DOUBLE:
      case MYSQL_TYPE_DECIMAL:
      // Decimal columns become doubles, so values beyond double precision are rounded.
      case MYSQL_TYPE_NEWDECIMAL: return Variant::Double(std::strtod(t.c_str(), nullptr));
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP:
      case MYSQL_TYPE_DATE: {
        double d;
        if (TextToOleDate(t, &d)) return Variant::Date(d);
        // A text TextToOleDate cannot convert, such as a zero date, reads as Null.
        return Variant::Null();  // a zero date
      }
      default:
        // BLOB and string columns whose charsetnr is 63 are returned as bytes. All other columns
        // are returned as text in latin1, passed through unchanged.
        if (f.charsetnr == 63 &&
            (f.type == MYSQL_TYPE_BLOB || f.type == MYSQL_TYPE_VAR_STRING || f.type == MYSQL_TYPE_STRING))
          return Variant::Bytes(t);
        return Variant::Text(t);
    }
  }

  MYSQL* db_ = nullptr;
};

}  // namespace

// The factory for this provider's connection-string keywords; a failed connection raises from the
// constructor, so no provider is returned.
std::unique_ptr<Provider> MakeMariaDbProvider(const ConnectionString& cs, bool create) {
  return std::make_unique<MariaDbProvider>(cs, create);
}

}  // namespace ado
