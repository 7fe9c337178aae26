// Chunk files: factories, encoding recognition, copying and the shared helpers.
#include <cstring>
#include <vector>

#include "util/snk/util_snk_internal.h"

namespace {

// block of values the copy moves through the bulk operations at once
constexpr int kCopyBlock = 4096;
// a number run from this many values on goes from the binary reader to the binary writer
// by reference (one part of the written file each)
constexpr int kLendMin = 16384;
constexpr size_t kQuoteMax = 24;

// scratch blocks of the copy, and the binary ends that pass runs by reference (none
// unless both are binary)
struct CopyBuf {
  std::vector<int> ints = std::vector<int>(kCopyBlock);
  std::vector<float> floats = std::vector<float>(kCopyBlock);
  qel_CUtilSnkWordLender* lender = nullptr;
  qel_CUtilSnkWordBorrower* borrower = nullptr;
  qel_CUtilPtr<qel_CUtilPtrBase> owner;
};

// a run of n values of the type passed on by reference; false when it is to be copied
bool Lend(CopyBuf& buf, uint8_t type, int n) {
  if (!buf.borrower || n < kLendMin) return false;
  const unsigned char* words = buf.lender->LendWords(type, n, buf.owner);
  buf.borrower->WriteLentWords(type, words, n, buf.owner);
  return true;
}

void CopyLevel(qel_CUtilSnkSeqRead* read, qel_CUtilSnkSeqWrite* write, CopyBuf& buf) {
  while (read->GetRestEntryCnt() > 0) {
    qel_CUtilStr key = read->ReadKey();
    if (write) write->BeginEntry(key);
    for (;;) {
      if (int n = read->GetRestIntCnt(); n > 0) {
        if (Lend(buf, qel_SNK_RUN_INT, n)) continue;
        int cnt = n < kCopyBlock ? n : kCopyBlock;
        read->ReadIntArray(buf.ints.data(), cnt);
        if (write) write->WriteIntArray(buf.ints.data(), cnt);
      } else if (int m = read->GetRestFloatOnlyCnt(); m > 0) {
        // floats only: ints that follow in the entry must stay ints
        if (Lend(buf, qel_SNK_RUN_FLOAT, m)) continue;
        int cnt = m < kCopyBlock ? m : kCopyBlock;
        read->ReadFloatArray(buf.floats.data(), cnt);
        if (write) write->WriteFloatArray(buf.floats.data(), cnt);
      } else if (read->GetRestStrCnt() > 0) {
        qel_CUtilStr s = read->ReadStr();
        if (write) write->WriteStr(s);
      } else if (read->GetRestChunkCnt() > 0) {
        read->BeginChunk();
        if (write) write->BeginChunk();
        CopyLevel(read, write, buf);
        read->EndChunk();
        if (write) write->EndChunk();
      } else {
        break;
      }
    }
    read->EndEntry();
    if (write) write->EndEntry();
  }
}

}  // namespace

void qel_SnkFail(qel_CUtilMsgHandler* handler, const char* code, const qel_CUtilStr& place, const qel_CUtilStr& text) {
  qel_CUtilMsg msg(code, text.GetChars(), {place});
  qel_CUtilMsgHandler::ThrowOf(handler, msg);
}

bool qel_SnkIsKey(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

qel_CUtilStr qel_SnkNameOf(const char* name, const qel_CUtilStream* stream) {
  if (name && *name) return qel_CUtilStr(name);
  return qel_CUtilStream::GetNameOf(stream);
}

qel_CUtilStr qel_SnkQuote(const char* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  size_t m = n < kQuoteMax ? n : kQuoteMax;
  for (size_t i = 0; i < m; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c >= 0x20 && c < 0x7f && c != '[' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (m < n) out += "...";
  return qel_CUtilStr(std::move(out));
}

void qel_CUtilSnkSeqRead::ReadIntArray(int* values, int cnt) {
  for (int i = 0; i < cnt; ++i) values[i] = ReadInt();
}

void qel_CUtilSnkSeqRead::ReadFloatArray(float* values, int cnt) {
  for (int i = 0; i < cnt; ++i) values[i] = ReadFloat();
}

int qel_CUtilSnkSeqRead::GetRestFloatOnlyCnt() {
  // one at a time: only the next value's type is known here
  return GetRestIntCnt() == 0 && GetRestFloatCnt() > 0 ? 1 : 0;
}

void qel_CUtilSnkSeqWrite::WriteIntArray(const int* values, int cnt) {
  for (int i = 0; i < cnt; ++i) WriteInt(values[i]);
}

void qel_CUtilSnkSeqWrite::WriteFloatArray(const float* values, int cnt) {
  for (int i = 0; i < cnt; ++i) WriteFloat(values[i]);
}

qel_CUtilPtr<qel_CUtilSnkSeqRead> qel_CUtilSnkWork::CreateSeqReadStreamSimple(qel_CUtilMsgHandler* handler,
                                                                              const char* name,
                                                                              qel_CUtilInStream* stream, bool) {
  qel_CUtilStr n = qel_SnkNameOf(name, stream);
  if (IsBinary(stream->GetData(), stream->GetSize())) return qel_SnkCreateBinRead(handler, n, stream);
  return qel_SnkCreateTextRead(handler, n, stream);
}

qel_CUtilPtr<qel_CUtilSnkSeqWrite> qel_CUtilSnkWork::CreateSeqWriteStream(qel_CUtilMsgHandler* handler,
                                                                          const char* name,
                                                                          qel_CUtilOutStream* stream, int flags) {
  qel_CUtilStr n = qel_SnkNameOf(name, stream);
  if (flags & qel_SNK_BINARY) return qel_SnkCreateBinWrite(handler, n, stream);
  return qel_SnkCreateTextWrite(handler, n, stream);
}

bool qel_CUtilSnkWork::IsBinary(const unsigned char* data, size_t size) {
  return data && size >= sizeof qel_kSnkMagic && std::memcmp(data, qel_kSnkMagic, sizeof qel_kSnkMagic) == 0;
}

void qel_CUtilSnkWork::CopySeq(qel_CUtilSnkSeqRead* read, qel_CUtilSnkSeqWrite* write) {
  CopyBuf buf;
  buf.lender = dynamic_cast<qel_CUtilSnkWordLender*>(read);
  if (buf.lender) buf.borrower = dynamic_cast<qel_CUtilSnkWordBorrower*>(write);
  CopyLevel(read, write, buf);
  read->Finish();
  if (write) write->Finish();
}
