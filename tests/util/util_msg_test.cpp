// Tests of messages and the message handler.
#include "util/util_msg.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/fixture_msg.h"

namespace {

// notes its tag in a log shared with other evaluators: the order in which they were called
struct OrderNote : qel_CUtilMsgEvaluator {
  // The log is only pointed to, so it must exist for as long as reports may arrive.
  OrderNote(std::vector<std::string>* l, const char* t) : log(l), tag(t) {}
  void Evaluate(int, const qel_CUtilMsg&) override { log->push_back(tag); }
  std::vector<std::string>* log;
  std::string tag;
};

struct SubstCase {
  const char* text;
  const char* expected;
};

TEST(UtilMsg, SubstTextReplacesPlainAndHashedInfoRefs) {
  // A reference is a number from 1 on in brackets, with an optional #. Info 0 is not reachable
  // this way, so [0] stays as it is, like other malformed or unclosed brackets. An info that
  // exists but is empty is replaced by nothing, and [0000001] stays although its value would be 1.
  const SubstCase cases[] = {
      {"Model '[1]' has [#2] faces.", "Model 'crate' has 12 faces."},
      {"[1][#1][1]", "cratecratecrate"},
      {"[3] [12]", "third twelfth"},
      {"[4] is missing", " is missing"},
      {"[0] [x] [#] [] [-1] [1", "[0] [x] [#] [] [-1] [1"},
      {"[[1]]", "[crate]"},
      {"[#1", "[#1"},
      {"[0000001]", "[0000001]"},
      {"end [", "end ["},
  };
  qel_CUtilMsg msg("c", "", {"ctx", "crate", "12", "third"});
  // The message starts with the infos 0 to 3. Eight empty ones fill 4 to 11, so that "twelfth"
  // gets index 12 and [12] tests a number of two digits.
  for (int i = 4; i < 12; ++i) msg.AddInfo("");
  msg.AddInfo("twelfth");
  for (const SubstCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Replaces the text only; the infos stay for all cases.
    msg.SetText(c.text);
    EXPECT_EQ(msg.GetSubstText().GetStd(), c.expected);
  }
}

TEST(UtilMsg, ResetClearsEverything) {
  qel_CUtilMsg msg("code", "text", {"a", "b"});
  // Setting an index past the end extends the list: from two infos to five, with 2 and 3 left
  // empty.
  msg.SetInfo(4, "e");
  EXPECT_EQ(msg.GetInfoCnt(), 5);
  EXPECT_EQ(msg.GetInfo(4).GetStd(), "e");
  EXPECT_TRUE(msg.GetInfo(3).IsEmpty());
  msg.Reset();
  EXPECT_TRUE(msg.GetCode().IsEmpty());
  EXPECT_TRUE(msg.GetText().IsEmpty());
  EXPECT_EQ(msg.GetInfoCnt(), 0);
}

TEST(UtilMsgHandler, ReportsReachEvaluatorsInRegistrationOrder) {
  qel_CUtilPtr<qel_CUtilMsgHandler> handler = qel_MakePtr<qel_CUtilMsgHandler>();
  std::vector<std::string> order;
  qel_CUtilPtr<qel_TestRecorder> first = qel_MakePtr<qel_TestRecorder>();
  qel_CUtilPtr<qel_TestRecorder> second = qel_MakePtr<qel_TestRecorder>();
  // The temporary pointer is gone after this statement, so the handler must hold a reference of
  // its own for the evaluator to be called later.
  handler->RegisterBack(qel_MakePtr<OrderNote>(&order, "b").Get());
  handler->RegisterBack(first.Get());
  // A null evaluator is accepted and passed over when reporting.
  handler->RegisterBack(nullptr);
  handler->RegisterBack(second.Get());
  handler->RegisterBack(qel_MakePtr<OrderNote>(&order, "a").Get());
  handler->Report(qel_MSG_ERROR, qel_CUtilMsg("x/y.z", "bad [1]", {"where", "thing"}));
  handler->Report(qel_MSG_INFO, qel_CUtilMsg("x/y.w", "fine"));
  // The context is info 0 and the text has its references filled in. The second message has no
  // infos, so its context is empty.
  const std::vector<qel_TestReport> want{{qel_MSG_ERROR, "x/y.z", "where", "bad thing"},
                                         {qel_MSG_INFO, "x/y.w", "", "fine"}};
  EXPECT_EQ(first->reports, want);
  EXPECT_EQ(second->reports, want);
  // Each report goes through all evaluators before the next one starts, which gives b, a twice and
  // not b, b, a, a.
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "b", "a"}));
  // Without a handler the report is dropped quietly.
  qel_CUtilMsgHandler::ReportOf(nullptr, qel_MSG_ERROR, qel_CUtilMsg("x", "y"));
}

