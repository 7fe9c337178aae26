// Chunk files: the sequential reader of the text encoding, streaming from the stream's bytes.
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/snk/util_snk_internal.h"

namespace {

enum class Tok : uint8_t { END, KEY, INT, FLOAT, STR, OPEN, CLOSE, BAD };

// counts cached per entry, by the read that accepts them
enum { kRestInt, kRestFloat, kRestStr, kRestChunk, kRestKinds };

// a float below this magnitude read from an INT comes from an int in range
constexpr float kIntLimit = 2147483648.0f;


// A position in the text: the byte, its line and where that line starts.
struct Cur {
  const char* p;
  const char* line_start;
  int line;
};

// A failure found while lexing or scanning ahead: thrown by the caller, or taken as the
// end of a count.
struct Fail {
  Cur at{};
  const char* code = nullptr;
  std::string text;
};

// The token at a position: its kind and end (for a key, the end is past the ':').
struct Lex {
  Tok tok = Tok::BAD;
  const char* end = nullptr;
  const char* key_end = nullptr;
};

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsWordStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
inline bool IsWordChar(char c) { return IsWordStart(c) || IsDigit(c); }

// the byte after a number, bare word or string must end the token
inline bool IsDelim(const char* p, const char* end) {
  return p == end || IsSpace(*p) || *p == '{' || *p == '}' || *p == '#';
}

// the bytes up to the next delimiter, for quoting a bad token
const char* TokenEnd(const char* p, const char* end) {
  const char* q = p;
  while (q < end && !IsSpace(*q) && *q != '{' && *q != '}' && *q != '#' && *q != '"') ++q;
  return q > p ? q : (p < end ? p + 1 : p);
}

std::string Quoted(const char* p, const char* end) {
  return "'" + qel_SnkQuote(p, static_cast<size_t>(TokenEnd(p, end) - p)).GetStd() + "'";
}

void SetFail(Fail& f, const Cur& c, const char* at, const char* code, std::string text) {
  f.at = {at, c.line_start, c.line};
  f.code = code;
  f.text = std::move(text);
}

// Skips blanks, tabs, line breaks (LF, CR, CR LF) and comments.
inline void SkipSpace(Cur& c, const char* end) {
  const char* p = c.p;
  while (p < end) {
    char ch = *p;
    if (ch == ' ' || ch == '\t') {
      ++p;
    } else if (ch == '\n') {
      ++p;
      ++c.line;
      c.line_start = p;
    } else if (ch == '\r') {
      ++p;
      if (p < end && *p == '\n') ++p;
      ++c.line;
      c.line_start = p;
    } else if (ch == '#') {
      while (p < end && *p != '\n' && *p != '\r') ++p;
    } else {
      break;
    }
  }
  c.p = p;
}

// The end of the number at p, or none when it breaks the grammar; is_float tells a
// FLOAT ('.', exponent or inf) from an INT.
inline const char* LexNum(const char* p, const char* end, bool& is_float) {
  is_float = false;
  if (p < end && (*p == '+' || *p == '-')) ++p;
  if (p < end && *p == 'i') {
    if (end - p >= 3 && p[1] == 'n' && p[2] == 'f') {
      is_float = true;
      return p + 3;
    }
    return nullptr;
  }
  const char* d = p;
  while (p < end && IsDigit(*p)) ++p;
  bool digits = p > d;
  if (p < end && *p == '.') {
    is_float = true;
    ++p;
    const char* f = p;
    while (p < end && IsDigit(*p)) ++p;
    digits = digits || p > f;
  }
  if (!digits) return nullptr;
  if (p < end && (*p == 'e' || *p == 'E')) {
    is_float = true;
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    const char* e = p;
    while (p < end && IsDigit(*p)) ++p;
    if (p == e) return nullptr;
  }
  return p;
}

// Bytes by their part in a run of plain numbers: what ends the run (and is left to the
// lexer), the blanks between numbers, int bytes and the bytes that make a FLOAT.
enum : uint8_t { kByteStop, kByteSpace, kByteInt, kByteFloat };
constexpr auto kRunByte = [] {
  std::array<uint8_t, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = kByteInt;
  t['+'] = t['-'] = kByteInt;
  t['.'] = t['e'] = t['E'] = kByteFloat;
  t[' '] = t['\t'] = t['\n'] = t['\r'] = kByteSpace;
  return t;
}();

// Counts the numbers from c on that consist of number bytes only, up to the first
// token that holds another byte (or, for ints, a FLOAT byte), and moves c to that
// token. A malformed number among them is counted and fails when it is read. c's line
// is not kept.
int CountPlainNumbers(Cur& c, const char* end, bool ints_only) {
  const unsigned char* q = reinterpret_cast<const unsigned char*>(c.p);
  const unsigned char* stop = reinterpret_cast<const unsigned char*>(end);
  const unsigned char* token = q;
  const uint8_t last = ints_only ? kByteInt : kByteFloat;
  int n = 0;
  // without branches per byte: a token starts where a number byte follows a blank
  bool after_space = true;
  for (; q < stop; ++q) {
    uint8_t b = kRunByte[*q];
    if (b == kByteStop || b > last) break;
    bool space = b == kByteSpace;
    bool starts = after_space && !space;
    n += starts;
    token = starts ? q : token;
    after_space = space;
  }
  if (!after_space && q < stop) {
    // the token goes on with a byte that is not a number's: the lexer takes it
    --n;
    q = token;
  }
  c.p = reinterpret_cast<const char*>(q);
  return n;
}

// Classifies the token at c. A string is only recognised here; its bytes are lexed by
// LexStr.
inline Tok Classify(const Cur& c, const char* end, Lex& lx, Fail& f) {
  const char* p = c.p;
  if (p == end) return lx.tok = Tok::END;
  char ch = *p;
  if (ch == '{' || ch == '}') {
    lx.end = p + 1;
    return lx.tok = ch == '{' ? Tok::OPEN : Tok::CLOSE;
  }
  if (ch == '"') return lx.tok = Tok::STR;
  if (IsDigit(ch) || ch == '-' || ch == '+' || ch == '.') {
    bool is_float;
    const char* q = LexNum(p, end, is_float);
    if (!q || !IsDelim(q, end)) {
      SetFail(f, c, p, qel_kSnkCodeSyntax, "Expected a number, found " + Quoted(p, end) + ".");
      return lx.tok = Tok::BAD;
    }
    lx.end = q;
    return lx.tok = is_float ? Tok::FLOAT : Tok::INT;
  }
  if (IsWordStart(ch)) {
    const char* q = p + 1;
    while (q < end && IsWordChar(*q)) ++q;
    if (q < end && *q == ':') {
      lx.key_end = q;
      lx.end = q + 1;
      return lx.tok = Tok::KEY;
    }
    std::string_view word(p, static_cast<size_t>(q - p));
    if ((word == "inf" || word == "nan") && IsDelim(q, end)) {
      lx.end = q;
      return lx.tok = Tok::FLOAT;
    }
    SetFail(f, c, p, qel_kSnkCodeSyntax, "Expected a key (a name and ':') or a value, found " + Quoted(p, end) + ".");
    return lx.tok = Tok::BAD;
  }
  SetFail(f, c, p, qel_kSnkCodeSyntax, "Expected a key or a value, found " + Quoted(p, end) + ".");
  return lx.tok = Tok::BAD;
}

inline int HexOf(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lexes the string at c.p (its opening quote) up to and past the closing quote and the
// delimiter check; appends the decoded bytes to out when given. None on a failure.
const char* LexStr(const Cur& c, const char* end, std::string* out, Fail& f) {
  const char* p = c.p + 1;
  for (;;) {
    const char* s = p;
    while (p < end && *p != '"' && *p != '\\' && *p != '\n' && *p != '\r' && *p != 0) ++p;
    if (out) out->append(s, static_cast<size_t>(p - s));
    if (p == end) {
      SetFail(f, c, p, qel_kSnkCodeTruncated, "Expected '\"' closing the string, found the end of the file.");
      return nullptr;
    }
    char ch = *p;
    if (ch == '"') {
      ++p;
      if (!IsDelim(p, end)) {
        SetFail(f, c, p, qel_kSnkCodeSyntax, "Expected a blank after the string, found " + Quoted(p, end) + ".");
        return nullptr;
      }
      return p;
    }
    if (ch == '\n' || ch == '\r') {
      SetFail(f, c, p, qel_kSnkCodeSyntax, "Expected '\"' closing the string, found a line break.");
      return nullptr;
    }
    if (ch == 0) {
      SetFail(f, c, p, qel_kSnkCodeSyntax, "Expected a string byte, found a zero byte.");
      return nullptr;
    }
    if (end - p < 2) {
      SetFail(f, c, p, qel_kSnkCodeTruncated, "Expected an escape after '\\', found the end of the file.");
      return nullptr;
    }
    char e = p[1];
    char v;
    int len = 2;
    switch (e) {
      case '"': v = '"'; break;
      case '\\': v = '\\'; break;
      case 'n': v = '\n'; break;
      case 'r': v = '\r'; break;
      case 't': v = '\t'; break;
      case 'x': {
        int hi = end - p >= 4 ? HexOf(p[2]) : -1;
        int lo = end - p >= 4 ? HexOf(p[3]) : -1;
        if (hi < 0 || lo < 0) {
          SetFail(f, c, p, qel_kSnkCodeSyntax,
                  "Expected two hex digits after '\\x', found " + Quoted(p, end) + ".");
          return nullptr;
        }
        if (hi == 0 && lo == 0) {
          SetFail(f, c, p, qel_kSnkCodeSyntax, "Expected a string byte, found the zero byte '\\x00'.");
          return nullptr;
        }
        v = static_cast<char>(hi * 16 + lo);
        len = 4;
        break;
      }
      default:
        SetFail(f, c, p, qel_kSnkCodeSyntax,
                "Expected an escape (\\\" \\\\ \\n \\r \\t \\xHH), found '\\" + qel_SnkQuote(p + 1, 1).GetStd() + "'.");
        return nullptr;
    }
    if (out) out->push_back(v);
    p += len;
  }
}

// Chunk counts found while scanning ahead, by the offset of the first '{' of their run,
// so that the levels below a counted run are not scanned again when they are read.
struct RunMemo {
  struct Run {
    const char* start = nullptr;
    int cnt = 0;
  };
  const char* base = nullptr;
  std::unordered_map<size_t, int> cnt_map;
  std::vector<Run> stack;  // the chunk run of the open entry, per level of a scan

  void Close(Run& r) {
    if (r.start) cnt_map[static_cast<size_t>(r.start - base)] = r.cnt;
    r = Run();
  }
};

// Steps over the value at c (lx is its token) and the space after it; a chunk value is
// scanned to its '}' with the grammar checked, and the chunk runs inside it are noted
// in memo when one is given. depth is the nesting of the chunk the value stands in.
bool ScanValue(Cur& c, const char* end, const Lex& lx, int depth, Fail& f, RunMemo* memo) {
  switch (lx.tok) {
    case Tok::INT:
    case Tok::FLOAT:
      c.p = lx.end;
      SkipSpace(c, end);
      return true;
    case Tok::STR: {
      const char* q = LexStr(c, end, nullptr, f);
      if (!q) return false;
      c.p = q;
      SkipSpace(c, end);
      return true;
    }
    case Tok::OPEN:
      break;
    default:
      return false;
  }
  int open = 0;
  bool in_entry = true;
  Lex tl = lx;
  if (memo) memo->stack.clear();
  for (;;) {
    switch (tl.tok) {
      case Tok::END:
        SetFail(f, c, c.p, qel_kSnkCodeTruncated, "Expected a key or '}', found the end of the file.");
        return false;
      case Tok::BAD:
        return false;
      case Tok::KEY:
        if (memo) memo->Close(memo->stack[static_cast<size_t>(open - 1)]);
        c.p = tl.end;
        SkipSpace(c, end);
        in_entry = true;
        break;
      case Tok::CLOSE:
        if (memo) {
          memo->Close(memo->stack.back());
          memo->stack.pop_back();
        }
        c.p = tl.end;
        SkipSpace(c, end);
        if (--open == 0) return true;
        in_entry = true;
        break;
      case Tok::OPEN:
        if (!in_entry) {
          SetFail(f, c, c.p, qel_kSnkCodeSyntax, "Expected a key or '}', found a chunk.");
          return false;
        }
        if (depth + open + 1 > qel_SNK_MAX_DEPTH) {
          SetFail(f, c, c.p, qel_kSnkCodeTooDeep, "Expected at most 256 nested chunks, found deeper nesting.");
          return false;
        }
        if (memo) {
          if (open > 0) {
            RunMemo::Run& r = memo->stack[static_cast<size_t>(open - 1)];
            if (!r.start) r.start = c.p;
            ++r.cnt;
          }
          memo->stack.emplace_back();
        }
        ++open;
        c.p = tl.end;
        SkipSpace(c, end);
        in_entry = false;
        break;
      default:
        if (!in_entry) {
          SetFail(f, c, c.p, qel_kSnkCodeSyntax, "Expected a key or '}', found a value.");
          return false;
        }
        if (memo) memo->Close(memo->stack[static_cast<size_t>(open - 1)]);
        if (!ScanValue(c, end, tl, depth + open, f, nullptr)) return false;
        break;
    }
    Classify(c, end, tl, f);
  }
}

const char* ValueName(Tok t) {
  switch (t) {
    case Tok::INT: return "an int value";
    case Tok::FLOAT: return "a float value";
    case Tok::STR: return "a string";
    case Tok::OPEN: return "a chunk";
    default: return "a value";
  }
}

// True when the decimal number's magnitude is 10 or more (a float range failure is then
// an overflow, otherwise an underflow).
bool IsHugeDecimal(const char* p, const char* end) {
  if (p < end && (*p == '+' || *p == '-')) ++p;
  int lead = 0;
  int zeros = 0;
  bool nonzero = false;
  for (; p < end && IsDigit(*p); ++p) {
    if (nonzero || *p != '0') {
      nonzero = true;
      ++lead;
    }
  }
  if (p < end && *p == '.') {
    for (++p; p < end && IsDigit(*p); ++p) {
      if (nonzero) continue;
      if (*p == '0') {
        ++zeros;
      } else {
        nonzero = true;
      }
    }
  }
  long exp = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool neg = p < end && *p == '-';
    if (p < end && (*p == '+' || *p == '-')) ++p;
    for (; p < end && IsDigit(*p); ++p) {
      if (exp < 1000000) exp = exp * 10 + (*p - '0');
    }
    if (neg) exp = -exp;
  }
  long mag = lead > 0 ? lead - 1 + exp : exp - zeros - 1;
  return mag > 0;
}

class TextRead final : public qel_CUtilSnkSeqRead {
 public:
  TextRead(qel_CUtilMsgHandler* handler, const qel_CUtilStr& name, qel_CUtilInStream* stream)
      : m_Handler(handler), m_Stream(stream), m_Name(name) {
    const char* beg = reinterpret_cast<const char*>(stream->GetData());
    m_End = beg + stream->GetSize();
    if (m_End - beg >= 3 && static_cast<unsigned char>(beg[0]) == 0xef && static_cast<unsigned char>(beg[1]) == 0xbb &&
        static_cast<unsigned char>(beg[2]) == 0xbf) {
      beg += 3;
    }
    m_Cur = {beg, beg, 1};
    m_Memo.base = beg;
    SkipSpace(m_Cur, m_End);
    m_LevelArray.emplace_back();
  }

