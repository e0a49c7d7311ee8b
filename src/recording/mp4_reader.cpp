#include "recording/mp4_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "base/big_endian.h"
#include "base/error.h"
#include "recording/errors.h"
#include "recording/fd_file.h"

namespace tavrel::recording {
namespace {

constexpr uint64_t kSince1904 = 2082844800;
constexpr uint64_t kNtpUnixMs = 2208988800000;
constexpr size_t kMaxPrftRead = 64;

[[noreturn]] void NotRecording() { throw Error(kErrNotRecording); }

base::Bytes ReadExactly(ByteSource& source, uint64_t offset, uint64_t size) {
  base::Bytes out(size);
  if (source.ReadAt(offset, out) != size) NotRecording();
  return out;
}

}  // namespace

std::optional<BoxHeader> NextBox(ByteSource& source, uint64_t offset, uint64_t limit) {
  if (offset > limit || limit - offset < 8) return std::nullopt;
  uint8_t head[16];
  if (source.ReadAt(offset, std::span(head, 8)) != 8) return std::nullopt;
  BoxHeader box;
  box.offset = offset;
  box.type.assign(reinterpret_cast<const char*>(head + 4), 4);
  uint64_t size = base::Get32(head);
  box.header = 8;
  if (size == 0) {
    size = limit - offset;
  } else if (size == 1) {
    if (limit - offset < 16 || source.ReadAt(offset + 8, std::span(head + 8, 8)) != 8) return std::nullopt;
    size = base::Get64(head + 8);
    box.header = 16;
  }
  if (size < box.header || size > limit - offset) return std::nullopt;
  box.size = size;
  return box;
}

std::map<std::string, std::span<const uint8_t>, std::less<>> Children(std::span<const uint8_t> payload) {
  std::map<std::string, std::span<const uint8_t>, std::less<>> out;
  size_t at = 0;
  while (payload.size() - at >= 8) {
    uint32_t size = base::Get32(payload.data() + at);
    if (size < 8 || size > payload.size() - at) break;
    out.emplace(std::string(reinterpret_cast<const char*>(payload.data() + at + 4), 4), payload.subspan(at + 8, size - 8));
    at += size;
  }
  return out;
}

std::optional<std::span<const uint8_t>> Path(std::span<const uint8_t> payload,
                                             std::initializer_list<std::string_view> types) {
  for (std::string_view type : types) {
    auto children = Children(payload);
    auto it = children.find(type);
    if (it == children.end()) return std::nullopt;
    payload = it->second;
  }
  return payload;
}

void ParseMoov(std::span<const uint8_t> payload, FileInfo& info) {
  auto children = Children(payload);
  if (auto mvhd = children.find("mvhd"); mvhd != children.end() && mvhd->second.size() >= 12 && mvhd->second[0] == 1) {
    uint64_t created = base::Get64(mvhd->second.data() + 4);
    // Times before 1970, or too late for milliseconds in 64 bits, are as absent.
    const uint64_t unix_s = created - kSince1904;
    if (created > kSince1904 && unix_s <= uint64_t(std::numeric_limits<int64_t>::max() / 1000)) {
      info.created_ms = static_cast<int64_t>(unix_s) * 1000;
    }
  }
  auto stsd = Path(payload, {"trak", "mdia", "minf", "stbl", "stsd"});
  if (!stsd || stsd->size() < 16) NotRecording();
  std::span<const uint8_t> entry = stsd->subspan(8);
  uint32_t entry_size = base::Get32(entry.data());
  if (entry_size < 86 || entry_size > stsd->size() - 8) NotRecording();
  entry = entry.first(entry_size);
  std::string type(reinterpret_cast<const char*>(entry.data() + 4), 4);
  info.track.width = base::Get16(entry.data() + 32);
  info.track.height = base::Get16(entry.data() + 34);
  auto configs = Children(entry.subspan(86));
  const char* config = nullptr;
  if (type == "hev1" || type == "hvc1") {
    info.track.codec = "H265", config = "hvcC";
  } else if (type == "avc1" || type == "avc3") {
    info.track.codec = "H264", config = "avcC";
  } else {
    NotRecording();
  }
  auto it = configs.find(config);
  if (it == configs.end()) NotRecording();
  info.track.config.assign(it->second.begin(), it->second.end());
}

std::vector<SampleRef> ParseMoof(std::span<const uint8_t> payload, uint64_t moof_offset) {
  auto top = Children(payload);
  auto traf = top.find("traf");
  if (traf == top.end()) NotRecording();
  auto children = Children(traf->second);
  auto tfdt = children.find("tfdt");
  auto trun = children.find("trun");
  if (tfdt == children.end() || tfdt->second.size() < 12 || tfdt->second[0] != 1) NotRecording();
  if (trun == children.end() || trun->second.size() < 12 || (base::Get32(trun->second.data()) & 0xFFFFFF) != 0x000701)
    NotRecording();
  const std::span<const uint8_t> run = trun->second;
  const uint64_t count = base::Get32(run.data() + 4);
  if ((run.size() - 12) / 12 < count) NotRecording();
  int64_t offset = static_cast<int64_t>(moof_offset) + static_cast<int32_t>(base::Get32(run.data() + 8));
  uint64_t dts = base::Get64(tfdt->second.data() + 4);
  std::vector<SampleRef> samples;
  samples.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    size_t at = 12 + 12 * i;
    SampleRef s;
    s.dur = base::Get32(run.data() + at);
    s.size = base::Get32(run.data() + at + 4);
    s.key = (base::Get32(run.data() + at + 8) & 0x00010000) == 0;
    s.off = offset;
    s.dts = dts;
    offset += s.size;
    dts += s.dur;
    samples.push_back(s);
  }
  return samples;
}

