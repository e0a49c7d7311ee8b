// Test helpers of the host: a shell that records what the methods asked of
// it and answers dialogs from a script.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "api_error.h"
#include "base/json.h"
#include "shell.h"
#include "tray_model.h"

namespace tavrel::host {

// "ok" when fn returns, else the refusal's "code: message".
inline std::string CodeOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ApiError& e) {
    return e.code() + ": " + e.message();
  }
  return "ok";
}

// A file's permission bits, 0 when it is missing.
inline mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Children of this process that ended and were not reaped.
inline int Zombies() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (state == 'Z' && ppid == getpid()) ++n;
  }
  return n;
}

class RecordingShell : public Shell {
 public:
  std::string ChooseFolder() override { return folder; }
  std::string ChooseSaveFile(const std::string& proposed) override {
    std::lock_guard lock(mu);
    proposed_names.push_back(proposed);
    return save_path;
  }
  std::optional<Secret> AskPassword(const std::string& message) override {
    std::lock_guard lock(mu);
    prompts.push_back(message);
    if (!password) return std::nullopt;
    return Secret(*password);
  }
  void ShowWindow() override { Note("show"); }
  void HideWindow() override { Note("hide"); }
  void Emit(const std::string& name, const json::Json& payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(name, payload);
  }
  void ApplyTray(const TrayView& view) override {
    std::lock_guard lock(mu);
    trays.push_back(view);
  }
  void RefreshTrayLater() override { Note("refresh-tray"); }
  void RebuildTray() override { Note("rebuild-tray"); }
  // Writes the file's name into it, or fails while fail_snapshots is set.
  void Snapshot(const std::filesystem::path& file) override {
    std::lock_guard lock(mu);
    if (fail_snapshots) throw Error("no picture");
    std::ofstream(file) << file.filename().string();
    snapshots.push_back(file.filename().string());
  }
  void Quit() override { Note("quit"); }

  void Note(const std::string& what) {
    std::lock_guard lock(mu);
    calls.push_back(what);
  }

  std::mutex mu;
  std::string folder, save_path;
  std::optional<std::string> password;
  bool fail_snapshots = false;
  std::vector<std::string> prompts, proposed_names, calls, snapshots;
  std::vector<std::pair<std::string, json::Json>> events;
  std::vector<TrayView> trays;
};

}  // namespace tavrel::host
