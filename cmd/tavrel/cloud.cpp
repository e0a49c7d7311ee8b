#include "cloud.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "cloud/cloud_link.h"
#include "cloud/identity.h"
#include "platform/dataprotect.h"
#include "portmap/probe.h"
#include "portmap/stun_probe.h"
#include "worker/admin/admin_client.h"
#include "worker/hub/name.h"
#include "worker/hub/serve_flags.h"

namespace tavrel::cmd {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxLinkToken = 512;

constexpr const char* kCloudUsage =
    "usage: tavrel cloud <command> [flags]\n"
    "\n"
    "  link <token>   link this mini PC to the account that issued the token (shown in the app)\n"
    "  status         show the identity and the link, and check that the cloud accepts it\n"
    "  unlink         detach this mini PC from its account\n";

constexpr const char* kOneMiniPc = "this account already has a mini PC: remove it in the app first (one mini PC per account)";

// The host name without ".local", else "Mini PC".
std::string DefaultName() {
  char host[256] = {};
  std::string hostname;
  if (gethostname(host, sizeof host - 1) == 0) hostname = host;
  return worker::DisplayName("", hostname);
}

[[noreturn]] void CloudUsageExit() {
  std::fputs(kCloudUsage, stderr);
  std::exit(2);
}

fs::path IdentityPath(const CloudFiles& f) {
  return f.identity.empty() ? fs::path(f.data) / "identity.json" : fs::path(f.identity);
}
fs::path LinkPath(const CloudFiles& f) {
  return f.cloud_link.empty() ? fs::path(f.data) / "cloud.json" : fs::path(f.cloud_link);
}

std::unique_ptr<cloud::Cloud> OpenCloud(const CloudFiles& f, const std::string& url) {
  auto identity = cloud::Identity::LoadOrCreate(IdentityPath(f), platform::DataProtector::ForDataDir(f.data));
  return std::make_unique<cloud::Cloud>(url, identity, f.options);
}

void PrintLink(const cloud::CloudLink& link) {
  std::printf("cloud:    %s\naccount:  %s\n", link.url.c_str(), link.account_id.c_str());
}

std::string CheckedToken(std::string token) {
  if (token.empty()) throw Error("link token is empty");
  if (token.size() > kMaxLinkToken) throw Error("link token is longer than 512 bytes");
  for (char c : token) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) throw Error("link token holds a line break or another control character");
  }
  return token;
}

}  // namespace

std::string ReadLinkToken(const std::string& arg) {
  if (arg == "-") {
    std::string line;
    std::getline(std::cin, line);
    return CheckedToken(std::string(base::Trim(line)));
  }
  if (arg.starts_with("@")) {
    const fs::path path = arg.substr(1);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw Error("link token file " + path.string() + ": " + std::strerror(errno));
    // A secret others can read has been seen already.
    if ((st.st_mode & 077) != 0) throw Error("link token file " + path.string() + " is readable by others: chmod 600 it");
    auto text = base::ReadFile(path);
    if (!text) throw Error("link token file " + path.string() + ": no such file");
    return CheckedToken(std::string(base::Trim(*text)));
  }
  std::printf("warning: a token given as an argument shows in the process list and the shell history; pass - "
              "to read it from standard input\n");
  return CheckedToken(arg);
}

void CloudLinkDirect(const CloudFiles& f, const std::string& url, const std::string& token, const std::string& name) {
  cloud::CloudLink link;
  try {
    link = OpenCloud(f, url)->Link(token, name);
  } catch (const cloud::CloudError& e) {
    if (e.code() == "worker_limit") throw Error(kOneMiniPc);
    throw;
  }
  cloud::SaveCloudLink(LinkPath(f), link);
  std::printf("Linked worker %s to account %s\nRestart \"tavrel serve\" to go online.\n", link.worker_id.c_str(),
              link.account_id.c_str());
}

