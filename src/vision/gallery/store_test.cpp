#include "vision/gallery/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "vision/gallery/gallery_testing.h"
#include "vision/gallery/migrate.h"

namespace tavrel::gallery {
namespace {

class FixedExtractor : public Extractor {
 public:
  Extraction Extract(std::stop_token, const Modality&, const base::Bytes&) override { return {}; }
  ModelTag Model(const Modality& m) override { return m == "face" ? ModelTag{"arc", "2"} : ModelTag{"none", "0"}; }
};

class StoreTest : public ::testing::Test, public GalleryTest {
 protected:
  // A side connection to the gallery's database, for checks and damage.
  std::unique_ptr<store::Db> Side() { return store::Db::Open(dir() / "gallery.db"); }
};

TEST_F(StoreTest, OpenRefusesBadArgumentsAndStorage) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& dir)> setup;
    base::Bytes key;
    std::string dir_text;
    const char* error;
  } cases[] = {
      {"31-byte key", nullptr, base::Bytes(31, 1), "", "gallery: invalid argument: key must be 32 bytes"},
      {"33-byte key", nullptr, base::Bytes(33, 1), "", "gallery: invalid argument: key must be 32 bytes"},
      {"empty directory", nullptr, TestKey(), "-", "gallery: invalid argument: empty directory"},
      {"file for the directory",
       [](auto& d) {
         std::filesystem::create_directories(d.parent_path());
         std::ofstream(d) << "x";
       },
       TestKey(), "", "gallery: unexpected file type in storage directory"},
      {"file for blobs",
       [](auto& d) {
         std::filesystem::create_directories(d);
         std::ofstream(d / "blobs") << "x";
       },
       TestKey(), "", "gallery: unexpected file type in storage directory"},
      {"folder for the database", [](auto& d) { std::filesystem::create_directories(d / "gallery.db"); }, TestKey(), "",
       "gallery: unexpected file type in storage directory"},
      {"folder for the -wal", [](auto& d) { std::filesystem::create_directories(d / "gallery.db-wal"); }, TestKey(), "",
       "gallery: unexpected file type in storage directory"},
      {"link for the database",
       [](auto& d) {
         std::filesystem::create_directories(d);
         std::ofstream(d / "elsewhere") << "";
         std::filesystem::create_symlink(d / "elsewhere", d / "gallery.db");
       },
       TestKey(), "", "gallery: unexpected file type in storage directory"},
      {"link for the -shm",
       [](auto& d) {
         std::filesystem::create_directories(d);
         std::filesystem::create_symlink(d / "nowhere", d / "gallery.db-shm");
       },
       TestKey(), "", "gallery: unexpected file type in storage directory"},
      {"link for the directory",
       [](auto& d) {
         std::filesystem::create_directories(d.parent_path() / "real");
         std::filesystem::create_symlink(d.parent_path() / "real", d);
       },
       TestKey(), "", "gallery: unexpected file type in storage directory"},
      {"link for blobs",
       [](auto& d) {
         std::filesystem::create_directories(d / "real");
         std::filesystem::create_symlink(d / "real", d / "blobs");
       },
       TestKey(), "", "gallery: unexpected file type in storage directory"},
  };
  for (const auto& c : cases) {
    testkit::TempDir tmp;
    std::filesystem::path d = tmp / "gallery";
    if (c.setup) c.setup(d);
    std::filesystem::path dir = c.dir_text == "-" ? std::filesystem::path() : d;
    EXPECT_EQ(ErrorText([&] { Store::Open(dir, c.key); }), c.error) << c.what;
    if (!c.setup) {
      EXPECT_FALSE(std::filesystem::exists(d)) << c.what << ": touched the disk";
    }
  }
}

