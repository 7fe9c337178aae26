// Chunk files: the sequential reader of the binary encoding.
#include <bit>
#include <cassert>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "util/snk/util_snk_internal.h"

namespace {

// smallest encoded size of an entry (key length, run count) and of a chunk value
// (body length, entry count)
constexpr uint64_t kMinEntryBytes = 8;
constexpr uint64_t kMinChunkBytes = 8;
constexpr uint64_t kRunHeadBytes = 5;
// The magic and the length word of the top-level chunk. The constructor requires the stream to
// hold exactly this many bytes plus that length.
constexpr uint64_t kHeadBytes = sizeof qel_kSnkMagic + 4;

// Words are little-endian in the file and stand at any offset, since keys and strings are not
// padded. The memcpy allows an unaligned address, and big-endian hosts swap the bytes.
inline uint32_t LoadU32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) {
    v = (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
  }
  return v;
}

// The least a value of the type can take: exact for numbers, a lower bound for strings (an empty
// one is just its length word) and chunks.
uint64_t MinValueBytes(uint8_t type) { return type == qel_SNK_RUN_CHUNK ? kMinChunkBytes : 4; }

const char* RunName(uint8_t type) {
  switch (type) {
    case qel_SNK_RUN_INT: return "an int value";
    case qel_SNK_RUN_FLOAT: return "a float value";
    case qel_SNK_RUN_STR: return "a string";
    default: return "a chunk";
  }
}

// Works directly on the stream's bytes with one cursor, m_Pos, and a stack of open levels. Every
// length and count is checked against the innermost level before it is used, so the cursor stays
// within that level's end. Rest, an unsigned difference, depends on this.
class BinRead final : public qel_CUtilSnkSeqRead, public qel_CUtilSnkWordLender {
 public:
  BinRead(qel_CUtilMsgHandler* handler, const qel_CUtilStr& name, qel_CUtilInStream* stream)
      : m_Handler(handler), m_Stream(stream), m_Name(name), m_Data(stream->GetData()), m_Size(stream->GetSize()) {
    // The magic is stepped over without being compared, so the stream must already be known to
    // begin with it.
    m_Pos = sizeof qel_kSnkMagic;
    Level top;
    top.end = m_Size;
    // The level has to be on the stack before the first U32, which measures the room left against
    // the innermost level.
    m_LevelArray.push_back(top);
    uint64_t len = U32("the length of the top-level chunk");
    // The length is held in 64 bits, so adding the head size to a length near the 32-bit limit
    // does not wrap.
    if (len + kHeadBytes > m_Size) {
      Fail(sizeof qel_kSnkMagic, qel_kSnkCodeTruncated,
           "Expected " + std::to_string(len) + " bytes of content, found " + std::to_string(m_Size - kHeadBytes) + ".");
    }
    if (len + kHeadBytes < m_Size) {
      Fail(sizeof qel_kSnkMagic, qel_kSnkCodeSyntax,
           "Expected the end of the file after " + std::to_string(len) + " bytes of content, found " +
               std::to_string(m_Size - kHeadBytes - len) + " more bytes.");
    }
    m_LevelArray.back().entry_rest = EntryCnt();
  }

  int GetRestEntryCnt() override {
    if (m_Finished) return 0;
    uint32_t n = Back().entry_rest;
    return n > static_cast<uint32_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                      : static_cast<int>(n);
  }

