#include "host_state.h"

#include "base/files.h"
#include "base/json.h"

namespace tavrel::host {

// A settings file larger than this is not ours.
constexpr size_t kHostStateLimit = 64 * 1024;

HostState ReadHostState(const std::filesystem::path& support) {
  HostState st;
  try {
    auto text = base::ReadInside(support, "host.json", kHostStateLimit);
    if (!text) return st;
    const json::Json j = json::Parse(*text);
    if (!j.is_object()) return st;
    if (auto it = j.find("setup_done"); it != j.end() && it->is_boolean()) st.setup_done = it->get<bool>();
    if (auto it = j.find("lang"); it != j.end() && it->is_string()) {
      const std::string lang = it->get<std::string>();
      if (lang == "en" || lang == "vi") st.lang = lang;
    }
  } catch (const std::exception&) {
    return {};
  }
  return st;
}

void WriteHostState(const std::filesystem::path& support, const HostState& st) {
  nlohmann::ordered_json j;
  j["setup_done"] = st.setup_done;
  if (!st.lang.empty()) j["lang"] = st.lang;
  base::MakeOwnerOnlyDir(support);
  base::WriteFileAtomic(support / "host.json", j.dump() + "\n", {.unique_temp = true});
}

}  // namespace tavrel::host
