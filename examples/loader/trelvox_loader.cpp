// Reference loader: chunk files of either encoding as a tree, then the runtime model and
// variant entries checked against each other and moved into plain arrays.
#include "trelvox_loader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <string_view>
#include <utility>

namespace {

// Turns the bytes of a runtime model or variant file into plain structs, throwing qel_CRtLoadError
// with a place when a check fails. Source holds the bytes and tells the encoding by the magic;
// TextParser or BinParser builds the same kind of Chunk tree, in which DataOf finds the data
// chunk. A Reader takes arrays out of that tree by key, so Source and tree must outlive it. The
// Read functions run in a fixed order, since later ones index by counts and packet ranges checked
// earlier. LoadRtModel reads the model first because its bone and texture counts bound the indices
// in the variants.
constexpr const char* kModelFormat = "trelvox_model_runtime_164x12";
constexpr const char* kVariantFormat = "trelvox_modelvariant_runtime_164x12";
constexpr unsigned char kMagic[8] = {0x89, 'T', 'V', 'X', 'S', 'N', 'K', 0x01};
// the writer refuses larger files, so nothing larger is read into memory
constexpr uint64_t kMaxFileSize = (uint64_t(1) << 31) - 1;
// deeper nesting is a broken file, and recursion must stay bounded
constexpr int kMaxDepth = 256;

// A chunk of the file: entries in order; each entry keeps its values by type and the order
// of the types, so that a million floats cost a million floats.
struct Chunk;
// The parsers add one letter to types for each value they store, so types.size() is the number of
// values and each vector holds those of its letter in file order. The values 1 2.5 3 give types
// "ifi", ints {1, 3} and floats {2.5}. Reader compares these sizes to find a value of the wrong
// type, so a new parser branch must keep both in step.
struct Entry {
  std::string key;
  size_t place = 0;   // byte offset of the key
  std::string types;  // one letter per value: 'i', 'f', 's', 'c'
  std::vector<int> ints;
  std::vector<float> floats;
  std::vector<std::string> strs;
  std::vector<Chunk> chunks;
};
struct Chunk {
  // Where an error about the chunk as a whole is reported, such as a missing key: the '{' in text,
  // the body length field in binary, and 0 for the top level of a text file.
  size_t place = 0;
  std::vector<Entry> entries;
};

// The bytes of one file and how its places are named in errors.
class Source {
 public:
  Source(std::string file, std::string bytes) : m_File(std::move(file)), m_Bytes(std::move(bytes)) {
    // Tests m_Bytes and names m_File because the parameters were moved from in the initializer
    // list. Bytes handed in directly by a caller meet the size limit here, as they do not pass
    // through ReadFileBytes.
    if (m_Bytes.size() > kMaxFileSize) throw qel_CRtLoadError(m_File, "", "is 2 GiB or larger");
    // Must be set before the first Fail, since PlaceOf uses it to choose between a byte offset and
    // line:column. Data shorter than the magic counts as text.
    m_Binary = m_Bytes.size() >= sizeof kMagic && std::memcmp(m_Bytes.data(), kMagic, sizeof kMagic) == 0;
  }
  const std::string& Bytes() const { return m_Bytes; }
  bool IsBinary() const { return m_Binary; }
  // Throws and never returns, so callers go on without a branch of their own. The offset counts
  // from the start of the file, magic or byte order mark included.
  [[noreturn]] void Fail(size_t offset, const std::string& reason) const {
    throw qel_CRtLoadError(m_File, PlaceOf(offset), reason);
  }

