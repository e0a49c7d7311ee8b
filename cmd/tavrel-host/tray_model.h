// The tray menu's texts and state, without the toolkit: the label table in
// English and Vietnamese, and what one status read makes of the status line
// and the pause item.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.h"

namespace tavrel::host {

// The label for key ("running", "running1", "stopped", "open", "code",
// "folder", "pause", "resume", "restart", "quit") in lang: Vietnamese when
// lang is exactly "vi", else English. An unknown key gives the key.
std::string TrayLabel(std::string_view key, std::string_view lang);

// The status line and the pause item after one read of the hub's status.
struct TrayView {
  std::string status;    // "Tavrelon running · 3 cameras", "Tavrelon is not running"
  bool running = false;  // the green dot, else the red one
  std::string pause;     // "Pause Recording" or "Resume Recording"
  bool pause_enabled = false;
  bool paused = false;
};

// status: the reply of GET /admin/v1/status, nothing when the call failed.
TrayView TrayViewFor(std::string_view lang, const std::optional<json::Json>& status);

}  // namespace tavrel::host
