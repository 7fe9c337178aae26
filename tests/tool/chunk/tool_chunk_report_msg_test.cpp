// Grouping of the prepare tool's report lines: codes, folded texts, levels, limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

// the grouping is part of trelvox-chunk, which has no library of its own
#include "tool/chunk/tool_chunk_report_msg.cpp"

namespace {

using Level = qel_EToolChunkReportMsgLevel;

// One folding row. The name doubles as the gtest parameter name, so it has to be unique and made
// of letters, digits and underscores. The folded text is compared byte for byte.
struct qel_TestFold {
  const char* name;
  const char* text;
  const char* folded;
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// the type. A failing row then shows its name instead of raw pointer bytes.
void PrintTo(const qel_TestFold& f, std::ostream* os) { *os << f.name; }

// A number folds as a whole with its sign, fraction, exponent and any letters stuck to it, so
// "-1.5e+3", "0x1f" and "12ms" each become one "#". Digits that follow a letter stay, as in "x86".
// A "#" already in the text is kept, which is why "[#3]" gives "[##]". The bytes \xe2\x80\xa6 are
// the UTF-8 ellipsis that replaces whatever stood between a closed pair of quotes.
const qel_TestFold kFoldArray[] = {
    {"counts", "has 2 bones, limit of 64.", "has # bones, limit of #."},
    {"signs_points_exponents", "at -1.5e+3 0.25 .5 +7", "at # # # #"},
    {"slashed_positions", "Triangle at 1/0/0 1/1/1 0/0/1 of", "Triangle at #/#/# #/#/# #/#/# of"},
    {"file_places", "in/a2.src:12:7: bad", "in/a2.src:#:#: bad"},
    {"digits_within_words_stay", "tangentu2 vert_cnt0 x86 v1.2", "tangentu2 vert_cnt0 x86 v1.2"},
    {"hex_and_units", "at 0x1f after 12ms", "at # after #"},
    {"quoted_names", "model 'props/crate' bones \"lid\" \"root 2\".", "model '\xe2\x80\xa6' bones \"\xe2\x80\xa6\" \"\xe2\x80\xa6\"."},
    {"empty_quotes", "found \"\" in ''", "found \"\xe2\x80\xa6\" in '\xe2\x80\xa6'"},
    {"apostrophe_in_word", "doesn't fit 3 of 'a'", "doesn't fit # of '\xe2\x80\xa6'"},
    {"unclosed_quote", "name \"ab 12", "name \"ab #"},
    {"brackets_kept", "more than [2] bones [#3]", "more than [#] bones [##]"},
};

class FoldTest : public testing::TestWithParam<qel_TestFold> {};

TEST_P(FoldTest, FoldsNumbersAndQuotedNames) {
  EXPECT_EQ(FoldReportText(GetParam().text), GetParam().folded);
}

INSTANTIATE_TEST_SUITE_P(Texts, FoldTest, testing::ValuesIn(kFoldArray),
                         [](const testing::TestParamInfo<qel_TestFold>& p) { return std::string(p.param.name); });

// a line's code is the last bracketed word that ends it
struct qel_TestCode {
  const char* name;
  // Has to start with "Prepare: error: ", because the test cuts off that many characters without
  // looking at them.
  const char* line;
  const char* code;  // "" when the line is grouped by its folded text
};

void PrintTo(const qel_TestCode& c, std::ostream* os) { *os << c.name; }

// The code counts only when a blank stands before its bracket and nothing but a carriage return
// follows. One blank after the bracket, or a blank inside it, leaves the line without a code.
const qel_TestCode kCodeArray[] = {
    {"plain", "Prepare: error: Broken. [tool/prepare/tool_prep_check.vert.point]", "tool/prepare/tool_prep_check.vert.point"},
    {"context_and_brackets_inside", "Prepare: error: a.src:1:2: more than [2] [x] [util/cont.range]", "util/cont.range"},
    {"crlf", "Prepare: error: Broken. [a/b.c]\r", "a/b.c"},
    {"empty_code", "Prepare: error: Broken. []", ""},
    {"blank_in_brackets", "Prepare: error: Broken. [no code]", ""},
    {"not_at_the_end", "Prepare: error: Broken [a/b.c] here", ""},
    {"no_blank_before", "Prepare: error: Broken.[a/b.c]", ""},
    {"trailing_blank", "Prepare: error: Broken. [a/b.c] ", ""},
};

class CodeTest : public testing::TestWithParam<qel_TestCode> {};

TEST_P(CodeTest, FindsTheCode) {
  qel_SToolChunkReportMsgRun run = GroupReportLines(GetParam().line);
  // Fatal on failure, since the next line indexes the array.
  ASSERT_EQ(run.group_array.size(), 1u);
  const qel_SToolChunkReportMsgGroup& g = run.group_array[0];
  EXPECT_EQ(g.code, GetParam().code);
  EXPECT_EQ(g.cnt, 1);
  // a line without a code is known by its folded text, the code's brackets are not part of it
  std::string rest = std::string(GetParam().line).substr(std::string("Prepare: error: ").size());
  // The carriage return belongs to the line ending, so it must be gone before lengths are counted
  // from the end of the line.
  if (!rest.empty() && rest.back() == '\r') rest.pop_back();
  // The 3 below covers the blank and the two brackets. For "Broken. [a/b.c]" that is 15 - 5 - 3 =
  // 7 characters, which leaves "Broken.".
  if (g.code.empty()) EXPECT_EQ(g.folded, FoldReportText(rest));
  else EXPECT_EQ(g.folded, FoldReportText(rest.substr(0, rest.size() - g.code.size() - 3)));
}

INSTANTIATE_TEST_SUITE_P(Lines, CodeTest, testing::ValuesIn(kCodeArray),
                         [](const testing::TestParamInfo<qel_TestCode>& p) { return std::string(p.param.name); });

// Level and code together make a group: "code/b" appears once under fatal and once under error.
// Within the error level "code/b" comes before "code/a" because its first line came earlier, not
// by spelling.
TEST(GroupReportLinesTest, LevelsInSeverityOrderGroupsInOrderOfAppearance) {
  // The last line has no line break and still counts. The "Loading" line and the two lines not
  // starting with "Prepare: " join no group but are part of the line count of 11.
  const char* text =
      "Prepare: Warning! The runtime data is not optimized! \n"
      "Prepare: error: b [code/b]\n"
      "Prepare: Loading \"x.src\"...\n"
      "Prepare: error: a [code/a]\n"
      "Prepare: fatal: f [code/b]\n"
      "Prepare: error: b again [code/b]\n"
      "error: not from the tool [code/a]\n"
      "Other: error: not from the tool either [code/a]\n"
      "Prepare: warning: Two 2 [w]\n"
      "Prepare: 3 errors.\n"
      "Prepare: Aborted.";
  qel_SToolChunkReportMsgRun run = GroupReportLines(text);
  struct Row {
    Level level;
    const char* code;
    int cnt;
    const char* first;
  };
  const Row want[] = {
      {Level::FATAL, "code/b", 1, "Prepare: fatal: f [code/b]"},
      {Level::ERROR, "code/b", 2, "Prepare: error: b [code/b]"},
      {Level::ERROR, "code/a", 1, "Prepare: error: a [code/a]"},
      {Level::WARNING, "", 1, "Prepare: Warning! The runtime data is not optimized! "},
      {Level::WARNING, "w", 1, "Prepare: warning: Two 2 [w]"},
  };
  ASSERT_EQ(run.group_array.size(), std::size(want));
  for (size_t k = 0; k < std::size(want); ++k) {
    SCOPED_TRACE(k);
    const qel_SToolChunkReportMsgGroup& g = run.group_array[k];
    EXPECT_EQ(g.level, want[k].level);
    EXPECT_EQ(g.code, want[k].code);
    EXPECT_EQ(g.cnt, want[k].cnt);
    ASSERT_FALSE(g.first_line_array.empty());
    // The kept line is the whole line, with its prefix and trailing blank, unlike the folded text.
    EXPECT_EQ(g.first_line_array[0], want[k].first);
  }
  EXPECT_EQ(run.group_array[1].first_line_array.at(1), "Prepare: error: b again [code/b]");
  // For this form the word "Warning!" stays in the folded text, whereas "error: " is cut from the
  // folded text of an error line.
  EXPECT_EQ(run.group_array[3].folded, "Warning! The runtime data is not optimized! ");
  EXPECT_EQ(run.line_cnt, 11);
  // Taken from the line "Prepare: 3 errors.", not from adding up groups; the fatal line is not
  // part of it.
  EXPECT_EQ(run.error_cnt, 3);
  EXPECT_EQ(run.end, "Aborted.");
  // Lines that belong to no level are not counted here; the field is for lines that find no room
  // under the group limit.
  EXPECT_EQ(run.ungrouped_cnt, 0);
}

TEST(GroupReportLinesTest, CountsAllLinesKeepsTheFirstThree) {
  std::string text;
  // The lines differ only in the triangle number and the quoted bone name, so they share one code
  // and one folded text.
  for (int k = 0; k < 1128; ++k)
    text += "Prepare: error: Triangle at " + std::to_string(k) + "/0/0 of model 'm' is affected by more than 4 bones \"b" +
            std::to_string(k) + "\". [tool/prepare/tool_prep_store.tri_influence_cnt]\n";
  text += "Prepare: 1128 errors.\nPrepare: Done.\n";
  qel_SToolChunkReportMsgRun run = GroupReportLines(text);
  ASSERT_EQ(run.group_array.size(), 1u);
  const qel_SToolChunkReportMsgGroup& g = run.group_array[0];
  EXPECT_EQ(g.cnt, 1128);
  ASSERT_EQ(g.first_line_array.size(), 3u);
  // Index 2 is the third line made, with k = 2, so the kept lines are the earliest ones and not
  // the latest.
  EXPECT_NE(g.first_line_array[2].find("Triangle at 2/0/0"), std::string::npos) << g.first_line_array[2];
  EXPECT_EQ(g.folded, "Triangle at #/#/# of model '\xe2\x80\xa6' is affected by more than # bones \"\xe2\x80\xa6\".");
  EXPECT_EQ(run.line_cnt, 1130);
  EXPECT_EQ(run.error_cnt, 1128);
  EXPECT_EQ(run.end, "Done.");
}

TEST(GroupReportLinesTest, ErrorCountLine) {
  // A count of -1 means no line had the exact form. A second blank, a trailing blank or a misspelt
  // word is enough for that, and so are twenty nines, which do not fit in 64 bits. None of these
  // inputs holds an error line, so the count can only come from this text.
  const std::pair<const char*, int64_t> cases[] = {
      {"Prepare: 0 errors.", 0},   {"Prepare: 1 error.", 1},      {"Prepare: 2 errors.", 2},
      {"Prepare: 2 errorss.", -1}, {"Prepare:  2 errors.", -1},   {"Prepare: errors.", -1},
      {"Prepare: 2 errors. ", -1}, {"Prepare: 99999999999999999999 errors.", -1},
  };
  for (const auto& [line, cnt] : cases) EXPECT_EQ(GroupReportLines(line).error_cnt, cnt) << line;
}

// nothing the capture holds makes the groups or their lines grow without bound
TEST(GroupReportLinesTest, BoundedWhateverTheCapture) {
  // distinct codes beyond the group limit are counted together
  std::string many;
  // Codes n0 to n399 fill the 400 groups; the lines of the other 600 codes are only counted.
  for (int k = 0; k < 1000; ++k) many += "Prepare: error: x [code/n" + std::to_string(k) + "]\n";
  qel_SToolChunkReportMsgRun run = GroupReportLines(many);
  EXPECT_EQ(run.group_array.size(), 400u);
  EXPECT_EQ(run.ungrouped_cnt, 600);
  EXPECT_EQ(run.group_array.back().code, "code/n399");

  // a huge line of two-byte characters is cut at a character boundary, its folded text too
  std::string e_acute = "\xc3\xa9";
  std::string huge = "Prepare: error: ";
  for (int k = 0; k < 100000; ++k) huge += e_acute;
  huge += " [a/b]";
  run = GroupReportLines(huge);
  ASSERT_EQ(run.group_array.size(), 1u);
  // The code stands after 200000 bytes of text, so it has to be found in the full line before the
  // line is cut.
  EXPECT_EQ(run.group_array[0].code, "a/b");
  for (const std::string& s : {run.group_array[0].first_line_array.at(0), run.group_array[0].folded}) {
    // 603 is 600 bytes of text plus the three bytes of the ellipsis.
    EXPECT_LE(s.size(), 603u);
    // The lower bound catches a cut that throws away more than a character boundary calls for.
    EXPECT_GE(s.size(), 590u);
    EXPECT_EQ(s.substr(s.size() - 3), "\xe2\x80\xa6");
    std::string body = s.substr(0, s.size() - 3);
    // The kept line still starts with the 16 bytes of "Prepare: error: ", the folded text does
    // not. Past that prefix the text is two-byte characters only, so an odd remainder means half a
    // character was left.
    size_t lead = body.rfind("Prepare: error: ") == 0 ? 16 : 0;
    EXPECT_EQ((body.size() - lead) % 2, 0u) << "a character was split";
  }

  // a long run of unclosed quotes folds in bounded time and length
  std::string quotes = "Prepare: error: " + std::string(200000, '"') + " [a/c]";
  run = GroupReportLines(quotes);
  ASSERT_EQ(run.group_array.size(), 1u);
  // An empty pair of quotes grows from two bytes to five when folded, so the limit has to hold for
  // the result and not just for the input.
  EXPECT_LE(run.group_array[0].folded.size(), 603u);
}

// Captures assembled at random from the pieces report lines are made of: every error,
// fatal and warning line is counted once, in its level, and kept lines are lines of the capture.
TEST(GroupReportLinesTest, RandomCapturesKeepTheirCounts) {
  const char* kPiece[] = {"Prepare: ", "error: ", "fatal: ", "Warning", "WARNING! ", "'", "\"", "[", "]", " [a/b.c]",
                          " [x]", " ", "12", "-3.5e+2", ".", "in/a.src:", "\xc3\xa9", "\r", "\t", "\x01", "#"};
  // A fixed seed gives the same captures on each run, so a failing round can be repeated.
  uint32_t seed = 12345;
  // Unsigned arithmetic wraps by definition, which this generator relies on. The shift drops the
  // low bits, which repeat after short periods. The argument must not be zero.
  auto next = [&seed](uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::string text;
    std::vector<std::string> lines;
    // Indexed by the level's numeric value: 0 fatal, 1 error, 2 warning. Reordering the enum
    // breaks the comparison below.
    int64_t want[3] = {0, 0, 0};
    for (int l = 0, n = static_cast<int>(next(300)); l < n; ++l) {
      std::string line = next(2) ? "Prepare: " : "";
      if (next(2)) line += next(3) ? "error: " : "fatal: ";
      for (int k = 0, m = static_cast<int>(next(12)); k < m; ++k) line += kPiece[next(std::size(kPiece))];
      text += line + "\n";
      // One carriage return is dropped, as for a line ending; a second one before it stays part of
      // the line.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      // The finished line is judged, not the choices that built it, because the random pieces can
      // also spell out a prefix by themselves.
      if (line.rfind("Prepare: error: ", 0) == 0) ++want[1];
      else if (line.rfind("Prepare: fatal: ", 0) == 0) ++want[0];
      else if (line.size() >= 16 && line.rfind("Prepare: ", 0) == 0) {
        // "Prepare: " is 9 characters and "warning" 7, hence the minimum length of 16 above. Case
        // is ignored and no colon is needed, so "WARNING! " counts as well.
        std::string word = line.substr(9, 7);
        for (char& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (word == "warning") ++want[2];
      }
    }
    qel_SToolChunkReportMsgRun run = GroupReportLines(text);
    int64_t got[3] = {0, 0, 0};
    for (const qel_SToolChunkReportMsgGroup& g : run.group_array) {
      got[static_cast<int>(g.level)] += g.cnt;
      EXPECT_GE(g.cnt, static_cast<int64_t>(g.first_line_array.size()));
      for (const std::string& kept : g.first_line_array)
        EXPECT_NE(std::find(lines.begin(), lines.end(), kept), lines.end()) << kept;
      for (char ch : g.code) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || std::strchr("_/.-", ch)) << g.code;
    }
    // A round has at most 299 lines, fewer than the 400 groups allowed, so none can be left over.
    EXPECT_EQ(run.ungrouped_cnt, 0);
    EXPECT_EQ(got[0], want[0]);
    EXPECT_EQ(got[1], want[1]);
    EXPECT_EQ(got[2], want[2]);
    // Empty lines count too, but the end of the text after the last line break is not a further
    // line.
    EXPECT_EQ(run.line_cnt, static_cast<int64_t>(lines.size()));
  }
}

}  // namespace
