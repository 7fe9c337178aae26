// Tests of the text encoding: the reader's grammar, counts, skipping and failures, and the writer's layout.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/fixture_msg.h"
#include "util/snk/util_snk.h"

namespace {

// The local pointer to the stream ends with this function, so the returned reader has to keep the
// stream or its bytes itself. The name "t.txt" is the first part of each place the tests expect.
qel_CUtilPtr<qel_CUtilSnkSeqRead> Reader(const std::string& text, qel_CUtilMsgHandler* handler = nullptr) {
  qel_CUtilPtr<qel_CUtilMemInStream> in = qel_MakePtr<qel_CUtilMemInStream>("t.txt", text);
  return qel_CUtilSnkWork::CreateSeqReadStreamSimple(handler, "", in.Get(), true);
}

std::string FloatText(float f) {
  // Handled apart because std::to_chars may add a sign or more detail to a NaN, while the expected
  // dumps have plain "nan".
  if (std::isnan(f)) return "nan";
  char buf[64];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, f).ptr);
}

// Every entry and value of the reader's level as "key(i1 f2.5 s'x' {...})", in order.
std::string DumpLevel(qel_CUtilSnkSeqRead* r) {
  // Dumps one level and calls itself for each chunk, so a:{b:1}{c:"x"} becomes a({b(i1)}
  // {c(s'x')}).
  std::string out;
  while (r->GetRestEntryCnt() > 0) {
    if (!out.empty()) out += ' ';
    out += r->ReadKey().GetStd() + "(";
    std::string vals;
    for (;;) {
      std::string v;
      // Ints are asked for first: GetRestFloatCnt is also above zero in front of an int, and the
      // dump would then show f1 in place of i1.
      if (r->GetRestIntCnt() > 0) {
        v = "i" + std::to_string(r->ReadInt());
      } else if (r->GetRestFloatCnt() > 0) {
        v = "f" + FloatText(r->ReadFloat());
      } else if (r->GetRestStrCnt() > 0) {
        v = "s'" + r->ReadStr().GetStd() + "'";
      } else if (r->GetRestChunkCnt() > 0) {
        r->BeginChunk();
        v = "{" + DumpLevel(r) + "}";
        r->EndChunk();
      } else {
        break;
      }
      vals += (vals.empty() ? "" : " ") + v;
    }
    out += vals + ")";
    r->EndEntry();
  }
  return out;
}

std::string Dump(const std::string& text) {
  qel_CUtilPtr<qel_CUtilSnkSeqRead> r = Reader(text);
  std::string out = DumpLevel(r.Get());
  // Called once the top level has no entries left, so a dump is returned only if the reader also
  // ends without an error.
  r->Finish();
  return out;
}

