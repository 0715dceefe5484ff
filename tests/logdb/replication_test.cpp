// Merge replication of the log tables between two SQL Server databases. No
// SQL Server runs here: the statements the collection gives the recording
// provider (standing in for SQLOLEDB) are compared with the T-SQL texts
// the replication set-up must send, in order and on the right connection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "logdb/ado/recording.h"
#include "logdb/dbcollection.h"
#include "platform/sysinfo.h"

namespace {

// Publisher connection for most tests. SRV1 and LOGS come back in the clean-up texts and in "use
// LOGS", and the journal check expects every statement except the clean-up to run on exactly this
// string.
const std::string kDb = "Provider=SQLOLEDB;Data Source=SRV1;Initial Catalog=LOGS;User ID=u;Password=p";
// Target connection. SRV2 and COPY are written into the subscription and drop texts, and the
// subscription clean-up must run on this string.
const std::string kTarget = "Provider=SQLOLEDB;Data Source=SRV2;Initial Catalog=COPY;User ID=u;Password=p";

// Reset in SetUp and raised only by CountSleep, so a test can count the set-up's waits without any
// real time passing.
int g_sleeps = 0;
int g_sleptMs = 0;
void CountSleep(int ms) {
  ++g_sleeps;
  g_sleptMs += ms;
}

// The texts, written out as the set-up must send them.
std::string ShortPublication(const std::string& pub, const std::string& logger) {
  // Expected texts are compared whole, so every space, comma and quote must match what the set-up
  // builds.
  return "exec sp_addmergepublication @publication = N'" + pub + "', @description = N'Merge publication of " + logger +
         " logger database.', @retention = 14, @sync_mode = N'native', @allow_push = N'true', @allow_pull = "
         "N'true', @allow_anonymous = N'true', @enabled_for_internet = N'false', @centralized_conflicts = N'true', "
         "@dynamic_filters = N'false', @snapshot_in_defaultfolder = N'true', @compress_snapshot = N'false', "
         "@ftp_port = 21, @conflict_retention = 14, @keep_partition_changes = N'false', @allow_subscription_copy = "
         "N'false', @allow_synctoalternate = N'false', @add_to_active_directory = N'false', @max_concurrent_merge = "
         "0, @max_concurrent_dynamic_snapshots = 0";
}
// Short form followed by its extra parameters. The join is ",@use_partition_groups", with no space
// after the comma.
std::string LongPublication(const std::string& pub, const std::string& logger) {
  return ShortPublication(pub, logger) +
         ",@use_partition_groups = null, @publication_compatibility_level = N'90RTM', @replicate_ddl = 1, "
         "@allow_subscriber_initiated_snapshot = N'false', @allow_web_synchronization = N'false', "
         "@allow_partition_realignment = N'true', @retention_period_unit = N'days', @conflict_logging = N'both', "
         "@automatic_reinitialization_policy = 0";
}
// Same schedule parameters for every publication. Only the publication name varies.
std::string Snapshot(const std::string& pub) {
  return "exec sp_addpublication_snapshot @publication = N'" + pub +
         "',@frequency_type = 1, @frequency_interval = 1, @frequency_relative_interval = 0, "
         "@frequency_recurrence_factor = 1, @frequency_subday = 1, @frequency_subday_interval = 0, "
         "@active_start_date = 20050101, @active_end_date = 99991231, @active_start_time_of_day = 0, "
         "@active_end_time_of_day = 235959";
}
// The table name serves as both the article name and the source object, owned by dbo.
std::string Article(const std::string& pub, const std::string& table) {
  return "exec sp_addmergearticle @publication = N'" + pub + "', @article = N'" + table +
         "', @source_owner = N'dbo', @source_object = N'" + table +
         "', @type = N'table', @description = null, @status = N'unsynced', @column_tracking = N'true', "
         "@pre_creation_cmd = N'drop', @creation_script = null, @schema_option = 0x000000000000CFF1, "
         "@article_resolver = null, @subset_filterclause = null, @vertical_partition = N'false', "
         "@auto_identity_range = N'false', @verify_resolver_signature = 0, @allow_interactive_resolver = N'false', "
         "@fast_multicol_updateproc = N'true', @check_permissions = 0, @force_invalidate_snapshot = 1";
}
// Push subscription to SRV2/COPY, matching the Data Source and Initial Catalog of kTarget.
std::string Subscription(const std::string& pub) {
  return "exec sp_addmergesubscription @publication = N'" + pub +
         "', @subscriber = N'SRV2', @subscriber_db = N'COPY', @subscription_type = N'push', @subscriber_type = "
         "N'local', @subscription_priority = 0.000000, @sync_type = N'automatic', @frequency_type = 4, "
         "@frequency_interval = 1, @frequency_relative_interval = 2, @frequency_recurrence_factor = 0, "
         "@frequency_subday = 4, @frequency_subday_interval = 1, @active_start_date = 0, @active_end_date = "
         "99991231, @active_start_time_of_day = 0, @active_end_time_of_day = 235900, @enabled_for_syncmgr = "
         "N'false', @offloadagent = 0, @use_interactive_resolver = N'false'";
}
// Three statements the set-up sends before making a publication. The last one, the clean-up, is
// the only statement expected on the target connection.
std::vector<std::string> TearDownTexts(const std::string& pub) {
  return {"exec sp_dropmergesubscription @publication = N'" + pub +
              "', @subscriber = N'SRV2', @subscriber_db = N'COPY', @subscription_type = N'push'",
          "exec sp_dropmergepublication @publication = N'" + pub + "'",
          "exec sp_mergesubscription_cleanup @publication = N'" + pub +
              "', @publisher = N'SRV1', @publisher_db = "
              "N'LOGS'"};
}

// The first four bytes need the explicit length 4 because they hold a \x00, which would otherwise
// end the literal there. Twelve bytes of 0x10 follow.
const std::string kJob = std::string("\x01\xab\x00\xff", 4) + std::string(12, '\x10');
// Lowercase hex of kJob as it must follow "0x" in the sp_start_job and sp_help_job texts.
const std::string kJobHex = "01ab00ff101010101010101010101010";
const std::string kMergeJob = std::string(16, '\x7f');
const std::string kMergeHex = "7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f";

// Each test builds its own CLogDbCollection. Statements reach rec_, which answers queries by
// matching text and records each statement with its connection.
class ReplicationTest : public ::testing::Test {
 protected:
  // Registers the recording provider under the name the connection strings ask for.
  ReplicationTest() : rec_({"SQLOLEDB"}) {}
  void SetUp() override {
    // Installed before every test, so waits in Open and SetUpReplication go to CountSleep.
    CLogDbCollection::SetSleeper(CountSleep);
    g_sleeps = g_sleptMs = 0;
  }
  // The answers of a server whose snapshot has run after two looks.
  void Answer() {
    // Snapshot job id returned as raw bytes. The set-up must turn it into kJobHex for the job
    // statements.
    rec_.AnswerRows("exec sp_helpmergepublication @publication", {"name", "snapshot_jobid"},
                    {{ado::Variant::Text("x"), ado::Variant::Bytes(kJob)}});
    // Trace: the first two sp_help_job looks answer outcome 5, then the third answers 1. That
    // gives three looks with a 1000 ms sleep after each of the first two, so 2 sleeps and 2000 ms.
    rec_.AnswerRows("sp_help_job", {"job_id", "last_run_outcome"}, {{ado::Variant::Null(), ado::Variant::Int(5)}}, 2);
    rec_.AnswerRows("sp_help_job", {"job_id", "last_run_outcome"}, {{ado::Variant::Null(), ado::Variant::Int(1)}});
    // Merge job id the set-up starts between "use master" and "use LOGS".
    rec_.AnswerRows("sp_helpmergesubscription", {"publication", "merge_jobid"},
                    {{ado::Variant::Text("x"), ado::Variant::Bytes(kMergeJob)}});
  }
  void OpenOn(CLogDbCollection& c) {
    // The logger name passed here, PLANT, is the one the publication description and the LOGGERS
    // publication name use.
    ASSERT_EQ(c.Open(kDb.c_str(), "", "PLANT", "", 0xC0000000u), 0) << c.GetErrorSummary();
  }
  std::vector<std::string> Since(size_t from) {
    auto all = rec_.Statements();
    // Clamping `from` to the size yields an empty vector instead of an iterator past the end.
    return std::vector<std::string>(all.begin() + long(std::min(from, all.size())), all.end());
  }

