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

// Throws what AddSample throws for the sample before it looks at the person.
void CheckNew(const NewSample& n, const std::string& source, const std::string& origin) {
  if (!OneOf(kModalities, n.type)) throw Invalid("modality");
  if (origin != "user" && origin != "auto") throw Invalid("origin");
  if (!OneOf(kSources, source)) throw Invalid("source");
  const std::optional<GuidedLabel>& guided = n.guided;
  if ((source == "guided" && !guided) || (guided && source != "guided" && source != "tag")) {
    throw Invalid("a guided sample needs its label, and only it");
  }
  if (guided && (guided->session.empty() || guided->session.size() > kMaxSession || guided->step < 1 ||
                 guided->label.size() > kMaxLabel || guided->view.size() > kMaxView)) {
    throw Invalid("guided label");
  }
  if (n.bytes.size() > kMaxSampleBytes) throw Error(kErrTooLarge);
  if (n.bytes.empty()) throw Invalid("empty sample");
}

}  // namespace

Sample Store::AddSample(const std::string& person_id, const Modality& type, std::span<const uint8_t> bytes,
                        const std::string& source, const std::string& origin,
                        const std::optional<GuidedLabel>& guided) {
  const NewSample one{.type = type, .bytes = bytes, .guided = guided};
  AddedSample added = std::move(AddSamples(person_id, {&one, 1}, source, origin).front());
  if (added.error) std::rethrow_exception(added.error);
  return std::move(*added.sample);
}

std::vector<AddedSample> Store::AddSamples(const std::string& person_id, std::span<const NewSample> samples,
                                           const std::string& source, const std::string& origin_in) {
  std::vector<AddedSample> out(samples.size());
  const std::string origin = origin_in.empty() ? "user" : origin_in;
  struct Row {
    size_t at;  // in samples
    std::string id;
    base::Bytes mac;
    std::string blob;
  };
  std::vector<Row> rows;
  std::vector<base::Bytes> sealed;
  for (size_t i = 0; i < samples.size(); ++i) {
    try {
      CheckNew(samples[i], source, origin);
    } catch (...) {
      out[i].error = std::current_exception();
      continue;
    }
    rows.push_back(
        {.at = i, .id = base::NewId("smp_"), .mac = keys_->MacOf(labels::kContentMac, samples[i].bytes), .blob = {}});
  }
  // Every sample that passed its checks fails with the batch.
  const auto fail_all = [&](const std::exception_ptr& e) {
    for (const Row& r : rows) out[r.at].error = e;
    rows.clear();
  };
  if (rows.empty()) return out;
  try {
    // An unknown person costs no file; the transaction looks again. The
    // reader is let go before the files are written.
    PersonExists(*Read(), person_id);
    for (const Row& row : rows)
      sealed.push_back(keys_->blob().Seal(samples[row.at].bytes, {labels::kSampleFile, row.id, labels::kOriginal}));
    const std::vector<std::string> names = blobs_.WriteSealed(sealed);
    for (size_t k = 0; k < rows.size(); ++k) rows[k].blob = names[k];
  } catch (...) {
    fail_all(std::current_exception());
    return out;
  }
  std::erase_if(rows, [&](const Row& row) {
    if (!row.blob.empty()) return false;
    out[row.at].error = std::make_exception_ptr(Error(kErrWriteStorage));
    return true;
  });
  if (rows.empty()) return out;
  const int64_t now = Unix();
  try {
    Update([&](Wtx& tx) {
      tx.Undo([this, &rows] {
        for (const Row& row : rows) blobs_.Remove(row.blob);
      });
      PersonExists(tx.db(), person_id);
      for (const Row& row : rows) {
        const NewSample& n = samples[row.at];
        const GuidedLabel label = n.guided.value_or(GuidedLabel{});
        // Not dirty: a pending sample changes nothing matching sees.
        tx.Exec(
            "INSERT INTO samples (id, person_id, type, source, origin, status, content_mac, blob, size, created_at, "
            "guided_session, guided_step, guided_label, guided_view) VALUES (?, ?, ?, ?, ?, 'pending', ?, ?, ?, ?, "
            "?, ?, ?, ?)",
            row.id, person_id, n.type, source, origin, row.mac, row.blob, int64_t(n.bytes.size()), now, label.session,
            label.step, label.label, label.view);
      }
    });
  } catch (...) {
    fail_all(std::current_exception());
    return out;
  }
  for (const Row& row : rows) {
    try {
      out[row.at].sample = GetSample(row.id);
    } catch (...) {
      out[row.at].error = std::current_exception();
    }
  }
  return out;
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
