// The worker's side of alarm listening. The keyframe picture, the share
// viewers' alert recipients, the action executor and the rule secrets are
// stand-ins until their features land; each says so in the log once.
#include "base/log.h"
#include "live/stream.h"
#include "worker/alarm_watch.h"
#include "worker/worker.h"

namespace tavrel::worker {

class WorkerAlarmHost final : public AlarmHost {
 public:
  explicit WorkerAlarmHost(Worker& w) : w_(w) {}

  base::Clock& clock() override { return w_.clock_; }
  store::Store& store() override { return *w_.store_; }
  std::filesystem::path data_dir() override { return w_.cfg_.data_dir; }
  std::shared_ptr<live::Stream> Source(const std::string& did) override { return w_.Source(did, "sd"); }
  bool StreamOnline(const std::string& did) override {
    return w_.CameraStream(did).state == live::StreamState::kOnline;
  }
  std::optional<base::Bytes> KeyframeJpeg(const std::string&, int, std::chrono::milliseconds) override {
    Once(picture_said_, "alarm picture: no keyframe service in this build");
    return std::nullopt;
  }
  void Publish(const store::Event& event) override { w_.PublishWorkerEvent(event); }
  std::vector<std::string> AlertRecipients(const std::string&) override { return {}; }
  std::vector<rules::Result> RunAll(const AlarmRun& run, const std::vector<rules::Action>&, std::chrono::milliseconds,
                                    std::stop_token) override {
    log::Warn("alarm actions not run: no action executor in this build", {{"source", run.source},
                                                                          {"event_id", run.run_id}});
    return {};
  }
  const rules::Secrets* secrets() override { return nullptr; }
  base::Zone zone() override {
    if (!w_.cfg_.time_zone.empty()) {
      try {
        return base::Zone::Named(w_.cfg_.time_zone);
      } catch (const std::exception&) {
      }
    }
    return base::Zone::Local();
  }
  void Start(std::function<void(std::stop_token)> task) override { w_.tasks_.Start(std::move(task)); }

 private:
  static void Once(std::once_flag& flag, std::string_view message) {
    std::call_once(flag, [&] { log::Info(message); });
  }
  Worker& w_;
  std::once_flag picture_said_;
};

std::unique_ptr<AlarmHost> MakeAlarmHost(Worker& w) { return std::make_unique<WorkerAlarmHost>(w); }

}  // namespace tavrel::worker
