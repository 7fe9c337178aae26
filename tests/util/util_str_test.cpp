// Tests of the text helpers: replacement, literal escaping, number formatting.
#include "util/util_str.h"

#include <gtest/gtest.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

// Checks text replacement, escaping for quoted literals, and the decimal text of integers and
// floats. Most tests walk a table of inputs and exact expected strings. The last test instead
// turns a spread of float bit patterns into text and back, and demands the same bits again.
struct ReplaceCase {
  const char* text;
  const char* from;
  const char* to;
  const char* expected;
};

TEST(UtilStr, ReplaceSubstitutesEveryOccurrenceLeftToRight) {
  const ReplaceCase cases[] = {
      {"Writing '[logname]'.", "[logname]", "out/log.txt", "Writing 'out/log.txt'."},
      {"[x][x]", "[x]", "", ""},
      {"aaa", "aa", "b", "ba"},
      {"a-a", "a", "aa", "aa-aa"},
      {"abc", "", "x", "abc"},
      {"abc", nullptr, "x", "abc"},
      {"abc", "d", "x", "abc"},
      {"", "a", "x", ""},
  };
  for (const ReplaceCase& c : cases) {
    SCOPED_TRACE(c.text);
    qel_CUtilStr s(c.text);
    // The scan goes on behind each replacement. In "aaa" the first "aa" becomes "b" and the single
    // "a" left over stays, giving "ba"; in "a-a" the inserted "aa" is not searched again. An empty
    // or null search text changes nothing.
    s.Replace(c.from, c.to);
    EXPECT_EQ(s.GetStd(), c.expected);
  }
}

struct ExpandCase {
  const char* text;
  bool escape_high;
  const char* expected;
};

TEST(UtilStr, ExpandStrEscapesForAQuotedLiteral) {
  const ExpandCase cases[] = {
      {"plain text", false, "plain text"},
      {"say \"hi\" it's", false, "say \\\"hi\\\" it\\'s"},
      {"a\\b", false, "a\\\\b"},
      {"\n\r\t", false, "\\n\\r\\t"},
      {"\x01\x1f\x7f", false, "\\x01\\x1f\\x7f"},
      {"\xc3\xa9", false, "\xc3\xa9"},
      {"\xc3\xa9", true, "\\xc3\\xa9"},
  };
  for (const ExpandCase& c : cases) {
    SCOPED_TRACE(c.expected);
    qel_CUtilStrBuf buf;
    // The "<" put in first must survive, which shows that ExpandStr appends to the buffer rather
    // than overwriting it.
    buf.Append("<");
    // 34 and 39 are the character codes of the double and the single quote, the characters to be
    // escaped with a backslash.
    qel_CUtilStrLit::ExpandStr(buf, c.text, c.escape_high, 34, 39);
    EXPECT_EQ(std::string(buf.GetChars()), std::string("<") + c.expected);
  }
}

TEST(UtilStr, IntegersAsDecimalText) {
  EXPECT_EQ(StrOfInt(0, 0, 0).GetStd(), "0");
  EXPECT_EQ(StrOfInt(-42, 0, 0).GetStd(), "-42");
  EXPECT_EQ(StrOfInt(INT_MIN, 0, 0).GetStd(), "-2147483648");
  EXPECT_EQ(StrOfIntps(std::numeric_limits<std::ptrdiff_t>::max(), 0, 0).GetStd(), "9223372036854775807");
}

// With digits -1 the shortest text that identifies the float is expected; a positive value gives
// the number of significant digits. Rounding can carry, as 99.96 with 3 digits becomes "100", and
// trailing zeros are dropped, as 0.5 stays "0.5".
struct FloatCase {
  float value;
  int digits;
  const char* expected;
};

TEST(UtilStr, FloatShortestAndSignificantDigits) {
  const float inf = std::numeric_limits<float>::infinity();
  const FloatCase cases[] = {
      {0.1f, -1, "0.1"},          {1.0f, -1, "1"},       {-0.0f, -1, "-0"},
      {3.4028235e38f, -1, "3.4028235e+38"}, {1e-45f, -1, "1e-45"}, {16777216.0f, -1, "16777216"},
      {inf, -1, "inf"},           {-inf, 3, "-inf"},     {std::nanf(""), -1, "nan"},
      {12.3456f, 3, "12.3"},      {100.0f, 3, "100"},    {0.5f, 3, "0.5"},
      {99.96f, 3, "100"},         {2.0f / 3.0f, 1, "0.7"},
  };
  for (const FloatCase& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(StrOfFloat(c.value, 0, 0, c.digits).GetStd(), c.expected);
  }
  // far more digits than a float holds: the exact value, not a cut-off text
  EXPECT_EQ(StrOfFloat(0.1f, 0, 0, 500).GetStd().substr(0, 12), "0.1000000014");
}

TEST(UtilStr, ShortestFloatReadsBackBitForBit) {
  // a spread of bit patterns over every exponent, denormals included
  for (uint64_t bits = 1; bits < 0x7f800000u; bits += 0x00012345u) {
    uint32_t b = static_cast<uint32_t>(bits);
    float f;
    std::memcpy(&f, &b, sizeof f);
    std::string s = StrOfFloat(f, 0, 0, -1).GetStd();
    // from_chars leaves its target alone when it fails. The sampled patterns are never zero, so a
    // failed parse leaves 0 here and is caught by the comparison.
    float back = 0;
    std::from_chars(s.data(), s.data() + s.size(), back);
    ASSERT_EQ(std::memcmp(&back, &f, sizeof f), 0) << s;
  }
}

}  // namespace
