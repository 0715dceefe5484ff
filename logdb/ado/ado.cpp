/*
 * An ADO-like object layer over pluggable database providers. A registry maps a connection
 * string's Provider keyword to a factory, and Connection owns the provider opened, with one
 * transaction flag. Recordset runs SQL through that provider and moves a cursor over the rows
 * returned, held in memory or fetched one at a time. It buffers one edited or added row, which
 * SavePending writes back before the cursor moves. Command runs text with parameter values, and
 * Catalog opens or creates a database to list or add tables. Recordset keeps a pointer to its
 * Connection, so pending writes need that connection still open.
 */
#include "logdb/ado/ado.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "cdxlib/sys/textutil.h"
#include "logdb/ado/mariadb_provider.h"
#include "logdb/ado/sqlite_provider.h"

namespace ado {

namespace {
using cdxtext::Trim;
using cdxtext::Upper;
}  // namespace

// ---- providers -----------------------------------------------------------

namespace {
std::mutex& RegistryLock() {
  // Guards every later lookup and change of the registry. The map's own first construction is a
  // function-local static, which the language already initializes once across threads.
  static std::mutex m;
  return m;
}
std::map<std::string, ProviderFactory>& Registry() {
  static std::map<std::string, ProviderFactory> r = [] {
    std::map<std::string, ProviderFactory> m;
    // The Jet keyword and SQLITE both open the SQLite provider, and MARIADB and MYSQL both open
    // the MariaDB provider.
    m["MICROSOFT.JET.OLEDB.4.0"] = MakeSqliteProvider;
    m["SQLITE"] = MakeSqliteProvider;
    m["MARIADB"] = MakeMariaDbProvider;
    m["MYSQL"] = MakeMariaDbProvider;
    // ODBC by driver name: the MariaDB (or MySQL) driver is the MariaDB
    // provider; no other ODBC driver is here.
    m["MSDASQL"] = [](const ConnectionString& cs, bool create) -> std::unique_ptr<Provider> {
      // The driver name is upper-cased, so a value such as "{MySQL ODBC Driver}" matches.
      std::string driver = Upper(cs.Get({"Driver"}));
      if (driver.find("MARIADB") == std::string::npos && driver.find("MYSQL") == std::string::npos)
        Raise(int32_t(0x80004005), "Microsoft OLE DB Provider for ODBC Drivers",
              "[Microsoft][ODBC Driver Manager] Data source name not found and no default driver specified");
      return MakeMariaDbProvider(cs, create);
    };
    return m;
  }();
  return r;
}
}  // namespace

// Keywords are case-blind because they are upper-cased. The previous factory is returned (empty
// when there was none), so a caller can restore it. An empty factory removes the keyword.
ProviderFactory RegisterProvider(const std::string& keyword, ProviderFactory factory) {
  std::lock_guard<std::mutex> g(RegistryLock());
  auto& r = Registry();
  std::string key = Upper(keyword);
  ProviderFactory old;
  auto it = r.find(key);
  if (it != r.end()) old = it->second;
  if (factory)
    r[key] = std::move(factory);
  else if (it != r.end())
    r.erase(it);
  return old;
}

std::unique_ptr<Provider> OpenProvider(const std::string& connectionString, bool create) {
  ConnectionString cs(connectionString);
  // A missing Provider gives "", which no key matches, so it raises kProviderNotFound.
  std::string keyword = Upper(cs.Get({"Provider"}));
  ProviderFactory factory;
  {
    std::lock_guard<std::mutex> g(RegistryLock());
    auto& r = Registry();
    auto it = r.find(keyword);
    if (it != r.end()) factory = it->second;
  }
  if (!factory)
    Raise(kProviderNotFound, "ADODB.Connection", "Provider cannot be found. It may not be properly installed.");
  return factory(cs, create);
}

// ---- Connection ----------------------------------------------------------

void Connection::Open(const std::string& connectionString, const std::string&, const std::string&, long) {
  // A second Open without Close raises instead of replacing the provider.
  if (provider_) Raise(int32_t(0x800A0E79), "ADODB.Connection", "Operation is not allowed when the object is open.");
  provider_ = OpenProvider(connectionString, false);
}

void Connection::Close() {
  if (!provider_) Raise(kObjectClosed, "ADODB.Connection", "Operation is not allowed when the object is closed.");
  inTransaction_ = false;  // the session's open transaction ends with it, undone
  provider_.reset();
}

void Connection::Execute(const std::string& text, long, ResultSet* out) {
  if (!provider_) Raise(kObjectClosed, "ADODB.Connection", "Operation is not allowed when the object is closed.");
  // The result is materialized only when the caller asks for it through out.
  ResultSet r = provider_->Run(text, {}, false);
  if (out) {
    r.Materialize();
    *out = std::move(r);
  }
}

void Connection::BeginTrans() {
  if (!provider_) Raise(kObjectClosed, "ADODB.Connection", "Operation is not allowed when the object is closed.");
  if (inTransaction_)
    Raise(int32_t(0x8004D013), "ADODB.Connection", "Only one transaction can be active on this session.");
  // The flag is set only after Begin returns, so a failing Begin leaves no transaction recorded.
  provider_->Begin();
  inTransaction_ = true;
}

void Connection::CommitTrans() {
  if (!provider_) Raise(kObjectClosed, "ADODB.Connection", "Operation is not allowed when the object is closed.");
  if (!inTransaction_) Raise(int32_t(0x8004D00E), "ADODB.Connection", "No transaction is active.");
  // The flag is cleared before Commit. If the provider raises, the connection still counts as
  // having no transaction, and a new BeginTrans is allowed. RollbackTrans does the same.
  inTransaction_ = false;
  provider_->Commit();
}

void Connection::RollbackTrans() {
  if (!provider_) Raise(kObjectClosed, "ADODB.Connection", "Operation is not allowed when the object is closed.");
  if (!inTransaction_) Raise(int32_t(0x8004D00E), "ADODB.Connection", "No transaction is active.");
  inTransaction_ = false;
  provider_->Rollback();
}

// ---- Recordset -----------------------------------------------------------

namespace {
// A table name alone: plain, or one name between identifier quotes (a
// name SQL does not take bare, such as one that begins with a digit).
bool IsBareName(const std::string& s) {
  // "dbo.Logs" or "[My Table]" passes. "SELECT * FROM x" fails at the first blank, so it is run as
  // SQL.
  if (s.empty()) return false;
  if (QuotedNameLength(s, 0) == s.size()) return true;
  for (char c : s)
    if (!(std::isalnum((unsigned char)c) || c == '_' || c == '$' || c == '.' || c == '[' || c == ']' ||
          (unsigned char)c >= 0x80))
      return false;
  return true;
}
}  // namespace

void Recordset::Open(const std::string& source, Connection* connection, long cursorType, long lockType, long options) {
  if (open_) Raise(int32_t(0x800A0E79), "ADODB.Recordset", "Operation is not allowed when the object is open.");
  if (!connection || !connection->provider())
    Raise(int32_t(0x800A0E7D), "ADODB.Recordset",
          "The connection cannot be used to perform this operation. "
          "It is either closed or invalid in this context.");
  std::string sql = source;
  // Only a bare table name is wrapped in SELECT; any other source is run as the text given.
  if ((options == adCmdTable || options == adCmdUnknown) && IsBareName(Trim(source))) {
    sql = "SELECT * FROM " + Trim(source);
    // Opened for adding rows: the table's columns, none of its rows.
    if (options == adCmdTable && cursorType == adOpenForwardOnly && lockType != adLockReadOnly) sql += " WHERE 1=0";
  }
  // The provider is asked for updatable rows unless the lock is read-only.
  ResultSet r = connection->provider()->Run(sql, {}, lockType != adLockReadOnly);
  connection_ = connection;
  cursor_ = cursorType;
  lock_ = lockType;
  edit_ = kNone;
  changed_.clear();
  changedMask_.clear();
  insert_.reset();
  if (!r.hasRows) {
    // A statement without rows leaves the record set closed.
    open_ = false;
    set_ = ResultSet{};
    return;
  }
  set_ = std::move(r);
  // -1 empties the single-row cache of a lazy set, so no row of the previous set is served.
  fetchedIndex_ = -1;
  open_ = true;
  pos_ = 0;
}

void Recordset::Close() {
  if (!open_) Raise(kObjectClosed, "ADODB.Recordset", "Operation is not allowed when the object is closed.");
  open_ = false;
  edit_ = kNone;
  set_ = ResultSet{};
  fetchedIndex_ = -1;
  changed_.clear();
  changedMask_.clear();
  insert_.reset();
}

// In a lazy set, one row is fetched and cached by index. The index is reset before Fetch, so if
// Fetch raises, the cache is not taken for the old index.
const std::vector<Variant>& Recordset::RowAt(long index) const {
  if (!set_.lazy) return set_.rows[size_t(index)];
  if (fetchedIndex_ != index) {
    fetchedIndex_ = -1;
    fetched_ = set_.lazy->Fetch(size_t(index));
    fetchedIndex_ = index;
  }
  return fetched_;
}

void Recordset::Need() const {
  if (!open_) Raise(kObjectClosed, "ADODB.Recordset", "Operation is not allowed when the object is closed.");
}

void Recordset::NeedRow() const {
  Need();
  // While adding, the new row is the current record even at EOF.
  if (edit_ == kAdding) return;
  if (pos_ < 0 || pos_ >= long(Rows()))
    Raise(kBofOrEof, "ADODB.Recordset",
          "Either BOF or EOF is True, or the current record has been deleted. Requested operation requires a "
          "current record.");
}

bool Recordset::BOF() const {
  Need();
  // An empty set is both BOF and EOF.
  return Rows() == 0 || pos_ < 0;
}

bool Recordset::EOF_() const {
  Need();
  return Rows() == 0 || pos_ >= long(Rows());
}

long Recordset::RecordCount() const {
  Need();
  // A forward-only cursor reports -1 rather than the row count.
  if (cursor_ == adOpenForwardOnly) return -1;
  return long(Rows());
}

bool Recordset::Supports(long option) const {
  if (!open_) return false;
  // Adding needs a lock that is not read-only and a set the provider marked updatable. Every other
  // option answers true while open.
  if (option == adAddNew) return lock_ != adLockReadOnly && set_.updatable;
  return true;
}

void Recordset::MoveFirst() {
  Need();
  // Each move first writes the pending edit or new row, so moving away saves it.
  SavePending();
  // A forward-only cursor may MoveFirst only while it has not passed the first row.
  if (cursor_ == adOpenForwardOnly && pos_ > 0)
    Raise(kNotSupported, "ADODB.Recordset", "Rowset does not support fetching backward.");
  pos_ = 0;
}

void Recordset::MoveLast() {
  Need();
  SavePending();
  // For an empty set pos_ becomes 0, which equals Rows(), so EOF stays true.
  pos_ = Rows() == 0 ? 0 : long(Rows()) - 1;
}

void Recordset::MoveNext() {
  Need();
  SavePending();
  // pos_ == Rows() is EOF, and moving past it raises through NeedRow.
  if (pos_ >= long(Rows())) NeedRow();
  ++pos_;
}

void Recordset::MovePrevious() {
  Need();
  SavePending();
  if (cursor_ == adOpenForwardOnly)
    Raise(kNotSupported, "ADODB.Recordset", "Rowset does not support fetching backward.");
  // From BOF (pos_ -1), moving back raises through NeedRow.
  if (pos_ < 0) NeedRow();
  --pos_;
}

void Recordset::Move(long n) {
  Need();
  SavePending();
  if (n == 0) return;
  if (n < 0 && cursor_ == adOpenForwardOnly)
    Raise(kNotSupported, "ADODB.Recordset", "Rowset does not support fetching backward.");
  if (Rows() == 0) NeedRow();
  // The target is clamped to BOF or EOF. With 5 rows at pos_ 3, Move(10) gives 13, clamped to 5
  // (EOF); Move(-10) gives -7, clamped to -1 (BOF).
  long target = pos_ + n;
  if (target < 0) target = -1;
  if (target > long(Rows())) target = long(Rows());
  pos_ = target;
}

size_t Recordset::FieldCount() const {
  Need();
  return set_.names.size();
}

int Recordset::FieldIndex(const std::string& name) const {
  Need();
  // The match is case-blind and the first equal name wins; none gives -1.
  std::string u = Upper(name);
  for (size_t i = 0; i < set_.names.size(); ++i)
    if (Upper(set_.names[i]) == u) return int(i);
  return -1;
}

const std::string& Recordset::FieldName(size_t index) const {
  Need();
  if (index >= set_.names.size())
    Raise(kItemNotFound, "ADODB.Fields",
          "Item cannot be found in the collection corresponding to the requested name or ordinal.");
  return set_.names[index];
}

Variant Recordset::GetField(size_t index) const {
  NeedRow();
  if (index >= set_.names.size())
    Raise(kItemNotFound, "ADODB.Fields",
          "Item cannot be found in the collection corresponding to the requested name or ordinal.");
  // While a row is being edited or added, reads come from the buffer, so unsaved values show.
  if (edit_ != kNone) return editRow_[index];
  return RowAt(pos_)[index];
}

Variant Recordset::GetField(const std::string& name) const {
  int i = FieldIndex(name);
  if (i < 0)
    Raise(kItemNotFound, "ADODB.Fields",
          "Item cannot be found in the collection corresponding to the requested name or ordinal.");
  return GetField(size_t(i));
}

void Recordset::SetField(size_t index, const Variant& value) {
  NeedRow();
  if (index >= set_.names.size())
    Raise(kItemNotFound, "ADODB.Fields",
          "Item cannot be found in the collection corresponding to the requested name or ordinal.");
  if (lock_ == adLockReadOnly || !set_.updatable)
    Raise(int32_t(0x800A0CB3), "ADODB.Recordset",
          "Current Recordset does not support updating. This may be a "
          "limitation of the provider, or of the selected locktype.");
  // The first SetField on a row copies the current row into the buffer and starts a fresh change
  // list. Later calls change the same buffer until it is saved or cancelled.
  if (edit_ == kNone) {
    edit_ = kEditing;
    editRow_ = set_.rows[pos_];
    ClearChanged();
  }
  editRow_[index] = value;
  MarkChanged(index);
}

// Returns a pointer to count consecutive buffer slots from first, all marked changed, for the
// caller to fill; count 0 gives null. With no edit under way, slot first starts as Null; the
// others hold the copied row's values.
Variant* Recordset::FieldsToSet(size_t first, size_t count) {
  if (count == 0) return nullptr;
  NeedRow();
  if (first + count > set_.names.size())
    Raise(kItemNotFound, "ADODB.Fields",
          "Item cannot be found in the collection corresponding to the requested name or ordinal.");
  SetField(first,
           editRow_.empty() || edit_ == kNone ? Variant::Null() : editRow_[first]);  // the checks, the edit begun
  if (changedMask_.size() < set_.names.size()) changedMask_.resize(set_.names.size(), 0);
  for (size_t k = first + 1; k < first + count; ++k)
    if (!changedMask_[k]) {
      changedMask_[k] = 1;
      changed_.push_back(int(k));
    }
  return &editRow_[first];
}

// changed_ lists fields in the order of their first change, and the mask keeps each field in it
// once. That order is also the column order of a prepared insert.
void Recordset::MarkChanged(size_t index) {
  if (changedMask_.size() < set_.names.size()) changedMask_.resize(set_.names.size(), 0);
  if (changedMask_[index]) return;
  changedMask_[index] = 1;
  changed_.push_back(int(index));
}

void Recordset::ClearChanged() {
  // Only the marked entries are reset, so clearing costs one step per change, not per field.
  for (int i : changed_)
    if (size_t(i) < changedMask_.size()) changedMask_[size_t(i)] = 0;
  changed_.clear();
}

void Recordset::SetField(const std::string& name, const Variant& value) {
  int i = FieldIndex(name);
  if (i < 0)
    Raise(kItemNotFound, "ADODB.Fields",
          "Item cannot be found in the collection corresponding to the requested name or ordinal.");
  SetField(size_t(i), value);
}

void Recordset::AddNew() {
  Need();
  if (!Supports(adAddNew))
    Raise(int32_t(0x800A0CB3), "ADODB.Recordset",
          "Current Recordset does not support updating. This may be a "
          "limitation of the provider, or of the selected locktype.");
  SavePending();
  edit_ = kAdding;
  // A new row starts with every field Null.
  editRow_.assign(set_.names.size(), Variant::Null());
  ClearChanged();
}

void Recordset::AddNew(const std::vector<std::string>& names, const std::vector<Variant>& values) {
  AddNew();
  // The size check comes after AddNew has begun. A mismatch therefore raises with the empty new
  // row pending.
  if (names.size() != values.size())
    Raise(kEInvalidArg, "ADODB.Recordset",
          "Arguments are of the wrong type, "
          "are out of acceptable range, or are in conflict with one another.");
  for (size_t i = 0; i < names.size(); ++i) SetField(names[i], values[i]);
  Update();
}

void Recordset::SavePending() {
  if (edit_ == kNone) return;
  Provider* p = connection_ ? connection_->provider() : nullptr;
  if (!p) Raise(kObjectClosed, "ADODB.Recordset", "Operation is not allowed when the object is closed.");
  if (edit_ == kAdding) {
    edit_ = kNone;  // a failed insert drops the pending row, as a failed Update of ADO leaves it to cancel
    // A prepared insert is reused only for the same provider instance (serial) and the same
    // ordered list of fields. Rows that set fields {2, 0}, then {0, 2}, prepare twice.
    if (!insert_ || insertProvider_ != p->serial() || insertShape_ != changed_) {
      insert_.reset();
      std::vector<std::string> names;
      names.reserve(changed_.size());
      for (int i : changed_) names.push_back(set_.names[i]);
      insert_ = p->PrepareInsert(set_.table, names);
      insertProvider_ = p->serial();
      insertShape_ = changed_;
    }
    int64_t key;
    try {
      // The whole buffer and the changed indices go to the insert, which returns the new row's
      // key.
      key = insert_->Run(editRow_, changed_);
    } catch (...) {
      insert_.reset();  // made again for the next row
      throw;
    }
    if (cursor_ == adOpenForwardOnly && set_.rows.size() == 1) {
      // Nothing behind a forward-only cursor can be read again: the row
      // added takes the place of the one before, whose storage the next
      // row reuses.
      std::swap(set_.rows[0], editRow_);
      set_.keys.clear();
    } else {
      if (cursor_ == adOpenForwardOnly) {
        set_.rows.clear();
        set_.keys.clear();
      }
      set_.rows.push_back(std::move(editRow_));
      editRow_.clear();
    }
    // A key is added only when the set already has keys or this is its only row. keys then stays
    // aligned with rows index for index, and a set that had rows but no keys gets none.
    if (!set_.keys.empty() || set_.rows.size() == 1) set_.keys.push_back(key);
    // The cursor is put on the row just added.
    pos_ = long(set_.rows.size()) - 1;
  } else {
    edit_ = kNone;
    // A row without a key is given key 0.
    int64_t key = pos_ < long(set_.keys.size()) ? set_.keys[pos_] : 0;
    // The provider gets the old row and the buffer with the changed list. The row in memory is
    // replaced only after UpdateRow returns. The edit flag is already cleared, so a failed update
    // drops the edit.
    p->UpdateRow(set_.table, key, set_.names, set_.rows[pos_], changed_, editRow_);
    set_.rows[pos_] = editRow_;
  }
  ClearChanged();
}

void Recordset::Update() {
  Need();
  SavePending();
}

void Recordset::Update(const std::string& name, const Variant& value) {
  SetField(name, value);
  Update();
}

long Recordset::CancelUpdate() {
  Need();
  // Cancelling an addition made at EOF moves the cursor to the last row, or to -1 (BOF) in an
  // empty set.
  if (edit_ == kAdding && pos_ >= long(Rows())) pos_ = long(Rows()) - 1;
  edit_ = kNone;
  ClearChanged();
  return 0;
}

void Recordset::Delete() {
  NeedRow();
  if (lock_ == adLockReadOnly || !set_.updatable)
    Raise(int32_t(0x800A0CB3), "ADODB.Recordset",
          "Current Recordset does not support updating. This may be a "
          "limitation of the provider, or of the selected locktype.");
  // Deleting the pending new row only cancels it; the database is not touched.
  if (edit_ == kAdding) {
    CancelUpdate();
    return;
  }
  edit_ = kNone;
  int64_t key = pos_ < long(set_.keys.size()) ? set_.keys[pos_] : 0;
  connection_->provider()->DeleteRow(set_.table, key, set_.names, set_.rows[pos_]);
  // After the erase, pos_ points at the row that followed, or at EOF when the last row went.
  set_.rows.erase(set_.rows.begin() + pos_);
  if (pos_ < long(set_.keys.size())) set_.keys.erase(set_.keys.begin() + pos_);
}

// ---- Command -------------------------------------------------------------

ResultSet Command::Execute(Connection* connection) {
  if (!connection || !connection->provider())
    Raise(int32_t(0x800A0E7D), "ADODB.Command",
          "The connection cannot be used to perform this operation. It is "
          "either closed or invalid in this context.");
  std::vector<Variant> values;
  values.reserve(Parameters.size());
  // Parameter values are passed in the order of Parameters.
  for (const auto& p : Parameters) values.push_back(p.value);
  ResultSet r = connection->provider()->Run(CommandText, values, false);
  r.Materialize();
  return r;
}

// ---- Catalog -------------------------------------------------------------

void Catalog::SetActiveConnection(const std::string& connectionString) {
  // Any connection already open is closed before the new one is adopted.
  if (connection_.State()) connection_.Close();
  connection_.Adopt(OpenProvider(connectionString, false));
}

void Catalog::Create(const std::string& connectionString) {
  if (connection_.State()) connection_.Close();
  // The provider is opened with create set, so the database is made.
  connection_.Adopt(OpenProvider(connectionString, true));
}

void Catalog::Need() {
  if (!connection_.State())
    Raise(int32_t(0x800A0E7D), "ADOX.Catalog",
          "The connection cannot be used to perform this operation. It is "
          "either closed or invalid in this context.");
}

long Catalog::TableCount() {
  Need();
  // The provider's table list is read again on each call.
  return long(connection_.provider()->Tables().size());
}

bool Catalog::HasTable(const std::string& name) {
  Need();
  std::string u = Upper(name);
  for (const auto& t : connection_.provider()->Tables())
    if (Upper(t) == u) return true;
  return false;
}

void Catalog::AppendTable(const std::string& name, const std::vector<ColumnDef>& columns) {
  Need();
  connection_.provider()->CreateTable(name, columns);
}

}  // namespace ado
