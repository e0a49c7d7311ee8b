// Headless Chromium as a live-view viewer in tests (header only, linked by
// tests alone), inside the viewer's namespace of two hosts: it opens a page
// from a page server whose "/offer" the test answers and whose "/report"
// lines the test waits for.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/page_server.h"
#include "testkit/process.h"
#include "webrtc/peer_testing.h"
#include "webrtc/transport_testing.h"

namespace tavrel::live::testing {

// watch() of a page with one video track: reports "size WxH" whenever the
// decoded picture's size changes (again when a report did not arrive).
inline constexpr char kWatchSize[] = R"(let shown = '';
async function watch() {
  for (;;) {
    const stats = await pc.getStats();
    stats.forEach((r) => {
      if (r.type !== 'inbound-rtp' || r.kind !== 'video' || !(r.framesDecoded > 0) || !(r.frameWidth > 0)) return;
      const size = r.frameWidth + 'x' + r.frameHeight;
      if (shown !== size) {
        shown = size;
        report('size ' + size).then((ok) => { if (!ok) shown = ''; });
      }
    });
    await new Promise((done) => setTimeout(done, 200));
  }
})";

// The page with kWatchSize put where it holds "@WATCH@".
inline std::string WithWatchSize(std::string page) {
  const size_t at = page.find("@WATCH@");
  if (at != std::string::npos) page.replace(at, 7, kWatchSize);
  return page;
}

class BrowserViewer {
 public:
  // The answer to an offer (given without its candidates, as when they are
  // .local names); what it throws is reported as "hub error <text>" and
  // answered empty.
  using Answer = std::function<std::string(const std::string& offer)>;
  // The reply to any other path; nothing for "ok".
  using Other = std::function<std::optional<std::string>(const std::string& path)>;

  // Serves `page` (negotiate() put where it holds "@NEGOTIATE@") and starts
  // Chromium on it with a fresh profile under `dir`, `flags` added.
  BrowserViewer(webrtc::testing::TwoHosts& hosts, const std::filesystem::path& dir, const std::string& page,
                Answer answer, Other other = nullptr, const std::vector<std::string>& flags = {}) {
    const std::string full = webrtc::testing::WithNegotiate(page);
    hosts.viewer.Call([&] {
      server_ = std::make_unique<testkit::PageServer>(
          [this, full, answer = std::move(answer), other = std::move(other)](
              const std::string&, const std::string& path, const std::string& body) -> std::string {
            if (path == "/") return full;
            if (path == "/offer") return Answered(answer, webrtc::testing::StripCandidates(body));
            if (path == "/report") {
              reports.Add(body);
            } else if (other) {
              if (auto reply = other(path)) return *reply;
            }
            return "ok";
          });
    });
    auto args = webrtc::testing::ChromiumArgs(dir, server_->url());
    args.insert(args.end() - 1, flags.begin(), flags.end());
    browser_ = std::make_unique<testkit::Process>(hosts.viewer, args, (dir / "chromium.log").string());
  }
  ~BrowserViewer() {
    Quit();
    server_.reset();
  }

  // Ends Chromium, as a viewer that vanishes.
  void Quit() { browser_.reset(); }
  // The first report that begins with `prefix`; a test failure when none
  // comes within 45 s.
  std::string Expect(const std::string& prefix) {
    auto line = reports.WaitFor(prefix, std::chrono::seconds(45));
    EXPECT_TRUE(line) << "no '" << prefix << "' from the page\n" << reports.All();
    return line.value_or("");
  }

  webrtc::testing::Reports reports;

 private:
  std::string Answered(const Answer& answer, const std::string& offer) {
    try {
      return answer(offer);
    } catch (const std::exception& e) {
      reports.Add(std::string("hub error ") + e.what());
      return "";
    }
  }

  std::unique_ptr<testkit::PageServer> server_;
  std::unique_ptr<testkit::Process> browser_;
};

}  // namespace tavrel::live::testing
