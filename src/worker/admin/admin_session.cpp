// POST /admin/v1/accounts/{provider}/session and /admin/v1/xiaomi/session:
// a Mi Home session the console signed in with, handed to the worker.
#include "base/log.h"
#include "httpserver/reply.h"
#include "provider/provider.h"
#include "worker/admin/admin.h"
#include "worker/hub/config.h"
#include "worker/hub/errors.h"
#include "worker/hub/routes.h"

namespace tavrel::worker {

using httpserver::Request;
using httpserver::ResponseWriter;

// A pass token is a few hundred bytes; anything longer is no token.
constexpr size_t kMaxPassToken = 4'096;

void Admin::HandleAdminSession(ResponseWriter& w, Request& r) {
  provider::Session session;
  if (!httpserver::Decode(w, r, [&](const json::Json& body) {
        json::ObjectReader reader(body);
        session.user_id = reader.Optional<std::string>("user_id").value_or("");
        session.pass_token = reader.Optional<std::string>("pass_token").value_or("");
        reader.Finish();
      })) {
    return;
  }
  if (session.user_id.empty() || session.pass_token.empty() || session.pass_token.size() > kMaxPassToken) {
    httpserver::WriteError(w, 422, "invalid_request", "user_id and pass_token are required");
    return;
  }
  const std::string prov = r.PathValue("provider");
  if (!prov.empty() && prov != "mihome") {
    httpserver::WriteError(w, 404, "not_found", "no such provider with a session to import");
    return;
  }
  auto* keeper = dynamic_cast<provider::SessionKeeper*>(opts_.mihome());
  if (keeper == nullptr) {
    // This build's Mi Home place holder cannot check a session.
    Unsupported(w, r);
    return;
  }
  try {
    keeper->ImportSession(session);
  } catch (const Error& e) {
    if (!e.Is(provider::kErrAccountOrPassword)) {
      httpserver::InternalError(w, "accounts", e);
      return;
    }
    httpserver::WriteError(w, 401, "wrong_credentials", "Mi Home did not accept the session");
    return;
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "accounts", e);
    return;
  }
  opts_.refresh_cameras_later();
  httpserver::WriteJson(w, 200, {{"user_id", keeper->CurrentSession().user_id}});
}

}  // namespace tavrel::worker