 private:
  std::string PlaceOf(size_t offset) const {
    if (m_Binary) return "@" + std::to_string(offset);
    // line and column, both from 1, columns in bytes; LF, CR and CR LF end a line
    size_t line = 1, column = 1;
    // Scans from the start on each call, which costs nothing until an error is reported. An offset
    // at the end of the file is valid and gives the place just after the last byte.
    for (size_t i = 0; i < offset && i < m_Bytes.size(); ++i) {
      char c = m_Bytes[i];
      // The CR of a CR LF pair is skipped and the LF counts the line, so the pair ends one line
      // and not two. In "a", CR, LF, "b", offset 3 is 2:1.
      if (c == '\r' && i + 1 < m_Bytes.size() && m_Bytes[i + 1] == '\n') continue;
      if (c == '\n' || c == '\r') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return std::to_string(line) + ":" + std::to_string(column);
  }

  std::string m_File;
  std::string m_Bytes;
  bool m_Binary = false;
};

std::string ReadFileBytes(const std::string& path) {
  // Opened at the end so that tellg gives the size, and in binary mode so that offsets in errors
  // match the bytes on disk.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw qel_CRtLoadError(path, "", "cannot be opened");
  std::streamoff size = in.tellg();
  if (size < 0) throw qel_CRtLoadError(path, "", "cannot be read");
  // Tested before the buffer is allocated, so an oversized file costs no memory.
  if (static_cast<uint64_t>(size) > kMaxFileSize) throw qel_CRtLoadError(path, "", "is 2 GiB or larger");
  std::string bytes(static_cast<size_t>(size), '\0');
  in.seekg(0);
  // A file that shrank after its size was taken fails here and is not returned with a tail of
  // zeros. An empty file reads as an empty string and is left for the parser to judge.
  if (!in.read(bytes.data(), size)) throw qel_CRtLoadError(path, "", "cannot be read");
  return bytes;
}

// Plain ASCII ranges, so the locale has no say in what a key may hold. Both encodings use these
// tests and accept the same names.
bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
int HexOf(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Text encoding: entries "key:" followed by ints, floats, strings and { chunks }.
class TextParser {
 public:
  // Keeps references to the source and its bytes, so the Source must live as long as the parser.
  // The finished tree holds copies and does not depend on the parser.
  explicit TextParser(const Source& src) : m_Src(src), m_S(src.Bytes()) {}

  Chunk Parse() {
    Chunk top;
    // Steps over a UTF-8 byte order mark, which would otherwise fail as something that is not a
    // key. Offsets still count its three bytes.
    if (m_S.compare(0, 3, "\xEF\xBB\xBF") == 0) m_Pos = 3;
    ParseEntries(top, 0);
    return top;
  }

 private:
  void SkipSpace() {
    while (m_Pos < m_S.size()) {
      if (IsSpace(m_S[m_Pos])) {
        ++m_Pos;
      } else if (m_S[m_Pos] == '#') {
        while (m_Pos < m_S.size() && m_S[m_Pos] != '\n' && m_S[m_Pos] != '\r') ++m_Pos;
      } else {
        break;
      }
    }
  }
  // at a key: a name directly followed by ':'
  bool AtKey() const {
    // Looks ahead without moving m_Pos. The ':' must follow the name at once: "a: 1" starts an
    // entry, while "a : 1" does not.
    size_t end = m_Pos;
    if (end >= m_S.size() || !IsNameStart(m_S[end])) return false;
    while (end < m_S.size() && IsNameChar(m_S[end])) ++end;
    return end < m_S.size() && m_S[end] == ':';
  }
  // entries up to the closing '}' (or the end of the file at the top level)
  void ParseEntries(Chunk& chunk, int depth) {
    for (;;) {
      SkipSpace();
      if (m_Pos == m_S.size()) {
        // Only the top level may end with the file; any deeper level still waits for its '}'.
        if (depth > 0) m_Src.Fail(m_Pos, "the file ends inside a chunk");
        return;
      }
      if (m_S[m_Pos] == '}') {
        if (depth == 0) m_Src.Fail(m_Pos, "'}' without '{'");
        ++m_Pos;
        return;
      }
      if (!AtKey()) m_Src.Fail(m_Pos, "expected a key (a name followed by ':')");
      // The reference stays valid while the values are parsed, because nested chunks go into
      // entry.chunks and nothing is added to this entries vector until ParseValues returns. Keys
      // are not tested for duplicates here; Reader::Find takes the first.
      Entry& entry = chunk.entries.emplace_back();
      entry.place = m_Pos;
      while (m_S[m_Pos] != ':') entry.key += m_S[m_Pos++];
      ++m_Pos;
      ParseValues(entry, depth);
    }
  }
  void ParseValues(Entry& entry, int depth) {
    for (;;) {
      SkipSpace();
      // Stops without consuming anything, so ParseEntries sees the '}' , the next key or the end
      // itself. A key directly followed by another key is an entry with no values, which is
      // allowed here.
      if (m_Pos == m_S.size() || m_S[m_Pos] == '}' || AtKey()) return;
      char c = m_S[m_Pos];
      if (c == '{') {
        // The top level is depth 0, so 256 nested chunks pass and the 257th fails before the
        // recursion goes deeper.
        if (depth + 1 > kMaxDepth) m_Src.Fail(m_Pos, "chunks nest deeper than 256 levels");
        Chunk& chunk = entry.chunks.emplace_back();
        chunk.place = m_Pos++;
        entry.types += 'c';
        // ParseEntries consumes the closing '}', so a value may follow it without white space,
        // unlike after a string or number.
        ParseEntries(chunk, depth + 1);
      } else if (c == '"') {
        entry.strs.push_back(ParseString());
        entry.types += 's';
      } else {
        ParseNumber(entry);
      }
    }
  }
  // a value must end at white space, a brace, a comment or the end of the file
  void CheckValueEnd() const {
    // Without this, "a""b" would read as two strings. A '#' is accepted because SkipSpace drops
    // the comment next.
    if (m_Pos < m_S.size() && !IsSpace(m_S[m_Pos]) && m_S[m_Pos] != '{' && m_S[m_Pos] != '}' && m_S[m_Pos] != '#')
      m_Src.Fail(m_Pos, "expected white space after a value");
  }
  std::string ParseString() {
    std::string out;
    ++m_Pos;
    for (;;) {
      if (m_Pos == m_S.size()) m_Src.Fail(m_Pos, "the file ends inside a string");
      char c = m_S[m_Pos];
      if (c == '"') break;
      // Strings cannot run over a line end, so a forgotten quote is reported on its own line. Line
      // breaks inside a value have to be written as \n or \r.
      if (c == '\n' || c == '\r' || c == '\0') m_Src.Fail(m_Pos, "a line break or zero byte inside a string");
      if (c != '\\') {
        out += c;
        ++m_Pos;
        continue;
      }
      // A backslash as the last byte of the file gives '\0' here, matches no escape and ends in
      // the error below.
      char e = m_Pos + 1 < m_S.size() ? m_S[m_Pos + 1] : '\0';
      if (e == '"' || e == '\\') {
        out += e;
      } else if (e == 'n') {
        out += '\n';
      } else if (e == 'r') {
        out += '\r';
      } else if (e == 't') {
        out += '\t';
      } else if (e == 'x' && m_Pos + 3 < m_S.size() && HexOf(m_S[m_Pos + 2]) >= 0 && HexOf(m_S[m_Pos + 3]) >= 0 &&
                 (HexOf(m_S[m_Pos + 2]) | HexOf(m_S[m_Pos + 3])) != 0) {
        // Two hex digits make one byte: \x41 gives 4 * 16 + 1 = 65, which is 'A'. The condition
        // above refuses \x00, in line with the ban on raw zero bytes.
        out += static_cast<char>(HexOf(m_S[m_Pos + 2]) * 16 + HexOf(m_S[m_Pos + 3]));
        // Steps over the two hex digits; the shared step after the branches takes the backslash
        // and the letter, four bytes in all.
        m_Pos += 2;
      } else {
        m_Src.Fail(m_Pos, "a bad escape in a string");
      }
      m_Pos += 2;
    }
    ++m_Pos;
    CheckValueEnd();
    return out;
  }
  void ParseNumber(Entry& entry) {
    const size_t start = m_Pos;
    size_t end = start;
    while (end < m_S.size() && !IsSpace(m_S[end]) && m_S[end] != '{' && m_S[end] != '}' && m_S[end] != '#') ++end;
    // The token reaches to the next delimiter and is never empty, as the caller has ruled out
    // space, braces, quotes and comments at its first byte. Stray characters stay in it, so 12abc
    // fails as a whole and does not split in two.
    std::string_view tok(m_S.data() + start, end - start);
    m_Pos = end;
    // Matched by exact spelling before the digit scan, so Inf, infinity and -nan all fail as
    // values.
    if (tok == "inf" || tok == "+inf" || tok == "-inf" || tok == "nan") {
      float inf = std::numeric_limits<float>::infinity();
      entry.floats.push_back(tok == "nan" ? std::numeric_limits<float>::quiet_NaN() : tok[0] == '-' ? -inf : inf);
      entry.types += 'f';
      return;
    }
    // [+-]? digits ['.' digits] [e [+-]? digits], with at least one digit before the exponent
    size_t i = tok.size() > 0 && (tok[0] == '+' || tok[0] == '-') ? 1 : 0;
    // The scan checks the grammar and also decides the type: 7 is an int, while 7., 7.0 and 7e0
    // are floats. i must end at the end of the token.
    size_t digits = 0, point = 0, exp_digits = 0;
    bool exp = false;
    for (; i < tok.size() && IsDigit(tok[i]); ++i) ++digits;
    if (i < tok.size() && tok[i] == '.') {
      ++point;
      for (++i; i < tok.size() && IsDigit(tok[i]); ++i) ++digits;
    }
    if (digits > 0 && i < tok.size() && (tok[i] == 'e' || tok[i] == 'E')) {
      exp = true;
      if (++i < tok.size() && (tok[i] == '+' || tok[i] == '-')) ++i;
      for (; i < tok.size() && IsDigit(tok[i]); ++i) ++exp_digits;
    }
    if (digits == 0 || i != tok.size() || (exp && exp_digits == 0)) m_Src.Fail(start, "expected a value or a key");
    // std::from_chars accepts a leading minus but no plus, so the plus is cut off. The check above
    // has made sure that tok is not empty.
    std::string_view num = tok[0] == '+' ? tok.substr(1) : tok;
    if (!point && !exp) {
      long long v = 0;
      auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
      // Parsed as 64 bits so that a value just past the int range is seen and not wrapped:
      // 2147483647 passes, 2147483648 fails. A number too long even for 64 bits is reported
      // through ec.
      if (ec != std::errc() || v < INT32_MIN || v > INT32_MAX) m_Src.Fail(start, "an int outside 32 bits");
      entry.ints.push_back(static_cast<int>(v));
      entry.types += 'i';
      return;
    }
    float f = 0;
    auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), f);
    if (ec == std::errc::result_out_of_range) {
      // too small reads as a zero of its sign (or a denormal); too large is an error
      double d = 0;
      std::from_chars(num.data(), num.data() + num.size(), d);
      if (!(std::fabs(d) <= std::numeric_limits<float>::max())) m_Src.Fail(start, "a float beyond the float range");
      f = static_cast<float>(d);
    } else if (ec != std::errc() || ptr != num.data() + num.size()) {
      m_Src.Fail(start, "expected a value or a key");
    }
    entry.floats.push_back(f);
    entry.types += 'f';
  }

