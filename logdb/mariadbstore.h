// The MariaDB kind of a log store: one run of one logger held in a MariaDB
// database, in the tables every database kind shares (its LOGGERS row and
// the run's <prefix>CHANNELS and <prefix>DATA tables), reached through
// Connector/C.
//
// The run is presented as the header, channel records and records of a log
// file, so that readers need not know the kind. On a MariaDB server samples
// are appended by a one-row INSERT executed once for many rows (array
// binding: a statement of few placeholders, prepared in no time, and up to
// 1 MiB of rows per round trip). Where the server cannot, or where a column
// of the rows would take values of two kinds (a number in one row, a state
// in another), they go in multi-row INSERT statements (1000 rows each,
// fewer when a row has so many columns that a statement would hold more
// than 20,000 placeholders: the server prepares a statement in time growing
// with its placeholders, and refuses more than 65,535);
// one call's rows are stored all or none. Records read one at a time in
// ascending order are fetched 256 rows at a time (a run only grows at its
// end, so rows already read keep their places); descending reads fetch one
// row each, as the newest rows change while a run is logged. The run has no
// events text: the text operations do nothing.
#pragma once
#include <mysql.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "logdata/logstore.h"
#include "logdb/mariadbconn.h"

class CLogDbMySQLStore : public CLogStore {
 public:
  static constexpr int kMaxLocation = 1424;
  static constexpr int kMaxLoggerName = 259;
  static constexpr int kMaxRowsPerInsert = 1000;
  static constexpr int kMaxPlaceholders = 65535;         // the server's limit
  static constexpr int kPlaceholdersPerInsert = 20000;   // what one statement holds at most
  static constexpr size_t kKeptInserts = 4;              // prepared statements kept
  static constexpr size_t kRowsBytes = size_t(1) << 20;  // the rows of one array-bound INSERT at most

  CLogDbMySQLStore();
  ~CLogDbMySQLStore() override;

  int Open(const char* server, const char* location, uint32_t access) override;
  int OpenForAppend(LogHeader* header) override;
  void GetName(char* buffer, int* size) override;
  int Close() override;
  int ReadHeader(LogHeader* header) override;
  int WriteHeader(LogHeader* header, int completed) override;
  int ReadChannels(LogHeader* header, ChannelConfig* buffer, int block, int first, int count) override;
  int AppendRecords(LogHeader* header, const void* records, int count) override;
  int ReadLogs(int first, LogHeader* header, void* buffer, int count, int gap, const char* columns,
               void* unused) override;
  int ReadLog(int index, LogHeader* header, void* buffer, int bytes, int readText, void* unused, const char* columns,
              int rowLimit, int descending) override;
  int GetNoLogs(LogHeader* header) override;
  int ReadText(const char* section, char* buffer, int* size, int32_t from, int32_t to) override;
  int WriteFormulae(const char* prefix, int processor, const char* text) override;
  int WriteUnitCategory(const char* category, const char* text) override;
  int GetLastTextTime(int32_t* seconds) override;
  int CountRecords(const TimeStamp* from, const TimeStamp* to, LogHeader* header) override;
  const char* GetErrorDetail() override { return detail_; }
  const char* GetErrorSummary() override { return summary_; }

  // Sets a new run up (called by the collection once the run's tables
  // exist): its LOGGERS row and its CHANNELS rows, then the store is open
  // for appending. `location` is the collection's, without run fields.
  // 0 / -1.
  int CreateRun(const char* location, const char* tablePrefix, const char* loggerName, int sequence, LogHeader* header,
                const char* text, const char* server, ChannelConfig** channels);

  const std::string& TablePrefix() const { return prefix_; }
  int Sequence() const { return sequence_; }
  // Rows per INSERT statement for rows of `columns` columns.
  static int RowsPerInsert(int columns);

 private:
  int Fail(const char* summary, const std::string& detail);
  int Connect(const char* location);
  // Fills one record from a row of DATA; false when DT is NULL.
  bool FillRecord(MYSQL_ROW row, unsigned fields, const LogHeader& h, uint8_t* out, int bytes, bool allColumns);
  // The state text of a digital channel for appending: from the driver's
  // configuration module, else from the run's CHANNELS rows.
  void LoadStateTexts(const LogHeader& h);
  // "*" of the DATA table after a column-list prefix.
  std::string AllColumns(const char* columns) const;
  int AppendBatch(const LogHeader& h, const uint8_t* records, int count, int columns);

  // How a channel's value is stored: NULL, a float, a state number or a
  // state text (*text).
  enum class Cell : uint8_t { kNull, kFloat, kInt, kText };
  Cell CellOf(const LogHeader& h, int block, int k, const uint8_t* record, float* value, int32_t* state,
              const std::string** text) const;
  // The kind of each channel column over `count` records (kNull for a column
  // of NULLs only); false when a column holds two kinds other than NULL.
  bool ColumnKinds(const LogHeader& h, const uint8_t* records, int count, std::vector<Cell>* kinds) const;
  // Rows of one array-bound INSERT: as many as fit kRowsBytes at the
  // longest a row can be sent.
  int ArrayRows(const LogHeader& h, int channels) const;
  // `count` rows in one array-bound execution of the one-row INSERT.
  int AppendRows(const LogHeader& h, const uint8_t* records, int count, int columns, const std::vector<Cell>& kinds);

  MYSQL* conn_ = nullptr;
  std::string location_;
  std::string loggerName_;
  int sequence_ = 0;
  std::string prefix_;
  uint32_t access_ = 0;
  bool appending_ = false;
  bool digitalText_ = false;
  int lastOffset_ = -1;
  char detail_[1000] = {};
  char summary_[31] = {};

  // Rows read ahead by ReadLog in ascending order: the query (without its
  // LIMIT), the index of its first row and the rows.
  static constexpr int kReadAhead = 256;
  std::string windowQuery_;
  int windowFirst_ = 0;
  std::unique_ptr<mdb::Result> window_;

  // Prepared INSERT statements by rows per statement, with the append call
  // that last used each (the least recently used goes when a new one is
  // needed and kKeptInserts are kept).
  struct KeptInsert {
    std::unique_ptr<mdb::Statement> statement;
    uint64_t lastUse = 0;
  };
  std::map<int, KeptInsert> inserts_;
  // The one-row INSERT executed for many rows at once.
  std::unique_ptr<mdb::Statement> rowsInsert_;
  uint64_t appendCalls_ = 0;
  // The state texts of the channels, [block][channel].
  struct StateTexts {
    bool digital = false;
    std::string text[2];  // state 0, state 1
  };
  std::vector<std::vector<StateTexts>> stateTexts_;
};

// The factories' products for a MariaDB location.
CLogStore* CreateMariaDbLogStore();
