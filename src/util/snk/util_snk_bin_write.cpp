// Chunk files: the writer of the binary encoding, holding the file until Finish.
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

// Growable bytes whose new room is not cleared before it is written.
class ByteBuf {
 public:
  size_t size() const { return m_Size; }
  unsigned char* data() { return m_Block.Get(); }
  // n more bytes at the end, to be written by the caller
  inline unsigned char* Grow(size_t n) {
    if (m_Cap - m_Size < n) Reserve(m_Size + n);
    unsigned char* p = m_Block.Get() + m_Size;
    m_Size += n;
    return p;
  }
  void Reserve(size_t n) {
    size_t cap = m_Cap * 2 > n ? m_Cap * 2 : n;
    if (cap > static_cast<size_t>(std::numeric_limits<int>::max())) cap = n;
    qel_CUtilOwnArray<unsigned char> block;
    block.Alloc(static_cast<int>(cap));
    if (m_Size > 0) std::memcpy(block.Get(), m_Block.Get(), m_Size);
    m_Block = std::move(block);
    m_Cap = cap;
  }
  void Free() {
    m_Block = qel_CUtilOwnArray<unsigned char>();
    m_Size = m_Cap = 0;
  }

 private:
  qel_CUtilOwnArray<unsigned char> m_Block;
  size_t m_Size = 0;
  size_t m_Cap = 0;
};

class BinWrite final : public qel_CUtilSnkSeqWrite {
 public:
  BinWrite(qel_CUtilMsgHandler* handler, const qel_CUtilStr& name, qel_CUtilOutStream* stream)
      : m_Handler(handler), m_Stream(stream), m_Name(name) {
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
    c.run_cnt_at = m_Buf.size();
    PutU32(0);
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
    StoreU32(m_Buf.data() + c.run_cnt_at, c.run_cnt);
    c.in_entry = false;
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
    m_Stream->Write(m_Buf.data(), m_Buf.size());
    m_Buf.Free();
  }

  void WriteIntArray(const int* values, int cnt) override { PutWords(qel_SNK_RUN_INT, values, cnt); }
  void WriteFloatArray(const float* values, int cnt) override { PutWords(qel_SNK_RUN_FLOAT, values, cnt); }

 private:
  // an open chunk (the first is the top level) and the entry and run open in it
  struct Chunk {
    size_t len_at = 0;      // where its body length goes
    uint32_t entry_cnt = 0;
    bool in_entry = false;
    size_t run_cnt_at = 0;  // where the open entry's run count goes
    uint32_t run_cnt = 0;
    uint8_t run_type = 0;   // type of the open run, 0 when none
    size_t run_at = 0;      // where the open run's value count goes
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

  inline void PutU32(uint32_t v) { StoreU32(Grow(4), v); }

  // n more bytes; the encoded file may not pass what the block sizes can hold
  inline unsigned char* Grow(size_t n) {
    if (n > kMaxBytes - m_Buf.size()) {
      Fail(qel_kSnkCodeTooLarge, "Expected a file of at most 2147483647 bytes, found a larger one.");
    }
    return m_Buf.Grow(n);
  }

  void OpenChunk() {
    Chunk c;
    c.len_at = m_Buf.size();
    m_ChunkArray.push_back(c);
    PutU32(0);
    PutU32(0);
  }

  void CloseChunk() {
    Chunk& c = m_ChunkArray.back();
    if (c.in_entry) EndEntry();
    size_t len = m_Buf.size() - c.len_at - 4;
    StoreU32(m_Buf.data() + c.len_at, static_cast<uint32_t>(len));
    StoreU32(m_Buf.data() + c.len_at + 4, c.entry_cnt);
    m_ChunkArray.pop_back();
  }

  void CloseRun(Chunk& c) {
    if (c.run_type != 0) StoreU32(m_Buf.data() + c.run_at, c.val_cnt);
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
    c.run_at = m_Buf.size();
    PutU32(0);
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
  }

  qel_CUtilPtr<qel_CUtilMsgHandler> m_Handler;
  qel_CUtilPtr<qel_CUtilOutStream> m_Stream;
  qel_CUtilStr m_Name;
  ByteBuf m_Buf;
  std::vector<Chunk> m_ChunkArray;
  bool m_Finished = false;
};

}  // namespace

qel_CUtilPtr<qel_CUtilSnkSeqWrite> qel_SnkCreateBinWrite(qel_CUtilMsgHandler* handler, const qel_CUtilStr& name,
                                                         qel_CUtilOutStream* stream) {
  return qel_MakePtr<BinWrite>(handler, name, stream);
}