  const Source& m_Src;
  const std::string& m_S;
  size_t m_Pos = 0;
};

// Binary encoding: magic, then chunk := body_len:u32 entry_cnt:u32 entries, little-endian.
class BinParser {
 public:
  explicit BinParser(const Source& src)
      : m_Src(src), m_P(reinterpret_cast<const unsigned char*>(src.Bytes().data())), m_Size(src.Bytes().size()) {}

  Chunk Parse() {
    Chunk top;
    // The caller has already matched the magic through Source::IsBinary, so it is skipped without
    // a second test.
    size_t at = sizeof kMagic;
    ParseChunk(top, at, m_Size, 0);
    if (at != m_Size) m_Src.Fail(at, "bytes after the top-level chunk");
    return top;
  }

 private:
  uint32_t U32(size_t& at, size_t end) const {
    // Relies on at never being past end, as the unsigned difference would wrap otherwise. Bytes
    // are put together by shifts, which gives the same value on any host byte order and needs no
    // alignment.
    if (end - at < 4) m_Src.Fail(at, "the data ends inside a field");
    uint32_t v =
        uint32_t(m_P[at]) | uint32_t(m_P[at + 1]) << 8 | uint32_t(m_P[at + 2]) << 16 | uint32_t(m_P[at + 3]) << 24;
    at += 4;
    return v;
  }
  // a count of items of at least min_bytes each must fit into the bytes left
  uint32_t Count(size_t& at, size_t end, size_t min_bytes) const {
    size_t field = at;
    uint32_t cnt = U32(at, end);
    // Stops a damaged count from causing a huge allocation or a long loop. With 40 bytes left and
    // 8 bytes per item, 5 passes and 6 fails. Dividing the bytes left avoids an overflow that
    // multiplying could bring. The error points at the count field, not behind it.
    if (cnt > (end - at) / min_bytes) m_Src.Fail(field, "a count larger than the bytes left can hold");
    return cnt;
  }
  void ParseChunk(Chunk& chunk, size_t& at, size_t end, int depth) {
    chunk.place = at;
    const size_t body_end = at + 4 + Count(at, end, 1);
    // An entry takes at least 8 bytes, its key length and its run count, both 32-bit.
    const uint32_t entry_cnt = Count(at, body_end, 8);
    chunk.entries.resize(entry_cnt);
    for (Entry& entry : chunk.entries) ParseEntry(entry, at, body_end, depth);
    // The entries must fill the body exactly, so the stated length and the contents have to agree.
    if (at != body_end) m_Src.Fail(at, "the chunk goes on after its last entry");
  }
  void ParseEntry(Entry& entry, size_t& at, size_t end, int depth) {
    entry.place = at;
    const uint32_t key_len = Count(at, end, 1);
    entry.key.assign(reinterpret_cast<const char*>(m_P + at), key_len);
    // The length is tested first, so key[0] is not read from an empty key.
    if (key_len == 0 || !IsNameStart(entry.key[0])) m_Src.Fail(entry.place, "a key that is not a name");
    for (char c : entry.key)
      if (!IsNameChar(c)) m_Src.Fail(entry.place, "a key that is not a name");
    at += key_len;
    // A run takes at least 5 bytes: one for the type and four for the count. Values of one type in
    // a row share one run, so an int, two floats and an int are three runs.
    const uint32_t run_cnt = Count(at, end, 5);
    int prev = 0;
    for (uint32_t r = 0; r < run_cnt; ++r) {
      const size_t run_at = at;
      // The run count only proves room for the smallest runs; earlier ones may have used up the
      // bytes, so the type byte needs its own test.
      if (at == end) m_Src.Fail(at, "the data ends inside a field");
      const int type = m_P[at++];
      // Two neighbouring runs of the same type are refused, which leaves one way to split a list
      // of values into runs.
      if (type < 1 || type > 4 || type == prev) m_Src.Fail(run_at, "a bad run type");
      prev = type;
      // A chunk needs at least 8 bytes for its two header fields; an int, a float and a string's
      // length field need 4 each.
      const uint32_t cnt = Count(at, end, type == 4 ? 8 : 4);
      if (cnt == 0) m_Src.Fail(run_at, "an empty run");
      // Types 1 to 4 pick 'i', 'f', 's' and 'c', the letters TextParser writes, so Reader need not
      // know the encoding.
      entry.types.append(cnt, "ifsc"[type - 1]);
      for (uint32_t k = 0; k < cnt; ++k) {
        if (type == 1) {
          entry.ints.push_back(static_cast<int>(U32(at, end)));
        } else if (type == 2) {
          uint32_t bits = U32(at, end);
          float f;
          // Copies the bit pattern, so infinities, NaNs and negative zero arrive as stored.
          std::memcpy(&f, &bits, 4);
          entry.floats.push_back(f);
        } else if (type == 3) {
          const size_t str_at = at;
          const uint32_t len = Count(at, end, 1);
          // The length was checked against the bytes left, so the copy stays inside the data. An
          // empty string is allowed.
          std::string& s = entry.strs.emplace_back(reinterpret_cast<const char*>(m_P + at), len);
          if (s.find('\0') != std::string::npos) m_Src.Fail(str_at, "a zero byte inside a string");
          at += len;
        } else {
          if (depth + 1 > kMaxDepth) m_Src.Fail(at, "chunks nest deeper than 256 levels");
          ParseChunk(entry.chunks.emplace_back(), at, end, depth + 1);
        }
      }
    }
  }