  int GetRestEntryCnt() override {
    if (m_Finished) return 0;
    Cur c = m_Cur;
    Fail f;
    Lex lx;
    Classify(c, m_End, lx, f);
    if (Back().in_entry) {
      while (lx.tok == Tok::INT || lx.tok == Tok::FLOAT || lx.tok == Tok::STR || lx.tok == Tok::OPEN) {
        if (!ScanValue(c, m_End, lx, Depth(), f, nullptr)) return 0;
        Classify(c, m_End, lx, f);
      }
    }
    return lx.tok == Tok::KEY ? 1 : 0;
  }

  qel_CUtilStr ReadKey() override {
    if (Back().in_entry) SkipEntryRest();
    Lex lx;
    Fail f;
    switch (Classify(m_Cur, m_End, lx, f)) {
      case Tok::KEY: {
        qel_CUtilStr key(m_Cur.p, static_cast<size_t>(lx.key_end - m_Cur.p));
        m_Cur.p = lx.end;
        SkipSpace(m_Cur, m_End);
        Level& lv = Back();
        lv.in_entry = true;
        lv.ResetRest();
        return key;
      }
      case Tok::BAD:
        Throw(f);
      case Tok::CLOSE:
        if (Depth() > 0) FailHere(qel_kSnkCodePastEnd, "Expected a key, found the end of the chunk.");
        FailHere(qel_kSnkCodeSyntax, "Expected a key, found '}' outside any chunk.");
      case Tok::END:
        if (Depth() > 0) FailHere(qel_kSnkCodeTruncated, "Expected a key or '}', found the end of the file.");
        FailHere(qel_kSnkCodePastEnd, "Expected a key, found the end of the file.");
      default:
        FailHere(qel_kSnkCodeSyntax, std::string("Expected a key, found ") + ValueName(lx.tok) + ".");
    }
  }

