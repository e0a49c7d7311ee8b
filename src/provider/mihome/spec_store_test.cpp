// The MIoT spec store on a fake clock against the fake specification
// service.
#include "provider/mihome/spec_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "testkit/error_text.h"
#include "testkit/eventually.h"
#include "testkit/fake_mihome.h"
#include "testkit/tempdir.h"
#include "testkit/test_ca.h"
#include "testkit/threads.h"

namespace tavrel::provider::mihome {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kDay = 24LL * 3600 * 1000;

json::Json Instance(const std::string& model, int version, const std::string& type) {
  return {{"model", model}, {"version", version}, {"type", type}};
}

json::Json Document(const std::string& service) {
  return json::Json::parse(R"({"type":"x","services":[{"iid":2,"type":"urn:miot-spec-v2:service:)" + service +
                           R"(:0000:1","properties":[{"iid":1,"type":"urn:miot-spec-v2:property:on:1","format":"bool",
                           "access":["read","notify"]}]}]})");
}

class SpecStoreTest : public ::testing::Test {
 protected:
  SpecStoreTest() {
    fake_.SetSpecIndex({Instance("a.camera.x", 1, "urn:t:a1"), Instance("a.camera.x", 3, "urn:t:a3"),
                        Instance("a.camera.x", 3, "urn:t:a3bis"), Instance("b/camera.y", 1, "urn:t:b"),
                        Instance("c..d", 1, "urn:t:c"), Instance("e:f", 1, "urn:t:e")});
    fake_.SetSpec("urn:t:a3", Document("camera-control"));
    fake_.SetSpec("urn:t:a3bis", Document("wrong"));
    fake_.SetSpec("urn:t:b", Document("speaker"));
    fake_.SetSpec("urn:t:c", Document("cruise"));
    fake_.SetSpec("urn:t:e", Document("cruise"));
  }
  std::unique_ptr<SpecStore> New() {
    return std::make_unique<SpecStore>(SpecStoreOptions{
        .dir = dir_.path() / "miot-spec", .url = fake_.SpecBase() + "/", .ca_file = ca_file_, .clock = &clock_});
  }

  testkit::TempDir dir_;
  testkit::TestCa ca_;
  testkit::FakeMiHome fake_{ca_};
  std::string ca_file_ = testkit::WritePem(dir_.path(), "ca.pem", ca_.CertPem()).string();
  base::FakeClock clock_;
};

TEST_F(SpecStoreTest, FetchesTheNewestVersionAndCachesItInAFile) {
  auto s = New();
  EXPECT_EQ(s->Cached("a.camera.x"), nullptr);
  auto spec = s->Get({}, "a.camera.x", false);
  EXPECT_EQ(spec->type, "urn:t:a3");  // version 3, the first listed of the two
  EXPECT_EQ(spec->model, "a.camera.x");
  EXPECT_EQ(spec->fetched_at, clock_.NowMs() / 1000);
  ASSERT_NE(spec->Service("camera-control"), nullptr);
  EXPECT_TRUE(spec->Service("camera-control")->Property("on")->Readable());
  EXPECT_TRUE(fs::exists(dir_.path() / "miot-spec" / "a.camera.x.json"));
  EXPECT_EQ(fake_.SpecRequests(), 2);
  // A new store reads the file.
  EXPECT_EQ(New()->Cached("a.camera.x")->type, "urn:t:a3");
  EXPECT_EQ(fake_.SpecRequests(), 2);
}

