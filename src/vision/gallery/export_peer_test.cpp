// Person exports read by other ZIP readers: Info-ZIP's zipinfo and unzip -t,
// and Python's zipfile, which also reads back metadata.json.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include <fcntl.h>

#include "testkit/process.h"
#include "vision/gallery/gallery_testing.h"
#include "vision/gallery/zip_dates.h"
#include "vision/skeleton/carrier.h"

namespace tavrel::gallery {
namespace {

// Lists every entry as JSON: name, method, date, CRC check, the bytes (as
// latin-1 text) and the parsed metadata.
constexpr char kReader[] = R"(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
out = {"bad": z.testzip(), "entries": []}
for i in z.infolist():
    data = z.read(i)
    out["entries"].append({"name": i.filename, "method": i.compress_type, "date": list(i.date_time),
                           "data": data.decode("latin-1")})
meta = z.read("metadata.json").decode()
out["meta_text"] = meta
out["meta"] = json.loads(meta, object_pairs_hook=lambda kv: {"keys": [k for k, _ in kv], **dict(kv)})
print(json.dumps(out))
)";

class ExportPeerTest : public ::testing::Test, public GalleryTest {
 protected:
  void SetUp() override {
    StoreOptions o;
    o.extractor = &ext_;
    store_ = OpenStore(TestKey(), o);
  }
  // The archive copied out of its unlinked file, read by python3.
  json::Json Read(const std::string& person) {
    const ExportFile f = store_->Export(person, tmp_.path());
    const auto path = tmp_ / "copy.zip";
    std::string bytes(size_t(f.size()), '\0');
    EXPECT_EQ(::pread(f.fd(), bytes.data(), bytes.size(), 0), f.size());
    std::ofstream(path, std::ios::binary) << bytes;
    auto r = testkit::Run({"/usr/bin/python3", "-c", kReader, path.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto t = testkit::Run({"unzip", "-t", path.string()});
    EXPECT_EQ(t.exit_code, 0) << t.out;
    EXPECT_NE(t.out.find("No errors detected"), std::string::npos) << t.out;
    zipinfo_ = testkit::Run({"zipinfo", path.string()}).out;
    return json::Json::parse(r.out);
  }
  std::string Add(const std::string& person, const std::string& type, const std::string& bytes) {
    return store_->AddSample(person, type, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, "phone", "")
        .id;
  }

  testkit::TempDir tmp_;
  FakeExtractor ext_;
  std::unique_ptr<Store> store_;
  std::string zipinfo_;
};

TEST_F(ExportPeerTest, APersonWithoutSamplesGivesOnlyMetadata) {
  const std::string p = store_->CreatePerson("Ann", true).id;
  const json::Json z = Read(p);
  ASSERT_EQ(z["entries"].size(), 1u);
  EXPECT_EQ(z["entries"][0]["name"], "metadata.json");
  EXPECT_EQ(z["meta"]["keys"], json::Json({"person", "groups", "profile", "samples"}));
  EXPECT_EQ(z["meta"]["groups"], json::Json::array());
  EXPECT_EQ(z["meta"]["samples"], json::Json::array());
  EXPECT_EQ(z["meta"]["person"]["id"], p);
  EXPECT_EQ(z["meta"]["person"]["name"], "Ann");
  EXPECT_EQ(z["meta"]["person"]["keys"], json::Json({"id", "name", "ready", "counts", "consent_at", "created_at"}));
  EXPECT_EQ(ErrorText([&] { store_->Export("per_0000000000000000", tmp_.path()); }), "gallery: not found");
}

TEST_F(ExportPeerTest, EveryReaderSeesTheEntriesInOrderDeflatedWithZeroDates) {
  using namespace std::string_literals;
  const std::string p = store_->CreatePerson("Ann Ö", true).id;
  const Group g = store_->CreateGroupOf("Friends", "custom", true);
  store_->AddToGroup(g.id, p);
  const std::string jpeg = "\xFF\xD8\xFF\xE0" + std::string(3000, 'j');
  skeleton::Record rec;
  rec.view = "side";
  rec.keypoints = std::vector<skeleton::Point>{{0.5f, 0.25f, 0.9f}};
  const std::vector<uint8_t> with_record =
      skeleton::Embed(std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xD9}, rec);
  const std::vector<std::pair<std::string, std::string>> samples = {
      {"face", jpeg},
      {"face", "\x89PNG\r\n\x1A\n png"},
      {"body",
       "\0\0\0\x18"
       "ftypisom rest of it"s},
      {"body",
       "\0\0\0\x14"
       "ftypqt   rest"s},
      {"face",
       "\0\0\0\x18"
       "ftypmif1 rest"s},
      {"gait", "elevenbytes"},
      {"skeleton", std::string(with_record.begin(), with_record.end())},
      {"skeleton", "\xFF\xD8\xFF\xDA no record"},
  };
  std::vector<std::string> ids;
  for (const auto& [type, bytes] : samples) ids.push_back(Add(p, type, bytes));
  StoreVerdict(*store_, ids[0], {.plain = UnitVec(0.9f)});

  const json::Json z = Read(p);
  const std::vector<std::string> want = {"samples/" + ids[0] + ".jpg",  "samples/" + ids[1] + ".png",
                                         "samples/" + ids[2] + ".mp4",  "samples/" + ids[3] + ".mov",
                                         "samples/" + ids[4] + ".heic", "samples/" + ids[5] + ".bin",
                                         "samples/" + ids[6] + ".jpg",  "samples/" + ids[6] + ".skeleton.json",
                                         "samples/" + ids[7] + ".jpg",  "metadata.json"};
  ASSERT_EQ(z["entries"].size(), want.size());
  EXPECT_TRUE(z["bad"].is_null());
  for (size_t i = 0; i < want.size(); ++i) {
    const json::Json& e = z["entries"][i];
    EXPECT_EQ(e["name"], want[i]);
    EXPECT_EQ(e["method"], 8) << want[i];  // Deflate
    EXPECT_EQ(e["date"], json::Json({1980, 0, 0, 0, 0, 0})) << want[i];
  }
  // The originals as they were added (latin-1 text holds any bytes).
  auto latin1 = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (c < 0x80) {
        out += char(c);
      } else {
        out += char(0xC0 | c >> 6);
        out += char(0x80 | (c & 0x3F));
      }
    }
    return out;
  };
  EXPECT_EQ(z["entries"][0]["data"], latin1(samples[0].second));
  EXPECT_EQ(z["entries"][5]["data"], "elevenbytes");
  EXPECT_EQ(json::Json::parse(z["entries"][7]["data"].get<std::string>()),
            json::Json::parse(skeleton::ToJson(skeleton::Extract(with_record))));
  EXPECT_TRUE(z["entries"][7]["data"].get<std::string>().ends_with("}\n"));

