// Message substitution and the message handler.
#include "util/util_msg.h"

#include <algorithm>

// Expands numbered placeholders in message texts and carries reports to evaluators, either at once
// or after a recording. While a handler records, Report and NoteOnce append to one list, with
// noted keys as entries of kind 0. ReplayInto, PassKeptInto and SkipKept walk that list from a
// shared position, so a later call resumes where the earlier one stopped.
qel_CUtilStr qel_CUtilMsg::GetSubstText() const {
  const std::string& t = m_Text.GetStd();
  std::string out;
  out.reserve(t.size());
  size_t i = 0;
  while (i < t.size()) {
    if (t[i] == '[') {
      size_t j = i + 1;
      if (j < t.size() && t[j] == '#') ++j;
      size_t digits = j;
      int n = 0;
      // Six digits at most keep n within int; with a seventh, the ']' test below fails and the
      // bracket is copied as plain text.
      while (j < t.size() && t[j] >= '0' && t[j] <= '9' && j - digits < 6) {
        n = n * 10 + (t[j] - '0');
        ++j;
      }
      if (j > digits && j < t.size() && t[j] == ']' && n >= 1) {
        // Inserted text is not scanned again, so brackets inside an info stay literal. With infos
        // {"ctx", "a"}, "[1][0][2]" gives "a[0]": 0 is no placeholder and info 2 is missing, hence
        // empty.
        out += GetInfo(n).GetStd();
        i = j + 1;
        continue;
      }
    }
    out += t[i];
    ++i;
  }
  return qel_CUtilStr(std::move(out));
}

void qel_CUtilMsgHandler::RegisterBack(qel_CUtilMsgEvaluator* evaluator) {
  if (evaluator) m_EvaluatorArray.emplace_back(evaluator);
}

// by index: an evaluator may register further evaluators while it evaluates
void qel_CUtilMsgHandler::Report(int kind, const qel_CUtilMsg& msg) {
  if (m_Recording) {
    if (kind < 1 || kind > 4 || m_aKeptKind[kind]) m_KeptArray.push_back({kind, msg, qel_CUtilStr()});
    return;
  }
  for (size_t i = 0; i < m_EvaluatorArray.size(); ++i) {
    // A copy, not a reference: registering during Evaluate can reallocate the array.
    qel_CUtilPtr<qel_CUtilMsgEvaluator> e = m_EvaluatorArray[i];
    e->Evaluate(kind, msg);
  }
}

void qel_CUtilMsgHandler::Throw(const qel_CUtilMsg& msg) {
  Report(qel_MSG_THROW, msg);
  throw msg;
}

void qel_CUtilMsgHandler::ThrowOf(qel_CUtilMsgHandler* handler, const qel_CUtilMsg& msg) {
  if (handler) handler->Throw(msg);
  // Reached only with a null handler, since Throw does not return.
  throw msg;
}

void qel_CUtilMsgHandler::RequestAbort(const qel_CUtilMsg& reason) {
  m_AbortRequested = true;
  m_AbortReason = reason;
}

void qel_CUtilMsgHandler::CheckAbortWith(qel_CUtilMsgHandler* handler) {
  if (handler && handler->m_AbortRequested) throw handler->m_AbortReason;
}

bool qel_CUtilMsgHandler::NoteOnce(const qel_CUtilStr& key) {
  const bool first = m_NotedSet.insert(key).second;
  // The key goes in ahead of the report it guards, so that a replay can ask the target first.
  if (first && m_Recording) m_KeptArray.push_back({0, qel_CUtilMsg(), key});
  return first;
}

void qel_CUtilMsgHandler::StartRecording(const qel_CUtilMsgHandler* like) {
  m_Recording = true;
  for (int kind = 1; kind <= 4; ++kind) m_aKeptKind[kind] = !like || like->IsKindEvaluated(kind);
}

bool qel_CUtilMsgHandler::IsKindEvaluated(int kind) const {
  // a recording handler takes what it keeps into account
  if (m_Recording) return kind < 1 || kind > 4 || m_aKeptKind[kind];
  for (const qel_CUtilPtr<qel_CUtilMsgEvaluator>& e : m_EvaluatorArray) {
    if (e->IsKindEvaluated(kind)) return true;
  }
  return false;
}

void qel_CUtilMsgHandler::ReplayInto(qel_CUtilMsgHandler* target, size_t end) {
  end = std::min(end, m_KeptArray.size());
  for (; m_ReplayPos < end; ++m_ReplayPos) {
    const Kept& kept = m_KeptArray[m_ReplayPos];
    if (kept.kind == 0) {
      // The flag outlives the call: if end falls right after a key, the next call still drops the
      // report that belongs to it.
      m_ReplaySkipNext = target && !target->NoteOnce(kept.note);
      continue;
    }
    if (!m_ReplaySkipNext) ReportOf(target, kept.kind, kept.msg);
    m_ReplaySkipNext = false;
  }
}

void qel_CUtilMsgHandler::PassKeptInto(qel_CUtilMsgHandler* target) {
  for (; m_ReplayPos < m_KeptArray.size(); ++m_ReplayPos) {
    Kept& kept = m_KeptArray[m_ReplayPos];
    if (kept.kind == 0) {
      m_ReplaySkipNext = target && !target->NoteOnce(kept.note);
      continue;
    }
    if (m_ReplaySkipNext) {
      m_ReplaySkipNext = false;
      continue;
    }
    // a recording target keeps the report itself, as Report would
    if (target && target->m_Recording) {
      if (kept.kind < 1 || kept.kind > 4 || target->m_aKeptKind[kept.kind])
        target->m_KeptArray.push_back({kept.kind, std::move(kept.msg), qel_CUtilStr()});
    } else {
      ReportOf(target, kept.kind, kept.msg);
    }
  }
  // Swapping with an empty vector also frees the capacity, which clear() would keep.
  std::vector<Kept>().swap(m_KeptArray);
  m_ReplayPos = 0;
  m_ReplaySkipNext = false;
}

void qel_CUtilMsgHandler::SkipKept(size_t end) {
  // Never moves back and stops at the list's end: with 10 entries and position 4, end 2 leaves 4,
  // end 7 gives 7 and SIZE_MAX gives 10.
  m_ReplayPos = std::max(m_ReplayPos, std::min(end, m_KeptArray.size()));
  m_ReplaySkipNext = false;
}
