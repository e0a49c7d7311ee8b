// python3-aiortc, a WebRTC stack written apart from ours, as the owner's
// viewer on a "state" channel: a lock edit reaches it as locks:<did> and a
// lock incident as alert:<id>.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "actions/executor.h"
#include "live/aiortc_testing.h"
#include "locks/definition.h"
#include "rules/secrets.h"
#include "store/cameras.h"
#include "store/locks.h"
#include "testkit/process.h"
#include "worker/locks/lock_service.h"

namespace tavrel::worker {
namespace {

class LocksAiortcTest : public live::testing::AiortcViewerTest {
 protected:
  bool Saw(const std::string& type, const std::function<bool(const nlohmann::json&)>& pick) {
    for (const auto& m : StateMessages()) {
      if (m.value("type", "") == type && pick(m)) return true;
    }
    return false;
  }

  testkit::TempDir data_;
  base::FakeClock clock_{1'780'000'000'000};
};

TEST_F(LocksAiortcTest, LockStatesAndIncidentsReachTheOwnersStateChannel) {
  ASSERT_TRUE(OpenOwnerState("../../live/testdata/state_peer.py")) << State() << peer_->Log();

  auto store = store::Store::Open(data_.path());
  rules::Secrets secrets(store->ProvidersKey());
  actions::Hooks h;
  h.clock = &clock_;
  actions::Executor executor(std::move(h));
  LockService locks(LockServiceOptions{.store = store.get(),
                                       .clock = &clock_,
                                       .data_dir = data_.path(),
                                       .hub = [this] { return &engine_->hub(); },
                                       .executor = [&]() -> actions::Executor& { return executor; },
                                       .secrets = [&]() -> const rules::Secrets& { return secrets; }});
  locks::LockDef def = locks::Defaults();
  def.name = "bike";
  def.kind = "object";
  def.shape = json::Parse(R"({"box":{"x":0.1,"y":0.1,"w":0.2,"h":0.2}})");
  const store::StoredLock lock{"lock_0000000000000001", "rtsp:porch",  locks::MarshalPlain(def), true, "in_place",
                               clock_.NowMs(),          clock_.NowMs()};
  store::PutLocks(*store, {lock});
  locks.PushLocks("rtsp:porch");
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        return Saw("locks", [](const auto& m) {
          return m["did"] == "rtsp:porch" && m["locks"].size() == 1 && m["locks"][0]["state"] == "in_place";
        });
      },
      std::chrono::seconds(20)))
      << State();

  store::LockIncident inc;
  EXPECT_TRUE(locks.LockIncident(clock_.NowMs(), lock, "lock_touched", "evt_0000000000000001", &inc));
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        return Saw("alert", [&](const auto& m) {
          return m["alert"]["id"] == inc.id && m["alert"]["subject"] == "bike" && m["alert"]["severity"] == 2;
        });
      },
      std::chrono::seconds(20)))
      << State();
}

}  // namespace
}  // namespace tavrel::worker
