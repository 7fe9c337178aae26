// Chunk files: what the readers and writers of both encodings share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/snk/util_snk.h"

// The first bytes of every binary chunk file.
inline constexpr unsigned char qel_kSnkMagic[8] = {0x89, 'T', 'V', 'X', 'S', 'N', 'K', 0x01};

// Value-run types of the binary encoding.
enum : uint8_t {
  qel_SNK_RUN_INT = 1,
  qel_SNK_RUN_FLOAT = 2,
  qel_SNK_RUN_STR = 3,
  qel_SNK_RUN_CHUNK = 4,
};

// Message codes of the readers and writers.
inline constexpr const char* qel_kSnkCodeSyntax = "util/snk/util_snk.syntax";
inline constexpr const char* qel_kSnkCodeTruncated = "util/snk/util_snk.truncated";
inline constexpr const char* qel_kSnkCodePastEnd = "util/snk/util_snk.past_end";
inline constexpr const char* qel_kSnkCodeWrongType = "util/snk/util_snk.wrong_type";
inline constexpr const char* qel_kSnkCodeBadCount = "util/snk/util_snk.bad_count";
inline constexpr const char* qel_kSnkCodeTooDeep = "util/snk/util_snk.too_deep";
inline constexpr const char* qel_kSnkCodeRange = "util/snk/util_snk.out_of_range";
inline constexpr const char* qel_kSnkCodeMisuse = "util/snk/util_snk.misuse";
inline constexpr const char* qel_kSnkCodeBadKey = "util/snk/util_snk.bad_key";
inline constexpr const char* qel_kSnkCodeTooLarge = "util/snk/util_snk.too_large";

// Reports the message (kind 3) when there is a handler, then throws it. Info 0 is the place.
[[noreturn]] void qel_SnkFail(qel_CUtilMsgHandler* handler, const char* code, const qel_CUtilStr& place,
                              const qel_CUtilStr& text);

// True for [A-Za-z_][A-Za-z0-9_]*.
bool qel_SnkIsKey(std::string_view s);

// The name messages use for a stream: the given name when not empty, else the stream's.
qel_CUtilStr qel_SnkNameOf(const char* name, const qel_CUtilStream* stream);

// A short quotation of bytes for messages: printable ASCII as it stands, others as \xHH,
// '[' escaped so that message substitution leaves it alone, cut after 24 bytes.
qel_CUtilStr qel_SnkQuote(const char* p, size_t n);

// Number runs passed from the binary reader to the binary writer without a copy (the
// two encodings store them alike). The reader lends the encoded words of the next values
// of its current run (cnt 4-byte words of the run type asked for, which the caller made
// sure of), together with the object that owns them; the writer appends them as values
// of that type and keeps the owner until the words are written.
class qel_CUtilSnkWordLender {
 public:
  virtual const unsigned char* LendWords(uint8_t type, int cnt, qel_CUtilPtr<qel_CUtilPtrBase>& owner) = 0;

 protected:
  ~qel_CUtilSnkWordLender() = default;
};

class qel_CUtilSnkWordBorrower {
 public:
  virtual void WriteLentWords(uint8_t type, const unsigned char* words, int cnt,
                              const qel_CUtilPtr<qel_CUtilPtrBase>& owner) = 0;

 protected:
  ~qel_CUtilSnkWordBorrower() = default;
};

qel_CUtilPtr<qel_CUtilSnkSeqRead> qel_SnkCreateTextRead(qel_CUtilMsgHandler* handler, const qel_CUtilStr& name,
                                                        qel_CUtilInStream* stream);
qel_CUtilPtr<qel_CUtilSnkSeqRead> qel_SnkCreateBinRead(qel_CUtilMsgHandler* handler, const qel_CUtilStr& name,
                                                       qel_CUtilInStream* stream);
qel_CUtilPtr<qel_CUtilSnkSeqWrite> qel_SnkCreateTextWrite(qel_CUtilMsgHandler* handler, const qel_CUtilStr& name,
                                                          qel_CUtilOutStream* stream);
qel_CUtilPtr<qel_CUtilSnkSeqWrite> qel_SnkCreateBinWrite(qel_CUtilMsgHandler* handler, const qel_CUtilStr& name,
                                                         qel_CUtilOutStream* stream);
