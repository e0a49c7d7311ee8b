// One push's per-device work for 50 phones: badge counts written and read
// back, each phone's notify key opened, the thumbnail and picture key
// sealed for it. Beside it, the same sealing alone with the keys at hand,
// the floor a store-backed fan-out can approach.
#include <benchmark/benchmark.h>

#include "actions/pictures.h"
#include "base/ids.h"
#include "store/notifications.h"
#include "testkit/tempdir.h"
#include "worker/ruleset/notify_devices.h"

namespace {

namespace tw = tavrel::worker;
namespace store = tavrel::store;
namespace actions = tavrel::actions;
namespace base = tavrel::base;

constexpr int kDevices = 50;

base::Bytes Thumb() { return actions::MakeThumb(actions::EncodeJpeg({640, 360, base::Bytes(640u * 360 * 3, 100)}, 80)); }

void BM_PerDevice(benchmark::State& state) {
  tavrel::testkit::TempDir dir;
  auto s = store::Store::Open(dir / "data");
  tw::NotifySealer sealer([&] { return s->ProvidersKey(); });
  for (int i = 0; i < kDevices; ++i) {
    const std::string id = "dev_" + std::to_string(i);
    const base::Bytes key = base::RandomBytes(32);
    store::PutNotifyDevice(*s, {id, true, "", sealer.Seal(id, key), actions::KeyID(key), 0, 0, i});
  }
  tw::NotifyDeviceSet devices(*s, sealer);
  const base::Bytes thumb = Thumb();
  const actions::PicKey pic = actions::NewPicKey();
  for (auto _ : state) {
    actions::Notification push;
    push.event_id = "evt_0123456789abcdef";
    devices.PerDevice(push, true, {}, &thumb, &pic, true);
    if (push.per_device.size() != kDevices) state.SkipWithError("not every device");
    benchmark::DoNotOptimize(push);
  }
}
// Wall time: the badge transaction waits on the disk.
BENCHMARK(BM_PerDevice)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SealingAlone(benchmark::State& state) {
  std::vector<base::Bytes> keys;
  for (int i = 0; i < kDevices; ++i) keys.push_back(base::RandomBytes(32));
  const base::Bytes thumb = Thumb();
  const actions::PicKey pic = actions::NewPicKey();
  for (auto _ : state) {
    for (int i = 0; i < kDevices; ++i) {
      const std::string id = "dev_" + std::to_string(i);
      benchmark::DoNotOptimize(actions::SealThumb(keys[i], thumb, "evt_0123456789abcdef", id));
      benchmark::DoNotOptimize(actions::SealPicKey(keys[i], pic, "evt_0123456789abcdef", id));
    }
  }
}
BENCHMARK(BM_SealingAlone)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
