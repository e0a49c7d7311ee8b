// Fuzz entry point: untrusted bytes read as a lock body. A body that
// parses and passes Apply gives a definition whose stored (sealed) form
// decodes back to the same definition and writes the same text again;
// every stored form also gives a view, an arming answer and a monitor
// record (or none) without throwing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "base/json.h"
#include "locks/apply.h"
#include "locks/definition.h"
#include "locks/errors.h"
#include "locks/handoff.h"
#include "locks/lock_schedule.h"
#include "locks/view.h"

using namespace tavrel;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

const rules::Secrets& Sealer() {
  static const std::array<uint8_t, 32> key{7, 7, 7};
  static const rules::Secrets secrets(key);
  return secrets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  locks::LockInput input;
  try {
    input = locks::ParseInput(json::Parse(text));
  } catch (const json::DecodeError&) {
    return 0;
  }
  locks::LockDef def = locks::Defaults();
  try {
    locks::Apply(def, input);
  } catch (const locks::LockError& e) {
    Check(e.status() == 422 && !e.message().empty());
    return 0;
  }
  constexpr std::string_view kId = "lock_0123456789abcdef";
  store::StoredLock row;
  row.id = std::string(kId);
  row.did = "cam1";
  row.armed = true;
  row.definition = locks::Marshal(def, kId, Sealer());
  const locks::LockDef stored = locks::Decode(row.definition, kId, &Sealer());
  Check(stored == def);
  Check(locks::MarshalPlain(stored) == locks::MarshalPlain(def));
  Check(!locks::HasPlainSecret(row.definition));

  // A stored definition is changed by the same body again without a new
  // refusal: the shape and schedule it holds are already valid.
  locks::LockDef again = stored;
  locks::LockInput change = input;
  change.from_detection.reset();
  try {
    locks::Apply(again, change);
  } catch (const locks::LockError&) {
    Check(false);
  }

  const base::Zone utc;
  bool armed = locks::LockArmed(row.armed, stored, 1'767'225'600'000, utc);
  locks::ViewParts parts;
  parts.armed_now = armed;
  json::Dump(locks::LockView(row, stored, parts));
  if (auto record = locks::LockOf(row, 1'767'225'600'000, utc)) {
    Check(record->armed == armed);
    Check(!locks::LockSignature({*record}).empty());
  }
  return 0;
}