  const Source& m_Src;
  const unsigned char* m_P;
  size_t m_Size;
};

// The entries of one chunk, taken by key with their types and counts checked.
class Reader {
 public:
  Reader(const Source& src, Chunk& chunk) : m_Src(src), m_Chunk(chunk) {}

  [[noreturn]] void Fail(const Entry* entry, const std::string& reason) const {
    // With no entry to point at, the place of the whole chunk is reported; this is the usual case
    // for a missing key.
    m_Src.Fail(entry ? entry->place : m_Chunk.place, reason);
  }
  // the first entry of the key; a missing required one fails
  Entry* Find(const char* key, bool required) {
    // A later entry with the same key is ignored without an error.
    for (Entry& entry : m_Chunk.entries)
      if (entry.key == key) return &entry;
    if (required) Fail(nullptr, std::string("\"") + key + "\" is missing");
    return nullptr;
  }
  std::vector<int> Ints(const char* key, bool required = true) {
    Entry* entry = Find(key, required);
    if (!entry) return {};
    // An entry is all ints when the int count equals the value count. An entry without values
    // passes and gives an empty vector.
    if (entry->types.size() != entry->ints.size())
      Fail(entry, std::string("\"") + key + "\" holds a value that is not an int");
    // Moves the values out to avoid copying large arrays, while types keeps its length. A second
    // read of a non-empty entry therefore fails the size check above, so read each key once.
    return std::move(entry->ints);
  }
  // floats, and ints read as floats
  std::vector<float> Floats(const char* key, bool required = true) {
    Entry* entry = Find(key, required);
    if (!entry) return {};
    if (entry->types.size() == entry->floats.size()) return std::move(entry->floats);
    // Anything beyond ints and floats leaves the sum short of the value count, so one string or
    // chunk is enough to fail.
    if (entry->types.size() != entry->floats.size() + entry->ints.size())
      Fail(entry, std::string("\"") + key + "\" holds a value that is not a number");
    std::vector<float> out;
    out.reserve(entry->types.size());
    size_t i = 0, f = 0;
    // Walks types to restore the file order of a mixed list: 1 2.5 3 becomes {1, 2.5, 3}. Ints
    // beyond 2^24 in size may be rounded by the conversion.
    for (char t : entry->types) out.push_back(t == 'i' ? static_cast<float>(entry->ints[i++]) : entry->floats[f++]);
    return out;
  }
  std::vector<std::string> Strs(const char* key, bool required = true) {
    Entry* entry = Find(key, required);
    if (!entry) return {};
    if (entry->types.size() != entry->strs.size())
      Fail(entry, std::string("\"") + key + "\" holds a value that is not a string");
    return std::move(entry->strs);
  }
  std::string Str(const char* key, bool required = true) {
    Entry* entry = Find(key, required);
    if (!entry) return std::string();
    // The entry pointer stays usable after Strs, which empties the strings but leaves the entry
    // and its place for the error.
    std::vector<std::string> a = Strs(key);
    if (a.size() != 1) Fail(entry, std::string("\"") + key + "\" is not one string");
    return a[0];
  }
  float Float(const char* key) {
    std::vector<float> a = Floats(key);
    if (a.size() != 1) Fail(Find(key, false), std::string("\"") + key + "\" is not one number");
    return a[0];
  }
  // one int of 0 or more
  int Count(const char* key) {
    std::vector<int> a = Ints(key);
    if (a.size() != 1 || a[0] < 0) Fail(Find(key, false), std::string("\"") + key + "\" is not one int of 0 or more");
    return a[0];
  }
  bool Bool(const char* key) {
    int v = Count(key);
    if (v > 1) Fail(Find(key, false), std::string("\"") + key + "\" is not 0 or 1");
    return v == 1;
  }
  // the entry holds per_item values for each of cnt items
  void ExpectLen(const char* key, size_t len, uint64_t per_item, uint64_t cnt, const char* as) {
    // The first test catches a product that would wrap past 64 bits and could then match len by
    // accident. A per_item of 0 demands an empty list.
    if ((per_item != 0 && cnt > UINT64_MAX / per_item) || static_cast<uint64_t>(len) != per_item * cnt)
      Fail(Find(key, false), std::string("\"") + key + "\" has " + std::to_string(len) + " values, expected " +
                                 std::to_string(per_item * cnt) + " (" + as + ")");
  }
  void ExpectRange(const char* key, int v, int lo, int hi) {
    // lo is included and hi is not: with lo -1 and hi 3, the values -1 to 2 pass. A negative hi
    // turns the upper test off, while a hi of 0 still refuses everything from 0 up.
    if (v < lo || (hi >= 0 && v >= hi))
      Fail(Find(key, false), std::string("\"") + key + "\" holds " + std::to_string(v) + ", outside " +
                                 std::to_string(lo) + " .. " + (hi >= 0 ? std::to_string(hi - 1) : std::string("")));
  }

