// Chunk files: the writer of the text encoding.
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "util/snk/util_snk_internal.h"

namespace {

// output reaches the stream in blocks of about this size
constexpr size_t kBlock = 1 << 16;
// a line of values wraps after this many values or once it is this wide
constexpr int kLineVals = 16;
// The width is tested before a value starts, so a value begun at column 99 still runs past 100;
// nothing is broken in the middle.
constexpr size_t kLineWidth = 100;
// room for a blank and the longest number text
constexpr size_t kNumRoom = 48;
// string bytes escaped per step (each takes at most four output bytes)
constexpr size_t kStrStep = 1024;

// Turns the writer calls into indented text, gathered in m_Buf and handed to the stream when space
// runs out or in Finish. Finish must therefore end the sequence, as nothing else flushes the last
// bytes. m_InEntry enforces the order: a value or chunk needs an open entry, and a chunk's content
// starts with a key again.
class TextWrite final : public qel_CUtilSnkSeqWrite {
 public:
  TextWrite(qel_CUtilMsgHandler* handler, const qel_CUtilStr& name, qel_CUtilOutStream* stream)
      : m_Handler(handler), m_Stream(stream), m_Name(name), m_Buf(kBlock + kBlock / 4) {}

  void BeginEntry(qel_CUtilCoStr key) override {
    Usable();
    // A missing EndEntry is tolerated here: the next key closes the entry before it.
    if (m_InEntry) EndEntry();
    std::string_view k(key.GetChars());
    if (!qel_SnkIsKey(k)) {
      Fail(qel_kSnkCodeBadKey, "Expected a key (a name), found '" + qel_SnkQuote(k.data(), k.size()).GetStd() + "'.");
    }
    // Each key but the very first starts a new line, so the output has no blank line at its top.
    if (m_Written) NewLine(m_Depth);
    char* p = Room(k.size() + 1);
    std::memcpy(p, k.data(), k.size());
    p[k.size()] = ':';
    Wrote(k.size() + 1);
    m_LineVals = 0;
    m_InEntry = true;
    // Tells EndChunk to put the closing brace on its own line; the top level has no element in
    // m_ChunkHasEntry.
    if (m_Depth > 0) m_ChunkHasEntry.back() = true;
  }

  void EndEntry() override {
    Usable();
    m_InEntry = false;
  }

  void WriteInt(int value) override {
    char* p = ValueRoom(kNumRoom);
    char* q = std::to_chars(p, p + kNumRoom, value).ptr;
    // ValueRoom may have advanced m_Len for the blank, so the length is measured from the current
    // end of the buffer, not from before the call.
    Wrote(static_cast<size_t>(q - m_Buf.data()) - m_Len);
  }

  void WriteFloat(float value) override { PutFloat(value); }

  void WriteStr(qel_CUtilCoStr value) override {
    const char* s = value.GetChars();
    size_t n = std::strlen(s);
    char* p = ValueRoom(1);
    *p = '"';
    Wrote(1);
    // Stepwise escaping keeps each request at 4096 bytes or less, so a long string never makes the
    // buffer grow. Wrapping is decided only before the opening quote.
    for (size_t i = 0; i < n; i += kStrStep) PutEscaped(s + i, n - i < kStrStep ? n - i : kStrStep);
    *Room(1) = '"';
    Wrote(1);
  }

  void BeginChunk() override {
    NeedEntry();
    if (m_Depth + 1 > qel_SNK_MAX_DEPTH) {
      Fail(qel_kSnkCodeTooDeep, "Expected at most 256 nested chunks, found deeper nesting.");
    }
    char* p = Room(2);
    size_t n = 0;
    if (!m_AtLineStart) p[n++] = ' ';
    p[n++] = '{';
    Wrote(n);
    // A brace never wraps the line itself but counts towards kLineVals for the scalars after it.
    ++m_LineVals;
    ++m_Depth;
    m_InEntry = false;
    m_ChunkHasEntry.push_back(false);
  }

  void EndChunk() override {
    Usable();
    if (m_Depth == 0) Fail(qel_kSnkCodeMisuse, "Expected an open chunk to end, found the top level.");
    m_InEntry = false;
    bool had = m_ChunkHasEntry.back();
    m_ChunkHasEntry.pop_back();
    --m_Depth;
    // A chunk without entries closes on the same line as "{}"; otherwise the brace lines up with
    // the indent of the outer level's keys.
    if (had) NewLine(m_Depth);
    *Room(1) = '}';
    Wrote(1);
    ++m_LineVals;
    // The entry that holds the chunk is open again, so more values may follow the brace.
    m_InEntry = true;
  }

  void WriteEntryInt(qel_CUtilCoStr key, int value) override {
    BeginEntry(key);
    WriteInt(value);
    EndEntry();
  }

  void WriteEntryFloat(qel_CUtilCoStr key, float value) override {
    BeginEntry(key);
    WriteFloat(value);
    EndEntry();
  }

  void WriteEntryStr(qel_CUtilCoStr key, qel_CUtilCoStr value) override {
    BeginEntry(key);
    WriteStr(value);
    EndEntry();
  }

  void Finish() override {
    // A repeated Finish does nothing, whereas the other calls fail once the writer is finished.
    if (m_Finished) return;
    while (m_Depth > 0) EndChunk();
    m_InEntry = false;
    if (m_Written) {
      *Room(1) = '\n';
      Wrote(1);
    }
    Flush();
    // Set last, because EndChunk above calls Usable and would fail if the flag were already set.
    m_Finished = true;
  }

  void WriteIntArray(const int* values, int cnt) override {
    for (int i = 0; i < cnt; ++i) WriteInt(values[i]);
  }

