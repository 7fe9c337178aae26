// The prepare tool's captured report lines, grouped for the report page.
#include "tool/chunk/tool_chunk_report_msg.h"

#include <map>
#include <utility>

namespace {

// the page shows a few lines of each group; a capture of a million errors stays small
constexpr size_t kFirstLineCnt = 3;
// a kept line or a grouping key longer than this is cut (a line can be a whole file)
constexpr size_t kLineMax = 600;
// distinct groups beyond this are counted together, so that the page stays readable
constexpr size_t kGroupMax = 400;
// longest text taken as a code; the tool's codes are far shorter
constexpr size_t kCodeMax = 160;
// longest quoted name that folds; a lone quote mark then costs a bounded look ahead
constexpr size_t kQuoteMax = 256;

constexpr std::string_view kPrefix = "Prepare: ";
constexpr std::string_view kErrorPrefix = "error: ";
constexpr std::string_view kFatalPrefix = "fatal: ";
constexpr std::string_view kEllipsis = "\xe2\x80\xa6";

bool IsIdentChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
}

bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

bool IsCodeChar(char ch) { return IsIdentChar(ch) || ch == '/' || ch == '.' || ch == '-'; }

// s cut to at most n bytes at the start of a UTF-8 sequence, with a mark
std::string CutMarked(std::string_view s, size_t n) {
  if (n > s.size()) n = s.size();
  while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) --n;
  return std::string(s.substr(0, n)) + std::string(kEllipsis);
}

// s whole when it fits n bytes, else cut and marked
std::string Cut(std::string_view s, size_t n) { return s.size() <= n ? std::string(s) : CutMarked(s, n); }

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t k = 0; k < prefix.size(); ++k) {
    char ch = s[k];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch != prefix[k]) return false;
  }
  return true;
}

// the code of "<text> [<code>]", empty when the line does not end so
std::string_view CodeOf(std::string_view rest) {
  if (rest.size() < 4 || rest.back() != ']') return {};
  size_t open = rest.rfind(" [");
  if (open == std::string_view::npos) return {};
  std::string_view code = rest.substr(open + 2, rest.size() - open - 3);
  if (code.empty() || code.size() > kCodeMax) return {};
  for (char ch : code)
    if (!IsCodeChar(ch)) return {};
  return code;
}

// "Prepare: N error." or "Prepare: N errors.": N, or -1
int64_t ErrorCntOf(std::string_view body) {
  size_t k = 0;
  int64_t n = 0;
  while (k < body.size() && IsDigit(body[k]) && k < 18) n = n * 10 + (body[k++] - '0');
  if (k == 0) return -1;
  std::string_view tail = body.substr(k);
  return tail == " error." || tail == " errors." ? n : -1;
}

// end of the number starting at k (a digit, or a sign or '.' before one), or k when none starts there
size_t NumberEnd(std::string_view s, size_t k) {
  if (k > 0 && (IsIdentChar(s[k - 1]) || s[k - 1] == '.')) return k;
  size_t at = k;
  if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
  if (at < s.size() && s[at] == '.') ++at;
  if (at >= s.size() || !IsDigit(s[at])) return k;
  // the rest of the token: digits, letters (exponent, hex, unit), inner points
  while (at < s.size() && (IsIdentChar(s[at]) || (s[at] == '.' && at + 1 < s.size() && IsDigit(s[at + 1])))) {
    bool exponent = (s[at] == 'e' || s[at] == 'E') && at + 1 < s.size() && (s[at + 1] == '+' || s[at + 1] == '-');
    at += exponent ? 2 : 1;
  }
  return at;
}

// end of the quote opening at k (just past its closing quote), or k when none opens there
size_t QuoteEnd(std::string_view s, size_t k) {
  char q = s[k];
  if (q != '"' && q != '\'') return k;
  // an apostrophe within a word does not open a quote
  if (q == '\'' && k > 0 && IsIdentChar(s[k - 1])) return k;
  size_t last = s.size() - k > kQuoteMax ? k + kQuoteMax : s.size();
  for (size_t at = k + 1; at < last; ++at) {
    if (s[at] != q) continue;
    if (q == '\'' && at + 1 < s.size() && IsIdentChar(s[at + 1])) continue;
    return at + 1;
  }
  return k;
}

}  // namespace

std::string FoldReportText(std::string_view text) {
  std::string out;
  out.reserve(text.size() < kLineMax ? text.size() : kLineMax);
  size_t k = 0;
  while (k < text.size() && out.size() < kLineMax) {
    size_t end = QuoteEnd(text, k);
    if (end > k) {
      out += text[k];
      out += kEllipsis;
      out += text[k];
      k = end;
      continue;
    }
    end = NumberEnd(text, k);
    if (end > k) {
      out += '#';
      k = end;
      continue;
    }
    out += text[k++];
  }
  return k < text.size() ? CutMarked(out, kLineMax) : out;
}

qel_SToolChunkReportMsgRun GroupReportLines(std::string_view text) {
  qel_SToolChunkReportMsgRun run;
  // groups per level in order of appearance, found by level and key
  std::vector<qel_SToolChunkReportMsgGroup> level_group_array[3];
  std::map<std::pair<int, std::string>, size_t> group_map;
  size_t group_cnt = 0;

  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++run.line_cnt;
    if (line.substr(0, kPrefix.size()) != kPrefix) continue;
    std::string_view body = line.substr(kPrefix.size());

    // level and the part that identifies the report
    qel_EToolChunkReportMsgLevel level;
    std::string_view rest;
    if (body.substr(0, kErrorPrefix.size()) == kErrorPrefix) {
      level = qel_EToolChunkReportMsgLevel::ERROR;
      rest = body.substr(kErrorPrefix.size());
    } else if (body.substr(0, kFatalPrefix.size()) == kFatalPrefix) {
      level = qel_EToolChunkReportMsgLevel::FATAL;
      rest = body.substr(kFatalPrefix.size());
    } else if (StartsWithNoCase(body, "warning")) {
      level = qel_EToolChunkReportMsgLevel::WARNING;
      rest = body;
    } else {
      if (body == "Done." || body == "Aborted.") run.end = body;
      int64_t n = ErrorCntOf(body);
      if (n >= 0) run.error_cnt = n;
      continue;
    }

    std::string_view code = CodeOf(rest);
    std::string key = code.empty() ? FoldReportText(rest) : std::string(code);
    int li = static_cast<int>(level);
    auto found = group_map.find({li, key});
    qel_SToolChunkReportMsgGroup* group = nullptr;
    if (found != group_map.end()) {
      group = &level_group_array[li][found->second];
    } else if (group_cnt < kGroupMax) {
      ++group_cnt;
      group_map.emplace(std::make_pair(li, key), level_group_array[li].size());
      group = &level_group_array[li].emplace_back();
      group->level = level;
      group->code = code;
      group->folded = code.empty() ? std::move(key) : FoldReportText(rest.substr(0, rest.size() - code.size() - 3));
    } else {
      ++run.ungrouped_cnt;
      continue;
    }
    ++group->cnt;
    if (group->first_line_array.size() < kFirstLineCnt) group->first_line_array.push_back(Cut(line, kLineMax));
  }

  for (std::vector<qel_SToolChunkReportMsgGroup>& groups : level_group_array)
    for (qel_SToolChunkReportMsgGroup& g : groups) run.group_array.push_back(std::move(g));
  return run;
}
