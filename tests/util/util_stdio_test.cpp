// Tests of standard-output reporting: line formats, display switches, the error count.
#include "util/util_stdio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// Checks what a reporter object prints and counts for messages of kinds 1 to 4. Tests set the
// parameters first, then feed messages through Evaluate inside a capture of standard output, and
// compare the text and the error count. The count and the memory of the last kind-3 message live
// in the reporter, so the table tests on switches and folding build a new one for each row. The
// last test swaps the process's standard output for a device that is full and reads standard error
// instead.
qel_CUtilStdIoParam PrepareParam() {
  qel_CUtilStdIoParam param;
  param.name = "Prepare";
  return param;
}

// Each test gets its own reporter from SetUp, so counts start at 0 and no earlier kind-3 message
// can absorb a kind-4 one.
class UtilStdIoTest : public testing::Test {
 protected:
  void SetUp() override {
    m_StdIo = qel_MakePtr<qel_CUtilStdIo>();
    m_StdIo->SetParam(PrepareParam());
  }
  // what the calls in f wrote to standard output
  template <class F>
  std::string Output(F f) {
    // GoogleTest allows one capture of standard output at a time, so f must not call Output
    // itself. Text printed outside f is not part of the result.
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
  }

  qel_CUtilPtr<qel_CUtilStdIo> m_StdIo;
};

// The context becomes info 0 of the message. It shows up in the expected line for kinds 2 to 4
// when it is not empty, and not for kind 1.
struct LineCase {
  int kind;
  const char* context;
  const char* expected;
};

TEST_F(UtilStdIoTest, OneLinePerReportByKind) {
  const LineCase cases[] = {
      {1, "", "Prepare: Loading \"in/crate.src\"... \n"},
      {1, "in.src:3:1", "Prepare: Loading \"in/crate.src\"... \n"},
      {2, "", "Prepare: error: Loading \"in/crate.src\"...  [x/y.z]\n"},
      {2, "in.src:3:1", "Prepare: error: in.src:3:1: Loading \"in/crate.src\"...  [x/y.z]\n"},
      {3, "", "Prepare: fatal: Loading \"in/crate.src\"...  [x/y.z]\n"},
      {3, "in.src:3:1", "Prepare: fatal: in.src:3:1: Loading \"in/crate.src\"...  [x/y.z]\n"},
      {4, "in.src:4:2", "Prepare: fatal: in.src:4:2: Loading \"in/crate.src\"...  [x/y.z]\n"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.expected);
    // Info 0 is the context and info 1 the file name that fills "[#1]", so the text becomes:
    // Loading "in/crate.src"... with its trailing blank kept. That blank plus the separator gives
    // the two blanks before "[x/y.z]".
    qel_CUtilMsg msg("x/y.z", "Loading \"[#1]\"... ", {c.context, "in/crate.src"});
    EXPECT_EQ(Output([&] { m_StdIo->Evaluate(c.kind, msg); }), c.expected);
  }
  // All rows share one reporter: two of kind 2, two of kind 3 and one of kind 4 make 5. The kind-4
  // row has the context in.src:4:2 while the kind-3 row before it has in.src:3:1, so the two
  // differ and the later one is shown and counted by itself.
  EXPECT_EQ(m_StdIo->GetErrorCnt(), 5);
}

TEST_F(UtilStdIoTest, InfoLinesAndErrorCountTexts) {
  EXPECT_EQ(Output([&] { m_StdIo->WriteInfo("Done."); }), "Prepare: Done.\n");
  EXPECT_EQ(Output([&] { m_StdIo->WriteErrorCnt(); }), "Prepare: 0 errors.\n");
  // The captured text is dropped on purpose; the call is there to raise the count from 0 to 1,
  // which switches the wording to the singular "1 error.".
  Output([&] { m_StdIo->Evaluate(2, qel_CUtilMsg("a", "b")); });
  EXPECT_EQ(Output([&] { m_StdIo->WriteErrorCnt(); }), "Prepare: 1 error.\n");
  Output([&] { m_StdIo->Evaluate(3, qel_CUtilMsg("a", "b")); });
  EXPECT_EQ(Output([&] { m_StdIo->WriteErrorCnt(); }), "Prepare: 2 errors.\n");
}

