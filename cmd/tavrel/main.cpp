// tavrel: the hub's console program.
#include <cstdio>
#include <string_view>

#include "base/version.h"
#include "release/manifest.h"
#include "serve.h"

namespace {

struct Command {
  std::string_view word;
  std::string_view usage;
};

// The commands this build has, in the order the usage text lists them.
constexpr Command kCommands[] = {
    {"serve", "run the hub: cameras, live view and the app's API"},
    {"version", "print this binary's version"},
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

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string_view word = argv[1];
  if (word == "serve") return tavrel::cmd::Serve(argc - 1, argv + 1);
  if (word == "version") {
    std::printf("%s\n", tavrel::kVersion);
    if (!tavrel::release::HasReleaseKey()) std::printf("updates are disabled: this build has no release key\n");
    return 0;
  }
  return Usage();
}
