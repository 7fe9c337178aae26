// Tests of whole-number options of the command-line parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/fixture_msg.h"
#include "util/util_cmdline.h"

namespace {

// Runs a table of command lines through the extraction of one integer option, -threads with range
// 1 to 64. Each case builds an argument vector, hands it to the parser with a recording message
// handler, extracts the option, then compares the return flag, the output value, the recorded
// messages and the first remaining positional argument. The case names become the test name
// suffixes.
struct IntCase {
  const char* name;
  std::vector<const char*> args;
  // False also when the option is present but its value is missing or rejected.
  bool given;
  int value;  // what value holds afterwards (it starts at 7)
  std::vector<std::string> reports;
  std::string first_positional;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of IntCase.
void PrintTo(const IntCase& c, std::ostream* os) { *os << c.name; }

class UtilCmdLineInt : public ::testing::TestWithParam<IntCase> {};

TEST_P(UtilCmdLineInt, ValueRangeAndReports) {
  const IntCase& c = GetParam();
  qel_TestRecordingHandler h;
  // Slot 0 holds the program name, so the case's arguments start at index 1. The casts only fit
  // the char* signature; the literals must not be written to.
  std::vector<char*> argv{const_cast<char*>("tool")};
  for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
  qel_CUtilCmdLine cmd;
  cmd.AssignArgVecSysChar(h.Get(), "Tool", static_cast<int>(argv.size()), argv.data());
  // 7 lies inside the range but is no case's argument, so an unwanted write to value shows up.
  int value = 7;
  EXPECT_EQ(cmd.ExtractOptInt("-threads", 1, 64, value), c.given);
  EXPECT_EQ(value, c.value);
  EXPECT_EQ(h.recorder->Lines(), c.reports);
  // Read after the extraction, which must have removed the option and its value: "-threads 12 in"
  // leaves "in" at index 1.
  EXPECT_EQ(cmd.GetCurArgStr(1).GetStd(), c.first_positional);
}

const char kBad[] = "2 util/util_cmdline.bad_int Option \"-threads\" has the value ";

// In before_option, "-quiet" is not taken as the number, so "1" stays positional. With 3 and then
// 5, the result is 5 plus a report.
INSTANTIATE_TEST_SUITE_P(
    Cases, UtilCmdLineInt,
    ::testing::Values(
        IntCase{"absent", {"in"}, false, 7, {}, "in"},
        IntCase{"plain", {"-threads", "12", "in"}, true, 12, {}, "in"},
        IntCase{"low_end", {"in", "-threads", "1"}, true, 1, {}, "in"},
        IntCase{"high_end", {"-threads", "64"}, true, 64, {}, ""},
        IntCase{"zero", {"-threads", "0", "in"}, false, 7, {std::string(kBad) + "\"0\"; it takes a whole number from 1 to 64."}, "in"},
        IntCase{"above", {"-threads", "65"}, false, 7, {std::string(kBad) + "\"65\"; it takes a whole number from 1 to 64."}, ""},
        IntCase{"sign", {"-threads", "+4"}, false, 7, {std::string(kBad) + "\"+4\"; it takes a whole number from 1 to 64."}, ""},
        IntCase{"huge", {"-threads", "99999999999"}, false, 7,
                {std::string(kBad) + "\"99999999999\"; it takes a whole number from 1 to 64."}, ""},
        IntCase{"text", {"-threads", "all"}, false, 7, {std::string(kBad) + "\"all\"; it takes a whole number from 1 to 64."}, ""},
        IntCase{"missing", {"in", "-threads"}, false, 7,
                {"2 util/util_cmdline.missing_int Option \"-threads\" needs a value, a whole number from 1 to 64."}, "in"},
        IntCase{"before_option", {"-threads", "-quiet", "1"}, false, 7,
                {"2 util/util_cmdline.missing_int Option \"-threads\" needs a value, a whole number from 1 to 64."}, "1"},
        IntCase{"repeated_last_counts", {"-threads", "3", "-threads", "5"}, true, 5,
                {"2 util/util_cmdline.repeated_opt Option \"-threads\" is given more than once; the last one counts."}, ""}),
    [](const ::testing::TestParamInfo<IntCase>& info) { return std::string(info.param.name); });

}  // namespace
