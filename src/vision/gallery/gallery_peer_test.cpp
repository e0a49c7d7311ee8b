// The gallery checked from outside: its file through the sqlite3 program,
// its sealed values through python3-cryptography, and its consistency after
// a writer is killed at random moments.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <unordered_set>

#include "base/ids.h"
#include "testkit/process.h"
#include "vision/gallery/gallery_testing.h"
#include "vision/gallery/labels.h"

namespace tavrel::gallery {
namespace {

class GalleryPeerTest : public ::testing::Test, public GalleryTest {
 protected:
  std::string Sql(const std::string& sql) {
    auto r = testkit::Run({"sqlite3", "-batch", (dir() / "gallery.db").string(), sql});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  // A person with one sample (original, thumbnail and a plain embedding).
  std::string AddSample(Store& s, const std::string& person, const std::vector<float>& vec) {
    std::string smp = base::NewId("smp_");
    s.Update([&](Wtx& tx) {
      std::string blob = s.blobs().Write(s.keys().blob(), base::Bytes{'O', 'R', 'I', 'G'},
                                         {labels::kSampleFile, smp, labels::kOriginal});
      std::string thumb =
          s.blobs().Write(s.keys().blob(), base::Bytes{'T', 'H'}, {labels::kSampleFile, smp, labels::kThumbnail});
      tx.Exec(
          "INSERT INTO samples (id, person_id, type, source, origin, status, content_mac, blob, thumb, size, "
          "created_at) VALUES (?, ?, 'face', 'upload', 'user', 'accepted', x'00', ?, ?, 4, 1)",
          smp, person, blob, thumb);
      tx.Exec("INSERT INTO embeddings (sample_id, variant, model_name, model_version, data) VALUES (?, ?, ?, ?, ?)",
              smp, "plain", "arc", "2", s.keys().SealVec(vec, {labels::kEmbedding, smp, "plain", "arc", "2"}));
    });
    return smp;
  }
  std::string FileBytes(const std::string& name) {
    std::ifstream f(dir() / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

std::string VecBytes(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

TEST_F(GalleryPeerTest, SchemaAndFileSeenBySqlite3) {
  const std::vector<float> vec{0.125f, -3.5f, 7.75f, 1e-3f};
  const std::string name = "Plaintextname Qwv";
  std::string sealed_hex;
  {
    auto s = OpenStore();
    Person p = s->CreatePerson(name, true);
    s->CreateGroupOf(name + " group", "custom", true);
    AddSample(*s, p.id, vec);
    for (const char* f : {"gallery.db", "gallery.db-wal"}) {
      std::string bytes = FileBytes(f);
      EXPECT_EQ(bytes.find("Plaintextname"), std::string::npos) << f;
      EXPECT_EQ(bytes.find(VecBytes(vec)), std::string::npos) << f;
    }
    sealed_hex = Sql("SELECT hex(name) FROM people;");
    ASSERT_GT(sealed_hex.size(), 40u);
    s->DeletePerson(p.id);
    // Deleted content is overwritten, and the checkpoint leaves no copy in the log.
    auto sealed = base::HexDecode(sealed_hex.substr(0, sealed_hex.size() - 1));
    ASSERT_TRUE(sealed);
    for (const char* f : {"gallery.db", "gallery.db-wal"}) {
      EXPECT_EQ(FileBytes(f).find(std::string(sealed->begin(), sealed->end())), std::string::npos) << f;
    }
  }
  EXPECT_EQ(Sql("PRAGMA journal_mode;"), "wal\n");
  EXPECT_EQ(Sql("PRAGMA integrity_check;"), "ok\n");
  std::string schema = Sql(
      "SELECT m.name || '.' || p.name || ' ' || p.type || ' nn=' || p.\"notnull\" || ' def=' || "
      "ifnull(p.dflt_value, '-') || ' pk=' || p.pk FROM sqlite_master m JOIN pragma_table_info(m.name) p "
      "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%' ORDER BY m.name, p.cid;"
      "SELECT 'index ' || name || ' ' || tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
      "ORDER BY name;"
      "SELECT 'fk ' || m.name || '.' || f.\"from\" || ' -> ' || f.\"table\" || '.' || f.\"to\" || ' ' || f.on_delete "
      "FROM sqlite_master m JOIN pragma_foreign_key_list(m.name) f WHERE m.type = 'table' ORDER BY m.name, f.\"from\";"
      "SELECT 'unique ' || m.name || '.' || c.name FROM sqlite_master m JOIN pragma_index_list(m.name) i "
      "JOIN pragma_index_info(i.name) c WHERE m.type = 'table' AND i.origin = 'u' ORDER BY 1;"
      "SELECT 'version ' || version FROM schema_version;");
  std::ifstream want_file(std::string(TAVREL_TESTDATA) + "/schema.txt");
  std::string want((std::istreambuf_iterator<char>(want_file)), {});
  EXPECT_EQ(schema, want);
}

TEST_F(GalleryPeerTest, SealedValuesOpenInPythonAndPythonsOpenHere) {
  const std::vector<float> vec{0.5f, -1.25f, 3.0f};
  std::string person, group, smp;
  {
    auto s = OpenStore();
    person = s->CreatePerson("Ann Example", true).id;
    group = s->CreateGroupOf("Friends", "custom", true).id;
    smp = AddSample(*s, person, vec);
  }
  auto r = testkit::Run({"/usr/bin/python3", std::string(TAVREL_TESTDATA) + "/gallery_crypto.py",
                         (dir() / "gallery.db").string(), (dir() / "blobs").string(), base::HexEncode(TestKey()),
                         person, "Named In Python"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto out = nlohmann::json::parse(r.out);
  EXPECT_EQ(out["keycheck"], labels::kKeyCheckText);
  EXPECT_EQ(out["people"][person], "Ann Example");
  EXPECT_EQ(out["groups"][group], "Friends");
  EXPECT_EQ(out["macs_match"], true);
  EXPECT_EQ(out["files"][smp + "/original"], base::HexEncode(base::Bytes{'O', 'R', 'I', 'G'}));
  EXPECT_EQ(out["files"][smp + "/thumb"], base::HexEncode(base::Bytes{'T', 'H'}));
  EXPECT_EQ(out["embeddings"][smp + "/plain"].get<std::vector<float>>(), vec);
  auto s = OpenStore();
  EXPECT_EQ(s->GetPerson(person).name, "Named In Python");
}

// A writer killed at seeded moments leaves a sound database, no row naming
// a missing file and, after the next open, no orphaned file.
TEST_F(GalleryPeerTest, KilledWriterLeavesNoDamage) {
  std::mt19937 seeded(60);
  for (int round = 0; round < 8; ++round) {
    int wait_ms = std::uniform_int_distribution<int>(5, 250)(seeded);
    {
      testkit::Child writer({TAVREL_CRASH_WRITER, dir().string()});
      ASSERT_TRUE(writer.ReadUntil("ready\n")) << "round " << round;
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
      writer.Kill();
    }
    SCOPED_TRACE("round " + std::to_string(round) + " killed after " + std::to_string(wait_ms) + " ms");
    EXPECT_EQ(Sql("PRAGMA integrity_check;"), "ok\n");
    EXPECT_EQ(Sql("PRAGMA foreign_key_check;"), "");
    std::string names = Sql("SELECT blob FROM samples UNION ALL SELECT thumb FROM samples WHERE thumb != '';");
    std::unordered_set<std::string> referenced;
    for (size_t at = 0, nl; (nl = names.find('\n', at)) != std::string::npos; at = nl + 1) {
      std::string n = names.substr(at, nl - at);
      EXPECT_TRUE(std::filesystem::exists(dir() / "blobs" / n)) << n;
      referenced.insert(n);
    }
    OpenStore()->Close();
    for (const auto& e : std::filesystem::directory_iterator(dir() / "blobs")) {
      EXPECT_TRUE(referenced.contains(e.path().filename().string())) << "orphan " << e.path();
    }
  }
  auto s = OpenStore();
  EXPECT_GT(s->ListPeople().size(), 0u);
}

}  // namespace
}  // namespace tavrel::gallery

namespace tavrel::gallery {
namespace {

// Embeddings, prototypes and profiles kept per face model, as the sqlite3
// program reads them, and no vector's bytes in the clear in the database or
// its write-ahead log.
TEST_F(GalleryPeerTest, MatchingRowsPerModelSeenBySqlite3) {
  FakeExtractor ext;
  StoreOptions o;
  o.extractor = &ext;
  auto s = OpenStore(TestKey(), o);
  std::mt19937 rng(4);
  std::normal_distribution<float> d;
  std::vector<std::vector<float>> vectors;
  auto vec = [&] {
    std::vector<float> v(128);
    for (auto& x : v) x = d(rng);
    vectors.push_back(v);
    return v;
  };
  std::string ann = s->CreatePerson("Ann", true).id, bob = s->CreatePerson("Bob", true).id;
  std::vector<std::string> ann_samples;
  for (int i = 0; i < 3; ++i) ann_samples.push_back(Enrol(*s, ann, {.plain = vec(), .masked = vec()}));
  Enrol(*s, bob, {.plain = vec()});
  ext.SetFace({"arcface", "2"});
  for (const auto& id : ann_samples) StoreVerdict(*s, id, {.plain = vec()});
  s->Index();
  EXPECT_EQ(Sql("SELECT model_version, variant, COUNT(*) FROM embeddings GROUP BY 1, 2 ORDER BY 1, 2"),
            "1|masked|3\n1|plain|4\n2|plain|3\n");
  EXPECT_EQ(Sql("SELECT model_version, person_id = '" + ann +
                "', variant, COUNT(*) FROM prototypes GROUP BY 1, 2, 3 "
                "ORDER BY 1, 2, 3"),
            "1|0|plain|1\n1|1|masked|3\n1|1|plain|3\n2|1|plain|3\n");
  EXPECT_EQ(Sql("SELECT model_version, COUNT(*) FROM profiles GROUP BY 1 ORDER BY 1"), "1|2\n2|2\n");
  std::string db = FileBytes("gallery.db") + FileBytes("gallery.db-wal");
  ASSERT_GT(db.size(), 4096u);
  for (const auto& v : vectors) {
    EXPECT_EQ(db.find(VecBytes(v)), std::string::npos);
    EXPECT_EQ(db.find(VecBytes(std::vector<float>(v.begin(), v.begin() + 4))), std::string::npos);
  }
}

}  // namespace
}  // namespace tavrel::gallery
