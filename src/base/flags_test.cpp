#include "base/flags.h"

#include <gtest/gtest.h>

namespace tavrel::base {
namespace {

using std::chrono::milliseconds;
using Result = FlagSet::Result;

struct Parsed {
  Result result;
  std::string error;
  std::string data;
  bool confirm = false;
  int64_t port = 0;
  milliseconds t{};
  std::vector<std::string> args;
};

Parsed ParseArgs(std::vector<std::string> args) {
  Parsed p{};
  FlagSet f("reset");
  f.String("data", &p.data, "/d", "data directory");
  f.Bool("confirm", &p.confirm, false, "required: really do it");
  f.Int("port", &p.port, 8443, "port");
  f.Duration("t", &p.t, std::chrono::seconds(10), "how long");
  p.result = f.Parse(args);
  p.error = f.error();
  p.args = f.Args();
  return p;
}

TEST(FlagSet, ParsesTheConventions) {
  struct Case {
    std::vector<std::string> args;
    std::string data;
    bool confirm;
    int64_t port;
    int64_t t_ms;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, "/d", false, 8443, 10'000, {}},
      {{"-data", "/x"}, "/x", false, 8443, 10'000, {}},
      {{"--data=/x"}, "/x", false, 8443, 10'000, {}},
      {{"-confirm"}, "/d", true, 8443, 10'000, {}},
      {{"-confirm", "false"}, "/d", true, 8443, 10'000, {"false"}},  // a bool takes no next argument
      {{"-confirm=true", "-confirm=false"}, "/d", false, 8443, 10'000, {}},
      {{"-port", "-3"}, "/d", false, -3, 10'000, {}},
      {{"-t", "2m"}, "/d", false, 8443, 120'000, {}},
      {{"-t=1h30m"}, "/d", false, 8443, 5'400'000, {}},
      {{"-t", "1.5s"}, "/d", false, 8443, 1'500, {}},
      {{"-t", "0"}, "/d", false, 8443, 0, {}},
      {{"probe", "-data", "/x"}, "/d", false, 8443, 10'000, {"probe", "-data", "/x"}},
      {{"-confirm", "--", "-data"}, "/d", true, 8443, 10'000, {"-data"}},
      {{"-", "-confirm"}, "/d", false, 8443, 10'000, {"-", "-confirm"}},
      {{"-data", ""}, "", false, 8443, 10'000, {}},
  };
  for (const auto& c : cases) {
    auto p = ParseArgs(c.args);
    ASSERT_EQ(p.result, Result::kOk) << p.error;
    EXPECT_EQ(p.data, c.data);
    EXPECT_EQ(p.confirm, c.confirm);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.t.count(), c.t_ms);
    EXPECT_EQ(p.args, c.rest);
  }
}

TEST(FlagSet, RefusesMalformedFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"-data"}, "flag needs an argument: -data"},
      {{"-port", "x"}, "invalid value \"x\" for flag -port"},
      {{"-port", "9999999999999999999999"}, "invalid value \"9999999999999999999999\" for flag -port"},
      {{"-t", "10"}, "invalid value \"10\" for flag -t"},
      {{"-t", "5 s"}, "invalid value \"5 s\" for flag -t"},
      {{"-t", "1x"}, "invalid value \"1x\" for flag -t"},
      {{"-t", "3000000000h"}, "invalid value \"3000000000h\" for flag -t"},
      {{"-confirm=yes"}, "invalid value \"yes\" for flag -confirm"},
      {{"---data"}, "bad flag syntax: ---data"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    auto p = ParseArgs(c.args);
    EXPECT_EQ(p.result, Result::kError) << c.args[0];
    EXPECT_EQ(p.error, c.error);
  }
}

TEST(FlagSet, HelpUnlessDefined) {
  EXPECT_EQ(ParseArgs({"-h"}).result, Result::kHelp);
  EXPECT_EQ(ParseArgs({"--help"}).result, Result::kHelp);
  EXPECT_EQ(ParseArgs({"-confirm", "-help"}).result, Result::kHelp);
  std::string h;
  FlagSet f("x");
  f.String("h", &h, "", "host");
  EXPECT_EQ(f.Parse(std::vector<std::string>{"-h", "a"}), Result::kOk);
  EXPECT_EQ(h, "a");
}

TEST(FlagSet, UsageIsSortedWithDefaults) {
  std::string s;
  bool b = false;
  int64_t n = 0;
  milliseconds d{};
  FlagSet f("pair");
  f.String("data", &s, "/home/x", "data directory");
  f.Int("port", &n, 8443, "port of the pairing listener");
  f.Bool("analysis", &b, true, "analyse");
  f.Bool("confirm", &b, false, "really");
  f.Duration("hd-warm", &d, std::chrono::minutes(2), "keep warm");
  f.String("tz", &s, "", "zone");
  EXPECT_EQ(f.Usage(),
            "Usage of pair:\n"
            "  -analysis\n    \tanalyse (default true)\n"
            "  -confirm\n    \treally\n"
            "  -data string\n    \tdata directory (default \"/home/x\")\n"
            "  -hd-warm duration\n    \tkeep warm (default 2m0s)\n"
            "  -port int\n    \tport of the pairing listener (default 8443)\n"
            "  -tz string\n    \tzone\n");
}

TEST(Durations, FormatAsWritten) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0s"},          {250, "250ms"},        {10'000, "10s"},        {60'000, "1m0s"},
      {120'000, "2m0s"},  {300'000, "5m0s"},     {3'600'000, "1h0m0s"},  {5'401'500, "1h30m1.5s"},
      {-1, "-1ms"},       {-90'000, "-1m30s"},
  };
  for (const auto& [ms, text] : cases) {
    EXPECT_EQ(FormatDuration(milliseconds(ms)), text);
    milliseconds back{};
    ASSERT_TRUE(ParseDuration(text, back)) << text;
    EXPECT_EQ(back.count(), ms) << text;
  }
}

}  // namespace
}  // namespace tavrel::base
