#include "worker/hub/config.h"

#include "store/store.h"

namespace tavrel::worker {

using std::chrono::seconds;

Config ApplyDefaults(Config c) {
  if (c.data_dir.empty()) c.data_dir = store::DefaultDir();
  if (c.session_path.empty()) c.session_path = c.data_dir / "session.json";
  if (c.pair_addr.empty()) c.pair_addr = ":8443";
  if (c.api_addr.empty()) c.api_addr = ":8444";
  if (c.clock == nullptr) c.clock = &base::SystemClock();
  if (c.hd_warm_hold.count() == 0) c.hd_warm_hold = seconds(120);
  auto& l = c.pair_limits;
  if (l.min_interval.count() == 0) l.min_interval = seconds(3);
  if (l.session_ttl.count() == 0) l.session_ttl = seconds(60);
  if (l.lock_time.count() == 0) l.lock_time = seconds(600);
  if (l.max_streak == 0) l.max_streak = 5;
  if (l.max_total == 0) l.max_total = 10;
  if (l.transfer_ttl.count() == 0) l.transfer_ttl = seconds(600);
  return c;
}

}  // namespace tavrel::worker
