// Chunk files: the tree, the sequential reader and writer, the extractor and their factories.
#pragma once

#include <cstdint>
#include <vector>

#include "util/cont/util_array.h"
#include "util/util_file.h"
#include "util/util_msg.h"

// Encoding flags of CreateSeqWriteStream.
enum : int {
  qel_SNK_TEXT = 0,
  qel_SNK_BINARY = 0x8000,
};

// Chunk values nest at most this deep; a deeper chunk fails in the readers and the writers.
constexpr int qel_SNK_MAX_DEPTH = 256;

class qel_CUtilSnkChunk;

// One value of an entry.
struct qel_CUtilSnkValue {
  enum Type : uint8_t { INT, FLOAT, STR, CHUNK };
  Type type = INT;
  int32_t i = 0;
  float f = 0;
  qel_CUtilStr s;
  qel_CUtilPtr<qel_CUtilSnkChunk> chunk;
  qel_CUtilStr place;  // "path:line:column" (text) or "path:@offset" (binary)
};

struct qel_CUtilSnkEntry {
  qel_CUtilStr key;
  qel_CUtilStr place;  // where the key stands
  std::vector<qel_CUtilSnkValue> value_array;
};

// A chunk as a tree: its entries in file order.
class qel_CUtilSnkChunk : public qel_CUtilPtrBase {
 public:
  std::vector<qel_CUtilSnkEntry> entry_array;
  qel_CUtilStr place;  // where the chunk begins ("path" for the top level)
};

// Sequential reader. Failures (syntax, truncation, a read past the last value of an
// entry, a value of the wrong type, a count the file cannot hold, nesting deeper than
// 256) are thrown as messages whose context names the file and place.
class qel_CUtilSnkSeqRead : public qel_CUtilPtrBase {
 public:
  // above 0 when another entry follows at the current level (text: 1 or 0)
  virtual int GetRestEntryCnt() = 0;
  // steps to the next entry and returns its key
  virtual qel_CUtilStr ReadKey() = 0;
  // ends the current entry, skipping its unread values
  virtual void EndEntry() = 0;
  // the run of values from the current one on that the matching read accepts
  // (GetRestFloatCnt counts ints and floats)
  virtual int GetRestIntCnt() = 0;
  virtual int GetRestFloatCnt() = 0;
  virtual int GetRestStrCnt() = 0;
  virtual int GetRestChunkCnt() = 0;
  virtual int ReadInt() = 0;
  virtual float ReadFloat() = 0;  // accepts an int value, converted
  virtual qel_CUtilStr ReadStr() = 0;
  // enters the next chunk value; calls now address its entries
  virtual void BeginChunk() = 0;
  // leaves it (skipping unread entries), back in the enclosing entry
  virtual void EndChunk() = 0;
  // once, after the last top-level entry
  virtual void Finish() = 0;

  // the place of the next token, for messages
  virtual qel_CUtilStr GetPlace() = 0;

  // A reader at this one's place over the same stream that reads on by itself; none where
  // the encoding cannot (text). Both count references to the stream: make and let go of
  // readers of one stream on one thread.
  virtual qel_CUtilPtr<qel_CUtilSnkSeqRead> Fork() const { return {}; }
  // the bytes of the current chunk (or file) from the reader's place to its end; 0 where the
  // encoding does not know them (text)
  virtual uint64_t GetRestByteCnt() const { return 0; }
  // the byte offset of the reader's place in the stream; 0 where not known (text)
  virtual uint64_t GetByteOffset() const { return 0; }

  // bulk forms with the effect of cnt ReadInt / ReadFloat calls (failing where one of
  // them would)
  virtual void ReadIntArray(int* values, int cnt);
  virtual void ReadFloatArray(float* values, int cnt);
  // the run of float values (ints not counted) from the current one on, which
  // ReadFloatArray takes as they stand; at least 1 when the next value is a float
  virtual int GetRestFloatOnlyCnt();
};