  void EndEntry() override {
    if (Back().in_entry) SkipEntryRest();
  }

  int GetRestIntCnt() override { return RestCnt(kRestInt); }
  int GetRestFloatCnt() override { return RestCnt(kRestFloat); }
  int GetRestStrCnt() override { return RestCnt(kRestStr); }
  int GetRestChunkCnt() override { return RestCnt(kRestChunk); }

  int ReadInt() override { return ReadIntOne(); }
  float ReadFloat() override { return ReadFloatOne(); }

  qel_CUtilStr ReadStr() override {
    Lex lx;
    if (Next(lx, "a string") != Tok::STR) FailType("a string", lx.tok);
    std::string s;
    Fail f;
    const char* q = LexStr(m_Cur, m_End, &s, f);
    if (!q) Throw(f);
    m_Cur.p = q;
    SkipSpace(m_Cur, m_End);
    Took(kRestStr);
    return qel_CUtilStr(std::move(s));
  }

  void BeginChunk() override {
    Lex lx;
    if (Next(lx, "a chunk") != Tok::OPEN) FailType("a chunk", lx.tok);
    if (Depth() + 1 > qel_SNK_MAX_DEPTH) {
      FailHere(qel_kSnkCodeTooDeep, "Expected at most 256 nested chunks, found deeper nesting.");
    }
    Took(kRestChunk);
    m_Cur.p = lx.end;
    SkipSpace(m_Cur, m_End);
    m_LevelArray.emplace_back();
  }

