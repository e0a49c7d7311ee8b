#include "vision/models/fetch.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "httpclient/request.h"
#include "vision/models/fp16.h"
#include "vision/models/sha256.h"

namespace tavrel::vision::models {
namespace {

namespace fs = std::filesystem;

constexpr size_t kPiece = 1 << 20;
constexpr int64_t kMaxMember = int64_t{512} << 20;
constexpr long kMaxExchangeSeconds = 30 * 60;
// Publishers answer from a mirror or CDN behind a redirect or two.
constexpr int kMaxRedirects = 10;

// A failure the user fixes outside the hub (converting a model): collected,
// and the fetch goes on.
class NoPublishedOnnx : public Error {
 public:
  explicit NoPublishedOnnx(const std::string& message) : Error(message, "models") {}
};

[[noreturn]] void Fail(const std::string& text) { throw Error(text, "models"); }

// A file removed when this goes out of scope, unless released.
class TempFile {
 public:
  // Creates dir/<prefix>XXXXXX exclusively (mode 0600).
  TempFile(const fs::path& dir, const std::string& prefix) {
    std::string tmpl = (dir / (prefix + "XXXXXX")).string();
    const int fd = mkstemp(tmpl.data());
    if (fd < 0) Fail(fmt::format("create temporary file in {}: {}", dir.string(), std::strerror(errno)));
    file_ = fdopen(fd, "wb");
    path_ = tmpl;
  }
  ~TempFile() {
    Close();
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  void Write(std::string_view data) {
    if (std::fwrite(data.data(), 1, data.size(), file_) != data.size()) Fail(fmt::format("write {}: {}", path_, std::strerror(errno)));
  }
  void Close() {
    if (file_ && std::fclose(file_) != 0) {
      file_ = nullptr;
      Fail(fmt::format("close {}: {}", path_, std::strerror(errno)));
    }
    file_ = nullptr;
  }
  // Moves the file to target; it is no longer removed here.
  void RenameTo(const fs::path& target) {
    Close();
    fs::rename(path_, target);
    path_.clear();
  }
  // Hands the file to the caller, who removes it.
  std::string Release() {
    Close();
    return std::exchange(path_, {});
  }
  const std::string& path() const { return path_; }

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
};

void MakeReadable(const fs::path& path) {
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

void WriteSidecar(const fs::path& target, const std::string& want) {
  const fs::path sidecar = target.string() + ".sha256";
  base::WriteFileAtomic(sidecar, want + "\n");
  MakeReadable(sidecar);
}

bool Verified(const fs::path& target, const std::string& want) {
  std::error_code ec;
  auto text = base::ReadFile(target.string() + ".sha256");
  if (!text || !fs::exists(target, ec)) return false;
  const std::string_view digest = base::Trim(*text);
  return !digest.empty() && digest == want;
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One GET of an asset into a temporary file, checked against the pinned
// size and digest.
class Download {
 public:
  Download(const Asset& asset, const fs::path& dir, const FetchOptions& opt)
      : asset_(asset), opt_(opt), file_(dir, ".download-") {}

  // The checked file's path; the caller owns and removes it.
  std::string Run() {
    const std::string what = "GET " + asset_.url;
    httpclient::Request req;
    req.url = asset_.url;
    req.operation = what;
    req.protocols = httpclient::Protocols::kHttpOrHttps;
    req.max_redirects = kMaxRedirects;
    req.timeout = std::chrono::seconds(kMaxExchangeSeconds);
    req.stop = opt_.stop;
    req.stall = opt_.stall;
    req.body_of_200_only = true;
    // Read at most one byte past the pinned size: enough to see it is wrong.
    req.max_reply = static_cast<size_t>(asset_.size) + 1;
    req.sink = [this](std::string_view body) { Take(body); };
    httpclient::Reply reply;
    try {
      reply = httpclient::Send(req);
    } catch (const httpclient::TransportError& e) {
      if (opt_.stop.stop_requested()) Fail(what + ": canceled");
      // As an Error it keeps what the network did (httpclient's sentinels).
      throw Error(e);
    }
    if (reply.status != 200) Fail(fmt::format("{}: {}", what, reply.status_line));
    const std::string digest = hash_.Hex();
    if (digest != asset_.sha256 || count_ != asset_.size) {
      Fail(fmt::format("checksum mismatch: got {} ({} bytes), want {} ({} bytes)", digest, count_, asset_.sha256,
                       asset_.size));
    }
    return file_.Release();
  }

 private:
  void Take(std::string_view body) {
    while (!body.empty()) {
      const std::string_view piece = body.substr(0, kPiece);
      hash_.Update(piece);
      file_.Write(piece);
      count_ += static_cast<int64_t>(piece.size());
      if (opt_.progress) opt_.progress(count_, asset_.size, asset_);
      body.remove_prefix(piece.size());
    }
  }

  const Asset& asset_;
  const FetchOptions& opt_;
  TempFile file_;
  Sha256 hash_;
  int64_t count_ = 0;
};

void ExtractMember(const std::string& archive, const Asset& asset, const fs::path& target) {
  int zerr = 0;
  std::unique_ptr<zip_t, void (*)(zip_t*)> za(zip_open(archive.c_str(), ZIP_RDONLY, &zerr), zip_discard);
  if (!za) {
    zip_error_t err;
    zip_error_init_with_code(&err, zerr);
    const std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    Fail("open archive: " + text);
  }
  const zip_int64_t entries = zip_get_num_entries(za.get(), 0);
  zip_int64_t index = -1;
  for (zip_int64_t i = 0; i < entries && index < 0; ++i) {
    const char* name = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name && asset.member == name) index = i;
  }
  if (index < 0) Fail("archive has no entry " + asset.member);
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> entry(zip_fopen_index(za.get(), static_cast<zip_uint64_t>(index), 0),
                                                          zip_fclose);
  if (!entry) Fail(fmt::format("archive entry {}: {}", asset.member, zip_strerror(za.get())));
  TempFile out(target.parent_path(), ".extract-");
  Sha256 hash;
  std::string buf(kPiece, '\0');
  int64_t copied = 0;
  while (copied < kMaxMember) {
    const auto want = static_cast<zip_uint64_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), kMaxMember - copied));
    const zip_int64_t got = zip_fread(entry.get(), buf.data(), want);
    if (got < 0) Fail(fmt::format("archive entry {}: {}", asset.member, zip_file_strerror(entry.get())));
    if (got == 0) break;
    const std::string_view piece(buf.data(), static_cast<size_t>(got));
    hash.Update(piece);
    out.Write(piece);
    copied += got;
  }
  out.Close();
  const std::string digest = hash.Hex();
  if (!asset.member_sha256.empty() && digest != asset.member_sha256) {
    Fail(fmt::format("archive entry {}: SHA-256 {}, want {}", asset.member, digest, asset.member_sha256));
  }
  out.RenameTo(target);
}

class Run {
 public:
  Run(const std::vector<Asset>& catalog, const fs::path& dir, const FetchOptions& opt)
      : catalog_(catalog), dir_(dir), opt_(opt) {}
  ~Run() {
    for (const auto& [url, path] : archives_) {
      std::error_code ec;
      fs::remove(path, ec);
    }
  }

