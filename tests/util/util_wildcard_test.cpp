// Tests of kind-pattern matching and the reports of bad patterns.
#include "util/util_wildcard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/fixture_msg.h"

namespace {

// Checks wildcard matching of a whole text against a pattern, and the reports made for malformed
// patterns. The first test runs a table of valid patterns without a handler. The second feeds
// malformed ones through a recording handler and compares the full list of reports, so order,
// wording and the dropping of repeats are all covered.
struct MatchCase {
  const char* pattern;
  const char* text;
  bool expected;
};

TEST(UtilWildcard, MatchesTheWholeText) {
  // many stars over a long text: backtracking to every star would not finish
  const std::string many_a(3000, 'a');
  // In a class, a "]" in first place is a member, so "[]]" matches "]"; a "-" in last place stands
  // for itself; and the reversed range in "[z-a]" holds no character. A backslash takes the next
  // character literally, inside a class too, so the pattern a\b matches "ab".
  const MatchCase cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything", true},
      {"visual", "visual", true},
      {"visual", "visual2", false},
      {"visual", "Visual", false},
      {"vis", "visual", false},
      {"*al", "visual", true},
      {"v*l", "visual", true},
      {"v*l", "visua", false},
      {"**a**", "a", true},
      {"?", "", false},
      {"?", "x", true},
      {"??", "x", false},
      {"a?c", "abc", true},
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-z]x", "qx", true},
      {"[a-z]", "Q", false},
      {"[!a-z]", "Q", true},
      {"[!a-z]", "q", false},
      {"[a-cx-z]", "y", true},
      {"[]]", "]", true},
      {"[!]]", "]", false},
      {"[a-]", "-", true},
      {"[z-a]", "m", false},
      {"[\\]]", "]", true},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"\\?\\[", "?[", true},
      {"a\\b", "ab", true},
      {"[\x80-\xff]", "\xc3", true},
      {"lod[0-9]_*", "lod3_far", true},
      {"lod[0-9]_*", "lodx_far", false},
      {"*a*a*a*a*a*a*b", many_a.c_str(), false},
      {"*a*b*c", "xxaxxbxxbxxc", true},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.text).substr(0, 20));
    EXPECT_EQ(qel_CUtilWildcard::IsMatching(nullptr, "", c.pattern, c.text), c.expected);
    // Valid means well formed, not able to match: "[z-a]" passes here although it matches nothing.
    EXPECT_TRUE(qel_CUtilWildcard::IsValidPattern(c.pattern));
  }
  // Null pattern and null text act as empty ones, and empty matches empty.
  EXPECT_TRUE(qel_CUtilWildcard::IsMatching(nullptr, nullptr, nullptr, nullptr));
}

TEST(UtilWildcard, BadPatternIsReportedOncePerPatternAndInfoAndMatchesNothing) {
  qel_TestRecordingHandler handler;
  // Seven calls give six reports. The second repeats the pattern and info of the first with
  // another text and adds none, while a new info, cfg:7:1 or the empty one, brings a new report
  // for the same pattern. In "[]" the bracket is the first member, so the class is still open at
  // the end.
  const char* const calls[][3] = {
      {"cfg:3:9", "[abc", "a"},  {"cfg:3:9", "[abc", "b"},   {"cfg:7:1", "[abc", "a"},
      {"cfg:3:9", "abc\\", "abc"}, {"cfg:3:9", "*[!a\\", "x"}, {"cfg:3:9", "[]", "]"},
      {"", "[abc", "a"},
  };
  for (const auto& call : calls) {
    EXPECT_FALSE(qel_CUtilWildcard::IsMatching(handler.Get(), call[0], call[1], call[2])) << call[1];
    // The validity check has no handler to report to, so it adds nothing to the recorded list.
    EXPECT_FALSE(qel_CUtilWildcard::IsValidPattern(call[1]));
  }
  const std::string code = "util/util_wildcard.bad_pattern";
  const std::string unclosed = " is bad, so it matches nothing: a '[' class is not closed.";
  // This reason wins when both apply: "*[!a\" also leaves its class open but is reported for the
  // backslash.
  const std::string lone = " is bad, so it matches nothing: it ends in a lone '\\'.";
  const std::vector<qel_TestReport> expected = {
      {qel_MSG_ERROR, code, "cfg:3:9", "The pattern \"[abc\"" + unclosed},
      {qel_MSG_ERROR, code, "cfg:7:1", "The pattern \"[abc\"" + unclosed},
      {qel_MSG_ERROR, code, "cfg:3:9", "The pattern \"abc\\\"" + lone},
      {qel_MSG_ERROR, code, "cfg:3:9", "The pattern \"*[!a\\\"" + lone},
      {qel_MSG_ERROR, code, "cfg:3:9", "The pattern \"[]\"" + unclosed},
      {qel_MSG_ERROR, code, "", "The pattern \"[abc\"" + unclosed},
  };
  EXPECT_EQ(handler.recorder->reports, expected);
  // Without a handler a bad pattern still matches nothing.
  EXPECT_FALSE(qel_CUtilWildcard::IsMatching(nullptr, "x", "[abc", "a"));
}

}  // namespace