  // An entry still open is ended first, so a caller may go from key to key without calling
  // EndEntry.
  qel_CUtilStr ReadKey() override {
    Level& lv = Back();
    if (lv.in_entry) SkipEntryRest();
    if (m_Finished || lv.entry_rest == 0) {
      Fail(m_Pos, qel_kSnkCodePastEnd, std::string("Expected a key, found the end of the ") + LevelName() + ".");
    }
    size_t at = m_Pos;
    uint64_t len = U32("the length of a key");
    // The 4 extra bytes are the run count that must follow the key. With 10 bytes left, a key of 6
    // passes and one of 7 fails.
    if (len + 4 > Rest()) {
      Fail(at, qel_kSnkCodeBadCount,
           "Expected a key of at most " + std::to_string(Rest() < 4 ? 0 : Rest() - 4) + " bytes, found a length of " +
               std::to_string(len) + ".");
    }
    std::string_view key(reinterpret_cast<const char*>(m_Data + m_Pos), len);
    if (!qel_SnkIsKey(key)) {
      Fail(m_Pos, qel_kSnkCodeSyntax, "Expected a key (a name), found '" + qel_SnkQuote(key.data(), len).GetStd() + "'.");
    }
    m_Pos += len;
    at = m_Pos;
    uint64_t runs = U32("the run count of an entry");
    // Each run needs at least its 5-byte header, so 12 bytes left allow at most 2 runs.
    if (runs * kRunHeadBytes > Rest()) {
      Fail(at, qel_kSnkCodeBadCount,
           "Expected at most " + std::to_string(Rest() / kRunHeadBytes) + " value runs in the rest of the " +
               LevelName() + ", found a count of " + std::to_string(runs) + ".");
    }
    --lv.entry_rest;
    lv.in_entry = true;
    lv.run_rest = static_cast<uint32_t>(runs);
    // Cleared so that the first run may have the same type as the last run of the previous entry;
    // only neighbours within one entry must differ.
    lv.run_type = 0;
    lv.val_rest = 0;
    lv.float_rest = -1;
    return qel_CUtilStr(key);
  }

  void EndEntry() override {
    if (Back().in_entry) SkipEntryRest();
  }

  int GetRestIntCnt() override { return RestOf(qel_SNK_RUN_INT); }

  // Counts across neighbouring int and float runs by looking ahead at their headers. With runs of
  // 2 ints, 3 floats and 1 string, n starts at 2, becomes 5 at the float header, and the string
  // header ends the loop. The cursor moves at most over the first header, through Run.
  int GetRestFloatCnt() override {
    Level& lv = Back();
    if (!lv.in_entry || m_Finished) return 0;
    if (lv.float_rest >= 0) return lv.float_rest;
    uint8_t t = Run();
    if (t != qel_SNK_RUN_INT && t != qel_SNK_RUN_FLOAT) return lv.float_rest = 0;
    // the numeric runs that follow belong to the count too; a bad header ends it
    uint64_t n = lv.val_rest;
    uint64_t q = m_Pos + uint64_t{lv.val_rest} * 4;
    for (uint32_t runs = lv.run_rest; runs > 0 && q + kRunHeadBytes <= lv.end; --runs) {
      uint8_t type = m_Data[q];
      uint64_t cnt = LoadU32(m_Data + q + 1);
      // These are the conditions under which Run would fail or a number read would not fit.
      // Stopping here raises nothing: the values counted so far stay readable, and a bad header is
      // reported when reading reaches it.
      if ((type != qel_SNK_RUN_INT && type != qel_SNK_RUN_FLOAT) || type == t || cnt == 0 ||
          cnt * 4 > lv.end - q - kRunHeadBytes) {
        break;
      }
      n += cnt;
      q += kRunHeadBytes + cnt * 4;
      t = type;
    }
    lv.float_rest = n > static_cast<uint64_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                               : static_cast<int>(n);
    return lv.float_rest;
  }

  int GetRestFloatOnlyCnt() override { return RestOf(qel_SNK_RUN_FLOAT); }
  int GetRestStrCnt() override { return RestOf(qel_SNK_RUN_STR); }
  int GetRestChunkCnt() override { return RestOf(qel_SNK_RUN_CHUNK); }

  int ReadInt() override { return ReadIntOne(); }
  float ReadFloat() override { return ReadFloatOne(); }

