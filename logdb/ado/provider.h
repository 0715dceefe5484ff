// The lower half of the database access layer (ado.h): what a provider
// is made of and works with. The errors it raises (ComError), the values of
// a row (Variant), OLE dates and the text conversions, connection strings,
// result sets, column definitions, and the Provider interface itself. The
// providers (sqlite_provider.h, mariadb_provider.h) build on this alone; the
// ADO objects and the table of providers (ado.h) sit above them.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ado {

// HRESULT values the layer raises (kept as plain ints).
constexpr int32_t kEFail = int32_t(0x80004005);
constexpr int32_t kEPointer = int32_t(0x80004003);
constexpr int32_t kEInvalidArg = int32_t(0x80070057);
constexpr int32_t kTypeMismatch = int32_t(0x80020005);
constexpr int32_t kErrorsInCommand = int32_t(0x80040E14);  // syntax or statement error
constexpr int32_t kNoSuchTable = int32_t(0x80040E37);
constexpr int32_t kIntegrityViolation = int32_t(0x80040E2F);
constexpr int32_t kBofOrEof = int32_t(0x800A0BCD);  // no current record
constexpr int32_t kProviderNotFound = int32_t(0x800A0E7A);
constexpr int32_t kObjectClosed = int32_t(0x800A0E78);
constexpr int32_t kNotSupported = int32_t(0x800A0CB3);
constexpr int32_t kItemNotFound = int32_t(0x800A0CC1);

struct ComError {
  int32_t hresult;
  std::string source;
  std::string description;
};
[[noreturn]] void Raise(int32_t hresult, const std::string& source, const std::string& description);

enum VarType : uint16_t {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_BOOL = 11,
  VT_I8 = 20,
  VT_BYTES = 0x2011,  // an array of bytes
};

// A value of a field or parameter. Dates are OLE dates: days since
// 1899-12-30 00:00 as a double.
struct Variant {
  VarType vt = VT_EMPTY;
  int64_t i = 0;  // VT_I2, VT_I4, VT_I8, VT_BOOL (-1 true)
  double d = 0;   // VT_R4, VT_R8, VT_DATE
  std::string s;  // VT_BSTR, VT_BYTES

  static Variant Null() {
    Variant v;
    v.vt = VT_NULL;
    return v;
  }
  static Variant Int(int64_t x) {
    Variant v;
    v.vt = (x >= INT32_MIN && x <= INT32_MAX) ? VT_I4 : VT_I8;
    v.i = x;
    return v;
  }
  static Variant Real(float x) {
    Variant v;
    v.vt = VT_R4;
    v.d = x;
    return v;
  }
  static Variant Double(double x) {
    Variant v;
    v.vt = VT_R8;
    v.d = x;
    return v;
  }
  static Variant Date(double x) {
    Variant v;
    v.vt = VT_DATE;
    v.d = x;
    return v;
  }
  static Variant Text(std::string x) {
    Variant v;
    v.vt = VT_BSTR;
    v.s = std::move(x);
    return v;
  }
  static Variant Bool(bool x) {
    Variant v;
    v.vt = VT_BOOL;
    v.i = x ? -1 : 0;
    return v;
  }
  static Variant Bytes(std::string x) {
    Variant v;
    v.vt = VT_BYTES;
    v.s = std::move(x);
    return v;
  }

  bool IsNull() const { return vt == VT_NULL || vt == VT_EMPTY; }
  bool IsNumber() const {
    return vt == VT_I2 || vt == VT_I4 || vt == VT_I8 || vt == VT_R4 || vt == VT_R8 || vt == VT_BOOL || vt == VT_DATE;
  }
  // Conversions in the "C" locale; a value that does not convert raises
  // kTypeMismatch.
  double AsDouble() const;
  int64_t AsInt() const;
  std::string AsText() const;
  // Equality as a field comparison makes it: numbers by value, texts by
  // their bytes, a number against a text by converting the text.
  bool Equals(const Variant& other) const;
};

// OLE dates and seconds since 1970 (whole seconds, rounded to the nearest).
double SecondsToOleDate(int64_t seconds);
int64_t OleDateToSeconds(double date);
// "YYYY-MM-DD HH:MM:SS" for an OLE date; and back (also takes '/' or 'T',
// and ignores a fraction).
std::string OleDateToText(double date);
bool TextToOleDate(const std::string& text, double* date);

// Windows-1252 text to UTF-8 and back (characters outside 1252 become '?').
std::string Cp1252ToUtf8(const std::string& text);
std::string Utf8ToCp1252(const std::string& text);

// The key=value fields of a connection string; keys compare without case,
// a value in double quotes loses them.
class ConnectionString {
 public:
  explicit ConnectionString(const std::string& text);
  // The value of the first of the given keys present, or "".
  std::string Get(std::initializer_list<const char*> keys) const;
  bool Has(const char* key) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::pair<std::string, std::string>> fields_;  // upper-case key, value
};

