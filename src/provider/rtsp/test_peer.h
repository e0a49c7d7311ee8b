// Test-only helpers (header only, included by tests alone): the real RTSP
// server and the fake ONVIF device of the tests as child processes, and the
// two network namespaces of a hub and a camera.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testkit/netns.h"
#include "testkit/process.h"

namespace tavrel::provider::rtsp::testing {

// A long-running peer of the tests: its standard output is read line by
// line, its errors go to the test's own log, and Kill reaches the programs
// it started ("ip netns exec" runs the server as a grandchild).
class Child : public testkit::Child {
 public:
  explicit Child(const std::vector<std::string>& argv) : testkit::Child(argv, {.pipe_stderr = false, .own_group = true}) {}
};

struct RtspServer {
  std::unique_ptr<Child> child;
  int port = 0;
};

// Starts the real RTSP server (src/testkit/rtsp_server.py) with its options
// `extra`; `prefix` runs it through another program (such as "ip netns exec
// <name>").
inline RtspServer StartRtspServer(const std::vector<std::string>& extra, std::vector<std::string> prefix = {}) {
  prefix.push_back("/usr/bin/python3");
  prefix.push_back(TAVREL_TESTKIT_DIR "/rtsp_server.py");
  prefix.insert(prefix.end(), extra.begin(), extra.end());
  RtspServer s;
  s.child = std::make_unique<Child>(prefix);
  s.port = std::stoi(s.child->WaitLine("ready ").substr(6));
  return s;
}

// A camera network: the hub's network namespace and the camera's, joined
// by a veth pair, the hub at 10.<net>.0.1 and the camera at 10.<net>.0.2.
struct CameraNet {
  explicit CameraNet(int net)
      : hub(testkit::UniqueName("rh")),
        cam(testkit::UniqueName("rc")),
        hub_ip("10." + std::to_string(net) + ".0.1"),
        cam_ip("10." + std::to_string(net) + ".0.2") {
    testkit::Link(hub, testkit::UniqueName("cam"), hub_ip + "/24", cam, testkit::UniqueName("cam"), cam_ip + "/24");
  }

  // Runs a program inside the camera's namespace.
  std::vector<std::string> InCam() const { return {"ip", "netns", "exec", cam.name()}; }
  // The real RTSP server on port 554 of the camera.
  RtspServer Rtsp(std::vector<std::string> extra) const {
    extra.insert(extra.end(), {"--address", "0.0.0.0", "--port", "554"});
    return StartRtspServer(extra, InCam());
  }

  testkit::Netns hub, cam;
  const std::string hub_ip, cam_ip;
};

}  // namespace tavrel::provider::rtsp::testing
