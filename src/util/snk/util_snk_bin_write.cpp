// Chunk files: the writer of the binary encoding, holding the file until Finish.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "util/cont/util_array.h"
#include "util/snk/util_snk_internal.h"

namespace {

// the byte blocks are sized by int, which also keeps every length and count within 32 bits
constexpr size_t kMaxBytes = static_cast<size_t>(std::numeric_limits<int>::max());

inline void StoreU32(unsigned char* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) {
    v = (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
  }
  std::memcpy(p, &v, 4);
}

// the first block of a file's bytes, and the most a block grows to (one bulk write
// may take a larger one); a block of 4 MiB or more comes in huge pages where it can
constexpr size_t kFirstBlockBytes = size_t(64) << 10;
constexpr size_t kMaxBlockBytes = size_t(64) << 20;

// bytes held before they go to a stream that takes patches (a large bulk write may hold more)
constexpr size_t kSpillBytes = size_t(8) << 20;

// The bytes written so far, in blocks that never move, so that a length or count written
// ahead of its content is patched in place and nothing is copied as the file grows; lent
// bytes stand between them by reference. New room is not cleared before it is written.
// Where the stream takes patches, the bytes so far may go to it (Spill): a later patch of
// them goes to the stream.
class ByteBuf {
 public:
  size_t size() const { return m_Size; }
  size_t spilled() const { return m_Spilled; }
  // n more contiguous bytes at the end, to be written by the caller
  inline unsigned char* Grow(size_t n) {
    if (m_Rest < n) NewBlock(n);
    unsigned char* p = m_Next;
    m_Next += n;
    m_Rest -= n;
    m_Size += n;
    return p;
  }
  // n bytes at the end that stay where they are, owned by owner until they are written
  void Lend(const unsigned char* p, size_t n, const qel_CUtilPtr<qel_CUtilPtrBase>& owner) {
    ClosePart();
    m_PartArray.push_back({p, n, m_Size});
    if (m_OwnerArray.empty() || m_OwnerArray.back().Get() != owner.Get()) m_OwnerArray.push_back(owner);
    m_Size += n;
    m_PartAtOff = m_Size;
  }
  // the 4 bytes at offset (written by Grow) set to v
  void PatchU32(qel_CUtilOutStream* stream, uint64_t base, size_t offset, uint32_t v) {
    unsigned char bytes[4];
    StoreU32(bytes, v);
    if (offset < m_Spilled) {
      stream->PatchAt(base + offset, bytes, 4);
    } else {
      std::memcpy(PtrAt(offset), bytes, 4);
    }
  }
  // the bytes not written yet, in order, part by part; the blocks but the last and the
  // lent parts go
  void Spill(qel_CUtilOutStream* stream) {
    ClosePart();
    for (const Part& part : m_PartArray) stream->Write(part.p, part.n);
    m_PartArray.clear();
    m_OwnerArray.clear();
    if (m_BlockArray.size() > 1) m_BlockArray.erase(m_BlockArray.begin(), m_BlockArray.end() - 1);
    m_Spilled = m_Size;
  }
  void Free() {
    m_PartArray.clear();
    m_BlockArray.clear();
    m_OwnerArray.clear();
    m_Next = m_PartAt = nullptr;
    m_Rest = m_Size = m_Spilled = m_PartAtOff = 0;
  }

 private:
  struct Part {
    const unsigned char* p;
    size_t n;
    size_t off;  // its offset in the file
  };

  // the bytes of the last block written since the last part
  void ClosePart() {
    if (m_Next != m_PartAt) m_PartArray.push_back({m_PartAt, static_cast<size_t>(m_Next - m_PartAt), m_PartAtOff});
    m_PartAt = m_Next;
    m_PartAtOff = m_Size;
  }

  // where a byte at offset (not spilled, not lent) is
  unsigned char* PtrAt(size_t offset) {
    if (offset >= m_PartAtOff) return m_PartAt + (offset - m_PartAtOff);
    auto it = std::upper_bound(m_PartArray.begin(), m_PartArray.end(), offset,
                               [](size_t off, const Part& part) { return off < part.off; });
    const Part& part = *(it - 1);
    return const_cast<unsigned char*>(part.p) + (offset - part.off);
  }

  void NewBlock(size_t n) {
    ClosePart();
    // as large as the bytes held so far, within the bounds: few blocks, little unused room
    const size_t held = m_Size - m_Spilled;
    size_t cap = held < kFirstBlockBytes ? kFirstBlockBytes : held > kMaxBlockBytes ? kMaxBlockBytes : held;
    if (cap < n) cap = n;
    qel_CUtilOwnArray<unsigned char>& block = m_BlockArray.emplace_back();
    block.Alloc(static_cast<int>(cap));
    m_Next = m_PartAt = block.Get();
    m_Rest = cap;
  }