  // Expect comes first because it may consume a run header; only then does the cursor stand on the
  // string's length.
  qel_CUtilStr ReadStr() override {
    Expect(qel_SNK_RUN_STR, "a string");
    Level& lv = Back();
    size_t at = m_Pos;
    uint64_t len = U32("the length of a string");
    if (len > Rest()) {
      Fail(at, qel_kSnkCodeBadCount,
           "Expected a string of at most " + std::to_string(Rest()) + " bytes, found a length of " +
               std::to_string(len) + ".");
    }
    const char* p = reinterpret_cast<const char*>(m_Data + m_Pos);
    // The binary writer measures strings with strlen, so it never produces a zero byte inside one.
    // The failure names the offset of that byte, not of the string.
    if (const void* z = std::memchr(p, 0, len)) {
      Fail(m_Pos + static_cast<size_t>(static_cast<const char*>(z) - p), qel_kSnkCodeSyntax,
           "Expected a string byte, found a zero byte.");
    }
    m_Pos += len;
    --lv.val_rest;
    // The cached count was for a position before a string. The next run may be numeric, so the
    // count has to be worked out again.
    lv.float_rest = -1;
    return qel_CUtilStr(p, len);
  }

  void BeginChunk() override {
    Expect(qel_SNK_RUN_CHUNK, "a chunk");
    if (Depth() + 1 > qel_SNK_MAX_DEPTH) {
      Fail(m_Pos, qel_kSnkCodeTooDeep, "Expected at most 256 nested chunks, found deeper nesting.");
    }
    Level& lv = Back();
    size_t at = m_Pos;
    uint64_t len = U32("the length of a chunk");
    // A body begins with its entry count, so even an empty chunk has a length of 4.
    if (len > Rest() || len < 4) {
      Fail(at, qel_kSnkCodeBadCount,
           "Expected a chunk of 4 to " + std::to_string(Rest()) + " bytes, found a length of " + std::to_string(len) +
               ".");
    }
    // The enclosing level is updated before the push, which may move the array and leave lv
    // dangling. It then already counts this chunk as read when EndChunk returns to it.
    --lv.val_rest;
    lv.float_rest = -1;
    Level child;
    child.end = m_Pos + len;
    m_LevelArray.push_back(child);
    // Read after the push, so that the count is checked against the child's end and not the
    // enclosing one's.
    m_LevelArray.back().entry_rest = EntryCnt();
  }

  void EndChunk() override {
    if (Depth() == 0) Fail(m_Pos, qel_kSnkCodeMisuse, "Expected an open chunk to end, found the top level.");
    LeaveLevel();
    m_LevelArray.pop_back();
  }

  // Chunks still open are closed from the inside out. The top level stays on the stack, because
  // later calls still look at it; m_Finished makes the counts 0 and the reads fail. A second call
  // does nothing.
  void Finish() override {
    if (m_Finished) return;
    while (Depth() > 0) EndChunk();
    LeaveLevel();
    m_Finished = true;
  }

  qel_CUtilStr GetPlace() override { return PlaceOf(m_Pos); }

  // Two int runs never follow each other in an entry, so a cnt beyond the current run fails on the
  // second pass. Asking for 5 from a run of 3 fills 3 values and then throws.
  void ReadIntArray(int* values, int cnt) override {
    while (cnt > 0) {
      Expect(qel_SNK_RUN_INT, "an int value");
      Level& lv = Back();
      uint32_t n = lv.val_rest < static_cast<uint32_t>(cnt) ? lv.val_rest : static_cast<uint32_t>(cnt);
      CopyWords(values, n);
      Took(lv, n);
      values += n;
      cnt -= static_cast<int>(n);
    }
  }

  // The copy takes over the cursor and the level stack and shares the stream's bytes, so
  // afterwards neither reader moves the other.
  qel_CUtilPtr<qel_CUtilSnkSeqRead> Fork() const override { return qel_MakePtr<BinRead>(*this); }
  uint64_t GetRestByteCnt() const override { return m_LevelArray.back().end - m_Pos; }
  uint64_t GetByteOffset() const override { return m_Pos; }

