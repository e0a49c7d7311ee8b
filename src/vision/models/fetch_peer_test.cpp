// Fetching against a real HTTP server (python3's http.server) on loopback,
// serving a small test catalogue.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/error.h"
#include "base/files.h"
#include "httpclient/request.h"
#include "vision/models/fetch.h"
#include "vision/models/file_server_testing.h"
#include "vision/models/fp16.h"
#include "vision/models/onnx_testing.h"
#include "vision/models/sha256.h"

namespace tavrel::vision::models {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavrel-fetch-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ / "www");
    models_ = root_ / "models";
    Serve("a.onnx", "model bytes A");
    MakeZip("pack.zip", {{"dir/one.onnx", "first member"}, {"two.onnx", "second member"}});
    server_ = std::make_unique<FileServer>(root_ / "www");
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(root_);
  }

  void Serve(const std::string& name, const std::string& body) { std::ofstream(root_ / "www" / name) << body; }
  void MakeZip(const std::string& name, const std::vector<std::pair<std::string, std::string>>& members) {
    int err = 0;
    zip_t* z = zip_open((root_ / "www" / name).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (const auto& [path, body] : members) {
      zip_source_t* src = zip_source_buffer(z, body.data(), body.size(), 0);
      zip_file_add(z, path.c_str(), src, ZIP_FL_OVERWRITE);
    }
    zip_close(z);
  }
  std::string Served(const std::string& name) { return *base::ReadFile(root_ / "www" / name); }

  Asset Plain(const std::string& name, const std::string& file) {
    Asset a;
    a.name = name;
    a.file = name + ".onnx";
    a.url = server_->Url(file);
    a.sha256 = Sha256::Of(Served(file));
    a.size = static_cast<int64_t>(Served(file).size());
    return a;
  }
  Asset Member(const std::string& name, const std::string& member, const std::string& body) {
    Asset a = Plain(name, "pack.zip");
    a.member = member;
    a.member_sha256 = Sha256::Of(body);
    return a;
  }

  std::string FetchError(const std::vector<Asset>& catalog, const std::vector<std::string>& names, FetchOptions opt = {}) {
    try {
      FetchFrom(catalog, models_.string(), names, opt);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // Names in the models folder other than finished files and side-cars.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(models_)) {
      const std::string n = e.path().filename().string();
      if (n.starts_with(".") || n.ends_with(".part")) left.push_back(n);
    }
    return left;
  }

  fs::path root_, models_;
  std::unique_ptr<FileServer> server_;
};