  void EndChunk() override {
    if (Depth() == 0) FailHere(qel_kSnkCodeMisuse, "Expected an open chunk to end, found the top level.");
    SkipLevelRest();
    m_Cur.p += 1;
    SkipSpace(m_Cur, m_End);
    m_LevelArray.pop_back();
  }

  void Finish() override {
    if (m_Finished) return;
    while (Depth() > 0) EndChunk();
    SkipLevelRest();
    m_Finished = true;
  }

  qel_CUtilStr GetPlace() override { return PlaceOf(m_Cur); }

  void ReadIntArray(int* values, int cnt) override {
    for (int i = 0; i < cnt; ++i) values[i] = ReadIntOne();
  }

  void ReadFloatArray(float* values, int cnt) override {
    for (int i = 0; i < cnt; ++i) values[i] = ReadFloatOne();
  }

 private:
  struct Level {
    bool in_entry = false;
    int rest[kRestKinds] = {-1, -1, -1, -1};
    void ResetRest() {
      for (int& r : rest) r = -1;
    }
  };

  Level& Back() { return m_LevelArray.back(); }
  int Depth() const { return static_cast<int>(m_LevelArray.size()) - 1; }

  qel_CUtilStr PlaceOf(const Cur& c) const {
    std::string s = m_Name.GetStd();
    s += ':';
    s += std::to_string(c.line);
    s += ':';
    s += std::to_string(c.p - c.line_start + 1);
    return qel_CUtilStr(std::move(s));
  }

