// Handlers that exist only on the admin socket: setup code, cloud announce
// switch, resets, the admin journal, recording pause and system events.
#include "base/log.h"
#include "cloud/cloud_link.h"
#include "cloud/identity.h"
#include "httpserver/lan.h"
#include "httpserver/reply.h"
#include "store/recording.h"
#include "worker/admin/admin.h"
#include "worker/admin/admin_paging.h"
#include "worker/admin/journal.h"
#include "worker/hub/config.h"
#include "worker/hub/errors.h"
#include "worker/owner/pair.h"

namespace tavrel::worker {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

// The empty body these routes allow: none, or "{}".
bool DecodeEmpty(ResponseWriter& w, const Request& r) {
  return httpserver::Decode(
      w, r, [](const json::Json& body) { json::ObjectReader(body).Finish(); }, true);
}

// Reads limit and cursor, the cursor through read; false after answering
// a refusal. An absent or empty cursor leaves cursor as it is.
template <typename Cursor>
bool ReadPage(ResponseWriter& w, const Request& r, std::optional<Cursor> (*read)(std::string_view), PageQuery& page,
              Cursor& cursor) {
  page = ReadPageQuery(r.query);
  if (!page.error.empty()) {
    httpserver::WriteError(w, 422, "invalid_request", page.error);
    return false;
  }
  if (page.cursor.empty()) return true;
  auto c = read(page.cursor);
  if (!c) {
    httpserver::WriteError(w, 422, "invalid_request", "cursor is not valid");
    return false;
  }
  cursor = *c;
  return true;
}

}  // namespace

void Admin::HandleAdminPair(ResponseWriter& w, Request& r) {
  if (!DecodeEmpty(w, r)) return;
  std::string code;
  try {
    code = NewSetupCode(store_);
  } catch (const Error& e) {
    if (!e.Is(store::kErrAlreadyPaired)) {
      httpserver::InternalError(w, "pair", e);
      return;
    }
    std::string owner;
    try {
      owner = store::GetPairing(store_).owner_name;
    } catch (const std::exception&) {
      // The refusal stands without the name.
    }
    httpserver::WriteError(w, 409, "already_paired",
                           "this mini PC has an owner; reset --level owner to pair another device", {{"owner", owner}});
    return;
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "pair", e);
    return;
  }
  auto [host_port, lan] = httpserver::LanHostPort(static_cast<uint16_t>(opts_.pair_port));
  httpserver::WriteJson(w, 200,
                        {{"code", code},
                         {"worker_id", opts_.worker_id},
                         {"host_port", host_port},
                         {"lan", lan},
                         {"key_fingerprint", opts_.key_fingerprint}});
}

bool Admin::AnnounceEnabled() {
  std::string announce;
  try {
    announce = store_.Meta("announce");
  } catch (const std::exception& e) {
    log::Warn("announce setting not read", {{"kind", KindOf(e)}});
  }
  if (announce == "on") return true;
  if (announce == "off") return false;
  return !cfg_.no_announce;
}

void Admin::HandleAdminCloud(ResponseWriter& w, Request&) {
  std::optional<cloud::CloudLink> link;
  try {
    link = cloud::LoadCloudLink(store_.Path("cloud.json"));
  } catch (const std::exception& e) {
    log::Warn("cloud link not read", {{"kind", KindOf(e)}});
  }
  json::Json reply = {{"worker_id", opts_.worker_id},
                      {"linked", link.has_value()},
                      {"online", opts_.relay_online()},
                      {"announce", AnnounceEnabled()}};
  if (link) {
    reply["url"] = link->url;
    reply["account_id"] = link->account_id;
  }
  httpserver::WriteJson(w, 200, reply);
}

