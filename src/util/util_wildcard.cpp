// Whole-text glob matching of kind patterns, backtracking only to the last star.
#include "util/util_wildcard.h"

namespace {

// What is wrong with a pattern, or null when it is good.
const char* PatternFault(const char* pat) {
  for (const char* p = pat; *p; ++p) {
    if (*p == '\\') {
      if (!p[1]) return "it ends in a lone '\\'";
      ++p;
    } else if (*p == '[') {
      const char* q = p + 1;
      if (*q == '!') ++q;
      // a ']' first in the class is a member
      if (*q == ']') ++q;
      for (; *q && *q != ']'; ++q) {
        if (*q == '\\') {
          if (!q[1]) return "it ends in a lone '\\'";
          ++q;
        }
      }
      if (!*q) return "a '[' class is not closed";
      p = q;
    }
  }
  return nullptr;
}

// Reads one class member character at p (honouring '\'); advances p.
unsigned char ClassChar(const char*& p) {
  if (*p == '\\') ++p;
  return static_cast<unsigned char>(*p++);
}

// Matches c against the class starting after '[' at p; returns the position after ']'.
// The pattern is known to be good.
const char* MatchClass(const char* p, unsigned char c, bool& hit) {
  bool negate = *p == '!';
  if (negate) ++p;
  bool in = false;
  bool first = true;
  while (first || *p != ']') {
    first = false;
    unsigned char lo = ClassChar(p);
    unsigned char hi = lo;
    if (*p == '-' && p[1] && p[1] != ']') {
      ++p;
      hi = ClassChar(p);
    }
    if (lo <= c && c <= hi) in = true;
  }
  hit = in != negate;
  return p + 1;
}

// One pattern element at p against c; returns the position after the element, or null
// on a mismatch.
const char* MatchOne(const char* p, unsigned char c) {
  if (*p == '?') return p + 1;
  if (*p == '[') {
    bool hit = false;
    const char* next = MatchClass(p + 1, c, hit);
    return hit ? next : nullptr;
  }
  if (*p == '\\') ++p;
  return static_cast<unsigned char>(*p) == c ? p + 1 : nullptr;
}

// Greedy matching that backtracks only to the last star: a later star can match
// everything an earlier one could, so O(pattern * text) at worst.
bool MatchGood(const char* pat, const char* text) {
  const char* p = pat;
  const char* t = text;
  const char* star_p = nullptr;
  const char* star_t = nullptr;
  while (*t) {
    if (*p == '*') {
      while (*p == '*') ++p;
      star_p = p;
      star_t = t;
      continue;
    }
    if (*p) {
      if (const char* next = MatchOne(p, static_cast<unsigned char>(*t))) {
        p = next;
        ++t;
        continue;
      }
    }
    if (!star_p) return false;
    p = star_p;
    t = ++star_t;
  }
  while (*p == '*') ++p;
  return !*p;
}

}  // namespace

bool qel_CUtilWildcard::IsMatching(qel_CUtilMsgHandler* handler, const char* info, const char* pattern,
                                   const char* text) {
  const char* pat = pattern ? pattern : "";
  if (const char* fault = PatternFault(pat)) {
    if (handler) {
      qel_CUtilStr where(info ? info : "");
      // length-prefixed, so that no other (info, pattern) pair gives the same key
      qel_CUtilStr key = qel_CUtilStr("util/util_wildcard.bad_pattern:") + StrOfIntps(where.GetLen(), 0, 0) + ":" +
                         where + ":" + pat;
      if (handler->NoteOnce(key)) {
        handler->Report(qel_MSG_ERROR, qel_CUtilMsg("util/util_wildcard.bad_pattern",
                                                    "The pattern \"[1]\" is bad, so it matches nothing: [2].",
                                                    {where, qel_CUtilStr(pat), qel_CUtilStr(fault)}));
      }
    }
    return false;
  }
  return MatchGood(pat, text ? text : "");
}

bool qel_CUtilWildcard::IsValidPattern(const char* pattern) { return !PatternFault(pattern ? pattern : ""); }
