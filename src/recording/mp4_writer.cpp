#include "recording/mp4_writer.h"

#include "recording/mp4_boxes.h"

namespace tavrel::recording {
namespace {

// Seconds from 1904-01-01 (MP4 times) and from 1900-01-01 (NTP) to 1970.
constexpr uint64_t kSince1904 = 2082844800;
constexpr uint64_t kSince1900 = 2208988800;

constexpr uint32_t kKeyFlags = 0x02000000;     // depends on no other sample
constexpr uint32_t kNonKeyFlags = 0x01010000;  // depends on others, not a sync sample

uint64_t Since1904(int64_t start_ms) {
  return start_ms == 0 ? 0 : static_cast<uint64_t>(start_ms / 1000) + kSince1904;
}

void CreationTimes(Boxes& b, uint64_t created) {
  b.U64(created);
  b.U64(created);
}

}  // namespace

InitSegment BuildInitSegment(const TrackInfo& track, uint64_t duration_ticks, int64_t start_ms) {
  const uint64_t created = Since1904(start_ms);
  const uint64_t duration = MovieDuration(duration_ticks);
  const bool hevc = track.codec == "H265";
  InitSegment out;
  Boxes b;

  size_t ftyp = b.Start("ftyp");
  b.Raw(base::AsBytes("isom"));
  b.U32(512);
  b.Raw(base::AsBytes("isomiso6mp41"));
  b.End(ftyp);

  size_t moov = b.Start("moov");
  size_t mvhd = b.Start("mvhd");
  b.Full(1, 0);
  CreationTimes(b, created);
  b.U32(1000);
  out.fields.movie[0] = b.size();
  b.U64(duration);
  b.U32(0x00010000);
  b.U16(0x0100);
  b.Zero(10);
  b.Matrix();
  b.Zero(24);
  b.U32(2);
  b.End(mvhd);

  size_t trak = b.Start("trak");
  size_t tkhd = b.Start("tkhd");
  b.Full(1, 3);
  CreationTimes(b, created);
  b.U32(1);
  b.U32(0);
  out.fields.movie[1] = b.size();
  b.U64(duration);
  b.Zero(8);
  b.U16(0);
  b.U16(0);
  b.U16(0);
  b.U16(0);
  b.Matrix();
  b.U32(static_cast<uint32_t>(track.width & 0xFFFF) << 16);
  b.U32(static_cast<uint32_t>(track.height & 0xFFFF) << 16);
  b.End(tkhd);

  size_t mdia = b.Start("mdia");
  size_t mdhd = b.Start("mdhd");
  b.Full(1, 0);
  CreationTimes(b, created);
  b.U32(kMediaTimescale);
  b.U64(0);
  b.U16(0x55C4);  // "und"
  b.U16(0);
  b.End(mdhd);
  size_t hdlr = b.Start("hdlr");
  b.Full(0, 0);
  b.U32(0);
  b.Raw(base::AsBytes("vide"));
  b.Zero(12);
  b.Raw(base::AsBytes(std::string_view("Tavrelon video\0", 15)));
  b.End(hdlr);

  size_t minf = b.Start("minf");
  size_t vmhd = b.Start("vmhd");
  b.Full(0, 1);
  b.Zero(8);
  b.End(vmhd);
  size_t dinf = b.Start("dinf");
  size_t dref = b.Start("dref");
  b.Full(0, 0);
  b.U32(1);
  size_t url = b.Start("url ");
  b.Full(0, 1);
  b.End(url);
  b.End(dref);
  b.End(dinf);

  size_t stbl = b.Start("stbl");
  size_t stsd = b.Start("stsd");
  b.Full(0, 0);
  b.U32(1);
  size_t entry = b.Start(hevc ? "hvc1" : "avc1");
  b.Zero(6);
  b.U16(1);
  b.Zero(16);
  b.U16(static_cast<uint16_t>(track.width));
  b.U16(static_cast<uint16_t>(track.height));
  b.U32(0x00480000);
  b.U32(0x00480000);
  b.U32(0);
  b.U16(1);
  b.Zero(32);
  b.U16(0x0018);
  b.U16(0xFFFF);
  size_t config = b.Start(hevc ? "hvcC" : "avcC");
  b.Raw(track.config);
  b.End(config);
  b.End(entry);
  b.End(stsd);
  for (const char* empty : {"stts", "stsc", "stco"}) {
    size_t box = b.Start(empty);
    b.Full(0, 0);
    b.U32(0);
    b.End(box);
  }
  size_t stsz = b.Start("stsz");
  b.Full(0, 0);
  b.U32(0);
  b.U32(0);
  b.End(stsz);
  b.End(stbl);
  b.End(minf);
  b.End(mdia);
  b.End(trak);

  size_t mvex = b.Start("mvex");
  size_t mehd = b.Start("mehd");
  b.Full(1, 0);
  out.fields.movie[2] = b.size();
  b.U64(duration);
  b.End(mehd);
  size_t trex = b.Start("trex");
  b.Full(0, 0);
  b.U32(1);
  b.U32(1);
  b.U32(0);
  b.U32(0);
  b.U32(0);
  b.End(trex);
  b.End(mvex);
  b.End(moov);

  out.bytes = std::move(b.bytes());
  return out;
}

base::Bytes BuildFragment(uint32_t sequence, uint64_t base_decode_time, int64_t wall_ms, std::span<const Sample> samples) {
  Boxes b;
  size_t prft = b.Start("prft");
  b.Full(1, 0);
  b.U32(1);
  int64_t seconds = wall_ms / 1000, millis = wall_ms % 1000;
  if (millis < 0) millis += 1000, --seconds;
  b.U32(static_cast<uint32_t>(static_cast<uint64_t>(seconds) + kSince1900));
  b.U32(static_cast<uint32_t>((static_cast<uint64_t>(millis) << 32) / 1000));
  b.U64(base_decode_time);
  b.End(prft);

  size_t moof = b.Start("moof");
  size_t mfhd = b.Start("mfhd");
  b.Full(0, 0);
  b.U32(sequence);
  b.End(mfhd);
  size_t traf = b.Start("traf");
  size_t tfhd = b.Start("tfhd");
  b.Full(0, 0x020000);  // default-base-is-moof
  b.U32(1);
  b.End(tfhd);
  size_t tfdt = b.Start("tfdt");
  b.Full(1, 0);
  b.U64(base_decode_time);
  b.End(tfdt);
  size_t trun = b.Start("trun");
  b.Full(0, 0x000701);  // data offset, durations, sizes and flags present
  b.U32(static_cast<uint32_t>(samples.size()));
  size_t data_offset = b.size();
  b.U32(0);
  uint64_t payload = 0;
  for (const Sample& s : samples) {
    b.U32(s.dur);
    b.U32(static_cast<uint32_t>(s.data.size()));
    b.U32(s.key ? kKeyFlags : kNonKeyFlags);
    payload += s.data.size();
  }
  b.End(trun);
  b.End(traf);
  b.End(moof);
  b.PutU32At(data_offset, static_cast<uint32_t>(b.size() - moof + 8));

  b.U32(static_cast<uint32_t>(8 + payload));
  b.Raw(base::AsBytes("mdat"));
  for (const Sample& s : samples) b.Raw(s.data);
  return std::move(b.bytes());
}

Muxer::Muxer(ByteSink& sink, const TrackInfo& track, int64_t start_ms, uint64_t duration_ticks) : sink_(sink) {
  InitSegment init = BuildInitSegment(track, duration_ticks, start_ms);
  sink_.Write(init.bytes);
  offset_ = static_cast<int64_t>(init.bytes.size());
  fields_ = init.fields;
}

void Muxer::Write(int64_t wall_ms, std::span<const Sample> samples) {
  if (samples.empty()) return;
  ++sequence_;
  base::Bytes fragment = BuildFragment(sequence_, decode_time_, wall_ms, samples);
  sink_.Write(fragment);
  offset_ += static_cast<int64_t>(fragment.size());
  for (const Sample& s : samples) decode_time_ += s.dur;
}

void Muxer::PatchDurations(PatchTarget& target) const {
  Boxes value;
  value.U64(MovieDuration(decode_time_));
  for (size_t offset : fields_.movie) target.WriteAt(offset, value.bytes());
}

}  // namespace tavrel::recording