  [[noreturn]] void Throw(const Fail& f) { qel_SnkFail(m_Handler.Get(), f.code, PlaceOf(f.at), f.text); }
  [[noreturn]] void FailHere(const char* code, const std::string& text) {
    qel_SnkFail(m_Handler.Get(), code, PlaceOf(m_Cur), text);
  }

  // The token at the cursor for a value read; a bad token or no open entry fails here.
  inline Tok Next(Lex& lx, const char* expected) {
    Fail f;
    Tok t = Classify(m_Cur, m_End, lx, f);
    if (t == Tok::BAD) Throw(f);
    if (!Back().in_entry) FailHere(qel_kSnkCodePastEnd, std::string("Expected ") + expected + ", found no open entry.");
    return t;
  }

  [[noreturn]] void FailType(const char* expected, Tok t) {
    std::string text = std::string("Expected ") + expected + ", found ";
    switch (t) {
      case Tok::KEY:
      case Tok::CLOSE:
        FailHere(qel_kSnkCodePastEnd, text + "the end of the entry.");
      case Tok::END:
        if (Depth() > 0) FailHere(qel_kSnkCodeTruncated, text + "the end of the file.");
        FailHere(qel_kSnkCodePastEnd, text + "the end of the entry.");
      default:
        FailHere(qel_kSnkCodeWrongType, text + ValueName(t) + ".");
    }
  }