// Display and counting are independent: with display_error off the error line is gone but the
// count stays 2, and with count_errors off the lines stay but the count is 0.
struct SwitchCase {
  bool display_info, display_error, display_fatal, count_errors;
  const char* expected;
  int count;
};

TEST_F(UtilStdIoTest, SwitchesHideKindsAndCounting) {
  const SwitchCase cases[] = {
      {true, true, true, true, "Prepare: i\nPrepare: error: e [c]\nPrepare: fatal: f [c]\n", 2},
      {false, true, true, true, "Prepare: error: e [c]\nPrepare: fatal: f [c]\n", 2},
      {true, false, true, true, "Prepare: i\nPrepare: fatal: f [c]\n", 2},
      {true, true, false, true, "Prepare: i\nPrepare: error: e [c]\n", 2},
      {true, true, true, false, "Prepare: i\nPrepare: error: e [c]\nPrepare: fatal: f [c]\n", 0},
  };
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.expected);
    qel_CUtilPtr<qel_CUtilStdIo> stdio = qel_MakePtr<qel_CUtilStdIo>();
    qel_CUtilStdIoParam param = PrepareParam();
    param.display_info = c.display_info;
    param.display_error = c.display_error;
    param.display_fatal = c.display_fatal;
    param.count_errors = c.count_errors;
    stdio->SetParam(param);
    std::string out = Output([&] {
      stdio->Evaluate(1, qel_CUtilMsg("c", "i"));
      stdio->Evaluate(2, qel_CUtilMsg("c", "e"));
      // Kind 4 with no kind 3 before it has nothing to fold into, so it prints a fatal line and
      // counts like one.
      stdio->Evaluate(4, qel_CUtilMsg("c", "f"));
    });
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(stdio->GetErrorCnt(), c.count);
  }
}

TEST_F(UtilStdIoTest, CaughtFailureShowsAndCountsOnce) {
  qel_CUtilPtr<qel_CUtilMsgHandler> handler = qel_MakePtr<qel_CUtilMsgHandler>();
  handler->RegisterBack(m_StdIo.Get());
  std::string out = Output([&] {
    try {
      // The same message passes the handler twice, at the throw and again from the catch block,
      // yet one line and a count of 1 are expected for the pair.
      handler->Throw(qel_CUtilMsg("x/y.fail", "broken [1]", {"", "a"}));
    } catch (const qel_CUtilMsg& m) {
      handler->Report(qel_MSG_FATAL, m);
    }
  });
  EXPECT_EQ(out, "Prepare: fatal: broken a [x/y.fail]\n");
  EXPECT_EQ(m_StdIo->GetErrorCnt(), 1);
}

struct Step {
  int kind;
  char msg;
};

struct FoldCase {
  std::vector<Step> steps;
  const char* expected;
  int count;
};

