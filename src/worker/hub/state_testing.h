// Test helper: "state" channels registered on a worker's state hub as a
// live session's would be, drained by the test instead of a sending loop,
// and shared viewers' grant views over the worker's store.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "live/state_hub.h"
#include "live/state_testing.h"
#include "worker/shares/grantview.h"
#include "worker/worker.h"

namespace tavrel::worker::testing {

class StateChannels {
 public:
  explicit StateChannels(live::Hub& hub) : hub_(hub) {}
  ~StateChannels() {
    for (auto& c : open_) {
      hub_.Remove(c.get());
      c->Close();
    }
  }
  // A registered channel; an owner's without a filter.
  std::shared_ptr<live::QueuedStateChannel> Open(std::shared_ptr<const live::ViewFilter> filter = nullptr) {
    auto c = std::make_shared<live::QueuedStateChannel>(sink_, std::move(filter));
    hub_.Add(c);
    open_.push_back(c);
    return c;
  }

 private:
  live::Hub& hub_;
  std::shared_ptr<live::testing::RecordingStateSink> sink_ = std::make_shared<live::testing::RecordingStateSink>();
  std::vector<std::shared_ptr<live::QueuedStateChannel>> open_;
};

// A shared viewer's view of the worker's cameras with the grant's words.
inline std::shared_ptr<const GrantView> SharedView(Worker& w, base::Clock& clock, std::vector<std::string> cameras,
                                                   std::vector<std::string> perms) {
  sharing::Grant g;
  g.id = "g1";
  g.account_id = "viewer-1";
  g.cameras = std::move(cameras);
  g.perms = std::move(perms);
  return std::make_shared<const GrantView>(ViewerContext{&w.store(), {}, &clock}, g, "test", 0);
}

// Every pending message of the channel as one short line: its type, then
// the camera's id and online flag, the layout's class, or the event's kind
// and camera.
inline std::vector<std::string> Summaries(live::QueuedStateChannel& channel) {
  std::vector<std::string> out;
  for (const auto& text : live::testing::Drain(channel)) {
    const json::Json m = json::Parse(text);
    const std::string type = m.value("type", "");
    if (type == "camera") {
      out.push_back(type + " " + m.value("did", "") + (m.value("online", false) ? " online" : " offline"));
    } else if (type == "layout") {
      out.push_back(type + " " + m.value("class", ""));
    } else if (type == "event") {
      const json::Json& e = m.at("event");
      out.push_back(type + " " + e.value("kind", "") + " " + e.value("did", ""));
    } else {
      out.push_back(type);
    }
  }
  return out;
}

}  // namespace tavrel::worker::testing