  std::vector<Part> m_PartArray;  // the bytes not spilled, in order, but for the open part
  std::vector<qel_CUtilOwnArray<unsigned char>> m_BlockArray;
  std::vector<qel_CUtilPtr<qel_CUtilPtrBase>> m_OwnerArray;  // of the lent parts
  unsigned char* m_Next = nullptr;    // the free room of the last block
  unsigned char* m_PartAt = nullptr;  // the start of the open part
  size_t m_PartAtOff = 0;             // and its offset in the file
  size_t m_Rest = 0;
  size_t m_Size = 0;     // bytes of all parts
  size_t m_Spilled = 0;  // bytes that went to the stream
};

class BinWrite final : public qel_CUtilSnkSeqWrite, public qel_CUtilSnkWordBorrower {
 public:
  BinWrite(qel_CUtilMsgHandler* handler, const qel_CUtilStr& name, qel_CUtilOutStream* stream)
      : m_Handler(handler),
        m_Stream(stream),
        m_Name(name),
        m_CanSpill(stream && stream->CanPatch()),
        m_Base(stream ? stream->GetWrittenCnt() : 0) {
    Put(qel_kSnkMagic, sizeof qel_kSnkMagic);
    OpenChunk();
  }

  void BeginEntry(qel_CUtilCoStr key) override {
    Usable();
    Chunk& c = m_ChunkArray.back();
    if (c.in_entry) EndEntry();
    std::string_view k(key.GetChars());
    if (!qel_SnkIsKey(k)) {
      Fail(qel_kSnkCodeBadKey, "Expected a key (a name), found '" + qel_SnkQuote(k.data(), k.size()).GetStd() + "'.");
    }
    PutU32(static_cast<uint32_t>(k.size()));
    Put(k.data(), k.size());
    c.run_cnt_at = PutU32(0);
    c.in_entry = true;
    c.run_cnt = 0;
    c.run_type = 0;
    ++c.entry_cnt;
  }

  void EndEntry() override {
    Usable();
    Chunk& c = m_ChunkArray.back();
    if (!c.in_entry) return;
    CloseRun(c);
    Patch(c.run_cnt_at, c.run_cnt);
    c.in_entry = false;
    SpillSome();
  }

  void WriteInt(int value) override {
    Chunk& c = Run(qel_SNK_RUN_INT);
    PutU32(static_cast<uint32_t>(value));
    ++c.val_cnt;
  }

  void WriteFloat(float value) override {
    Chunk& c = Run(qel_SNK_RUN_FLOAT);
    PutU32(std::bit_cast<uint32_t>(value));
    ++c.val_cnt;
  }

  void WriteStr(qel_CUtilCoStr value) override {
    Chunk& c = Run(qel_SNK_RUN_STR);
    const char* s = value.GetChars();
    size_t n = std::strlen(s);
    PutU32(static_cast<uint32_t>(n));
    Put(s, n);
    ++c.val_cnt;
  }

  void BeginChunk() override {
    Chunk& c = Run(qel_SNK_RUN_CHUNK);
    if (m_ChunkArray.size() > static_cast<size_t>(qel_SNK_MAX_DEPTH)) {
      Fail(qel_kSnkCodeTooDeep, "Expected at most 256 nested chunks, found deeper nesting.");
    }
    ++c.val_cnt;
    OpenChunk();
  }

  void EndChunk() override {
    Usable();
    if (m_ChunkArray.size() == 1) Fail(qel_kSnkCodeMisuse, "Expected an open chunk to end, found the top level.");
    CloseChunk();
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
    if (m_Finished) return;
    while (m_ChunkArray.size() > 1) CloseChunk();
    CloseChunk();
    m_Finished = true;
    m_Buf.Spill(m_Stream.Get());
    m_Buf.Free();
  }

  void WriteIntArray(const int* values, int cnt) override { PutWords(qel_SNK_RUN_INT, values, cnt); }
  void WriteFloatArray(const float* values, int cnt) override { PutWords(qel_SNK_RUN_FLOAT, values, cnt); }

  void WriteLentWords(uint8_t type, const unsigned char* words, int cnt,
                      const qel_CUtilPtr<qel_CUtilPtrBase>& owner) override {
    if (cnt <= 0) return;
    Chunk& c = Run(type);
    size_t n = static_cast<size_t>(cnt) * 4;
    Room(n);
    m_Buf.Lend(words, n, owner);
    c.val_cnt += static_cast<uint32_t>(cnt);
    SpillSome();
  }

