// The tours of the built tavrel-host with its real page under Xvfb: the
// pictures of every page in both languages, and the setup report without a
// hub and against the built tavrel's `serve`.
#include <cairo.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/files.h"
#include "display_testing.h"
#include "host_state.h"
#include "host_testing.h"
#include "hub_testing.h"

namespace tavrel::host {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Distinct pixel values of a PNG file, counted up to `enough`; 0 when it is
// not a PNG.
size_t Colours(const fs::path& png, size_t enough = 16) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return 0;
  }
  cairo_surface_flush(s);
  const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  const int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  std::set<uint32_t> seen;
  for (int y = 0; y < h && seen.size() < enough; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < w && seen.size() < enough; ++x) seen.insert(row[x]);
  }
  cairo_surface_destroy(s);
  return seen.size();
}

class TourPeerTest : public HubFixture {
 protected:
  void SetUp() override {
    HubFixture::SetUp();
    if (IsSkipped()) return;
    display_ = std::make_unique<TestDisplay>(env_, Run());
    // host.json goes here, never into the account's own settings.
    env_.Set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.Set("FAKE_TAVREL_LIST", (dir_ / "list.txt").string());
    env_.Set("FAKE_TAVREL_LOG", (dir_ / "args.log").string());
    base::WriteFileAtomic(dir_ / "list.txt",
                          R"({"asset":"yolox_s","state":"missing","size":1000,"license":"Apache-2.0"})"
                          "\n");
  }