  // Keeps the cached counts true after a value of the given kind was taken: the counts
  // that accepted it go down by one, the others are computed again when asked.
  inline void Took(int kind) {
    int* rest = Back().rest;
    for (int k = 0; k < kRestKinds; ++k) {
      bool accepts = k == kind || (k == kRestFloat && kind == kRestInt);
      if (!accepts) {
        rest[k] = -1;
      } else if (rest[k] > 0) {
        --rest[k];
      }
    }
  }

  inline int ParseInt(const Lex& lx) {
    const char* s = m_Cur.p;
    if (*s == '+') ++s;
    int32_t v = 0;
    std::from_chars_result r = std::from_chars(s, lx.end, v);
    if (r.ec != std::errc() || r.ptr != lx.end) {
      FailHere(qel_kSnkCodeRange, "Expected an int value within 32 bits, found " + Quoted(m_Cur.p, m_End) + ".");
    }
    return v;
  }

  inline int ReadIntOne() {
    Lex lx;
    if (Next(lx, "an int value") != Tok::INT) FailType("an int value", lx.tok);
    int v = ParseInt(lx);
    m_Cur.p = lx.end;
    SkipSpace(m_Cur, m_End);
    Took(kRestInt);
    return v;
  }

  inline float ReadFloatOne() {
    // the common case straight through from_chars: a number of digits, '.' and an
    // exponent that from_chars reads to a delimiter, below 2^31 in magnitude so that
    // an INT among them is in range; anything else takes the full lexer
    const char* p = m_Cur.p;
    const char* d = p < m_End && *p == '-' ? p + 1 : p;
    if (d < m_End && IsDigit(*d) && Back().in_entry) {
      float v;
      std::from_chars_result r = std::from_chars(p, m_End, v);
      if (r.ec == std::errc() && IsDelim(r.ptr, m_End) && std::fabs(v) < kIntLimit) {
        int* rest = Back().rest;
        if (rest[kRestInt] > 0) {
          --rest[kRestInt];
        } else {
          rest[kRestInt] = -1;
        }
        if (rest[kRestFloat] > 0) --rest[kRestFloat];
        rest[kRestStr] = rest[kRestChunk] = -1;
        m_Cur.p = r.ptr;
        SkipSpace(m_Cur, m_End);
        return v;
      }
    }
    Lex lx;
    Tok t = Next(lx, "a float value");
    float v;
    if (t == Tok::INT) {
      v = static_cast<float>(ParseInt(lx));
      Took(kRestInt);
    } else if (t == Tok::FLOAT) {
      v = ParseFloat(lx);
      Took(kRestFloat);
    } else {
      FailType("a float value", t);
    }
    m_Cur.p = lx.end;
    SkipSpace(m_Cur, m_End);
    return v;
  }

  inline float ParseFloat(const Lex& lx) {
    const char* s = m_Cur.p;
    if (*s == '+') ++s;
    const char* m = *s == '-' ? s + 1 : s;
    if (*m == 'i') return s == m ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    if (*m == 'n') return std::numeric_limits<float>::quiet_NaN();
    float v = 0;
    std::from_chars_result r = std::from_chars(s, lx.end, v);
    if (r.ec == std::errc::result_out_of_range && r.ptr == lx.end) {
      if (IsHugeDecimal(s, lx.end)) {
        FailHere(qel_kSnkCodeRange, "Expected a float value within the float range, found " + Quoted(m_Cur.p, m_End) +
                                        ".");
      }
      return s == m ? 0.0f : -0.0f;
    }
    if (r.ec != std::errc() || r.ptr != lx.end) {
      FailHere(qel_kSnkCodeSyntax, "Expected a float value, found " + Quoted(m_Cur.p, m_End) + ".");
    }
    return v;
  }

