// Share grants and revocations handed in by the owner, their listing and the
// view log.
#include "worker/shares/sharing.h"

#include <span>

#include "base/log.h"
#include "httpserver/reply.h"
#include "sharing/errors.h"
#include "store/sharing.h"
#include "worker/owner/ownerkey.h"
#include "worker/shares/shares.h"
#include "worker/shares/view_log_query.h"

namespace tavrel::worker {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
using json::Json;

template <typename Document>
Document ParseWith(std::string_view document, const std::vector<base::Bytes>& keys,
                   Document (*parse)(std::string_view, std::span<const uint8_t>)) {
  for (const auto& key : keys) {
    try {
      return parse(document, key);
    } catch (const Error& e) {
      if (!e.Is(sharing::kBadSignature)) throw;
    }
  }
  throw Error(sharing::kBadSignature);
}

// The "blob" of a grant or revocation body.
bool DecodeBlob(ResponseWriter& w, const Request& r, std::string& blob) {
  return httpserver::Decode(w, r, [&](const Json& value) {
    json::ObjectReader o(value);
    blob = o.Required<std::string>("blob");
    o.Finish();
  });
}

// The stored row of the grant, or none.
std::optional<store::StoredGrant> StoredRow(store::Store& s, std::string_view id) {
  try {
    return store::GetGrant(s, id);
  } catch (const Error& e) {
    if (e.Is(store::kErrNotFound)) return std::nullopt;
    throw;
  }
}

Json OrNull(int64_t value) { return value > 0 ? Json(value) : Json(nullptr); }

// A GrantError as its status and code with "the grant was not taken";
// anything else as an internal error of "grants".
void GrantFail(ResponseWriter& w, const std::exception& e) {
  if (const auto* refused = dynamic_cast<const GrantError*>(&e)) {
    return httpserver::WriteError(w, refused->status(), refused->code(), "the grant was not taken");
  }
  httpserver::InternalError(w, "grants", e);
}

}  // namespace

sharing::Grant ParseGrantWith(std::string_view document, const std::vector<base::Bytes>& keys) {
  return ParseWith<sharing::Grant>(document, keys, &sharing::ParseGrant);
}

sharing::Revocation ParseRevocationWith(std::string_view document, const std::vector<base::Bytes>& keys) {
  return ParseWith<sharing::Revocation>(document, keys, &sharing::ParseRevocation);
}

bool Shares::Paired() const { return opts_.owner->Device() != nullptr; }

template <typename Document>
Document Shares::ParseOwned(std::string_view document,
                            Document (*parse)(std::string_view, const std::vector<base::Bytes>&)) {
  if (!Paired()) throw GrantError(409, "not_paired");
  if (document.size() > kMaxGrantDocument) throw GrantError(422, "bad_grant");
  Document parsed;
  try {
    parsed = parse(document, opts_.owner->Signers());
  } catch (const Error& e) {
    if (e.Is(sharing::kBadSignature)) throw GrantError(403, "bad_signature");
    throw GrantError(422, "bad_grant");
  } catch (const std::exception&) {
    throw GrantError(422, "bad_grant");
  }
  if (parsed.worker_id != opts_.worker_id) throw GrantError(422, "wrong_worker");
  return parsed;
}

std::pair<sharing::Grant, bool> Shares::ApplyGrant(std::string_view document, std::string_view share_id) {
  std::lock_guard lock(grant_mu_);
  sharing::Grant g = ParseOwned<sharing::Grant>(document, &ParseGrantWith);
  const std::optional<store::StoredGrant> row = StoredRow(*opts_.store, g.id);
  const bool was_active = row && row->state == "active";
  if (was_active && row->version == g.version && row->blob == document) return {std::move(g), true};
  // Both uint32_t: 4294967295 is newer than 1.
  if (row && row->version >= g.version) throw GrantError(409, "stale_version");
  // Replacing an active grant does not add one.
  if (!was_active && store::Grants(*opts_.store, "").size() >= kMaxActiveGrants)
    throw GrantError(409, "too_many_grants");
  store::PutGrant(*opts_.store, store::StoredGrant{.id = g.id,
                                                   .account_id = g.account_id,
                                                   .share_id = std::string(share_id),
                                                   .version = g.version,
                                                   .account_key = g.account_key,
                                                   .blob = std::string(document),
                                                   .not_after = g.not_after,
                                                   .state = "active",
                                                   .issued_ms = g.issued_at * 1000,
                                                   .received_ms = opts_.clock->NowMs()});
  // The replaced version's viewers hold words that may be gone now.
  if (was_active) shared_->CloseShared(g.id);
  opts_.journal("grant", "owner", {g.id, std::to_string(g.version)});
  opts_.system_event("share.granted", g.account_id);
  return {std::move(g), was_active};
}