  const json::Json& meta = z["meta"];
  const std::string text = z["meta_text"];
  EXPECT_TRUE(text.starts_with("{\n  \"person\": {\n    \""));
  EXPECT_TRUE(text.ends_with("}\n"));
  ASSERT_EQ(meta["groups"].size(), 1u);
  EXPECT_EQ(meta["groups"][0]["id"], g.id);
  EXPECT_EQ(meta["person"]["name"], "Ann Ö");
  ASSERT_EQ(meta["samples"].size(), 8u);
  const json::Json& first = meta["samples"][0];
  const std::vector<std::string> keys = first["keys"];
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 3),
            (std::vector<std::string>{"id", "person_id", "type"}));
  EXPECT_EQ(std::vector<std::string>(keys.end() - 2, keys.end()), (std::vector<std::string>{"file", "model"}));
  EXPECT_EQ(first["model"], json::Json({{"keys", {"Name", "Version"}}, {"Name", "arcface"}, {"Version", "1"}}));
  EXPECT_EQ(meta["samples"][1]["model"], json::Json({{"keys", {"Name", "Version"}}, {"Name", ""}, {"Version", ""}}));
  EXPECT_EQ(meta["samples"][6]["skeleton_file"], want[7]);
  EXPECT_FALSE(meta["samples"][7].contains("skeleton_file"));
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(meta["samples"][i]["id"], ids[i]);

  // zipinfo: ten entries, each deflated ("defN", "defX", ... by level).
  size_t deflated = 0;
  for (size_t at = 0; (at = zipinfo_.find(" def", at)) != std::string::npos; ++at) ++deflated;
  EXPECT_EQ(deflated, want.size()) << zipinfo_;
  EXPECT_NE(zipinfo_.find("10 files"), std::string::npos) << zipinfo_;
}

TEST(ZipDatesPeerTest, ZeroesTheDatesOfAnArchiveWithZip64Records) {
  // 70,000 entries need the ZIP64 end records; Python writes and reads them.
  testkit::TempDir tmp;
  const std::string path = (tmp / "big.zip").string();
  auto w =
      testkit::Run({"/usr/bin/python3", "-c",
                    "import sys, zipfile\n"
                    "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                    "    for i in range(70000): z.writestr(zipfile.ZipInfo('f%d' % i, (2020, 5, 6, 7, 8, 10)), b'x')\n",
                    path});
  ASSERT_EQ(w.exit_code, 0) << w.err;
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ZeroDosTimes(fd));
  ::close(fd);
  auto r = testkit::Run({"/usr/bin/python3", "-c",
                         "import sys, zipfile\n"
                         "z = zipfile.ZipFile(sys.argv[1])\n"
                         "print(len(z.infolist()), z.testzip(), set(i.date_time for i in z.infolist()))\n",
                         path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "70000 None {(1980, 0, 0, 0, 0, 0)}\n");
}

}  // namespace
}  // namespace tavrel::gallery