// Kind 4 is folded into the last kind-3 report only when code, text and infos agree.
TEST_F(UtilStdIoTest, FatalFoldsOnlyIntoAnEqualLastThrown) {
  const char* kA = "Prepare: fatal: broken a [x/y.fail]\n";
  // B, C and D each differ from A in one respect: B in an info the text uses, C in the code, D in
  // an extra info the text never shows. D therefore prints exactly like A but must still not fold.
  // X is an unrelated error to put between two others.
  const std::map<char, qel_CUtilMsg> msgs = {
      {'A', qel_CUtilMsg("x/y.fail", "broken [1]", {"", "a"})},
      {'B', qel_CUtilMsg("x/y.fail", "broken [1]", {"", "b"})},
      {'C', qel_CUtilMsg("x/y.other", "broken [1]", {"", "a"})},
      {'D', qel_CUtilMsg("x/y.fail", "broken [1]", {"", "a", "unused"})},
      {'X', qel_CUtilMsg("x/y.note", "note")},
  };
  // A kind-3 message absorbs one equal kind-4 message: after 3A 4A 4A the second 4A prints again,
  // giving 2. An error in between does not break the pairing, so 3A 2X 4A prints two lines. A
  // newer kind-3 message replaces the remembered one, so 3A 3B 4A prints three.
  const FoldCase cases[] = {
      {{{3, 'A'}, {4, 'A'}}, kA, 1},
      {{{4, 'A'}}, kA, 1},
      {{{3, 'A'}, {4, 'B'}}, "Prepare: fatal: broken a [x/y.fail]\nPrepare: fatal: broken b [x/y.fail]\n", 2},
      {{{3, 'A'}, {4, 'C'}}, "Prepare: fatal: broken a [x/y.fail]\nPrepare: fatal: broken a [x/y.other]\n", 2},
      {{{3, 'A'}, {4, 'D'}}, "Prepare: fatal: broken a [x/y.fail]\nPrepare: fatal: broken a [x/y.fail]\n", 2},
      {{{3, 'A'}, {4, 'A'}, {4, 'A'}}, "Prepare: fatal: broken a [x/y.fail]\nPrepare: fatal: broken a [x/y.fail]\n", 2},
      {{{3, 'A'}, {2, 'X'}, {4, 'A'}}, "Prepare: fatal: broken a [x/y.fail]\nPrepare: error: note [x/y.note]\n", 2},
      {{{3, 'A'}, {3, 'B'}, {4, 'A'}},
       "Prepare: fatal: broken a [x/y.fail]\nPrepare: fatal: broken b [x/y.fail]\nPrepare: fatal: broken a [x/y.fail]\n",
       3},
  };
  for (const FoldCase& c : cases) {
    std::string trace;
    for (const Step& s : c.steps) trace += std::to_string(s.kind) + s.msg + " ";
    SCOPED_TRACE(trace);
    qel_CUtilPtr<qel_CUtilStdIo> stdio = qel_MakePtr<qel_CUtilStdIo>();
    stdio->SetParam(PrepareParam());
    std::string out = Output([&] {
      for (const Step& s : c.steps) stdio->Evaluate(s.kind, msgs.at(s.msg));
    });
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(stdio->GetErrorCnt(), c.count);
  }
}

// Standard output pointed at /dev/full while f runs; what f wrote to standard error.
template <class F>
std::string WithFullStdOut(F f) {
  // Flushing first sends text still buffered in stdout to the real output; otherwise it would be
  // written to the full device and lost.
  std::fflush(stdout);
  int saved = ::dup(1);
  int full = ::open("/dev/full", O_WRONLY);
  // A fatal ASSERT_ needs a function returning void, so this helper, which returns a string, uses
  // EXPECT_.
  EXPECT_GE(full, 0);
  ::dup2(full, 1);
  ::close(full);
  testing::internal::CaptureStderr();
  f();
  std::string err = testing::internal::GetCapturedStderr();
  ::dup2(saved, 1);
  ::close(saved);
  // The stream's error indicator stays set after a failed write even though the descriptor is
  // restored, so it is cleared for the code that runs next.
  std::clearerr(stdout);
  return err;
}

// A standard output that refuses the lines counts as one error, whose report goes to
// standard error once, whatever the number of lines; a counting-off switch counts nothing.
TEST_F(UtilStdIoTest, RefusedStandardOutputIsOneErrorReportedOnStandardError) {
  const std::string line =
      "Prepare: error: Cannot write the standard output: No space left on device. [util/util_stdio.write_failed]\n";
  for (bool count : {true, false}) {
    SCOPED_TRACE(count);
    qel_CUtilPtr<qel_CUtilStdIo> stdio = qel_MakePtr<qel_CUtilStdIo>();
    qel_CUtilStdIoParam param = PrepareParam();
    param.count_errors = count;
    stdio->SetParam(param);
    // Three lines are refused, but standard error must hold the report exactly once.
    std::string err = WithFullStdOut([&] {
      stdio->WriteInfo("one");
      stdio->Evaluate(1, qel_CUtilMsg("c", "two"));
      stdio->WriteErrorCnt();
    });
    EXPECT_EQ(err, line);
    EXPECT_TRUE(stdio->HasOutFailed());
    // The refused output adds 1 to the count when counting is on. With counting off the count
    // stays 0, although the report is still written and HasOutFailed still holds.
    EXPECT_EQ(stdio->GetErrorCnt(), count ? 1 : 0);
  }
  // The failure is remembered per reporter: this one took no part in the loop, so it has not
  // failed, before or after a successful write.
  EXPECT_FALSE(m_StdIo->HasOutFailed());
  Output([&] { m_StdIo->WriteInfo("fine"); });
  EXPECT_FALSE(m_StdIo->HasOutFailed());
}

}  // namespace
