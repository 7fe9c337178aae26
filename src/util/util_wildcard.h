// Whole-text glob matching of kind patterns.
#pragma once

#include "util/util_msg.h"

// '*' any run, '?' one character, "[abc]", "[a-z]", "[!a-z]" a class, '\' takes the next
// character literally. Case-sensitive. An empty pattern matches only the empty text.
// A pattern with an unclosed class or a trailing '\' is bad: it is reported once per
// distinct pattern and info (kind 2, the info as context, code
// "util/util_wildcard.bad_pattern") and matches nothing.
class qel_CUtilWildcard {
 public:
  static bool IsMatching(qel_CUtilMsgHandler* handler, const char* info, const char* pattern, const char* text);
  // false for a bad pattern
  static bool IsValidPattern(const char* pattern);
};
