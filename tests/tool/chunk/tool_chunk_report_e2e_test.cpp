// The report verb end to end: the page's embedded data against the runtime files, determinism, failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures/fixture_run.h"
// the verb itself, run in this process; the program runs it too once it dispatches "report"
#include "tool/chunk/tool_chunk_report.cpp"
#include "tool/chunk/tool_chunk_report_msg.cpp"

namespace {

// These macros come from the build. TRELVOX_SOURCE_DIR has to expand to a string literal, because
// the suffix "/examples" below is joined to it by literal concatenation.
const char kPrepareExe[] = TRELVOX_PREPARE_EXE;
const char kChunkExe[] = TRELVOX_CHUNK_EXE;
const char kExampleDir[] = TRELVOX_SOURCE_DIR "/examples";
// Relative to the directory of one encoding. The preparation is asked for "out/crate.mdl", but the
// model "props/crate" is read from a directory named after that output.
const char kModelRel[] = "out/crate/props/crate.mdl";

// ---- a small JSON reader for the embedded data

struct qel_TestJson {
  // Tells which field below holds the value. NUL is also what a lookup of an absent key gives, so
  // a test for NUL accepts both a written null and a missing key.
  enum Type { NUL, BOOL, NUM, STR, ARR, OBJ } type = NUL;
  // Stays 0 for everything but NUM. A BOOL records its type and not which word was read, so flags
  // compared through Int() must be written as numbers.
  double num = 0;
  std::string str;
  std::vector<qel_TestJson> arr;
  std::map<std::string, qel_TestJson> obj;

  // An absent key gives a shared null value instead of inserting or throwing, so a chain such as
  // j["model"]["name"] can be followed on incomplete data and simply compares unequal.
  const qel_TestJson& operator[](const std::string& key) const {
    static const qel_TestJson kNone;
    auto it = obj.find(key);
    return it == obj.end() ? kNone : it->second;
  }
  // Unlike the lookup by key, an index past the end throws. A literal [0] picks this overload,
  // since the conversion to size_t ranks above building a std::string from a null pointer.
  const qel_TestJson& operator[](size_t k) const { return arr.at(k); }
  int Int() const { return static_cast<int>(num); }
};

class qel_TestJsonReader {
 public:
  explicit qel_TestJsonReader(const std::string& text) : m_S(text) {}
  // Succeeds only if the value is followed by nothing but white space, so data cut off or with
  // text after its end is refused. On failure out may be partly filled.
  bool Read(qel_TestJson& out) {
    bool ok = Value(out);
    Space();
    return ok && m_At == m_S.size();
  }

 private:
  void Space() {
    while (m_At < m_S.size() && std::isspace(static_cast<unsigned char>(m_S[m_At]))) ++m_At;
  }
  // Skips white space first and keeps that progress even when ch is not there. The other character
  // itself stays unread, so callers can try one alternative after another.
  bool Eat(char ch) {
    Space();
    if (m_At < m_S.size() && m_S[m_At] == ch) {
      ++m_At;
      return true;
    }
    return false;
  }
  // Skips no white space, so the caller must already stand on the word. Near the end of the text
  // compare() takes the shorter rest, which then differs from w.
  bool Word(const char* w) {
    size_t n = std::strlen(w);
    if (m_S.compare(m_At, n, w) != 0) return false;
    m_At += n;
    return true;
  }
  // Appends to out, so callers pass an empty string. The content is read character by character
  // rather than with Eat(), which would swallow the spaces inside it.
  bool String(std::string& out) {
    if (!Eat('"')) return false;
    while (m_At < m_S.size() && m_S[m_At] != '"') {
      char ch = m_S[m_At++];
      if (ch != '\\') {
        out += ch;
        continue;
      }
      if (m_At >= m_S.size()) return false;
      char e = m_S[m_At++];
      if (e == 'u') {
        if (m_At + 4 > m_S.size()) return false;
        // Four hex digits in base 16: "003c" gives 0x3c, which is '<'. stoul throws if the first
        // of them is no hex digit.
        unsigned code = static_cast<unsigned>(std::stoul(m_S.substr(m_At, 4), nullptr, 16));
        m_At += 4;
        if (code >= 0x80) return false;  // the writer escapes only ASCII
        out += static_cast<char>(code);
      } else {
        // Apart from n and t the escaped character stands for itself, which covers the quote, the
        // backslash and the slash.
        out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      }
    }
    // The loop stops at a quote or at the end of the text, so this fails exactly for a string that
    // is not closed.
    return Eat('"');
  }
  // Picks the branch by the first character and calls itself for members and elements, so the
  // recursion is as deep as the nesting. Expects a freshly made out, as null leaves it untouched.
  bool Value(qel_TestJson& out) {
    Space();
    if (m_At >= m_S.size()) return false;
    char ch = m_S[m_At];
    if (ch == '{') {
      out.type = qel_TestJson::OBJ;
      ++m_At;
      // The empty object is handled before the loop, which demands a member on each pass. For the
      // same reason a comma before the closing brace is an error.
      if (Eat('}')) return true;
      do {
        std::string key;
        // The order of the three calls is the grammar: key, colon, value. The value is read
        // straight into its map node, whose address stays put while nested values are added.
        if (!String(key) || !Eat(':') || !Value(out.obj[key])) return false;
      } while (Eat(','));
      return Eat('}');
    }
    if (ch == '[') {
      out.type = qel_TestJson::ARR;
      ++m_At;
      if (Eat(']')) return true;
      do {
        // The reference to the new element stays valid during the call, because the recursion
        // grows the element's own arrays and not out.arr.
        if (!Value(out.arr.emplace_back())) return false;
      } while (Eat(','));
      return Eat(']');
    }
    if (ch == '"') {
      out.type = qel_TestJson::STR;
      return String(out.str);
    }
    if (Word("null")) return true;
    if (Word("true") || Word("false")) {
      out.type = qel_TestJson::BOOL;
      return true;
    }
    out.type = qel_TestJson::NUM;
    size_t used = 0;
    // Only 40 characters are copied for stod, instead of the whole rest of the page for each
    // number. With "12,34" used becomes 2 and reading goes on at the comma. Text that is no number
    // makes stod throw.
    out.num = std::stod(m_S.substr(m_At, 40), &used);
    m_At += used;
    return used > 0;
  }