// Cursor, lock and option values as ADO numbers them.
enum CursorType { adOpenForwardOnly = 0, adOpenKeyset = 1, adOpenDynamic = 2, adOpenStatic = 3 };
enum LockType { adLockReadOnly = 1, adLockPessimistic = 2, adLockOptimistic = 3, adLockBatchOptimistic = 4 };
enum CommandType { adCmdText = 1, adCmdTable = 2, adCmdStoredProc = 4, adCmdUnknown = 8 };
constexpr long adAddNew = 0x1000400;

// The rows of a large read-only selection, fetched one at a time when they
// are visited (the provider keeps only their keys).
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual size_t Count() const = 0;
  // Raises kBofOrEof when the row is no longer there.
  virtual std::vector<Variant> Fetch(size_t index) = 0;
};

// What a statement gave.
struct ResultSet {
  bool hasRows = false;
  std::vector<std::string> names;
  std::vector<std::vector<Variant>> rows;
  // Row keys for positional updates (SQLite row ids); empty when the set
  // can be changed only by its values, or not at all.
  std::vector<int64_t> keys;
  std::string table;  // the single table the rows come from, or ""
  bool updatable = false;
  int64_t affected = 0;
  // When set, the rows are fetched from here and `rows` stays empty.
  std::shared_ptr<RowSource> lazy;
  // Reads every row of a lazy set into `rows`.
  void Materialize();
};

struct ColumnDef {
  std::string name;
  std::string type;  // an SQL type name: "integer", "char", "varchar", "real", "float", "datetime"
  int size = 0;
  bool autoIncrement = false;
};

// A name (of a column, a database) between `quote` characters, each quote
// inside doubled as SQL does: QuoteName("a\"b", '"') gives "a""b".
std::string QuoteName(const std::string& name, char quote);
// The name that QuoteName quoted: a text wholly between '"' or '`' (or
// '[' and ']') loses that one level of quotes and each doubled quote
// inside becomes one; any other text (a plain name) is returned as it is.
std::string UnquoteName(const std::string& text);
// The length of the quoted name (with either quote) that starts text[at],
// or 0 when none starts there or it never ends.
size_t QuotedNameLength(const std::string& text, size_t at);
// "CREATE TABLE <table> (<column> <type>, ...)": each column's name quoted
// by QuoteName, its type with its size, and `autoNumber` for the type of
// the AutoIncrement column. The table name stays the caller's SQL name, as
// the statements that use the table later name it.
std::string CreateTableSql(const std::string& table, const std::vector<ColumnDef>& columns, char quote,
                           const std::string& autoNumber);

// One open session with a database.
class Provider {
 public:
  virtual ~Provider() = default;
  // A number no other provider session of the process has had.
  uint64_t serial() const { return serial_; }
  virtual const char* Source() const = 0;  // the source named in errors
  // Runs one statement with its "?" parameters. wantKeys asks for an
  // updatable set when the statement reads a single table.
  virtual ResultSet Run(const std::string& sql, const std::vector<Variant>& params, bool wantKeys) = 0;
  // Row changes of an updatable set: the key (or, without keys, the row's
  // original values) names the row.
  virtual int64_t InsertRow(const std::string& table, const std::vector<std::string>& names,
                            const std::vector<Variant>& values) = 0;
  virtual void UpdateRow(const std::string& table, int64_t key, const std::vector<std::string>& names,
                         const std::vector<Variant>& original, const std::vector<int>& changed,
                         const std::vector<Variant>& values) = 0;
  virtual void DeleteRow(const std::string& table, int64_t key, const std::vector<std::string>& names,
                         const std::vector<Variant>& original) = 0;
  // Rows of one shape added again and again (a log's records): the insert
  // of the named columns made once, then run per row with the values
  // row[columns[0]], row[columns[1]], ... . By default each row goes
  // through InsertRow.
  class PreparedInsert {
   public:
    virtual ~PreparedInsert() = default;
    virtual int64_t Run(const std::vector<Variant>& row, const std::vector<int>& columns) = 0;
  };
  virtual std::unique_ptr<PreparedInsert> PrepareInsert(const std::string& table,
                                                        const std::vector<std::string>& names);
  virtual std::vector<std::string> Tables() = 0;
  virtual void CreateTable(const std::string& name, const std::vector<ColumnDef>& columns) = 0;
  // Transactions of the session (ADO's BeginTrans, CommitTrans,
  // RollbackTrans); by default the T-SQL statements.
  virtual void Begin() { Run("BEGIN TRANSACTION", {}, false); }
  virtual void Commit() { Run("COMMIT TRANSACTION", {}, false); }
  virtual void Rollback() { Run("ROLLBACK TRANSACTION", {}, false); }

 protected:
  // The first column of every row a statement gives as texts (the names a
  // catalog query lists).
  std::vector<std::string> FirstColumnOf(const std::string& sql);

 private:
  static uint64_t NewSerial();
  const uint64_t serial_ = NewSerial();
};

}  // namespace ado