TEST_F(FetchTest, PlainDownloadOnceWithSidecar) {
  const Asset a = Plain("a", "a.onnx");
  std::vector<int64_t> progress;
  FetchOptions opt;
  opt.progress = [&](int64_t done, int64_t total, const Asset& asset) {
    EXPECT_EQ(total, a.size);
    EXPECT_EQ(asset.name, "a");
    progress.push_back(done);
  };
  EXPECT_EQ(FetchError({a}, {"a"}, opt), "");
  EXPECT_EQ(*base::ReadFile(models_ / "a.onnx"), "model bytes A");
  EXPECT_EQ(*base::ReadFile(models_ / "a.onnx.sha256"), a.sha256 + "\n");
  EXPECT_EQ(fs::status(models_ / "a.onnx").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(progress.back(), a.size);
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_EQ(FetchError({a}, {"a"}), "");
  EXPECT_EQ(server_->Gets("a.onnx"), 1);  // verified files are not downloaded again

  // A wrong side-car makes it fetch again.
  std::ofstream(models_ / "a.onnx.sha256") << "0000\n";
  EXPECT_EQ(FetchError({a}, {"a"}), "");
  EXPECT_EQ(server_->Gets("a.onnx"), 2);
}

TEST_F(FetchTest, BadDownloadsLeaveNothing) {
  Serve("long.onnx", "model bytes A!");
  Asset longer = Plain("a", "a.onnx");
  longer.url = server_->Url("long.onnx");
  EXPECT_EQ(FetchError({longer}, {"a"}),
            fmt::format("models: a: checksum mismatch: got {} (14 bytes), want {} (13 bytes)",
                        Sha256::Of("model bytes A!"), longer.sha256));
  Asset digest = Plain("a", "a.onnx");
  digest.sha256 = std::string(64, '0');
  EXPECT_THAT(FetchError({digest}, {"a"}), StartsWith("models: a: checksum mismatch: got " + Sha256::Of("model bytes A")));
  Asset missing = Plain("a", "a.onnx");
  missing.url = server_->Url("missing.onnx");
  EXPECT_EQ(FetchError({missing}, {"a"}), "models: a: GET " + missing.url + ": 404 File not found");
  EXPECT_FALSE(fs::exists(models_ / "a.onnx"));
  EXPECT_TRUE(Leftovers().empty());
}

// What the network did stays readable under the asset's name: the desktop
// host words a refused server, a silent one and no network apart.
TEST_F(FetchTest, NetworkFailuresKeepTheirKind) {
  // A listener that never accepts: the connection is made and nothing comes.
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(silent, 4), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const struct {
    std::string url;
    const Sentinel* kind;
    std::string reason;
  } cases[] = {
      {"http://127.0.0.1:1/a.onnx", &httpclient::kErrRefused, "Couldn't connect to server"},
      {fmt::format("http://127.0.0.1:{}/a.onnx", ntohs(addr.sin_port)), &httpclient::kErrTimedOut,
       "Timeout was reached"},
  };
  for (const auto& c : cases) {
    Asset a = Plain("a", "a.onnx");
    a.url = c.url;
    FetchOptions opt;
    opt.stall = std::chrono::seconds(1);
    try {
      FetchFrom({a}, models_.string(), {"a"}, opt);
      ADD_FAILURE() << c.url;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "models: a: GET " + c.url + ": " + c.reason);
      EXPECT_TRUE(e.Is(*c.kind)) << e.what();
    }
  }
  close(silent);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(FetchTest, CanceledFetchLeavesNothing) {
  std::stop_source stop;
  stop.request_stop();
  FetchOptions opt;
  opt.stop = stop.get_token();
  EXPECT_THAT(FetchError({Plain("a", "a.onnx")}, {"a"}, opt), HasSubstr("models: a: GET "));
  EXPECT_FALSE(fs::exists(models_ / "a.onnx"));
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(FetchTest, ZipMembersFromOneDownload) {
  const Asset one = Member("one", "dir/one.onnx", "first member");
  const Asset two = Member("two", "two.onnx", "second member");
  EXPECT_EQ(FetchError({one, two}, {"one", "two"}), "");
  EXPECT_EQ(*base::ReadFile(models_ / "one.onnx"), "first member");
  EXPECT_EQ(*base::ReadFile(models_ / "two.onnx.sha256"), two.member_sha256 + "\n");
  EXPECT_EQ(server_->Gets("pack.zip"), 1);
  EXPECT_TRUE(Leftovers().empty());

  Asset absent = Member("three", "../three.onnx", "x");
  EXPECT_EQ(FetchError({absent}, {"three"}), "models: three: archive has no entry ../three.onnx");
  Asset wrong = Member("bad", "two.onnx", "not it");
  EXPECT_EQ(FetchError({wrong}, {"bad"}), fmt::format("models: bad: archive entry two.onnx: SHA-256 {}, want {}",
                                                       Sha256::Of("second member"), wrong.member_sha256));
  EXPECT_FALSE(fs::exists(models_ / "bad.onnx"));
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(FetchTest, Float16MadeFromVerifiedSource) {
  using namespace testing;
  GraphSpec spec{{NodeMsg("Add", "add", {"x", "w"}, {"y"})},
                 {ValueInfo("x", kFloat32, {D(2)}, true)},
                 {ValueInfo("y", kFloat32, {D(2)}, true)},
                 {FloatTensor("w", {2}, {0.5f, 2.0f})}};
  const std::string f32 = ModelBytes(spec);
  Serve("f32.onnx", f32);
  const std::string f16 = ConvertFP16(f32);
  Asset src = Plain("src", "f32.onnx");
  Asset half;
  half.name = "half";
  half.file = "half.onnx";
  half.fp16_of = "src";
  half.sha256 = Sha256::Of(f16);
  half.size = static_cast<int64_t>(f16.size());
  EXPECT_EQ(FetchError({src, half}, {"half"}), "");
  EXPECT_EQ(*base::ReadFile(models_ / "half.onnx"), f16);
  EXPECT_EQ(server_->Gets("f32.onnx"), 1);
  fs::remove(models_ / "half.onnx");
  EXPECT_EQ(FetchError({src, half}, {"half"}), "");
  EXPECT_EQ(server_->Gets("f32.onnx"), 1);  // only converted again

  Asset wrong = half;
  wrong.name = "wrong";
  wrong.file = "wrong.onnx";
  wrong.size = 1;
  EXPECT_EQ(FetchError({src, wrong}, {"wrong"}),
            fmt::format("models: wrong: float16 conversion gave {} bytes with SHA-256 {}, want 1 bytes {}", f16.size(),
                        half.sha256, half.sha256));
  Asset orphan = half;
  orphan.fp16_of = "nothing";
  orphan.file = "orphan.onnx";
  EXPECT_EQ(FetchError({orphan}, {"half"}), "models: half: unknown source asset \"nothing\"");
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(FetchTest, ConvertedAssetsAreCollected) {
  Asset conv;
  conv.name = "edge";
  conv.file = "edge.onnx";
  conv.convert = "edge {dir}";
  conv.sha256 = Sha256::Of("made outside");
  const Asset a = Plain("a", "a.onnx");
  const std::string err = FetchError({conv, a}, {"edge", "a"});
  EXPECT_EQ(err, "models: edge: no published ONNX file: run `python3.12 -m venv venv && venv/bin/pip install -r "
                 "vision/models/convert/requirements.txt && venv/bin/python -I vision/models/convert/convert edge '" +
                     models_.string() + "'`, then fetch again");
  EXPECT_TRUE(fs::exists(models_ / "a.onnx"));  // the fetch went on
  std::ofstream(models_ / "edge.onnx") << "made elsewhere";
  EXPECT_EQ(FetchError({conv}, {"edge"}),
            fmt::format("models: edge: {} has SHA-256 {}, want {} (convert again with the pinned versions)",
                        (models_ / "edge.onnx").string(), Sha256::Of("made elsewhere"), conv.sha256));
  std::ofstream(models_ / "edge.onnx") << "made outside";
  EXPECT_EQ(FetchError({conv}, {"edge"}), "");
  EXPECT_TRUE(fs::exists(models_ / "edge.onnx.sha256"));
}

TEST_F(FetchTest, ConvertHintNamesADirectoryHoldingThePlaceholder) {
  models_ = root_ / "{dir} models";
  Asset conv;
  conv.name = "edge";
  conv.file = "edge.onnx";
  conv.convert = "edge {dir} {dir}";
  conv.sha256 = Sha256::Of("made outside");
  const std::string quoted = "'" + models_.string() + "'";
  EXPECT_EQ(FetchError({conv}, {"edge"}),
            "models: edge: no published ONNX file: run `python3.12 -m venv venv && venv/bin/pip install -r "
            "vision/models/convert/requirements.txt && venv/bin/python -I vision/models/convert/convert edge " +
                quoted + " " + quoted + "`, then fetch again");
}

}  // namespace
}  // namespace tavrel::vision::models
