#include "worker/hub/hub_log.h"

#include "base/log.h"
#include "store/recording.h"
#include "worker/admin/journal.h"
#include "worker/hub/errors.h"

namespace tavrel::worker {

void HubLog::SystemEvent(std::string_view kind, std::string_view did, std::string_view detail) const {
  try {
    store::AddSystemEvent(store_, {0, std::string(kind), std::string(did), clock_.NowMs(), std::string(detail)});
  } catch (const std::exception& e) {
    log::Warn("system event not stored", {{"kind", KindOf(e)}});
  }
}

void HubLog::JournalEntry(std::string_view action, std::string_view level, std::string_view via,
                          std::vector<std::string> detail) const {
  try {
    AppendJournal(data_dir_,
                  {clock_.NowMs(), std::string(action), std::string(level), std::string(via), std::move(detail)});
  } catch (const std::exception& e) {
    log::Error("admin journal not written", {{"kind", KindOf(e)}});
  }
}

}  // namespace tavrel::worker
