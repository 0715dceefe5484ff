/*
 * Keeps one ado::Catalog and one table under construction behind a recursive mutex that every
 * public method takes, and turns access-layer exceptions into return codes, keeping the error text
 * in lastError_ through Guarded. OpenDatabase or CreateDatabase records the connection string and
 * sets open_, and SetReady sets ready_. Usable needs both, so table calls made before those two
 * steps answer their not-usable code. CreateTable, NewTable or TableExists sets the current table
 * and tableMade_, which AppendColumn and SetColumnProperty need, while ExecuteSql runs each
 * statement on a connection of its own.
 */
#include "logdb/dbacc.h"

#include <cctype>
#include <cstring>

#include "cdxlib/sys/debugtrace.h"
#include "logdb/dbdataacc.h"

namespace {
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper((unsigned char)a[i]) != std::toupper((unsigned char)b[i])) return false;
  return true;
}
// Runs one catalog operation: an error of the access layer is kept as the
// last error text; it and any other exception give `failure`.
template <typename Body>
int Guarded(char* lastError, int failure, Body body) {
  try {
    return body();
  } catch (const ado::ComError& e) {
    ReportComErrorTo(e, lastError);
    return failure;
  } catch (...) {
    return failure;
  }
}
}  // namespace

CLogITDbAcc::CLogITDbAcc() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  catalog_ = std::make_unique<ado::Catalog>();
  table_ = std::make_unique<Table>();
}

void CLogITDbAcc::ReportComError(const ado::ComError& e) { ReportComErrorTo(e, lastError_); }

// Once Close has reset the pointers this also clears open_. Only the constructor makes catalog_,
// so a closed accessor stays unusable.
bool CLogITDbAcc::Usable() {
  if (!catalog_ || !table_) {
    open_ = false;
    return false;
  }
  return open_ && ready_;
}

void CLogITDbAcc::Flush() {
  if (table_ && !table_->inCatalog && !table_->name.empty() && !table_->columns.empty()) {
    catalog_->AppendTable(table_->name, table_->columns);
    table_->inCatalog = true;
  }
}

// A null sizes array gives every column size 0, and an autoIncrementIndex outside 0..count-1, such
// as -1, marks none. table_ is replaced only after AppendTable succeeds, so on failure the
// previous table stays current.
int CLogITDbAcc::CreateTable(const char* name, const char* const* columnNames, const char* const* types,
                             const int* sizes, int count, int autoIncrementIndex) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!Usable()) return kNotUsable;
  return Guarded(lastError_, kCreateFailed, [&] {
    auto t = std::make_unique<Table>();
    t->name = name;
    for (int i = 0; i < count; ++i)
      t->columns.push_back({columnNames[i], types[i], sizes ? sizes[i] : 0, i == autoIncrementIndex});
    catalog_->AppendTable(t->name, t->columns);
    t->inCatalog = true;
    table_ = std::move(t);
    tableMade_ = true;
    return 0;
  });
}

// Unlike CreateTable, a closed accessor answers 1, while one that is not open or not ready answers
// 0 without making anything.
int CLogITDbAcc::NewTable(const char* name, const char* firstColumn, const char* type, int size) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!catalog_ || !table_) {
    open_ = false;
    return 1;
  }
  if (!open_ || !ready_) return 0;
  return Guarded(lastError_, kEFail, [&] {
    // The table reaches the catalog with its first further column (or at
    // once when the first column is the only one that is ever appended).
    Flush();
    auto t = std::make_unique<Table>();
    t->name = name;
    t->columns.push_back({firstColumn, type, size, true});
    catalog_->AppendTable(t->name, t->columns);
    t->inCatalog = true;
    table_ = std::move(t);
    tableMade_ = true;
    return 0;
  });
}

int CLogITDbAcc::GetTableCount(long* count) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!Usable()) return 1;
  return Guarded(lastError_, 1, [&] {
    *count = catalog_->TableCount();
    return 0;
  });
}

// Only the constructor makes a catalog, so after this Usable is false for good and OpenDatabase
// and CreateDatabase answer 1.
int CLogITDbAcc::Close() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  table_.reset();
  catalog_.reset();
  return 0;
}

// Marks the name as already in the catalog without asking it, so a later AppendColumn alters that
// table. tableMade_ is left as it was, so on a fresh accessor AppendColumn still refuses.
int CLogITDbAcc::SelectTable(const char* name) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto t = std::make_unique<Table>();
  t->name = name ? name : "";
  t->inCatalog = true;
  table_ = std::move(t);
  return 0;
}