  void One(const Asset& asset) {
    const fs::path target = dir_ / asset.file;
    if (Verified(target, asset.Want())) return;
    if (!asset.fp16_of.empty()) return MakeFP16(asset, target);
    if (!asset.convert.empty()) return CheckConverted(asset, target);

    std::string path;
    if (auto it = archives_.find(asset.url); it != archives_.end()) {
      path = it->second;
    } else {
      path = Download(asset, dir_, opt_).Run();
      if (!asset.member.empty()) archives_[asset.url] = path;
    }
    if (asset.member.empty()) {
      struct RemoveUnlessMoved {
        const std::string& path;
        ~RemoveUnlessMoved() {
          std::error_code ec;
          fs::remove(path, ec);
        }
      } plain{path};
      fs::rename(path, target);
    } else {
      ExtractMember(path, asset, target);
    }
    MakeReadable(target);
    WriteSidecar(target, asset.Want());
  }

 private:
  void MakeFP16(const Asset& asset, const fs::path& target) {
    auto source = std::find_if(catalog_.begin(), catalog_.end(), [&](const Asset& a) { return a.name == asset.fp16_of; });
    if (source == catalog_.end()) Fail(fmt::format("unknown source asset {:?}", asset.fp16_of));
    try {
      One(*source);
    } catch (const std::exception& e) {
      throw Wrap(source->name, e);
    }
    const auto bytes = base::ReadFile(dir_ / source->file);
    if (!bytes) Fail(fmt::format("read {}: no such file", (dir_ / source->file).string()));
    if (const std::string digest = Sha256::Of(*bytes); digest != source->Want()) {
      Fail(fmt::format("{} has SHA-256 {}, want {}", source->file, digest, source->Want()));
    }
    const std::string converted = ConvertFP16(*bytes);
    const std::string digest = Sha256::Of(converted);
    if (digest != asset.sha256 || static_cast<int64_t>(converted.size()) != asset.size) {
      Fail(fmt::format("float16 conversion gave {} bytes with SHA-256 {}, want {} bytes {}", converted.size(), digest,
                       asset.size, asset.sha256));
    }
    const fs::path part = target.string() + ".part";
    try {
      base::WriteFileAtomic(part, converted);
      MakeReadable(part);
      fs::rename(part, target);
    } catch (...) {
      std::error_code ec;
      fs::remove(part, ec);
      throw;
    }
    if (opt_.progress) opt_.progress(asset.size, asset.size, asset);
    WriteSidecar(target, asset.sha256);
  }