TEST_F(StoreTest, OpenCreatesTheGalleryOwnerOnly) {
  FixedExtractor ext;
  auto s = OpenStore(TestKey(), {.extractor = &ext});
  struct stat st {};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir() / "blobs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir() / "gallery.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto db = Side();
  EXPECT_EQ(db->QueryInt("SELECT version FROM schema_version"), 3);
  EXPECT_EQ(db->QueryInt("SELECT COUNT(*) FROM schema_version"), 1);
  EXPECT_EQ(db->QueryInt("SELECT COUNT(*) FROM keycheck"), 1);
  EXPECT_EQ(db->QueryInt("SELECT COUNT(*) FROM pragma_table_info('samples') WHERE name = 'guided_view'"), 1);
  std::vector<std::string> models;
  auto q = db->Query("SELECT modality || ':' || name || ':' || version FROM models ORDER BY rowid");
  while (q.Step()) models.push_back(q.Text(0));
  EXPECT_EQ(models, (std::vector<std::string>{"face:arc:2", "body:none:0", "skeleton:none:0", "gait:none:0"}));
  EXPECT_EQ(s->Tag("face"), (ModelTag{"arc", "2"}));
}

TEST_F(StoreTest, LooseModesAreNarrowed) {
  OpenStore()->Close();
  std::filesystem::permissions(dir(), std::filesystem::perms::all);
  std::filesystem::permissions(dir() / "gallery.db", std::filesystem::perms::all);
  OpenStore()->Close();
  struct stat st {};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir() / "gallery.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, ReopeningChecksTheKey) {
  OpenStore()->Close();
  std::string row = *Side()->QueryText("SELECT hex(salt) || hex(tag) FROM keycheck");
  OpenStore()->Close();
  EXPECT_EQ(*Side()->QueryText("SELECT hex(salt) || hex(tag) FROM keycheck"), row);
  EXPECT_EQ(ErrorText([&] { OpenStore(TestKey(8)); }), "gallery: wrong key");
}

TEST_F(StoreTest, WrongKeyLeavesAnOldSchemaUnmigrated) {
  OpenStore()->Close();
  Side()->Exec("UPDATE schema_version SET version = 2");
  EXPECT_EQ(ErrorText([&] { OpenStore(TestKey(8)); }), "gallery: wrong key");
  EXPECT_EQ(Side()->QueryInt("SELECT version FROM schema_version"), 2);
}

// A key-check table without its row used to make the gallery "new" whatever
// it held, re-keying it and making every stored name unreadable.
TEST_F(StoreTest, MissingKeyCheckRowRekeysOnlyAnEmptyGallery) {
  OpenStore()->Close();
  Side()->Exec("DELETE FROM keycheck");
  OpenStore()->Close();
  EXPECT_EQ(Side()->QueryInt("SELECT COUNT(*) FROM keycheck"), 1);

  auto s = OpenStore();
  Person p = s->CreatePerson("Ann", true);
  s->Close();
  Side()->Exec("DELETE FROM keycheck");
  EXPECT_EQ(ErrorText([&] { OpenStore(); }), "gallery: wrong key");
  EXPECT_EQ(Side()->QueryInt("SELECT COUNT(*) FROM keycheck"), 0) << "nothing written";
  EXPECT_EQ(Side()->QueryInt("SELECT COUNT(*) FROM people"), 1);
}

TEST_F(StoreTest, NewerDatabaseIsLeftAlone) {
  OpenStore()->Close();
  Side()->Exec("UPDATE schema_version SET version = 4");
  EXPECT_EQ(ErrorText([&] { OpenStore(); }), "gallery: database was written by a newer version");
  EXPECT_EQ(Side()->QueryInt("SELECT version FROM schema_version"), 4);
}