int CLogITDbAcc::DoNothing(const char*) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return 0;
}

// Answers 0 and makes the table current when the catalog has it. It answers 1 both when the table
// is absent and when the accessor is not usable or the lookup fails.
int CLogITDbAcc::TableExists(const char* name) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!Usable()) return 1;
  return Guarded(lastError_, 1, [&] {
    if (!catalog_->HasTable(name)) return 1;
    auto t = std::make_unique<Table>();
    t->name = name;
    t->inCatalog = true;
    table_ = std::move(t);
    tableMade_ = true;
    return 0;
  });
}

// On a catalog table the column goes in by ALTER TABLE, with a size above 0 added in brackets:
// name C, type char and size 32 give "ALTER TABLE T ADD C char(32)". An access-layer failure
// answers that error's hresult, and any other exception answers 1.
int CLogITDbAcc::AppendColumn(const char* name, const char* type, int size) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!Usable() || !tableMade_) return 1;
  try {
    if (table_->inCatalog) {
      std::string sql = "ALTER TABLE " + table_->name + " ADD " + name + " " + type;
      if (size > 0) sql += "(" + std::to_string(size) + ")";
      ado::ResultSet r;
      catalog_->connection().Execute(sql, ado::adCmdText, &r);
    }
    table_->columns.push_back({name, type, size, false});
    return 0;
  } catch (const ado::ComError& e) {
    ReportComError(e);
    return e.hresult;
  } catch (...) {
    return 1;
  }
}

int CLogITDbAcc::ExecuteSql(const char* sql) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  std::string line = std::string(sql ? sql : "") + "\r\n";
  Dbg_Log(line.c_str());
  if (!catalog_) {
    open_ = false;
    return 1;
  }
  if (!Usable()) return 1;
  return Guarded(lastError_, 1, [&] {
    ado::Connection c;
    c.ConnectionTimeout = 300;
    c.CommandTimeout = 300;
    c.Open(connection_, "", "", -1);
    c.Execute(sql ? sql : "", ado::adCmdText);
    c.Close();
    return 0;
  });
}

int CLogITDbAcc::IsNotReady() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return ready_ && open_ ? 0 : 1;
}

int CLogITDbAcc::SetReady(const char*, const char*) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  ready_ = true;
  return 0;
}

// The appended text is joined to the connection string with no separator. open_ follows the
// outcome, so a failed reopen leaves the accessor unusable.
int CLogITDbAcc::OpenDatabase(const char* connectionString, const char* appended) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  std::string line = std::string(connectionString ? connectionString : "") + "\r\n";
  Dbg_Log(line.c_str());
  if (!catalog_) {
    open_ = false;
    return 1;
  }
  const int r = Guarded(lastError_, 1, [&] {
    connection_ = std::string(connectionString ? connectionString : "") + (appended ? appended : "");
    catalog_->SetActiveConnection(connection_);
    return 0;
  });
  open_ = r == 0;
  return r;
}

int CLogITDbAcc::CreateDatabase(const char* connectionString, const char* appended) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!catalog_) {
    open_ = false;
    return 1;
  }
  const int r = Guarded(lastError_, 1, [&] {
    connection_ = std::string(connectionString ? connectionString : "") + (appended ? appended : "");
    catalog_->Create(connection_);
    return 0;
  });
  open_ = r == 0;
  return r;
}

// Only AutoIncrement is known: on a matching column any other property raises and answers 1, as
// does a column name that matches none. Changing AutoIncrement on a table already in the catalog
// raises, while setting its current value is accepted.
int CLogITDbAcc::SetColumnProperty(const char* column, const char* property, const ado::Variant& value) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!Usable() || !tableMade_ || !table_) return 1;
  return Guarded(lastError_, 1, [&] {
    for (auto& c : table_->columns) {
      if (!SameName(c.name, column)) continue;
      if (SameName(property, "AutoIncrement")) {
        if (table_->inCatalog && bool(value.AsInt()) != c.autoIncrement)
          ado::Raise(ado::kNotSupported, "ADOX.Column", "Operation is not allowed on an object in the collection.");
        c.autoIncrement = value.AsInt() != 0;
        return 0;
      }
      ado::Raise(ado::kItemNotFound, "ADOX.Column", "Item cannot be found in the collection.");
    }
    return 1;
  });
}