void CloudStatusDirect(const CloudFiles& f) {
  auto identity = cloud::Identity::LoadOrCreate(IdentityPath(f), platform::DataProtector::ForDataDir(f.data));
  std::printf("worker id: %s\n", identity->WorkerId().c_str());
  auto link = cloud::LoadCloudLink(LinkPath(f));
  if (!link) {
    std::printf("cloud:     not linked\n");
    return;
  }
  PrintLink(*link);
  std::fflush(stdout);
  if (link->worker_id != identity->WorkerId()) {
    throw Error("the link belongs to another identity key; unlink and link again");
  }
  try {
    cloud::Cloud(link->url, identity, f.options).Ice();
  } catch (const std::exception& e) {
    throw Wrap("cloud does not accept this worker", e);
  }
  std::printf("status:    accepted by cloud\n");
}

void CloudUnlinkDirect(const CloudFiles& f, bool force) {
  auto link = cloud::LoadCloudLink(LinkPath(f));
  if (!link) {
    std::printf("not linked\n");
    return;
  }
  try {
    OpenCloud(f, link->url)->Unlink();
  } catch (const std::exception& e) {
    if (!force) throw Error(std::string(e.what()) + " (use -force to forget the link locally anyway)");
    std::printf("warning: the cloud still lists this mini PC: %s\n", e.what());
  }
  fs::remove(LinkPath(f));
  std::printf("Unlinked.\n");
}

void Cloud(Args args) {
  if (args.empty()) CloudUsageExit();
  const std::string sub = args[0];
  if (sub != "link" && sub != "status" && sub != "unlink") CloudUsageExit();
  base::FlagSet flags("cloud " + sub);
  CloudFiles f;
  worker::DataFlag(flags, &f.data);
  flags.String("identity", &f.identity, "", "worker identity key file (default <data>/identity.json)");
  flags.String("cloud-link", &f.cloud_link, "", "cloud link file (default <data>/cloud.json)");
  Args rest = args.subspan(1);

  if (sub == "link") {
    std::string url, name;
    const char* env = std::getenv("TAVREL_CLOUD_URL");
    flags.String("url", &url, env != nullptr ? env : "", "cloud base URL (default $TAVREL_CLOUD_URL)");
    flags.String("name", &name, DefaultName(), "name of this mini PC shown in the app");
    std::string token_arg;
    // "-" is the token read from standard input, never a flag.
    if (!rest.empty() && (!rest[0].starts_with("-") || rest[0] == "-")) {
      token_arg = rest[0];
      ParseOrExit(flags, rest.subspan(1));
    } else {
      ParseOrExit(flags, rest);
      if (!flags.Args().empty()) token_arg = flags.Args()[0];
    }
    if (token_arg.empty()) throw Error("link token required: tavrel cloud link <token>");
    if (url.empty()) throw Error("cloud URL required: set TAVREL_CLOUD_URL or pass -url");
    const std::string token = ReadLinkToken(token_arg);
    try {
      json::Json r =
          worker::AdminDo(f.data, "POST", "/admin/v1/cloud/link", {{"link_token", token}, {"cloud_url", url}});
      std::printf("Linked worker %s to account %s; it is online now.\n", r.value("worker_id", "").c_str(),
                  r.value("account_id", "").c_str());
      return;
    } catch (const worker::AdminError& e) {
      if (e.code() == "worker_limit") throw Error(kOneMiniPc);
      throw;
    } catch (const Error& e) {
      if (!e.Is(worker::kErrNoWorker)) throw;
    }
    CloudLinkDirect(f, url, token, name);
    return;
  }

  if (sub == "status") {
    ParseOrExit(flags, rest);
    try {
      json::Json r = worker::AdminDo(f.data, "GET", "/admin/v1/cloud");
      std::printf("worker id: %s\n", r.value("worker_id", "").c_str());
      if (r.value("linked", false)) {
        PrintLink({r.value("url", ""), "", r.value("account_id", "")});
        std::printf("online:   %s\n", r.value("online", false) ? "true" : "false");
      } else {
        std::printf("cloud:     not linked\n");
      }
      return;
    } catch (const Error& e) {
      if (!e.Is(worker::kErrNoWorker)) throw;
    }
    CloudStatusDirect(f);
    return;
  }

  bool force = false;
  flags.Bool("force", &force, false, "forget the link locally even if the cloud cannot be told");
  ParseOrExit(flags, rest);
  try {
    worker::AdminDo(f.data, "DELETE", force ? "/admin/v1/cloud/link?force=true" : "/admin/v1/cloud/link");
    std::printf("Unlinked.\n");
    return;
  } catch (const Error& e) {
    if (!e.Is(worker::kErrNoWorker)) throw Error(std::string(e.what()) + " (use -force to forget the link locally anyway)");
  }
  CloudUnlinkDirect(f, force);
}

