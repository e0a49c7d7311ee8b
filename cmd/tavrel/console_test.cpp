// The account and camera commands as a user runs them: the console over
// the fake Mi Home provider, typed at through a real terminal (a pty) for
// the sign-in prompts, with and without a running worker.
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/files.h"
#include "console_testing.h"
#include "platform/admin_socket.h"
#include "provider/mihome/session.h"
#include "scripted_mihome_testing.h"
#include "store/cameras.h"
#include "testkit/fake_provider.h"
#include "testkit/netns.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "worker/worker.h"
#include "worker/cameras/cameras.h"

namespace tavrel::cmd {
namespace {

using std::chrono::seconds;

// A program on the slave side of a new terminal; the test reads what it
// shows and types answers once the prompt is there.
class Terminal {
 public:
  Terminal(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      std::vector<char*> args, envp;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      args.push_back(nullptr);
      envp.push_back(nullptr);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  // Reads until the screen holds text after the last read point; false
  // after 10 s.
  bool WaitFor(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + seconds(10);
    while (screen_.find(text, mark_) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end || !ReadSome()) return false;
    }
    mark_ = screen_.find(text, mark_) + text.size();
    return true;
  }
  void Type(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(write(master_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // The exit status after the program ended; everything it showed is read.
  int Wait() {
    while (ReadSome()) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& screen() const { return screen_; }

 private:
  bool ReadSome() {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, 10'000) <= 0) return false;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    screen_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int master_ = -1;
  pid_t pid_ = -1;
  bool waited_ = false;
  std::string screen_;
  size_t mark_ = 0;
};

class ConsoleTest : public ::testing::Test {
 protected:
  ConsoleTest() {
    std::filesystem::create_directories(Run());
    chmod(Run().c_str(), 0700);
  }

  std::filesystem::path Data() const { return dir_ / "data"; }
  std::filesystem::path Run() const { return dir_ / "run"; }
  std::vector<std::string> Env(const std::string& signin, const std::string& cameras = "") const {
    return {"XDG_RUNTIME_DIR=" + Run().string(), "XDG_STATE_HOME=" + (dir_ / "state").string(),
            "FAKE_SIGNIN=" + signin, "FAKE_CAMERAS=" + cameras, "TZ=UTC"};
  }
  testkit::Result Tavrel(std::vector<std::string> args, const std::string& cameras = "") const {
    std::vector<std::string> argv = {"env"};
    for (const auto& e : Env("", cameras)) argv.push_back(e);
    argv.push_back(TAVREL_FAKE_MIHOME);
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::Run(argv, {}, seconds(30));
  }
  void SaveSession() { SaveSealedSession(Data() / "session.json", {"1234567", "saved-token"}); }

  // Files under the data directory that hold the secret in clear or in
  // base64.
  std::vector<std::string> FilesHolding(const std::string& secret) const {
    const std::string encoded = base::Base64Encode(base::AsBytes(secret));
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Data())) {
      if (!e.is_regular_file()) continue;
      const std::string text = base::ReadFile(e.path()).value_or("");
      if (text.find(secret) != std::string::npos || text.find(encoded) != std::string::npos)
        found.push_back(e.path().string());
    }
    return found;
  }
  // The saved session, unsealed as the provider does; the file must hold
  // the token sealed, never in clear.
  void ExpectSealedSession(const std::string& token) const {
    const std::filesystem::path file = Data() / "session.json";
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(provider::mihome::LoadSession(file, SessionProtector(file)).pass_token, token);
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(FilesHolding(token), std::vector<std::string>{}) << "the pass token in clear";
  }

  // A worker in this process whose Mi Home provider saves its session as
  // in production, over the fake's script.
  void StartWorker() {
    hub_ = std::make_unique<RunningWorker>(Data(), Run(), dir_ / "state", [this](const worker::MiHomeDeps& deps) {
      auto script = std::make_shared<testkit::FakeProvider>();
      mihome_ = script.get();
      return NewScriptedMiHome(script, deps);
    });
    ASSERT_TRUE(hub_->ready());
    worker_ = &hub_->worker();
  }

  testkit::TempDir dir_;
  std::unique_ptr<RunningWorker> hub_;
  worker::Worker* worker_ = nullptr;
  testkit::FakeProvider* mihome_ = nullptr;
};

TEST_F(ConsoleTest, LoginLoop) {
  StartWorker();
  // A link planted at the old fixed captcha name is never followed.
  std::ofstream(dir_ / "victim") << "keep";
  std::filesystem::create_symlink(dir_ / "victim", Run() / "tavrel-captcha.jpg");

  Terminal t({TAVREL_FAKE_MIHOME, "login", "-data", Data().string()}, Env("email,wrong,captcha,ok"));
  ASSERT_TRUE(t.WaitFor("Mi account (email / phone / ID): ")) << t.screen();
  t.Type("ana@example.com");
  ASSERT_TRUE(t.WaitFor("Password: ")) << t.screen();
  t.Type("hunter2");
  ASSERT_TRUE(t.WaitFor("Code sent to email a***@example.com: ")) << t.screen();
  t.Type("111");
  ASSERT_TRUE(t.WaitFor("rejected: provider: code not accepted\r\nCode sent to email a***@example.com: "))
      << t.screen();
  t.Type("222");
  ASSERT_TRUE(t.WaitFor("Captcha saved to ")) << t.screen();
  ASSERT_TRUE(t.WaitFor("\r\nText on the image: ")) << t.screen();
  std::smatch m;
  const std::string shown = t.screen();
  ASSERT_TRUE(std::regex_search(shown, m, std::regex("Captcha saved to (\\S+)\r\n")));
  const std::filesystem::path captcha = m[1].str();
  EXPECT_EQ(captcha.parent_path(), Run());
  struct stat st {};
  ASSERT_EQ(lstat(captcha.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::filesystem::file_size(captcha), 2u);
  t.Type("abcd");
  ASSERT_EQ(t.Wait(), 0) << t.screen();

  EXPECT_NE(t.screen().find("Logged in as 1234567 - session saved to " + (Data() / "session.json").string()),
            std::string::npos)
      << t.screen();
  EXPECT_NE(t.screen().find("The running worker uses the new login."), std::string::npos) << t.screen();
  EXPECT_EQ(t.screen().find("hunter2"), std::string::npos) << "the password was echoed";
  EXPECT_EQ(t.screen().find("fake-token"), std::string::npos) << "the token was shown";
  EXPECT_FALSE(std::filesystem::exists(captcha)) << "the captcha stays behind";
  std::ifstream victim(dir_ / "victim");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep");

  // Saved by the console's sign-in, then again by the worker's import.
  ExpectSealedSession("fake-token");
  ASSERT_NE(mihome_, nullptr);
  EXPECT_EQ(mihome_->imports(), 1);
  EXPECT_EQ(mihome_->CurrentSession().pass_token, "fake-token");
}

TEST_F(ConsoleTest, LoginAloneSavesTheSessionSealed) {
  Terminal t({TAVREL_FAKE_MIHOME, "login", "-data", Data().string(), "-user", "ana"}, Env("ok"));
  ASSERT_TRUE(t.WaitFor("Password: ")) << t.screen();
  t.Type("hunter2");
  ASSERT_EQ(t.Wait(), 0) << t.screen();
  EXPECT_NE(t.screen().find("Logged in as 1234567 - session saved to "), std::string::npos) << t.screen();
  ExpectSealedSession("fake-token");
  EXPECT_EQ(FilesHolding("hunter2"), std::vector<std::string>{}) << "the password was written";
  auto session = Tavrel({"session", "-data", Data().string()});
  EXPECT_EQ(session.exit_code, 0) << session.err;
  EXPECT_NE(session.out.find("user id: 1234567\n"), std::string::npos) << session.out;
}

// A password typed before its prompt shows (pasted with the account) is
// read, not thrown away when echo goes off.
TEST_F(ConsoleTest, APasswordTypedAheadIsKept) {
  Terminal t({TAVREL_FAKE_MIHOME, "login", "-data", Data().string()}, Env("ok"));
  ASSERT_TRUE(t.WaitFor("Mi account (email / phone / ID): ")) << t.screen();
  t.Type("ana\nhunter2");
  ASSERT_TRUE(t.WaitFor("Logged in as 1234567 - session saved to ")) << t.screen();
  EXPECT_EQ(t.Wait(), 0) << t.screen();
}

TEST_F(ConsoleTest, LoginRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"login", "-provider", "rtsp"},
       "error: provider rtsp has no account: add each camera in the app (POST /v1/cameras)\n"},
      {{"login", "-provider", "hikvision"}, "error: unknown provider \"hikvision\": mihome or rtsp\n"},
      // A password is never read from a pipe.
      {{"login", "-data", Data().string(), "-user", "ana"},
       "error: reading the password: standard input is not a terminal\n"},
      {{"session", "-data", Data().string()}, "error: no saved login (run \"tavrel login\"): "},
      // A token in clear is no saved session.
      {{"session", "-session", (dir_ / "plain" / "s.json").string()},
       "error: no saved login (run \"tavrel login\"): mihome: session file's pass token is not sealed text\n"},
  };
  base::MakeParentDir(dir_ / "plain" / "s.json");
  base::WriteFileAtomic(dir_ / "plain" / "s.json", R"({"user_id": "1234567", "pass_token": "in clear"})");
  for (const auto& c : cases) {
    auto r = Tavrel(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(r.out.find("Mi account"), std::string::npos) << "prompted: " << r.out;
  }
}

TEST_F(ConsoleTest, ASessionFolderOfOthersKeepsItsMode) {
  std::filesystem::create_directories(dir_ / "shared");
  chmod((dir_ / "shared").c_str(), 0755);
  Tavrel({"login", "-session", (dir_ / "shared" / "s.json").string(), "-user", "ana"});
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  Tavrel({"login", "-session", (dir_ / "new" / "s.json").string(), "-user", "ana"});
  ASSERT_EQ(stat((dir_ / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a new folder is owner-only";
}

TEST_F(ConsoleTest, SessionShowsTheSavedLogin) {
  SaveSession();
  auto r = Tavrel({"session", "-data", Data().string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("file:    " + (Data() / "session.json").string() +
                                                 "\nsaved:   \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d permissions "
                                                 "-rw-------\nuser id: 1234567\nstatus:   accepted by Xiaomi\n")))
      << r.out;
  EXPECT_EQ(r.out.find("saved-token"), std::string::npos);
}

TEST_F(ConsoleTest, CamerasWithoutAWorker) {
  const std::string cams =
      R"([{"did":"1001","name":"Door","model":"chuangmi.camera.v1","ip":"10.0.0.5","online":true,"region":"de"},)"
      R"({"did":"1002","name":"Yard","model":"isa.camera.df3","ip":"10.0.0.6","region":"cn"}])";
  EXPECT_EQ(Tavrel({"cameras", "-data", Data().string()}, cams).err.rfind("error: no session (run \"tavrel login\" first)", 0),
            0u);
  SaveSession();

  auto list = Tavrel({"cameras", "-data", Data().string()}, cams);
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out,
            "DID          REGION ONLINE  ENABLED  IP               MODEL                        NAME\n"
            "1002         cn     false   false    10.0.0.6         isa.camera.df3               Yard\n"
            "1001         de     true    false    10.0.0.5         chuangmi.camera.v1           Door\n");
  auto region = Tavrel({"cameras", "-data", Data().string(), "-region", "cn"}, cams);
  EXPECT_EQ(std::count(region.out.begin(), region.out.end(), '\n'), 2) << region.out;

  // Without a worker, a camera named by both flags ends up disabled.
  auto both = Tavrel({"cameras", "-data", Data().string(), "-enable", "1001", "-disable", "1001"}, cams);
  ASSERT_EQ(both.exit_code, 0) << both.err;
  EXPECT_NE(both.out.find("1001         de     true    false"), std::string::npos) << both.out;
  ASSERT_EQ(Tavrel({"cameras", "-data", Data().string(), "-enable", "1002"}, cams).exit_code, 0);
  // An unknown camera fails, after the -disable given with it was applied.
  auto unknown = Tavrel({"cameras", "-data", Data().string(), "-enable", "9", "-disable", "1002"}, cams);
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "error: no camera \"9\" on this Mi account; \"tavrel cameras\" lists the DIDs\n");
  auto after = Tavrel({"cameras", "-data", Data().string()}, cams);
  EXPECT_NE(after.out.find("1002         cn     false   false"), std::string::npos) << after.out;

  EXPECT_EQ(Tavrel({"cameras", "-data", Data().string()}, "[]").out, "no cameras found\n");
}

TEST_F(ConsoleTest, CamerasProbeRefusals) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"cameras", "probe"}, "error: -did is required\n"},
      {{"cameras", "probe", "-did", "1", "-streams", "-ptz"}, "error: -streams and -ptz are separate probes\n"},
      {{"cameras", "probe", "-did", "1", "-data", Data().string()},
       "error: the worker is not running: the probe uses its camera session (start it, or \"tavrel service "
       "status\")\n"},
  };
  for (const auto& [args, err] : cases) {
    auto r = Tavrel(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, err);
  }
}

TEST_F(ConsoleTest, CamerasThroughTheWorker) {
  StartWorker();
  provider::Camera door;
  door.did = "1001";
  door.name = "Door";
  door.region = "de";
  mihome_->SetCameras({door});
  mihome_->SetReady(true);
  worker_->cameras().RefreshCameras();
  auto both = Tavrel({"cameras", "-data", Data().string(), "-enable", "1001", "-disable", "1001"});
  ASSERT_EQ(both.exit_code, 0) << both.err;
  // Through the worker a camera named by both flags ends up enabled.
  EXPECT_TRUE(store::GetCamera(worker_->store(), "1001").enabled);
  EXPECT_NE(both.out.find("1001         de     false   true"), std::string::npos) << both.out;
  auto unknown = Tavrel({"cameras", "-data", Data().string(), "-enable", "9"});
  EXPECT_EQ(unknown.err, "error: no camera \"9\" on this Mi account; \"tavrel cameras\" lists the DIDs\n");
}

}  // namespace
}  // namespace tavrel::cmd
