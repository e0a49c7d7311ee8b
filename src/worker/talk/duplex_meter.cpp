#include "worker/talk/duplex_meter.h"

#include <algorithm>

namespace tavrel::worker {

DuplexMeter::DuplexMeter() {
  sent_.fill(kEmpty);
  heard_.fill(kEmpty);
  voice_.fill(false);
  wrote_.fill(false);
}

int DuplexMeter::Slot(int i) const {
  const int64_t s = (int64_t(i) + last_ - (kBins - 1)) % kBins;
  return int(s < 0 ? s + kBins : s);
}

void DuplexMeter::Advance(int64_t t) {
  const int64_t b = t / kBinNs;
  if (b <= last_) return;
  for (int64_t i = std::max(last_ + 1, b - (kBins - 1)); i <= b; ++i) {
    const int s = int(i % kBins);
    sent_[s] = heard_[s] = kEmpty;
    voice_[s] = wrote_[s] = false;
  }
  last_ = b;
}

int DuplexMeter::Writable(int64_t t) {
  Advance(t);
  const int64_t b = t / kBinNs;
  if (b < 0 || b <= last_ - kBins || b > last_) return -1;
  return int(b % kBins);
}

void DuplexMeter::Sent(int64_t t, bool voiced, double lvl, double floor) {
  if (const int s = Writable(t); s >= 0) {
    sent_[s] = std::max(sent_[s], lvl);
    voice_[s] = voice_[s] || voiced;
  }
  sent_floor_ = floor;
}

void DuplexMeter::Wrote(int64_t t) {
  if (const int s = Writable(t); s >= 0) wrote_[s] = true;
}

void DuplexMeter::Heard(int64_t t, double lvl) {
  if (const int s = Writable(t); s >= 0) heard_[s] = std::max(heard_[s], lvl);
}

bool DuplexMeter::DeadFor(int64_t t, int64_t d) {
  Advance(t);
  const int n = int(std::min<int64_t>(std::max<int64_t>(d, 0) / kBinNs, kBins));
  int dead = 0;
  for (int i = kBins - n; i < kBins; ++i) dead += Missing(heard_[Slot(i)]) ? 1 : 0;
  return dead * 10 >= n * 9;
}

}  // namespace tavrel::worker
