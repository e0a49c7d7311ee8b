// The appearance model's fetch of the look service against python3's
// http.server on loopback, serving a test catalogue asset: placed after its
// size and SHA-256 check, never placed with a wrong digest.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "store/store.h"
#include "testkit/eventually.h"
#include "testkit/log_capture.h"
#include "testkit/tempdir.h"
#include "vision/models/fetch.h"
#include "vision/models/file_server_testing.h"
#include "vision/models/sha256.h"
#include "worker/look/look_service.h"

namespace tavrel::worker {
namespace {

namespace fs = std::filesystem;

class LookFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    fs::create_directories(dir_ / "www");
    fs::create_directories(models_);
    std::ofstream(dir_ / "www" / "reid.onnx") << body_;
    server_ = std::make_unique<vision::models::FileServer>(dir_ / "www");
    store_ = store::Store::Open(dir_ / "data");
  }

  // The catalogue of one asset named as the service asks for it.
  std::vector<vision::models::Asset> Catalog(const std::string& sha256) {
    vision::models::Asset a;
    a.name = kDeepAsset;
    a.file = std::string(kDeepAsset) + ".onnx";
    a.url = server_->Url("reid.onnx");
    a.sha256 = sha256;
    a.size = static_cast<int64_t>(body_.size());
    return {a};
  }

  std::unique_ptr<LookService> Make(std::vector<vision::models::Asset> catalog) {
    LookOptions o;
    o.store = store_.get();
    o.clock = &clock_;
    o.key = store_->GalleryKey();
    o.dir = dir_ / "look";
    o.load_look = [this] { return fs::exists(Placed()); };
    o.fetch = [this, catalog = std::move(catalog)](std::stop_token stop) {
      vision::models::FetchOptions fo;
      fo.stop = std::move(stop);
      vision::models::FetchFrom(catalog, models_.string(), {kDeepAsset}, fo);
    };
    return std::make_unique<LookService>(std::move(o));
  }
  fs::path Placed() const { return models_ / (std::string(kDeepAsset) + ".onnx"); }
  bool Fetching(LookService& look) { return look.Status()["fetching_model"].get<bool>(); }

  testkit::TempDir dir_;
  fs::path models_ = dir_ / "models";
  const std::string body_ = "appearance model bytes";
  base::FakeClock clock_;
  std::unique_ptr<vision::models::FileServer> server_;
  std::unique_ptr<store::Store> store_;
};

TEST_F(LookFetchTest, RightDigestPlacesAndLoads) {
  testkit::LogCapture logs;
  auto look = Make(Catalog(vision::models::Sha256::Of(body_)));
  look->Enable();
  ASSERT_TRUE(testkit::Eventually([&] { return !Fetching(*look); }));
  EXPECT_TRUE(fs::exists(Placed()));
  EXPECT_EQ(server_->Gets("reid.onnx"), 1);
  ASSERT_TRUE(testkit::Eventually([&] { return !logs.With({"appearance model loaded", kDeepAsset}).empty(); }));
  EXPECT_TRUE(logs.With({"appearance model not fetched"}).empty());
  // Available now: the next enable fetches nothing.
  look->Disable();
  look->Enable();
  EXPECT_FALSE(Fetching(*look));
}

TEST_F(LookFetchTest, WrongDigestPlacesNothing) {
  testkit::LogCapture logs;
  auto look = Make(Catalog(std::string(64, '0')));
  look->Enable();
  ASSERT_TRUE(testkit::Eventually([&] { return !Fetching(*look); }));
  EXPECT_EQ(logs.With({"appearance model not fetched"}).size(), 1u);
  EXPECT_TRUE(logs.With({"appearance model loaded"}).empty());
  EXPECT_FALSE(fs::exists(Placed()));
  for (const auto& e : fs::directory_iterator(models_)) ADD_FAILURE() << "left behind: " << e.path().filename();
  // fetching was cleared: the next enable tries again.
  look->Disable();
  look->Enable();
  ASSERT_TRUE(testkit::Eventually([&] { return server_->Gets("reid.onnx") == 2 && !Fetching(*look); }));
}

}  // namespace
}  // namespace tavrel::worker
