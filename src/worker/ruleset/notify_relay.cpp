// Messages a phone relays from a notification through the cloud link.
#include <regex>

#include "base/log.h"
#include "sharing/viewer.h"
#include "worker/hub/localviewer.h"
#include "worker/ruleset/notify.h"

namespace tavrel::worker {
namespace {

constexpr int64_t kDefaultMuteMinutes = 60;

cloud::AccessError Forbidden() { return {"forbidden", "the signature does not hold"}; }
cloud::AccessError Invalid() { return {"invalid_request", "the message is not one this mini PC takes"}; }
cloud::AccessError NotFound() { return {"not_found", "no such alert or camera"}; }

void Refused(std::string_view reason) { log::Warn("relayed message refused", {{"reason", reason}}); }

bool AccountOK(const std::string& s) {
  static const std::regex re("^[A-Za-z0-9_-]{1,128}$");
  return std::regex_match(s, re);
}

}  // namespace

std::optional<std::pair<NotifyCaller, base::Bytes>> Notify::RelayCaller(const std::string& account) {
  const std::string linked = opts_.cloud_account ? opts_.cloud_account() : "";
  if (!linked.empty() && account == linked) {
    auto key = opts_.owner->Account();
    if (!key || key->key.empty()) return std::nullopt;
    return std::make_pair(NotifyCaller{true, "", nullptr}, key->key);
  }
  auto views = UsableGrants(opts_.viewers, *opts_.owner, opts_.worker_id, account, "relay");
  for (auto it = views.rbegin(); it != views.rend(); ++it) {
    const auto& g = (*it)->Current();
    if (g.account_id != account || (!(*it)->Has("notify") && !(*it)->Has("alerts"))) continue;
    return std::make_pair(NotifyCaller{false, account, *it}, g.account_key);
  }
  return std::nullopt;
}

void Notify::Relay(const cloud::RelayMessage& m) {
  if (m.msg.empty() || m.msg.size() > kMaxRelayMsgBytes || m.sig.empty() || !AccountOK(m.account_id)) throw Invalid();
  RelayMsg msg;
  try {
    msg = DecodeRelayMsg(m.msg);
  } catch (const std::exception&) {
    throw Invalid();
  }
  if (msg.worker_id != opts_.worker_id) throw Invalid();

  const int64_t now = clock_.NowMs();
  auto caller = RelayCaller(m.account_id);
  if (!caller) {
    Refused("no_key");
    throw Forbidden();
  }
  try {
    if (sharing::ParseViewerSig(m.sig).unix_s != msg.ts) throw Error("worker: signature time is not ts");
    sharing::CheckViewerSig(m.sig, caller->second, now,
                            [&](int64_t) { return RelaySignedText(opts_.worker_id, m.account_id, m.msg); });
  } catch (const std::exception&) {
    Refused("signature");
    throw Forbidden();
  }
  // The signature holds while the hub's second is within the window of ts.
  const int64_t until = (msg.ts + sharing::kViewerSigWindowS + 1) * 1000 - 1;
  if (!nonces_.Fresh(m.account_id + "/" + msg.nonce, until, now)) {
    Refused("replay");
    throw Forbidden();
  }

  const NotifyCaller& who = caller->first;
  json::Json by = who.owner ? json::Json{{"role", "owner"}, {"via", "notification"}}
                            : json::Json{{"role", "shared"}, {"account_id", who.account}, {"via", "notification"}};
  if (NotifyDeviceIdOK(m.device_id)) by["device_id"] = m.device_id;
  const int64_t minutes = msg.minutes.value_or(0);
  try {
    if (msg.op == "ack" && msg.id && !msg.did && minutes == 0) {
      AckAlert(*msg.id, who, by, "");
      return;
    }
    const bool mute = msg.op == "mute" && (minutes == 0 || (minutes >= 5 && minutes <= 1440));
    const bool unmute = msg.op == "unmute" && minutes == 0;
    if ((mute || unmute) && !msg.id && msg.did) {
      if (!CameraVisible(*msg.did, who)) throw NotFound();
      const int64_t m_minutes = mute ? (minutes == 0 ? kDefaultMuteMinutes : minutes) : 0;
      MuteCamera(who, *msg.did, m_minutes);
      log::Info("camera muted from a notification", {{"minutes", m_minutes}, {"owner", who.owner}});
      return;
    }
  } catch (const cloud::AccessError&) {
    throw;
  } catch (const std::exception& e) {
    if (IsSentinel(e, kErrNoSuchAlert)) throw NotFound();
    throw Invalid();
  }
  throw Invalid();
}

}  // namespace tavrel::worker
