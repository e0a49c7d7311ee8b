// Finish: the session's captures become gallery samples (face, then body,
// then skeleton), the body and skeleton captures teach the camera's view
// prior, an enrolment job starts over the samples the gallery can embed,
// and the session ends. The captures are read under the session lock and
// stored without it; a second finish meanwhile is refused, so none is
// stored twice.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "httpserver/reply.h"
#include "vision/gallery/errors.h"
#include "vision/gallery/job.h"
#include "vision/gallery/sample.h"
#include "vision/gallery/store.h"
#include "vision/skeleton/carrier.h"
#include "worker/events/enrol_after_tags.h"
#include "worker/guided/guided_control.h"
#include "worker/guided/guided_session.h"
#include "worker/people/gallery_error.h"
#include "worker/people/view_service.h"

namespace tavrel::worker {
namespace {

// Face first, then body, then skeleton; any other type sorts with face.
int TypeRank(std::string_view type) {
  if (type == "body") return 1;
  if (type == "skeleton") return 2;
  return 0;
}

json::Json CoverageJson(const std::vector<guided::BucketStatus>& buckets) {
  json::Json out = json::Json::array();
  for (const auto& b : buckets) {
    out.push_back({{"key", b.key},
                   {"type", b.type},
                   {"count", b.count},
                   {"need", b.need},
                   {"done", b.done},
                   {"essential", b.essential},
                   {"extra", b.extra},
                   {"skipped", b.skipped}});
  }
  return out;
}

json::Json SamplesJson(const std::vector<gallery::Sample>& samples) {
  json::Json out = json::Json::array();
  for (const auto& smp : samples) out.push_back(smp);
  return out;
}

}  // namespace

void Guided::HandleGuidedFinish(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto s = GuidedOfEmptyBody(*this, w, r);
  if (!s) return;
  const std::string why = o_.vision_why ? o_.vision_why() : "";
  const auto g = o_.gallery ? o_.gallery() : nullptr;
  if (!g) {
    return httpserver::WriteError(w, 503, "analysis_unavailable", "recognition models are not loaded on this mini PC",
                                  {{"reason", why}});
  }
  std::vector<guided::Capture> captures;
  std::vector<guided::BucketStatus> buckets;
  {
    std::lock_guard lock(s->mu);
    if (s->ended) return httpserver::WriteError(w, 404, "not_found", "no such guided session");
    if (s->finishing) return httpserver::WriteError(w, 409, "guided_busy", "this guided session is already finishing");
    captures = s->m.Captures();
    if (captures.empty()) {
      return httpserver::WriteError(w, 422, "nothing_captured", "no good sample was taken yet; nothing is stored");
    }
    s->m.BucketStatuses(buckets);
    s->finishing = true;
  }
  std::stable_sort(captures.begin(), captures.end(), [](const guided::Capture& a, const guided::Capture& b) {
    return TypeRank(a.type) < TypeRank(b.type);
  });

  std::vector<gallery::Sample> samples;
  std::vector<std::string> enrol;
  try {
    std::map<std::string, bool, std::less<>> has_model;
    for (const guided::Capture& c : captures) {
      if (!c.image || c.image->empty()) continue;
      ViewReading view;
      if (c.type != "face" && o_.views != nullptr) {
        view = o_.views->Observe(s->did, c.view.value_or(view::Estimate{}), true, c.px, c.py);
      }
      std::vector<uint8_t> data = *c.image;
      if (c.record) {
        skeleton::Record rec = *c.record;
        rec.camera = s->did;
        rec.session = s->id;
        rec.view_angle = view.view;
        rec.elevation = view.elev;
        rec.scene_elevation = view.scene;
        try {
          data = skeleton::Embed(data, std::move(rec));
        } catch (const std::exception& e) {
          log::Warn("guided skeleton record not stored", {{"session_id", s->id}, log::Err(e)});
        }
      }
      const std::string type(c.type);
      gallery::Sample smp;
      try {
        smp = g->AddSample(s->person, type, data, "guided", "",
                           gallery::GuidedLabel{s->id, c.step, std::string(c.label), view.view});
      } catch (const std::exception& e) {
        End(*s, "canceled");
        return GalleryError(w, "guided", "person", e, why);
      }
      samples.push_back(smp);
      auto known = has_model.find(type);
      if (known == has_model.end()) known = has_model.emplace(type, g->HasModel(type)).first;
      if (known->second) enrol.push_back(smp.id);
    }
  } catch (const std::exception& e) {
    End(*s, "canceled");
    return GalleryError(w, "guided", "person", e, why);
  }
  LogGuidedCall("guided enrollment finishing", *s, r,
                {{"samples", int64_t(samples.size())}, {"enrol", int64_t(enrol.size())}});

  json::Json reply = {
      {"job_id", nullptr}, {"job", nullptr}, {"samples", SamplesJson(samples)}, {"coverage", CoverageJson(buckets)}};
  if (enrol.empty()) {
    End(*s, "finished");
    return httpserver::WriteJson(w, 202, reply);
  }
  gallery::Job job;
  try {
    job = o_.enrolment->StartEnrollment(r.stop, s->person, enrol);
  } catch (const gallery::JobRunningError& e) {
    End(*s, "finished");
    return httpserver::WriteError(
        w, 409, "job_running",
        "an enrollment job is already queued or running for this person; the samples are stored, pending",
        {{"job_id", e.job_id()}, {"samples", SamplesJson(samples)}});
  } catch (const std::exception& e) {
    End(*s, "finished");
    return GalleryError(w, "guided", "person", e, why);
  }
  End(*s, "finished", job.id);
  reply["job_id"] = job.id;
  reply["job"] = job;
  httpserver::WriteJson(w, 202, reply);
}

}  // namespace tavrel::worker
