// Command-line parser: "-name value" options and positional arguments.
#pragma once

#include <vector>

#include "util/util_msg.h"

// An argument starting with '-' (longer than "-") is an option; a known option takes
// the next argument as its value. Everything else is positional, counted from 1 in
// the order given once the options are extracted.
class qel_CUtilCmdLine {
 public:
  void AssignArgVecSysChar(qel_CUtilMsgHandler* handler, const char* name, int argc, char** argv);
  // the option's value (false when absent); a missing value or one other than 0 or 1
  // is reported (kind 2) naming the option, and reads false
  bool ExtractOptBool(const char* opt);
  // true when the option was given; its value goes to value
  bool ExtractOptBool(const char* opt, bool& value);
  // reports (kind 2) every option not extracted whose name matches the pattern, and drops it
  void ErrorUnknownOpt(const char* pattern);
  // positional argument i (from 1); the empty text when there are fewer
  qel_CUtilStr GetCurArgStr(int i) const;
  int GetCurArgCnt() const;

 private:
  qel_CUtilPtr<qel_CUtilMsgHandler> m_Handler;
  std::vector<qel_CUtilStr> m_ArgArray;  // not yet taken, program name excluded
};
