// The sound routes of the built program as a new user would try them: curl
// with the owner's certificate on the API listener and curl on the admin
// socket, with the real espeak-ng and aplay. ALSA's default output is a
// file sink configured in the hub's HOME, so the test reads back exactly
// the samples played.
#include <gtest/gtest.h>

#include "audio/alsa_sink_testing.h"
#include "audio/tones.h"
#include "audio/wav.h"
#include "base/files.h"
#include "base/json.h"
#include "platform/admin_socket.h"
#include "testkit/certs.h"
#include "testkit/netns.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "worker/hub/serve_testing.h"
#include "worker/owner/owner_testing.h"

namespace tavrel::worker {
namespace {

using std::chrono::seconds;

class AudioPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    ns_ = std::make_unique<testkit::Netns>(testkit::UniqueName("snd"));
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::create_directories(dir_ / "bare");
    chmod((dir_ / "run").c_str(), 0700);
    owner_ = testkit::MakeCert(dir_.path(), "owner", "ec");
    PairOwner(Data(), owner_);
  }

  std::filesystem::path Data() const { return dir_ / "data"; }

  void Start(const std::filesystem::path& home) {
    hub_ = std::make_unique<testkit::Process>(
        *ns_,
        std::vector<std::string>{"env", "HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                                 TAVREL_BIN, "serve", "-data", Data().string(), "-ntp", "", "-no-portmap"},
        (dir_ / "serve.log").string());
    ASSERT_TRUE(testkit::WaitUntil([&] { return !ListeningWorkerIds(hub_->Log()).empty(); }, seconds(20)))
        << hub_->Log();
  }

  struct Curled {
    int status = 0;
    json::Json body;
    std::string text, headers;
  };
  // curl in the hub's namespace: the owner's certificate on the API
  // listener, or the admin socket for paths under /admin.
  Curled Curl(const std::string& method, const std::string& path, const std::string& body = "") {
    const auto headers = dir_ / "headers.txt";
    std::vector<std::string> argv = {"ip", "netns", "exec", ns_->name(), "curl", "-s", "--http1.1", "--max-time", "60", "-X",
                                     method, "-D", headers.string(), "-w", "\n%{http_code}"};
    if (path.starts_with("/admin/")) {
      argv.insert(argv.end(), {"--unix-socket", (dir_ / "run" / platform::AdminSocketName(Data())).string()});
    } else {
      argv.insert(argv.end(), {"-k", "--cert", owner_.cert_path, "--key", owner_.key_path});
    }
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    argv.push_back(path.starts_with("/admin/") ? "http://tavrel" + path : "https://127.0.0.1:8444" + path);
    const Reply r = RunCurl(argv);
    Curled c{r.status, nullptr, r.body, base::ReadFile(headers).value_or("")};
    try {
      if (!c.text.empty()) c.body = json::Parse(c.text);
    } catch (const std::exception&) {
    }
    return c;
  }

  // Plays one test; the sink then holds what it played.
  void Play(const std::string& path, const std::string& body) {
    sink_.Clear();
    const auto r = Curl("POST", path, body);
    EXPECT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["ok"], true) << r.text << hub_->Log();
  }

  testkit::TempDir dir_;
  audio::AlsaFileSink sink_{dir_ / "home"};
  std::unique_ptr<testkit::Netns> ns_;
  testkit::Cert owner_;
  std::unique_ptr<testkit::Process> hub_;
};

TEST_F(AudioPeerTest, ListsPlaysSpeaksAndLimitsTests) {
  Start(dir_ / "home");
  const auto info = Curl("GET", "/v1/audio");
  ASSERT_EQ(info.status, 200) << info.text;
  EXPECT_EQ(info.body["available"], true);
  EXPECT_EQ(info.body["voices"], json::Parse(R"({"vi":true,"en":true})"));
  bool has_null = false;
  for (const auto& o : info.body["outputs"]) has_null = has_null || o["id"] == "null";
  EXPECT_TRUE(has_null) << info.text;

  Play("/v1/audio/test", R"({"mode":"tone","tone":"beep","volume":70})");
  sink_.ExpectPlayed(audio::ReadWAV(audio::ToneWAV("beep", 70)).samples);

  // The sample sentence, spoken as espeak-ng renders it at the default volume.
  Play("/v1/audio/test", R"({"mode":"speak"})");
  const auto file = dir_ / "sentence.wav";
  const auto rendered = testkit::Run({"/usr/bin/espeak-ng", "-b", "1", "-a", "70", "-w", file.string(), "-v", "en-gb",
                                      "--stdin"},
                                     "This is a Tavrelon test sound on the mini PC.");
  ASSERT_EQ(rendered.exit_code, 0) << rendered.err;
  const auto wav = base::ReadFile(file).value_or("");
  sink_.ExpectPlayed(audio::ReadWAV(base::Bytes(wav.begin(), wav.end())).samples);

  EXPECT_EQ(Curl("POST", "/v1/audio/test", R"({"mode":"tone","tone":"chime"})").status, 200);
  const auto limited = Curl("POST", "/v1/audio/test", R"({"mode":"tone","tone":"beep"})");
  EXPECT_EQ(limited.status, 429) << limited.text;
  EXPECT_EQ(limited.body["error"]["code"], "rate_limited");
  const int retry = limited.body["error"]["retry_after"].get<int>();
  EXPECT_GE(retry, 1);
  EXPECT_NE(limited.headers.find("Retry-After: " + std::to_string(retry)), std::string::npos) << limited.headers;

  // The admin socket: the same handlers and the same limit.
  EXPECT_EQ(Curl("POST", "/admin/v1/audio/test", R"({"mode":"tone","tone":"beep"})").status, 429);
  const auto admin = Curl("GET", "/admin/v1/audio");
  EXPECT_EQ(admin.status, 200) << admin.text;
  EXPECT_EQ(admin.body["available"], true);
  const auto put = Curl("PUT", "/admin/v1/audio", R"({"volume":40,"output":"default"})");
  ASSERT_EQ(put.status, 200) << put.text;
  EXPECT_EQ(put.body["volume"], 40);
  EXPECT_EQ(Curl("PUT", "/v1/audio", R"({"output":"-D"})").body["error"]["message"], "output is not one of outputs");
  std::this_thread::sleep_for(seconds(retry));
  Play("/admin/v1/audio/test", R"({"mode":"tone","tone":"beep"})");
  sink_.ExpectPlayed(audio::ReadWAV(audio::ToneWAV("beep", 40)).samples);
  EXPECT_EQ(hub_->Log().find("Tavrelon test sound"), std::string::npos) << "a spoken text reached the log";
}

TEST_F(AudioPeerTest, WithoutASoundDeviceEverySoundIsUnavailable) {
  if (std::filesystem::exists("/etc/asound.conf") || std::filesystem::exists("/proc/asound/cards"))
    GTEST_SKIP() << "this machine has sound";
  Start(dir_ / "bare");
  EXPECT_EQ(Curl("GET", "/v1/audio").body["available"], false);
  for (int i = 0; i < 2; ++i) {
    const auto r = Curl("POST", "/v1/audio/test", R"({"mode":"tone","tone":"beep"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body["ok"], false);
    EXPECT_EQ(r.body["error"], "sound_unavailable");
  }
  const auto log = hub_->Log();
  size_t warnings = 0;
  for (size_t at = log.find("sound unavailable"); at != std::string::npos; at = log.find("sound unavailable", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u) << log;
}

}  // namespace
}  // namespace tavrel::worker