  // A reference, not a copy: the text must outlive the reader, so a temporary must not be kept
  // here beyond its expression.
  const std::string& m_S;
  size_t m_At = 0;
};

// the embedded data of a report page; fails the test when it is not there or not JSON
qel_TestJson ReportData(const std::string& html) {
  // Must match the page's tag to the letter, including the order of the attributes.
  const std::string open = "<script type=\"application/json\" id=\"report-data\">";
  size_t a = html.find(open);
  // The data ends at the first closing tag, just as in a browser. A literal closing tag inside a
  // string would cut the JSON short and make the read below fail. A missing opening tag gives npos
  // here too, so one check covers both.
  size_t b = a == std::string::npos ? a : html.find("</script>", a);
  qel_TestJson j;
  if (b == std::string::npos) {
    ADD_FAILURE() << "no embedded report data";
    return j;
  }
  std::string text = html.substr(a + open.size(), b - a - open.size());
  EXPECT_TRUE(qel_TestJsonReader(text).Read(j)) << "embedded data is not JSON";
  return j;
}

// Decodes base64 and joins each four bytes, lowest first, into a word. "AQAAAA==" decodes to the
// bytes 1 0 0 0 and so to the single word 1. An empty string, as an absent list has, gives no
// words, and up to three left-over bytes are dropped.
std::vector<uint32_t> Base64Words(const std::string& b64) {
  auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
  };
  std::vector<uint8_t> bytes;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : b64) {
    int d = digit(c);
    // The padding '=' ends the data, as does any other character outside the alphabet.
    if (d < 0) break;
    // At most 6 bits wait here before a digit and 12 after it. Older bits move up and out of the
    // unsigned value, and the cast to a byte below cuts off what remains of them.
    acc = acc << 6 | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  std::vector<uint32_t> words(bytes.size() / 4);
  // The fourth byte is widened to unsigned before its shift, since a byte promoted to int and
  // shifted by 24 could reach the sign bit.
  for (size_t k = 0; k < words.size(); ++k)
    words[k] = bytes[4 * k] | bytes[4 * k + 1] << 8 | bytes[4 * k + 2] << 16 | uint32_t{bytes[4 * k + 3]} << 24;
  return words;
}

std::vector<int> JsonInts(const qel_TestJson& a) {
  std::vector<int> out;
  for (const qel_TestJson& x : a.arr) out.push_back(x.Int());
  return out;
}

// misses per triangle of a FIFO cache of the size, emptied at every packet
double FifoAcmr(const std::vector<int>& packet_array, const std::vector<int>& idx_array, size_t size) {
  // at runs on across the packets, because they take their indices from idx_array one after
  // another with no offset of their own.
  size_t miss = 0, at = 0;
  // A packet takes 6 ints in packet_array, and the one at offset 2 is its index count. With a
  // cache of 16 one packet with indices 0 1 2 2 1 3 misses 4 times in 2 triangles, giving 2.0.
  for (size_t p = 0; p < packet_array.size(); p += 6) {
    std::deque<int> fifo;
    for (int k = 0; k < packet_array[p + 2]; ++k, ++at) {
      // A hit leaves the queue as it is. Moving the entry to the back would simulate an LRU cache
      // and give other numbers.
      if (std::find(fifo.begin(), fifo.end(), idx_array[at]) != fifo.end()) continue;
      ++miss;
      fifo.push_back(idx_array[at]);
      if (fifo.size() > size) fifo.pop_front();
    }
  }
  // Needs at least one triangle, otherwise this divides by zero.
  return static_cast<double>(miss) / static_cast<double>(idx_array.size() / 3);
}

struct qel_TestReportRun {
  // Starts at a value that differs from the codes the tests expect, 0 and 2.
  int exit_code = -1;
  std::string err;
};

