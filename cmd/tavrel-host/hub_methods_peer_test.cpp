// The host's hub methods against the built tavrel's `serve`: what each
// method sent, what the hub then holds, and what the page gets back.
#include <cairo.h>

#include <fstream>

#include "api_error.h"
#include "base/files.h"
#include "hub_testing.h"
#include "pairing_link.h"

namespace tavrel::host {
namespace {

std::string CodeOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ApiError& e) {
    return e.what();
  }
  return "ok";
}

// The QR modules drawn 8 pixels a module with a 4-module quiet zone.
void WriteQrPng(const json::Json& rows, const std::filesystem::path& png) {
  const int n = static_cast<int>(rows.size()), scale = 8, size = (n + 8) * scale;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, size, size);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  for (int y = 0; y < n; ++y) {
    const std::string row = rows[y];
    for (int x = 0; x < n; ++x) {
      if (row[x] == '1') cairo_rectangle(cr, (x + 4) * scale, (y + 4) * scale, scale, scale);
    }
  }
  cairo_fill(cr);
  cairo_surface_write_to_png(s, png.c_str());
  cairo_destroy(cr);
  cairo_surface_destroy(s);
}

using HubMethodsPeerTest = HubFixture;

TEST_F(HubMethodsPeerTest, OverviewJournalAndPausing) {
  StartHub();
  const json::Json o = host_->Overview();
  std::vector<std::string> keys;
  for (const auto& [k, v] : o.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cameras", "cloud", "events", "grants", "owner", "running", "status",
                                            "storage", "update"}));
  EXPECT_EQ(o["running"], true);
  EXPECT_EQ(o["status"]["worker_id"].get<std::string>().size(), 32u);

  EXPECT_FALSE(host_->RecordingPaused());
  host_->SetRecordingPaused(true);
  EXPECT_TRUE(host_->RecordingPaused());
  host_->SetRecordingPaused(false);
  EXPECT_EQ(shell_.calls, (std::vector<std::string>{"refresh-tray", "refresh-tray"}));
  EXPECT_EQ(JournalActions(), (std::vector<std::string>{"recording.pause", "recording.resume"})) << hub_->Log();
  const json::Json j = host_->Journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["action"], "recording.resume");  // newest first
  EXPECT_EQ(j[1]["action"], "recording.pause");
}

// The window reloads the overview every 5 s, the journal on Logs and the
// sound settings on Sound: none of those reads may fill the hub's log.
TEST_F(HubMethodsPeerTest, TheWindowsReadsLeaveNoRequestLines) {
  StartHub();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(host_->Overview()["running"], true);
    host_->Journal();
    try {
      host_->Audio();
    } catch (const ApiError&) {
      // no sound here: a failure is logged as one, and that is fine
    }
  }
  // A change after them: once it shows in the journal, every read before
  // it has been answered and whatever it logs is written.
  host_->SetRecordingPaused(true);
  ASSERT_TRUE(testkit::WaitUntil([&] { return !JournalActions().empty(); }, std::chrono::seconds(10))) << hub_->Log();
  const std::string log = hub_->Log();
  EXPECT_EQ(log.find("GET /admin/v1/"), std::string::npos) << log;
}

TEST_F(HubMethodsPeerTest, ChangesReachTheHub) {
  StartHub();
  host_->SetAnnounce(false);
  EXPECT_EQ(HubCall(Data(), "GET", "/admin/v1/cloud")["announce"], false);
  host_->SetAnnounce(true);
  EXPECT_EQ(HubCall(Data(), "GET", "/admin/v1/cloud")["announce"], true);

  EXPECT_TRUE(host_->CheckUpdate().contains("current"));
  EXPECT_EQ(CodeOf([&] { host_->SetGrantBlocked("grant_nope", true); }), "not_found: no such grant");
  EXPECT_EQ(CodeOf([&] { host_->SetGrantBlocked("a/b", true); }), "invalid_request: bad grant id");
  EXPECT_EQ(CodeOf([&] { host_->RemoveOwnerDevice("x#y"); }), "invalid_request: bad device id");

  // The hub refuses members it does not know: only the two keys went.
  const json::Json audio = host_->SetAudio({{"volume", 40}, {"mode", "tone"}});
  EXPECT_EQ(audio["volume"], 40);
  EXPECT_EQ(HubCall(Data(), "GET", "/admin/v1/audio")["volume"], 40);
  EXPECT_EQ(CodeOf([&] { host_->SetAudio(json::Json::object()); }), "invalid_request: nothing to change");

  // The hub's own refusal reaches the page with its code.
  const std::string bad = CodeOf([&] { host_->SetStorage({{"no_such_setting", 1}}); });
  EXPECT_TRUE(bad.starts_with("invalid_request: ")) << bad;
}

