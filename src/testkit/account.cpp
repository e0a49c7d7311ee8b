#include "testkit/account.h"

#include <stdexcept>
#include <string_view>

namespace tavrel::testkit {

namespace {

// Whether arg holds dir or a path below it, alone or inside a longer
// argument ("--file=<path>", "UNIX-LISTEN:<path>").
bool Names(const std::string& arg, std::string_view dir) {
  for (size_t at = arg.find(dir); at != std::string::npos; at = arg.find(dir, at + 1)) {
    const size_t end = at + dir.size();
    if (end == arg.size() || arg[end] == '/') return true;
  }
  return false;
}

}  // namespace

std::string InsideTree(const std::string& arg) {
  for (std::string_view dir : {TAVREL_CHECKOUT_DIR, TAVREL_BUILD_DIR}) {
    if (Names(arg, dir)) return std::string(dir);
  }
  return "";
}

std::vector<std::string> Account::Argv(const std::vector<std::string>& argv) const {
  for (const auto& arg : argv) {
    if (const std::string dir = InsideTree(arg); !dir.empty()) {
      throw std::invalid_argument("another account may not enter " + dir + ": give it a SharedDir copy of " + arg);
    }
  }
  std::vector<std::string> out = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                                  "--clear-groups", "--reset-env"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

SharedDir::SharedDir() { std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755)); }

std::filesystem::path SharedDir::Copy(const std::filesystem::path& file) const {
  const std::filesystem::path to = dir_.path() / file.filename();
  std::filesystem::copy_file(file, to, std::filesystem::copy_options::overwrite_existing);
  using std::filesystem::perms;
  const perms exec = std::filesystem::status(file).permissions() & perms::owner_exec;
  std::filesystem::permissions(to, exec == perms::none ? perms(0644) : perms(0755));
  return to;
}

}  // namespace tavrel::testkit