  // Hands out the file's own bytes without copying: little-endian words, possibly unaligned. The
  // type must be one of the two number runs, and cnt must lie between 1 and what is left of the
  // current run, which only the assert checks. The caller keeps owner for as long as it uses the
  // pointer.
  const unsigned char* LendWords(uint8_t type, int cnt, qel_CUtilPtr<qel_CUtilPtrBase>& owner) override {
    Expect(type, RunName(type));
    Level& lv = Back();
    assert(cnt > 0 && static_cast<uint32_t>(cnt) <= lv.val_rest);
    const unsigned char* p = m_Data + m_Pos;
    m_Pos += size_t(static_cast<uint32_t>(cnt)) * 4;
    Took(lv, static_cast<uint32_t>(cnt));
    owner = m_Stream;
    return p;
  }

  // Each pass takes one run, so ints and floats may mix: for 5 values from 2 ints and 3 floats,
  // the first pass converts 2 and the second copies 3.
  void ReadFloatArray(float* values, int cnt) override {
    while (cnt > 0) {
      uint8_t t = Expect(0, "a float value");
      Level& lv = Back();
      uint32_t n = lv.val_rest < static_cast<uint32_t>(cnt) ? lv.val_rest : static_cast<uint32_t>(cnt);
      if (t == qel_SNK_RUN_FLOAT) {
        CopyWords(values, n);
      } else {
        for (uint32_t i = 0; i < n; ++i) {
          // The cast to a signed int comes before the conversion, so the word 0xffffffff becomes
          // -1 and not about 4.29e9.
          values[i] = static_cast<float>(static_cast<int32_t>(LoadU32(m_Data + m_Pos + size_t{i} * 4)));
        }
        m_Pos += size_t{n} * 4;
      }
      Took(lv, n);
      values += n;
      cnt -= static_cast<int>(n);
    }
  }

 private:
  // The reading state of one open chunk, or of the file at the bottom of the stack. An enclosing
  // level keeps its state while a child is read, so popping the child resumes it.
  struct Level {
    size_t end = 0;          // end of the chunk's body
    uint32_t entry_rest = 0;  // entries not yet begun
    bool in_entry = false;
    uint32_t run_rest = 0;  // runs of the current entry not yet begun
    uint8_t run_type = 0;   // type of the current run, 0 before the first
    uint32_t val_rest = 0;  // values left in the current run
    int float_rest = -1;    // cached GetRestFloatCnt, -1 when not known
  };

  Level& Back() { return m_LevelArray.back(); }
  int Depth() const { return static_cast<int>(m_LevelArray.size()) - 1; }
  uint64_t Rest() const { return m_LevelArray.back().end - m_Pos; }
  const char* LevelName() const { return m_LevelArray.size() > 1 ? "chunk" : "file"; }

  qel_CUtilStr PlaceOf(size_t pos) const { return qel_CUtilStr(m_Name.GetStd() + ":@" + std::to_string(pos)); }

  // Value-returning methods such as Expect end in this call, so qel_SnkFail must not return.
  [[noreturn]] void Fail(size_t pos, const char* code, const std::string& text) {
    qel_SnkFail(m_Handler.Get(), code, PlaceOf(pos), text);
  }

  // The limit is the innermost chunk's end, not the file's, so a damaged chunk cannot take a word
  // from the bytes that follow it.
  uint32_t U32(const char* what) {
    if (Rest() < 4) {
      Fail(m_Pos, qel_kSnkCodeTruncated,
           std::string("Expected ") + what + " (4 bytes), found the end of the " + LevelName() + ".");
    }
    uint32_t v = LoadU32(m_Data + m_Pos);
    m_Pos += 4;
    return v;
  }

  // reads the entry count of a chunk body that starts at the cursor
  uint32_t EntryCnt() {
    size_t at = m_Pos;
    uint64_t n = U32("the entry count of a chunk");
    // An entry takes at least 8 bytes, so 20 bytes left allow at most 2.
    if (n * kMinEntryBytes > Rest()) {
      Fail(at, qel_kSnkCodeBadCount,
           "Expected at most " + std::to_string(Rest() / kMinEntryBytes) + " entries in the rest of the " +
               LevelName() + ", found a count of " + std::to_string(n) + ".");
    }
    return static_cast<uint32_t>(n);
  }

