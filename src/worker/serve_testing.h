// Test helpers for running the built tavrel: the worker ids its log
// announced, and curl replies split into body and status.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "testkit/netns.h"
#include "testkit/process.h"

namespace tavrel::worker {

// The worker id of every "worker listening" line, in order.
inline std::vector<std::string> ListeningWorkerIds(const std::string& log) {
  std::vector<std::string> ids;
  static const std::regex re("worker listening .*worker_id=([0-9a-f]{32})");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it) {
    ids.push_back((*it)[1]);
  }
  return ids;
}

// Starts the built tavrel's `serve` inside ns, as a new user would, with
// its configuration and state folders under dir; the n-th start of a test
// logs to "serve<n>.log" there.
inline std::unique_ptr<testkit::Process> StartServe(const testkit::Netns& ns, const std::filesystem::path& dir, int n) {
  return std::make_unique<testkit::Process>(
      ns,
      std::vector<std::string>{"env", "XDG_CONFIG_HOME=" + (dir / "config").string(),
                               "XDG_STATE_HOME=" + (dir / "state").string(), TAVREL_BIN, "serve"},
      (dir / ("serve" + std::to_string(n) + ".log")).string());
}

struct Reply {
  int curl_exit = -1;
  int status = 0;
  std::string body;
};

// Runs curl with argv, which must end its options with
// -w "\n%{http_code}", and splits what it printed.
inline Reply RunCurl(const std::vector<std::string>& argv) {
  auto r = testkit::Run(argv);
  Reply reply;
  reply.curl_exit = r.exit_code;
  auto nl = r.out.rfind('\n');
  if (nl != std::string::npos) {
    reply.body = r.out.substr(0, nl);
    reply.status = std::atoi(r.out.c_str() + nl + 1);
  }
  return reply;
}

}  // namespace tavrel::worker
