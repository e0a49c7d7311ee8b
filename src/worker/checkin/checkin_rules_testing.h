// Check-in rules and greetings over a real store and gallery on a fake
// clock, with the hub's action executor on recording hooks (pushes, the
// speaker, recorded results) and a task group for the firings; for the
// rules' and greetings' tests and their benchmark.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "actions/executor.h"
#include "base/clock.h"
#include "base/text.h"
#include "checkin/labels.h"
#include "rules/rule.h"
#include "store/checkins.h"
#include "store/db.h"
#include "store/events.h"
#include "store/store.h"
#include "vision/gallery/gallery_testing.h"
#include "vision/gallery/store.h"
#include "worker/checkin/checkin_greet.h"
#include "worker/checkin/checkin_rules.h"
#include "worker/checkin/checkin_state.h"
#include "worker/hub/task_group.h"

namespace tavrel::worker::testing {

// What reached one of the executor's hooks.
struct Heard {
  actions::Run run;
  std::string action;  // the action's kind
  std::string text;    // the speaker's text, or the push's key and arguments
  std::string output;  // the speaker action's
};

class CheckinRulesKit {
 public:
  explicit CheckinRulesKit(const std::filesystem::path& data, base::Zone zone = base::Zone::Named("UTC"))
      : store(store::Store::Open(data)),
        gallery(gallery::Store::Open(data / "gallery", gallery::TestKey())),
        state(*store),
        zone_(zone) {
    actions::Hooks h;
    h.clock = &clock;
    h.notifier = [this] { return std::make_shared<const Pushes>(*this); };
    h.speaker = [this](const actions::Run& run, const rules::Action& a, const std::string& text) {
      Add({run, a.kind, text, a.output});
      rules::Result ok;
      ok.ok = true;
      return ok;
    };
    h.record = [this](const actions::Run& run, const rules::Action& a, const rules::Result& r) {
      std::lock_guard lock(mu_);
      recorded_.push_back(run.run_id + " " + run.rule_id + " " + a.kind + (r.ok ? " ok" : " " + r.error));
    };
    h.notify_backoff = std::vector<std::chrono::milliseconds>{};
    executor = std::make_unique<actions::Executor>(std::move(h));
    rules = std::make_unique<CheckinRules>(Options());
    greeter = std::make_unique<CheckinGreeter>(CheckinGreetOptions{
        .store = store.get(),
        .clock = &clock,
        .occurrence = [this](const FinalCheckin& f) { return rules->Occurrence(f); },
        .executor = [this]() -> actions::Executor& { return *executor; },
        .audio_lang = [this] { return base::Lower(store->Meta("owner_locale")).starts_with("vi") ? "vi" : "en"; },
        .start = [this](std::function<void(std::stop_token)> fn) { tasks.Start(std::move(fn)); }});
  }
  ~CheckinRulesKit() {
    tasks.Stop();
    tasks.Join();
  }

  CheckinRulesOptions Options() {
    return {.store = store.get(),
            .clock = &clock,
            .zone = zone_,
            .data_dir = {},
            .state = &state,
            .hub = nullptr,
            .secrets = {},
            .executor = [this]() -> actions::Executor& { return *executor; },
            .gallery = [this] { return std::shared_ptr<gallery::Store>(gallery.get(), [](gallery::Store*) {}); },
            .camera_name = [](const std::string& did) { return did == "c1" ? std::string("Porch") : std::string(); },
            .person_name =
                [this](const std::string& id) {
                  try {
                    return gallery->GetPerson(id).name;
                  } catch (const std::exception&) {
                    return std::string();
                  }
                },
            .load_point = [this](const std::string& id) -> std::optional<checkin::Point> {
              if (id != point.id) return std::nullopt;
              return point;
            },
            .start = [this](std::function<void(std::stop_token)> fn) { tasks.Start(std::move(fn)); }};
  }

  // A stored rule row of the definition; its id.
  std::string PutRule(const std::string& definition, int64_t created_ms = 1) {
    const std::string id = "rule_" + std::string(15 - std::to_string(next_).size(), '0') + std::to_string(next_) + "a";
    ++next_;
    store::PutRule(*store, {.id = id, .definition = definition, .created_ms = created_ms});
    return id;
  }
  void Exec(const std::string& sql) {
    store->Run([&](store::Db& db) { db.Run(sql); });
  }
  int64_t LastFired(const std::string& rule_id) { return store::GetRule(*store, rule_id).last_fired_ms; }

  std::string Person(const std::string& name, const std::string& group = "") {
    const std::string id = gallery->CreatePerson(name, true).id;
    if (!group.empty()) gallery->AddToGroup(group, id);
    return id;
  }
  std::string Group(const std::string& name) { return gallery->CreateGroupOf(name, "custom", false).id; }

  // A stored final automatic check-in of the person at the kit's point.
  FinalCheckin Checkin(const std::string& person, const std::string& kind, int64_t at_ms,
                       const std::string& method = "zone", const std::string& source = "auto") {
    const std::string n = std::to_string(++checkins_);
    const std::string id = "chk_" + std::string(16 - n.size(), '0') + n;
    store::Checkin c{.id = id,
                     .person_id = person,
                     .person_key = person,
                     .person_name = state.Seal(checkin::kLabelCheckinName, id, NameOf(person)),
                     .point_id = point.id,
                     .kind = kind,
                     .at_ms = at_ms,
                     .confidence = 0.8,
                     .source = source,
                     .method = method,
                     .did = "c1"};
    store::PutCheckin(*store, c);
    return {c, point};
  }
  std::string NameOf(const std::string& person) {
    try {
      return gallery->GetPerson(person).name;
    } catch (const std::exception&) {
      return "";
    }
  }

  // Waits for every started firing.
  bool Settle() { return tasks.Wait(std::chrono::seconds(10)); }
  std::vector<Heard> Taken() {
    std::lock_guard lock(mu_);
    return std::exchange(heard_, {});
  }
  std::vector<std::string> Recorded() {
    std::lock_guard lock(mu_);
    return recorded_;
  }

  base::FakeClock clock;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<gallery::Store> gallery;
  CheckinState state;
  checkin::Point point{.id = "cpt_00000000000000a1", .name = "Front door", .did = "c1", .cameras = {"c1"}};
  std::unique_ptr<actions::Executor> executor;
  std::unique_ptr<CheckinRules> rules;
  std::unique_ptr<CheckinGreeter> greeter;
  TaskGroup tasks;

 private:
  class Pushes final : public actions::Notifier {
   public:
    explicit Pushes(CheckinRulesKit& kit) : kit_(kit) {}
    void Notify(const actions::Notification& push) const override {
      std::string text = push.loc_key;
      for (const auto& a : push.loc_args) text += "|" + a;
      kit_.Add({{}, "notify", text, {}});
    }

   private:
    CheckinRulesKit& kit_;
  };
  void Add(Heard h) {
    std::lock_guard lock(mu_);
    heard_.push_back(std::move(h));
  }

  base::Zone zone_;
  int next_ = 1;
  int checkins_ = 0;
  std::mutex mu_;
  std::vector<Heard> heard_;           // guarded by mu_
  std::vector<std::string> recorded_;  // guarded by mu_
};

}  // namespace tavrel::worker::testing