TEST_F(StoreTest, OlderSchemasAreMigratedAndRepaired) {
  auto s = OpenStore();
  s->CreateGroupOf("Friends", "custom", true);
  s->Close();
  // Back to version 1 by hand: the group table without its later columns.
  auto db = Side();
  db->Exec(
      "ALTER TABLE person_groups DROP COLUMN kind; ALTER TABLE person_groups DROP COLUMN alerts_as_known;"
      "ALTER TABLE samples DROP COLUMN guided_session; ALTER TABLE samples DROP COLUMN guided_step;"
      "ALTER TABLE samples DROP COLUMN guided_label; ALTER TABLE samples DROP COLUMN guided_view;"
      "ALTER TABLE body_samples DROP COLUMN then_expires_at; UPDATE schema_version SET version = 1;");
  db->Close();
  s = OpenStore();
  auto groups = s->ListGroups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].kind, "custom");
  EXPECT_TRUE(groups[0].alerts_as_known);
  EXPECT_EQ(Side()->QueryInt("SELECT COUNT(*) FROM pragma_table_info('samples') WHERE name LIKE 'guided_%'"), 4);
}

TEST_F(StoreTest, FailedMigrationKeepsEarlierOnes) {
  std::filesystem::create_directories(dir());
  auto db = Side();
  store::Migration bad[] = {EmbeddedMigrations()[0], {"migrations/002_bad.sql", "CREATE TABLE x (a); nonsense;"}};
  EXPECT_EQ(ErrorText([&] { Migrate(*db, bad); }), "gallery: schema migration failed");
  EXPECT_EQ(db->QueryInt("SELECT version FROM schema_version"), 1);
  EXPECT_EQ(db->QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE name = 'x'"), 0);
}

// The sweep removes files only once every referenced name was read: here
// the originals read but the thumbnails do not, and nothing goes.
TEST_F(StoreTest, FailedReferenceReadRemovesNoFile) {
  std::string blob;
  {
    auto s = OpenStore();
    Person p = s->CreatePerson("Ann", true);
    s->Update([&](Wtx& tx) {
      blob = s->blobs().Write(s->keys().blob(), base::Bytes{1}, {"x"});
      tx.Exec(
          "INSERT INTO samples (id, person_id, type, source, origin, status, content_mac, blob, size, created_at) "
          "VALUES ('smp_1', ?, 'face', 'upload', 'user', 'pending', x'00', ?, 1, 1)",
          p.id, blob);
    });
  }
  std::ofstream(dir() / "blobs" / "stray") << "x";
  Side()->Exec("ALTER TABLE samples DROP COLUMN thumb");
  EXPECT_EQ(ErrorText([&] { OpenStore(); }), "gallery: database error");
  EXPECT_TRUE(std::filesystem::exists(dir() / "blobs" / blob));
  EXPECT_TRUE(std::filesystem::exists(dir() / "blobs" / "stray"));
}

TEST_F(StoreTest, UpdateRunsItsHooksInOrder) {
  auto s = OpenStore();
  std::vector<std::string> order;
  s->AddChangeCallback([&] { order.push_back("callback"); });
  s->Update([&](Wtx& tx) {
    tx.Exec("INSERT INTO models (modality, name, version) VALUES ('x', 'a', 'b')");
    tx.After([&] { order.push_back("after"); });
    tx.Undo([&] { order.push_back("undo"); });
    tx.Notified([&] {
      order.push_back("notified");
      // The write lock is free again: a hook may write.
      s->Update([](Wtx&) {});
    });
    tx.MarkDirty();
    order.push_back("fn");
  });
  EXPECT_EQ(order, (std::vector<std::string>{"fn", "after", "notified", "callback"}));

  order.clear();
  EXPECT_EQ(ErrorText([&] {
              s->Update([&](Wtx& tx) {
                tx.Exec("DELETE FROM models WHERE modality = 'x'");
                tx.After([&] { order.push_back("after"); });
                tx.Undo([&] { order.push_back("undo 1"); });
                tx.Undo([&] { order.push_back("undo 2"); });
                tx.Notified([&] { order.push_back("notified"); });
                tx.MarkDirty();
                throw Error(kErrNotFound);
              });
            }),
            "gallery: not found");
  EXPECT_EQ(order, (std::vector<std::string>{"undo 1", "undo 2"}));
  EXPECT_EQ(Side()->QueryInt("SELECT COUNT(*) FROM models WHERE modality = 'x'"), 1) << "rolled back";
}

TEST_F(StoreTest, DatabaseFailuresHideTheirCause) {
  auto s = OpenStore();
  EXPECT_EQ(ErrorText([&] {
              s->Update([](Wtx& tx) { tx.Exec("INSERT INTO keycheck (id, salt, tag) VALUES (1, x'00', x'00')"); });
            }),
            "gallery: database error");
  EXPECT_EQ(DbErr(Error(kErrDecrypt)).what(), std::string("gallery: database error"));
  EXPECT_TRUE(DbErr(Invalid("name")).Is(kErrInvalid));
  EXPECT_TRUE(DbErr(JobRunningError("job_1")).Is(kErrJobRunning));
}

TEST_F(StoreTest, WritesWithoutDirtKeepTheSnapshot) {
  auto s = OpenStore();
  auto first = s->Index();
  EXPECT_EQ(s->Index(), first);
  s->CreateGroupOf("Friends", "custom", true);  // not dirty
  EXPECT_EQ(s->Index(), first);
  s->CreatePerson("Ann", true);  // dirty
  EXPECT_NE(s->Index(), first);
}

TEST_F(StoreTest, CloseTwiceAndWritesAfterClose) {
  auto s = OpenStore();
  base::Bytes sealed = s->keys().SealName("person", "per_1", "Ann");
  s->Close();
  EXPECT_EQ(ErrorText([&] { s->keys().OpenName("person", "per_1", sealed); }),
            "gallery: stored data cannot be decrypted")
      << "keys wiped";
  s->Close();
  EXPECT_EQ(ErrorText([&] { s->CreatePerson("Ann", true); }), "gallery: store closed");
  EXPECT_EQ(ErrorText([&] { s->ListPeople(); }), "gallery: store closed");
  EXPECT_EQ(ErrorText([&] { s->Update([](Wtx&) {}); }), "gallery: store closed");
}

// Close while others write and read: every call either works or answers
// store closed; nothing touches a closed connection or wiped keys.
TEST_F(StoreTest, CloseWhileWritingAndReading) {
  auto s = OpenStore();
  std::atomic<int> done{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0;; ++i) {
        try {
          if (t % 2 == 0) {
            s->CreatePerson("P" + std::to_string(i), true);
          } else {
            s->ListPeople();
          }
          if (i == 5) ++done;
        } catch (const Error& e) {
          EXPECT_TRUE(e.Is(kErrClosed)) << e.what();
          if (i <= 5) ++done;
          return;
        }
      }
    });
  }
  for (int i = 0; i < 500 && done < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  s->Close();
  threads.clear();
}

TEST_F(StoreTest, RunningJobsAreQueuedAgainWithATopic) {
  auto s = OpenStore();
  s->Update([](Wtx& tx) {
    tx.Exec("INSERT INTO jobs (id, kind, state, created_at) VALUES ('job_0000000000000001', 'reembed', 'running', 1)");
  });
  s->cancels().Request("job_0000000000000001");
  s->Close();
  s = OpenStore();
  EXPECT_EQ(s->GetJob("job_0000000000000001").state, "queued");
  EXPECT_FALSE(s->cancels().Requested("job_0000000000000001"));
  EXPECT_TRUE(s->hub().Subscribe("job_0000000000000001").has_value());
}

TEST_F(StoreTest, SixteenThreadsNeverSeeALockedDatabase) {
  auto s = OpenStore();
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        try {
          if (t % 2 == 0) {
            s->CreatePerson("P" + std::to_string(t) + "-" + std::to_string(i), true);
          } else {
            s->ListPeople();
            s->ListGroups();
          }
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
          ++failures;
        }
      }
    });
  }
  threads.clear();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(s->ListPeople().size(), 160u);
}

}  // namespace
}  // namespace tavrel::gallery
