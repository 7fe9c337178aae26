// Standard-output reporting: report lines, information lines and the error count.
#include "util/util_stdio.h"

#include <cstring>

#include "util/util_sys.h"

namespace {

// Turns reports into single output lines, counts errors and notices when standard output stops
// accepting them. Evaluate filters by kind and the display flags, FormatReport builds the text,
// and WriteLine sends it. The last thrown message is remembered between calls, so that the
// catcher's fatal report of it is not shown or counted again.
bool IsSameMsg(const qel_CUtilMsg& a, const qel_CUtilMsg& b) {
  if (!(a.GetCode() == b.GetCode()) || !(a.GetText() == b.GetText()) || a.GetInfoCnt() != b.GetInfoCnt()) return false;
  for (int i = 0; i < a.GetInfoCnt(); ++i) {
    if (!(a.GetInfo(i) == b.GetInfo(i))) return false;
  }
  return true;
}

void AppendName(qel_CUtilStrBuf& buf, const qel_CUtilStr& name) {
  if (name.IsEmpty()) return;
  buf.Append(name);
  buf.Append(": ");
}

}  // namespace

void qel_CUtilStdIo::SetParam(const qel_CUtilStdIoParam& param) { m_Param = param; }

void qel_CUtilStdIo::Evaluate(int kind, const qel_CUtilMsg& msg) {
  // This comes before counting and display: a throw raises the count from 0 to 1, and an equal
  // fatal report leaves it at 1. Clearing the memory means that a further equal fatal report
  // counts again.
  if (kind == qel_MSG_FATAL && m_HasLastThrown && IsSameMsg(msg, m_LastThrown)) {
    m_HasLastThrown = false;
    m_LastThrown.Reset();
    return;
  }
  if (kind == qel_MSG_THROW) {
    m_HasLastThrown = true;
    m_LastThrown = msg;
  }
  // Counting does not depend on the display flags, so a hidden error still raises the count.
  if (kind >= qel_MSG_ERROR && m_Param.count_errors) ++m_ErrorCnt;
  bool display = kind >= qel_MSG_THROW ? m_Param.display_fatal
                 : kind == qel_MSG_ERROR ? m_Param.display_error
                                         : m_Param.display_info;
  if (display) WriteLine(FormatReport(m_Param.name, kind, msg));
}

void qel_CUtilStdIo::WriteInfo(const char* line) {
  qel_CUtilStrBuf buf;
  AppendName(buf, m_Param.name);
  buf.Append(line);
  WriteLine(buf.GetStr());
}

void qel_CUtilStdIo::WriteErrorCnt() {
  qel_CUtilStrBuf buf;
  AppendName(buf, m_Param.name);
  // The number is put into the text before the line is written, so a first write failure on this
  // very line is not included in it.
  buf.Append(StrOfInt(m_ErrorCnt, 0, 0));
  buf.Append(m_ErrorCnt == 1 ? " error." : " errors.");
  WriteLine(buf.GetStr());
}

qel_CUtilStr qel_CUtilStdIo::FormatReport(const qel_CUtilStr& name, int kind, const qel_CUtilMsg& msg) {
  qel_CUtilStrBuf buf;
  AppendName(buf, name);
  if (kind < qel_MSG_ERROR) {
    buf.Append(msg.GetSubstText());
    return buf.GetStr();
  }
  buf.Append(kind == qel_MSG_ERROR ? "error: " : "fatal: ");
  // Info 0 goes in front as the context, which is why placeholders in the text start at 1.
  qel_CUtilStr context = msg.GetInfo(0);
  if (!context.IsEmpty()) {
    buf.Append(context);
    buf.Append(": ");
  }
  buf.Append(msg.GetSubstText());
  buf.Append(" [");
  buf.Append(msg.GetCode());
  buf.AppendChar(']');
  return buf.GetStr();
}

qel_CUtilMsg qel_CUtilStdIo::OutFailureMsg(int err) {
  return qel_CUtilMsg("util/util_stdio.write_failed", "Cannot write the standard output: [1].",
                      {qel_CUtilStr(), qel_CUtilStr(std::strerror(err))});
}

void qel_CUtilStdIo::WriteOutFailure(const qel_CUtilStr& name, int err) {
  qel_CUtilStrBuf buf;
  buf.Append(FormatReport(name, qel_MSG_ERROR, OutFailureMsg(err)));
  buf.AppendChar('\n');
  qel_SysStdErrWrite(buf.GetChars());
}

void qel_CUtilStdIo::WriteLine(const qel_CUtilStr& line) {
  qel_CUtilStrBuf buf;
  buf.Append(line);
  buf.AppendChar('\n');
  // The write is tried first, so later lines still get their chance after a failure, while only
  // the first failure is counted and reported.
  if (qel_SysStdOutWrite(buf.GetChars(), buf.GetLen()) || m_OutFailed) return;
  m_OutFailed = true;
  if (m_Param.count_errors) ++m_ErrorCnt;
  WriteOutFailure(m_Param.name, qel_SysStdOutGetErr());
}
