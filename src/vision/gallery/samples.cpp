// Samples: adding (checked, sealed, fingerprinted), reading and deleting.
#include <array>

#include "base/ids.h"
#include "vision/gallery/labels.h"
#include "vision/gallery/queries.h"
#include "vision/gallery/store.h"

namespace tavrel::gallery {
namespace {

constexpr std::array<std::string_view, 7> kSources = {"tag",    "event",   "phone",  "camera",
                                                      "guided", "library", "relabel"};
// Bounds of a guided label's texts, in bytes.
constexpr size_t kMaxSession = 64, kMaxLabel = 32, kMaxView = 16;

template <class C>
bool OneOf(const C& values, std::string_view v) {
  return std::find(std::begin(values), std::end(values), v) != std::end(values);
}

}  // namespace

Sample Store::AddSample(const std::string& person_id, const Modality& type, std::span<const uint8_t> bytes,
                        const std::string& source, const std::string& origin_in,
                        const std::optional<GuidedLabel>& guided) {
  if (!OneOf(kModalities, type)) throw Invalid("modality");
  std::string origin = origin_in.empty() ? "user" : origin_in;
  if (origin != "user" && origin != "auto") throw Invalid("origin");
  if (!OneOf(kSources, source)) throw Invalid("source");
  if ((source == "guided" && !guided) || (guided && source != "guided" && source != "tag")) {
    throw Invalid("a guided sample needs its label, and only it");
  }
  if (guided && (guided->session.empty() || guided->session.size() > kMaxSession || guided->step < 1 ||
                 guided->label.size() > kMaxLabel || guided->view.size() > kMaxView)) {
    throw Invalid("guided label");
  }
  if (bytes.size() > kMaxSampleBytes) throw Error(kErrTooLarge);
  if (bytes.empty()) throw Invalid("empty sample");
  const std::string id = base::NewId("smp_");
  const base::Bytes mac = keys_->MacOf(labels::kContentMac, bytes);
  const int64_t now = Unix();
  const GuidedLabel label = guided.value_or(GuidedLabel{});
  Update([&](Wtx& tx) {
    PersonExists(tx.db(), person_id);
    std::string blob = blobs_.Write(keys_->blob(), bytes, {labels::kSampleFile, id, labels::kOriginal});
    tx.Undo([this, blob] { blobs_.Remove(blob); });
    // Not dirty: a pending sample changes nothing matching sees.
    tx.Exec(
        "INSERT INTO samples (id, person_id, type, source, origin, status, content_mac, blob, size, created_at, "
        "guided_session, guided_step, guided_label, guided_view) VALUES (?, ?, ?, ?, ?, 'pending', ?, ?, ?, ?, ?, ?, "
        "?, "
        "?)",
        id, person_id, type, source, origin, mac, blob, int64_t(bytes.size()), now, label.session, label.step,
        label.label, label.view);
  });
  return GetSample(id);
}

Sample Store::GetSample(const std::string& id) {
  Reader r = Read();
  return GetSampleRow(*r, id).sample;
}

std::vector<Sample> Store::ListSamples(const std::string& person_id, const std::string& type,
                                       const std::string& status) {
  Reader r = Read();
  PersonExists(*r, person_id);
  std::vector<Sample> out;
  for (auto& row : ListSampleRows(*r, person_id, type, status)) out.push_back(std::move(row.sample));
  return out;
}

base::Bytes Store::Original(const std::string& id) {
  SampleRow row = [&] {
    Reader r = Read();
    return GetSampleRow(*r, id);
  }();
  return blobs_.Read(keys_->blob(), row.blob, {labels::kSampleFile, id, labels::kOriginal});
}

base::Bytes Store::Thumb(const std::string& id) {
  SampleRow row = [&] {
    Reader r = Read();
    return GetSampleRow(*r, id);
  }();
  if (row.thumb.empty()) throw Error(kErrNotFound);
  return blobs_.Read(keys_->blob(), row.thumb, {labels::kSampleFile, id, labels::kThumbnail});
}

void Store::DeleteSampleTx(Wtx& tx, const SampleRow& row) {
  tx.Exec("DELETE FROM samples WHERE id = ?", row.sample.id);
  tx.After([this, blob = row.blob, thumb = row.thumb] {
    blobs_.Remove(blob);
    blobs_.Remove(thumb);
  });
}

void Store::DeleteSample(const std::string& id) {
  Update([&](Wtx& tx) {
    SampleRow row = GetSampleRow(tx.db(), id);
    DeleteSampleTx(tx, row);
    tx.MarkDirty();
    Refresh(tx, {row.sample.person_id});
  });
}

}  // namespace tavrel::gallery
