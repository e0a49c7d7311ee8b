#include "worker/events/event_picture.h"

#include "analysis/pictures.h"
#include "base/files.h"
#include "store/events.h"

namespace tavrel::worker {

base::Bytes EventPicture(store::Store& s, const std::filesystem::path& data_dir, std::string_view event_id) {
  const store::Event row = store::GetEvent(s, event_id);
  // A refused path reads as a missing file: nothing outside the event
  // folders is ever opened.
  const std::optional<std::filesystem::path> path = analysis::SnapshotPath(data_dir, row.snapshot);
  if (!path) throw Error(kErrNoPictureFile);
  std::optional<std::string> data = base::ReadFile(*path);
  if (!data) throw Error(kErrNoPictureFile);
  return base::Bytes(data->begin(), data->end());
}

}  // namespace tavrel::worker
