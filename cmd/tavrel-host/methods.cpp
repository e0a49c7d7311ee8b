#include "methods.h"

#include <functional>

#include "api_error.h"
#include "host.h"

namespace tavrel::host {
namespace {

// The decoded arguments of one call, read in order by the method's entry.
class Args {
 public:
  explicit Args(json::Json list) : list_(std::move(list)) {}
  std::string String(size_t i) const {
    if (!list_[i].is_string()) throw Bad();
    return list_[i].get<std::string>();
  }
  bool Bool(size_t i) const {
    if (!list_[i].is_boolean()) throw Bad();
    return list_[i].get<bool>();
  }
  std::vector<std::string> Strings(size_t i) const {
    if (!list_[i].is_array()) throw Bad();
    std::vector<std::string> out;
    for (const auto& v : list_[i]) {
      if (!v.is_string()) throw Bad();
      out.push_back(v.get<std::string>());
    }
    return out;
  }
  const json::Json& Object(size_t i) const {
    if (!list_[i].is_object()) throw Bad();
    return list_[i];
  }
  static ApiError Bad() { return InvalidRequest("bad arguments"); }

 private:
  json::Json list_;
};

ResetInput DecodeReset(const json::Json& o) {
  ResetInput in;
  for (const auto& [key, value] : o.items()) {
    if (key == "level" || key == "typed" || key == "reason") {
      if (!value.is_string()) throw Args::Bad();
      (key == "level" ? in.level : key == "typed" ? in.typed : in.reason) = value.get<std::string>();
    } else if (key == "xiaomi" || key == "cloud" || key == "keep_pinned") {
      // Absent and null both mean "not given".
      if (value.is_null()) continue;
      if (!value.is_boolean()) throw Args::Bad();
      (key == "xiaomi" ? in.xiaomi : key == "cloud" ? in.cloud : in.keep_pinned) = value.get<bool>();
    } else {
      throw Args::Bad();
    }
  }
  return in;
}

struct Method {
  std::string_view name;
  size_t argc;
  std::function<json::Json(Host&, const Args&)> run;
};

const json::Json kNothing = nullptr;

// Unit results are null; the page sees its call resolve.
const std::vector<Method>& Table() {
  static const std::vector<Method> table = {
      {"Info", 0, [](Host& h, const Args&) { return h.Info(); }},
      {"Overview", 0, [](Host& h, const Args&) { return h.Overview(); }},
      {"Journal", 0, [](Host& h, const Args&) { return h.Journal(); }},
      {"RecordingPaused", 0, [](Host& h, const Args&) { return json::Json(h.RecordingPaused()); }},
      {"Language", 0, [](Host& h, const Args&) { return json::Json(h.lang()); }},
      {"Pairing", 0, [](Host& h, const Args&) { return h.Pairing(); }},
      {"SetStorage", 1, [](Host& h, const Args& a) { return h.SetStorage(a.Object(0)); }},
      {"SetRecordingPaused", 1,
       [](Host& h, const Args& a) {
         h.SetRecordingPaused(a.Bool(0));
         return kNothing;
       }},
      {"SetGrantBlocked", 2,
       [](Host& h, const Args& a) {
         h.SetGrantBlocked(a.String(0), a.Bool(1));
         return kNothing;
       }},
      {"RemoveOwnerDevice", 1,
       [](Host& h, const Args& a) {
         h.RemoveOwnerDevice(a.String(0));
         return kNothing;
       }},
      {"SetAnnounce", 1,
       [](Host& h, const Args& a) {
         h.SetAnnounce(a.Bool(0));
         return kNothing;
       }},
      {"CheckUpdate", 0, [](Host& h, const Args&) { return h.CheckUpdate(); }},
      {"Audio", 0, [](Host& h, const Args&) { return h.Audio(); }},
      {"SetAudio", 1, [](Host& h, const Args& a) { return h.SetAudio(a.Object(0)); }},
      {"TestAudio", 1, [](Host& h, const Args& a) { return h.TestAudio(a.Object(0)); }},
      {"OpenSoundSettings", 1,
       [](Host& h, const Args& a) {
         h.OpenSoundSettings(a.String(0));
         return kNothing;
       }},
      {"Reset", 1, [](Host& h, const Args& a) { return h.Reset(DecodeReset(a.Object(0))); }},
      {"ChooseDataLocation", 0, [](Host& h, const Args&) { return json::Json(h.ChooseDataLocation()); }},
      {"MoveData", 1, [](Host& h, const Args& a) { return h.MoveData(a.String(0)); }},
      {"OpenFolder", 1,
       [](Host& h, const Args& a) {
         h.OpenFolder(a.String(0));
         return kNothing;
       }},
      {"StartAtLogin", 0, [](Host& h, const Args&) { return json::Json(h.StartAtLogin()); }},
      {"SetStartAtLogin", 1,
       [](Host& h, const Args& a) {
         h.SetStartAtLogin(a.Bool(0));
         return kNothing;
       }},
      {"RestartService", 0,
       [](Host& h, const Args&) {
         h.RestartService();
         return kNothing;
       }},
      {"ExportLogs", 0, [](Host& h, const Args&) { return json::Json(h.ExportLogs()); }},
      {"ShowWindow", 1,
       [](Host& h, const Args& a) {
         h.ShowWindow(a.String(0));
         return kNothing;
       }},
      {"HideWindow", 0,
       [](Host& h, const Args&) {
         h.HideWindow();
         return kNothing;
       }},
      {"AppLocation", 0,
       [](Host&, const Args&) {
         // Only a macOS install can sit in the wrong place.
         return json::Json{{"path", ""}, {"in_applications", true}, {"translocated", false}, {"can_move", false}};
       }},
      {"MoveToApplications", 0, [](Host&, const Args&) -> json::Json { throw InvalidRequest("nothing to move"); }},
      {"OpenSystemSettings", 1,
       [](Host& h, const Args& a) {
         h.OpenSystemSettings(a.String(0));
         return kNothing;
       }},
      {"SetupInfo", 0, [](Host& h, const Args&) { return h.SetupInfo(); }},
      {"SetLanguage", 1,
       [](Host& h, const Args& a) {
         h.SetLanguage(a.String(0));
         return kNothing;
       }},
      {"FinishSetup", 0,
       [](Host& h, const Args&) {
         h.FinishSetup();
         return kNothing;
       }},
      {"SystemCheck", 0, [](Host& h, const Args&) { return h.SystemCheck(); }},
      {"Components", 0, [](Host& h, const Args&) { return h.Components(); }},
      {"FetchComponents", 1,
       [](Host& h, const Args& a) {
         h.FetchComponents(a.Strings(0));
         return kNothing;
       }},
      {"PauseComponents", 0,
       [](Host& h, const Args&) {
         h.PauseComponents();
         return kNothing;
       }},
      {"Permissions", 0, [](Host& h, const Args&) { return h.Permissions(); }},
      {"PermissionAction", 2,
       [](Host& h, const Args& a) {
         h.PermissionAction(a.String(0), a.String(1));
         return kNothing;
       }},
      {"StartService", 0, [](Host& h, const Args&) { return h.StartService(); }},
  };
  return table;
}

const Method* Find(std::string_view name) {
  for (const auto& m : Table()) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> MethodNames() {
  std::vector<std::string> names;
  for (const auto& m : Table()) names.emplace_back(m.name);
  return names;
}

bool KnownMethod(std::string_view name) { return Find(name) != nullptr; }

json::Json CallMethod(Host& host, std::string_view name, std::string_view args_json) {
  const Method* m = Find(name);
  if (m == nullptr) throw InvalidRequest("unknown method");
  if (args_json.size() > kMaxArgsBytes) throw InvalidRequest("arguments too large");
  json::Json list;
  try {
    list = json::Parse(args_json);
  } catch (const std::exception&) {
    throw Args::Bad();
  }
  if (!list.is_array() || list.size() != m->argc) throw Args::Bad();
  return m->run(host, Args(std::move(list)));
}

}  // namespace tavrel::host
