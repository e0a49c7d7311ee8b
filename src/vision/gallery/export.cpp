// The person export, written by libzip to an owner-only file. Originals are
// read once to name their entry and again, one at a time, while libzip
// writes them, so memory holds at most one original however many there are.
#include "vision/gallery/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstring>
#include <deque>

#include <nlohmann/json.hpp>

#include "vision/gallery/labels.h"
#include "vision/gallery/store.h"
#include "vision/gallery/zip_dates.h"
#include "vision/gallery/zip_target.h"
#include "vision/skeleton/carrier.h"

namespace tavrel::gallery {
namespace {

constexpr char kExportFailed[] = "gallery: export failed";

// "smp_" and 16 lower-case hex digits: the only ids that become entry names.
bool SafeSampleId(std::string_view id) {
  if (id.size() != 20 || !id.starts_with("smp_")) return false;
  return std::all_of(id.begin() + 4, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// One original, read and opened when libzip opens the entry and dropped
// when it closes it. A read failure is kept to be thrown unchanged.
struct LazyOriginal {
  const BlobDir& blobs;
  const Sealer& sealer;
  std::string sample_id, blob;
  uint64_t size;
  std::exception_ptr& failure;
  base::Bytes data{};
  size_t pos = 0;
  zip_error_t error{};

  static zip_int64_t Call(void* state, void* out, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<LazyOriginal*>(state);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        try {
          s->data = s->blobs.Read(s->sealer, s->blob, {labels::kSampleFile, s->sample_id, labels::kOriginal});
          if (s->data.size() != s->size) throw Error("gallery: cannot read sample storage");
        } catch (...) {
          if (!s->failure) s->failure = std::current_exception();
          zip_error_set(&s->error, ZIP_ER_READ, 0);
          return -1;
        }
        s->pos = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        const size_t n = std::min<size_t>(len, s->data.size() - s->pos);
        std::memcpy(out, s->data.data() + s->pos, n);
        s->pos += n;
        return zip_int64_t(n);
      }
      case ZIP_SOURCE_CLOSE: base::Bytes().swap(s->data); return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(out);
        zip_stat_init(st);
        st->size = s->size;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(*st);
      }
      case ZIP_SOURCE_ERROR: return zip_error_to_data(&s->error, out, len);
      case ZIP_SOURCE_FREE:
        zip_error_fini(&s->error);
        delete s;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default: zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
  }
};

// The archive's file until Export hands it on.
struct FileGuard {
  int fd;
  ~FileGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// Adds one entry, Deflate. Takes the source.
void AddEntry(zip_t* za, const std::string& name, zip_source_t* src) {
  if (src == nullptr) throw Error(kExportFailed);
  const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(src);
    throw Error(kExportFailed);
  }
  if (zip_set_file_compression(za, zip_uint64_t(idx), ZIP_CM_DEFLATE, 0) != 0) throw Error(kExportFailed);
}

// Two-space indent and a newline, as every JSON file of the archive.
std::string JsonFile(const json::OrderedJson& j) {
  try {
    return j.dump(2) + "\n";
  } catch (const std::exception&) {
    throw Error(kExportFailed);
  }
}

// The record's keys in the order of its fields (the rest after them), as
// the archive's readers expect, rather than the sorted order of json::Json.
using KeyOrder = std::span<const std::string_view>;
constexpr std::string_view kPersonKeys[] = {"id", "name", "ready", "counts", "consent_at", "created_at"};
constexpr std::string_view kCountKeys[] = {"face", "body", "skeleton", "gait", "auto", "pending", "conflict"};
constexpr std::string_view kGroupKeys[] = {"id", "name", "kind", "alerts_as_known", "created_at"};
constexpr std::string_view kProfileKeys[] = {"ready",    "threshold", "face",           "body",
                                             "skeleton", "gait",      "similar_people", "suggestions"};
constexpr std::string_view kSampleKeys[] = {
    "id",       "person_id", "type",       "source",        "origin", "status",    "reason", "quality",   "pose",
    "lighting", "masked",    "expires_at", "conflict_with", "guided", "has_thumb", "size",   "created_at"};

json::OrderedJson Ordered(const json::Json& j, KeyOrder order) {
  json::OrderedJson out = json::OrderedJson::object();
  for (std::string_view k : order) {
    if (auto it = j.find(std::string(k)); it != j.end()) out[std::string(k)] = json::OrderedJson::parse(it->dump());
  }
  for (const auto& [k, v] : j.items()) {
    if (!out.contains(k)) out[k] = json::OrderedJson::parse(v.dump());
  }
  return out;
}

}  // namespace

ExportFile::~ExportFile() {
  if (fd_ >= 0) ::close(fd_);
}

void SweepExports(const std::filesystem::path& dir) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (!it->path().filename().string().starts_with(kExportPrefix)) continue;
    std::error_code rm;
    std::filesystem::remove_all(it->path(), rm);
  }
}

