// Report lines of trelvox-chunk on standard error.
#pragma once

#include <cstdio>
#include <string>

#include "util/util_msg.h"
#include "util/util_stdio.h"

// Errors and failures as "trelvox-chunk: ..." lines; a failure reported where it is thrown
// and again by the catcher shows once.
class qel_CToolChunkStdErr : public qel_CUtilMsgEvaluator {
 public:
  void Evaluate(int kind, const qel_CUtilMsg& msg) override {
    if (kind < qel_MSG_ERROR) return;
    if (kind == qel_MSG_FATAL && m_HasLast && IsSame(msg, m_Last)) return;
    if (kind == qel_MSG_THROW) {
      m_Last = msg;
      m_HasLast = true;
    }
    std::string line = qel_CUtilStdIo::FormatReport(qel_CUtilStr("trelvox-chunk"), kind, msg).GetStd() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

 private:
  static bool IsSame(const qel_CUtilMsg& a, const qel_CUtilMsg& b) {
    if (!(a.GetCode() == b.GetCode()) || !(a.GetText() == b.GetText()) || a.GetInfoCnt() != b.GetInfoCnt()) {
      return false;
    }
    for (int i = 0; i < a.GetInfoCnt(); ++i) {
      if (!(a.GetInfo(i) == b.GetInfo(i))) return false;
    }
    return true;
  }

  bool m_HasLast = false;
  qel_CUtilMsg m_Last;
};
