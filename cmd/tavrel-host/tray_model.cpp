#include "tray_model.h"

#include <array>

#include "base/json.h"

namespace tavrel::host {
namespace {

struct Label {
  std::string_view key, en, vi;
};

constexpr std::array<Label, 10> kLabels{{
    {"running", "Tavrelon running · %d cameras", "Tavrelon đang chạy · %d camera"},
    {"running1", "Tavrelon running · 1 camera", "Tavrelon đang chạy · 1 camera"},
    {"stopped", "Tavrelon is not running", "Tavrelon không chạy"},
    {"open", "Open Tavrelon Host", "Mở Tavrelon Host"},
    {"code", "Pairing Code…", "Mã ghép nối…"},
    {"folder", "Open Video Folder", "Mở thư mục video"},
    {"pause", "Pause Recording", "Tạm dừng ghi hình"},
    {"resume", "Resume Recording", "Tiếp tục ghi hình"},
    {"restart", "Restart Service", "Khởi động lại dịch vụ"},
    {"quit", "Quit Tavrelon Host", "Thoát Tavrelon Host"},
}};

}  // namespace

std::string TrayLabel(std::string_view key, std::string_view lang) {
  for (const auto& l : kLabels) {
    if (l.key == key) return std::string(lang == "vi" ? l.vi : l.en);
  }
  return std::string(key);
}

TrayView TrayViewFor(std::string_view lang, const std::optional<json::Json>& status) {
  TrayView v;
  v.status = TrayLabel("stopped", lang);
  if (status) {
    int64_t online = 0;
    bool paused = false;
    // Fields of another type read as their zero value: the hub answered,
    // which is what the line reports.
    if (status->is_object()) {
      const auto cams = status->find("cameras");
      if (cams != status->end() && cams->is_object()) {
        if (auto o = cams->find("online"); o != cams->end() && o->is_number_integer()) online = o->get<int64_t>();
      }
      const auto rec = status->find("recording");
      if (rec != status->end() && rec->is_object()) {
        if (auto p = rec->find("paused"); p != rec->end() && p->is_boolean()) paused = p->get<bool>();
      }
    }
    v.running = true;
    if (online == 1) {
      v.status = TrayLabel("running1", lang);
    } else {
      v.status = TrayLabel("running", lang);
      v.status.replace(v.status.find("%d"), 2, std::to_string(online));
    }
    v.paused = paused;
    v.pause_enabled = true;
  }
  v.pause = TrayLabel(v.paused ? "resume" : "pause", lang);
  return v;
}

}  // namespace tavrel::host