sharing::Revocation Shares::ApplyRevocation(std::string_view document, std::string_view share_id) {
  std::lock_guard lock(grant_mu_);
  sharing::Revocation v = ParseOwned<sharing::Revocation>(document, &ParseRevocationWith);
  const std::optional<store::StoredGrant> row = StoredRow(*opts_.store, v.id);
  if (row && row->state == "revoked" && row->version >= v.version) return v;
  if (row && row->state == "active" && row->version > v.version) throw GrantError(409, "stale_version");
  // A tombstone, also for a grant never seen: no older document of it is
  // taken afterwards.
  store::PutGrant(*opts_.store,
                  store::StoredGrant{.id = v.id,
                                     .account_id = row ? row->account_id : "",
                                     .share_id = share_id.empty() && row ? row->share_id : std::string(share_id),
                                     .version = v.version,
                                     .account_key = row ? row->account_key : base::Bytes{},
                                     .blob = std::string(document),
                                     .not_after = 0,
                                     .state = "revoked",
                                     .issued_ms = v.issued_at * 1000,
                                     .received_ms = opts_.clock->NowMs()});
  shared_->CloseShared(v.id);
  opts_.journal("revoke", "owner", {v.id, std::to_string(v.version)});
  opts_.system_event("share.revoked", row ? row->account_id : "");
  return v;
}

Json Shares::GrantJson(const store::StoredGrant& row) {
  Json j = {{"grant_id", row.id},
            {"version", row.version},
            {"account_id", row.account_id},
            {"issued_at", row.issued_ms / 1000},
            {"received_at", row.received_ms / 1000}};
  if (!row.account_key.empty()) j["viewer_account_key"] = base::Base64UrlEncode(row.account_key);
  if (!Paired()) return j;
  sharing::Grant g;
  try {
    g = ParseGrantWith(row.blob, opts_.owner->Signers());
  } catch (const std::exception&) {
    return j;
  }
  const int64_t now_ms = opts_.clock->NowMs();
  j["cameras"] = g.cameras;
  j["groups"] = g.groups;
  j["perms"] = g.perms;
  j["not_after"] = OrNull(g.not_after);
  j["schedule"] = g.schedule.empty() ? Json(nullptr) : Json(g.schedule);
  j["state"] = g.not_after > 0 && now_ms / 1000 >= g.not_after ? "expired" : "active";
  j["effective_cameras"] = GrantView(opts_.viewers, g, "", now_ms).Cameras();
  j["viewers_online"] = shared_->ViewersOnline(g.id);
  return j;
}

void Shares::HandleGrantPut(ResponseWriter& w, Request& r) {
  std::string blob;
  if (!DecodeBlob(w, r, blob)) return;
  std::pair<sharing::Grant, bool> applied;
  try {
    applied = ApplyGrant(blob, "");
  } catch (const std::exception& e) {
    return GrantFail(w, e);
  }
  store::StoredGrant row;
  try {
    row = store::GetGrant(*opts_.store, applied.first.id);
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "grants", e);
    return;
  }
  httpserver::WriteJson(w, applied.second ? 200 : 201, GrantJson(row));
}

void Shares::HandleGrantRevoke(ResponseWriter& w, Request& r) {
  std::string blob;
  if (!DecodeBlob(w, r, blob)) return;
  try {
    ApplyRevocation(blob, "");
  } catch (const std::exception& e) {
    return GrantFail(w, e);
  }
  w.WriteHeader(204);
}

void Shares::HandleGrants(ResponseWriter& w, Request&) {
  Json items = Json::array();
  try {
    for (const auto& row : store::Grants(*opts_.store, "")) items.push_back(GrantJson(row));
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "grants", e);
    return;
  }
  httpserver::WriteJson(w, 200, {{"items", items}, {"next", nullptr}});
}

void Shares::HandleViewLog(ResponseWriter& w, Request& r) {
  ViewLogQuery q = ReadViewLogQuery(r.query);
  if (!q.error.empty()) return httpserver::WriteError(w, 422, "invalid_request", q.error);
  const int64_t limit = q.filter.limit;
  // One row more than the page tells whether another page follows.
  q.filter.limit = limit + 1;
  std::vector<store::ViewEntry> rows;
  try {
    rows = store::ViewLog(*opts_.store, q.filter);
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "view-log", e);
    return;
  }
  Json next = nullptr;
  if (static_cast<int64_t>(rows.size()) > limit) {
    rows.resize(static_cast<size_t>(limit));
    next = ViewLogCursor(rows.back());
  }
  Json items = Json::array();
  for (const auto& v : rows) {
    items.push_back({{"id", v.id},
                     {"grant_id", v.grant_id},
                     {"account_id", v.account_id},
                     {"did", v.did},
                     {"session", v.session},
                     {"start_ms", v.start_ms},
                     {"end_ms", v.end_ms > 0 ? Json(v.end_ms) : Json(nullptr)}});
  }
  httpserver::WriteJson(w, 200, {{"items", items}, {"next", next}});
}

}  // namespace tavrel::worker