// the verb in this process, its standard error captured
qel_TestReportRun Report(const std::vector<std::string>& args) {
  // The verb's name takes the place of argv[0], so the arguments proper start at index 1.
  std::vector<std::string> a = {"report"};
  a.insert(a.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers reach into the strings of a, so a must be complete before this loop and stay
  // unchanged until RunReport returns. No null pointer closes the list; the count alone bounds it.
  for (std::string& s : a) argv.push_back(s.data());
  // googletest allows one capture of a stream at a time, so each start needs its matching
  // GetCapturedStderr() before the next call of Report().
  testing::internal::CaptureStderr();
  qel_TestReportRun r;
  r.exit_code = RunReport(static_cast<int>(argv.size()), argv.data());
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

// Replaces the four characters of ".mdl": "crate.mdl" with 1 gives "crate$1.mdl". A shorter path
// would make the length wrap around.
std::string VariantPath(const std::string& model, int i) {
  return model.substr(0, model.size() - 4) + "$" + std::to_string(i) + ".mdl";
}

// The example model prepared once in text and once in binary encoding.
class ReportE2eTest : public testing::Test {
 protected:
  // Runs once for each test suite, not for each test, and again for the derived ReportFaultTest
  // suite. Tests of a suite share this directory and therefore write their pages under different
  // names.
  static void SetUpTestSuite() {
    s_Dir = std::make_unique<qel_TestTempDir>();
    for (const char* enc : {"text", "binary"}) {
      // The directory has to exist before the run, which uses it as its working directory and
      // resolves the "out/..." paths against it.
      std::filesystem::create_directories(s_Dir->Sub(enc));
      qel_TestRunResult r = TestRun(kPrepareExe,
                                    {std::string(kExampleDir) + "/crate.src", "out/log.txt", "out/crate.mdl",
                                     std::string(kExampleDir) + "/prepare.cfg", "-binary",
                                     std::string(enc) == "binary" ? "1" : "0"},
                                    s_Dir->Sub(enc));
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
  }
  static void TearDownTestSuite() { s_Dir.reset(); }

  // Usable only between the set-up and the tear-down of the suite, since it goes through s_Dir.
  static std::string Model(const char* enc) { return s_Dir->Sub(enc) + "/" + kModelRel; }
  static std::string Log(const char* enc) { return s_Dir->Sub(enc) + "/out/log.txt"; }

  static std::unique_ptr<qel_TestTempDir> s_Dir;
};

std::unique_ptr<qel_TestTempDir> ReportE2eTest::s_Dir;

TEST_F(ReportE2eTest, EmbeddedSummaryEqualsRuntimeFiles) {
  std::string html_path = s_Dir->Sub("summary.html");
  qel_TestReportRun r = Report({Model("text"), "--html", html_path});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  qel_TestJson j = ReportData(TestReadFile(html_path));

  // The expected values are read from the runtime files here, independently of the page. at(0)
  // turns a missing entry into an exception.
  qel_CUtilPtr<qel_CUtilSnkChunk> model_file = TestReadChunkFile(Model("text"));
  ASSERT_TRUE(model_file);
  const qel_CUtilSnkChunk* model = TestChunksOf(model_file.Get(), "data").at(0);
  EXPECT_EQ(j["model"]["name"].str, TestStrsOf(model, "name").at(0));
  int variant_cnt = TestIntsOf(model, "variant_cnt").at(0);
  ASSERT_EQ(j["model"]["variant_cnt"].Int(), variant_cnt);
  ASSERT_EQ(j["variants"].arr.size(), static_cast<size_t>(variant_cnt));
  std::vector<std::string> tex_names = TestStrsOf(model, "tex_name_array");

  // usages per variant from the descriptions
  std::vector<std::vector<std::string>> usages(static_cast<size_t>(variant_cnt));
  // Several descriptions may name the same variant. Their usages are gathered in the order of the
  // file, and the page has to list them in that order.
  for (const qel_CUtilSnkChunk* desc : TestChunksOf(model, "variantdesc_array"))
    usages.at(static_cast<size_t>(TestIntsOf(desc, "variant_idx").at(0))).push_back(TestStrsOf(desc, "usage").at(0));

  for (int i = 0; i < variant_cnt; ++i) {
    SCOPED_TRACE("variant " + std::to_string(i));
    const qel_TestJson& v = j["variants"][static_cast<size_t>(i)];
    qel_CUtilPtr<qel_CUtilSnkChunk> file = TestReadChunkFile(VariantPath(Model("text"), i));
    ASSERT_TRUE(file);
    const qel_CUtilSnkChunk* d = TestChunksOf(file.Get(), "data").at(0);

    for (const char* key : {"vert_cnt", "vert_ess_cnt", "idx_cnt", "idx_ess_cnt", "packet_cnt", "family_cnt", "closed",
                            "sealed", "caulked", "frm_cnt", "tex_layer_cnt"})
      EXPECT_EQ(v[key].Int(), TestIntsOf(d, key).at(0)) << key;
    // These entries are optional: where the file has none, the page must show null rather than 0.
    for (const char* key : {"bone_idx_cnt", "bone_idx_ess_cnt"}) {
      std::vector<int> in_file = TestIntsOf(d, key);
      if (in_file.empty()) EXPECT_EQ(v[key].type, qel_TestJson::NUL) << key;
      else EXPECT_EQ(v[key].Int(), in_file[0]) << key;
    }
    // Multiplied instead of dividing the file's count, so that a remainder would show: 37 indices
    // divided by 3 give 12, but 12 * 3 is 36.
    EXPECT_EQ(v["tri_cnt"].Int() * 3, TestIntsOf(d, "idx_cnt").at(0));
    EXPECT_EQ(v["tri_ess_cnt"].Int() * 3, TestIntsOf(d, "idx_ess_cnt").at(0));
    std::vector<std::string> shown_usage;
    for (const qel_TestJson& u : v["usage"].arr) shown_usage.push_back(u.str);
    EXPECT_EQ(shown_usage, usages[static_cast<size_t>(i)]);
    EXPECT_EQ(JsonInts(v["packet_array"]), TestIntsOf(d, "packet_array"));
    EXPECT_EQ(JsonInts(v["family_array"]), TestIntsOf(d, "family_array"));

    // families: material and per layer the texture name
    std::vector<std::string> mtl = TestStrsOf(d, "mtl_array");
    std::vector<int> tex_idx = TestIntsOf(d, "tex_idx_array");
    int m = TestIntsOf(d, "family_cnt").at(0), layers = TestIntsOf(d, "tex_layer_cnt").at(0);
    ASSERT_EQ(v["families"].arr.size(), static_cast<size_t>(m));
    for (int f = 0; f < m; ++f) {
      const qel_TestJson& fam = v["families"][static_cast<size_t>(f)];
      EXPECT_EQ(fam["mtl"].str, mtl.at(static_cast<size_t>(f)));
      for (int l = 0; l < layers; ++l) {
        // The indices are stored layer by layer, m in a row. With 2 families, layer 1 of family 0
        // is entry 1 * 2 + 0 = 2. A negative index means no texture and appears as null.
        int t = tex_idx.at(static_cast<size_t>(l * m + f));
        const qel_TestJson& shown = fam["tex"][static_cast<size_t>(l)];
        if (t < 0) EXPECT_EQ(shown.type, qel_TestJson::NUL);
        else EXPECT_EQ(shown.str, tex_names.at(static_cast<size_t>(t)));
      }
    }

    // the lists the view draws, bit for bit, and only those the file has
    for (const char* key : {"idx_array", "opp_array", "neigh_array", "bone_idx_array", "bone_subscr_array"}) {
      std::vector<int> in_file = TestIntsOf(d, key);
      std::vector<uint32_t> words = Base64Words(v["data"][key].str);
      // An absent list and an empty one both give zero words, so the sizes cannot tell them apart.
      // Comparing the presence on both sides does.
      ASSERT_EQ(TestFindEntry(d, key) != nullptr, v["data"][key].type == qel_TestJson::STR) << key;
      ASSERT_EQ(words.size(), in_file.size()) << key;
      for (size_t k = 0; k < words.size(); ++k) ASSERT_EQ(static_cast<int>(words[k]), in_file[k]) << key << " " << k;
    }
    for (const char* key : {"point_array", "normal_array", "tangentu_array", "tangentv_array", "bone_wgh_array"}) {
      std::vector<float> in_file = TestFloatsOf(d, key);
      std::vector<uint32_t> words = Base64Words(v["data"][key].str);
      ASSERT_EQ(TestFindEntry(d, key) != nullptr, v["data"][key].type == qel_TestJson::STR) << key;
      ASSERT_EQ(words.size(), in_file.size()) << key;
      // Comparing bit patterns is stricter than comparing floats: 0.0 and -0.0 are equal as floats
      // but differ here, and a NaN would match itself.
      for (size_t k = 0; k < words.size(); ++k) ASSERT_EQ(words[k], std::bit_cast<uint32_t>(in_file[k])) << key;
    }

    // cache simulation against a plain FIFO
    std::vector<int> packets = TestIntsOf(d, "packet_array"), idx = TestIntsOf(d, "idx_array");
    // The tolerance is half a unit in the fourth decimal, so a value rounded to four decimals
    // still passes.
    EXPECT_NEAR(v["acmr16"].num, FifoAcmr(packets, idx, 16), 5e-5);
    EXPECT_NEAR(v["acmr32"].num, FifoAcmr(packets, idx, 32), 5e-5);
    EXPECT_EQ(v["limit"].type, qel_TestJson::NUL) << "no log given";
  }
}

TEST_F(ReportE2eTest, LimitsComeFromTheLog) {
  std::string html_path = s_Dir->Sub("limits.html");
  qel_TestReportRun r = Report({Model("text"), "--log", Log("text"), "--html", html_path});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  qel_TestJson j = ReportData(TestReadFile(html_path));
  qel_CUtilPtr<qel_CUtilSnkChunk> log = TestReadChunkFile(Log("text"));
  ASSERT_TRUE(log);
  const qel_CUtilSnkChunk* model = TestChunksOf(log.Get(), "model_array").at(0);
  std::vector<const qel_CUtilSnkChunk*> logged = TestChunksOf(model, "variant_array");
  ASSERT_EQ(logged.size(), j["variants"].arr.size());
  for (const qel_CUtilSnkChunk* lv : logged) {
    // Matched by the logged variant_idx and not by position, so the log may list the variants in
    // another order than the page.
    const qel_TestJson& limit = j["variants"][static_cast<size_t>(TestIntsOf(lv, "variant_idx").at(0))]["limit"];
    for (const char* key : {"packet_max_vert_cnt", "packet_max_tri_cnt", "packet_max_bone_cnt"})
      EXPECT_EQ(limit[key].Int(), TestIntsOf(lv, key).at(0)) << key;
  }
  // A fixed value besides the comparison with the log. It follows the example's configuration and
  // has to change with it.
  EXPECT_EQ(j["variants"][0]["limit"]["packet_max_vert_cnt"].Int(), 64) << "the example's visual pack entry";
}

TEST_F(ReportE2eTest, PageIsSelfContainedAndDeterministic) {
  std::string a = s_Dir->Sub("a.html"), b = s_Dir->Sub("b.html"), c = s_Dir->Sub("c.html");
  ASSERT_EQ(Report({Model("text"), "--html", a}).exit_code, 0);
  ASSERT_EQ(Report({Model("text"), "--html", b}).exit_code, 0);
  ASSERT_EQ(Report({Model("binary"), "--html", c}).exit_code, 0);
  std::string page = TestReadFile(a);
  EXPECT_EQ(page, TestReadFile(b)) << "same input, same bytes";
  // The two models also lie in different directories, so the page can hold neither the full path
  // of its input nor that of its output.
  EXPECT_EQ(page, TestReadFile(c)) << "the encoding of the runtime files does not show";

  // Searched in the whole page, including the embedded script and data, so even an address in a
  // script comment fails the test.
  for (const char* outside : {"http://", "https://", "src=", "<link", "url(", "@import"})
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  EXPECT_NE(page.find("<canvas id=\"view\""), std::string::npos);
  EXPECT_NE(page.find("getContext('webgl2'"), std::string::npos) << "the script is embedded";
  // the data cannot end its script element early
  qel_TestJson j = ReportData(page);
  // Had a closing tag in the data ended the element, the read would have stopped before the last
  // variant.
  EXPECT_EQ(j["variants"].arr.size(), 4u);
}

// ---- the messages table

struct qel_TestMsgRow {
  // The count is kept twice, from the row's data-cnt attribute and from the visible cell, so a
  // test can check that both agree.
  std::string level, code, cnt_attr, cnt_shown, message;
  std::vector<std::string> line_array;
  std::string more;
};

std::string HtmlUnescape(std::string s) {
  // The ampersand comes last: "&amp;lt;" must become "&lt;", and replacing it first would turn
  // that into "<". The search resumes behind each replaced position, so an ampersand just put in
  // is not taken as the start of another entity.
  const std::pair<const char*, const char*> entities[] = {{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities)
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) s.replace(at, std::strlen(from), to);
  return s;
}

// the text between open and close after at, unescaped, with at moved past it
std::string Between(const std::string& html, size_t& at, const std::string& open, const std::string& close) {
  size_t a = html.find(open, at);
  size_t b = a == std::string::npos ? a : html.find(close, a + open.size());
  if (b == std::string::npos) {
    // An empty result can be a real, empty text, so failure shows in at. Later searches from npos
    // find nothing, which ends the callers' loops.
    at = std::string::npos;
    return std::string();
  }
  at = b + close.size();
  return HtmlUnescape(html.substr(a + open.size(), b - a - open.size()));
}

std::string Attr(const std::string& tag, const std::string& name) {
  size_t at = 0;
  // The leading space keeps a name from matching the tail of a longer one. An absent attribute
  // gives an empty string.
  return Between(tag, at, " " + name + "=\"", "\"");
}

std::string StripTags(const std::string& s) {
  std::string out;
  bool in_tag = false;
  for (char ch : s) {
    if (ch == '<') in_tag = true;
    else if (ch == '>') in_tag = false;
    else if (!in_tag) out += ch;
  }
  return out;
}

// the rows of the page's messages table as the page shows them
std::vector<qel_TestMsgRow> MessageRows(const std::string& html) {
  std::vector<qel_TestMsgRow> rows;
  size_t begin = html.find("<table id=\"message-table\"");
  size_t end = html.find("</table>", begin);
  if (begin == std::string::npos || end == std::string::npos) {
    ADD_FAILURE() << "no messages table";
    return rows;
  }
  std::string table = html.substr(begin, end - begin);
  // Just rows that start with data-level count, so a heading row is passed over. The search goes
  // on from the end of the row just read.
  for (size_t at = table.find("<tr data-level="); at != std::string::npos; at = table.find("<tr data-level=", at)) {
    size_t tag_end = table.find('>', at);
    size_t row_end = table.find("</tr>", at);
    std::string tag = table.substr(at, tag_end - at);
    std::string row = table.substr(tag_end + 1, row_end - tag_end - 1);
    // The row is added before its cells are checked, so a malformed one still counts and fails the
    // comparisons with its empty fields.
    qel_TestMsgRow& r = rows.emplace_back();
    r.level = Attr(tag, "data-level");
    r.code = Attr(tag, "data-code");
    r.cnt_attr = Attr(tag, "data-cnt");
    std::vector<std::string> cells;
    for (size_t c = 0; c != std::string::npos;) {
      size_t open = row.find("<td", c);
      if (open == std::string::npos) break;
      size_t close = row.find("</td>", open);
      cells.push_back(row.substr(row.find('>', open) + 1, close - row.find('>', open) - 1));
      c = close;
    }
    // The fields are taken by position: the count from the third cell, the message from the
    // fourth, the captured lines and the note from the fifth. Another number of cells leaves them
    // empty.
    if (cells.size() == 5) {
      r.cnt_shown = cells[2];
      // Tags are stripped before unescaping. The other way round, a captured "<b>" would become a
      // tag and vanish from the message.
      r.message = HtmlUnescape(StripTags(cells[3]));
      for (size_t l = 0; l != std::string::npos;) {
        std::string line = Between(cells[4], l, "<div class=\"line\">", "</div>");
        // Checked before adding, because the failed search that ends the loop also returns an
        // empty string.
        if (l != std::string::npos) r.line_array.push_back(line);
      }
      size_t m = 0;
      r.more = Between(cells[4], m, "<div class=\"note\">", "</div>");
    }
    at = row_end;
  }
  return rows;
}

// A capture with codes that repeat, a fatal failure, lines without a code and a warning.
const char kCapture[] =
    "Prepare: Loading \"in/crate.src\"...\n"
    "Prepare: error: Triangle at 0/0/0 1/0/0 1/0/1 of model 'props/crate' is affected by more than 1 bones \"lid\" "
    "\"root\". [tool/prepare/tool_prep_store.tri_influence_cnt]\n"
    "Prepare: error: Packet of model 'props/crate' has 2 bones which is more than the limit of at maximum 1 bones.  "
    "[tool/prepare/tool_prep_store.packet_bone_cnt]\n"
    "Prepare: error: Triangle at 0/1/0 1/1/1 1/1/0 of model 'props/crate' is affected by more than 1 bones \"hinge\" "
    "\"lid\". [tool/prepare/tool_prep_store.tri_influence_cnt]\n"
    "Prepare: Warning! The runtime data is not optimized! \n"
    "Prepare: error: in/crate.src:12:7: Unexpected \"<b>\" after 3 values []\n"
    "Prepare: error: Triangle at 0/0/1 1/1/1 0/1/1 of model 'props/crate' is affected by more than 1 bones \"lid\" "
    "\"root\". [tool/prepare/tool_prep_store.tri_influence_cnt]\r\n"
    "Prepare: error: in/crate.src:40:2: Unexpected \"x\" after 12 values []\n"
    "Prepare: error: Triangle at 0/0/0 0/1/1 0/1/0 of model 'props/crate' is affected by more than 1 bones \"lid\" "
    "\"root\". [tool/prepare/tool_prep_store.tri_influence_cnt]\n"
    "Prepare: error: in/crate.src:41:2: Unexpected \"x\" after 12 values [no code here]\n"
    "Prepare: fatal: in/crate.src: Found format \"trelvox_model_4\" instead of 'trelvox_model_5'. "
    "[tool/prepare/tool_prep_load.format]\n"
    "Prepare: 9 errors.\n"
    "Prepare: Aborted.\n";

TEST_F(ReportE2eTest, MessagesGroupedByCodeWithCountsAndFirstLines) {
  std::string capture = s_Dir->Sub("capture.txt"), html_path = s_Dir->Sub("messages.html");
  TestWriteFile(capture, kCapture);
  qel_TestReportRun r = Report({Model("text"), "--messages", capture, "--html", html_path});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string html = TestReadFile(html_path);
  std::vector<qel_TestMsgRow> rows = MessageRows(html);

  const char* kTri = "tool/prepare/tool_prep_store.tri_influence_cnt";
  struct Want {
    const char* level;
    const char* code;
    const char* cnt;
    // Numbers become '#' and quoted text an ellipsis, so "after 3 values" and "after 12 values"
    // fall into one group. A code in the closing brackets is cut off with one space before it,
    // while brackets without a code stay in the message.
    const char* message;
    size_t first_line;  // index of the group's first line in kCapture
    // Three lines are shown per group, so the four lines of the repeated code leave "and 1 more
    // line".
    const char* more;
  };
  const Want want[] = {
      {"fatal", "tool/prepare/tool_prep_load.format", "1",
       "in/crate.src: Found format \"\u2026\" instead of '\u2026'.", 10, ""},
      {"error", kTri, "4", "Triangle at #/#/# #/#/# #/#/# of model '\u2026' is affected by more than # bones \"\u2026\" \"\u2026\".",
       1, "and 1 more line"},
      {"error", "tool/prepare/tool_prep_store.packet_bone_cnt", "1",
       "Packet of model '\u2026' has # bones which is more than the limit of at maximum # bones. ", 2, ""},
      {"error", "", "2", "in/crate.src:#:#: Unexpected \"\u2026\" after # values []", 5, ""},
      {"error", "", "1", "in/crate.src:#:#: Unexpected \"\u2026\" after # values [no code here]", 9, ""},
      {"warning", "", "1", "Warning! The runtime data is not optimized! ", 4, ""},
  };
  std::vector<std::string> lines;
  // Splits the capture so that the numbers in first_line and below are indices into lines, counted
  // from 0. A last line without a line feed would be lost.
  for (size_t a = 0, b; (b = std::string(kCapture).find('\n', a)) != std::string::npos; a = b + 1) {
    std::string line = std::string(kCapture).substr(a, b - a);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  ASSERT_EQ(rows.size(), std::size(want));
  for (size_t k = 0; k < std::size(want); ++k) {
    SCOPED_TRACE("row " + std::to_string(k));
    const qel_TestMsgRow& row = rows[k];
    EXPECT_EQ(row.level, want[k].level);
    EXPECT_EQ(row.code, want[k].code);
    EXPECT_EQ(row.cnt_attr, want[k].cnt);
    EXPECT_EQ(row.cnt_shown, want[k].cnt);
    EXPECT_EQ(row.message, want[k].message);
    ASSERT_FALSE(row.line_array.empty());
    EXPECT_EQ(row.line_array[0], lines.at(want[k].first_line)) << "the first line as it stands";
    EXPECT_EQ(row.more, want[k].more);
  }
  // the first three lines of the repeated code, in order, the line ending of the third dropped
  ASSERT_EQ(rows[1].line_array.size(), 3u);
  EXPECT_EQ(rows[1].line_array[1], lines[3]);
  EXPECT_EQ(rows[1].line_array[2], lines[6]);
  // lines without a code that differ only in numbers and quoted names share a row
  ASSERT_EQ(rows[3].line_array.size(), 2u);
  EXPECT_EQ(rows[3].line_array[1], lines[7]);

  EXPECT_EQ(html.find("\"<b>\""), std::string::npos) << "a captured line is text, not markup";
  size_t at = 0;
  std::string summary = StripTags(Between(html, at, "<p class=\"note\" id=\"message-summary\">", "</p>"));
  // The numbers follow from kCapture: 1 fatal line and 8 error lines make the 9 errors the tool
  // reports, and the 6 groups are the 6 rows checked above.
  EXPECT_EQ(summary,
            "capture.txt: 13 lines; 1 fatal line, 8 error lines, 1 warning in 6 groups; the tool counted 9 errors; the "
            "run ended with \"Aborted.\".");
  // the same capture gives the same bytes
  std::string again = s_Dir->Sub("messages_again.html");
  ASSERT_EQ(Report({Model("text"), "--messages", capture, "--html", again}).exit_code, 0);
  EXPECT_EQ(TestReadFile(again), html);
  // without --messages there is no such section
  std::string plain = s_Dir->Sub("plain.html");
  ASSERT_EQ(Report({Model("text"), "--html", plain}).exit_code, 0);
  EXPECT_EQ(TestReadFile(plain).find("id=\"message-table\""), std::string::npos);
}

// A real run over the bone limit: one row per code, with the counts the tool printed.
TEST_F(ReportE2eTest, MessagesOfARealRunCountWhatTheToolPrinted) {
  qel_TestTempDir dir;
  std::string cfg = TestReadFile(std::string(kExampleDir) + "/prepare.cfg");
  // Ends because the replacement does not contain the text searched for. If the example no longer
  // held this text, the configuration would stay as it is and the check for exit code 1 below
  // would fail.
  for (size_t at = cfg.find("packet_max_bone_cnt: 4"); at != std::string::npos; at = cfg.find("packet_max_bone_cnt: 4"))
    cfg.replace(at, std::strlen("packet_max_bone_cnt: 4"), "packet_max_bone_cnt: 1");
  TestWriteFile(dir.Sub("tight.cfg"), cfg);
  qel_TestRunResult prep = TestRun(
      kPrepareExe, {std::string(kExampleDir) + "/crate.src", "out/log.txt", "out/crate.mdl", "tight.cfg"}, dir.GetPath());
  // The run ends with 1 but is still expected to leave a model, which the report below reads.
  ASSERT_EQ(prep.exit_code, 1) << prep.out;
  TestWriteFile(dir.Sub("run.txt"), prep.out);

  // the tool's lines counted by their codes here
  std::map<std::string, int> by_code;
  int error_lines = 0;
  for (const std::string& line : prep.Lines()) {
    // rfind() from position 0 can match just at the start, which makes this a prefix test.
    if (line.rfind("Prepare: error: ", 0) != 0) continue;
    ++error_lines;
    // Takes the text between the last " [" and the final "]". The 3 subtracted from the length are
    // the space and the two brackets, so the line must end with the closing one.
    ++by_code[line.substr(line.rfind(" [") + 2, line.size() - line.rfind(" [") - 3)];
  }
  // With a single code the grouping by code would not be put to the test.
  ASSERT_GE(by_code.size(), 2u) << prep.out;
  // Checks the count made here against the tool's own total before it serves as the expected
  // value.
  ASSERT_NE(prep.out.find("Prepare: " + std::to_string(error_lines) + " errors."), std::string::npos) << prep.out;

  std::string html_path = dir.Sub("run.html");
  qel_TestReportRun r = Report({dir.Sub("out/crate/props/crate.mdl"), "--messages", dir.Sub("run.txt"), "--html", html_path});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<qel_TestMsgRow> rows = MessageRows(TestReadFile(html_path));
  std::map<std::string, int> shown;
  for (const qel_TestMsgRow& row : rows) {
    EXPECT_EQ(row.level, "error");
    // emplace() refuses a code that is already there, so a group split over two rows fails here
    // instead of overwriting the earlier count.
    EXPECT_TRUE(shown.emplace(row.code, std::stoi(row.cnt_attr)).second) << "one row per code: " << row.code;
  }
  EXPECT_EQ(shown, by_code);
  EXPECT_EQ(shown.count("tool/prepare/tool_prep_store.tri_influence_cnt"), 1u);
}

TEST_F(ReportE2eTest, UnreadableMessagesFileFailsNamingIt) {
  std::string html = s_Dir->Sub("nomessages.html"), missing = s_Dir->Sub("none.txt");
  qel_TestReportRun r = Report({Model("text"), "--messages", missing, "--html", html});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find(missing), std::string::npos) << r.err;
  EXPECT_FALSE(TestFileExists(html));
}

struct qel_TestReportFault {
  const char* name;
  const char* file;  // "model", "variant1", "log", or a file of the test's own
  const char* from;  // text replaced in that file ("" removes the file)
  const char* to;
  const char* said;  // part of the message
};

// The texts to replace must stand in the prepared example exactly like this. Index 23 is chosen to
// be within the 24 vertices of the variant, so just the check against the packet's own range can
// catch it.
const qel_TestReportFault kFaultArray[] = {
    {"missing_model", "model", "", "", "Cannot open"},
    {"missing_variant", "variant1", "", "", "Cannot open"},
    {"other_format", "model", "trelvox_model_runtime_164x12", "trelvox_model_5", "\"trelvox_model_5\""},
    {"variant_as_model", "model", "trelvox_model_runtime_164x12", "trelvox_modelvariant_runtime_164x12", "format"},
    {"count_against_list", "variant1", "frm_cnt: 2", "frm_cnt: 3", "\"key_array\" holds 2 values where 3"},
    {"index_outside_packet", "variant1", "idx_array: 0 1 2", "idx_array: 0 1 23", "outside the vertices of its packet"},
    {"missing_entry", "variant1", "point_array:", "pointless_array:", "\"point_array\" is missing"},
    {"wrong_type", "variant1", "vert_cnt: 24", "vert_cnt: \"24\"", "not an int"},
    {"variant_beyond_count", "model", "variant_cnt: 4", "variant_cnt: 6", "\"variant_cnt\" is 6"},
    {"syntax", "variant1", "data: {", "data: { {", "crate$1.mdl"},
    {"log_without_model", "log", "name: \"props/crate\"", "name: \"props/other\"", "lists no model named"},
};

// googletest finds this by the type of the parameter and prints the case's name instead of its raw
// bytes.
void PrintTo(const qel_TestReportFault& f, std::ostream* os) { *os << f.name; }

class ReportFaultTest : public ReportE2eTest, public testing::WithParamInterface<qel_TestReportFault> {};

TEST_P(ReportFaultTest, FailsNamingTheFile) {
  const qel_TestReportFault& f = GetParam();
  // Each case damages copies in a directory of its own, so the prepared files shared by the suite
  // stay intact for the next one.
  qel_TestTempDir dir;
  std::string model = dir.Sub("crate.mdl"), log = dir.Sub("log.txt");
  TestWriteFile(model, TestReadFile(Model("text")));
  TestWriteFile(log, TestReadFile(Log("text")));
  // The 4 is the example's variant count. The copies keep the naming by the model's path, by which
  // the report finds them.
  for (int i = 0; i < 4; ++i) TestWriteFile(VariantPath(model, i), TestReadFile(VariantPath(Model("text"), i)));

  // Any name other than "model" and "log" selects variant 1.
  std::string target = std::string(f.file) == "model" ? model : std::string(f.file) == "log" ? log : VariantPath(model, 1);
  if (!*f.from) {
    ASSERT_EQ(std::remove(target.c_str()), 0);
  } else {
    std::string text = TestReadFile(target);
    size_t at = text.find(f.from);
    // Without this a changed example would turn the case into a run on undamaged files.
    ASSERT_NE(at, std::string::npos) << f.from;
    TestWriteFile(target, text.replace(at, std::strlen(f.from), f.to));
  }

  std::string html = dir.Sub("out.html");
  qel_TestReportRun r = Report({model, "--log", log, "--html", html});
  EXPECT_EQ(r.exit_code, 2);
  // The message has to name the damaged file, which for a variant or the log is not the model
  // given first.
  EXPECT_NE(r.err.find(target), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(f.said), std::string::npos) << r.err;
  EXPECT_FALSE(TestFileExists(html)) << "no page from a failed run";
}

// The names become part of the test names, so they must differ from each other and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Faults, ReportFaultTest, testing::ValuesIn(kFaultArray),
                         [](const testing::TestParamInfo<qel_TestReportFault>& p) { return std::string(p.param.name); });

TEST_F(ReportE2eTest, UsageErrorsExit2WithoutWriting) {
  std::string html = s_Dir->Sub("usage.html");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {Model("text")},
      {"--html", html},
      {Model("text"), "--html"},
      {Model("text"), Model("text"), "--html", html},
      {Model("text"), "--html", html, "--html", html},
      {Model("text"), "--html", html, "--colour"},
      {Model("text"), "--html", html, "--messages"},
      {Model("text"), "--html", html, "--messages", "a.txt", "--messages", "b.txt"},
  };
  for (const std::vector<std::string>& args : cases) {
    qel_TestReportRun r = Report(args);
    EXPECT_EQ(r.exit_code, 2) << args.size();
    // Unreadable input exits with 2 as well, so it is the usage text that shows the arguments were
    // refused. "a.txt" and "b.txt" are never created, so the repeated option has to be noticed
    // before either is opened.
    EXPECT_NE(r.err.find("Usage: trelvox-chunk report"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(TestFileExists(html));
}

// The program's own "report" verb gives the page this process gives.
TEST_F(ReportE2eTest, ChunkProgramDispatchesReport) {
  qel_TestRunResult help = TestRun(kChunkExe, {"--help"}, s_Dir->GetPath());
  // Leaves the test here as skipped, so the runs below need a program whose help names the verb.
  if (help.out.find("report") == std::string::npos) GTEST_SKIP() << "trelvox-chunk does not offer \"report\" yet";
  std::string by_program = s_Dir->Sub("program.html"), here = s_Dir->Sub("here.html");
  qel_TestRunResult r = TestRun(kChunkExe, {"report", Model("binary"), "--html", by_program}, s_Dir->GetPath());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(Report({Model("binary"), "--html", here}).exit_code, 0);
  EXPECT_EQ(TestReadFile(by_program), TestReadFile(here));

  // The page at here already exists from the run above, so its absence cannot be checked and the
  // exit code and the message have to do.
  qel_TestRunResult missing = TestRun(kChunkExe, {"report", s_Dir->Sub("none.mdl"), "--html", here}, s_Dir->GetPath());
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find(s_Dir->Sub("none.mdl")), std::string::npos) << missing.err;
}

}  // namespace
