// A small database access layer in the shape of ADO: connections opened on
// connection strings, record sets with cursors, AddNew/Update and moves,
// commands with "?" parameters, and a catalog of tables.
//
// The database behind a connection is reached through a provider, chosen by
// the connection string's "Provider" keyword:
//   Microsoft.Jet.OLEDB.4.0, SQLite   an SQLite file named by "Data Source"
//   MariaDB, MYSQL                    a MariaDB server (Server/Data Source,
//                                     Port, Socket, Database/Initial Catalog,
//                                     User ID/uid, Password/pwd)
//   MSDASQL with a MariaDB or MySQL   the same, as ADO reaches MariaDB through
//   "Driver"                          ODBC
//   anything else                     "provider not found", unless a provider
//                                     has been registered for the keyword
//                                     (the recording provider in tests).
//
// Failures raise ComError {HRESULT, source, description}, caught by the
// access objects exactly where a COM error would be caught.
//
// Texts crossing the layer are single-byte Windows-1252; providers convert
// where their database stores another encoding.
//
// The providers and the values they share are in provider.h; this header
// adds the table of providers and the ADO objects over them.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "logdb/ado/provider.h"

namespace ado {

// Makes a provider session for a connection string; create asks for a new
// database (Catalog Create) where the provider can make one.
using ProviderFactory = std::function<std::unique_ptr<Provider>(const ConnectionString& cs, bool create)>;
// Installs (or, with an empty factory, removes) the provider of a keyword
// (compared without case). Returns the previous factory.
ProviderFactory RegisterProvider(const std::string& keyword, ProviderFactory factory);
std::unique_ptr<Provider> OpenProvider(const std::string& connectionString, bool create);

class Connection {
 public:
  long ConnectionTimeout = 15;
  long CommandTimeout = 30;

  void Open(const std::string& connectionString, const std::string& user, const std::string& password, long options);
  void Close();
  long State() const { return provider_ ? 1 : 0; }
  // Runs a command text; returns its record set (closed when the statement
  // gives no rows).
  void Execute(const std::string& text, long options, ResultSet* out = nullptr);
  // Rows changed between BeginTrans and CommitTrans are kept together:
  // RollbackTrans (or a connection lost before the commit) drops them all.
  void BeginTrans();
  void CommitTrans();
  void RollbackTrans();
  bool InTransaction() const { return inTransaction_; }
  Provider* provider() const { return provider_.get(); }
  void Adopt(std::unique_ptr<Provider> provider) { provider_ = std::move(provider); }

 private:
  std::unique_ptr<Provider> provider_;
  bool inTransaction_ = false;
};

class Recordset {
 public:
  // Opens source (a statement, or with adCmdTable / adCmdUnknown a bare
  // table name) on the connection. A statement that gives no rows leaves
  // the record set closed. A table opened with a forward-only cursor and a
  // lock that allows changes is opened for adding rows: it stands at EOF
  // with no rows read, and keeps only the row last added (a log's data
  // table is appended to for hours without being read).
  void Open(const std::string& source, Connection* connection, long cursorType, long lockType, long options);
  void Close();
  bool IsOpen() const { return open_; }
  bool BOF() const;
  bool EOF_() const;
  long RecordCount() const;
  bool Supports(long option) const;

  void MoveFirst();
  void MoveLast();
  void MoveNext();
  void MovePrevious();
  void Move(long n);

  size_t FieldCount() const;
  int FieldIndex(const std::string& name) const;  // -1 when absent
  const std::string& FieldName(size_t index) const;
  Variant GetField(size_t index) const;
  Variant GetField(const std::string& name) const;
  void SetField(size_t index, const Variant& value);
  void SetField(const std::string& name, const Variant& value);
  // Fields first to first + count - 1 of the row being added or edited,
  // marked as set, to be written in place (a record's channels); the
  // pointer holds until the next call on the record set.
  Variant* FieldsToSet(size_t first, size_t count);

  // AddNew saves a pending edit first, then starts a new row whose fields
  // are null until set. With names, the given fields are set and the row is
  // saved at once.
  void AddNew();
  void AddNew(const std::vector<std::string>& names, const std::vector<Variant>& values);
  void Update();
  void Update(const std::string& name, const Variant& value);
  long CancelUpdate();
  void Delete();

 private:
  void Need() const;
  void NeedRow() const;
  void SavePending();
  size_t Rows() const { return set_.lazy ? set_.lazy->Count() : set_.rows.size(); }
  const std::vector<Variant>& RowAt(long index) const;

  Connection* connection_ = nullptr;
  bool open_ = false;
  long cursor_ = adOpenForwardOnly;
  long lock_ = adLockReadOnly;
  ResultSet set_;
  long pos_ = 0;  // -1 BOF, rows.size() EOF
  enum Edit { kNone, kEditing, kAdding } edit_ = kNone;
  std::vector<Variant> editRow_;
  void MarkChanged(size_t index);
  void ClearChanged();
  std::vector<int> changed_;          // fields set since the edit began, in order
  std::vector<uint8_t> changedMask_;  // the same, one flag per field
  // The insert of the last added row's shape (its changed fields), kept for
  // the next row of the same shape.
  std::unique_ptr<Provider::PreparedInsert> insert_;
  uint64_t insertProvider_ = 0;  // the serial of the provider it was made by
  std::vector<int> insertShape_;
  mutable std::vector<Variant> fetched_;  // the lazily fetched row
  mutable long fetchedIndex_ = -1;
};

// A command of text type with "?" parameters bound in order.
class Command {
 public:
  std::string CommandText;
  long CommandType = adCmdText;
  long CommandTimeout = 30;
  struct Parameter {
    std::string name;
    Variant value;
  };
  std::vector<Parameter> Parameters;

  void AddParameter(const std::string& name, const Variant& value) { Parameters.push_back({name, value}); }
  // Runs the command on the connection.
  ResultSet Execute(Connection* connection);
};

// Tables of a database.
class Catalog {
 public:
  // Attaches the catalog to a database (without creating it).
  void SetActiveConnection(const std::string& connectionString);
  // Creates a new database and attaches to it.
  void Create(const std::string& connectionString);
  bool Attached() const { return connection_.State() == 1; }
  long TableCount();
  bool HasTable(const std::string& name);
  void AppendTable(const std::string& name, const std::vector<ColumnDef>& columns);
  Connection& connection() { return connection_; }

 private:
  void Need();
  Connection connection_;
};

}  // namespace ado