TEST(UtilMsgHandler, ThrowReportsKind3AndThrowsTheMessage) {
  qel_TestRecordingHandler handler;
  try {
    // The message is reported to the evaluators first and then thrown, so the recorder has it even
    // though the call does not return.
    handler.Get()->Throw(qel_CUtilMsg("x/y.fail", "failed: [1]", {"", "why"}));
    FAIL() << "no throw";
  } catch (const qel_CUtilMsg& m) {
    EXPECT_EQ(m.GetCode().GetStd(), "x/y.fail");
    EXPECT_EQ(m.GetSubstText().GetStd(), "failed: why");
  }
  EXPECT_EQ(handler.recorder->Lines(), std::vector<std::string>{"3 x/y.fail failed: why"});
  // Without a handler there is nothing to report to, but the message is still thrown, so callers
  // can rely on not returning.
  EXPECT_THROW(qel_CUtilMsgHandler::ThrowOf(nullptr, qel_CUtilMsg("a", "b")), qel_CUtilMsg);
}

TEST(UtilMsgHandler, AbortCheckThrowsOnlyAfterARequest) {
  qel_CUtilPtr<qel_CUtilMsgHandler> handler = qel_MakePtr<qel_CUtilMsgHandler>();
  qel_CUtilMsgHandler::CheckAbortWith(nullptr);
  // Neither a null handler nor one without a request may throw here.
  qel_CUtilMsgHandler::CheckAbortWith(handler.Get());
  EXPECT_FALSE(handler->IsAbortRequested());
  // The request only stores the message. The work goes on until its next check, which throws that
  // message.
  handler->RequestAbort(qel_CUtilMsg("x/y.abort", "stop"));
  EXPECT_TRUE(handler->IsAbortRequested());
  try {
    qel_CUtilMsgHandler::CheckAbortWith(handler.Get());
    FAIL() << "no throw";
  } catch (const qel_CUtilMsg& m) {
    EXPECT_EQ(m.GetCode().GetStd(), "x/y.abort");
  }
}

TEST(UtilMsgHandler, NoteOnceIsTrueOnlyTheFirstTimePerKey) {
  qel_CUtilMsgHandler handler;
  EXPECT_TRUE(handler.NoteOnce("a"));
  EXPECT_FALSE(handler.NoteOnce("a"));
  EXPECT_TRUE(handler.NoteOnce("b"));
  // The length is given because the text has a zero byte inside. If the key were cut there it
  // would be "a", which is already noted, and the result would be false.
  EXPECT_TRUE(handler.NoteOnce(qel_CUtilStr(std::string("a\0b", 3))));
}

TEST(UtilMsg, ExceptionWrappersCarryTheirCodes) {
  // The wrapper puts the text of what() into its message, so the original exception need not be
  // kept.
  qel_CUtilExceptionStd std_msg(std::runtime_error("boom"));
  EXPECT_EQ(std_msg.GetSubstText().GetStd(), "Exception: boom");
  EXPECT_EQ(std_msg.GetCode().GetStd(), "util/util_exception.std");
  EXPECT_EQ(qel_CUtilExceptionUnknown().GetCode().GetStd(), "util/util_exception.unknown");
}

}  // namespace
