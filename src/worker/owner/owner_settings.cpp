// GET and PUT /v1/owner: the owner's language tag and whether notifications
// leave people's names out.
#include "worker/owner/owner.h"

#include <regex>

#include "httpserver/reply.h"

namespace tavrel::worker {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

constexpr char kLocaleKey[] = "owner_locale";
constexpr char kHideNamesKey[] = "hide_names_in_notifications";

bool ValidLocale(const std::string& tag) {
  static const std::regex kPattern("^[A-Za-z]{2,3}(-[A-Za-z0-9]{2,8}){0,3}$");
  return std::regex_match(tag, kPattern);
}

}  // namespace

json::Json Owner::SettingsJson() {
  const std::string locale = opts_.store->Meta(kLocaleKey);
  return {{"locale", locale.empty() ? json::Json(nullptr) : json::Json(locale)},
          {kHideNamesKey, opts_.store->Meta(kHideNamesKey) == "true"}};
}

void Owner::HandleOwner(ResponseWriter& w, Request&) {
  json::Json settings;
  try {
    settings = SettingsJson();
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "owner", e);
    return;
  }
  httpserver::WriteJson(w, 200, settings);
}

void Owner::HandleOwnerPut(ResponseWriter& w, Request& r) {
  std::optional<std::string> locale;
  std::optional<bool> hide_names;
  if (!httpserver::Decode(w, r, [&](const json::Json& body) {
        json::ObjectReader reader(body);
        locale = reader.Optional<std::string>("locale");
        hide_names = reader.Optional<bool>(kHideNamesKey);
        reader.Finish();
      })) {
    return;
  }
  if (!locale && !hide_names) {
    httpserver::WriteError(w, 422, "invalid_request", "nothing to change");
    return;
  }
  if (locale && !ValidLocale(*locale)) {
    httpserver::WriteError(w, 422, "invalid_request", "locale must be a BCP 47 tag such as en or vi-VN");
    return;
  }
  json::Json settings;
  try {
    if (locale) opts_.store->SetMeta(kLocaleKey, *locale);
    if (hide_names) opts_.store->SetMeta(kHideNamesKey, *hide_names ? "true" : "false");
    settings = SettingsJson();
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "owner", e);
    return;
  }
  httpserver::WriteJson(w, 200, settings);
}

}  // namespace tavrel::worker
