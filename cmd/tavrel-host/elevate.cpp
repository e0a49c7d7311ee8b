#include "elevate.h"

#include <sys/stat.h>

#include "api_error.h"
#include "base/process.h"
#include "base/text.h"
#include "system_query.h"

namespace tavrel::host {
namespace fs = std::filesystem;
namespace {

// pkexec exits 126 when the user dismissed its prompt. 127 covers "not
// authorised" and also no polkit at all or no authentication agent ("Error
// getting authority…"): the user never saw a prompt, so that one is shown.
constexpr int kPkexecDismissed = 126;

bool RootOnly(const fs::path& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string Failure(int exit_code, std::string_view out) {
  std::string text(base::Trim(out));
  return text.empty() ? "exit status " + std::to_string(exit_code) : text;
}

}  // namespace

bool TrustedForElevation(const fs::path& program) {
  return program.is_absolute() && base::IsExecutableFile(program) && RootOnly(program) &&
         RootOnly(program.parent_path());
}

void Elevated(const std::vector<std::string>& argv) {
  if (argv.empty() || !TrustedForElevation(argv[0])) {
    throw ApiError("action_failed", "only a program in a folder that only root can change is run as administrator: " +
                                        (argv.empty() ? std::string() : argv[0]));
  }
  const auto pkexec = base::FindOnPath("pkexec", base::IsExecutableFile);
  if (!pkexec) throw ApiError("action_failed", "pkexec was not found");
  std::vector<std::string> full{*pkexec};
  full.insert(full.end(), argv.begin(), argv.end());
  base::ProcessOptions opt;
  opt.limit = kElevationLimit;
  opt.max_out = kQueryOutputLimit;
  base::ProcessResult r;
  try {
    r = base::RunProcess(full, opt);
  } catch (const std::exception& e) {
    throw ApiError("action_failed", e.what());
  }
  if (r.exit_code == 0) return;
  if (r.exit_code == kPkexecDismissed) throw ApiError("cancelled", "cancelled");
  throw ApiError("action_failed", Failure(r.exit_code, std::string(r.out.begin(), r.out.end()) + r.err));
}

void Unelevated(const std::vector<std::string>& argv) {
  const QueryResult r = Query(argv, true);
  if (r.exit_code == -1 && r.out.empty()) throw ApiError("action_failed", argv[0] + " could not run");
  if (r.exit_code != 0) throw ApiError("action_failed", Failure(r.exit_code, r.out));
}

}  // namespace tavrel::host