  ado::RecordingProvider rec_;
};

TEST_F(ReplicationTest, RunPublicationStatementsInOrderOnTheirConnections) {
  CLogDbCollection c;
  OpenOn(c);
  // A SQLOLEDB database with a valid, distinct target switches replication on.
  ASSERT_EQ(c.SetReplicationTarget(kTarget.c_str(), 0, 0), 0) << c.GetErrorSummary();
  EXPECT_EQ(c.ReplicationOn(), 1);
  Answer();
  // Clears only the recorded statements. The answers registered just above still serve the set-up.
  rec_.Clear();
  c.SetUpReplication("PLANT_00000002_", 2, 1, 0);
  // The teardown texts come first, then the publication, snapshot, three articles, job polling and
  // subscription.
  std::vector<std::string> want = TearDownTexts("PLANT_00000002_");
  for (const std::string& s : std::vector<std::string>{
           ShortPublication("PLANT_00000002_", "PLANT"), Snapshot("PLANT_00000002_"),
           Article("PLANT_00000002_", "PLANT_00000002_DATA"), Article("PLANT_00000002_", "PLANT_00000002_CHANNELS"),
           Article("PLANT_00000002_", "PLANT_00000002_TEXT"),
           "exec sp_helpmergepublication @publication = N'PLANT_00000002_'",
           "exec msdb..sp_start_job @job_id = 0x" + kJobHex,
           "exec msdb..sp_help_job @job_id = 0x" + kJobHex + ", @job_aspect = N'job'",
           "exec msdb..sp_help_job @job_id = 0x" + kJobHex + ", @job_aspect = N'job'",
           "exec msdb..sp_help_job @job_id = 0x" + kJobHex + ", @job_aspect = N'job'", Subscription("PLANT_00000002_"),
           "exec sp_helpmergesubscription @subscription_type = N'both', @publication = N'PLANT_00000002_'",
           "use master", "exec msdb..sp_start_job @job_id = 0x" + kMergeHex, "use LOGS"})
    want.push_back(s);
  EXPECT_EQ(Since(0), want);
  EXPECT_EQ(g_sleeps, 2);
  EXPECT_EQ(g_sleptMs, 2000);
  // Back to 0 after a complete set-up. Compare with the failure case, where it stays 1.
  EXPECT_EQ(c.ReplicationSetUpInProgress(), 0);
  // Each statement ran where it must: the clean-up on the target, the
  // record sets on the row connection, the rest each on a catalog
  // connection of its own.
  auto journal = rec_.Journal();
  // Journal entries with an empty sql are connects. A statement that is not a record set must come
  // right after one.
  for (size_t i = 0; i < journal.size(); ++i) {
    const auto& e = journal[i];
    if (e.sql.empty()) continue;
    if (e.sql.find("sp_mergesubscription_cleanup") != std::string::npos) {
      EXPECT_EQ(e.connection, kTarget);
    } else {
      EXPECT_EQ(e.connection, kDb) << e.sql;
    }
    // Every query that returns rows here contains "sp_help", so that substring alone separates
    // record sets from catalog statements.
    bool recordSet = e.sql.find("sp_help") != std::string::npos;
    // A catalog statement follows a connect of its own.
    if (!recordSet) {
      // Guards journal[i - 1] for a catalog statement at the very start.
      ASSERT_GT(i, 0u);
      EXPECT_TRUE(journal[i - 1].sql.empty()) << e.sql;
    }
  }
}

TEST_F(ReplicationTest, LoggersPublicationWhenThisCollectionMadeTheTable) {
  // No LOGGERS yet: Open makes it (the Jet form is not needed here).
  rec_.FailOn("SELECT * FROM LOGGERS", int32_t(0x80040E37), "Invalid object name 'LOGGERS'.", 1);
  CLogDbCollection c;
  OpenOn(c);
  auto made = rec_.Statements();
  ASSERT_GE(made.size(), 3u);
  // rfind with position 0 is a starts-with test. The rest of the column list is left unchecked.
  EXPECT_EQ(made[made.size() - 2].rfind("CREATE TABLE LOGGERS (sLoggerName char(255), nLoggerSequence integer, "
                                        "dStartTime datetime,dStopTime datetime,",
                                        0),
            0u);
  EXPECT_EQ(made.back(), "ALTER TABLE LOGGERS ADD CONSTRAINT PK PRIMARY KEY (sLoggerName, nLoggerSequence)");
  EXPECT_EQ(g_sleeps, 0);  // the wait is for Jet files only
  Answer();
  // Counts what Open already sent, so got holds only the statements of SetReplicationTarget.
  size_t from = rec_.Statements().size();
  ASSERT_EQ(c.SetReplicationTarget(kTarget.c_str(), 0, 0), 0);
  auto got = Since(from);
  ASSERT_GE(got.size(), 6u);
  // With LOGGERS made by this collection, the target set-up publishes LOGGERS itself under the
  // bare logger name PLANT.
  EXPECT_EQ(got[3], ShortPublication("PLANT", "PLANT"));
  EXPECT_EQ(got[5], Article("PLANT", "LOGGERS"));
  EXPECT_EQ(got[6], "exec sp_helpmergepublication @publication = N'PLANT'");
}

TEST_F(ReplicationTest, PublicationRetriedAfterEnablingTheDatabase) {
  CLogDbCollection c;
  OpenOn(c);
  ASSERT_EQ(c.SetReplicationTarget(kTarget.c_str(), 0, 0), 0);
  // No count, so every sp_addmergepublication fails. That drives the whole retry path.
  rec_.FailOn("exec sp_addmergepublication", int32_t(0x80040E14), "The database is not enabled for publication.");
  rec_.Clear();
  c.SetUpReplication("PLANT_00000002_", 2, 0, 0);
  // Skips the three teardown texts.
  auto got = Since(3);
  // Trace: the short form fails, then the long form fails. The database is enabled for merge
  // publishing, and both forms are tried once more before the set-up gives up.
  std::vector<std::string> want = {
      ShortPublication("PLANT_00000002_", "PLANT"), LongPublication("PLANT_00000002_", "PLANT"),
      "exec sp_replicationdboption @dbname = N'LOGS', @optname = N'merge publish', @value = N'true'",
      ShortPublication("PLANT_00000002_", "PLANT"), LongPublication("PLANT_00000002_", "PLANT")};
  EXPECT_EQ(got, want);
  EXPECT_STREQ(c.GetErrorSummary(), "CAN'T ADD PUBLICATION");
  // The detail carries the provider's message unchanged.
  EXPECT_STREQ(c.GetErrorDetail(), "The database is not enabled for publication.");
  EXPECT_EQ(c.ReplicationSetUpInProgress(), 1);  // stays set after a failure
}

TEST_F(ReplicationTest, ArticleWarningsAreIgnoredOtherErrorsStop) {
  CLogDbCollection c;
  OpenOn(c);
  ASSERT_EQ(c.SetReplicationTarget(kTarget.c_str(), 0, 0), 0);
  Answer();
  // This failure's text holds "warning". The set-up carries on and finishes, as the next check
  // shows.
  rec_.FailOn("@article = N'PLANT_00000002_DATA'", int32_t(0x80040E14), "warning: column tracking is slow", 1);
  c.SetUpReplication("PLANT_00000002_", 2, 0, 0);
  EXPECT_EQ(c.ReplicationSetUpInProgress(), 0) << c.GetErrorSummary();
  // The DATA failure was used up by the first run, so this second run passes DATA and stops at
  // CHANNELS.
  rec_.FailOn("@article = N'PLANT_00000002_CHANNELS'", int32_t(0x80040E14), "Invalid object name.", 1);
  rec_.Clear();
  c.SetUpReplication("PLANT_00000002_", 2, 0, 0);
  EXPECT_STREQ(c.GetErrorSummary(), "CAN'T ADD PUBLICATION ARTICLE");
  // Nothing is sent after the failing article.
  EXPECT_EQ(Since(0).back(), Article("PLANT_00000002_", "PLANT_00000002_CHANNELS"));
}

TEST_F(ReplicationTest, SnapshotThatNeverRunsEndsAfterSixtyLooks) {
  CLogDbCollection c;
  OpenOn(c);
  ASSERT_EQ(c.SetReplicationTarget(kTarget.c_str(), 0, 0), 0);
  // Answer is not used here, and each table has only the one column read.
  rec_.AnswerRows("exec sp_helpmergepublication @publication", {"snapshot_jobid"}, {{ado::Variant::Bytes(kJob)}});
  // No count, so every look answers outcome 5 and the snapshot never succeeds.
  rec_.AnswerRows("sp_help_job", {"last_run_outcome"}, {{ado::Variant::Int(5)}});
  rec_.Clear();
  c.SetUpReplication("PLANT_00000002_", 2, 0, 0);
  EXPECT_STREQ(c.GetErrorSummary(), "SNAPSHOT DID NOT RUN");
  int looks = 0;
  for (const auto& s : Since(0)) looks += s.find("sp_help_job") != std::string::npos;
  // Sixty looks, each followed by a 1000 ms sleep, before the set-up gives up.
  EXPECT_EQ(looks, 60);
  EXPECT_EQ(g_sleeps, 60);
  EXPECT_EQ(g_sleptMs, 60000);
  // After the give-up no subscription is added.
  EXPECT_EQ(Since(0).back().find("sp_addmergesubscription"), std::string::npos);
}

TEST_F(ReplicationTest, OldPublicationsBeyondTheKeptRunsArePurged) {
  CLogDbCollection c;
  OpenOn(c);
  ASSERT_EQ(c.SetReplicationTarget(kTarget.c_str(), 1, 1), 0);
  // Runs 5 (newest) to 1; publications of runs 4 to 1, another logger's
  // and a short name.
  std::vector<std::vector<ado::Variant>> runs;
  for (int i = 5; i >= 1; --i) {
    char prefix[32];
    // %08d gives names like PLANT_00000005_, the same form the publication names take.
    snprintf(prefix, sizeof prefix, "PLANT_%08d_", i);
    // Rows come newest first, each with a start date and a stop half a day later.
    runs.push_back({ado::Variant::Int(i), ado::Variant::Date(45000 + i), ado::Variant::Date(45000.5 + i),
                    ado::Variant::Int(1), ado::Variant::Text(prefix)});
  }
  rec_.AnswerRows("select nLoggerSequence, dStartTime, dStopTime, bCompleted, sTablePrefix from LOGGERS",
                  {"nLoggerSequence", "dStartTime", "dStopTime", "bCompleted", "sTablePrefix"}, runs);
  Answer();
  // Besides this logger's runs, the server lists another logger's publication and the bare name
  // PLANT. Neither is dropped.
  rec_.AnswerRows("exec sp_helpmergepublication", {"name"},
                  {{ado::Variant::Text("PLANT_00000004_")},
                   {ado::Variant::Text("PLANT_00000003_")},
                   {ado::Variant::Text("PLANT_00000002_")},
                   {ado::Variant::Text("PLANT_00000001_")},
                   {ado::Variant::Text("OTHER_00000001_")},
                   {ado::Variant::Text("PLANT")}});
  rec_.Clear();
  c.SetUpReplication("PLANT_00000005_", 5, 0, 0);
  std::vector<std::string> dropped;
  for (const auto& s : Since(0))
    if (s.rfind("exec sp_dropmergepublication", 0) == 0) dropped.push_back(s);
  // Keep 1: runs from the third newest on (3, 2, 1) lose their publication.
  std::vector<std::string> want = {"exec sp_dropmergepublication @publication = N'PLANT_00000005_'",
                                   "exec sp_dropmergepublication @publication = N'PLANT_00000003_'",
                                   "exec sp_dropmergepublication @publication = N'PLANT_00000002_'",
                                   "exec sp_dropmergepublication @publication = N'PLANT_00000001_'"};
  // The first drop comes from the teardown of the run being set up. Run 4 is kept, and the other
  // logger and PLANT are untouched.
  EXPECT_EQ(dropped, want);
}

TEST_F(ReplicationTest, TargetFieldsAndTheSameDatabase) {
  {
    // Not SQL Server: nothing to do.
    std::string file = std::string(std::getenv("CDXPLAT_ROOT")) + "/plain.mdb";
    CLogDbCollection c;
    // A non-SQL Server database takes a target without error but leaves replication off.
    ASSERT_EQ(c.Open(("Provider=SQLite;Data Source=" + file).c_str(), "", "PLANT", "", 0xC0000000u), 0);
    EXPECT_EQ(c.SetReplicationTarget(kTarget.c_str(), 0, 0), 0);
    EXPECT_EQ(c.ReplicationOn(), 0);
  }
  struct Case {
    std::string target;
    // Each expected summary is exactly 30 characters and two end mid-word, so the summary appears
    // cut to that length.
    const char* summary;
  } cases[] = {
      {"Provider=SQLOLEDB;Data Source=SRV2", "NO INITIAL CATALOG DEFINED IN "},
      {"Provider=SQLOLEDB;Initial Catalog=COPY", "NO DATA SOURCE DEFINED IN TARG"},
      {"Provider=SQLOLEDB;Data Source=SRV1;Initial Catalog=logs", "DATABASE AND TARGET CONNECTION"},
  };
  for (const Case& k : cases) {
    // A fresh collection per case, so no earlier target carries over.
    CLogDbCollection c;
    OpenOn(c);
    EXPECT_EQ(c.SetReplicationTarget(k.target.c_str(), 0, 0), -1) << k.target;
    EXPECT_STREQ(c.GetErrorSummary(), k.summary) << k.target;
    // A rejected target leaves replication off.
    EXPECT_EQ(c.ReplicationOn(), 0);
  }
  // "." and this computer's name are one server.
  std::string local = "Provider=SQLOLEDB;Data Source=.;Initial Catalog=LOGS";
  CLogDbCollection c;
  ASSERT_EQ(c.Open(local.c_str(), "", "PLANT", "", 0xC0000000u), 0);
  // The computer's own name as Data Source matches "." in the open database's connection.
  std::string same = "Provider=SQLOLEDB;Data Source=" + plat::ComputerName() + ";Initial Catalog=LOGS";
  EXPECT_EQ(c.SetReplicationTarget(same.c_str(), 0, 0), -1);
  EXPECT_STREQ(c.GetErrorDetail(), "DATABASE AND TARGET ARE SAME");
}

}  // namespace
