/*
 * Wraps one connection and its current record set behind methods that return an int code instead
 * of throwing. Each method runs its body through Guarded, which holds a recursive mutex and turns
 * an ado::ComError into the method's failure code after recording it through ReportComErrorTo. Any
 * other exception gives the same code but leaves the error text untouched. Connect must succeed
 * before Open, OpenTable or the transaction calls. A record set must be open before the field and
 * cursor methods, which NeedRecordset enforces by raising a pointer error.
 */
#include "logdb/dbdataacc.h"

#include <cstdio>
#include <cstring>

#include "cdxlib/sys/debugtrace.h"
#include "cdxlib/sys/textcodec.h"
#include "logdb/archive.h"
#include "platform/error.h"

// lastError_ holds 1000 bytes, so the 999-character cap and the terminator always fit.
void CLogITDbDataAcc::ReportComError(const ado::ComError& e) { ReportComErrorTo(e, lastError_); }

// Returns f's own result on success, which can be a code the body chose (OpenUpdatable passes
// Open's result through); code is returned only when the body throws.
template <class F>
int CLogITDbDataAcc::Guarded(int code, F&& f) {
  // Recursive because guarded bodies call other guarded methods on the same thread, as
  // FindRowWithValue does with MoveFirst and MoveNext; a plain mutex would deadlock there.
  std::lock_guard<std::recursive_mutex> g(lock_);
  try {
    return f();
  } catch (const ado::ComError& e) {
    ReportComError(e);
    return code;
  } catch (...) {
    // The code is returned here without writing lastError_, which keeps the text of the previous
    // COM error.
    return code;
  }
}

void CLogITDbDataAcc::NeedRecordset() const {
  // Raised rather than returned, so the enclosing Guarded records it like a provider error and
  // returns the calling method's code.
  if (!recordset_) ado::Raise(ado::kEPointer, "CLogITDbDataAcc", "Invalid pointer");
}

int CLogITDbDataAcc::Open(const char* source, long cursorType, long lockType, long options) {
  return Guarded(kOpenFailed, [&] {
    // A null source is treated as an empty text, both for this trace line and for the Open call
    // below.
    std::string line = std::string(source ? source : "") + "\r\n";
    Dbg_Log(line.c_str());
    if (recordset_) {
      // A failing close of the previous record set is tolerated.
      if (recordsetOpen_) {
        try {
          recordset_->Close();
        } catch (const ado::ComError&) {
        }
      }
      recordsetOpen_ = false;
      recordset_.reset();
    }
    recordset_ = std::make_unique<ado::Recordset>();
    // Checked only after the new record set exists, so without a connection the call fails with
    // recordset_ set but recordsetOpen_ false; a later close or open then just drops it.
    if (!connection_) ado::Raise(ado::kEPointer, "CLogITDbDataAcc", "Invalid pointer");
    recordset_->Open(source ? source : "", connection_.get(), cursorType, lockType, options);
    // Set only once Open has returned, so after a failed open the flag stays false and no Close is
    // attempted on that set.
    recordsetOpen_ = true;
    return 0;
  });
}

int CLogITDbDataAcc::OpenUpdatable(const char* source) {
  return Guarded(kOpenFailed, [&] {
    // Open catches its own errors, so its code passes straight out of this body.
    int rc = Open(source, ado::adOpenStatic, ado::adLockOptimistic, ado::adCmdUnknown);
    if (rc != 0) return rc;
    // MoveFirst is tried only when the record set reports itself open; otherwise the call still
    // succeeds.
    if (recordset_->IsOpen()) recordset_->MoveFirst();
    return 0;
  });
}

int CLogITDbDataAcc::CloseRecordset() {
  return Guarded(kOpenFailed, [&] {
    if (recordset_) {
      if (recordsetOpen_) {
        // The flag is cleared before Close, so a throwing Close still leaves it false; the reset
        // below is then skipped and the next Open or close drops the object.
        recordsetOpen_ = false;
        if (recordset_->IsOpen()) recordset_->Close();
      }
      recordset_.reset();
    }
    return 0;
  });
}

