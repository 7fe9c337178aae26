// Messages, the message handler and the exceptions the utility layer throws.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <set>
#include <vector>

#include "util/util_ptr.h"
#include "util/util_str.h"

// Report kinds.
enum : int {
  qel_MSG_INFO = 1,    // progress, hidden by -quiet
  qel_MSG_ERROR = 2,   // a problem, work goes on (counted)
  qel_MSG_THROW = 3,   // a problem about to be thrown (counted)
  qel_MSG_FATAL = 4,   // the message that ended the run (counted)
};

// A message: code, text and infos. Info 0 is the context (where); "[n]" and "[#n]"
// in the text stand for info n.
class qel_CUtilMsg {
 public:
  qel_CUtilMsg() = default;
  qel_CUtilMsg(const char* code, const char* text) : m_Code(code), m_Text(text) {}
  qel_CUtilMsg(const char* code, const char* text, std::initializer_list<qel_CUtilStr> infos)
      : m_Code(code), m_Text(text), m_InfoArray(infos) {}
  virtual ~qel_CUtilMsg() = default;
  // movable as well (the destructor would leave only the copies): kept reports move when
  // their list grows or passes them on
  qel_CUtilMsg(const qel_CUtilMsg&) = default;
  qel_CUtilMsg(qel_CUtilMsg&&) noexcept = default;
  qel_CUtilMsg& operator=(const qel_CUtilMsg&) = default;
  qel_CUtilMsg& operator=(qel_CUtilMsg&&) noexcept = default;

  void Reset() {
    m_Code = qel_CUtilStr();
    m_Text = qel_CUtilStr();
    m_InfoArray.clear();
  }
  void SetCode(const char* code) { m_Code = code; }
  void SetText(const char* text) { m_Text = text; }
  void AddInfo(const qel_CUtilStr& info) { m_InfoArray.push_back(info); }
  void SetInfo(int i, const qel_CUtilStr& info) {
    if (i >= static_cast<int>(m_InfoArray.size())) m_InfoArray.resize(static_cast<size_t>(i) + 1);
    m_InfoArray[static_cast<size_t>(i)] = info;
  }

  const qel_CUtilStr& GetCode() const { return m_Code; }
  const qel_CUtilStr& GetText() const { return m_Text; }
  int GetInfoCnt() const { return static_cast<int>(m_InfoArray.size()); }
  // empty text for an index without info
  qel_CUtilStr GetInfo(int i) const {
    return i >= 0 && i < GetInfoCnt() ? m_InfoArray[static_cast<size_t>(i)] : qel_CUtilStr();
  }
  // the text with every "[n]" and "[#n]" (n >= 1) replaced by info n
  qel_CUtilStr GetSubstText() const;

 private:
  qel_CUtilStr m_Code;
  qel_CUtilStr m_Text;
  std::vector<qel_CUtilStr> m_InfoArray;
};

// Receives reports from a handler.
class qel_CUtilMsgEvaluator : public qel_CUtilPtrBase {
 public:
  virtual void Evaluate(int kind, const qel_CUtilMsg& msg) = 0;
  // False when reports of the kind change nothing here (a display that hides them).
  virtual bool IsKindEvaluated(int kind) const {
    (void)kind;
    return true;
  }
};

// Passes every report to its evaluators in registration order.
class qel_CUtilMsgHandler : public qel_CUtilPtrBase {
 public:
  void RegisterBack(qel_CUtilMsgEvaluator* evaluator);
  void Report(int kind, const qel_CUtilMsg& msg);
  // reports with kind 3 and throws the message (a copy of its dynamic type is not kept:
  // the thrown object is a qel_CUtilMsg)
  [[noreturn]] void Throw(const qel_CUtilMsg& msg);

  // Asks the run to stop at the next abort check.
  void RequestAbort(const qel_CUtilMsg& reason);
  bool IsAbortRequested() const { return m_AbortRequested; }
  // returns, or throws the abort reason when an abort was requested; null handler returns
  static void CheckAbortWith(qel_CUtilMsgHandler* handler);

  // True the first time a key is noted: lets a reporter say a thing once per run.
  bool NoteOnce(const qel_CUtilStr& key);

  // From now on reports are kept instead of evaluated, to be passed on by ReplayInto: the
  // handler of work done apart from the run (on another thread) whose reports must come out
  // where a one-thread run would give them.
  // Reports of a kind that no evaluator of like (when given) takes into account are not kept.
  void StartRecording(const qel_CUtilMsgHandler* like = nullptr);
  // True when an evaluator takes reports of the kind into account (for a recording handler:
  // when it keeps them).
  bool IsKindEvaluated(int kind) const;
  // Passes the kept reports not passed on yet to target in the order they came, up to
  // (not including) the end-th kept one. A report that followed a NoteOnce key the target
  // has noted already is left out, as the target would have said it once.
  void ReplayInto(qel_CUtilMsgHandler* target, size_t end = SIZE_MAX);
  // ReplayInto for every kept report not passed on yet, moving them out: afterwards this
  // handler holds none of its reports (for a recorder that is done with).
  void PassKeptInto(qel_CUtilMsgHandler* target);
  // Passes on nothing up to the end-th kept report: those reports are not to be made.
  void SkipKept(size_t end = SIZE_MAX);
  // reports kept so far (passed on or not)
  size_t GetKeptCnt() const { return m_KeptArray.size(); }

  // null-tolerant forms
  static void ReportOf(qel_CUtilMsgHandler* handler, int kind, const qel_CUtilMsg& msg) {
    if (handler) handler->Report(kind, msg);
  }
  [[noreturn]] static void ThrowOf(qel_CUtilMsgHandler* handler, const qel_CUtilMsg& msg);

 private:
  std::vector<qel_CUtilPtr<qel_CUtilMsgEvaluator>> m_EvaluatorArray;
  // a kept report, or (note set) a NoteOnce key that the next kept report depends on
  struct Kept {
    int kind = 0;
    qel_CUtilMsg msg;
    qel_CUtilStr note;
  };

  bool m_AbortRequested = false;
  qel_CUtilMsg m_AbortReason;
  std::set<qel_CUtilStr> m_NotedSet;
  bool m_Recording = false;
  bool m_aKeptKind[5] = {true, true, true, true, true};  // by report kind
  std::vector<Kept> m_KeptArray;
  size_t m_ReplayPos = 0;          // the first kept report not passed on yet
  bool m_ReplaySkipNext = false;  // the next kept report follows a key the target had noted

};

// Held through the protected part of a run.
class qel_CUtilExceptionEnv {
 public:
  qel_CUtilExceptionEnv() = default;
  qel_CUtilExceptionEnv(const qel_CUtilExceptionEnv&) = delete;
  qel_CUtilExceptionEnv& operator=(const qel_CUtilExceptionEnv&) = delete;
};

// A standard-library exception wrapped as a message.
class qel_CUtilExceptionStd : public qel_CUtilMsg {
 public:
  explicit qel_CUtilExceptionStd(const std::exception& e)
      : qel_CUtilMsg("util/util_exception.std", "Exception: [1]", {qel_CUtilStr(), qel_CUtilStr(e.what())}) {}
};

// Any other thrown value.
class qel_CUtilExceptionUnknown : public qel_CUtilMsg {
 public:
  qel_CUtilExceptionUnknown() : qel_CUtilMsg("util/util_exception.unknown", "Unknown exception.", {qel_CUtilStr()}) {}
};
