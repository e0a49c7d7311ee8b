#include "vision/pipeline/trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "vision/pipeline/trace_switch.h"

namespace tavrel::vision::pipeline {
namespace {

constexpr int64_t kT0 = 1'700'000'000'123'456'700;  // 2023-11-14T22:13:20.1234567Z

TEST(Trace, MarshalsTheDocumentedForm) {
  struct Case {
    const char* name;
    Trace trace;
    std::string want;
  };
  Trace marked{"frame", "cam1", "", kT0, {{"arrived", kT0}, {"motion", kT0 + 12'345'600}}, std::nullopt, ""};
  Trace full{"frame",
             "cam1",
             "track_started",
             kT0,
             {{"emitted", kT0 + 1'000'000'000}},
             std::map<std::string, double>{{"mode", 1}, {"late_ms", 2.5}},
             "dpb 1"};
  Case cases[] = {
      {"no marks", Trace{"wake", "c", "", 1'700'000'000'000'000'000, {}, std::nullopt, ""},
       R"({"kind":"wake","did":"c","t0":"2023-11-14T22:13:20Z","ms":[],"total_ms":0})"},
      {"12.3456 ms is 12.3", marked,
       R"({"kind":"frame","did":"cam1","t0":"2023-11-14T22:13:20.1234567Z","ms":[["arrived",0],["motion",12.3]],"total_ms":12.3})"},
      {"obs, info in key order, note", full,
       R"({"kind":"frame","did":"cam1","obs":"track_started","t0":"2023-11-14T22:13:20.1234567Z","ms":[["emitted",1000]],"total_ms":1000,"info":{"late_ms":2.5,"mode":1},"note":"dpb 1"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(MarshalJSON(c.trace), c.want) << c.name;
}

TEST(Trace, MarksAndInfoOnAnAbsentTraceDoNothing) {
  AddMark(nullptr, "x", 5);
  SetInfo(nullptr, "x", 1);
  Trace t;
  AddMark(&t, "zero time", 0);
  EXPECT_TRUE(t.marks.empty());
  EXPECT_FALSE(t.info.has_value());
  SetInfo(&t, "k", 2);
  EXPECT_EQ(t.info->at("k"), 2);
}

class TraceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("tavrel_trace_" + std::to_string(::getpid()) + "_" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_F(TraceFileTest, AppendsOneParsableLinePerTraceOwnerOnly) {
  auto path = dir / "trace.jsonl";
  {
    std::ofstream(path) << "{\"kind\":\"earlier\"}\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  TraceFileHandle h = TraceFile(path.string());
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i)
        h.write(
            Trace{"frame", "cam" + std::to_string(w), "", kT0, {{"m", kT0 + i}}, std::nullopt, std::string(500, 'n')});
    });
  }
  for (auto& t : writers) t.join();
  h.close();
  h.write(Trace{"after", "c", "", kT0, {}, std::nullopt, ""});  // ignored after close

  std::ifstream in(path);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    EXPECT_NO_THROW(json::Parse(line)) << line;
    ++lines;
  }
  EXPECT_EQ(lines, 201);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto fresh = dir / "fresh.jsonl";
  TraceFile(fresh.string()).close();
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TraceFileTest, RefusesASymbolicLinkAndAMissingFolder) {
  auto target = dir / "target";
  std::ofstream(target) << "";
  auto link = dir / "link";
  std::filesystem::create_symlink(target, link);
  EXPECT_THROW(TraceFile(link.string()), Error);
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
  EXPECT_THROW(TraceFile((dir / "no" / "such").string()), Error);
}

}  // namespace
}  // namespace tavrel::vision::pipeline

namespace tavrel::vision::pipeline {
namespace {

TEST_F(TraceFileTest, TracingSwitchReadsItsEnvironment) {
  using namespace std::chrono_literals;
  const std::string file = (dir / "t.jsonl").string();
  struct Case {
    std::map<std::string, std::string> env;
    bool on;
    Nanos slow, probe;
  };
  const Case cases[] = {
      {{}, false, 0ns, 0ns},
      {{{"TAVREL_TRACE", ""}}, false, 0ns, 0ns},
      {{{"TAVREL_TRACE", file}}, true, 250ms, 0ns},
      {{{"TAVREL_TRACE", file}, {"TAVREL_TRACE_SLOW_MS", "40"}, {"TAVREL_TRACE_HD_PROBE", "2s"}}, true, 40ms, 2s},
      {{{"TAVREL_TRACE", file}, {"TAVREL_TRACE_SLOW_MS", "0"}, {"TAVREL_TRACE_HD_PROBE", "2"}}, true, 250ms, 0ns},
      {{{"TAVREL_TRACE", file}, {"TAVREL_TRACE_SLOW_MS", "-5"}, {"TAVREL_TRACE_HD_PROBE", "soon"}}, true, 250ms, 0ns},
      {{{"TAVREL_TRACE", file}, {"TAVREL_TRACE_SLOW_MS", "fast"}, {"TAVREL_TRACE_HD_PROBE", "1.5s"}},
       true,
       250ms,
       1500ms},
      {{{"TAVREL_TRACE", file}, {"TAVREL_TRACE_SLOW_MS", "12ms"}}, true, 250ms, 0ns},
  };
  for (const Case& c : cases) {
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    };
    std::optional<TraceSwitch> s = TracingFromEnv(env);
    ASSERT_EQ(s.has_value(), c.on);
    if (!s) continue;
    EXPECT_EQ(s->slow, c.slow);
    EXPECT_EQ(s->hd_probe, c.probe);
    s->file.close();
  }
  auto link = dir / "link";
  std::filesystem::create_symlink(file, link);
  EXPECT_THROW(TracingFromEnv([&](const char* n) -> std::optional<std::string> {
                 return std::string(n) == "TAVREL_TRACE" ? std::optional(link.string()) : std::nullopt;
               }),
               Error);
}

}  // namespace
}  // namespace tavrel::vision::pipeline
