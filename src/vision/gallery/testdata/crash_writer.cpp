// A gallery writer for the crash test: opens the gallery in argv[1] and
// writes people, sample rows with their sealed files, groups and
// memberships, deleting every third person, until it is killed.
#include <cstdio>
#include <string>

#include "base/ids.h"
#include "vision/gallery/labels.h"
#include "vision/gallery/store.h"

using namespace tavrel;
using namespace tavrel::gallery;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto store = Store::Open(argv[1], base::Bytes(kKeyBytes, 7));
  std::printf("ready\n");
  std::fflush(stdout);
  for (int i = 0;; ++i) {
    Person p = store->CreatePerson("Person " + std::to_string(i), true);
    std::string smp = base::NewId("smp_");
    store->Update([&](Wtx& tx) {
      const BlobDir& blobs = store->blobs();
      std::string blob =
          blobs.Write(store->keys().blob(), base::Bytes(4096, 1), {labels::kSampleFile, smp, labels::kOriginal});
      tx.Undo([&blobs, blob] { blobs.Remove(blob); });
      std::string thumb =
          blobs.Write(store->keys().blob(), base::Bytes(512, 2), {labels::kSampleFile, smp, labels::kThumbnail});
      tx.Undo([&blobs, thumb] { blobs.Remove(thumb); });
      tx.Exec(
          "INSERT INTO samples (id, person_id, type, source, origin, status, content_mac, blob, thumb, size, "
          "created_at) VALUES (?, ?, 'face', 'upload', 'user', 'pending', x'00', ?, ?, 4096, 1)",
          smp, p.id, blob, thumb);
    });
    Group g = store->CreateGroupOf("Group " + std::to_string(i), "custom", true);
    store->AddToGroup(g.id, p.id);
    if (i % 3 == 2) store->DeletePerson(p.id);
    if (i % 5 == 4) store->DeleteGroup(g.id);
  }
}