  int RestCnt(int kind) {
    Level& lv = Back();
    if (!lv.in_entry || m_Finished) return 0;
    if (lv.rest[kind] >= 0) return lv.rest[kind];
    if (kind == kRestChunk) {
      auto it = m_Memo.cnt_map.find(static_cast<size_t>(m_Cur.p - m_Memo.base));
      if (it != m_Memo.cnt_map.end()) {
        lv.rest[kind] = it->second;
        m_Memo.cnt_map.erase(it);
        return lv.rest[kind];
      }
    }
    Cur c = m_Cur;
    Fail f;
    Lex lx;
    int n = 0;
    while (n < std::numeric_limits<int>::max()) {
      if (kind <= kRestFloat) n += CountPlainNumbers(c, m_End, kind == kRestInt);
      Tok t = Classify(c, m_End, lx, f);
      bool accepts = kind == kRestInt     ? t == Tok::INT
                     : kind == kRestFloat ? t == Tok::INT || t == Tok::FLOAT
                     : kind == kRestStr   ? t == Tok::STR
                                          : t == Tok::OPEN;
      if (!accepts || !ScanValue(c, m_End, lx, Depth(), f, kind == kRestChunk ? &m_Memo : nullptr)) break;
      ++n;
    }
    lv.rest[kind] = n;
    return n;
  }

  // Steps over the unread values of the current entry, up to the next key, '}' or end.
  void SkipEntryRest() {
    Fail f;
    Lex lx;
    for (;;) {
      switch (Classify(m_Cur, m_End, lx, f)) {
        case Tok::KEY:
        case Tok::CLOSE:
        case Tok::END: {
          Level& lv = Back();
          lv.in_entry = false;
          lv.ResetRest();
          return;
        }
        case Tok::BAD:
          Throw(f);
        default:
          if (!ScanValue(m_Cur, m_End, lx, Depth(), f, nullptr)) Throw(f);
      }
    }
  }

  // Steps over the unread entries of the current level, up to its '}' (not taken) or,
  // at the top, the end of the file.
  void SkipLevelRest() {
    Fail f;
    Lex lx;
    for (;;) {
      if (Back().in_entry) SkipEntryRest();
      switch (Classify(m_Cur, m_End, lx, f)) {
        case Tok::KEY:
          m_Cur.p = lx.end;
          SkipSpace(m_Cur, m_End);
          Back().in_entry = true;
          break;
        case Tok::CLOSE:
          if (Depth() > 0) return;
          FailHere(qel_kSnkCodeSyntax, "Expected a key or the end of the file, found '}'.");
        case Tok::END:
          if (Depth() == 0) return;
          FailHere(qel_kSnkCodeTruncated, "Expected a key or '}', found the end of the file.");
        case Tok::BAD:
          Throw(f);
        default:
          FailHere(qel_kSnkCodeSyntax, std::string(Depth() > 0 ? "Expected a key or '}', found "
                                                               : "Expected a key or the end of the file, found ") +
                                           ValueName(lx.tok) + ".");
      }
    }
  }

  qel_CUtilPtr<qel_CUtilMsgHandler> m_Handler;
  qel_CUtilPtr<qel_CUtilInStream> m_Stream;
  qel_CUtilStr m_Name;
  const char* m_End = nullptr;
  Cur m_Cur{};
  std::vector<Level> m_LevelArray;
  RunMemo m_Memo;
  bool m_Finished = false;
};

}  // namespace

qel_CUtilPtr<qel_CUtilSnkSeqRead> qel_SnkCreateTextRead(qel_CUtilMsgHandler* handler, const qel_CUtilStr& name,
                                                        qel_CUtilInStream* stream) {
  return qel_MakePtr<TextRead>(handler, name, stream);
}
