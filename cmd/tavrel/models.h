// models list | fetch: the recognition models and the ONNX Runtime
// library in the models directory, in a human form and in JSON lines for
// the desktop host's setup.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <string>

#include "cli.h"

namespace tavrel::cmd {

// The fetch's progress lines: in JSON each new whole percentage of an
// asset once (and always its last piece); for people one line per asset
// rewritten at every tenth.
class ModelsProgress {
 public:
  ModelsProgress(bool json, FILE* out, FILE* err) : json_(json), out_(out), err_(err) {}
  void Report(const std::string& asset, int64_t done, int64_t total);

 private:
  bool json_;
  FILE* out_;
  FILE* err_;
  std::map<std::string, int64_t> last_;  // per asset, the last percentage shown
};

// What the network did in a failed fetch, as the end record's "failure":
// "no_route" (no name answer or no route), "refused", "reset" or "timeout";
// null when the network was not at fault.
const char* NetworkFailure(const std::exception& e);

// Returns its usage as an error (exit 1), unlike the other commands.
void Models(Args args);

}  // namespace tavrel::cmd
