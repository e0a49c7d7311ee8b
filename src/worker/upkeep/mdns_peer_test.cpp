// The hub's mDNS advertisement as a phone on the home network sees it: the
// built tavrel serve in one namespace and avahi-browse in another, each
// namespace with its own dbus-daemon and avahi-daemon.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <signal.h>
#include "base/json.h"

#include "store/cameras.h"
#include "store/store.h"
#include "testkit/netns.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "worker/hub/serve_testing.h"
#include "worker/owner/owner_testing.h"

namespace tavrel::worker {
namespace {

using std::chrono::seconds;

// One machine of the home network: a namespace with a bus and a responder.
class MdnsHost {
 public:
  MdnsHost(const testkit::TempDir& dir, const std::string& name) : dir_(dir.path() / name), name_(name) {
    std::filesystem::create_directories(dir_);
    ns_ = std::make_unique<testkit::Netns>(testkit::UniqueName(name.substr(0, 3)));
  }

  // Starts dbus-daemon and avahi-daemon; the daemon's run directory is a
  // tmpfs of a private mount namespace, so several can run at once.
  void Start() {
    bus_ = std::make_unique<testkit::Process>(
        *ns_, std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + Bus()},
        (dir_ / "dbus.log").string());
    ASSERT_TRUE(testkit::WaitUntil([&] { return std::filesystem::exists(dir_ / "bus"); }, seconds(10)));
    std::ofstream(dir_ / "avahi.conf") << "[server]\nhost-name=" << name_
                                       << "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=eth0\nenable-dbus=yes\n"
                                          "ratelimit-interval-usec=0\n[publish]\npublish-addresses=yes\n"
                                          // Only the IPv4 address answers over IPv4, not the
                                          // veth's link-local IPv6 one.
                                          "publish-aaaa-on-ipv4=no\n";
    std::filesystem::create_directories("/run/avahi-daemon");
    avahi_ = std::make_unique<testkit::Process>(
        *ns_,
        std::vector<std::string>{"unshare", "-m", "--propagation", "private", "sh", "-c",
                                 "mount -t tmpfs tmpfs /run/avahi-daemon && exec env DBUS_SYSTEM_BUS_ADDRESS=" + Bus() +
                                     " avahi-daemon --no-drop-root --no-chroot --no-rlimits -f " +
                                     (dir_ / "avahi.conf").string()},
        (dir_ / "avahi.log").string());
    ASSERT_TRUE(testkit::WaitUntil([&] { return avahi_->Log().find("Server startup complete") != std::string::npos; },
                                   seconds(20)))
        << avahi_->Log();
  }

  std::string Bus() const { return "unix:path=" + (dir_ / "bus").string(); }
  testkit::Netns& ns() { return *ns_; }

 private:
  std::filesystem::path dir_;
  std::string name_;
  std::unique_ptr<testkit::Netns> ns_;
  std::unique_ptr<testkit::Process> bus_, avahi_;
};

class MdnsPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    hub_ = std::make_unique<MdnsHost>(dir_, "tavrelhub");
    phone_ = std::make_unique<MdnsHost>(dir_, "phone");
    testkit::Link(hub_->ns(), "eth0", "10.233.0.1/24", phone_->ns(), "eth0", "10.233.0.2/24");
  }

  std::filesystem::path Data() const { return dir_.path() / "data"; }
  // Short, whatever the test's name: the admin socket's path must fit.
  std::string RunDir() {
    if (run_.empty()) {
      char tmpl[] = "/tmp/tvmd-XXXXXX";
      run_ = mkdtemp(tmpl);
    }
    return run_;
  }
  void TearDown() override {
    if (!run_.empty()) std::filesystem::remove_all(run_);
  }

  void Serve() {
    serve_ = std::make_unique<testkit::Process>(
        hub_->ns(),
        std::vector<std::string>{"env", "DBUS_SYSTEM_BUS_ADDRESS=" + hub_->Bus(), "XDG_RUNTIME_DIR=" + RunDir(),
                                 TAVREL_BIN, "serve", "-data", Data().string(), "-ntp", "", "-no-portmap"},
        (dir_.path() / "serve.log").string());
    ASSERT_TRUE(testkit::WaitUntil([&] { return !ListeningWorkerIds(serve_->Log()).empty(); }, seconds(20)))
        << serve_->Log();
  }

  // The resolved "_tavrel._tcp" entries the phone sees, as avahi-browse's
  // parsable lines.
  std::vector<std::string> Browse() {
    auto r = testkit::Run({"ip", "netns", "exec", phone_->ns().name(), "env",
                           "DBUS_SYSTEM_BUS_ADDRESS=" + phone_->Bus(), "avahi-browse", "-rpt", "_tavrel._tcp"},
                          {}, seconds(30));
    std::vector<std::string> resolved;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("=;")) resolved.push_back(line);
    }
    return resolved;
  }

  // Waits until the phone sees an entry holding every one of want.
  std::string SeenWith(const std::vector<std::string>& want) {
    std::string found, last;
    testkit::WaitUntil(
        [&] {
          for (const std::string& line : Browse()) {
            last = line;
            bool all = true;
            for (const auto& w : want) all = all && line.find(w) != std::string::npos;
            if (all) found = line;
          }
          return !found.empty();
        },
        seconds(30));
    EXPECT_FALSE(found.empty()) << "last seen: " << last << "\n" << serve_->Log();
    return found;
  }

  testkit::TempDir dir_;
  std::unique_ptr<MdnsHost> hub_, phone_;
  std::unique_ptr<testkit::Process> serve_;
  std::string run_;
};

