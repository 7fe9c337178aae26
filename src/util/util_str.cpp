// Text helpers: replacement, literal escaping and number formatting.
#include "util/util_str.h"

#include <charconv>
#include <cmath>

// Builds new text by appending pieces from left to right. Replacement collects its result apart
// from the original and moves it in at the end, so from and to may point into the text being
// changed. Inserted text is not searched again: "aaa" with "aa" replaced by "b" gives "ba".
// Escaping adds to what the caller's buffer already holds, while number formatting returns owned
// text.
void qel_CUtilStr::Replace(const char* from, const char* to) {
  std::string_view f(from ? from : "");
  std::string_view t(to ? to : "");
  if (f.empty()) return;
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = m_S.find(f, pos);
    if (hit == std::string::npos) break;
    out.append(m_S, pos, hit - pos);
    out.append(t);
    pos = hit + f.size();
  }
  out.append(m_S, pos, std::string::npos);
  m_S = std::move(out);
}

// The quotes are compared as unsigned ints, so -1 equals no byte and leaves that quote unescaped.
void qel_CUtilStrLit::ExpandStr(qel_CUtilStrBuf& buf, qel_CUtilCoStr text, bool escape_high, int quote1, int quote2) {
  static const char kHex[] = "0123456789abcdef";
  for (const char* p = text.GetChars(); *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\\' || c == static_cast<unsigned>(quote1) || c == static_cast<unsigned>(quote2)) {
      buf.AppendChar('\\');
      buf.AppendChar(static_cast<char>(c));
    } else if (c == '\n') {
      buf.Append("\\n");
    } else if (c == '\r') {
      buf.Append("\\r");
    } else if (c == '\t') {
      buf.Append("\\t");
    } else if (c < 0x20 || c == 0x7f || (escape_high && c >= 0x80)) {
      buf.Append("\\x");
      // High nibble first: 0x1b gives '1', then 'b'.
      buf.AppendChar(kHex[c >> 4]);
      buf.AppendChar(kHex[c & 15]);
    } else {
      buf.AppendChar(static_cast<char>(c));
    }
  }
}

qel_CUtilStr StrOfInt(int value, int, int) { return qel_CUtilStr(std::to_string(value)); }

qel_CUtilStr StrOfIntps(std::ptrdiff_t value, int, int) { return qel_CUtilStr(std::to_string(value)); }

qel_CUtilStr StrOfFloat(float value, int, int, int digits) {
  if (std::isnan(value)) return qel_CUtilStr("nan");
  if (std::isinf(value)) return qel_CUtilStr(value < 0 ? "-inf" : "inf");
  // more significant digits than this add nothing a float holds
  constexpr int kMaxDigits = 112;
  char buf[kMaxDigits + 16];
  // A digits value of 0 takes the shortest form too, just as -1 does.
  std::to_chars_result r = digits > 0 ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general,
                                                      digits < kMaxDigits ? digits : kMaxDigits)
                                      : std::to_chars(buf, buf + sizeof buf, value);
  // std::to_chars writes no terminating null, so the length comes from r.ptr.
  return qel_CUtilStr(buf, static_cast<size_t>(r.ptr - buf));
}
