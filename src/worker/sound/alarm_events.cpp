// Alarm events: opening on the first detection, extending, closing after the
// quiet time, the picture, and the start-up sweep.
#include <date/date.h>
#include <fmt/format.h>

#include "analysis/pictures.h"
#include "base/ids.h"
#include "base/log.h"
#include "store/events.h"
#include "store/store.h"
#include "worker/sound/alarm_watch.h"

namespace tavrel::worker {
namespace {

constexpr std::string_view kSmokeAlarm = "smoke_alarm";
constexpr std::string_view kCoAlarm = "co_alarm";

std::string EventKindOf(std::string_view detector_kind) {
  return std::string(detector_kind == alarmsound::kCo ? kCoAlarm : kSmokeAlarm);
}
std::string LabelOf(std::string_view event_kind) { return event_kind == kCoAlarm ? "t4" : "t3"; }
int64_t QuietMs(std::string_view event_kind) {
  return event_kind == kCoAlarm ? AlarmWatch::kCoQuietMs : AlarmWatch::kSmokeQuietMs;
}

}  // namespace

size_t AlarmWatch::HandleHeard() {
  size_t n = 0;
  while (auto q = inbox_->queue.TryPop()) {
    Heard(q->did, q->heard);
    ++n;
  }
  return n;
}

void AlarmWatch::Heard(const std::string& did, const alarmsound::Heard& heard) {
  const alarmsound::Detection& d = heard.detection;
  const std::string kind = EventKindOf(d.kind);
  const std::string key = did + "|" + kind;
  store::Store& st = host_.store();
  std::lock_guard write(wmu_);
  const int64_t now = host_.clock().NowMs();
  std::string open_id;
  {
    std::lock_guard lock(mu_);
    if (auto it = open_.find(key); it != open_.end()) {
      it->second.last_ms = now;
      open_id = it->second.id;
    }
  }
  if (!open_id.empty()) {
    // An ongoing alarm: a later end and maybe a higher confidence, nothing else.
    try {
      store::Event ev = store::GetEvent(st, open_id);
      ev.end_ms = std::max(ev.end_ms, heard.end_ms);
      ev.confidence = std::max(ev.confidence, float(d.confidence));
      ev.updated_ms = now;
      store::PutEvent(st, ev);
      host_.Publish(ev);
    } catch (const std::exception&) {
      // Left as it was; the next detection tries again.
    }
    return;
  }
  store::Event ev;
  ev.id = base::NewId("evt_");
  ev.kind = kind;
  ev.did = did;
  ev.start_ms = heard.start_ms;
  ev.end_ms = heard.end_ms;
  ev.open = true;
  ev.label = LabelOf(kind);
  ev.confidence = float(d.confidence);
  ev.updated_ms = now;
  try {
    store::PutEvent(st, ev);
  } catch (const std::exception& e) {
    log::Error("alarm event not stored", {{"did", did}, {"kind", KindOf(e)}});
    return;
  }
  {
    std::lock_guard lock(mu_);
    open_[key] = Open{ev.id, kind, now};
    last_[did] = AlarmLast{ev.id, kind, ev.start_ms};
  }
  log::Warn("alarm heard", {{"did", did},
                            {"event", kind},
                            {"event_id", ev.id},
                            {"freq_hz", d.freq_hz},
                            {"level_dbfs", d.level_dbfs},
                            {"confidence", d.confidence}});
  host_.Publish(ev);
  if (std::string path = Picture(did, ev); !path.empty()) {
    ev.snapshot = path;
    try {
      store::PutEvent(st, ev);
      host_.Publish(ev);
    } catch (const std::exception&) {
      // The event stays without its picture.
    }
  }
  host_.Start([this, did, kind, id = ev.id, now](std::stop_token stop) { Actions(did, kind, id, now, stop); });
}

std::string AlarmWatch::Picture(const std::string& did, const store::Event& ev) {
  std::optional<base::Bytes> jpeg;
  try {
    jpeg = host_.KeyframeJpeg(did, kPictureWidth, kPictureDeadline);
  } catch (const std::exception&) {
    return {};
  }
  if (!jpeg || jpeg->empty()) return {};
  // events/YYYY/MM/DD/<id>.jpg by the machine's local date of the start.
  const base::LocalTime local = base::Zone::Local().At(ev.start_ms);
  const date::year_month_day ymd{date::sys_days{date::days{local.day}}};
  const std::string rel = fmt::format("events/{:04}/{:02}/{:02}/{}.jpg", int(ymd.year()), unsigned(ymd.month()),
                                      unsigned(ymd.day()), ev.id);
  try {
    analysis::WritePrivate(host_.data_dir(), rel, *jpeg);
  } catch (const std::exception& e) {
    log::Warn("alarm picture not written", {{"did", did}, {"kind", KindOf(e)}});
    return {};
  }
  return rel;
}

void AlarmWatch::CloseQuiet() {
  const int64_t now = host_.clock().NowMs();
  std::vector<std::string> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = open_.begin(); it != open_.end();) {
      if (now - it->second.last_ms >= QuietMs(it->second.kind)) {
        ended.push_back(it->second.id);
        it = open_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& id : ended) End(id);
}

void AlarmWatch::End(const std::string& event_id) {
  std::lock_guard write(wmu_);
  try {
    store::Event ev = store::GetEvent(host_.store(), event_id);
    if (!ev.open) return;
    ev.open = false;
    ev.updated_ms = host_.clock().NowMs();
    store::PutEvent(host_.store(), ev);
    log::Info("alarm stopped", {{"did", ev.did},
                                {"event", ev.kind},
                                {"event_id", ev.id},
                                {"seconds", (ev.end_ms - ev.start_ms) / 1000}});
    host_.Publish(ev);
  } catch (const std::exception&) {
    // Left open; the start-up sweep closes it.
  }
}

void AlarmWatch::CloseStale() {
  // Every open alarm event, page by page: each page is closed before the
  // next is read, so the sweep ends even with many.
  constexpr int64_t kPage = 1000;
  const int64_t now = host_.clock().NowMs();
  for (std::string_view kind : {kSmokeAlarm, kCoAlarm}) {
    for (;;) {
      std::vector<store::Event> page;
      try {
        page = store::ListEvents(host_.store(),
                                 store::EventFilter{.kind = std::string(kind), .open = true, .limit = kPage});
      } catch (const std::exception& e) {
        log::Warn("alarm events not listed", {{"kind", KindOf(e)}});
        break;
      }
      size_t closed = 0;
      for (auto& ev : page) {
        ev.open = false;
        ev.updated_ms = now;
        try {
          store::PutEvent(host_.store(), ev);
          ++closed;
        } catch (const std::exception&) {
          continue;
        }
        host_.Publish(ev);
      }
      if (int64_t(page.size()) < kPage || closed == 0) break;
    }
  }
}

}  // namespace tavrel::worker