 private:
  // an open chunk (the first is the top level) and the entry and run open in it
  // (offsets from the writer's first byte)
  struct Chunk {
    size_t body_at = 0;  // its body
    size_t len_at = 0;   // where its body length goes
    size_t entry_cnt_at = 0;
    uint32_t entry_cnt = 0;
    bool in_entry = false;
    size_t run_cnt_at = 0;  // where the open entry's run count goes
    uint32_t run_cnt = 0;
    uint8_t run_type = 0;  // type of the open run, 0 when none
    size_t run_at = 0;     // where the open run's value count goes
    uint32_t val_cnt = 0;
  };

  [[noreturn]] void Fail(const char* code, const std::string& text) {
    qel_SnkFail(m_Handler.Get(), code, m_Name, text);
  }

  void Usable() {
    if (m_Finished) Fail(qel_kSnkCodeMisuse, "Expected an unfinished writer, found one already finished.");
  }

  inline void Put(const void* p, size_t n) {
    if (n > 0) std::memcpy(Grow(n), p, n);
  }

  // the place of the word, for a later patch
  inline size_t PutU32(uint32_t v) {
    const size_t at = m_Buf.size();
    StoreU32(Grow(4), v);
    return at;
  }

  void Patch(size_t at, uint32_t v) { m_Buf.PatchU32(m_Stream.Get(), m_Base, at, v); }

  // the bytes so far to the stream, once they are many and it takes patches
  void SpillSome() {
    if (m_CanSpill && m_Buf.size() - m_Buf.spilled() >= kSpillBytes) m_Buf.Spill(m_Stream.Get());
  }

  // the encoded file may not pass what the block sizes can hold
  inline void Room(size_t n) {
    if (n > kMaxBytes - m_Buf.size()) {
      Fail(qel_kSnkCodeTooLarge, "Expected a file of at most 2147483647 bytes, found a larger one.");
    }
  }

  // n more bytes
  inline unsigned char* Grow(size_t n) {
    Room(n);
    return m_Buf.Grow(n);
  }

  void OpenChunk() {
    Chunk c;
    c.len_at = PutU32(0);
    c.body_at = m_Buf.size();
    c.entry_cnt_at = PutU32(0);
    m_ChunkArray.push_back(c);
  }

  void CloseChunk() {
    Chunk& c = m_ChunkArray.back();
    if (c.in_entry) EndEntry();
    Patch(c.len_at, static_cast<uint32_t>(m_Buf.size() - c.body_at));
    Patch(c.entry_cnt_at, c.entry_cnt);
    m_ChunkArray.pop_back();
  }

  void CloseRun(Chunk& c) {
    if (c.run_type != 0) Patch(c.run_at, c.val_cnt);
    c.run_type = 0;
  }

  // The open chunk, with a run of the type open in its entry.
  inline Chunk& Run(uint8_t type) {
    Usable();
    Chunk& c = m_ChunkArray.back();
    if (!c.in_entry) Fail(qel_kSnkCodeMisuse, "Expected an open entry for the value, found none.");
    if (c.run_type == type) return c;
    CloseRun(c);
    *Grow(1) = type;
    c.run_at = PutU32(0);
    c.run_type = type;
    c.val_cnt = 0;
    ++c.run_cnt;
    return c;
  }

  template <class T>
  void PutWords(uint8_t type, const T* values, int cnt) {
    if (cnt <= 0) return;
    Chunk& c = Run(type);
    size_t n = static_cast<size_t>(cnt) * 4;
    unsigned char* p = Grow(n);
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(p, values, n);
    } else {
      for (int i = 0; i < cnt; ++i) StoreU32(p + size_t(i) * 4, std::bit_cast<uint32_t>(values[i]));
    }
    c.val_cnt += static_cast<uint32_t>(cnt);
    SpillSome();
  }

  qel_CUtilPtr<qel_CUtilMsgHandler> m_Handler;
  qel_CUtilPtr<qel_CUtilOutStream> m_Stream;
  qel_CUtilStr m_Name;
  bool m_CanSpill;
  uint64_t m_Base;  // the stream's bytes before the writer's first
  ByteBuf m_Buf;
  std::vector<Chunk> m_ChunkArray;
  bool m_Finished = false;
};

}  // namespace

qel_CUtilPtr<qel_CUtilSnkSeqWrite> qel_SnkCreateBinWrite(qel_CUtilMsgHandler* handler, const qel_CUtilStr& name,
                                                         qel_CUtilOutStream* stream) {
  return qel_MakePtr<BinWrite>(handler, name, stream);
}
