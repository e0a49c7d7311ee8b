// The hub's side of alarm listening, over the sound service's options: its
// streams, store and task group, the keyframe pictures and the hub's action
// executor.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "actions/executor.h"
#include "analysis/pictures.h"
#include "base/files.h"
#include "base/json.h"
#include "store/events.h"
#include "store/store.h"
#include "worker/hub/task_group.h"
#include "worker/sound/audio.h"

namespace tavrel::worker {
namespace {

class SoundAlarmHost final : public AlarmHost {
 public:
  explicit SoundAlarmHost(const SoundOptions& o) : o_(o) {}

  base::Clock& clock() override { return *o_.clock; }
  store::Store& store() override { return *o_.store; }
  std::filesystem::path data_dir() override { return o_.data_dir; }
  std::shared_ptr<live::Stream> Source(const std::string& did) override { return o_.source(did, "sd"); }
  bool StreamOnline(const std::string& did) override { return o_.stream_online(did); }
  std::optional<base::Bytes> KeyframeJpeg(const std::string& did, int max_width,
                                          std::chrono::milliseconds deadline) override {
    // The wait for the keyframe and the ffmpeg run both end at the deadline.
    std::stop_source limit;
    std::jthread timer([&limit, deadline](std::stop_token own) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, own, deadline, [] { return false; }) && !own.stop_requested()) limit.request_stop();
    });
    return o_.keyframe_jpeg(limit.get_token(), did, max_width);
  }
  void Publish(const store::Event& event) override { o_.publish(event); }
  std::vector<std::string> AlertRecipients(const std::string& did) override {
    return o_.alert_recipients ? o_.alert_recipients(did) : std::vector<std::string>{};
  }
  std::vector<rules::Result> RunAll(const AlarmRun& r, const std::vector<rules::Action>& list,
                                    std::chrono::milliseconds deadline, std::stop_token stop) override {
    actions::Run run;
    run.source = r.source;
    run.rule_id = r.rule_id;
    if (!r.rule_name.empty()) run.rule_name = r.rule_name;
    run.trigger = r.trigger;
    run.run_id = r.run_id;
    run.occ = r.occ;
    run.vars = rules::Vars(r.vars.begin(), r.vars.end());
    run.push.category = r.push.category;
    run.push.event_id = r.push.event_id;
    run.push.loc_key = r.push.text_key;
    run.push.loc_args = r.push.text_args;
    run.push.level = r.push.level;
    run.push.kind = r.push.kind;
    run.safety = r.safety;
    run.events = r.events;
    run.test = r.test;
    if (!r.accounts.empty()) run.accounts = [accounts = r.accounts](const rules::Action&) { return accounts; };
    if (r.picture) run.picture = [this, id = r.run_id](const base::Deadline&) { return Picture(id); };
    run.publish = [this, id = r.run_id, rule_id = r.rule_id, name = r.rule_name,
                   trigger = r.trigger](const rules::Action&) {
      if (!o_.alert) throw Error("no review");
      o_.alert(id, json::Json{{"rule_id", rule_id.empty() ? json::Json(nullptr) : json::Json(rule_id)},
                              {"rule", name.empty() ? json::Json(nullptr) : json::Json(name)},
                              {"trigger", trigger}});
    };
    return o_.executor().RunAll(base::Deadline::In(deadline, stop, *o_.clock), run, list);
  }
  const rules::Secrets* secrets() override { return o_.secrets(); }
  base::Zone zone() override {
    if (!o_.time_zone.empty()) {
      try {
        return base::Zone::Named(o_.time_zone);
      } catch (const std::exception&) {
      }
    }
    return base::Zone::Local();
  }
  void Start(std::function<void(std::stop_token)> task) override { o_.tasks->Start(std::move(task)); }

 private:
  // The event's stored picture; throws when it has none.
  base::Bytes Picture(const std::string& event_id) {
    const auto file = analysis::SnapshotPath(o_.data_dir, store::GetEvent(*o_.store, event_id).snapshot);
    if (!file) throw Error("no picture");
    auto data = base::ReadFile(*file);
    if (!data) throw Error("no picture");
    return base::Bytes(data->begin(), data->end());
  }
  const SoundOptions& o_;
};

}  // namespace

std::unique_ptr<AlarmHost> Sound::NewAlarmHost() { return std::make_unique<SoundAlarmHost>(opts_); }

}  // namespace tavrel::worker