void Admin::HandleAdminCloudPut(ResponseWriter& w, Request& r) {
  std::optional<bool> announce;
  if (!httpserver::Decode(w, r, [&](const json::Json& body) {
        json::ObjectReader reader(body);
        announce = reader.Optional<bool>("announce");
        reader.Finish();
      })) {
    return;
  }
  if (!announce) {
    httpserver::WriteError(w, 422, "invalid_request", "announce is required");
    return;
  }
  try {
    store_.SetMeta("announce", *announce ? "on" : "off");
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "cloud", e);
    return;
  }
  HandleAdminCloud(w, r);
}

void Admin::HandleAdminReset(ResponseWriter& w, Request& r) {
  ResetRequest request;
  if (!httpserver::Decode(w, r, [&](const json::Json& body) { request = ReadResetRequest(body); })) return;
  ResetResult result;
  try {
    result = opts_.reset(request, "admin");
  } catch (const Error& e) {
    if (e.Is(kErrBadReset)) {
      httpserver::WriteError(w, 422, "invalid_request",
                             "level is owner, accounts, video, recognition or factory, and confirm is the worker_id");
      return;
    }
    httpserver::InternalError(w, "reset", e);
    return;
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "reset", e);
    return;
  }
  httpserver::WriteJson(w, 200, ResetResultJson(result));
}

void Admin::HandleAdminJournal(ResponseWriter& w, Request& r) {
  // Paged like the events, oldest first, so a long journal never outgrows
  // what a client reads in one reply.
  PageQuery page;
  int64_t from = 0;
  if (!ReadPage(w, r, ReadJournalCursor, page, from)) return;
  std::vector<std::string> lines;
  try {
    lines = ReadJournal(cfg_.data_dir);
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "journal", e);
    return;
  }
  json::Json items = json::Json::array();
  const int64_t total = static_cast<int64_t>(lines.size());
  const int64_t end = std::min(total, from + page.limit);
  for (int64_t i = std::min(from, total); i < end; ++i) items.push_back(json::Parse(lines[i]));
  json::Json next = end < total ? json::Json(std::to_string(end)) : json::Json(nullptr);
  httpserver::WriteJson(w, 200, {{"items", std::move(items)}, {"next", std::move(next)}});
}

void Admin::SetRecordingPaused(ResponseWriter& w, Request& r, bool paused) {
  if (!DecodeEmpty(w, r)) return;
  bool before = false;
  try {
    before = store_.Meta("recording_paused") == "true";
    store_.SetMeta("recording_paused", paused ? "true" : "false");
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "recording", e);
    return;
  }
  if (before != paused) {
    opts_.system_event(paused ? "recording.paused" : "recording.resumed", "", "");
    opts_.journal(paused ? "recording.pause" : "recording.resume", "", "admin", {});
  }
  opts_.sync_analysis();
  httpserver::WriteJson(w, 200, {{"paused", paused}});
}

void Admin::HandleAdminEvents(ResponseWriter& w, Request& r) {
  PageQuery page;
  EventCursor cursor;
  if (!ReadPage(w, r, ReadEventCursor, page, cursor)) return;
  std::vector<store::SystemEvent> events;
  std::map<std::string, std::string> names;
  try {
    events = store::SystemEventsBefore(store_, cursor.at_ms, cursor.id, page.limit + 1);
    for (const auto& c : store::Cameras(store_)) names[c.did] = c.DisplayName();
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "events", e);
    return;
  }
  json::Json next = nullptr;
  if (static_cast<int64_t>(events.size()) > page.limit) {
    events.resize(page.limit);
    next = std::to_string(events.back().at_ms) + "." + std::to_string(events.back().id);
  }
  json::Json items = json::Json::array();
  for (const auto& e : events) {
    json::Json item = {{"kind", e.kind}, {"at_ms", e.at_ms}};
    if (!e.did.empty()) {
      item["did"] = e.did;
      auto it = names.find(e.did);
      if (it != names.end() && !it->second.empty()) item["camera"] = it->second;
    }
    if (!e.detail.empty()) item["detail"] = e.detail;
    items.push_back(std::move(item));
  }
  httpserver::WriteJson(w, 200, {{"items", std::move(items)}, {"next", std::move(next)}});
}

}  // namespace tavrel::worker