 private:
  const Source& m_Src;
  Chunk& m_Chunk;
};

// The file's tree and its one data chunk, with "format" checked.
Chunk& DataOf(const Source& src, Chunk& top, const char* format) {
  // The result refers into top, so top must stay in place while the data chunk is used; the
  // loaders keep both in the same scope.
  Reader r(src, top);
  if (r.Str("format") != format) r.Fail(r.Find("format", true), std::string("the format is not \"") + format + "\"");
  Entry* data = r.Find("data", true);
  // Comparing types with "c" rules out an empty entry, a second chunk and extra values in one
  // test, and makes chunks[0] valid.
  if (data->types != "c") r.Fail(data, "\"data\" does not hold exactly one chunk");
  return data->chunks[0];
}

Chunk ParseSource(const Source& src) { return src.IsBinary() ? BinParser(src).Parse() : TextParser(src).Parse(); }

// Does no range check; callers test the source's length first.
void CopyN(float* dst, const float* src, int n) { std::memcpy(dst, src, sizeof(float) * static_cast<size_t>(n)); }

// packet_array: per packet its counts and where its slices start, the sums the variant's
void ReadPacketRanges(Reader& r, qel_CRtLoadVariant& v) {
  const int packet_cnt = r.Count("packet_cnt");
  std::vector<int> aPacket = r.Ints("packet_array");
  r.ExpectLen("packet_array", aPacket.size(), 6, packet_cnt, "6 x packet_cnt");
  // Sized only after the array's length matched the count, so a large packet_cnt without data
  // behind it cannot allocate.
  v.packets.resize(static_cast<size_t>(packet_cnt));
  int64_t sum[6] = {0, 0, 0, 0, 0, 0};
  for (size_t p = 0; p < v.packets.size(); ++p) {
    const int* c = aPacket.data() + 6 * p;
    qel_CRtLoadPacket& pk = v.packets[p];
    // Essential counts lead the full ones as a part of them, index counts must make whole
    // triangles, and a variant without bones may not have bone indices in a packet.
    if (c[0] < 0 || c[1] < 0 || c[2] < 0 || c[3] < 0 || c[4] < 0 || c[5] < 0 || c[1] > c[0] || c[3] > c[2] ||
        c[2] % 3 || c[3] % 3 || (!v.has_bones && c[4] != 0))
      r.Fail(r.Find("packet_array", false), "packet " + std::to_string(p) + " has inconsistent counts");
    // The sums are 64-bit and clamped so that the cast to int keeps its value. Clamped starts do
    // not survive: the totals below are ints, so a sum past the int range cannot match.
    pk.vert_start = static_cast<int>(std::min<int64_t>(sum[0], INT32_MAX));
    pk.idx_start = static_cast<int>(std::min<int64_t>(sum[2], INT32_MAX));
    // Counts essential indices because opp_array and neigh_array hold only those. If the first
    // packet has 12 indices, 6 of them essential, the second has idx_start 12 and adj_start 6.
    pk.adj_start = static_cast<int>(std::min<int64_t>(sum[3], INT32_MAX));
    pk.bone_idx_start = static_cast<int>(std::min<int64_t>(sum[4], INT32_MAX));
    pk.vert_cnt = c[0];
    pk.vert_ess_cnt = c[1];
    pk.idx_cnt = c[2];
    pk.idx_ess_cnt = c[3];
    pk.bone_idx_cnt = c[4];
    pk.bone_idx_ess_cnt = c[5];
    for (int k = 0; k < 6; ++k) sum[k] += c[k];
  }
  const int64_t total[6] = {v.vert_cnt, v.vert_ess_cnt, v.idx_cnt, v.idx_ess_cnt, v.bone_idx_cnt, v.bone_idx_ess_cnt};
  // Without bones the variant has no bone totals to compare, so only the first four sums are
  // tested. This match is what lets ReadIndices and ReadBones index by packet range without
  // further bounds tests.
  for (int k = 0; k < (v.has_bones ? 6 : 4); ++k)
    if (sum[k] != total[k]) r.Fail(r.Find("packet_array", false), "the packets' counts do not add up to the variant's");
}

// family_array and the per-family lists: consecutive runs of packets whose sums they repeat
void ReadFamilies(Reader& r, qel_CRtLoadVariant& v, int tex_name_cnt) {
  const int family_cnt = r.Count("family_cnt");
  std::vector<int> aFamily = r.Ints("family_array");
  r.ExpectLen("family_array", aFamily.size(), 7, family_cnt, "7 x family_cnt");
  std::vector<int> aTex = r.Ints("tex_idx_array");
  std::vector<int> aSampler = r.Ints("sampler_mode_array");
  r.ExpectLen("tex_idx_array", aTex.size(), v.tex_layer_cnt, family_cnt, "tex_layer_cnt x family_cnt");
  r.ExpectLen("sampler_mode_array", aSampler.size(), v.tex_layer_cnt, family_cnt, "tex_layer_cnt x family_cnt");
  // -1 is accepted next to the valid positions in the model's texture name list.
  for (int t : aTex) r.ExpectRange("tex_idx_array", t, -1, tex_name_cnt);
  std::vector<std::string> aMtl = r.Strs("mtl_array");
  std::vector<float> aFrict = r.Floats("frict_array"), aSoft = r.Floats("softness_array"),
                     aBounce = r.Floats("bounce_array");
  r.ExpectLen("mtl_array", aMtl.size(), 1, family_cnt, "family_cnt");
  r.ExpectLen("frict_array", aFrict.size(), 1, family_cnt, "family_cnt");
  r.ExpectLen("softness_array", aSoft.size(), 1, family_cnt, "family_cnt");
  r.ExpectLen("bounce_array", aBounce.size(), 1, family_cnt, "family_cnt");
  v.families.resize(static_cast<size_t>(family_cnt));
  size_t next = 0;
  for (size_t f = 0; f < v.families.size(); ++f) {
    const int* c = aFamily.data() + 7 * f;
    qel_CRtLoadFamily& fam = v.families[f];
    // Compares with the packets still left, which avoids adding to next. Families take packets
    // strictly in order, so no packet can belong to two of them.
    if (c[6] < 0 || static_cast<size_t>(c[6]) > v.packets.size() - next)
      r.Fail(r.Find("family_array", false), "family " + std::to_string(f) + " runs past the packets");
    fam.packet_start = static_cast<int>(next);
    fam.packet_cnt = c[6];
    int64_t fsum[6] = {0, 0, 0, 0, 0, 0};
    for (size_t p = next; p < next + static_cast<size_t>(c[6]); ++p) {
      const qel_CRtLoadPacket& pk = v.packets[p];
      v.packets[p].family_idx = static_cast<int>(f);
      const int cnt[6] = {pk.vert_cnt,    pk.vert_ess_cnt, pk.idx_cnt,
                          pk.idx_ess_cnt, pk.bone_idx_cnt, pk.bone_idx_ess_cnt};
      for (int k = 0; k < 6; ++k) fsum[k] += cnt[k];
    }
    // Columns 0 to 5 repeat the packets' sums in the same order as in packet_array; column 6 is
    // the number of packets. A family with no packets passes only if all six sums are 0.
    for (int k = 0; k < 6; ++k)
      if (fsum[k] != c[k])
        r.Fail(r.Find("family_array", false), "family " + std::to_string(f) + "'s sums differ from its packets'");
    next += static_cast<size_t>(c[6]);
    fam.mtl = aMtl[f];
    fam.frict = aFrict[f];
    fam.softness = aSoft[f];
    fam.bounce = aBounce[f];
    // the tables are layer after layer, family after family
    for (int l = 0; l < v.tex_layer_cnt; ++l) {
      // With 2 layers and 3 families, family 1 reads positions 0 * 3 + 1 = 1 and 1 * 3 + 1 = 4.
      fam.tex_idx.push_back(aTex[static_cast<size_t>(l) * v.families.size() + f]);
      fam.sampler_mode.push_back(aSampler[static_cast<size_t>(l) * v.families.size() + f]);
    }
  }
  if (next != v.packets.size()) r.Fail(r.Find("family_array", false), "the families do not cover every packet");
}

// idx_array, opp_array and neigh_array: every index stays inside its packet
void ReadIndices(Reader& r, qel_CRtLoadVariant& v) {
  v.idx_array = r.Ints("idx_array");
  r.ExpectLen("idx_array", v.idx_array.size(), 1, static_cast<uint64_t>(v.idx_cnt), "idx_cnt");
  // Presence is kept apart from the contents, since a missing array and an empty one both read as
  // an empty vector, and a present one must have the full length.
  bool has_opp = r.Find("opp_array", false), has_neigh = r.Find("neigh_array", false);
  v.opp_array = r.Ints("opp_array", false);
  v.neigh_array = r.Ints("neigh_array", false);
  if (has_opp) r.ExpectLen("opp_array", v.opp_array.size(), 1, static_cast<uint64_t>(v.idx_ess_cnt), "idx_ess_cnt");
  if (has_neigh)
    r.ExpectLen("neigh_array", v.neigh_array.size(), 1, static_cast<uint64_t>(v.idx_ess_cnt), "idx_ess_cnt");
  // Index values count vertices over the whole variant, not from the packet's start: a packet with
  // vert_start 100 and 20 vertices may use 100 to 119.
  for (const qel_CRtLoadPacket& pk : v.packets) {
    for (int i = pk.idx_start; i < pk.idx_start + pk.idx_cnt; ++i)
      r.ExpectRange("idx_array", v.idx_array[static_cast<size_t>(i)], pk.vert_start, pk.vert_start + pk.vert_cnt);
    for (int i = pk.adj_start; i < pk.adj_start + pk.idx_ess_cnt; ++i) {
      // -1 is let through on its own because it lies outside the packet's vertex range, which
      // ExpectRange could not express together with it.
      if (has_opp && v.opp_array[static_cast<size_t>(i)] != -1)
        r.ExpectRange("opp_array", v.opp_array[static_cast<size_t>(i)], pk.vert_start, pk.vert_start + pk.vert_cnt);
      // Unlike the vertex indices, neighbours count triangles from the start of the packet: 12
      // indices allow -1 to 3.
      if (has_neigh) r.ExpectRange("neigh_array", v.neigh_array[static_cast<size_t>(i)], -1, pk.idx_cnt / 3);
    }
  }
}

// palettes, weights and subscripts
void ReadBones(Reader& r, qel_CRtLoadVariant& v, int bone_cnt) {
  v.has_bone_subscr = r.Find("bone_subscr_array", false) != nullptr;
  v.bone_subscr_array = r.Ints("bone_subscr_array", false);
  if (!v.has_bones) {
    if (r.Find("bone_idx_array", false) || r.Find("bone_wgh_array", false))
      r.Fail(nullptr, "bone data without \"bone_idx_cnt\"");
    // Both factors are 0, so a subscript entry may be present without bone weights but must hold
    // no values.
    r.ExpectLen("bone_subscr_array", v.bone_subscr_array.size(), 0, 0, "empty without bone weights");
    return;
  }
  v.bone_idx_array = r.Ints("bone_idx_array");
  r.ExpectLen("bone_idx_array", v.bone_idx_array.size(), 1, static_cast<uint64_t>(v.bone_idx_cnt), "bone_idx_cnt");
  for (int b : v.bone_idx_array) r.ExpectRange("bone_idx_array", b, 0, bone_cnt);
  v.bone_wgh_array = r.Floats("bone_wgh_array");
  r.ExpectLen("bone_wgh_array", v.bone_wgh_array.size(), 4, static_cast<uint64_t>(v.vert_cnt), "4 x vert_cnt");
  if (!v.has_bone_subscr) return;
  r.ExpectLen("bone_subscr_array", v.bone_subscr_array.size(), 4, static_cast<uint64_t>(v.vert_cnt), "4 x vert_cnt");
  // a position in the packet's palette, -1 for a bone outside it, 0 for an unused weight
  for (const qel_CRtLoadPacket& pk : v.packets)
    for (size_t i = 4 * static_cast<size_t>(pk.vert_start); i < 4 * static_cast<size_t>(pk.vert_start + pk.vert_cnt);
         ++i)
      if (v.bone_subscr_array[i] != 0) r.ExpectRange("bone_subscr_array", v.bone_subscr_array[i], -1, pk.bone_idx_cnt);
}

// frames and the per-vertex streams
void ReadStreams(Reader& r, qel_CRtLoadVariant& v) {
  v.frm_cnt = r.Count("frm_cnt");
  // At least one frame is required, as the streams are sized by vertices times frames.
  if (v.frm_cnt == 0) r.Fail(r.Find("frm_cnt", false), "\"frm_cnt\" is 0");
  v.key_array = r.Floats("key_array");
  r.ExpectLen("key_array", v.key_array.size(), 1, static_cast<uint64_t>(v.frm_cnt), "frm_cnt");
  // Both counts are non-negative ints, so their 64-bit product cannot overflow.
  const uint64_t vf = static_cast<uint64_t>(v.vert_cnt) * static_cast<uint64_t>(v.frm_cnt);
  struct Stream {
    const char* key;
    std::vector<float>* dst;
    int comp;
    bool required;
  };
  // The table gives every stream the same check: 10 vertices in 2 frames need 60 floats in
  // point_array and 80 in coloralpha_array.
  for (const Stream& s :
       {Stream{"point_array", &v.point_array, 3, true}, Stream{"normal_array", &v.normal_array, 3, false},
        Stream{"tangentu_array", &v.tangentu_array, 3, false}, Stream{"tangentv_array", &v.tangentv_array, 3, false},
        Stream{"coloralpha_array", &v.coloralpha_array, 4, false}}) {
    bool present = r.Find(s.key, s.required) != nullptr;
    *s.dst = r.Floats(s.key, s.required);
    // A missing optional stream stays empty and is not checked; one that is present must cover all
    // vertices and frames.
    if (present) r.ExpectLen(s.key, s.dst->size(), static_cast<uint64_t>(s.comp), vf, "per vertex and frame");
  }
  if (r.Find("tex_attr_cnt", false)) v.tex_attr_cnt = r.Count("tex_attr_cnt");
  v.tex_coord_array = r.Floats("tex_coord_array", v.tex_attr_cnt > 0);
  // Also runs when no sets are declared, and then coordinates without a set count fail. 10
  // vertices, 2 frames and 1 set need 40 floats.
  r.ExpectLen("tex_coord_array", v.tex_coord_array.size(), 2 * vf, static_cast<uint64_t>(v.tex_attr_cnt),
              "2 x vert_cnt x frm_cnt x tex_attr_cnt");
}

// collision primitives: a data list and a family index list each
void ReadPrims(Reader& r, qel_CRtLoadVariant& v) {
  // Needs v.families filled, so ReadFamilies has to run first.
  const int family_cnt = static_cast<int>(v.families.size());
  std::vector<int> aFam = r.Ints("prim_sphere_family_idx_array", false);
  std::vector<float> a = r.Floats("prim_sphere_center_radius_array", false);
  // The number of family indices defines the number of spheres, and the data list must fit it. The
  // check comes before the loop because the loop reads four floats per sphere unchecked.
  r.ExpectLen("prim_sphere_center_radius_array", a.size(), 4, aFam.size(), "4 per sphere");
  for (size_t i = 0; i < aFam.size(); ++i) {
    qel_CRtLoadSphere& s = v.spheres.emplace_back();
    r.ExpectRange("prim_sphere_family_idx_array", s.family_idx = aFam[i], 0, family_cnt);
    CopyN(s.center, &a[4 * i], 3);
    s.radius = a[4 * i + 3];
  }
  aFam = r.Ints("prim_capsule_family_idx_array", false);
  a = r.Floats("prim_capsule_start_end_radius_array", false);
  r.ExpectLen("prim_capsule_start_end_radius_array", a.size(), 7, aFam.size(), "7 per capsule");
  for (size_t i = 0; i < aFam.size(); ++i) {
    qel_CRtLoadCapsule& c = v.capsules.emplace_back();
    r.ExpectRange("prim_capsule_family_idx_array", c.family_idx = aFam[i], 0, family_cnt);
    CopyN(c.start, &a[7 * i], 3);
    CopyN(c.end, &a[7 * i + 3], 3);
    c.radius = a[7 * i + 6];
  }
  // each box is its family index (an int) and ten floats
  aFam = r.Ints("prim_box_family_idx_array", false);
  const char* kBoxKey = "prim_box_center_quad_locextend_array";
  Entry* box = r.Find(kBoxKey, false);
  std::string want;
  // Eleven letters per box: one int, then ten floats. Comparing the whole pattern checks type,
  // order and count together, and unlike Floats it does not accept an int such as 1 where a float
  // is due.
  for (size_t i = 0; i < aFam.size(); ++i) want += "iffffffffff";
  if ((box ? box->types : std::string()) != want)
    r.Fail(box, std::string("\"") + kBoxKey + "\" is not an int and ten floats per box");
  for (size_t i = 0; i < aFam.size(); ++i) {
    qel_CRtLoadBox& b = v.boxes.emplace_back();
    r.ExpectRange("prim_box_family_idx_array", b.family_idx = aFam[i], 0, family_cnt);
    if (box->ints[i] != b.family_idx) r.Fail(box, "a box's family index differs from \"prim_box_family_idx_array\"");
    // The int of each box sits in ints, so floats holds ten per box without gaps: box 1 starts at
    // floats[10].
    CopyN(b.center, &box->floats[10 * i], 3);
    CopyN(b.quat, &box->floats[10 * i + 3], 4);
    CopyN(b.locextend, &box->floats[10 * i + 7], 3);
  }
}

}  // namespace