  // The type of the run the next value belongs to, reading its header when the current
  // run is used up; 0 when the entry has no more values.
  uint8_t Run() {
    Level& lv = Back();
    // Once a header is read, repeated calls return here without moving the cursor, so count
    // queries and reads may follow each other freely.
    if (lv.val_rest > 0) return lv.run_type;
    if (lv.run_rest == 0) return 0;
    size_t at = m_Pos;
    if (Rest() < kRunHeadBytes) {
      Fail(at, qel_kSnkCodeTruncated, std::string("Expected a value run (5 bytes), found the end of the ") +
                                          LevelName() + ".");
    }
    uint8_t type = m_Data[m_Pos];
    uint64_t cnt = LoadU32(m_Data + m_Pos + 1);
    if (type < qel_SNK_RUN_INT || type > qel_SNK_RUN_CHUNK) {
      Fail(at, qel_kSnkCodeSyntax, "Expected a run type 1 to 4, found " + std::to_string(type) + ".");
    }
    // The type of a used-up run is kept for this comparison. The bulk reads and GetRestIntCnt rely
    // on a run ending where its type ends.
    if (type == lv.run_type) {
      Fail(at, qel_kSnkCodeSyntax,
           std::string("Expected a run of another type than the one before, found a second run of ") +
               RunName(type) + "s.");
    }
    if (cnt == 0) Fail(at, qel_kSnkCodeSyntax, "Expected a run of at least one value, found an empty run.");
    m_Pos += kRunHeadBytes;
    // For numbers this proves that the whole run is present, so the reads that follow do no bounds
    // check of their own. Strings and chunks still have each length checked when they are reached.
    if (cnt * MinValueBytes(type) > Rest()) {
      Fail(at, qel_kSnkCodeBadCount,
           "Expected at most " + std::to_string(Rest() / MinValueBytes(type)) + " values in the rest of the " +
               LevelName() + ", found a count of " + std::to_string(cnt) + ".");
    }
    --lv.run_rest;
    lv.run_type = type;
    lv.val_rest = static_cast<uint32_t>(cnt);
    return type;
  }

  // Covers the current run only. It may read that run's header, and so can throw on a malformed
  // one.
  int RestOf(uint8_t type) {
    Level& lv = Back();
    if (!lv.in_entry || m_Finished) return 0;
    if (Run() != type) return 0;
    return lv.val_rest > static_cast<uint32_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                                : static_cast<int>(lv.val_rest);
  }

  // The run type for a read of the given type (0: int or float); fails otherwise.
  inline uint8_t Expect(uint8_t type, const char* expected) {
    Level& lv = Back();
    if (!lv.in_entry || m_Finished) {
      Fail(m_Pos, qel_kSnkCodePastEnd, std::string("Expected ") + expected + ", found no open entry.");
    }
    uint8_t t = Run();
    // type 0 asks for a number: the end of the entry (run type 0) is never one
    if (t == 0) Fail(m_Pos, qel_kSnkCodePastEnd, std::string("Expected ") + expected + ", found the end of the entry.");
    if (t == type || (type == 0 && (t == qel_SNK_RUN_INT || t == qel_SNK_RUN_FLOAT))) return t;
    Fail(m_Pos, qel_kSnkCodeWrongType, std::string("Expected ") + expected + ", found " + RunName(t) + ".");
  }

  inline void Took(Level& lv, uint32_t n) {
    lv.val_rest -= n;
    // A cache of -1 means unknown and has to stay so; only a known positive count goes down with
    // the values taken.
    if (lv.float_rest > 0) lv.float_rest -= static_cast<int>(n);
  }

