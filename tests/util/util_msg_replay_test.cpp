// Tests of a handler that keeps its reports for a later replay into another handler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/fixture_msg.h"
#include "util/util_msg.h"

namespace {

qel_CUtilMsg MsgOf(const char* code, const char* info) { return qel_CUtilMsg(code, "Says [1].", {"ctx", info}); }

// a report that a reporter says once per run, as the pattern matcher does
void ReportOnce(qel_CUtilMsgHandler* handler, const char* key, const char* info) {
  if (handler->NoteOnce(key)) handler->Report(qel_MSG_ERROR, MsgOf("once", info));
}

qel_CUtilPtr<qel_CUtilMsgHandler> NewRecordingHandler() {
  qel_CUtilPtr<qel_CUtilMsgHandler> h = qel_MakePtr<qel_CUtilMsgHandler>();
  h->StartRecording();
  return h;
}

TEST(UtilMsgReplay, KeepsReportsUntilReplayedInTheirOrder) {
  qel_TestRecordingHandler target;
  qel_CUtilPtr<qel_CUtilMsgHandler> work = NewRecordingHandler();
  work->Report(qel_MSG_INFO, MsgOf("a", "1"));
  work->Report(qel_MSG_ERROR, MsgOf("b", "2"));
  EXPECT_THROW(work->Throw(MsgOf("c", "3")), qel_CUtilMsg);
  EXPECT_TRUE(target.recorder->reports.empty());

  work->ReplayInto(target.Get());
  EXPECT_EQ(target.recorder->Lines(),
            (std::vector<std::string>{"1 a Says 1.", "2 b Says 2.", "3 c Says 3."}));
  EXPECT_EQ(target.recorder->reports[1].context, "ctx");
  // a second replay gives nothing more: the record was passed on
  work->ReplayInto(target.Get());
  EXPECT_EQ(target.recorder->reports.size(), 3u);
}

// Two pieces of work each say a once-per-run thing; replayed in order, only the first one
// reaches the target, as in a run that did them one after the other.
TEST(UtilMsgReplay, OncePerRunReportsStayOnceAcrossRecords) {
  qel_TestRecordingHandler target;
  qel_CUtilPtr<qel_CUtilMsgHandler> first = NewRecordingHandler();
  qel_CUtilPtr<qel_CUtilMsgHandler> second = NewRecordingHandler();
  ReportOnce(first.Get(), "k", "first");
  ReportOnce(first.Get(), "k", "first again");
  second->Report(qel_MSG_INFO, MsgOf("before", "x"));
  ReportOnce(second.Get(), "k", "second");
  ReportOnce(second.Get(), "other", "second other");
  second->Report(qel_MSG_INFO, MsgOf("after", "y"));

  first->ReplayInto(target.Get());
  second->ReplayInto(target.Get());
  EXPECT_EQ(target.recorder->Lines(), (std::vector<std::string>{"2 once Says first.", "1 before Says x.",
                                                                 "2 once Says second other.", "1 after Says y."}));
  // the target has noted both keys
  EXPECT_FALSE(target.Get()->NoteOnce("k"));
  EXPECT_FALSE(target.Get()->NoteOnce("other"));
}

TEST(UtilMsgReplay, AKeyTheTargetNotedBeforeSilencesTheRecordedReport) {
  qel_TestRecordingHandler target;
  ReportOnce(target.Get(), "k", "direct");
  qel_CUtilPtr<qel_CUtilMsgHandler> work = NewRecordingHandler();
  ReportOnce(work.Get(), "k", "recorded");
  work->Report(qel_MSG_ERROR, MsgOf("plain", "z"));
  work->ReplayInto(target.Get());
  EXPECT_EQ(target.recorder->Lines(), (std::vector<std::string>{"2 once Says direct.", "2 plain Says z."}));
}

// an evaluator that, like a quiet display, takes no progress reports into account
struct QuietRecorder : qel_TestRecorder {
  bool IsKindEvaluated(int kind) const override { return kind != qel_MSG_INFO; }
};

TEST(UtilMsgReplay, KindsTheTargetDoesNotEvaluateAreNotKept) {
  qel_CUtilPtr<QuietRecorder> quiet = qel_MakePtr<QuietRecorder>();
  qel_CUtilPtr<qel_CUtilMsgHandler> target = qel_MakePtr<qel_CUtilMsgHandler>();
  target->RegisterBack(quiet.Get());
  EXPECT_FALSE(target->IsKindEvaluated(qel_MSG_INFO));
  EXPECT_TRUE(target->IsKindEvaluated(qel_MSG_ERROR));

  qel_CUtilPtr<qel_CUtilMsgHandler> work = qel_MakePtr<qel_CUtilMsgHandler>();
  work->StartRecording(target.Get());
  EXPECT_FALSE(work->IsKindEvaluated(qel_MSG_INFO));
  EXPECT_TRUE(work->IsKindEvaluated(qel_MSG_ERROR));
  work->Report(qel_MSG_INFO, MsgOf("progress", "1"));
  work->Report(qel_MSG_ERROR, MsgOf("error", "2"));
  work->Report(qel_MSG_INFO, MsgOf("progress", "3"));
  EXPECT_EQ(work->GetKeptCnt(), 1u);
  work->ReplayInto(target.Get());
  EXPECT_EQ(quiet->Lines(), (std::vector<std::string>{"2 error Says 2."}));
}

// Passed on through a recorder in between, moved out of each, the reports come as a direct
// replay gives them: once-per-run notes included, kinds the middle recorder does not keep
// left out, and nothing left in the recorders passed on.
TEST(UtilMsgReplay, PassedOnThroughARecorderAsReplayedDirectly) {
  auto fill = [](qel_CUtilMsgHandler* h) {
    h->Report(qel_MSG_ERROR, MsgOf("a", "1"));
    ReportOnce(h, "k", "first");
    ReportOnce(h, "k", "again");
    h->Report(qel_MSG_INFO, MsgOf("progress", "2"));
    ReportOnce(h, "m", "other");
  };
  qel_TestRecordingHandler direct;
  ReportOnce(direct.Get(), "m", "noted before");
  qel_CUtilPtr<qel_CUtilMsgHandler> work = NewRecordingHandler();
  fill(work.Get());
  work->ReplayInto(direct.Get());

  qel_TestRecordingHandler passed;
  ReportOnce(passed.Get(), "m", "noted before");
  qel_CUtilPtr<qel_CUtilMsgHandler> middle = NewRecordingHandler();
  qel_CUtilPtr<qel_CUtilMsgHandler> inner = NewRecordingHandler();
  fill(inner.Get());
  inner->PassKeptInto(middle.Get());
  EXPECT_EQ(inner->GetKeptCnt(), 0u);
  middle->PassKeptInto(passed.Get());
  EXPECT_EQ(middle->GetKeptCnt(), 0u);
  EXPECT_EQ(passed.recorder->Lines(), direct.recorder->Lines());
  EXPECT_EQ(passed.recorder->Lines(), (std::vector<std::string>{"2 once Says noted before.", "2 a Says 1.",
                                                                 "2 once Says first.", "1 progress Says 2."}));

  // a middle recorder that keeps no progress reports drops them as Report would
  qel_CUtilPtr<QuietRecorder> quiet = qel_MakePtr<QuietRecorder>();
  qel_CUtilPtr<qel_CUtilMsgHandler> target = qel_MakePtr<qel_CUtilMsgHandler>();
  target->RegisterBack(quiet.Get());
  qel_CUtilPtr<qel_CUtilMsgHandler> quiet_middle = qel_MakePtr<qel_CUtilMsgHandler>();
  quiet_middle->StartRecording(target.Get());
  qel_CUtilPtr<qel_CUtilMsgHandler> all = NewRecordingHandler();
  fill(all.Get());
  all->PassKeptInto(quiet_middle.Get());
  quiet_middle->PassKeptInto(target.Get());
  EXPECT_EQ(quiet->Lines(), (std::vector<std::string>{"2 a Says 1.", "2 once Says first.", "2 once Says other."}));
}

}  // namespace