  void WriteFloatArray(const float* values, int cnt) override {
    for (int i = 0; i < cnt; ++i) PutFloat(values[i]);
  }

 private:
  [[noreturn]] void Fail(const char* code, const std::string& text) {
    qel_SnkFail(m_Handler.Get(), code, m_Name, text);
  }

  void Usable() {
    if (m_Finished) Fail(qel_kSnkCodeMisuse, "Expected an unfinished writer, found one already finished.");
  }

  void NeedEntry() {
    Usable();
    if (!m_InEntry) Fail(qel_kSnkCodeMisuse, "Expected an open entry for the value, found none.");
  }

  void Flush() {
    if (m_Len == 0) return;
    m_Stream->Write(m_Buf.data(), m_Len);
    m_Len = 0;
  }

  // n writable bytes at the end of the buffer, flushing first when they do not fit
  inline char* Room(size_t n) {
    // The returned pointer holds only until the next call of Room, which may flush or reallocate.
    // After a flush m_Len is 0, so growing has no pending bytes to keep.
    if (m_Len + n > m_Buf.size()) {
      Flush();
      if (n > m_Buf.size()) m_Buf.resize(n);
    }
    return m_Buf.data() + m_Len;
  }

  inline void Wrote(size_t n) {
    m_Len += n;
    m_Col += n;
    m_AtLineStart = false;
    m_Written = true;
  }

  // Does its own counting instead of calling Wrote, which would clear m_AtLineStart. With indent 2
  // it writes 5 bytes, the line break and four blanks, and leaves m_Col at 4.
  void NewLine(int indent) {
    size_t n = 1 + 2 * static_cast<size_t>(indent);
    char* p = Room(n);
    p[0] = '\n';
    std::memset(p + 1, ' ', n - 1);
    m_Len += n;
    m_Col = n - 1;
    m_LineVals = 0;
    m_AtLineStart = true;
  }

  // Starts a scalar value: wraps a full line, then gives room for the blank before the
  // value (already written) and n bytes of it.
  inline char* ValueRoom(size_t n) {
    NeedEntry();
    // After 16 values the 17th starts a new line, one level deeper than the entry's key. A key
    // that already reaches column 100 pushes even its first value down.
    if (m_LineVals >= kLineVals || m_Col >= kLineWidth) NewLine(m_Depth + 1);
    char* p = Room(n + 1);
    ++m_LineVals;
    if (m_AtLineStart) return p;
    *p = ' ';
    ++m_Len;
    ++m_Col;
    return p + 1;
  }

  // the shortest text that reads back to the same float, always with '.' or an exponent
  inline void PutFloat(float value) {
    char* p = ValueRoom(kNumRoom);
    char* q;
    if (std::isnan(value)) {
      // Written by hand so that the sign and payload of a NaN leave no trace in the text.
      std::memcpy(p, "nan", 3);
      q = p + 3;
    } else {
      q = std::to_chars(p, p + kNumRoom, value).ptr;
      if (!std::isinf(value)) {
        bool plain = true;
        for (char* r = p; r < q; ++r) {
          if (*r == '.' || *r == 'e') {
            plain = false;
            break;
          }
        }
        // Keeps a whole float distinct from an int: 3 becomes "3.0" and negative zero "-0.0",
        // while 1e+20 has an exponent and stays as it is.
        if (plain) {
          q[0] = '.';
          q[1] = '0';
          q += 2;
        }
      }
    }
    Wrote(static_cast<size_t>(q - m_Buf.data()) - m_Len);
  }

  void PutEscaped(const char* s, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    char* p = Room(4 * n);
    char* q = p;
    for (size_t i = 0; i < n; ++i) {
      // Unsigned, so bytes from 0x80 up do not compare as negative and pass through unchanged;
      // byte 0x1b becomes \x1b.
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\') {
        *q++ = '\\';
        *q++ = static_cast<char>(c);
      } else if (c == '\n') {
        *q++ = '\\';
        *q++ = 'n';
      } else if (c == '\r') {
        *q++ = '\\';
        *q++ = 'r';
      } else if (c == '\t') {
        *q++ = '\\';
        *q++ = 't';
      } else if (c < 0x20 || c == 0x7f) {
        *q++ = '\\';
        *q++ = 'x';
        *q++ = kHex[c >> 4];
        *q++ = kHex[c & 15];
      } else {
        *q++ = static_cast<char>(c);
      }
    }
    Wrote(static_cast<size_t>(q - p));
  }

  qel_CUtilPtr<qel_CUtilMsgHandler> m_Handler;
  qel_CUtilPtr<qel_CUtilOutStream> m_Stream;
  qel_CUtilStr m_Name;
  std::vector<char> m_Buf;
  size_t m_Len = 0;
  // Counted in bytes since the last line break; a flush does not reset it.
  size_t m_Col = 0;
  int m_LineVals = 0;
  int m_Depth = 0;
  bool m_InEntry = false;
  bool m_AtLineStart = true;
  // Stays true after a flush, unlike a test of m_Len, so Finish can tell empty output from flushed
  // output.
  bool m_Written = false;
  bool m_Finished = false;
  // One element per open chunk, so its size always matches m_Depth.
  std::vector<bool> m_ChunkHasEntry;
};

}  // namespace

qel_CUtilPtr<qel_CUtilSnkSeqWrite> qel_SnkCreateTextWrite(qel_CUtilMsgHandler* handler, const qel_CUtilStr& name,
                                                          qel_CUtilOutStream* stream) {
  return qel_MakePtr<TextWrite>(handler, name, stream);
}
