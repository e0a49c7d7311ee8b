#include "release/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "release/download.h"
#include "release/test_http_server.h"
#include "release/test_release_key.h"
#include "release/test_util.h"
#include "testkit/tempdir.h"

namespace tavrel::release {
namespace {

using testing::ExpectCode;
using testing::HttpServer;
using testing::ReleaseKey;
using testkit::TempDir;

TEST(Download, LimitsStatusesAndUrls) {
  HttpServer server;
  server.Set("/exact", {200, std::string(kManifestLimit, 'a'), ""});
  server.Set("/over", {200, std::string(kManifestLimit + 1, 'a'), ""});
  server.Set("/gone", {410, "gone", ""});
  server.Set("/empty-500", {500, "", ""});
  server.Set("/moved", {302, "", server.Url("/exact")});
  server.Set("/to-file", {302, "", "file:///etc/hostname"});

  EXPECT_EQ(Download(server.Url("/exact"), true, kManifestLimit).size(), size_t{kManifestLimit});
  ExpectCode("too_large", [&] { Download(server.Url("/over"), true, kManifestLimit); });
  ExpectCode("http_410", [&] { Download(server.Url("/gone"), true, kManifestLimit); });
  ExpectCode("http_500", [&] { Download(server.Url("/empty-500"), true, kManifestLimit); });
  ExpectCode("http_404", [&] { Download(server.Url("/nothing"), true, kManifestLimit); });
  EXPECT_EQ(Download(server.Url("/moved"), true, kManifestLimit).size(), size_t{kManifestLimit});
  ExpectCode("unreachable", [&] { Download(server.Url("/to-file"), true, kManifestLimit); });

  ExpectCode("bad_url", [&] { Download(server.Url("/exact"), false, kManifestLimit); }, "plain http refused");
  for (const char* bad : {"", "ftp://127.0.0.1/x", "https://", "file:///etc/passwd", "no scheme", "https:///x"}) {
    ExpectCode("bad_url", [&] { Download(bad, true, kManifestLimit); }, bad);
  }

  // Nothing listens on the port of a closed server.
  std::string dead;
  {
    HttpServer gone;
    dead = gone.Url("/x");
  }
  ExpectCode("unreachable", [&] { Download(dead, true, kManifestLimit); });

  std::stop_source stop;
  stop.request_stop();
  ExpectCode("unreachable", [&] { Download(server.Url("/exact"), true, kManifestLimit, stop.get_token()); });
}

TEST(Fetch, ManifestAndRefusals) {
  HttpServer server;
  ReleaseKey key;
  Manifest m;
  m.version = "0.4.0";
  m.artifacts["windows/amd64"] = key.ArtifactFor("new program", server.Url("/tavrel.exe"));
  server.Set("/manifest", {200, key.Envelope(m.ToJson()), ""});

  FetchResult r = Fetch(server.Url("/manifest"), true, key.Public(), "0.3.2", "windows/amd64");
  ASSERT_TRUE(r.artifact.has_value());
  EXPECT_EQ(r.artifact->url, server.Url("/tavrel.exe"));
  EXPECT_FALSE(r.refused.has_value());

  // Same version: refused, but the manifest comes back with the reason.
  r = Fetch(server.Url("/manifest"), true, key.Public(), "0.4.0", "windows/amd64");
  EXPECT_FALSE(r.artifact.has_value());
  ASSERT_TRUE(r.refused.has_value());
  EXPECT_EQ(r.refused->code(), "not_newer");
  EXPECT_EQ(r.manifest.version, "0.4.0");

  ReleaseKey other;
  ExpectCode("bad_signature", [&] { Fetch(server.Url("/manifest"), true, other.Public(), "0.3.2", "windows/amd64"); });
  ExpectCode("http_404", [&] { Fetch(server.Url("/none"), true, key.Public(), "0.3.2", "windows/amd64"); });
}

class StageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_.path() / "tavrel";
    data_ = dir_.path() / "data";
    base::MakeOwnerOnlyDir(data_);
    base::WriteFileAtomic(exe_, "old program");
    ::chmod(exe_.c_str(), 0750);
  }
  StageInputs Inputs() const {
    StageInputs in;
    in.allow_http = true;
    in.key = key_.Public();
    in.exe = exe_;
    in.data_dir = data_;
    in.from = "0.3.2";
    in.to = "0.4.0";
    in.now_ms = 1'700'000'000'000;
    return in;
  }
  std::string ReadExe() const { return base::ReadFile(exe_).value_or("<missing>"); }

