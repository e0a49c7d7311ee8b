#include "worker/events/event_picture.h"

#include <gtest/gtest.h>

#include "analysis/pictures.h"
#include "base/files.h"
#include "store/events.h"
#include "testkit/tempdir.h"

namespace tavrel::worker {
namespace {

TEST(EventPictureTest, GivesTheSnapshotOrSaysTheFileDoesNotExist) {
  testkit::TempDir dir;
  const auto data = dir.path() / "data";
  auto store = store::Store::Open(data);
  // A file outside the event folders that a refused path must not reach.
  base::WriteFileAtomic(data / "secret.jpg", "not yours");
  analysis::WritePrivate(data, "events/2026/01/02/evt_a.jpg", base::AsBytes(std::string_view("\xff\xd8jpeg")));
  struct Case {
    const char* id;
    const char* snapshot;
    const char* bytes;  // null: fails "file does not exist"
  };
  const Case cases[] = {
      {"evt_0000000000000001", "events/2026/01/02/evt_a.jpg", "\xff\xd8jpeg"},
      {"evt_0000000000000002", "", nullptr},                                // no snapshot
      {"evt_0000000000000003", "events/2026/01/02/evt_gone.jpg", nullptr},  // missing file
      {"evt_0000000000000004", "secret.jpg", nullptr},                      // refused: outside events/
      {"evt_0000000000000005", "events/../secret.jpg", nullptr},            // refused: ".."
      {"evt_0000000000000006", (data / "secret.jpg").c_str(), nullptr},     // refused: absolute
  };
  for (const auto& c : cases) {
    store::PutEvent(
        *store, store::Event{.id = c.id, .kind = "lock_moved", .did = "cam1", .start_ms = 1, .snapshot = c.snapshot});
    if (c.bytes != nullptr) {
      const base::Bytes got = EventPicture(*store, data, c.id);
      EXPECT_EQ(std::string(got.begin(), got.end()), c.bytes) << c.id;
      continue;
    }
    try {
      EventPicture(*store, data, c.id);
      ADD_FAILURE() << c.id << " gave a picture";
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(kErrNoPictureFile)) << c.id << ": " << e.what();
      EXPECT_STREQ(e.what(), "file does not exist");
    }
  }
  try {
    EventPicture(*store, data, "evt_00000000000000ff");
    ADD_FAILURE() << "an unknown event gave a picture";
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(store::kErrNotFound)) << e.what();
  }
}

}  // namespace
}  // namespace tavrel::worker