// The text reads "file:3:7: reason" with a place and "file: reason" without one; the parts are
// kept separately as well.
qel_CRtLoadError::qel_CRtLoadError(const std::string& file, const std::string& place, const std::string& reason)
    : std::runtime_error(file + ":" + (place.empty() ? "" : place + ":") + " " + reason),
      m_File(file),
      m_Place(place),
      m_Reason(reason) {}

std::string RtVariantPathOf(const std::string& model_path, int idx) {
  // the suffix runs from the last '.' that follows the last '/'
  size_t dot = model_path.rfind('.');
  size_t slash = model_path.rfind('/');
  // A dot in a directory name is no suffix, so the index then goes at the end: "a.b/grid" with 2
  // gives "a.b/grid$2", while "a/grid.rt" gives "a/grid$2.rt".
  if (dot == std::string::npos || (slash != std::string::npos && slash > dot)) dot = model_path.size();
  return model_path.substr(0, dot) + "$" + std::to_string(idx) + model_path.substr(dot);
}

// bone_cnt and tex_name_cnt come from the model that owns the variant and bound its bone and
// texture indices. A negative count turns that upper limit off, see ExpectRange.
qel_CRtLoadVariant LoadRtVariant(const std::string& path, int bone_cnt, int tex_name_cnt) {
  return LoadRtVariantBytes(path, ReadFileBytes(path), bone_cnt, tex_name_cnt);
}