// Sequential writer. Entries and values reach the stream in the order written.
class qel_CUtilSnkSeqWrite : public qel_CUtilPtrBase {
 public:
  virtual void BeginEntry(qel_CUtilCoStr key) = 0;
  virtual void EndEntry() = 0;
  virtual void WriteInt(int value) = 0;
  virtual void WriteFloat(float value) = 0;
  virtual void WriteStr(qel_CUtilCoStr value) = 0;
  virtual void BeginChunk() = 0;
  virtual void EndChunk() = 0;
  virtual void WriteEntryInt(qel_CUtilCoStr key, int value) = 0;
  virtual void WriteEntryFloat(qel_CUtilCoStr key, float value) = 0;
  virtual void WriteEntryStr(qel_CUtilCoStr key, qel_CUtilCoStr value) = 0;
  // closes every entry and chunk still open and writes what is buffered to the stream
  virtual void Finish() = 0;

  // bulk forms with the effect of one WriteInt / WriteFloat per element
  virtual void WriteIntArray(const int* values, int cnt);
  virtual void WriteFloatArray(const float* values, int cnt);
};

class qel_CUtilSnkWork {
 public:
  // the whole stream as a tree (the two last arguments are reserved: "" and false)
  static qel_CUtilPtr<qel_CUtilSnkChunk> ReadStreamSimple(qel_CUtilMsgHandler* handler, const char* name,
                                                          qel_CUtilInStream* stream, bool reserved);
  // a sequential reader over the stream (handler may be none; failures are thrown)
  static qel_CUtilPtr<qel_CUtilSnkSeqRead> CreateSeqReadStreamSimple(qel_CUtilMsgHandler* handler, const char* name,
                                                                     qel_CUtilInStream* stream, bool reserved);
  // a writer on the stream; flags qel_SNK_TEXT or qel_SNK_BINARY
  static qel_CUtilPtr<qel_CUtilSnkSeqWrite> CreateSeqWriteStream(qel_CUtilMsgHandler* handler, const char* name,
                                                                 qel_CUtilOutStream* stream, int flags);
  // true when the bytes begin with the binary magic
  static bool IsBinary(const unsigned char* data, size_t size);

  // Reads every remaining entry, value and chunk of the reader and writes them to the
  // writer in the same order, then finishes both; with no writer it only reads (and so
  // checks) the whole stream.
  static void CopySeq(qel_CUtilSnkSeqRead* read, qel_CUtilSnkSeqWrite* write);
  // writes the chunk's entries at the writer's current level (does not finish it)
  static void WriteChunk(qel_CUtilSnkSeqWrite* write, const qel_CUtilSnkChunk* chunk);
};

// Reads a chunk tree by key. Scalar extractions take one value; a missing key read as
// required, or a value of the wrong type, is reported with kind 3 and thrown, naming the
// key and its chunk's place. A key repeated in one chunk is reported (kind 2) and its
// first occurrence used. Booleans are the ints 0 and 1.
class qel_CUtilSnkExtract {
 public:
  void Assign(qel_CUtilMsgHandler* handler, qel_CUtilSnkChunk* chunk);
  bool ExtractBool(const char* key, bool optional, bool def);
  float ExtractFloat(const char* key, bool optional, float def);
  int ExtractInt(const char* key, bool optional, int def);
  qel_CUtilStr ExtractStr(const char* key, bool optional, const char* def);
  // info receives the value's place ("path:line:column" or "path:@offset"), empty when absent
  void ExtractStr(const char* key, bool optional, const char* def, qel_CUtilStr& info, qel_CUtilStr& value);
  void ExtractStrArray(const char* key, bool optional, qel_CUtilStr& info, qel_CUtilArray<qel_CUtilStr>& array);
  void ExtractFloatArray(const char* key, bool optional, qel_CUtilArray<float>& array);
  void ExtractChunkArray(const char* key, bool optional, qel_CUtilArray<qel_CUtilPtr<qel_CUtilSnkChunk>>& array);
  // reports (kind 2) every entry whose key was not extracted
  void CheckForUnknown();

 private:
  const qel_CUtilSnkEntry* Find(const char* key, bool optional);

  qel_CUtilPtr<qel_CUtilMsgHandler> m_Handler;
  qel_CUtilPtr<qel_CUtilSnkChunk> m_Chunk;
  std::vector<bool> m_Extracted;
};