  TempDir dir_;
  HttpServer server_;
  ReleaseKey key_;
  fs::path exe_, data_;
};

TEST_F(StageTest, InstallsAndWritesMarker) {
  Artifact a = key_.ArtifactFor("new program", server_.Url("/tavrel.exe"));
  server_.Set("/tavrel.exe", {200, "new program", ""});
  Marker m = Stage(a, Inputs());
  EXPECT_EQ(ReadExe(), "new program");
  EXPECT_EQ(base::ReadFile(PreviousPath(exe_)), "old program");
  EXPECT_FALSE(fs::exists(NewPath(exe_)));
  struct stat st;
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  EXPECT_EQ(base::ReadFile(data_ / "update-pending.json"),
            R"({"from":"0.3.2","to":"0.4.0","exe":")" + exe_.string() + R"(","previous":")" +
                PreviousPath(exe_).string() + R"(","at_ms":1700000000000,"starts":0})");
  ASSERT_EQ(::stat((data_ / "update-pending.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(m.previous, PreviousPath(exe_).string());
}

TEST_F(StageTest, FailuresLeaveProgramAndNoMarker) {
  server_.Set("/tavrel.exe", {200, "new program", ""});
  server_.Set("/short.exe", {200, "new progra", ""});
  server_.Set("/long.exe", {200, "new program!", ""});
  Artifact good = key_.ArtifactFor("new program", server_.Url("/tavrel.exe"));
  Artifact wrong_hash = good;
  wrong_hash.sha256[0] = wrong_hash.sha256[0] == '0' ? '1' : '0';
  Artifact short_body = good;
  short_body.url = server_.Url("/short.exe");
  Artifact long_body = good;
  long_body.url = server_.Url("/long.exe");
  Artifact missing = good;
  missing.url = server_.Url("/missing.exe");
  Artifact https_only = good;

  struct Case {
    const char* name;
    Artifact artifact;
    bool allow_http;
    const char* code;
  } cases[] = {
      {"hash", wrong_hash, true, "bad_hash"},
      {"short", short_body, true, "bad_size"},
      {"long", long_body, true, "too_large"},
      {"404", missing, true, "http_404"},
      {"plain http", https_only, false, "bad_url"},
  };
  for (const Case& tc : cases) {
    StageInputs in = Inputs();
    in.allow_http = tc.allow_http;
    ExpectCode(tc.code, [&] { Stage(tc.artifact, in); }, tc.name);
    EXPECT_EQ(ReadExe(), "old program") << tc.name;
    EXPECT_FALSE(fs::exists(data_ / "update-pending.json")) << tc.name;
    EXPECT_FALSE(fs::exists(NewPath(exe_))) << tc.name;
  }

  // A marker that cannot be written: nothing is installed.
  StageInputs in = Inputs();
  in.data_dir = dir_.path() / "no-such-dir";
  EXPECT_THROW(Stage(good, in), Error);
  EXPECT_EQ(ReadExe(), "old program");

  // An executable that is not there: no marker is left behind.
  in = Inputs();
  in.exe = dir_.path() / "elsewhere";
  EXPECT_THROW(Stage(good, in), Error);
  EXPECT_FALSE(fs::exists(data_ / "update-pending.json"));
}

TEST(StageLimit, DeclaredSizeIsCappedAt512MiB) {
  Artifact a;
  a.size = 10;
  EXPECT_EQ(DownloadLimit(a), 10);
  a.size = int64_t{1} << 40;
  EXPECT_EQ(DownloadLimit(a), 536870912);
  a.size = -1;
  EXPECT_EQ(DownloadLimit(a), 0);
}

}  // namespace
}  // namespace tavrel::release