std::string FileExt(std::string_view b) {
  auto starts = [&](std::string_view p) { return b.size() >= p.size() && b.substr(0, p.size()) == p; };
  if (starts("\xFF\xD8\xFF")) return ".jpg";
  if (starts("\x89PNG\r\n\x1A\n")) return ".png";
  if (b.size() < 12 || b.substr(4, 4) != "ftyp") return ".bin";
  const std::string_view brand = b.substr(8, 4);
  if (brand == "qt  ") return ".mov";
  for (std::string_view heif : {"heic", "heix", "hevc", "mif1", "msf1"}) {
    if (brand == heif) return ".heic";
  }
  return ".mp4";
}

ExportFile Store::Export(const std::string& person_id, const std::filesystem::path& temp_dir) {
  const Person person = GetPerson(person_id);
  const std::vector<Group> groups = GroupsOf(person_id);
  const gallery::Profile profile = Profile(person_id);
  const std::vector<SampleRow> rows = [&] {
    Reader r = Read();
    return ListSampleRows(*r, person_id, "", "");
  }();

  // Nameless from the start: a crash mid-export leaves nothing to read.
  FileGuard file{NamelessFile(temp_dir)};
  zip_source_t* target = FileTarget(file.fd);
  if (target == nullptr) throw Error(kExportFailed);
  zip_error_t open_error;
  zip_error_init(&open_error);
  zip_t* za = zip_open_from_source(target, ZIP_CREATE | ZIP_TRUNCATE, &open_error);
  zip_error_fini(&open_error);
  if (za == nullptr) {
    zip_source_free(target);
    throw Error(kExportFailed);
  }
  std::exception_ptr read_failure;
  std::deque<std::string> texts;  // JSON entries, alive until the archive is written
  auto add_text = [&](const std::string& name, std::string text) {
    const std::string& t = texts.emplace_back(std::move(text));
    AddEntry(za, name, zip_source_buffer(za, t.data(), t.size(), 0));
  };
  json::OrderedJson samples = json::OrderedJson::array();
  try {
    for (const SampleRow& row : rows) {
      const Sample& s = row.sample;
      if (!SafeSampleId(s.id)) throw Error(kExportFailed);
      const base::Bytes original = blobs_.Read(keys_->blob(), row.blob, {labels::kSampleFile, s.id, labels::kOriginal});
      const std::string file =
          "samples/" + s.id + FileExt({reinterpret_cast<const char*>(original.data()), original.size()});
      auto* lazy = new LazyOriginal{blobs_, keys_->blob(), s.id, row.blob, original.size(), read_failure};
      zip_source_t* src = zip_source_function(za, &LazyOriginal::Call, lazy);
      if (src == nullptr) delete lazy;
      AddEntry(za, file, src);
      json::OrderedJson entry = Ordered(json::Json(s), kSampleKeys);
      entry["file"] = file;
      entry["model"] = {{"Name", s.model.name}, {"Version", s.model.version}};
      std::optional<skeleton::Record> rec;
      if (s.type == "skeleton") {
        try {
          rec = skeleton::Extract(original);
        } catch (const Error&) {
          // A picture without a readable record is exported without it.
        }
      }
      if (rec) {
        const std::string skeleton_file = "samples/" + s.id + ".skeleton.json";
        add_text(skeleton_file, JsonFile(skeleton::ToJsonValue(*rec)));
        entry["skeleton_file"] = skeleton_file;
      }
      samples.push_back(std::move(entry));
    }
    json::OrderedJson meta;
    meta["person"] = Ordered(json::Json(person), kPersonKeys);
    meta["person"]["counts"] = Ordered(json::Json(person.counts), kCountKeys);
    meta["groups"] = json::OrderedJson::array();
    for (const Group& g : groups) meta["groups"].push_back(Ordered(json::Json(g), kGroupKeys));
    meta["profile"] = Ordered(json::Json(profile), kProfileKeys);
    meta["samples"] = std::move(samples);
    add_text("metadata.json", JsonFile(meta));
  } catch (const json::Json::exception&) {
    zip_discard(za);
    throw Error(kExportFailed);
  } catch (...) {
    zip_discard(za);
    throw;
  }
  if (zip_close(za) != 0) {
    zip_discard(za);
    if (read_failure) std::rethrow_exception(read_failure);
    throw Error(kExportFailed);
  }
  struct stat st {};
  if (!ZeroDosTimes(file.fd) || ::fstat(file.fd, &st) != 0) throw Error(kExportFailed);
  return ExportFile(std::exchange(file.fd, -1), st.st_size);
}

}  // namespace tavrel::gallery
