#include "store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "base/files.h"
#include "store/migrate.h"
#include "store/test_fixture.h"
#include "testkit/error_text.h"

namespace tavrel::store {
namespace {

namespace fs = std::filesystem;
using testing::StoreTest;
using testing::TempDirTest;
using ::testing::HasSubstr;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

std::string OpenError(const fs::path& dir) {
  try {
    Store::Open(dir);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST_F(StoreTest, FreshOpenAppliesEveryMigration) {
  EXPECT_EQ(EmbeddedMigrations().size(), 32u);
  EXPECT_EQ(store_->Meta("schema_version"), "32");
  EXPECT_EQ(ModeOf(DataDir()), 0700u);
  EXPECT_EQ(ModeOf(DataDir() / "tavrel.db"), 0600u);
  EXPECT_EQ(store_->Path("x.json"), DataDir() / "x.json");
  EXPECT_EQ(Int("SELECT count(*) FROM pairing WHERE id = 1 AND state = 'unpaired'"), 1);
  EXPECT_EQ(Int("SELECT count(*) FROM sqlite_master WHERE name = 'lock_tuning'"), 1);
  EXPECT_EQ(Int("SELECT count(*) FROM sqlite_master WHERE name = 'zone_incidents'"), 0);
}

// A hub's first open migrates every table; it keeps none of those pages.
TEST_F(StoreTest, AnOpenStoreHoldsNoPageItsMigrationsRead) {
  int cached = 0, highest = 0;
  store_->Run([&](Db& db) { sqlite3_db_status(db.handle(), SQLITE_DBSTATUS_CACHE_USED, &cached, &highest, 0); });
  EXPECT_LT(cached, 64 << 10);
}

TEST_F(StoreTest, ConnectionSettingsReadBack) {
  EXPECT_EQ(Text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(Int("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(Int("PRAGMA busy_timeout"), 10000);
  EXPECT_EQ(Int("PRAGMA synchronous"), 2);  // FULL
}

TEST_F(StoreTest, ReopenChangesNothing) {
  int64_t cookie = Int("PRAGMA schema_version");
  std::string schema = Text("SELECT group_concat(sql, ';') FROM sqlite_master");
  store_.reset();
  store_ = Store::Open(DataDir());
  EXPECT_EQ(Int("PRAGMA schema_version"), cookie);
  EXPECT_EQ(Text("SELECT group_concat(sql, ';') FROM sqlite_master"), schema);
  EXPECT_EQ(store_->Meta("schema_version"), "32");
}

TEST_F(StoreTest, RefusesNewerOrMalformedVersion) {
  fs::path db = DataDir() / "tavrel.db";
  struct Case {
    std::string stored;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"33", "database has schema 33, this build knows 32: it was written by a newer version"},
           {"x", "bad schema_version \"x\""},
       }) {
    store_->SetMeta("schema_version", c.stored);
    store_.reset();
    EXPECT_EQ(OpenError(DataDir()), "store: migrate " + db.string() + ": " + c.want);
    auto raw = Db::Open(db);
    EXPECT_EQ(raw->QueryText("SELECT value FROM meta WHERE key = 'schema_version'"), c.stored);
    raw->Run("UPDATE meta SET value = '32' WHERE key = 'schema_version'");
    raw.reset();
    store_ = Store::Open(DataDir());
  }
}

TEST_F(TempDirTest, AppliesOnlyTheMissingFiles) {
  fs::create_directories(DataDir());
  auto db = Db::Open(DataDir() / "tavrel.db");
  ApplyMigrations(*db, EmbeddedMigrations().first(12));
  EXPECT_EQ(db->QueryText("SELECT value FROM meta WHERE key = 'schema_version'"), "12");
  EXPECT_EQ(db->QueryInt("SELECT count(*) FROM sqlite_master WHERE name = 'unknown_faces'"), 0);
  db->Run("INSERT INTO cameras (did, name, model, region, updated_at) VALUES ('c1', 'n', 'm', 'cn', 1)");
  db.reset();
  auto store = Store::Open(DataDir());
  EXPECT_EQ(store->Meta("schema_version"), "32");
  EXPECT_EQ(store->Run([](Db& d) { return *d.QueryInt("SELECT notify FROM cameras WHERE did = 'c1'"); }), 1);
}

TEST_F(TempDirTest, FailedFileRollsBackAndIsRetried) {
  fs::create_directories(DataDir());
  auto db = Db::Open(DataDir() / "tavrel.db");
  std::vector<Migration> files = {
      {"migrations/001_a.sql", "CREATE TABLE a (x);"},
      {"migrations/002_b.sql", "CREATE TABLE b (x); INSERT INTO nowhere VALUES (1);"},
  };
  try {
    ApplyMigrations(*db, files);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "migrations/002_b.sql: no such table: nowhere");
  }
  EXPECT_EQ(db->QueryText("SELECT value FROM meta WHERE key = 'schema_version'"), "1");
  EXPECT_EQ(db->QueryInt("SELECT count(*) FROM sqlite_master WHERE name = 'b'"), 0);

  files[1].sql = "CREATE TABLE b (x);";
  ApplyMigrations(*db, files);
  EXPECT_EQ(db->QueryText("SELECT value FROM meta WHERE key = 'schema_version'"), "2");

  files.push_back({"migrations/004_c.sql", "CREATE TABLE c (x);"});
  try {
    ApplyMigrations(*db, files);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "migration migrations/004_c.sql is out of sequence");
  }
}

TEST_F(StoreTest, RepairsMissingColumns) {
  Exec("ALTER TABLE cameras DROP COLUMN enabled_at");
  Exec("ALTER TABLE grants DROP COLUMN share_id");
  Exec("DROP TABLE lock_tuning");
  Exec("INSERT INTO cameras (did, name, model, region, updated_at) VALUES ('c1', 'n', 'm', 'cn', 1)");
  Exec("INSERT INTO grants (grant_id, version, account_id, account_key, blob, state, issued_ms, received_ms) "
       "VALUES ('g', 1, 'a', x'00', 'b', 'active', 1, 1)");
  store_.reset();
  store_ = Store::Open(DataDir());
  EXPECT_EQ(Int("SELECT enabled_at FROM cameras WHERE did = 'c1'"), 0);
  EXPECT_EQ(Text("SELECT share_id FROM grants WHERE grant_id = 'g'"), "");
  EXPECT_EQ(Int("SELECT count(*) FROM lock_tuning"), 0);
}

TEST_F(StoreTest, ChecksAndCascadesHold) {
  EXPECT_THROW(Exec("INSERT INTO pairing (id, state) VALUES (2, 'unpaired')"), DbError);
  EXPECT_THROW(Exec("INSERT INTO segments (did, quality, start_ms, end_ms, bytes, path, codec) "
                    "VALUES ('c', '4k', 0, 1, 1, 'p', 'h264')"),
               DbError);

  Exec("INSERT INTO events (id, kind, did, start_ms, end_ms, updated_ms) VALUES ('evt_1', 'person_any', 'c', 1, 2, 2)");
  Exec("INSERT INTO event_tracks (event_id, did, track_id, kind, points, start_ms, updated_ms) "
       "VALUES ('evt_1', 'c', 1, 'person_any', '[]', 1, 2)");
  Exec("INSERT INTO action_runs (event_id, kind, ok, at_ms) VALUES ('evt_1', 'notify', 1, 3)");
  Exec("INSERT INTO action_runs (event_id, kind, ok, at_ms) VALUES ('chk_x', 'notify', 1, 3)");
  Exec("INSERT INTO incidents (id, subject_kind, state, opened_ms) VALUES ('inc_1', 'camera', 'open', 1)");
  Exec("UPDATE events SET incident_id = 'inc_1' WHERE id = 'evt_1'");
  Exec("INSERT INTO notifications (incident_id, loc_key, sent_ms) VALUES ('inc_1', 'k', 1)");
  Exec("INSERT INTO notification_deliveries (notification_id, device_id, status, ms) VALUES (1, 'd', 'sent', 1)");
  EXPECT_THROW(Exec("INSERT INTO notification_deliveries (notification_id, device_id, status, ms) "
                    "VALUES (99, 'd', 'sent', 1)"),
               DbError);

  Exec("DELETE FROM incidents WHERE id = 'inc_1'");
  EXPECT_EQ(Text("SELECT incident_id FROM events WHERE id = 'evt_1'"), "<null>");
  EXPECT_EQ(Int("SELECT count(*) FROM notification_deliveries"), 0);

  Exec("DELETE FROM events WHERE id = 'evt_1'");
  EXPECT_EQ(Int("SELECT count(*) FROM event_tracks"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM action_runs"), 1);  // the check-in's run stays

  Exec("INSERT INTO camera_groups (id, name, created_ms) VALUES ('cg_1', 'g', 1)");
  Exec("INSERT INTO camera_group_members (group_id, did) VALUES ('cg_1', 'c')");
  Exec("DELETE FROM camera_groups");
  EXPECT_EQ(Int("SELECT count(*) FROM camera_group_members"), 0);
}

TEST_F(TempDirTest, IncidentMigrationCarriesHistory) {
  fs::create_directories(DataDir());
  auto db = Db::Open(DataDir() / "tavrel.db");
  ApplyMigrations(*db, EmbeddedMigrations().first(19));
  db->Exec(R"sql(
    INSERT INTO locks (id, did, definition, created_ms) VALUES ('lock_aa', 'c1', '{"name":"Bike"}', 5);
    INSERT INTO locks (id, did, definition, created_ms) VALUES ('lock_bb', 'c1', 'not json', 5);
    INSERT INTO events (id, kind, did, start_ms, end_ms, label, updated_ms)
      VALUES ('evt_00000000000000a1', 'lock_moved', 'c2', 10, 20, 'lock_dd', 20),
             ('evt_00000000000000a2', 'lock_removed', 'c1', 30, 40, 'lock_dd', 40),
             ('evt_00000000000000a3', 'lock_approaching', 'c1', 50, 60, 'lock_aa', 60);
    INSERT INTO action_runs (event_id, kind, ok, at_ms) VALUES ('evt_00000000000000a3', 'notify', 1, 61);
    INSERT INTO restricted_zones (id, definition, created_ms) VALUES ('rzn_live', '{}', 1);
    INSERT INTO zone_incidents (id, zone_id, kind, state, start_ms, end_ms, data)
      VALUES ('inc_z1', 'rzn_gone', 'intrusion', 'closed', 7, 8, '{"cameras":["c9"]}'),
             ('inc_z2', 'rzn_live', 'unwatched', 'open', 9, 0, '{}');
    INSERT INTO rules (id, definition, created_ms)
      VALUES ('r1', '{"trigger":{"lock_ids":["lock_aa","lock_dd","lock_zz","lock_aa"]}}', 1),
             ('r2', 'broken {', 1);
  )sql");
  Migrate(*db);

  auto text = [&](std::string_view sql) { return db->QueryText(sql).value_or("<null>"); };
  EXPECT_EQ(text("SELECT name FROM locks WHERE id = 'lock_aa'"), "Bike");
  EXPECT_EQ(text("SELECT name FROM locks WHERE id = 'lock_bb'"), "");
  EXPECT_EQ(text("SELECT name || '|' || did || '|' || created_ms || '|' || deleted_ms FROM locks WHERE id = 'lock_dd'"),
            "(đã xoá)|c1|10|40");
  EXPECT_EQ(text("SELECT lock_id || '|' || incident_id FROM events WHERE id = 'evt_00000000000000a1'"),
            "lock_dd|inc_00000000000000a1");
  EXPECT_EQ(text("SELECT severity || '|' || close_reason || '|' || event_id FROM incidents "
                 "WHERE id = 'inc_00000000000000a2'"),
            "4|migrated|evt_00000000000000a2");
  EXPECT_EQ(text("SELECT severity FROM incidents WHERE id = 'inc_00000000000000a3'"), "1");
  EXPECT_EQ(text("SELECT incident_id FROM action_runs"), "inc_00000000000000a3");
  EXPECT_EQ(text("SELECT coalesce(zone_id, 'NULL') || '|' || did FROM incidents WHERE id = 'inc_z1'"), "NULL|c9");
  EXPECT_EQ(text("SELECT zone_id || '|' || did FROM incidents WHERE id = 'inc_z2'"), "rzn_live|");
  EXPECT_EQ(text("SELECT group_concat(rule_id || ':' || lock_id) FROM rule_locks"), "r1:lock_aa");

  // New lock events name their lock through the trigger.
  db->Exec(R"sql(
    INSERT INTO events (id, kind, did, start_ms, end_ms, label, updated_ms)
      VALUES ('evt_b1', 'lock_moved', 'c1', 1, 2, 'lock_aa', 2), ('evt_b2', 'lock_moved', 'c1', 1, 2, 'lock_ee', 2);
  )sql");
  EXPECT_EQ(text("SELECT lock_id FROM events WHERE id = 'evt_b1'"), "lock_aa");
  EXPECT_EQ(text("SELECT lock_id FROM events WHERE id = 'evt_b2'"), "<null>");
}

TEST_F(StoreTest, MetaRoundTrips) {
  EXPECT_EQ(store_->Meta("never"), "");
  store_->SetMeta("name", "a");
  store_->SetMeta("name", "b");
  EXPECT_EQ(store_->Meta("name"), "b");
  // An empty view without storage is the empty text, not NULL.
  store_->SetMeta("empty", std::string_view{});
  EXPECT_EQ(store_->Run([](Db& db) { return db.QueryText("SELECT typeof(value) FROM meta WHERE key = 'empty'"); }),
            "text");
}

TEST_F(TempDirTest, OpensPathsWithSpacesAndLetters) {
  fs::path dir = root_ / "dữ liệu ?mode=ro#x" / "tavrel";
  auto store = Store::Open(dir);
  store->SetMeta("k", "v");
  EXPECT_TRUE(fs::exists(dir / "tavrel.db"));
  EXPECT_EQ(store->Meta("k"), "v");
}

TEST_F(TempDirTest, RefusesDirectoryOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to chown";
  fs::create_directories(DataDir());
  ASSERT_EQ(::chown(DataDir().c_str(), 65534, 65534), 0);
  EXPECT_THAT(OpenError(DataDir()), HasSubstr("is owned by another user"));
}

TEST_F(TempDirTest, WipeRemovesOnlyTheHubsEntries) {
  {
    auto store = Store::Open(DataDir());
    store->GalleryKey();
  }
  for (const char* keep : {"service.json", "admin.sid", "other.txt"}) base::WriteFileAtomic(DataDir() / keep, "x");
  for (const char* left : {"tls.key.tmp", "tls.crt.tmp"}) base::WriteFileAtomic(DataDir() / left, "x");
  fs::create_directories(DataDir() / "logs");
  fs::create_directories(DataDir() / "Recordings" / "c1");
  base::WriteFileAtomic(DataDir() / "Recordings" / "c1" / "a.mp4", "x");
  Wipe(DataDir());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(DataDir())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"admin.sid", "logs", "other.txt", "service.json"}));
  Wipe(DataDir());  // nothing left to remove is no failure
}

TEST_F(TempDirTest, DefaultDirIsAbsolute) {
  std::string saved = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  ::setenv("XDG_CONFIG_HOME", (root_ / "cfg").c_str(), 1);
  EXPECT_EQ(DefaultDir(), root_ / "cfg" / "tavrel");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_TRUE(DefaultDir().is_absolute());
  EXPECT_EQ(DefaultDir().filename(), "tavrel");
  if (saved.empty()) {
    ::unsetenv("XDG_CONFIG_HOME");
  } else {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  }
}

TEST_F(TempDirTest, ConcurrentWritersWaitInsteadOfFailing) {
  // Two handles on one file, as the hub and a console command have: each
  // writer waits for the other's lock rather than failing.
  auto a = Store::Open(DataDir());
  auto b = Store::Open(DataDir());
  auto writer = [](Store& s, const std::string& prefix) {
    for (int i = 0; i < 50; ++i) {
      s.Tx([&](Db& db) {
        db.Run("INSERT INTO meta (key, value) VALUES (?, 'x')", prefix + std::to_string(i));
        db.Run("UPDATE meta SET value = value || 'y' WHERE key = ?", prefix + std::to_string(i));
      });
    }
  };
  std::thread t1(writer, std::ref(*a), "a");
  std::thread t2(writer, std::ref(*b), "b");
  t1.join();
  t2.join();
  EXPECT_EQ(a->Run([](Db& db) { return *db.QueryInt("SELECT count(*) FROM meta WHERE value = 'xy'"); }), 100);
}

TEST_F(StoreTest, ClosedStoreRefusesCalls) {
  store_->Close();
  EXPECT_THROW(store_->Meta("x"), Error);
  store_->Close();
}

TEST_F(TempDirTest, CloseReportsAConnectionThatCannotClose) {
  fs::create_directories(DataDir());
  auto db = Db::Open(DataDir() / "t.db");
  {
    Stmt open = db->Prepare("SELECT 1");
    EXPECT_THAT(testkit::ErrorText([&] { db->Close(); }), HasSubstr("store: close database: "));
    EXPECT_TRUE(open.Step());  // the connection stayed usable
  }
  db->Close();
  db->Close();
}

}  // namespace
}  // namespace tavrel::store