TEST_F(MdnsPeerTest, ThePhoneSeesTheHubAndItsPairingStateWithoutARestart) {
  hub_->Start();
  phone_->Start();
  // A hub installed as a service keeps the code stored before it starts.
  const std::string code = "40718263";
  StoreSetupCode(Data(), code);
  Serve();
  const std::string id = ListeningWorkerIds(serve_->Log()).at(0);
  const std::string entry = SeenWith({"\"st=0\""});
  EXPECT_NE(entry.find(";eth0;IPv4;"), std::string::npos) << entry;
  EXPECT_NE(entry.find(";_tavrel._tcp;local;tavrelhub.local;10.233.0.1;8443;"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\"v=1\""), std::string::npos) << entry;
  EXPECT_NE(entry.find("\"id=" + id + "\""), std::string::npos) << entry;
  EXPECT_NE(entry.find("\"ver=0.3.2\""), std::string::npos) << entry;

  ASSERT_FALSE(PairPhone(hub_->ns().name(), code, dir_.path()).is_null()) << serve_->Log();
  SeenWith({"\"st=1\"", "\"id=" + id + "\""});

  auto reset = testkit::Run({"ip", "netns", "exec", hub_->ns().name(), "env", "XDG_RUNTIME_DIR=" + RunDir(), TAVREL_BIN,
                             "reset", "-data", Data().string(), "-level", "owner", "-confirm"});
  ASSERT_EQ(reset.exit_code, 0) << reset.err;
  SeenWith({"\"st=0\"", "\"id=" + id + "\""});
  EXPECT_EQ(serve_->Signal(SIGTERM, seconds(15)), 0) << serve_->Log();
}

TEST_F(MdnsPeerTest, ANameTakenOnTheNetworkGivesWayToAnAlternative) {
  hub_->Start();
  phone_->Start();
  {
    auto s = store::Store::Open(Data());
    s->SetMeta("name", "Phòng khách");
  }
  testkit::Process other(phone_->ns(),
                         {"env", "DBUS_SYSTEM_BUS_ADDRESS=" + phone_->Bus(), "avahi-publish-service", "Phòng khách",
                          "_tavrel._tcp", "9999", "v=1"},
                         (dir_.path() / "other.log").string());
  ASSERT_TRUE(testkit::WaitUntil([&] { return other.Log().find("Established") != std::string::npos; }, seconds(20)))
      << other.Log();
  Serve();
  const std::string entry = SeenWith({";8443;"});
  // avahi-browse writes the name's bytes and blanks as decimal escapes.
  EXPECT_NE(entry.find(R"(;Ph\195\178ng\032kh\195\161ch\032\0352;_tavrel._tcp;)"), std::string::npos) << entry;
  EXPECT_EQ(serve_->Signal(SIGTERM, seconds(15)), 0) << serve_->Log();
}

TEST_F(MdnsPeerTest, WithoutAPrivateAddressThereIsNoAdvertisement) {
  // Only a public address on the hub's side.
  hub_->ns().Exec("ip addr flush dev eth0 && ip addr add 198.51.100.7/24 dev eth0");
  Serve();
  EXPECT_TRUE(testkit::WaitUntil(
      [&] { return serve_->Log().find("mDNS off: this machine has no private network address") != std::string::npos; },
      seconds(10)))
      << serve_->Log();
  EXPECT_EQ(serve_->Signal(SIGTERM, seconds(15)), 0) << serve_->Log();
}

TEST_F(MdnsPeerTest, WithoutAResponderTheHubRunsAndSaysSo) {
  Serve();  // no avahi-daemon on the hub's bus, nor a bus at all
  EXPECT_TRUE(testkit::WaitUntil([&] { return serve_->Log().find("WARN mDNS off kind=mdns") != std::string::npos; },
                                 seconds(10)))
      << serve_->Log();
  EXPECT_EQ(serve_->Signal(SIGTERM, seconds(15)), 0) << serve_->Log();
}

}  // namespace
}  // namespace tavrel::worker