void Alarms(Args args) {
  base::FlagSet flags("alarms");
  std::string data, pattern;
  bool notify = true;
  int64_t level = -30, seconds = 16;
  worker::DataFlag(flags, &data);
  flags.Bool("notify", &notify, true, "on: send the built-in push for each alarm");
  flags.String("pattern", &pattern, "t3", "selftest: t3 (smoke) or t4 (CO)");
  flags.Int("level", &level, -30, "selftest: level of the mixed-in alarm, dBFS");
  flags.Int("seconds", &seconds, 16, "selftest: seconds of the camera's sound to test on");
  const std::string usage = "usage: tavrel alarms [flags] list | on <did> | off <did> | selftest <did>\n";
  auto parse = [&](Args a) {
    switch (flags.Parse(a)) {
      case base::FlagSet::Result::kOk:
        return;
      case base::FlagSet::Result::kHelp:
        std::fprintf(stderr, "%s%s", usage.c_str(), flags.Usage().c_str());
        std::exit(0);
      case base::FlagSet::Result::kError:
        std::fprintf(stderr, "%s\n%s%s", flags.error().c_str(), usage.c_str(), flags.Usage().c_str());
        std::exit(2);
    }
  };
  parse(args);
  std::vector<std::string> pos = flags.Args();
  // Flags may follow the camera id.
  if (pos.size() > 2) {
    std::vector<std::string> later(pos.begin() + 2, pos.end());
    pos.resize(2);
    parse(later);
  }
  if (pos.empty()) {
    std::fputs(usage.c_str(), stderr);
    throw Error("missing subcommand");
  }
  const std::string& sub = pos[0];
  auto segment = [&]() {
    if (pos.size() < 2 || pos[1].empty()) throw Error("missing camera id");
    return boost::urls::encode(pos[1], boost::urls::unreserved_chars);
  };
  json::Json reply;
  if (sub == "list") {
    reply = worker::AdminDo(data, "GET", "/admin/v1/alarm-listening");
  } else if (sub == "on" || sub == "off") {
    reply = worker::AdminDo(data, "PUT", "/admin/v1/cameras/" + segment() + "/alarm-listening",
                            {{"enabled", sub == "on"}, {"notify", notify}});
  } else if (sub == "selftest") {
    reply = worker::AdminDo(data, "POST", "/admin/v1/cameras/" + segment() + "/alarm-listening/selftest",
                            {{"pattern", pattern}, {"level_db", level}, {"seconds", seconds}});
  } else {
    std::fputs(usage.c_str(), stderr);
    throw Error("unknown subcommand " + json::Json(sub).dump());
  }
  std::printf("%s\n", reply.dump(2).c_str());
}

void Netcheck(Args args) {
  base::FlagSet flags("netcheck");
  std::string stun;
  std::string defaults;
  for (const auto& s : portmap::DefaultStunServers()) defaults += (defaults.empty() ? "" : ",") + s;
  flags.String("stun", &stun, defaults, "comma separated STUN servers (host:port)");
  ParseOrExit(flags, args);
  std::vector<std::string> servers;
  for (size_t start = 0; start <= stun.size();) {
    size_t comma = stun.find(',', start);
    if (comma == std::string::npos) comma = stun.size();
    if (comma > start) servers.push_back(stun.substr(start, comma - start));
    start = comma + 1;
  }
  // What the probe does not find is part of its report.
  auto result = portmap::Probe(base::Deadline::In(std::chrono::seconds(20)), servers);
  if (std::printf("%s\n", portmap::ToJson(result).dump(2).c_str()) < 0) throw Error("netcheck: writing the report failed");
}

}  // namespace tavrel::cmd
