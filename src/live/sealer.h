// What the hub's secret files need of the machine's data protection: sealing
// a secret so that only this machine's owner can open it again.
#pragma once

#include <cstdint>
#include <span>

#include "base/encoding.h"

namespace tavrel::live {

class Sealer {
 public:
  virtual ~Sealer() = default;
  virtual base::Bytes Seal(std::span<const uint8_t> secret) const = 0;
  // Throws tavrel::Error when the sealed bytes are damaged or not ours.
  virtual base::Bytes Unseal(std::span<const uint8_t> sealed) const = 0;
};

}  // namespace tavrel::live
