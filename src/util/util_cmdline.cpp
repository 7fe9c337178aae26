// Command-line parser: option extraction, unknown options and positional arguments.
#include "util/util_cmdline.h"

#include <functional>

#include "util/util_wildcard.h"

namespace {

// Holds the command line as a list of arguments with a taken flag, and lets callers pick options
// out of it in steps. AssignArgVecSysChar fills the list; the typed extractors go through
// ExtractOptValue, which flags an option and its value as taken. ErrorUnknownOpt then reports and
// flags leftover options, and the positional getters count what is neither taken nor an option.
// Extraction has to come first: with "-n 5 in", argument 1 reads "5" until "-n" is extracted, and
// "in" afterwards.
bool IsOpt(const qel_CUtilStr& arg) { return arg.GetLen() > 1 && arg.GetChars()[0] == '-'; }

}  // namespace

void qel_CUtilCmdLine::AssignArgVecSysChar(qel_CUtilMsgHandler* handler, const char* name, int argc, char** argv) {
  m_Handler = handler;
  m_Name = name;
  m_ArgArray.clear();
  for (int i = 1; i < argc && argv; ++i) m_ArgArray.push_back(Arg{qel_CUtilStr(argv[i]), false});
}

bool qel_CUtilCmdLine::ExtractOptBool(const char* opt) {
  bool value = false;
  // The first operand tells whether a good value was given, the second what it was, so "0" and an
  // absent option both read false.
  return ExtractOptBool(opt, value) && value;
}

bool qel_CUtilCmdLine::ExtractOptValue(const char* opt, const char* missing_code, const char* missing_text,
                                       const qel_CUtilStr& missing_info,
                                       const std::function<bool(const qel_CUtilStr& opt, const qel_CUtilStr& value)>& take) {
  bool given = false;
  bool seen = false;
  for (size_t i = 0; i < m_ArgArray.size(); ++i) {
    Arg& arg = m_ArgArray[i];
    if (arg.taken || !IsOpt(arg.text) || !(arg.text == opt)) continue;
    if (seen) {
      ReportError("util/util_cmdline.repeated_opt", "Option \"[1]\" is given more than once; the last one counts.",
                  arg.text, qel_CUtilStr());
    }
    seen = true;
    // Forgets an earlier good value, so "-n 5 -n" ends as not given.
    given = false;
    arg.taken = true;
    // A value can't start with '-' unless it is "-" alone: in "-n -5" the value counts as missing
    // and "-5" stays in the list as an option.
    if (i + 1 == m_ArgArray.size() || IsOpt(m_ArgArray[i + 1].text)) {
      ReportError(missing_code, missing_text, arg.text, missing_info);
      continue;
    }
    Arg& val = m_ArgArray[++i];
    val.taken = true;
    given = take(arg.text, val.text);
  }
  return given;
}

bool qel_CUtilCmdLine::ExtractOptBool(const char* opt, bool& value) {
  bool last = false;
  const bool given = ExtractOptValue(
      opt, "util/util_cmdline.missing_value", "Option \"[1]\" needs a value, 0 or 1.", qel_CUtilStr(),
      [&](const qel_CUtilStr& name, const qel_CUtilStr& text) {
        if (text == "0" || text == "1") {
          last = text == "1";
          return true;
        }
        ReportError("util/util_cmdline.bad_value", "Option \"[1]\" has the value \"[2]\"; it takes 0 or 1.", name, text);
        return false;
      });
  // Goes through last because an earlier occurrence may have set it before a later one failed;
  // value must then stay untouched.
  if (given) value = last;
  return given;
}

namespace {

// the number of decimal digits only, when it lies from lo to hi
bool ParseIntIn(const qel_CUtilStr& text, int lo, int hi, int& value) {
  const std::string& s = text.GetStd();
  // Nine digits reach at most 999999999, so n can't overflow a 32-bit int below.
  if (s.empty() || s.size() > 9) return false;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < lo || n > hi) return false;
  value = n;
  return true;
}

}  // namespace

bool qel_CUtilCmdLine::ExtractOptInt(const char* opt, int lo, int hi, int& value) {
  const qel_CUtilStr range = StrOfInt(lo, 0, 0) + " to " + StrOfInt(hi, 0, 0);
  int last = 0;
  const bool given = ExtractOptValue(
      opt, "util/util_cmdline.missing_int", "Option \"[1]\" needs a value, a whole number from [2].", range,
      [&](const qel_CUtilStr& name, const qel_CUtilStr& text) {
        if (ParseIntIn(text, lo, hi, last)) return true;
        // Bypasses ReportError, which has room for two infos, while this text also needs the range
        // as [3].
        qel_CUtilMsgHandler::ReportOf(
            m_Handler.Get(), qel_MSG_ERROR,
            qel_CUtilMsg("util/util_cmdline.bad_int",
                         "Option \"[1]\" has the value \"[2]\"; it takes a whole number from [3].",
                         {m_Name, name, text, range}));
        return false;
      });
  if (given) value = last;
  return given;
}

void qel_CUtilCmdLine::ErrorUnknownOpt(const char* pattern) {
  for (Arg& arg : m_ArgArray) {
    if (arg.taken || !IsOpt(arg.text)) continue;
    if (!qel_CUtilWildcard::IsMatching(m_Handler.Get(), m_Name.GetChars(), pattern, arg.text.GetChars())) continue;
    ReportError("util/util_cmdline.unknown_opt", "Unknown option \"[1]\".", arg.text, qel_CUtilStr());
    // Keeps a later call with an overlapping pattern from reporting it again. The argument after
    // it isn't taken and stays positional.
    arg.taken = true;
  }
}

qel_CUtilStr qel_CUtilCmdLine::GetCurArgStr(int i) const {
  int n = 0;
  for (const Arg& arg : m_ArgArray) {
    // The order of the tests matters: n advances only on positional arguments. An i below 1
    // matches none and gives the empty text.
    if (!arg.taken && !IsOpt(arg.text) && ++n == i) return arg.text;
  }
  return qel_CUtilStr();
}

int qel_CUtilCmdLine::GetCurArgCnt() const {
  int n = 0;
  for (const Arg& arg : m_ArgArray) n += !arg.taken && !IsOpt(arg.text) ? 1 : 0;
  return n;
}

void qel_CUtilCmdLine::ReportError(const char* code, const char* text, const qel_CUtilStr& info1,
                                   const qel_CUtilStr& info2) {
  // The parser's name fills place 0, so [1] and [2] in the text are info1 and info2.
  qel_CUtilMsgHandler::ReportOf(m_Handler.Get(), qel_MSG_ERROR, qel_CUtilMsg(code, text, {m_Name, info1, info2}));
}
