#include "platform/service_record.h"

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"

namespace tavrel::platform {

void WriteServiceRecord(const std::filesystem::path& data_dir, const ServiceRecord& r) {
  nlohmann::ordered_json j;
  j["name"] = r.name;
  j["system"] = r.system;
  if (!r.run_as.empty()) j["run_as"] = r.run_as;
  j["args"] = r.args ? nlohmann::ordered_json(*r.args) : nlohmann::ordered_json(nullptr);
  if (!r.exe.empty()) j["exe"] = r.exe;
  if (!r.manager.empty()) j["manager"] = r.manager;
  if (!r.launch.empty()) j["launch"] = r.launch;
  base::WriteFileAtomic(data_dir / "service.json", j.dump() + "\n");
}

std::optional<ServiceRecord> ReadServiceRecord(const std::filesystem::path& data_dir) {
  try {
    auto text = base::ReadFile(data_dir / "service.json");
    if (!text) return std::nullopt;
    json::Json j = json::Parse(*text);
    ServiceRecord r;
    r.name = j.value("name", "");
    r.system = j.value("system", false);
    r.run_as = j.value("run_as", "");
    if (j.contains("args") && !j["args"].is_null()) r.args = j["args"].get<std::vector<std::string>>();
    r.exe = j.value("exe", "");
    r.manager = j.value("manager", "");
    r.launch = j.value("launch", "");
    if (r.name.empty()) return std::nullopt;
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tavrel::platform
