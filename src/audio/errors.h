// Errors of the sound package: named conditions callers test by identity.
#pragma once

#include <string>

#include "base/error.h"

namespace tavrel::audio {

inline constexpr Sentinel kErrUnknownTone{"audio: unknown tone"};
inline constexpr Sentinel kErrUnknownMode{"audio: unknown mode"};
inline constexpr Sentinel kErrNotWav{"audio: not a 16-bit PCM WAV file"};
inline constexpr Sentinel kErrCannotRender{"audio: this machine cannot render speech to a file"};
inline constexpr Sentinel kErrUnknownCodec{"audio: unknown camera codec"};

// A helper program (the speech engine, the player) that ended with a
// non-zero exit code; logs show only the code.
class ExitError : public Error {
 public:
  ExitError(const std::string& program, int code)
      : Error("audio: " + program + " exited with status " + std::to_string(code), "exit"), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

}  // namespace tavrel::audio
