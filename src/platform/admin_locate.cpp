#include "platform/admin_locate.h"

#include "base/files.h"
#include "base/json.h"
#include "platform/admin_socket.h"

namespace tavrel::platform {
namespace {

// service.json is one short line; anything much larger is not ours.
constexpr size_t kRecordLimit = 64 * 1024;

// A unit name that is one plain path element.
bool PlainUnitName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == '@';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::vector<std::filesystem::path> AdminSocketPaths(const std::filesystem::path& data_dir,
                                                    const std::filesystem::path& system_root) {
  std::vector<std::filesystem::path> paths{AdminAddress(data_dir)};
  try {
    const auto text = base::ReadInside(data_dir, "service.json", kRecordLimit);
    if (!text) return paths;
    const json::Json record = json::Parse(*text);
    if (!record.is_object()) return paths;
    const auto system = record.find("system");
    const auto name = record.find("name");
    if (system == record.end() || !system->is_boolean() || !system->get<bool>()) return paths;
    if (name == record.end() || !name->is_string() || !PlainUnitName(name->get<std::string>())) return paths;
    auto unit = system_root / name->get<std::string>() / AdminSocketName(data_dir);
    if (unit != paths.front()) paths.push_back(std::move(unit));
  } catch (const std::exception&) {
    // A broken record names no second place.
  }
  return paths;
}

}  // namespace tavrel::platform