int CLogITDbDataAcc::CancelUpdate() {
  return Guarded(kDeleteFailed, [&] {
    NeedRecordset();
    // Returns the access layer's own result converted to int rather than 0.
    return int(recordset_->CancelUpdate());
  });
}

int CLogITDbDataAcc::IsBOF(short* flag) {
  // The flag is written as -1 for true and 0 for false, the VARIANT_BOOL convention.
  return Guarded(kBofEofFailed, [&] {
    NeedRecordset();
    *flag = recordset_->BOF() ? -1 : 0;
    return 0;
  });
}

int CLogITDbDataAcc::IsEOF(short* flag) {
  return Guarded(kBofEofFailed, [&] {
    NeedRecordset();
    *flag = recordset_->EOF_() ? -1 : 0;
    return 0;
  });
}

int CLogITDbDataAcc::GetRecordCount(long* count) {
  return Guarded(kEFail, [&] {
    NeedRecordset();
    *count = recordset_->RecordCount();
    return 0;
  });
}

int CLogITDbDataAcc::UpdateFieldByName(const char* name, const ado::Variant& value) {
  return Guarded(kUpdateByNameFailed, [&] {
    NeedRecordset();
    recordset_->Update(name, value);
    return 0;
  });
}

int CLogITDbDataAcc::CompareFieldValue(const ado::Variant& value, const char* name, ado::Variant* result) {
  return Guarded(kCompareFailed, [&] {
    NeedRecordset();
    *result = ado::Variant::Bool(recordset_->GetField(std::string(name)).Equals(value));
    return 0;
  });
}

int CLogITDbDataAcc::GetFieldValueByName(const char* name, ado::Variant* value) {
  return Guarded(kGetByNameFailed, [&] {
    NeedRecordset();
    *value = recordset_->GetField(std::string(name));
    return 0;
  });
}

int CLogITDbDataAcc::AddNewWithValues(const std::vector<std::string>& names, const std::vector<ado::Variant>& values) {
  return Guarded(kAddNewValuesFailed, [&] {
    NeedRecordset();
    recordset_->AddNew(names, values);
    return 0;
  });
}

int CLogITDbDataAcc::FindRowWithValue(const ado::Variant& value, const char* name, ado::Variant* result) {
  return Guarded(kFindFailed, [&] {
    NeedRecordset();
    // Starts from the first row, so the cursor ends on the matching row or past the last one. A
    // failing move returns its own code rather than kFindFailed.
    int rc = MoveFirst();
    if (rc != 0) return rc;
    for (;;) {
      // An empty set is at EOF right after MoveFirst, so it gives false without reading any field.
      if (recordset_->EOF_()) {
        *result = ado::Variant::Bool(false);
        return 0;
      }
      if (recordset_->GetField(std::string(name)).Equals(value)) {
        *result = ado::Variant::Bool(true);
        return 0;
      }
      rc = MoveNext();
      if (rc != 0) return rc;
    }
  });
}

int CLogITDbDataAcc::GetValuesByName(int count, const char* const* names, ado::Variant* values) {
  return Guarded(kGetValuesFailed, [&] {
    NeedRecordset();
    // names and values must each hold count entries; a count of zero or less reads nothing.
    for (int i = 0; i < count; ++i) values[i] = recordset_->GetField(std::string(names[i]));
    return 0;
  });
}

int CLogITDbDataAcc::SetFieldDoubles(int first, int count, const double* values) {
  return Guarded(kSetDoublesFailed, [&] {
    NeedRecordset();
    // Fields are zero-based positions: first 2 and count 3 set fields 2, 3 and 4 of the current
    // row.
    if (first < 0 || count < 0 || !values) ado::Raise(ado::kEInvalidArg, "CLogITDbDataAcc", "Invalid argument");
    for (int i = 0; i < count; ++i) recordset_->SetField(size_t(first + i), ado::Variant::Double(values[i]));
    return 0;
  });
}