// The name becomes part of the test name, so it may hold only letters, digits and underscores, and
// must be unique in its suite.
struct ReadCase {
  const char* name;
  const char* text;
  const char* dump;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class SnkTextRead : public testing::TestWithParam<ReadCase> {};

TEST_P(SnkTextRead, ReadsTheTreeTheTextDescribes) {
  EXPECT_EQ(Dump(GetParam().text), GetParam().dump);
}

// The byte order mark is a literal of its own because a hex escape takes as many hex digits as
// follow, and the 'a' of the key would be swallowed. Values too small for a float read as a zero
// with their sign, so -1e-50 gives f-0; values too large are errors and stand among the Broken
// cases.
INSTANTIATE_TEST_SUITE_P(
    Grammar, SnkTextRead,
    testing::Values(
        ReadCase{"empty", "", ""}, ReadCase{"only_blanks_and_comments", "  # note\n\t\r\n# more", ""},
        ReadCase{"bom", "\xef\xbb\xbf" "a: 1", "a(i1)"},
        ReadCase{"entries", "a: 1 2\nb: \"x\"", "a(i1 i2) b(s'x')"},
        ReadCase{"line_breaks_mean_nothing", "a:\n1\r\n2\r3 # four\nb:", "a(i1 i2 i3) b()"},
        ReadCase{"empty_entries_and_repeated_keys", "a: a: b: 1 a:", "a() a() b(i1) a()"},
        ReadCase{"ints", "a: 0 -0 +7 007 2147483647 -2147483648", "a(i0 i0 i7 i7 i2147483647 i-2147483648)"},
        ReadCase{"float_forms", "a: 1.0 5. .5 -.5 1e3 1E-3 +2.5e+2 1.5e0", "a(f1 f5 f0.5 f-0.5 f1000 f0.001 f250 f1.5)"},
        ReadCase{"non_finite", "a: inf +inf -inf nan", "a(finf finf f-inf fnan)"},
        ReadCase{"signed_zero_and_extremes", "a: -0.0 3.4028235e+38 1e-45 -1e-50 1e-50",
                 "a(f-0 f3.4028235e+38 f1e-45 f-0 f0)"},
        ReadCase{"escapes", "a: \"q\\\"b\\\\n\\nr\\rt\\t\\x41\\xfF\" \"\"", "a(s'q\"b\\n\nr\rt\tA\xff' s'')"},
        ReadCase{"raw_high_bytes_and_tabs", "a: \"\xc3\xa9\t\x01\"", "a(s'\xc3\xa9\t\x01')"},
        ReadCase{"chunks", "a: { b: 1 c: { } } {} d: 2", "a({b(i1) c({})} {}) d(i2)"},
        ReadCase{"braces_need_no_blanks", "a:{b:1}{c:\"x\"}", "a({b(i1)} {c(s'x')})"},
        ReadCase{"keys_that_look_like_values", "inf: nan nan: inf _9: 1", "inf(fnan) nan(finf) _9(i1)"},
        ReadCase{"comment_ends_a_token", "a: 1# c\n2", "a(i1 i2)"}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// The place is name:line:column, with lines and columns counted from 1: in "a: 1 x" the x is at
// t.txt:1:6.
struct FailCase {
  const char* name;
  const char* text;
  const char* code;
  const char* place;
  const char* what;  // the whole text of the message, or empty to leave it unchecked
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class SnkTextFail : public testing::TestWithParam<FailCase> {};

// Reading the whole file fails with the code, at the place, saying what was expected.
TEST_P(SnkTextFail, FailsWithPlaceAndReason) {
  const FailCase& c = GetParam();
  qel_TestRecordingHandler handler;
  try {
    // With no writer given, CopySeq just reads, which takes the reader through every entry and
    // nested chunk of the text.
    qel_CUtilSnkWork::CopySeq(Reader(c.text, handler.Get()).Get(), nullptr);
    FAIL() << "no failure";
  } catch (const qel_CUtilMsg& msg) {
    EXPECT_EQ(msg.GetCode().GetStd(), c.code);
    EXPECT_EQ(msg.GetInfo(0).GetStd(), c.place);
    // GetText is the message before its values are filled in and GetSubstText the one after.
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(msg.GetText().GetStd().rfind("Expected ", 0), 0u) << msg.GetText().GetStd();
    if (*c.what) {
      EXPECT_EQ(msg.GetSubstText().GetStd(), c.what);
    }
    // The error has to reach the handler exactly once as well as being thrown. ASSERT stops here
    // on any other count, so that reports[0] exists below.
    ASSERT_EQ(handler.recorder->reports.size(), 1u);
    EXPECT_EQ(handler.recorder->reports[0].kind, qel_MSG_THROW);
    EXPECT_EQ(handler.recorder->reports[0].code, c.code);
    EXPECT_EQ(handler.recorder->reports[0].context, c.place);
  }
}

// The cases keep three kinds of failure apart: text that breaks the grammar, text that ends inside
// a string or chunk, and a well-formed number that does not fit its type.
const char* kSyntax = "util/snk/util_snk.syntax";
const char* kTrunc = "util/snk/util_snk.truncated";
const char* kRange = "util/snk/util_snk.out_of_range";

// A bad number is reported at its first character, a bad escape at its backslash, and a missing
// end one column past the last character: "a: { b: 1" has nine, so column 10. A leading byte order
// mark takes up no columns. -3.4028236e38 fails because it lies past the halfway point above the
// largest float, while 3.4028235e+38 still rounds to that float and reads.
INSTANTIATE_TEST_SUITE_P(
    Broken, SnkTextFail,
    testing::Values(
        FailCase{"bare_word", "a: 1 x", kSyntax, "t.txt:1:6",
                 "Expected a key (a name and ':') or a value, found 'x'."},
        FailCase{"blank_before_colon", "a : 1", kSyntax, "t.txt:1:1", ""},
        FailCase{"bad_byte", "a: 1\n  @", kSyntax, "t.txt:2:3", "Expected a key or a value, found '@'."},
        FailCase{"bad_number", "a: 1.2.3", kSyntax, "t.txt:1:4", "Expected a number, found '1.2.3'."},
        FailCase{"exponent_without_digits", "a: 1e+", kSyntax, "t.txt:1:4", ""},
        FailCase{"signed_nan", "a: -nan", kSyntax, "t.txt:1:4", ""},
        FailCase{"long_inf", "a: infinity", kSyntax, "t.txt:1:4", ""},
        FailCase{"int_too_large", "a: 2147483648", kRange, "t.txt:1:4",
                 "Expected an int value within 32 bits, found '2147483648'."},
        FailCase{"int_too_small", "a: -2147483649", kRange, "t.txt:1:4", ""},
        FailCase{"float_too_large", "a: 1e39", kRange, "t.txt:1:4", ""},
        FailCase{"float_rounds_past_max", "a: -3.4028236e38", kRange, "t.txt:1:4", ""},
        FailCase{"unclosed_string", "a: \"abc", kTrunc, "t.txt:1:8",
                 "Expected '\"' closing the string, found the end of the file."},
        FailCase{"line_break_in_string", "a: \"ab\ncd\"", kSyntax, "t.txt:1:7", ""},
        FailCase{"unknown_escape", "a: \"\\q\"", kSyntax, "t.txt:1:5", ""},
        FailCase{"short_hex_escape", "a: \"\\x4\"", kSyntax, "t.txt:1:5", ""},
        FailCase{"zero_byte_escape", "a: \"\\x00\"", kSyntax, "t.txt:1:5", ""},
        FailCase{"glued_string", "a: \"x\"y", kSyntax, "t.txt:1:7", ""},
        FailCase{"unclosed_chunk", "a: { b: 1", kTrunc, "t.txt:1:10",
                 "Expected a key or '}', found the end of the file."},
        FailCase{"stray_close", "a: 1 }", kSyntax, "t.txt:1:6", ""},
        FailCase{"value_before_key", "1 2", kSyntax, "t.txt:1:1", ""},
        FailCase{"value_before_key_in_chunk", "a: { 1 }", kSyntax, "t.txt:1:6", ""},
        FailCase{"bom_keeps_columns", "\xef\xbb\xbf" "a: x", kSyntax, "t.txt:1:4", ""}),
    [](const testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

TEST(SnkTextRead, ZeroByteInAStringFails) {
  try {
    // The length 8 is needed because a string built from the bare literal would end at the zero
    // byte. That byte is the sixth character, hence column 6.
    qel_CUtilSnkWork::CopySeq(Reader(std::string("a: \"x\0y\"", 8)).Get(), nullptr);
    FAIL() << "no failure";
  } catch (const qel_CUtilMsg& msg) {
    EXPECT_EQ(msg.GetCode().GetStd(), kSyntax);
    EXPECT_EQ(msg.GetInfo(0).GetStd(), "t.txt:1:6");
  }
}

// Nested(2) gives a:{a:{}}. Each level adds three characters before its content, which fixes the
// column expected below.
std::string Nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "a:{";
  return s + std::string(static_cast<size_t>(depth), '}');
}

// The 256th chunk level reads; one more fails whether it is entered or skipped.
TEST(SnkTextRead, NestingStopsAfter256Levels) {
  EXPECT_NO_THROW(qel_CUtilSnkWork::CopySeq(Reader(Nested(256)).Get(), nullptr));
  // CopySeq enters each chunk, while Finish on an untouched reader steps over them all. Both have
  // to keep the same limit.
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip);
    qel_CUtilPtr<qel_CUtilSnkSeqRead> r = Reader(Nested(257));
    try {
      if (skip) {
        r->Finish();
      } else {
        qel_CUtilSnkWork::CopySeq(r.Get(), nullptr);
      }
      FAIL() << "no failure";
    } catch (const qel_CUtilMsg& msg) {
      EXPECT_EQ(msg.GetCode().GetStd(), "util/snk/util_snk.too_deep");
      // The 256 allowed levels take 768 characters. The next "a:{" fills columns 769 to 771, and
      // the error is at its brace.
      EXPECT_EQ(msg.GetInfo(0).GetStd(), "t.txt:1:771");
    }
  }
}

// A read that does not match the next value fails there and says what it found.
TEST(SnkTextRead, ReadsOfTheWrongKindFail) {
  // The lambdas capture nothing, so they convert to the plain function pointer op.
  struct Case {
    const char* text;
    void (*op)(qel_CUtilSnkSeqRead*);
    const char* code;
    const char* what;
  };
  const Case cases[] = {
      {"a: 1.5", [](qel_CUtilSnkSeqRead* r) { r->ReadInt(); }, "util/snk/util_snk.wrong_type",
       "Expected an int value, found a float value."},
      {"a: \"s\"", [](qel_CUtilSnkSeqRead* r) { r->ReadFloat(); }, "util/snk/util_snk.wrong_type",
       "Expected a float value, found a string."},
      {"a: {}", [](qel_CUtilSnkSeqRead* r) { r->ReadStr(); }, "util/snk/util_snk.wrong_type",
       "Expected a string, found a chunk."},
      {"a: 1", [](qel_CUtilSnkSeqRead* r) { r->BeginChunk(); }, "util/snk/util_snk.wrong_type",
       "Expected a chunk, found an int value."},
      {"a: b: 1", [](qel_CUtilSnkSeqRead* r) { r->ReadInt(); }, "util/snk/util_snk.past_end",
       "Expected an int value, found the end of the entry."},
      {"a:", [](qel_CUtilSnkSeqRead* r) { r->ReadFloat(); }, "util/snk/util_snk.past_end",
       "Expected a float value, found the end of the entry."},
      {"a: { b: 1 }", [](qel_CUtilSnkSeqRead* r) { r->ReadStr(); }, "util/snk/util_snk.wrong_type",
       "Expected a string, found a chunk."},
      {"a: 1", [](qel_CUtilSnkSeqRead* r) { r->EndChunk(); }, "util/snk/util_snk.misuse",
       "Expected an open chunk to end, found the top level."},
      {"a: 1", [](qel_CUtilSnkSeqRead* r) { r->ReadKey(); }, "util/snk/util_snk.past_end",
       "Expected a key, found the end of the file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    qel_CUtilPtr<qel_CUtilSnkSeqRead> r = Reader(c.text);
    // Puts the reader in front of the first value, where op then acts. In the last case op is a
    // second ReadKey, which steps over the unread 1 and finds the end of the file.
    r->ReadKey();
    try {
      c.op(r.Get());
      FAIL() << "no failure";
    } catch (const qel_CUtilMsg& msg) {
      EXPECT_EQ(msg.GetCode().GetStd(), c.code);
      EXPECT_EQ(msg.GetSubstText().GetStd(), c.what);
    }
  }
}

TEST(SnkTextRead, ReadFloatTakesAnIntAndReadIntNeverAFloat) {
  qel_CUtilPtr<qel_CUtilSnkSeqRead> r = Reader("a: 16777217 -3");
  r->ReadKey();
  // 16777217 is 2^24 + 1, which a float cannot hold. It lies halfway between two floats and rounds
  // to the even one, 16777216.
  EXPECT_EQ(r->ReadFloat(), 16777216.0f);
  EXPECT_EQ(r->ReadInt(), -3);
}

// The counts cover the run from the current value that the matching read takes, and
// stay right as values of each kind are read.
TEST(SnkTextRead, CountsFollowTheRunsAsTheyAreRead) {
  qel_CUtilPtr<qel_CUtilSnkSeqRead> r = Reader("a: 1 2 3.5 4 \"s\" \"t\" {x: 1} {} 5\nb: 6");
  r->ReadKey();
  // The order is ints, floats, strings, chunks. Asking for all four each time also shows that
  // counting does not move the reader.
  auto counts = [&] {
    return std::vector<int>{r->GetRestIntCnt(), r->GetRestFloatCnt(), r->GetRestStrCnt(), r->GetRestChunkCnt()};
  };
  // The int run is 1 2 and stops at 3.5; the float run is 1 2 3.5 4 and stops at "s". Strings and
  // chunks count 0 because the current value is neither.
  EXPECT_EQ(counts(), (std::vector<int>{2, 4, 0, 0}));
  r->ReadInt();
  EXPECT_EQ(counts(), (std::vector<int>{1, 3, 0, 0}));
  // Takes the int 2 as a float, so the int count drops to 0 as well: the next value is now 3.5.
  r->ReadFloat();
  EXPECT_EQ(counts(), (std::vector<int>{0, 2, 0, 0}));
  EXPECT_EQ(r->ReadFloat(), 3.5f);
  EXPECT_EQ(counts(), (std::vector<int>{1, 1, 0, 0}));
  r->ReadInt();
  EXPECT_EQ(counts(), (std::vector<int>{0, 0, 2, 0}));
  r->ReadStr();
  r->ReadStr();
  EXPECT_EQ(counts(), (std::vector<int>{0, 0, 0, 2}));
  r->BeginChunk();
  // Inside the chunk this counts the chunk's own entries. The entry x is never read, and EndChunk
  // steps over it.
  EXPECT_EQ(r->GetRestEntryCnt(), 1);
  r->EndChunk();
  EXPECT_EQ(r->GetRestChunkCnt(), 1);
  r->BeginChunk();
  EXPECT_EQ(r->GetRestEntryCnt(), 0);
  r->EndChunk();
  EXPECT_EQ(counts(), (std::vector<int>{1, 1, 0, 0}));
  EXPECT_EQ(r->GetRestEntryCnt(), 1);
  r->ReadInt();
  // The last value of a is gone and all counts are 0, though b has an int: a run does not cross
  // into the next entry.
  EXPECT_EQ(counts(), (std::vector<int>{0, 0, 0, 0}));
  r->EndEntry();
  EXPECT_EQ(r->ReadKey().GetStd(), "b");
  EXPECT_EQ(r->GetRestIntCnt(), 1);
}

// The counts end exactly where a token stops being a number of the kind, whatever
// follows it: a key (even one made of number bytes), a word, a string, a chunk, a comment.
TEST(SnkTextRead, CountsStopAtTheFirstTokenOfAnotherKind) {
  // The keys e and E1 are the hard cases, since their letters may also stand in a number's
  // exponent. In "a: 1 2 x" the count is 2 and nothing fails, because a bad token raises its error
  // only when the reader gets to it.
  struct Case {
    const char* text;
    int ints;
    int floats;
  };
  const Case cases[] = {
      {"a: 1 2 3", 3, 3},          {"a: 1 2.5 3", 1, 3},      {"a: 1 -inf 2", 1, 3},
      {"a: 1 nan", 1, 2},          {"a: 1e5 2", 0, 2},        {"a: .5 1", 0, 2},
      {"a: +1 -1\n\t7", 3, 3},     {"a: 1 2# c\n3", 3, 3},    {"a: 1 2 b: 3", 2, 2},
      {"a: 1 2 e: 3", 2, 2},       {"a: 1 2 E1: 3", 2, 2},    {"a: 1 \"s\" 2", 1, 1},
      {"a: 1 2 {x: 1}", 2, 2},     {"a: 1 2{x: 1}", 2, 2},    {"a: 1.5 2 3 inf", 0, 4},
      {"a: 1 2 x", 2, 2},          {"a:", 0, 0},              {"a: \"s\" 1", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    qel_CUtilPtr<qel_CUtilSnkSeqRead> r = Reader(c.text);
    r->ReadKey();
    EXPECT_EQ(r->GetRestIntCnt(), c.ints);
    EXPECT_EQ(r->GetRestFloatCnt(), c.floats);
    // Reads as many values as the count promised, ints included. None may throw, and none of the
    // kind may be left afterwards.
    for (int i = 0; i < c.floats; ++i) r->ReadFloat();
    EXPECT_EQ(r->GetRestFloatCnt(), 0);
  }
}

// The float-only count is at least 1 before a float and never reaches past the next
// int, nor counts anything before an int or another kind.
TEST(SnkTextRead, FloatOnlyCountNeverReachesAnInt) {
  // This count is a lower bound: for 1.5 2.5 3 both 1 and 2 pass. A caller that wants the whole
  // run has to ask again after reading that many.
  struct Case {
    const char* text;
    int most;  // the floats before the next int or other value
  };
  const Case cases[] = {{"a: 1.5 2.5 3", 2}, {"a: inf 1", 1}, {"a: 2 1.5", 0}, {"a: \"s\" 1.5", 0}, {"a:", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    qel_CUtilPtr<qel_CUtilSnkSeqRead> r = Reader(c.text);
    r->ReadKey();
    int n = r->GetRestFloatOnlyCnt();
    EXPECT_LE(n, c.most);
    EXPECT_EQ(n > 0, c.most > 0);
  }
}

// Unread values, chunks and entries are stepped over by EndEntry, ReadKey, EndChunk and
// Finish, and what follows them still reads.
TEST(SnkTextRead, UnreadPartsAreSkipped) {
  // The braces inside strings would mislead a skip that merely matched braces, so stepping over
  // "skip" shows that strings are recognised on the way.
  const std::string text =
      "skip: 1 \"}\" { deep: { s: \"{\" } } 2.5\n"
      "keep: { drop: 1 2 inner: { x: 1 } last: \"y\" } 7\n"
      "half: 1 2 3\n"
      "tail: 9 { z: 1 }\n";
  qel_CUtilPtr<qel_CUtilSnkSeqRead> r = Reader(text);
  EXPECT_EQ(r->ReadKey().GetStd(), "skip");
  r->EndEntry();
  EXPECT_EQ(r->ReadKey().GetStd(), "keep");
  r->BeginChunk();
  EXPECT_EQ(r->ReadKey().GetStd(), "drop");
  // Called with 1 2 still unread in drop, and with inner and last untouched. The reader has to
  // land behind the closing brace, at the 7.
  r->EndChunk();
  EXPECT_EQ(r->ReadInt(), 7);
  EXPECT_EQ(r->ReadKey().GetStd(), "half");
  EXPECT_EQ(r->ReadInt(), 1);
  // Counts the entries after the current one: half is still open with 2 3 unread, and only tail
  // follows.
  EXPECT_EQ(r->GetRestEntryCnt(), 1);
  // There is no EndEntry before this. ReadKey itself passes over the unread 2 3 to reach the next
  // key.
  EXPECT_EQ(r->ReadKey().GetStd(), "tail");
  EXPECT_EQ(r->GetPlace().GetStd(), "t.txt:4:7");
  r->Finish();
  // Asking for a count after Finish gives 0 and does not fail.
  EXPECT_EQ(r->GetRestEntryCnt(), 0);
}

TEST(SnkTextRead, SkippedPartsAreStillChecked) {
  // The faults are a word that is neither key nor value, a value in front of any key, an unclosed
  // string and two unclosed chunks. Skipping has to report each one although nobody asked for the
  // values.
  for (const char* text : {"a: { b: 1 x }", "a: { 1 }", "a: \"open", "a: { b: {"}) {
    SCOPED_TRACE(text);
    qel_CUtilPtr<qel_CUtilSnkSeqRead> r = Reader(text);
    r->ReadKey();
    EXPECT_THROW(r->EndEntry(), qel_CUtilMsg);
  }
}

TEST(SnkTextRead, PlacesCountLinesAndColumns) {
  qel_CUtilPtr<qel_CUtilSnkSeqRead> r = Reader("# c\r\n\ta: 1\r\n  \"x\"\n\n b:");
  // GetPlace gives the start of the next token, past blanks and comments. "\r\n" is a single line
  // break and a tab a single column, so the key after the tab is at 2:2 and its value at 2:5.
  EXPECT_EQ(r->GetPlace().GetStd(), "t.txt:2:2");
  r->ReadKey();
  EXPECT_EQ(r->GetPlace().GetStd(), "t.txt:2:5");
  r->ReadInt();
  EXPECT_EQ(r->GetPlace().GetStd(), "t.txt:3:3");
  r->ReadStr();
  EXPECT_EQ(r->GetPlace().GetStd(), "t.txt:5:2");
}

// Output of a writer as text.
struct Written {
  // Members are initialised in the order they are declared, and w is built from out, so out has to
  // stay first.
  qel_CUtilPtr<qel_CUtilMemOutStream> out = qel_MakePtr<qel_CUtilMemOutStream>("o.txt");
  qel_CUtilPtr<qel_CUtilSnkSeqWrite> w = qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", out.Get(), qel_SNK_TEXT);
  // Ends the writing, so it comes last: BeginEntry after Finish is an error, as MisuseFails shows.
  std::string Text() {
    w->Finish();
    return out->GetData();
  }
};

TEST(SnkTextWrite, LaysOutOneEntryPerLineIndentedByLevel) {
  Written o;
  o.w->WriteEntryStr("format", "trelvox_model_5");
  o.w->BeginEntry("data");
  o.w->BeginChunk();
  o.w->BeginEntry("list");
  // Twenty values go past the 16 that fit on one line. The other four continue on a new line,
  // indented two blanks further than their entry.
  for (int i = 0; i < 20; ++i) o.w->WriteInt(i);
  o.w->EndEntry();
  o.w->BeginEntry("empty");
  o.w->EndEntry();
  o.w->BeginEntry("kids");
  o.w->BeginChunk();
  o.w->WriteEntryFloat("f", 0.5f);
  o.w->EndChunk();
  // A chunk without entries is written as {} on the same line, and values after a closing brace,
  // like the 3 here, also stay on that line.
  o.w->BeginChunk();
  o.w->EndChunk();
  o.w->WriteInt(3);
  o.w->EndEntry();
  o.w->EndChunk();
  o.w->EndEntry();
  o.w->WriteEntryInt("n", -1);
  EXPECT_EQ(o.Text(),
            "format: \"trelvox_model_5\"\n"
            "data: {\n"
            "  list: 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n"
            "    16 17 18 19\n"
            "  empty:\n"
            "  kids: {\n"
            "    f: 0.5\n"
            "  } {} 3\n"
            "}\n"
            "n: -1\n");
}

TEST(SnkTextWrite, FloatsAreShortestWithAPointOrExponent) {
  // 123456792 gets ".0" because it would otherwise read back as an int, while 1e+05 is marked as a
  // float by its exponent. A negative NaN loses its sign, as the reader rejects "-nan".
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {-2.0f, "-2.0"},
      {-0.0f, "-0.0"},
      {100000.0f, "1e+05"},
      {123456792.0f, "123456792.0"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "nan"},
      {-std::numeric_limits<float>::quiet_NaN(), "nan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Written o;
    o.w->WriteEntryFloat("v", c.value);
    std::string text = o.Text();
    EXPECT_EQ(text, std::string("v: ") + c.text + "\n");
    qel_CUtilPtr<qel_CUtilSnkSeqRead> r = Reader(text);
    r->ReadKey();
    // Shows that the text is taken for a float; a missing point or exponent would make this 1.
    EXPECT_EQ(r->GetRestIntCnt(), 0);
    float back = r->ReadFloat();
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(back));
    } else {
      // -0.0 == 0.0 holds, so the comparison below would not notice a lost sign.
      EXPECT_EQ(std::signbit(back), std::signbit(c.value));
      EXPECT_EQ(back, c.value);
    }
  }
}

TEST(SnkTextWrite, StringsAreEscapedToReadBackByteForByte) {
  std::string all;
  // Starts at 1 because c_str() below would end the string at a zero byte, which the encoding does
  // not allow anyway.
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  Written o;
  o.w->WriteEntryStr("s", all.c_str());
  std::string text = o.Text();
  EXPECT_NE(text.find("\\\""), std::string::npos);
  EXPECT_NE(text.find("\\\\"), std::string::npos);
  EXPECT_NE(text.find("\\x01"), std::string::npos);
  EXPECT_NE(text.find("\\x7f"), std::string::npos);
  // The one raw line break is the one that ends the entry. The '\n' inside the string has to be
  // escaped, since the reader rejects a line break within quotes.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  qel_CUtilPtr<qel_CUtilSnkSeqRead> r = Reader(text);
  r->ReadKey();
  EXPECT_EQ(r->ReadStr().GetStd(), all);
}

// Finish closes what is open, and the result reads.
TEST(SnkTextWrite, FinishClosesOpenEntriesAndChunks) {
  Written o;
  o.w->BeginEntry("a");
  o.w->BeginChunk();
  o.w->BeginEntry("b");
  o.w->BeginChunk();
  o.w->BeginEntry("c");
  o.w->WriteInt(1);
  // At this point c, b and a are open, with two chunks between them. Text calls Finish, which has
  // to close all of them from the inside out.
  std::string text = o.Text();
  EXPECT_EQ(Dump(text), "a({b({c(i1)})})");
}

TEST(SnkTextWrite, MisuseFails) {
  // Each op runs on a writer of its own, so the state left by one failure cannot affect the next
  // case.
  struct Case {
    const char* name;
    void (*op)(qel_CUtilSnkSeqWrite*);
    const char* code;
  };
  const Case cases[] = {
      {"value_without_entry", [](qel_CUtilSnkSeqWrite* w) { w->WriteInt(1); }, "util/snk/util_snk.misuse"},
      {"chunk_without_entry", [](qel_CUtilSnkSeqWrite* w) { w->BeginChunk(); }, "util/snk/util_snk.misuse"},
      {"end_chunk_at_top", [](qel_CUtilSnkSeqWrite* w) { w->EndChunk(); }, "util/snk/util_snk.misuse"},
      {"key_not_a_name", [](qel_CUtilSnkSeqWrite* w) { w->BeginEntry("1a"); }, "util/snk/util_snk.bad_key"},
      {"empty_key", [](qel_CUtilSnkSeqWrite* w) { w->BeginEntry(""); }, "util/snk/util_snk.bad_key"},
      {"after_finish",
       [](qel_CUtilSnkSeqWrite* w) {
         w->Finish();
         w->BeginEntry("a");
       },
       "util/snk/util_snk.misuse"},
      {"too_deep",
       [](qel_CUtilSnkSeqWrite* w) {
         // Tries qel_SNK_MAX_DEPTH + 1 levels. The loop includes the limit itself, so its last
         // BeginChunk is the one too many.
         for (int i = 0; i <= qel_SNK_MAX_DEPTH; ++i) {
           w->BeginEntry("a");
           w->BeginChunk();
         }
       },
       "util/snk/util_snk.too_deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Written o;
    try {
      c.op(o.w.Get());
      FAIL() << "no failure";
    } catch (const qel_CUtilMsg& msg) {
      EXPECT_EQ(msg.GetCode().GetStd(), c.code);
      // The writer reports just the stream's name, without the line and column a reader adds.
      EXPECT_EQ(msg.GetInfo(0).GetStd(), "o.txt");
    }
  }
}

// Counts the writes that reach a stream.
class CountingOut : public qel_CUtilOutStream {
 public:
  qel_CUtilStr GetName() const override { return "c"; }
  void Close() override {}
  // Keeps the size of each write and drops the bytes, as the test needs only how the output was
  // divided.
  void Write(const void*, size_t size) override { sizes.push_back(size); }
  std::vector<size_t> sizes;
};

TEST(SnkTextWrite, OutputReachesTheStreamInLargeBlocks) {
  qel_CUtilPtr<CountingOut> out = qel_MakePtr<CountingOut>();
  qel_CUtilPtr<qel_CUtilSnkSeqWrite> w = qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", out.Get(), qel_SNK_TEXT);
  w->BeginEntry("a");
  // Multiples of 0.25 below 50000 are exact in a float, so the texts stay short, from 0.0 to
  // 49999.75.
  for (int i = 0; i < 200000; ++i) w->WriteFloat(static_cast<float>(i) * 0.25f);
  // Checked before Finish, to show that output already flows during the writing and is not all
  // held back until the end.
  EXPECT_GE(out->sizes.size(), 1u);
  w->Finish();
  size_t total = 0;
  for (size_t i = 0; i < out->sizes.size(); ++i) {
    total += out->sizes[i];
    // The last write is exempt because it carries whatever was left when Finish was called. Each
    // earlier one has to be a block of at least 65536 bytes.
    if (i + 1 < out->sizes.size()) {
      EXPECT_GE(out->sizes[i], 65536u);
    }
  }
  EXPECT_GT(total, 1000000u);
  // With 1,500,000 bytes, for example, total / 65536 is 22, so at most 23 writes pass: 22 full
  // blocks and the remainder.
  EXPECT_LT(out->sizes.size(), total / 65536 + 2);
}

}  // namespace
