#include "worker/wipe.h"

#include "base/files.h"
#include "base/log.h"
#include "store/store.h"
#include "vision/gallery/export.h"
#include "worker/admin/journal.h"
#include "worker/hub/errors.h"
#include "worker/worker.h"

namespace tavrel::worker {

void MarkReset(const std::filesystem::path& data_dir, std::string_view via) {
  base::MakeOwnerOnlyDir(data_dir);
  base::WriteFileAtomic(data_dir / kResetMarker, via);
}

std::optional<std::string> PendingReset(const std::filesystem::path& data_dir) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(data_dir / kResetMarker, ec))) return std::nullopt;
  try {
    auto text = base::ReadFile(data_dir / kResetMarker);
    if (text && (*text == "admin" || *text == "cli" || *text == "api")) return *text;
  } catch (const std::exception&) {
    // The wipe goes ahead all the same; only its journal line says less.
  }
  return "api";
}

void FinishFactoryReset(const std::filesystem::path& data_dir, const std::filesystem::path& session_path,
                        std::string_view via) {
  try {
    store::Wipe(data_dir);
    // Exports a crash cut short hold pictures of people in the clear.
    gallery::SweepExports(data_dir);
    // Last, so a wipe that fails half way is tried again by the next start.
    std::error_code ec;
    std::filesystem::remove(data_dir / kResetMarker, ec);
    if (ec) throw Error("remove " + (data_dir / kResetMarker).string() + ": " + ec.message());
  } catch (const std::exception& e) {
    throw Error::Detailed(kErrResetIncomplete, std::string(": ") + e.what());
  }
  try {
    JournalFactoryReset(data_dir, via);
  } catch (const std::exception& e) {
    log::Error("admin journal not written", {{"kind", KindOf(e)}});
  }
  if (session_path != data_dir / "session.json") {
    std::error_code ec;
    std::filesystem::remove(session_path, ec);
  }
}

}  // namespace tavrel::worker