TEST_F(HubMethodsPeerTest, PairingCodeAndQrCarryTheLink) {
  StartHub();
  const json::Json p = host_->Pairing();
  ASSERT_EQ(p["paired"], false) << p;
  const std::string code = p["code"];
  EXPECT_FALSE(code.empty());
  WriteQrPng(p["qr"], dir_ / "qr.png");
  const auto read = testkit::Run({"zbarimg", "--raw", "-q", (dir_ / "qr.png").string()});
  ASSERT_EQ(read.exit_code, 0) << read.err;
  const json::Json status = HubCall(Data(), "GET", "/admin/v1/status");
  const std::string link = read.out.substr(0, read.out.find('\n'));
  EXPECT_TRUE(link.starts_with("tavrel://pair?v=1&id=" + status["worker_id"].get<std::string>() + "&h="));
  EXPECT_TRUE(link.ends_with("&c=" + code)) << link;
  EXPECT_EQ(link.find('['), std::string::npos);
  const std::string host_port = link.substr(link.find("&h=") + 3, link.find("&c=") - link.find("&h=") - 3);
  EXPECT_EQ(p["address"], DisplayAddress(host_port));
}

TEST_F(HubMethodsPeerTest, PairingOnAnOwnedHubSaysSo) {
  MarkOwned();
  StartHub();
  EXPECT_EQ(host_->Pairing(), (json::Json{{"paired", true}}));
}

class ResetPeerTest : public HubFixture {
 protected:
  void SetUp() override {
    HubFixture::SetUp();
    // pam_matrix's password file for this test's PAM service.
    std::ofstream(dir_ / "passdb") << CurrentUserName() << ":right horse:tavrel-host\n";
    env_.Set("PAM_MATRIX_PASSWD", (dir_ / "passdb").string());
  }
  ResetInput Input(std::string level, std::string typed = "") {
    ResetInput in;
    in.level = std::move(level);
    in.typed = std::move(typed);
    in.reason = "reset the owner";
    return in;
  }
};

TEST_F(ResetPeerTest, LevelsPromptsAndPasswords) {
  StartHub();
  const json::Json status = HubCall(Data(), "GET", "/admin/v1/status");
  const std::string name = status["name"];

  // Video: no prompt; keep_pinned goes only when given.
  ResetInput video = Input("video");
  video.keep_pinned = true;
  EXPECT_EQ(CodeOf([&] { host_->Reset(video); }), "ok");
  EXPECT_TRUE(shell_.prompts.empty());

  // Factory with the name in another case: refused before any prompt.
  std::string upper = name;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, name);
  EXPECT_EQ(CodeOf([&] { host_->Reset(Input("factory", upper)); }),
            "name_mismatch: the typed name is not this mini PC's");
  EXPECT_TRUE(shell_.prompts.empty());
  EXPECT_EQ(CodeOf([&] { host_->Reset(Input("everything")); }), "invalid_request: unknown level");

  // Owner: the prompt, then PAM decides; a wrong password sends nothing.
  shell_.password = "wrong horse";
  EXPECT_EQ(CodeOf([&] { host_->Reset(Input("owner")); }), "not_authenticated: not authenticated");
  ASSERT_EQ(shell_.prompts.size(), 1u);
  EXPECT_EQ(shell_.prompts[0], "Tavrelon Host: reset the owner");
  shell_.password.reset();  // cancelled
  EXPECT_EQ(CodeOf([&] { host_->Reset(Input("owner")); }), "not_authenticated: not authenticated");
  EXPECT_EQ(JournalActions(), (std::vector<std::string>{"reset"}));

  shell_.password = "right horse";
  EXPECT_EQ(CodeOf([&] { host_->Reset(Input("owner")); }), "ok");
  const auto journal = HubCall(Data(), "GET", "/admin/v1/journal")["items"];
  ASSERT_EQ(journal.size(), 2u) << journal;
  EXPECT_EQ(journal[0]["level"], "video");
  EXPECT_EQ(journal[1]["level"], "owner");
  EXPECT_EQ(journal[1]["via"], "admin");
}

TEST_F(HubMethodsPeerTest, TrayFollowsTheHubAndPausesIt) {
  host_->RefreshMenu();
  ASSERT_EQ(shell_.trays.size(), 1u);
  EXPECT_EQ(shell_.trays[0].status, "Tavrelon is not running");
  EXPECT_FALSE(shell_.trays[0].pause_enabled);

  StartHub();
  host_->RefreshMenu();
  ASSERT_EQ(shell_.trays.size(), 2u);
  EXPECT_EQ(shell_.trays[1].status, "Tavrelon running · 0 cameras");
  EXPECT_TRUE(shell_.trays[1].pause_enabled);
  EXPECT_EQ(shell_.trays[1].pause, "Pause Recording");

  host_->TogglePause();
  EXPECT_TRUE(host_->RecordingPaused());
  ASSERT_EQ(shell_.events.size(), 1u);
  EXPECT_EQ(shell_.events[0].first, "refresh");
  host_->RefreshMenu();
  EXPECT_EQ(shell_.trays.back().pause, "Resume Recording");
  host_->TogglePause();
  EXPECT_FALSE(host_->RecordingPaused());
}

}  // namespace
}  // namespace tavrel::host
