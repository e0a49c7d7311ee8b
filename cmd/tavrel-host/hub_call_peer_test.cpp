// The hub call against replies the hub never gives (a python3 fake on the
// admin socket) and against no hub or a server of another account.
#include <unistd.h>

#include <fstream>

#include "api_error.h"
#include "hub_testing.h"
#include "testkit/account.h"

namespace tavrel::host {
namespace {

using std::chrono::steady_clock;

class HubCallPeerTest : public HubFixture {
 protected:
  // The fake on the data directory's socket, run as the given account.
  void StartFake(std::optional<uid_t> as = std::nullopt) {
    std::vector<std::string> argv = {"/usr/bin/python3", TAVREL_TESTDATA "/fake_hub.py",
                                     platform::AdminAddress(Data()).string(), Log().string()};
    if (as) {
      chown(Run().c_str(), *as, *as);
      chown(dir_.path().c_str(), 0, 0);
      chmod(dir_.path().c_str(), 0755);
      std::ofstream(Log()).close();
      chown(Log().c_str(), *as, *as);
      argv[1] = shared_.Copy(argv[1]).string();
      argv = testkit::Account{.uid = *as, .gid = *as}.Argv(argv);
    }
    fake_ = std::make_unique<testkit::Child>(argv);
    ASSERT_TRUE(fake_->ReadUntil("ready")) << fake_->out();
  }
  std::filesystem::path Log() const { return dir_ / "fake.log"; }
  // The requests the fake saw.
  std::vector<json::Json> Seen() const {
    std::vector<json::Json> out;
    std::ifstream in(Log());
    for (std::string line; std::getline(in, line);) out.push_back(json::Parse(line));
    return out;
  }
  std::string TextOf(std::string_view path) {
    try {
      HubCall(Data(), "GET", path);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "ok";
  }
  testkit::SharedDir shared_;  // what another account runs
  std::unique_ptr<testkit::Child> fake_;
};

TEST_F(HubCallPeerTest, RepliesTheHubNeverGives) {
  StartFake();
  const struct {
    std::string path, want;
  } cases[] = {
      {"/admin/v1/empty404", "http_404"},
      {"/admin/v1/big", "admin channel: reply larger than 4 MiB"},
      {"/admin/v1/big-error", "http_500"},  // a cut error body leaves the status
      {"/admin/v1/short", "admin channel: reply cut short"},
      {"/admin/v1/notjson", "admin channel: reply: json: "},
      {"/admin/v1/error-string", "http_500"},
      {"/admin/v1/error-code-number", "http_409: m"},
      {"/admin/v1/nope", "not_found: no such route"},
  };
  for (const auto& c : cases) EXPECT_TRUE(TextOf(c.path).starts_with(c.want)) << c.path << ": " << TextOf(c.path);
}

TEST_F(HubCallPeerTest, SoundKeysAreCopiedAndRateLimitsAnswered) {
  StartFake();
  const json::Json r = host_->TestAudio(
      {{"mode", "tone"}, {"tone", nullptr}, {"volume", 30}, {"extra", "x"}, {"text", nullptr}, {"lang", "vi"}});
  EXPECT_EQ(r, (json::Json{{"ok", false}, {"error", "rate_limited"}, {"retry_after", 7}}));
  try {
    host_->SetAudio({{"output", nullptr}, {"other", 1}});
  } catch (const ApiError&) {
    // The fake has no such route; what it saw is the point.
  }
  const auto seen = Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0][0], "POST");
  EXPECT_EQ(json::Parse(seen[0][2].get<std::string>()), (json::Json{{"mode", "tone"}, {"volume", 30}, {"lang", "vi"}}));
  EXPECT_EQ(seen[1][0], "PUT");
  EXPECT_EQ(json::Parse(seen[1][2].get<std::string>()), (json::Json{{"output", nullptr}}));
}

TEST_F(HubCallPeerTest, BadIdsSendNothing) {
  StartFake();
  for (const std::string id : {"", "a/b", "a?b", "a#b"}) {
    EXPECT_THROW(host_->SetGrantBlocked(id, true), ApiError);
    EXPECT_THROW(host_->RemoveOwnerDevice(id), ApiError);
  }
  // A good id does reach it (the fake answers 404).
  EXPECT_THROW(host_->SetGrantBlocked("grant_1", false), ApiError);
  const auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0][1], "/admin/v1/grants/grant_1/unblock");
}

TEST_F(HubCallPeerTest, NoHubIsNotRunningWithinASecond) {
  const auto start = steady_clock::now();
  EXPECT_EQ(TextOf("/admin/v1/status"), "not_running");
  EXPECT_EQ(host_->Overview(), (json::Json{{"running", false}}));
  EXPECT_LT(steady_clock::now() - start, std::chrono::milliseconds(2500));
}

TEST_F(HubCallPeerTest, ServerOfAnotherAccountIsNotRunning) {
  StartFake(testkit::kNobodyUid);
  const auto start = steady_clock::now();
  EXPECT_EQ(TextOf("/admin/v1/status"), "not_running");
  EXPECT_LT(steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_TRUE(Seen().empty());  // not a byte reached it
}

}  // namespace
}  // namespace tavrel::host
