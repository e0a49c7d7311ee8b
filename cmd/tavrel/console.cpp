#include "console.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/version.h"
#include "accounts.h"
#include "cloud.h"
#include "models.h"
#include "data_move.h"
#include "service.h"
#include "update.h"
#include "cli.h"
#include "pair.h"
#include "release/manifest.h"
#include "serve.h"

namespace {

using tavrel::cmd::Args;

void Version(Args) {
  std::printf("%s\n", tavrel::kVersion);
  if (!tavrel::release::HasReleaseKey()) std::printf("updates are disabled: this build has no release key\n");
}

struct Command {
  std::string_view word;
  void (*run)(Args);
  std::string_view usage;
};

// The commands this build has, in the order the usage text lists them.
constexpr Command kCommands[] = {
    {"login", tavrel::cmd::Login, "sign in to a camera account: -provider mihome (default; password is not stored)"},
    {"session", tavrel::cmd::ShowSession, "show the saved Mi Home login and check that Xiaomi still accepts it"},
    {"cameras", tavrel::cmd::Cameras,
     "list cameras; -enable/-disable <did> for viewing; probe -did <did> [-ptz] tests talk/PTZ"},
    {"serve", tavrel::cmd::Serve, "run the worker: pairing, the app's API, live view, cloud host"},
    {"pair", tavrel::cmd::Pair, "show a new setup code and QR for the app (while unpaired)"},
    {"reset", tavrel::cmd::Reset, "erase owner, logins and data: reset --confirm"},
    {"dump", tavrel::cmd::Dump, "save raw video of one camera to a file"},
    {"cloud", tavrel::cmd::Cloud, "link this mini PC to a cloud account: link <token> | status | unlink"},
    {"models", tavrel::cmd::Models, "recognition models and ONNX Runtime: list | fetch"},
    {"service", tavrel::cmd::Service, "run the worker in the background: install | uninstall | status | restart"},
    {"data", tavrel::cmd::Data, "move the data directory: data move -to <dir>"},
    {"update", tavrel::cmd::Update, "signed self-update: check | apply"},
    {"netcheck", tavrel::cmd::Netcheck,
     "look at the home network (router port mapping, NAT, IPv6) without changing it"},
    {"alarms", tavrel::cmd::Alarms, "smoke / CO alarm listening: list | on <did> | off <did> | selftest <did>"},
    {"version", Version, "print this binary's version"},
};

int Usage() {
  std::fprintf(stderr, "usage: tavrel <command> [flags]\n\n");
  for (const auto& c : kCommands) {
    std::fprintf(stderr, "  %-10.*s%.*s\n", static_cast<int>(c.word.size()), c.word.data(),
                 static_cast<int>(c.usage.size()), c.usage.data());
  }
  std::fprintf(stderr, "\nRun \"tavrel <command> -h\" for flags.\n");
  return 2;
}

}  // namespace

namespace tavrel::cmd {

int Main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string_view word = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  for (const auto& c : kCommands) {
    if (c.word != word) continue;
    try {
      c.run(args);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "error: %s\n", e.what());
      return 1;
    }
    return 0;
  }
  return Usage();
}

}  // namespace tavrel::cmd
