// The machine check's tables: facts read from fixtures of an x86-64 and an
// arm64 machine, the thresholds, the error of a failed download and the
// ffmpeg version line.
#include <gtest/gtest.h>

#include "base/files.h"
#include "fetch_error.h"
#include "system_check.h"
#include "testkit/scoped_env.h"
#include "testkit/tempdir.h"

namespace tavrel::host {
namespace {

const std::string kFacts = TAVREL_TESTDATA "/facts/";

TEST(SystemFactsTest, ReadsTheLinuxFiles) {
  MachineFacts x86 = SystemFacts({.os_release = kFacts + "os-release",
                                  .kernel_release = kFacts + "osrelease",
                                  .cpuinfo = kFacts + "cpuinfo-x86_64",
                                  .meminfo = kFacts + "meminfo",
                                  .ask_lscpu = false});
  EXPECT_EQ(x86.os_text, "Debian GNU/Linux 12 (bookworm) (Linux 6.1.0-28-amd64)");
  EXPECT_EQ(x86.os_state, "ok");
  EXPECT_EQ(x86.cpu, "Intel(R) N100");
  EXPECT_EQ(x86.memory, 8024064LL * 1024);

  // arm64 kernels name no model; lscpu's answer is taken then.
  EXPECT_EQ(CpuModel(base::ReadFile(kFacts + "cpuinfo-arm64").value()), "");
  EXPECT_EQ(LscpuModel("Architecture:  aarch64\nVendor ID:     ARM\nModel name:    Cortex-A76\n"), "Cortex-A76");

  // Missing or odd files leave the facts empty, never fail.
  MachineFacts none = SystemFacts({.os_release = kFacts + "absent",
                                   .kernel_release = kFacts + "absent",
                                   .cpuinfo = kFacts + "absent",
                                   .meminfo = kFacts + "meminfo-odd",
                                   .ask_lscpu = false});
  EXPECT_EQ(none.os_text, "");
  EXPECT_EQ(none.cpu, "");
  EXPECT_EQ(none.memory, 0);
  EXPECT_EQ(OsText("", "6.1.0\n"), "Linux 6.1.0");
  EXPECT_EQ(OsText("PRETTY_NAME='Odd'\nPRETTY_NAME=\"Second\"", ""), "Odd");
  for (const char* odd : {"MemTotal: 12", "MemTotal: -5 kB", "MemTotal: 99999999999999999999 kB", "MemFree: 5 kB"})
    EXPECT_EQ(MemTotal(odd), 0) << odd;
}

TEST(SystemCheckTest, Thresholds) {
  testkit::TempDir dir;
  struct Case {
    int64_t memory;
    int64_t free;
    std::string memory_state, disk_state;
  };
  const Case cases[] = {
      {6LL << 30, 60'000'000'000, "warn", "ok"},         {(7LL << 29), 30'000'000'000, "fail", "warn"},  // 3.5 GiB
      {8LL << 30, 9'999'999'999, "ok", "fail"},          {0, -1, "pending", "pending"},
      {(4LL << 30) - 1, 10'000'000'000, "fail", "warn"}, {4LL << 30, 50'000'000'000, "warn", "ok"},
  };
  for (const auto& c : cases) {
    std::filesystem::path asked;
    const auto checks = SystemCheckOf({.facts = {.memory = c.memory},
                                       .data_dir = dir / "not" / "made" / "yet",
                                       .cores = 4,
                                       .disk_free =
                                           [&](const std::filesystem::path& p) {
                                             asked = p;
                                             return c.free;
                                           },
                                       .runtime_available = true});
    ASSERT_EQ(checks.size(), 5u);
    EXPECT_EQ(checks[2].state, c.memory_state) << c.memory;
    EXPECT_EQ(checks[2].reason, c.memory_state == "warn" || c.memory_state == "fail" ? "low" : "") << c.memory;
    EXPECT_EQ(checks[3].state, c.disk_state) << c.free;
    EXPECT_EQ(checks[3].number, c.free < 0 ? 0 : c.free);
    EXPECT_EQ(checks[3].value, (dir / "not" / "made" / "yet").string());
    // A data directory not made yet is measured on its first existing parent.
    EXPECT_EQ(asked, dir.path());
  }
}

TEST(SystemCheckTest, LinesInOrderWithTheRuntime) {
  CheckInputs in{.facts = {.os_text = "Debian", .cpu = "N100", .memory = 16LL << 30},
                 .data_dir = "/",
                 .cores = 4,
                 .disk_free = [](const std::filesystem::path&) { return int64_t{100'000'000'000}; }};
  EXPECT_EQ(
      ChecksJson(SystemCheckOf(in)),
      json::Parse(R"([{"id":"os","state":"ok","value":"Debian"},{"id":"cpu","state":"ok","value":"N100","number":4},
              {"id":"memory","state":"ok","number":17179869184},{"id":"disk","state":"ok","value":"/","number":100000000000},
              {"id":"accel","state":"ok","reason":"cpu_only"}])"));
  in.runtime_available = false;
  const auto checks = SystemCheckOf(in);
  EXPECT_EQ(checks[4].state, "warn");
  EXPECT_EQ(checks[4].reason, "no_runtime");

  testkit::ScopedEnv env;
  env.Set("TAVREL_ORT_LIB", "/opt/ort/libonnxruntime.so.1");
  EXPECT_TRUE(RuntimeAvailable());
}

TEST(FetchErrorTest, Classes) {
  struct Case {
    std::string text, failure, code, message;
  };
  const std::string get = "models: rtmpose_t: GET https://h/r.onnx: ";
  const Case cases[] = {
      {"models: yolox_s: SHA-256 mismatch: got ab, want cd", "", "bad_hash",
       "yolox_s: SHA-256 mismatch: got ab, want cd"},
      {"models: arcface: write /m/arcface.onnx: no space left on device", "", "no_space",
       "arcface: write /m/arcface.onnx: no space left on device"},
      {"models: /m/x.onnx: checksum mismatch", "", "bad_hash", "models: /m/x.onnx: checksum mismatch"},
      {"models: scrfd: HTTP 404", "", "fetch_failed", "scrfd: HTTP 404"},
      {"something odd", "", "fetch_failed", "something odd"},
      // libcurl's words: the console's failure kind decides, not the text.
      {get + "Couldn't resolve host name", "no_route", "offline",
       "rtmpose_t: GET https://h/r.onnx: Couldn't resolve host name"},
      {get + "Couldn't connect to server", "no_route", "offline",
       "rtmpose_t: GET https://h/r.onnx: Couldn't connect to server"},
      {get + "Couldn't connect to server", "refused", "server_refused",
       "rtmpose_t: GET https://h/r.onnx: Couldn't connect to server"},
      {get + "Failure when receiving data from the peer", "reset", "server_reset",
       "rtmpose_t: GET https://h/r.onnx: Failure when receiving data from the peer"},
      {get + "Timeout was reached", "timeout", "server_timeout",
       "rtmpose_t: GET https://h/r.onnx: Timeout was reached"},
      // Words alone say nothing of the network.
      {get + "Couldn't resolve host name", "", "fetch_failed",
       "rtmpose_t: GET https://h/r.onnx: Couldn't resolve host name"},
      {"models: scrfd: dial tcp: connection refused", "", "fetch_failed", "scrfd: dial tcp: connection refused"},
  };
  for (const auto& c : cases) {
    const ApiError e = FetchError(c.text, c.failure);
    EXPECT_EQ(e.code(), c.code) << c.text;
    EXPECT_EQ(e.message(), c.message) << c.text;
  }
}

TEST(FetchErrorTest, FFmpegVersions) {
  const std::pair<std::string, std::string> cases[] = {
      {"ffmpeg version 5.1.9-0+deb12u1 Copyright (c) 2000-2025\nbuilt with gcc 12", "5.1.9"},
      {"ffmpeg version n7.1-full_build-www.gyan.dev Copyright", "7.1"},
      {"ffmpeg version 6.1.1-essentials_build-www.gyan.dev", "6.1.1"},
      {"ffmpeg version", ""},
      {"ffprobe version 5.1", ""},
      {"", ""},
  };
  for (const auto& [out, version] : cases) EXPECT_EQ(FFmpegVersion(out), version) << out;
}

}  // namespace
}  // namespace tavrel::host
