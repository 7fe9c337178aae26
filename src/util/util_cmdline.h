// Command-line parser: "-name value" options and positional arguments.
#pragma once

#include <functional>
#include <vector>

#include "util/util_msg.h"

// An argument starting with '-' (longer than "-") is an option; a known option takes
// the argument right after it as its value unless that one is an option too, whatever
// was extracted before. Everything else is positional, counted from 1 in the order given. Reports carry the parser's name as
// their context.
class qel_CUtilCmdLine {
 public:
  void AssignArgVecSysChar(qel_CUtilMsgHandler* handler, const char* name, int argc, char** argv);
  // the option's value (false when absent); a missing value or one other than 0 or 1
  // is reported (kind 2) naming the option, and reads false. Every occurrence is taken;
  // a repeated option is reported and the last one counts.
  bool ExtractOptBool(const char* opt);
  // true when the option was given with a good value, which goes to value; otherwise
  // value is left as it was
  bool ExtractOptBool(const char* opt, bool& value);
  // the same for a whole number from lo to hi (decimal digits only); a missing value or one
  // that is not such a number is reported (kind 2) naming the option and the range
  bool ExtractOptInt(const char* opt, int lo, int hi, int& value);
  // reports (kind 2) every option not extracted whose name matches the pattern, and drops it
  void ErrorUnknownOpt(const char* pattern);
  // positional argument i (from 1); the empty text when there are fewer
  qel_CUtilStr GetCurArgStr(int i) const;
  int GetCurArgCnt() const;

 private:
  // Takes every occurrence of the option with its value: a repeat and a missing value are
  // reported (the latter with missing_code, missing_text and missing_info as info 2); take
  // judges each value (reporting a bad one). True when the last occurrence's value was good.
  bool ExtractOptValue(const char* opt, const char* missing_code, const char* missing_text,
                       const qel_CUtilStr& missing_info,
                       const std::function<bool(const qel_CUtilStr& opt, const qel_CUtilStr& value)>& take);
  void ReportError(const char* code, const char* text, const qel_CUtilStr& info1, const qel_CUtilStr& info2);

  struct Arg {
    qel_CUtilStr text;
    bool taken = false;  // an extracted or dropped option, or an option's value
  };

  qel_CUtilPtr<qel_CUtilMsgHandler> m_Handler;
  qel_CUtilStr m_Name;
  std::vector<Arg> m_ArgArray;  // in the order given, program name excluded
};