FileInfo ReadMP4(ByteSource& source, uint64_t size) {
  FileInfo info;
  bool moov_seen = false;
  std::optional<std::vector<SampleRef>> pending;
  std::optional<std::pair<int64_t, uint64_t>> reference;  // wall ms, media time
  uint64_t offset = 0;
  while (true) {
    std::optional<BoxHeader> box = NextBox(source, offset, size);
    if (!box) {
      info.truncated = offset < size;
      if (!moov_seen) NotRecording();
      return info;
    }
    if (box->type == "moov") {
      if (box->size > kMaxMoovBytes) NotRecording();
      base::Bytes payload = ReadExactly(source, box->payload(), box->size - box->header);
      ParseMoov(payload, info);
      info.valid_size = static_cast<int64_t>(box->end());
      moov_seen = true;
    } else if (box->type == "moof") {
      if (!moov_seen || box->size > kMaxMoofBytes) NotRecording();
      base::Bytes payload = ReadExactly(source, box->payload(), box->size - box->header);
      pending = ParseMoof(payload, box->offset);
    } else if (box->type == "mdat") {
      if (!pending) NotRecording();
      for (SampleRef& s : *pending) {
        if (s.off < static_cast<int64_t>(box->payload()) || static_cast<uint64_t>(s.off) + s.size > box->end()) NotRecording();
        if (reference) s.wall_ms = reference->first + (static_cast<int64_t>(s.dts - reference->second)) / 90;
      }
      info.samples.insert(info.samples.end(), pending->begin(), pending->end());
      info.valid_size = static_cast<int64_t>(box->end());
      pending.reset();
    } else if (box->type == "prft") {
      uint8_t payload[kMaxPrftRead];
      size_t want = static_cast<size_t>(std::min<uint64_t>(box->size - box->header, kMaxPrftRead));
      size_t got = source.ReadAt(box->payload(), std::span(payload, want));
      if (got < 24 || payload[0] != 1) NotRecording();
      uint64_t ntp = base::Get64(payload + 8);
      int64_t wall = static_cast<int64_t>((ntp >> 32) * 1000 + (((ntp & 0xFFFFFFFF) * 1000 + (uint64_t{1} << 31)) >> 32)) -
                     static_cast<int64_t>(kNtpUnixMs);
      reference = std::pair(wall, base::Get64(payload + 16));
    }
    offset = box->end();
  }
}

FileInfo ReadFile(const std::filesystem::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error("recording: open " + path.string() + ": " + std::strerror(errno));
  FdFile file(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) throw Error("recording: stat " + path.string() + ": " + std::strerror(errno));
  return ReadMP4(file, static_cast<uint64_t>(st.st_size));
}

}  // namespace tavrel::recording