  void CheckConverted(const Asset& asset, const fs::path& target) {
    const auto bytes = base::ReadFile(target);
    if (!bytes) {
      // Each placeholder of the catalog's text is replaced once: the
      // directory's own name may hold "{dir}" too.
      std::string command = asset.convert;
      const std::string quoted = ShellQuote(dir_.string());
      for (size_t at = 0; (at = command.find("{dir}", at)) != std::string::npos; at += quoted.size()) {
        command.replace(at, 5, quoted);
      }
      throw NoPublishedOnnx(fmt::format(
          "no published ONNX file: run `python3.12 -m venv venv && venv/bin/pip install -r "
          "vision/models/convert/requirements.txt && venv/bin/python -I vision/models/convert/convert {}`, then fetch again",
          command));
    }
    if (const std::string digest = Sha256::Of(*bytes); digest != asset.sha256) {
      Fail(fmt::format("{} has SHA-256 {}, want {} (convert again with the pinned versions)", target.string(), digest,
                       asset.sha256));
    }
    WriteSidecar(target, asset.sha256);
  }

  const std::vector<Asset>& catalog_;
  const fs::path dir_;
  const FetchOptions& opt_;
  std::map<std::string, std::string> archives_;  // download address -> temporary file
};

}  // namespace

std::vector<Asset> SelectAssets(const std::vector<Asset>& catalog, const std::vector<std::string>& names) {
  std::vector<Asset> chosen;
  if (names.empty() || (names.size() == 1 && names[0] == "all")) {
    const bool all = !names.empty();
    for (const Asset& a : catalog)
      if (all || !a.optional) chosen.push_back(a);
    return chosen;
  }
  for (const std::string& name : names) {
    auto it = std::find_if(catalog.begin(), catalog.end(), [&](const Asset& a) { return a.name == name; });
    if (it == catalog.end()) Fail(fmt::format("models: unknown asset {:?}", name));
    chosen.push_back(*it);
  }
  return chosen;
}

void FetchFrom(const std::vector<Asset>& catalog, const std::string& dir, const std::vector<std::string>& names,
               const FetchOptions& opt) {
  std::error_code ec;
  if (fs::create_directories(dir, ec)) {
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec, ec);
  }
  if (ec) Fail(fmt::format("models: create {}: {}", dir, ec.message()));
  const std::vector<Asset> chosen = SelectAssets(catalog, names);

  const bool whole = names.empty() || names == std::vector<std::string>{"all"};
  const char* ort_lib = std::getenv("TAVREL_ORT_LIB");
  std::string note;
  try {
    RuntimeAsset();
  } catch (const Error& e) {
    if (whole && (ort_lib == nullptr || *ort_lib == '\0')) note = std::string("note: ") + e.what() + "\n";
  }
  struct Note {
    const std::string& text;
    std::ostream& out;
    ~Note() {
      if (!text.empty()) out << text;
    }
  } note_at_end{note, opt.notes ? *opt.notes : std::cerr};

  Run run(catalog, dir, opt);
  std::vector<std::string> collected;
  for (const Asset& asset : chosen) {
    try {
      run.One(asset);
    } catch (const NoPublishedOnnx& e) {
      collected.push_back(fmt::format("models: {}: {}", asset.name, e.what()));
    } catch (const std::exception& e) {
      throw Wrap(fmt::format("models: {}", asset.name), e);
    }
  }
  if (!collected.empty()) Fail(fmt::format("{}", fmt::join(collected, "\n")));
}

void Fetch(const std::string& dir, const std::vector<std::string>& names, const FetchOptions& opt) {
  FetchFrom(Catalog(), dir, names, opt);
}

}  // namespace tavrel::vision::models