int CLogITDbDataAcc::GetFieldDoubles(int first, int count, double* values) {
  return Guarded(kGetDoublesFailed, [&] {
    NeedRecordset();
    // Bad arguments return the code directly, so lastError_ is not rewritten and the result is
    // kEInvalidArg rather than kGetDoublesFailed.
    if (first < 0 || count < 0 || !values) return int(ado::kEInvalidArg);
    for (int i = 0; i < count; ++i) values[i] = recordset_->GetField(size_t(first + i)).AsDouble();
    return 0;
  });
}

int CLogITDbDataAcc::Update() {
  return Guarded(kUpdateFailed, [&] {
    NeedRecordset();
    recordset_->Update();
    return 0;
  });
}

int CLogITDbDataAcc::UpdateRecord() { return Update(); }

int CLogITDbDataAcc::Delete() {
  return Guarded(kDeleteFailed, [&] {
    NeedRecordset();
    recordset_->Delete();
    return 0;
  });
}

int CLogITDbDataAcc::AddNew() {
  return Guarded(kAddNewFailed, [&] {
    NeedRecordset();
    // A set that cannot add rows gives kAddNewFailed without raising, so lastError_ keeps its old
    // text.
    if (!recordset_->Supports(ado::adAddNew)) return kAddNewFailed;
    recordset_->AddNew();
    return 0;
  });
}

int CLogITDbDataAcc::SetFieldValue(int index, const ado::Variant& value) {
  return Guarded(kSetFieldFailed, [&] {
    NeedRecordset();
    // Raised before the size_t conversion, which would turn a negative index into a huge position.
    if (index < 0) ado::Raise(ado::kItemNotFound, "ADODB.Fields", "Item cannot be found in the collection.");
    recordset_->SetField(size_t(index), value);
    return 0;
  });
}

ado::Variant* CLogITDbDataAcc::FieldValuesToSet(int first, int count) {
  ado::Variant* fields = nullptr;
  int rc = Guarded(kSetFieldFailed, [&] {
    NeedRecordset();
    if (first < 0 || count < 0)
      ado::Raise(ado::kItemNotFound, "ADODB.Fields", "Item cannot be found in the collection.");
    fields = recordset_->FieldsToSet(size_t(first), size_t(count));
    return 0;
  });
  // fields stays null if the body throws. The lock is released before returning, so writes through
  // the pointer are not covered by it.
  return rc == 0 ? fields : nullptr;
}

int CLogITDbDataAcc::GetFieldValue(int index, ado::Variant* value) {
  return Guarded(kGetFieldFailed, [&] {
    NeedRecordset();
    if (index < 0) ado::Raise(ado::kItemNotFound, "ADODB.Fields", "Item cannot be found in the collection.");
    *value = recordset_->GetField(size_t(index));
    return 0;
  });
}

// MoveTo and MoveLast take the lock like every other operation: holding it
// costs nothing and keeps a second thread off a half-made move.
int CLogITDbDataAcc::MoveLast() {
  return Guarded(kMoveLastFailed, [&] {
    NeedRecordset();
    recordset_->MoveLast();
    return 0;
  });
}

int CLogITDbDataAcc::MovePrevious() {
  return Guarded(kMovePreviousFailed, [&] {
    NeedRecordset();
    recordset_->MovePrevious();
    return 0;
  });
}

int CLogITDbDataAcc::MoveNext() {
  return Guarded(kMoveNextFailed, [&] {
    NeedRecordset();
    recordset_->MoveNext();
    return 0;
  });
}

int CLogITDbDataAcc::MoveFirst() {
  return Guarded(kMoveFirstFailed, [&] {
    NeedRecordset();
    recordset_->MoveFirst();
    return 0;
  });
}

int CLogITDbDataAcc::MoveTo(long index) {
  // Goes to the first row and then index rows on, so 0 is the first row and 3 the fourth; any
  // failure reports kMoveLastFailed.
  return Guarded(kMoveLastFailed, [&] {
    NeedRecordset();
    recordset_->MoveFirst();
    if (index != 0) recordset_->Move(index);
    return 0;
  });
}

