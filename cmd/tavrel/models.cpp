#include "models.h"

#include "base/json.h"
#include "httpclient/request.h"
#include "vision/models/catalog.h"
#include "vision/models/fetch.h"

namespace tavrel::cmd {
namespace {

namespace vm = vision::models;

constexpr const char* kUsage = "usage: tavrel models [list | fetch [all|name...]] [-models dir] [-json]";

// The runtime as the list shows it.
vm::Asset Presented(vm::Asset a) {
  if (a.name != "onnxruntime") return a;
  a.license = "MIT";
  a.code_license = "MIT";
  a.commercial = "yes";
  a.use = "inference runtime (shared library, loaded at run time)";
  a.source = "https://www.npmjs.com/package/onnxruntime-node";
  return a;
}

void List(const std::string& dir, bool json) {
  for (const auto& raw : vm::Catalog()) {
    const vm::Asset a = Presented(raw);
    bool fetched = false;
    try {
      vm::Path(dir, a.name);
      fetched = true;
    } catch (const std::exception&) {
      // Missing is a state, not a failure.
    }
    const char* state = fetched ? "fetched" : "missing";
    if (json) {
      json::Json j = {{"asset", a.name},   {"license", a.license}, {"optional", a.optional}, {"sha256", a.sha256},
                      {"size", a.size},    {"state", state},       {"use", a.use}};
      if (a.name == "onnxruntime") j["version"] = vm::kRuntimeVersion;
      std::printf("%s\n", j.dump().c_str());
    } else {
      std::printf("%-12s %-8s %-11s %7.1f MB  %s%s\n", a.name.c_str(), state, a.license.c_str(),
                  static_cast<double>(a.size) / 1e6, a.use.c_str(), a.optional ? " (optional)" : "");
    }
  }
  if (!json) std::printf("directory: %s\n", dir.c_str());
}

}  // namespace

const char* NetworkFailure(const std::exception& e) {
  static constexpr std::pair<const Sentinel*, const char*> kKinds[] = {
      {&httpclient::kErrNoRoute, "no_route"},
      {&httpclient::kErrRefused, "refused"},
      {&httpclient::kErrReset, "reset"},
      {&httpclient::kErrTimedOut, "timeout"},
  };
  for (const auto& [sentinel, name] : kKinds) {
    if (IsSentinel(e, *sentinel)) return name;
  }
  return nullptr;
}

void ModelsProgress::Report(const std::string& asset, int64_t done, int64_t total) {
  const int64_t pct = done * 100 / std::max<int64_t>(total, 1);
  int64_t& last = last_[asset];  // starts at 0
  if (json_) {
    if (pct == last && done != 0 && done != total) return;
    last = pct;
    std::fprintf(out_, "%s\n", json::Json{{"asset", asset}, {"done", done}, {"total", total}}.dump().c_str());
    std::fflush(out_);
    return;
  }
  if (pct == last || (pct % 10 != 0 && done != total)) return;
  last = pct;
  std::fprintf(err_, "\r%-12s %3d%% of %6.1f MB", asset.c_str(), static_cast<int>(pct),
               static_cast<double>(total) / 1e6);
  if (done == total) std::fputc('\n', err_);
  std::fflush(err_);
}

void Models(Args args) {
  std::string sub = "list";
  if (!args.empty() && !args[0].starts_with("-")) {
    sub = args[0];
    args = args.subspan(1);
  }
  if (sub != "list" && sub != "fetch") throw Error(kUsage);
  base::FlagSet flags("models " + sub);
  std::string dir;
  bool json = false;
  flags.String("models", &dir, vm::DefaultDir(), "models directory ($TAVREL_MODELS)");
  flags.Bool("json", &json, false, "machine-readable output for Tavrelon Host's setup: one JSON object per line");
  ParseOrExit(flags, args);
  if (sub == "list") {
    List(dir, json);
    return;
  }

  // Ctrl-C cancels the download in progress; the store cleans up.
  Interrupt interrupt;
  ModelsProgress progress(json, stdout, stderr);
  vm::FetchOptions opt;
  opt.stop = interrupt.token();
  opt.progress = [&](int64_t done, int64_t total, const vm::Asset& a) { progress.Report(a.name, done, total); };
  std::optional<std::string> failure;
  const char* network = nullptr;
  try {
    vm::Fetch(dir, flags.Args(), opt);
  } catch (const std::exception& e) {
    failure = e.what();
    network = NetworkFailure(e);
  }
  if (json) {
    json::Json end = {{"finished", true}, {"dir", dir}};
    if (failure) end["error"] = *failure;
    if (network != nullptr) end["failure"] = network;
    std::printf("%s\n", end.dump().c_str());
  }
  if (failure) throw Error(*failure);
  if (!json) {
    std::printf("models in %s\nffmpeg is also needed to decode video (e.g. brew install ffmpeg).\n", dir.c_str());
  }
}

}  // namespace tavrel::cmd
