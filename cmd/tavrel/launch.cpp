// service run, the agent's launch file and its worker copy.
#include "launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/files.h"
#include "base/json.h"
#include "release/marker.h"
#include "platform/machine.h"
#include "service.h"
#include "store/secure.h"
#include "store/store.h"
#include "vision/models/sha256.h"

namespace tavrel::cmd {

const char* const kAgentOnlyOnMac =
    "\"tavrel service run\" is the agent of the macOS app; use \"tavrel service install\" here";

namespace {

constexpr const char* kDefaultLabel = "com.tavrelon.host.agent";

std::filesystem::path DefaultLaunchFile() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  std::filesystem::path base = config != nullptr && *config != '\0' ? std::filesystem::path(config)
                               : home != nullptr && *home != '\0'   ? std::filesystem::path(home) / ".config"
                                                                    : std::filesystem::current_path();
  return base / "Tavrelon" / "agent.json";
}

std::optional<std::string> FileSum(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  vision::models::Sha256 sum;
  std::string buf(1 << 16, '\0');
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    sum.Update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  if (in.bad()) return std::nullopt;
  return sum.Hex();
}

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto x = FileSum(a), y = FileSum(b);
  return x && y && *x == *y;
}

void CopyExecutable(const std::filesystem::path& source, const std::filesystem::path& target) {
  const std::filesystem::path tmp = target.string() + ".new";
  std::error_code ec;
  std::filesystem::remove(tmp, ec);
  try {
    CopyFile(source, tmp, std::filesystem::perms(0755));
  } catch (...) {
    std::filesystem::remove(tmp, ec);
    throw;
  }
  std::filesystem::rename(tmp, target);
}

}  // namespace

namespace {

// Copies in the kernel where it can, else through a buffer; "" or the
// failure.
std::string CopyBytes(int in, int out, const std::filesystem::path& source, const std::filesystem::path& target) {
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) return "";
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // Not offered between these files: read and write instead.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
    return "copy " + source.string() + ": " + std::strerror(errno);
  }
  // One buffer per thread: a tree of small files would otherwise pay for a
  // fresh megabyte each.
  thread_local std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "read " + source.string() + ": " + std::strerror(errno);
    if (n == 0) return "";
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return "write " + target.string() + ": " + std::strerror(errno);
      off += w;
    }
  }
}

}  // namespace

void CopyFile(const std::filesystem::path& source, const std::filesystem::path& target,
              std::filesystem::perms mode, bool sync) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) throw Error("open " + source.string() + ": " + std::strerror(errno));
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                         static_cast<mode_t>(mode));
  if (out < 0) {
    const std::string why = std::strerror(errno);
    ::close(in);
    throw Error("create " + target.string() + ": " + why);
  }
  std::string failure = CopyBytes(in, out, source, target);
  if (failure.empty() && sync && ::fsync(out) != 0) failure = "sync " + target.string() + ": " + std::strerror(errno);
  // The mode without the process's umask.
  if (failure.empty() && ::fchmod(out, static_cast<mode_t>(mode)) != 0) {
    failure = "chmod " + target.string() + ": " + std::strerror(errno);
  }
  ::close(in);
  if (::close(out) != 0 && failure.empty()) failure = "close " + target.string() + ": " + std::strerror(errno);
  if (!failure.empty()) throw Error(failure);
}

Launch ReadLaunch(const std::filesystem::path& path) {
  auto text = base::ReadFile(path);
  if (!text) return {};
  Launch l;
  try {
    json::Json j = json::Parse(*text);
    l.data = j.value("data", "");
    l.args = j.value("args", std::vector<std::string>{});
    l.hold = j.value("hold", false);
  } catch (const std::exception& e) {
    throw Wrap(path.string(), e);
  }
  for (const auto& a : l.args) {
    if (SetsDataOrLog(a)) throw Error(path.string() + ": -data and -log-file are set by the agent");
  }
  return l;
}

void WriteLaunch(const std::filesystem::path& path, const Launch& l) {
  base::MakeParentDir(path);
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!l.data.empty()) j["data"] = l.data;
  if (!l.args.empty()) j["args"] = l.args;
  if (l.hold) j["hold"] = true;
  base::WriteFileAtomic(path, j.dump(2) + "\n");
}

std::filesystem::path AgentBinary(const std::filesystem::path& bin, const std::filesystem::path& self,
                                  const std::filesystem::path& data_dir) {
  const std::filesystem::path target = bin / "tavrel";
  const bool exists = std::filesystem::exists(target);
  if (exists && std::filesystem::exists(data_dir / release::kMarkerFile)) return target;
  if (exists && SameFile(target, self)) return target;
  base::MakeOwnerOnlyDir(bin);
  try {
    CopyExecutable(self, target);
  } catch (const std::exception& e) {
    throw Wrap("copying the worker to " + bin.string(), e);
  }
  std::error_code ec;
  std::filesystem::remove(target.string() + ".previous", ec);
  std::filesystem::remove(target.string() + ".failed", ec);
  return target;
}

void HoldAgent(const ServiceRecord& record) {
  Launch l = ReadLaunch(record.launch);
  l.hold = true;
  WriteLaunch(record.launch, l);
  throw Error(kAgentOnlyOnMac);
}

void ReleaseAgent(const std::filesystem::path& data_dir, const ServiceRecord& record) {
  Launch l = ReadLaunch(record.launch);
  l.hold = false;
  l.data = data_dir == std::filesystem::absolute(store::DefaultDir()) ? "" : data_dir.string();
  WriteLaunch(record.launch, l);
}

void ServiceRun(Args args) {
  base::FlagSet flags("service run");
  std::string name, launch_flag;
  flags.String("name", &name, kDefaultLabel, "launchd label of the agent (for restarts and the service record)");
  flags.String("launch", &launch_flag, DefaultLaunchFile().string(), "launch file written by Tavrelon Host");
  ParseOrExit(flags, args);
  if (!ValidServiceName(name)) throw Error("-name: letters, digits, dot, dash and underscore only");
  const std::filesystem::path self = platform::RunningProgram();
  const std::filesystem::path launch_path = std::filesystem::absolute(launch_flag);

  // Held: wait, looking again every 2 s; a signal ends the command.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  Launch l = ReadLaunch(launch_path);
  while (l.hold) {
    timespec wait{2, 0};
    if (sigtimedwait(&sigs, nullptr, &wait) > 0) return;
    l = ReadLaunch(launch_path);
  }
  pthread_sigmask(SIG_UNBLOCK, &sigs, nullptr);

  const std::filesystem::path data =
      std::filesystem::absolute(l.data.empty() ? store::DefaultDir() : std::filesystem::path(l.data));
  store::SecureDir(data / "logs");
  AgentBinary(launch_path.parent_path() / "bin", self, data);
  ServiceRecord r;
  r.name = name;
  r.system = false;
  r.args = l.args;
  r.manager = "bundle";
  r.launch = launch_path.string();
  WriteServiceRecord(data, r);
  throw Error(kAgentOnlyOnMac);
}

}  // namespace tavrel::cmd