  template <class T>
  void CopyWords(T* values, uint32_t n) {
    // T must be 4 bytes wide. The caller limits n to val_rest, which Run has checked against the
    // level's end.
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(values, m_Data + m_Pos, size_t{n} * 4);
    } else {
      for (uint32_t i = 0; i < n; ++i) values[i] = std::bit_cast<T>(LoadU32(m_Data + m_Pos + size_t{i} * 4));
    }
    m_Pos += size_t{n} * 4;
  }

  inline int ReadIntOne() {
    Expect(qel_SNK_RUN_INT, "an int value");
    Level& lv = Back();
    int v = static_cast<int32_t>(LoadU32(m_Data + m_Pos));
    m_Pos += 4;
    Took(lv, 1);
    return v;
  }

  inline float ReadFloatOne() {
    uint8_t t = Expect(0, "a float value");
    Level& lv = Back();
    uint32_t w = LoadU32(m_Data + m_Pos);
    m_Pos += 4;
    Took(lv, 1);
    return t == qel_SNK_RUN_FLOAT ? std::bit_cast<float>(w) : static_cast<float>(static_cast<int32_t>(w));
  }

  // Steps over the unread values of the current entry: numbers at once, strings and
  // chunks by their lengths (a chunk's content is not looked at).
  void SkipEntryRest() {
    Level& lv = Back();
    // Run headers are still checked while skipping. Each pass uses up its run, so the next call
    // reads the following header or returns 0.
    while (uint8_t t = Run()) {
      if (t == qel_SNK_RUN_INT || t == qel_SNK_RUN_FLOAT) {
        m_Pos += size_t{lv.val_rest} * 4;
        lv.val_rest = 0;
        continue;
      }
      while (lv.val_rest > 0) {
        size_t at = m_Pos;
        uint64_t len = U32(t == qel_SNK_RUN_STR ? "the length of a string" : "the length of a chunk");
        if (len > Rest()) {
          Fail(at, qel_kSnkCodeBadCount,
               std::string("Expected ") + RunName(t) + " of at most " + std::to_string(Rest()) +
                   " bytes, found a length of " + std::to_string(len) + ".");
        }
        m_Pos += len;
        --lv.val_rest;
      }
    }
    lv.in_entry = false;
    lv.float_rest = -1;
  }

  // Moves to the end of the current level. When every entry was read to its end, the
  // level must end right there; otherwise the unread rest is stepped over by the length.
  void LeaveLevel() {
    Level& lv = Back();
    // Decided from the counters alone, without reading another header. Leaving a chunk of 3
    // entries right after BeginChunk finds entry_rest at 3 and jumps to the end with its content
    // unchecked.
    bool read_all = lv.entry_rest == 0 && (!lv.in_entry || (lv.run_rest == 0 && lv.val_rest == 0));
    if (read_all && m_Pos != lv.end) {
      Fail(m_Pos, qel_kSnkCodeSyntax,
           std::string("Expected the end of the ") + LevelName() + " after its last entry, found " +
               std::to_string(lv.end - m_Pos) + " more bytes.");
    }
    m_Pos = lv.end;
  }

  qel_CUtilPtr<qel_CUtilMsgHandler> m_Handler;
  // Held because m_Data points into its bytes; LendWords passes it on as the owner.
  qel_CUtilPtr<qel_CUtilInStream> m_Stream;
  qel_CUtilStr m_Name;
  const unsigned char* m_Data;
  size_t m_Size;
  size_t m_Pos = 0;
  // The last element is the current level. It is never empty after construction, since EndChunk
  // refuses to pop the top level.
  std::vector<Level> m_LevelArray;
  bool m_Finished = false;
};

}  // namespace

qel_CUtilPtr<qel_CUtilSnkSeqRead> qel_SnkCreateBinRead(qel_CUtilMsgHandler* handler, const qel_CUtilStr& name,
                                                       qel_CUtilInStream* stream) {
  // The constructor already reads the head, so a wrong file length or entry count throws here and
  // no reader is returned.
  return qel_MakePtr<BinRead>(handler, name, stream);
}
