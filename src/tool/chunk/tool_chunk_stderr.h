// Report lines and standard output of the content tools (trelvox-chunk, trelvox-import).
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "util/util_msg.h"
#include "util/util_stdio.h"

// "1 failure", "2 failures": the count with the noun that fits it
inline std::string ToolCntText(long long cnt, const char* one, const char* many) {
  return std::to_string(cnt) + " " + (cnt == 1 ? one : many);
}

// Writes to standard output and flushes; false when the stream refused, the first
// failure's reason kept for CheckToolStdOut.
inline int& ToolStdOutErrno() {
  static int err = 0;
  return err;
}

inline bool ToolStdOutWrite(const char* data, size_t size) {
  bool ok = (size == 0 || std::fwrite(data, 1, size, stdout) == size) && std::fflush(stdout) == 0;
  if (!ok && ToolStdOutErrno() == 0) ToolStdOutErrno() = errno ? errno : EIO;
  return ok;
}

inline bool ToolStdOutWrite(const std::string& text) { return ToolStdOutWrite(text.data(), text.size()); }

// The message for a failed write to standard output, with the system's reason.
inline qel_CUtilMsg ToolStdOutMsg(const char* code) {
  int err = ToolStdOutErrno() ? ToolStdOutErrno() : EIO;
  return qel_CUtilMsg(code, "Cannot write to standard output: [1].",
                      {qel_CUtilStr(), qel_CUtilStr(std::strerror(err))});
}

// True when everything written to standard output went out; a buffered remainder is
// flushed first.
inline bool IsToolStdOutSound() {
  if (std::fflush(stdout) != 0 && ToolStdOutErrno() == 0) ToolStdOutErrno() = errno ? errno : EIO;
  return ToolStdOutErrno() == 0 && !std::ferror(stdout);
}

// Reports on standard error as "<tool>: error: ..." and "<tool>: fatal: ..." lines
// (kinds 2 to 4), warnings as "<tool>: warning: ...", and, when asked for, kind 1 on
// standard output as "<tool>: <text>". A failure reported where it is thrown and again
// by the catcher shows once.
class qel_CToolChunkStdErr : public qel_CUtilMsgEvaluator {
 public:
  explicit qel_CToolChunkStdErr(const char* name = "trelvox-chunk", bool show_info = false)
      : m_Name(name), m_ShowInfo(show_info) {}

  void Evaluate(int kind, const qel_CUtilMsg& msg) override {
    if (kind < qel_MSG_ERROR) {
      if (m_ShowInfo)
        ToolStdOutWrite(qel_CUtilStdIo::FormatReport(qel_CUtilStr(m_Name.c_str()), kind, msg).GetStd() + "\n");
      return;
    }
    if (kind == qel_MSG_FATAL && m_HasLast && IsSame(msg, m_Last)) return;
    if (kind == qel_MSG_THROW) {
      m_Last = msg;
      m_HasLast = true;
    }
    WriteErr(qel_CUtilStdIo::FormatReport(qel_CUtilStr(m_Name.c_str()), kind, msg).GetStd() + "\n");
  }

  // "<tool>: warning: <context>: <text> [<code>]"
  void Warn(const qel_CUtilMsg& msg) {
    std::string context = msg.GetInfo(0).GetStd();
    WriteErr((m_Name.empty() ? std::string() : m_Name + ": ") +
             "warning: " + (context.empty() ? std::string() : context + ": ") + msg.GetSubstText().GetStd() + " [" +
             msg.GetCode().GetStd() + "]\n");
  }

 private:
  static void WriteErr(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); }

  static bool IsSame(const qel_CUtilMsg& a, const qel_CUtilMsg& b) {
    if (!(a.GetCode() == b.GetCode()) || !(a.GetText() == b.GetText()) || a.GetInfoCnt() != b.GetInfoCnt()) {
      return false;
    }
    for (int i = 0; i < a.GetInfoCnt(); ++i) {
      if (!(a.GetInfo(i) == b.GetInfo(i))) return false;
    }
    return true;
  }

  std::string m_Name;
  bool m_ShowInfo;
  bool m_HasLast = false;
  qel_CUtilMsg m_Last;
};
