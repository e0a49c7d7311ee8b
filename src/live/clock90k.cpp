#include "live/clock90k.h"

namespace tavrel::live {

uint32_t Now90k(const base::Clock& clock) { return MsTo90k(clock.NowMs()); }

}  // namespace tavrel::live