TEST_F(SpecStoreTest, AgesAndTheQuietPeriod) {
  auto s = New();
  s->Get({}, "a.camera.x", false);
  clock_.Advance(std::chrono::milliseconds(29 * kDay));
  s->Get({}, "a.camera.x", false);
  EXPECT_EQ(fake_.SpecRequests(), 2);  // 29 days: served from the cache
  clock_.Advance(std::chrono::milliseconds(kDay));
  fake_.FailSpecIndex(true);
  EXPECT_EQ(s->Get({}, "a.camera.x", false)->type, "urn:t:a3");  // 30 days: asked, failed, old one served
  EXPECT_EQ(fake_.SpecRequests(), 3);
  fake_.FailSpecIndex(false);

  // An unknown model: refused once, then quiet for 10 minutes unless forced.
  EXPECT_EQ(testkit::ErrorText([&] { s->Get({}, "z.camera.none", false); }), "mihome: no MIoT spec for z.camera.none");
  const int asked = fake_.SpecRequests();
  EXPECT_EQ(testkit::ErrorText([&] { s->Get({}, "z.camera.none", false); }),
            "mihome: MIoT spec not reachable a moment ago");
  EXPECT_EQ(fake_.SpecRequests(), asked);
  EXPECT_EQ(testkit::ErrorText([&] { s->Get({}, "z.camera.none", true); }), "mihome: no MIoT spec for z.camera.none");
  clock_.Advance(10min);
  EXPECT_EQ(testkit::ErrorText([&] { s->Get({}, "z.camera.none", false); }), "mihome: no MIoT spec for z.camera.none");

  // Forced: fetched even when fresh.
  const int before = fake_.SpecRequests();
  s->Get({}, "a.camera.x", true);
  EXPECT_GT(fake_.SpecRequests(), before);
}

TEST_F(SpecStoreTest, FileNames) {
  auto s = New();
  s->Get({}, "b/camera.y", false);
  EXPECT_TRUE(fs::exists(dir_.path() / "miot-spec" / "b_camera.y.json"));
  // Models that cannot name a file are kept in memory only.
  for (const char* model : {"c..d", "e:f"}) {
    EXPECT_NE(s->Get({}, model, false), nullptr) << model;
    EXPECT_NE(s->Cached(model), nullptr) << model;
  }
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_.path() / "miot-spec")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  for (const char* model : {"..", "a\\b", "a:b", "", "a b"}) EXPECT_FALSE(SpecFileName(model)) << model;
  EXPECT_EQ(SpecFileName("x/y.z-1_2"), "x_y.z-1_2.json");
}

TEST_F(SpecStoreTest, AFileForAnotherModelIsIgnoredAndAbsenceIsRemembered) {
  fs::create_directories(dir_.path() / "miot-spec");
  std::ofstream(dir_.path() / "miot-spec" / "a.camera.x.json") << R"({"model":"other","type":"t","services":[]})";
  auto s = New();
  EXPECT_EQ(s->Cached("a.camera.x"), nullptr);
  EXPECT_EQ(s->Get({}, "a.camera.x", false)->type, "urn:t:a3");
  // Absence is remembered: a file that appears later is not read.
  EXPECT_EQ(s->Cached("q.camera.q"), nullptr);
  std::ofstream(dir_.path() / "miot-spec" / "q.camera.q.json") << R"({"model":"q.camera.q","type":"t"})";
  EXPECT_EQ(s->Cached("q.camera.q"), nullptr);
}

TEST_F(SpecStoreTest, PrefetchFillsTheCacheInTheBackground) {
  auto s = New();
  s->Prefetch({"", "a.camera.x", "b/camera.y"});
  for (int k = 0; k < 500 && !(s->Cached("a.camera.x") && s->Cached("b/camera.y")); ++k)
    std::this_thread::sleep_for(10ms);
  EXPECT_NE(s->Cached("b/camera.y"), nullptr);
}

TEST_F(SpecStoreTest, PrefetchHoldsAThreadOnlyWhileModelsWait) {
  const int before = testkit::ThreadCount();
  auto s = New();
  EXPECT_EQ(testkit::ThreadCount(), before) << "nothing to fetch yet";
  s->Prefetch({"", "a.camera.x"});
  ASSERT_TRUE(testkit::Eventually([&] { return s->Cached("a.camera.x") && testkit::ThreadCount() == before; }));
  // A later listing starts it again.
  s->Prefetch({"b/camera.y"});
  ASSERT_TRUE(testkit::Eventually([&] { return s->Cached("b/camera.y") && testkit::ThreadCount() == before; }));
}

}  // namespace
}  // namespace tavrel::provider::mihome
