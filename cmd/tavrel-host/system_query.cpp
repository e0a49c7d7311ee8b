#include "system_query.h"

#include "base/process.h"

namespace tavrel::host {

QueryResult Query(std::vector<std::string> argv, bool with_err) {
  if (argv.empty()) return {};
  if (argv[0].find('/') == std::string::npos) {
    const auto exe = base::FindOnPath(argv[0], base::IsExecutableFile);
    if (!exe) return {};
    argv[0] = *exe;
  }
  base::ProcessOptions opt;
  opt.limit = kQueryLimit;
  opt.max_out = kQueryOutputLimit;
  opt.keep_err = with_err;
  try {
    base::ProcessResult r = base::RunProcess(argv, opt);
    QueryResult q{r.exit_code, std::string(r.out.begin(), r.out.end())};
    if (with_err) q.out += r.err.substr(0, kQueryOutputLimit);
    return q;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace tavrel::host