int CLogITDbDataAcc::OpenTable(const char* table) {
  return Open(table, ado::adOpenStatic, ado::adLockOptimistic, ado::adCmdTable);
}

int CLogITDbDataAcc::GetConnectionState() {
  return Guarded(kStateFailed, [&] {
    if (!connection_) ado::Raise(ado::kEPointer, "CLogITDbDataAcc", "Invalid pointer");
    // Returns the connection's state value itself, so success need not be 0.
    return int(connection_->State());
  });
}

int CLogITDbDataAcc::Close() {
  // Not run through Guarded: a COM error here still returns 0, and only another exception gives
  // kCloseFailed.
  std::lock_guard<std::recursive_mutex> g(lock_);
  try {
    CloseRecordset();
    if (connection_) {
      // Moved out first, so connection_ is already null even if Close throws.
      std::unique_ptr<ado::Connection> c = std::move(connection_);
      if (c->State()) c->Close();
    }
    return 0;
  } catch (const ado::ComError& e) {
    ReportComError(e);
    return 0;
  } catch (...) {
    return kCloseFailed;
  }
}

int CLogITDbDataAcc::DoNothing(const char*, const char*) {
  // Only takes and releases the lock; both arguments are ignored.
  std::lock_guard<std::recursive_mutex> g(lock_);
  return 0;
}

int CLogITDbDataAcc::Connect(const char* connectionString, const char* appended, long options) {
  return Guarded(kConnectFailed, [&] {
    // A connected object drops its old connection (and record set) first.
    recordset_.reset();
    recordsetOpen_ = false;
    // Replacing the pointer destroys any previous connection without an explicit Close.
    connection_ = std::make_unique<ado::Connection>();
    connection_->ConnectionTimeout = 300;
    connection_->CommandTimeout = 300;
    // appended is joined with no separator, so it must carry its own leading ';' when one is
    // needed.
    std::string text = std::string(connectionString ? connectionString : "") + (appended ? appended : "");
    try {
      connection_->Open(text, "", "", options);
    } catch (...) {
      // A failed open leaves connection_ null, so later calls fail with the pointer error instead
      // of using that connection.
      connection_.reset();
      throw;
    }
    return 0;
  });
}

int CLogITDbDataAcc::BeginTrans() {
  return Guarded(kTransactionFailed, [&] {
    if (!connection_) ado::Raise(ado::kEPointer, "CLogITDbDataAcc", "Invalid pointer");
    connection_->BeginTrans();
    return 0;
  });
}

int CLogITDbDataAcc::CommitTrans() {
  return Guarded(kTransactionFailed, [&] {
    if (!connection_) ado::Raise(ado::kEPointer, "CLogITDbDataAcc", "Invalid pointer");
    connection_->CommitTrans();
    return 0;
  });
}

int CLogITDbDataAcc::RollbackTrans() {
  return Guarded(kTransactionFailed, [&] {
    if (!connection_) ado::Raise(ado::kEPointer, "CLogITDbDataAcc", "Invalid pointer");
    // Rolling back with no transaction open does nothing and returns 0.
    if (connection_->InTransaction()) connection_->RollbackTrans();
    return 0;
  });
}

// The archive itself is the archive module's; the accessor narrows the texts
// and turns a database error into its return code and text.
int CLogITDbDataAcc::ArchiveLogs(const std::u16string& connection, const std::u16string& archiveConnection,
                                 const std::u16string& logName, double cutTime) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Each text goes from UTF-16 to UTF-8 and then to code page 1252 before the archive call.
  auto narrow = [](const std::u16string& s) {
    std::string utf8;
    Codec_Utf16ToUtf8(s, &utf8);
    return ado::Utf8ToCp1252(utf8);
  };
  try {
    // The archive's result passes through, and lastError_ is handed to it as its error buffer.
    return arc::ArchiveLogs(narrow(connection), narrow(archiveConnection), narrow(logName), cutTime, lastError_);
  } catch (const ado::ComError& e) {
    ReportComError(e);
    return kEFail;
  } catch (...) {
    return kEFail;
  }
}