qel_CRtLoadVariant LoadRtVariantBytes(const std::string& name, std::string bytes, int bone_cnt, int tex_name_cnt) {
  // src and top are declared before the Reader and live until the return, as the Reader only
  // refers to them. The arrays in v are moved or copied out and stay valid afterwards.
  const Source src(name, std::move(bytes));
  Chunk top = ParseSource(src);
  Reader r(src, DataOf(src, top, kVariantFormat));
  qel_CRtLoadVariant v;
  v.vert_cnt = r.Count("vert_cnt");
  v.vert_ess_cnt = r.Count("vert_ess_cnt");
  v.idx_cnt = r.Count("idx_cnt");
  v.idx_ess_cnt = r.Count("idx_ess_cnt");
  if (v.vert_ess_cnt > v.vert_cnt || v.idx_ess_cnt > v.idx_cnt || v.idx_cnt % 3 || v.idx_ess_cnt % 3)
    r.Fail(nullptr, "inconsistent vertex or index counts");
  // The presence of this key alone decides whether the variant has bones; a count of 0 still means
  // that it has. It must be set before ReadPacketRanges, which reads it.
  v.has_bones = r.Find("bone_idx_cnt", false) != nullptr;
  if (v.has_bones) {
    v.bone_idx_cnt = r.Count("bone_idx_cnt");
    v.bone_idx_ess_cnt = r.Count("bone_idx_ess_cnt");
  }
  v.closed = r.Bool("closed");
  v.sealed = r.Bool("sealed");
  v.caulked = r.Bool("caulked");
  v.could_more_prim = r.Bool("could_more_prim");
  v.tex_layer_cnt = r.Count("tex_layer_cnt");
  // Keep this order: families need the packets, indices and bones need the checked packet ranges,
  // and primitives need the families. tex_layer_cnt must be read before ReadFamilies.
  ReadPacketRanges(r, v);
  ReadFamilies(r, v, tex_name_cnt);
  ReadIndices(r, v);
  ReadBones(r, v, bone_cnt);
  ReadStreams(r, v);
  ReadPrims(r, v);
  return v;
}

