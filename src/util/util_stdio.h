// Standard-output reporting: one line per report, with an error count.
#pragma once

#include "util/util_msg.h"

struct qel_CUtilStdIoParam {
  qel_CUtilStr name;          // line prefix, "Prepare" gives "Prepare: ..."
  bool display_info = true;   // show kind 1
  bool display_error = true;  // show kind 2
  bool display_fatal = true;  // show kinds 3 and 4
  bool count_errors = true;   // count kinds 2 to 4
  bool flush_lines = true;    // flush after every line
};

// Line formats (the text with its infos substituted, every line ending in "\n"):
//   kind 1:      "<name>: <text>"
//   kind 2:      "<name>: error: <context>: <text> [<code>]"
//   kinds 3, 4:  "<name>: fatal: <context>: <text> [<code>]"
// "<context>: " is left out when info 0 is empty, "<name>: " when the name is. A message
// reported with kind 4 that equals (code, text and infos) the last one reported with
// kind 3 shows and counts once: a failure is reported where it is thrown and again by
// the catcher. Lines go out through qel_SysStdOutWrite, which flushes each. The first line
// that standard output refuses counts as an error, whose report
// ("<name>: error: Cannot write the standard output: <reason>. [util/util_stdio.write_failed]")
// goes to standard error; later lines are still tried.
class qel_CUtilStdIo : public qel_CUtilMsgEvaluator {
 public:
  void SetParam(const qel_CUtilStdIoParam& param);
  void Evaluate(int kind, const qel_CUtilMsg& msg) override;
  // progress reports change nothing when they are not shown
  bool IsKindEvaluated(int kind) const override { return kind != qel_MSG_INFO || m_Param.display_info; }
  // "<name>: <line>"
  void WriteInfo(const char* line);
  // "<name>: 0 errors." / "1 error." / "N errors."
  void WriteErrorCnt();
  int GetErrorCnt() const { return m_ErrorCnt; }

  // true once a line could not be written
  bool HasOutFailed() const { return m_OutFailed; }

  // the line a report gives (without the line break)
  static qel_CUtilStr FormatReport(const qel_CUtilStr& name, int kind, const qel_CUtilMsg& msg);
  // the report of a failing standard output, err its errno
  static qel_CUtilMsg OutFailureMsg(int err);
  // writes the report of a failing standard output to standard error (kind 2, its line
  // prefixed with the name)
  static void WriteOutFailure(const qel_CUtilStr& name, int err);

 private:
  void WriteLine(const qel_CUtilStr& line);

  qel_CUtilStdIoParam m_Param;
  int m_ErrorCnt = 0;
  bool m_OutFailed = false;
  bool m_HasLastThrown = false;
  qel_CUtilMsg m_LastThrown;
};
