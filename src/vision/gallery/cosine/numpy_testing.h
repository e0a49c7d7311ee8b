// Test helper: numpy as the oracle of numeric vision code. Matrices go to
// /usr/bin/python3 as float32 bytes; the script reads them as `m` (a list of
// 2-D arrays) and assigns its answer to `out`, which comes back as float64.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/process.h"

namespace tavrel::gallery {

using Matrix = std::vector<std::vector<float>>;  // rows of equal length

inline std::vector<double> Numpy(const std::string& script, const std::vector<Matrix>& matrices,
                                 std::chrono::seconds limit = std::chrono::seconds(60)) {
  base::Bytes in;
  auto put32 = [&](uint32_t v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    in.insert(in.end(), p, p + 4);
  };
  put32(uint32_t(matrices.size()));
  for (const Matrix& m : matrices) {
    put32(uint32_t(m.size()));
    put32(uint32_t(m.empty() ? 0 : m[0].size()));
    for (const auto& row : m) {
      const auto* p = reinterpret_cast<const uint8_t*>(row.data());
      in.insert(in.end(), p, p + row.size() * 4);
    }
  }
  std::string prog =
      "import sys, numpy as np\n"
      "b = sys.stdin.buffer.read()\n"
      "n = int(np.frombuffer(b, '<u4', 1, 0)[0]); o = 4; m = []\n"
      "for _ in range(n):\n"
      "    r, c = (int(x) for x in np.frombuffer(b, '<u4', 2, o)); o += 8\n"
      "    m.append(np.frombuffer(b, '<f4', r * c, o).reshape(r, c)); o += 4 * r * c\n" +
      script + "\nsys.stdout.buffer.write(np.asarray(out, dtype='<f8').ravel().tobytes())\n";
  base::ProcessOptions opts;
  opts.input = &in;
  opts.limit = limit;
  base::ProcessResult r = base::RunProcess({"/usr/bin/python3", "-c", prog}, opts);
  if (r.exit_code != 0) throw std::runtime_error("numpy failed: " + r.err);
  std::vector<double> out(r.out.size() / 8);
  std::memcpy(out.data(), r.out.data(), out.size() * 8);
  return out;
}

}  // namespace tavrel::gallery
