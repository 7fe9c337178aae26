// Tests of the command-line parser, driven the way the tool parses its options.
#include "util/util_cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/fixture_msg.h"

namespace {

// One command line, without the program name, and the option values, remaining arguments and
// reports it must give.
struct CmdCase {
  std::vector<const char*> args;
  bool quiet;
  int binary;  // -1 not given, else its value
  int optimize;
  // Each case lists five entries, padded with "", which is what GetCurArgStr must give past the
  // last argument.
  std::vector<std::string> positional;  // arguments 1 to 5
  std::vector<std::string> reports;
};

constexpr const char* kUnknown = "2 util/util_cmdline.unknown_opt Unknown option ";

TEST(UtilCmdLine, OptionsValuesAndPositionals) {
  // The "-binary" case with a missing value depends on the order of extraction: "-quiet 1" is
  // taken out first, which leaves "-binary" next to "in", yet "in" must stay positional and not be
  // read as the value. A refused value such as "yes" or "01" goes away with its option, while the
  // "1" after the unknown "-fast" stays as an argument.
  const CmdCase cases[] = {
      {{"in", "log", "out", "cfg"}, false, -1, -1, {"in", "log", "out", "cfg", ""}, {}},
      {{"-quiet", "1", "in", "-binary", "0", "log", "out", "-optimize", "1", "cfg"},
       true, 0, 1, {"in", "log", "out", "cfg", ""}, {}},
      {{"-quiet", "0", "-binary", "1", "in"}, false, 1, -1, {"in", "", "", "", ""}, {}},
      {{"in", "-quiet"}, false, -1, -1, {"in", "", "", "", ""},
       {"2 util/util_cmdline.missing_value Option \"-quiet\" needs a value, 0 or 1."}},
      {{"-binary", "-quiet", "1", "in"}, true, -1, -1, {"in", "", "", "", ""},
       {"2 util/util_cmdline.missing_value Option \"-binary\" needs a value, 0 or 1."}},
      {{"-optimize", "yes", "in"}, false, -1, -1, {"in", "", "", "", ""},
       {"2 util/util_cmdline.bad_value Option \"-optimize\" has the value \"yes\"; it takes 0 or 1."}},
      {{"-quiet", "01"}, false, -1, -1, {"", "", "", "", ""},
       {"2 util/util_cmdline.bad_value Option \"-quiet\" has the value \"01\"; it takes 0 or 1."}},
      {{"-fast", "1", "in", "-Quiet", "0"}, false, -1, -1, {"1", "in", "0", "", ""},
       {std::string(kUnknown) + "\"-fast\".", std::string(kUnknown) + "\"-Quiet\"."}},
      {{"-binary", "0", "-binary", "1"}, false, 1, -1, {"", "", "", "", ""},
       {"2 util/util_cmdline.repeated_opt Option \"-binary\" is given more than once; the last one counts."}},
      {{"-", "a", "b", "c", "d", "e"}, false, -1, -1, {"-", "a", "b", "c", "d"}, {}},
      {{}, false, -1, -1, {"", "", "", "", ""}, {}},
  };
  for (const CmdCase& c : cases) {
    std::string trace;
    for (const char* a : c.args) trace += std::string(a) + " ";
    SCOPED_TRACE(trace);
    std::vector<char*> argv = {const_cast<char*>("trelvox-prepare")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    qel_TestRecordingHandler handler;

    qel_CUtilCmdLine cmd;
    cmd.AssignArgVecSysChar(handler.Get(), "", static_cast<int>(argv.size()), argv.data());
    bool quiet = cmd.ExtractOptBool("-quiet");
    // Starts as true, so that a parser which writes false for a missing or refused value is caught
    // by the check on c.binary below.
    bool binary = true;
    int binary_seen = cmd.ExtractOptBool("-binary", binary) ? int(binary) : -1;
    bool optimize = false;
    int optimize_seen = cmd.ExtractOptBool("-optimize", optimize) ? int(optimize) : -1;
    // Has to follow the extractions: the known options also start with a dash and would be
    // reported as unknown if they were still there. A lone "-" must survive it as a positional
    // argument.
    cmd.ErrorUnknownOpt("-*");

    EXPECT_EQ(quiet, c.quiet);
    EXPECT_EQ(binary_seen, c.binary);
    EXPECT_EQ(optimize_seen, c.optimize);
    if (c.binary < 0) {
      EXPECT_TRUE(binary) << "value changed without a good option";
    }
    std::vector<std::string> positional;
    for (int i = 1; i <= 5; ++i) positional.push_back(cmd.GetCurArgStr(i).GetStd());
    EXPECT_EQ(positional, c.positional);
    EXPECT_TRUE(cmd.GetCurArgStr(0).IsEmpty());
    EXPECT_EQ(handler.recorder->Lines(), c.reports);
  }
}

TEST(UtilCmdLine, UnknownOptionsOutsideThePatternStay) {
  char* argv[] = {const_cast<char*>("tool"), const_cast<char*>("--long"), const_cast<char*>("-x"),
                  const_cast<char*>("pos")};
  qel_TestRecordingHandler handler;
  qel_CUtilCmdLine cmd;
  cmd.AssignArgVecSysChar(handler.Get(), "tool", 4, argv);
  // The narrower pattern takes "--long" and must leave "-x" for the next call. The recorder keeps
  // earlier reports, so the count after that call is two.
  cmd.ErrorUnknownOpt("--*");
  EXPECT_EQ(handler.recorder->Lines(), std::vector<std::string>{std::string(kUnknown) + "\"--long\"."});
  cmd.ErrorUnknownOpt("-*");
  EXPECT_EQ(handler.recorder->reports.size(), 2u);
  EXPECT_EQ(cmd.GetCurArgCnt(), 1);
  EXPECT_EQ(cmd.GetCurArgStr(1).GetStd(), "pos");
}

}  // namespace
