// The look store checked from outside: its database through the sqlite3
// program (schema, tampered rows, what is left after Erase) and its keys
// through openssl's own HKDF.
#include <gtest/gtest.h>

#include <fstream>

#include "base/aes_gcm.h"
#include "base/json.h"
#include "testkit/process.h"
#include "vision/xcam/errors.h"
#include "vision/xcam/look_record.h"
#include "vision/xcam/look_store_testing.h"
#include "vision/xcam/track_json.h"

namespace tavrel::xcam {
namespace {

namespace fs = std::filesystem;

class LookStorePeerTest : public ::testing::Test, public LookStoreFixture {
 protected:
  std::string Sql(const std::string& sql) {
    auto r = testkit::Run({"sqlite3", "-batch", (dir / "look.db").string(), sql});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  base::Bytes Data(const std::string& id) {
    std::string hex = Sql("SELECT hex(data) FROM tracks WHERE id = '" + id + "'");
    while (!hex.empty() && hex.back() == '\n') hex.pop_back();
    return base::HexDecode(hex).value_or(base::Bytes{});
  }
  void SetData(const std::string& id, std::span<const uint8_t> data) {
    Sql("UPDATE tracks SET data = X'" + base::HexEncode(data) + "' WHERE id = '" + id + "'");
  }
  // The key openssl derives from the gallery key under the info label,
  // spelt out here: every stored track depends on its bytes.
  base::Bytes OpensslKey(const std::string& info) {
    auto r = testkit::Run({"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt",
                           "hexkey:" + base::HexEncode(key), "-kdfopt", "info:" + info, "HKDF"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string hex;
    for (char c : r.out)
      if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
    return base::HexDecode(hex).value_or(base::Bytes{});
  }
  std::vector<std::string> Ids() {
    std::vector<std::string> out;
    for (const Track& t : store->Since(0)) out.push_back(t.id);
    return out;
  }
  std::string FileText(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Names of the store's files that hold the bytes.
  std::vector<std::string> FilesHolding(std::string_view bytes) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (FileText(e.path()).find(bytes) != std::string::npos) out.push_back(e.path().filename());
    return out;
  }
};

TEST_F(LookStorePeerTest, SchemaSeenBySqlite3) {
  store->Put(TrackOf("t1", kLookDay0, 1));
  EXPECT_EQ(Sql("PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(Sql("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('tracks')"),
            "id|TEXT|0||1\n"
            "camera|TEXT|1||0\n"
            "start_ms|INTEGER|1||0\n"
            "end_ms|INTEGER|1||0\n"
            "person|TEXT|1|''|0\n"
            "stranger|INTEGER|1|0|0\n"
            "tagged|INTEGER|1|0|0\n"
            "enrolled|INTEGER|1|0|0\n"
            "by|TEXT|1|''|0\n"
            "samples|INTEGER|1|0|0\n"
            "data|BLOB|1||0\n");
  EXPECT_EQ(Sql("SELECT i.name, c.name FROM pragma_index_list('tracks') i, pragma_index_info(i.name) c "
                "WHERE i.origin = 'c' ORDER BY i.name"),
            "tracks_person|person\ntracks_start|start_ms\n");
  EXPECT_EQ(Sql("SELECT camera, start_ms, person, stranger, samples, length(data) > 12 FROM tracks"),
            "cam1|1767571200000||0|1|1\n");
}

// The derivation and the layout are the documented ones: openssl's HKDF
// gives keys that open what the store sealed, with the id (or the models
// label) as additional data.
TEST_F(LookStorePeerTest, OpensslDerivesTheSameKeys) {
  Track t = TrackOf("t1", kLookDay0, 2, "p1");
  store->Put(t);
  base::Bytes tracks = OpensslKey("tavrel-look-v1 tracks");
  ASSERT_EQ(tracks.size(), 32u);
  auto plain = base::OpenAesGcm(tracks, Data("t1"), base::AsBytes("t1"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(WriteTrack(UnpackTrack(base::AsText(*plain))), WriteTrack(store->Since(0).at(0)));
  EXPECT_FALSE(base::OpenAesGcm(tracks, Data("t1"), base::AsBytes("t2")));

  store->SaveModels(key, {});
  std::string file = FileText(dir / "look.models");
  auto models = base::OpenAesGcm(OpensslKey("tavrel-look-v1 models"), base::AsBytes(file), base::AsBytes("models"));
  ASSERT_TRUE(models);
  EXPECT_EQ(base::AsText(*models), "{}");
}

TEST_F(LookStorePeerTest, SkipsTamperedRowsAndReportsThemWhenAsked) {
  for (const char* id : {"good", "copied", "short", "random", "long deep", "nan", "foreign"})
    store->Put(TrackOf(id, kLookDay0, 1, "p1"));
  const base::Bytes tracks = OpensslKey("tavrel-look-v1 tracks");
  auto sealed_text = [&](std::string text, const char* id) {
    return base::SealAesGcm(tracks, base::AsBytes(text), base::AsBytes(id));
  };
  json::Json long_deep = json::Parse(PackTrack(TrackOf("long deep", kLookDay0, 1)));
  long_deep["q"][0]["dq"] = base::Base64Encode(base::Bytes(769, 128));
  std::string nan = WriteTrack(TrackOf("nan", kLookDay0, 0));
  nan.insert(nan.size() - 1, ",\"gait\":[NaN,1,1,1]");

  SetData("copied", Data("good"));
  SetData("short", base::Bytes(11, 7));
  SetData("random", base::Bytes(80, 0x3c));
  SetData("long deep", sealed_text(long_deep.dump(), "long deep"));
  SetData("nan", sealed_text(nan, "nan"));
  SetData("foreign", base::SealAesGcm(base::Bytes(32, 9), base::AsBytes(PackTrack(TrackOf("foreign", 0, 1))),
                                      base::AsBytes("foreign")));

  EXPECT_EQ(Ids(), (std::vector<std::string>{"good"}));
  EXPECT_EQ(store->Counts(0).tracks, 7) << "counted from the plain columns";
  struct Case {
    const char* id;
    const Sentinel* error;  // null: a decoding error
  } cases[] = {{"copied", &kErrNotAuthentic},  {"short", &kErrSealedTooShort}, {"random", &kErrNotAuthentic},
               {"foreign", &kErrNotAuthentic}, {"long deep", nullptr},         {"nan", nullptr}};
  for (const Case& c : cases) {
    try {
      store->Relabel(c.id, "p2", false);
      ADD_FAILURE() << c.id << ": relabelled";
    } catch (const Error& e) {
      if (c.error) {
        EXPECT_TRUE(e.Is(*c.error)) << c.id << ": " << e.what();
      } else {
        EXPECT_NE(std::string(e.what()).find("xcam: "), std::string::npos) << c.id << ": " << e.what();
      }
    }
  }
  try {
    store->Relabel("short", "p2", false);
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "xcam: sealed data too short");
  }
  // Teach starts again from the given track; StripOld leaves them alone.
  Track given = TrackOf("copied", kLookDay0, 1);
  store->Teach("p3", {}, {}, given);
  EXPECT_EQ(Ids(), (std::vector<std::string>{"good", "copied"}));
  store->Unlabel("good");
  store->Put(TrackOf("unnamed", kLookDay0, 1));
  SetData("unnamed", base::Bytes(30, 1));
  EXPECT_EQ(store->StripOld(kLookDay0 + 8 * 86400 * kLookSecond), 1);
}

// secure_delete: a deleted row's bytes are overwritten in the database
// file, not merely unlinked from its tree.
TEST_F(LookStorePeerTest, DeletedRowsLeaveNoBytesBehind) {
  store->Put(TrackOf("t1", kLookDay0, 1, "person-marker-q7"));
  store->Put(TrackOf("t2", kLookDay0, 1, "p1"));
  store->Close();  // the last connection folds the journal into look.db
  EXPECT_EQ(FilesHolding("person-marker-q7"), (std::vector<std::string>{"look.db"}));
  store = TrackStore::Open(dir, key);
  store->Delete("t1");
  store->Close();
  EXPECT_TRUE(FilesHolding("person-marker-q7").empty());
}

TEST_F(LookStorePeerTest, EraseLeavesNoTrackInAnyFile) {
  for (int i = 0; i < 50; ++i)
    store->Put(TrackOf("t" + std::to_string(i), kLookDay0 + i, 3, "marker-p" + std::to_string(i)));
  store->SaveModels(key, {});
  const base::Bytes sealed = Data("t7");
  ASSERT_GT(sealed.size(), 100u);
  const std::string middle(sealed.begin() + 40, sealed.begin() + 72);
  EXPECT_FALSE(FilesHolding(middle).empty());
  EXPECT_FALSE(FilesHolding("marker-p7").empty());
  store->Erase();
  EXPECT_EQ(FilesHolding(middle), std::vector<std::string>{});
  EXPECT_EQ(FilesHolding("marker-p"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dir / "look.models"));
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM tracks"), "0\n");
}

}  // namespace
}  // namespace tavrel::xcam