  // Runs the built host to its end, always with the fake console program:
  // nothing of this machine's own service is touched.
  testkit::Result Host(std::vector<std::string> args, seconds limit) {
    std::vector<std::string> argv{TAVREL_HOST_BIN, "-data", Data().string(), "-tavrel",
                                  TAVREL_TESTDATA "/fake_tavrel.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::Run(argv, {}, limit);
  }

  fs::path HostJson() const { return dir_ / "config" / "Tavrelon" / "host.json"; }

  // What zbarimg reads in the picture: "QR-Code:<text>" lines.
  static std::string QrText(const fs::path& png) {
    return std::string(base::Trim(testkit::Run({"zbarimg", "-q", png.string()}).out));
  }

  json::Json Report(const fs::path& dir) {
    EXPECT_EQ(ModeOf(dir / "setup-report.json"), 0600u);
    return json::Parse(base::ReadFile(dir / "setup-report.json").value_or("null"));
  }

  std::unique_ptr<TestDisplay> display_;
};

TEST_F(TourPeerTest, PageTourPicturesEveryPageAndSheetInBothLanguages) {
  // A finished setup: the main window shows, with its pages.
  WriteHostState(dir_ / "config" / "Tavrelon", {.setup_done = true});
  const fs::path shots = dir_ / "shots";
  for (const std::string lang : {"en", "vi"}) {
    const auto r = Host({"-snapshots", shots.string(), "-lang", lang}, seconds(120));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    int pictures = 0;
    for (const auto& e : fs::directory_iterator(shots)) {
      const std::string name = e.path().filename().string();
      if (!name.ends_with("-" + lang + ".png")) continue;
      ++pictures;
      EXPECT_EQ(ModeOf(e.path()), 0600u) << name;
      EXPECT_GT(Colours(e.path()), 2u) << name << " is blank";
    }
    EXPECT_EQ(pictures, 13) << lang;
  }
  EXPECT_EQ(ModeOf(shots), 0700u);
}

// A fresh install (no host.json, no hub): the tour still shows each page
// and sheet of the main window, not the wizard's first step thirteen times,
// and it leaves the installation's setup state alone.
TEST_F(TourPeerTest, PageTourOnAFreshInstallPicturesEachPage) {
  const fs::path shots = dir_ / "shots";
  const auto r = Host({"-snapshots", shots.string(), "-lang", "en"}, seconds(120));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, std::string> pictures;  // bytes -> name
  for (const auto& e : fs::directory_iterator(shots)) {
    const std::string name = e.path().filename().string();
    const std::string bytes = base::ReadFile(e.path()).value_or("");
    EXPECT_GT(Colours(e.path()), 2u) << name << " is blank";
    const auto [at, fresh] = pictures.emplace(bytes, name);
    EXPECT_TRUE(fresh) << name << " is the same picture as " << at->second;
  }
  EXPECT_EQ(pictures.size(), 13u);
  EXPECT_FALSE(fs::exists(HostJson()));
}

TEST_F(TourPeerTest, SetupTourWithoutAHubStillReportsAndQuits) {
  env_.Set("FAKE_TAVREL_MODE", "fetch-hash");
  const fs::path dir = dir_ / "setup";
  // The tour waits the full five minutes for a hub that never answers.
  const auto r = Host({"-setup-tour", dir.string()}, seconds(420));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const json::Json report = Report(dir);
  for (const char* key : {"setup", "system", "components_before", "fetch_error", "fetch_seconds", "components_after",
                          "permissions_before", "service_error", "permissions_after", "pairing"}) {
    EXPECT_TRUE(report.contains(key)) << key;
  }
  EXPECT_FALSE(report.contains("service"));
  EXPECT_EQ(report["setup"]["tour"], true);
  EXPECT_EQ(report["setup"]["needed"], true);
  EXPECT_NE(report["fetch_error"].get<std::string>().find("bad_hash"), std::string::npos) << report.dump(2);
  EXPECT_NE(report["service_error"].get<std::string>().find("not_healthy"), std::string::npos) << report.dump(2);
  EXPECT_TRUE(report["fetch_seconds"].is_number_float());
  EXPECT_EQ(report["pairing"]["has_code"], false);
  EXPECT_EQ(report["pairing"]["error"], "not_running");
  for (const char* step :
       {"1-language", "2-system", "3-components", "4-service", "5-permissions", "6-pair", "7-done"}) {
    EXPECT_GT(Colours(dir / ("setup-" + std::string(step) + "-en.png")), 2u) << step;
  }
}

TEST_F(TourPeerTest, SetupTourAgainstAnOwnedHub) {
  MarkOwned();
  StartHub();
  env_.Set("FAKE_TAVREL_MODE", "installed-stopped");
  const fs::path dir = dir_ / "setup";
  const auto r = Host({"-setup-tour", dir.string()}, seconds(200));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const json::Json report = Report(dir);
  EXPECT_EQ(report["pairing"], json::Parse(R"({"error":"","has_code":false,"lan":null})"));
  EXPECT_EQ(report["service_error"], "");
  EXPECT_EQ(report["fetch_error"], "");
  ASSERT_TRUE(report.contains("service")) << report.dump(2);
  EXPECT_TRUE(report["service"]["version"].is_string()) << report.dump(2);
  EXPECT_TRUE(report["service"]["uptime"].is_number()) << report.dump(2);
  EXPECT_TRUE(report["service"].contains("name"));
  // The tour forced the wizard on an owned hub and left host.json alone.
  EXPECT_EQ(report["setup"]["needed"], true);
  EXPECT_FALSE(fs::exists(HostJson()));
}

TEST_F(TourPeerTest, ThePairingCodeDrawnOnAnUnownedHubReadsBack) {
  StartHub();
  const std::string link =
      "QR-Code:tavrel://pair?v=1&id=" + HubCall(Data(), "GET", "/admin/v1/status")["worker_id"].get<std::string>();
  env_.Set("FAKE_TAVREL_MODE", "installed-stopped");
  // The wizard's pairing step.
  const fs::path setup = dir_ / "setup";
  auto r = Host({"-setup-tour", setup.string()}, seconds(200));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const json::Json report = Report(setup);
  EXPECT_EQ(report["pairing"]["has_code"], true) << report.dump(2);
  EXPECT_EQ(report["pairing"]["error"], "");
  EXPECT_TRUE(report["pairing"]["lan"].is_boolean());
  EXPECT_TRUE(QrText(setup / "setup-6-pair-en.png").starts_with(link)) << QrText(setup / "setup-6-pair-en.png");
  // The main window's Setup page, once the setup is done.
  WriteHostState(dir_ / "config" / "Tavrelon", {.setup_done = true});
  const fs::path shots = dir_ / "shots";
  r = Host({"-snapshots", shots.string()}, seconds(120));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(QrText(shots / "setup-en.png").starts_with(link)) << QrText(shots / "setup-en.png");
}

}  // namespace
}  // namespace tavrel::host