// Reads the model file alone and leaves the variants empty; LoadRtModel is the call that loads
// them too.
qel_CRtLoadModel LoadRtModelFile(const std::string& path) { return LoadRtModelBytes(path, ReadFileBytes(path)); }

qel_CRtLoadModel LoadRtModelBytes(const std::string& name, std::string bytes) {
  const Source src(name, std::move(bytes));
  Chunk top = ParseSource(src);
  Chunk& data = DataOf(src, top, kModelFormat);
  Reader r(src, data);
  qel_CRtLoadModel m;
  m.name = r.Str("name");
  m.source = r.Str("source", false);
  // The entry may be left out, and m.range then keeps its initial value; if present it must hold
  // exactly two numbers.
  if (r.Find("range", false)) {
    std::vector<float> range = r.Floats("range");
    r.ExpectLen("range", range.size(), 1, 2, "start and end");
    CopyN(m.range, range.data(), 2);
  }
  std::vector<float> bound = r.Floats("bound");
  r.ExpectLen("bound", bound.size(), 1, 6, "center and half extent");
  CopyN(m.bound, bound.data(), 6);
  const int bone_cnt = r.Count("bone_cnt");
  m.bone_name_array = r.Strs("bone_name_array");
  // The stated count must match the names, which lets LoadRtModel use the size of the name list as
  // the bone count.
  r.ExpectLen("bone_name_array", m.bone_name_array.size(), 1, static_cast<uint64_t>(bone_cnt), "bone_cnt");
  m.bone_transf_array = r.Floats("bone_transf_array");
  r.ExpectLen("bone_transf_array", m.bone_transf_array.size(), 7, static_cast<uint64_t>(bone_cnt), "7 x bone_cnt");
  m.tex_name_array = r.Strs("tex_name_array");
  m.variant_cnt = r.Count("variant_cnt");
  Entry* desc = r.Find("variantdesc_array", true);
  // An empty list passes, so a model may have no descriptors.
  if (desc->types.find_first_not_of('c') != std::string::npos)
    r.Fail(desc, "\"variantdesc_array\" holds a value that is not a chunk");
  for (Chunk& chunk : desc->chunks) {
    // A Reader of its own for each descriptor, so a missing key is reported at that chunk and not
    // at the data chunk.
    Reader d(src, chunk);
    qel_CRtLoadVariantDesc& vd = m.variantdesc_array.emplace_back();
    vd.usage = d.Str("usage");
    vd.prec = d.Float("prec");
    std::vector<int> idx = d.Ints("variant_idx");
    if (idx.size() != 1) d.Fail(d.Find("variant_idx", false), "\"variant_idx\" is not one int");
    // Several descriptors may name the same variant. With a variant_cnt of 0 any descriptor fails
    // here.
    d.ExpectRange("variant_idx", vd.variant_idx = idx[0], 0, m.variant_cnt);
  }
  return m;
}

qel_CRtLoadModel LoadRtModel(const std::string& path) {
  // The model has to come first, since its name lists give the limits for the variants. An error
  // in any variant file is thrown on, so the caller gets a complete model or none.
  qel_CRtLoadModel m = LoadRtModelFile(path);
  const int bone_cnt = static_cast<int>(m.bone_name_array.size());
  const int tex_name_cnt = static_cast<int>(m.tex_name_array.size());
  // one file per variant; nothing is reserved from the count, a missing file ends the loop
  for (int i = 0; i < m.variant_cnt; ++i)
    m.variants.push_back(LoadRtVariant(RtVariantPathOf(path, i), bone_cnt, tex_name_cnt));
  return m;
}
