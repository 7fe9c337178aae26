// Fuzz target: arbitrary bytes as a chunk file of either encoding through the sequential reader and both writers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/snk/util_snk.h"

namespace {

// Reads the reader's current level the way the input's size picks: everything value by
// value, ints and floats in bulk, or only every other chunk and entry (the rest skipped).
void Walk(qel_CUtilSnkSeqRead* r, unsigned style) {
  int entry = 0;
  while (r->GetRestEntryCnt() > 0) {
    r->ReadKey();
    if (style == 2 && (entry++ & 1)) {
      r->EndEntry();
      continue;
    }
    int chunk = 0;
    for (;;) {
      r->GetPlace();
      if (int n = r->GetRestIntCnt(); n > 0) {
        if (style == 1) {
          std::vector<int> v(static_cast<size_t>(n < 1024 ? n : 1024));
          r->ReadIntArray(v.data(), static_cast<int>(v.size()));
        } else {
          r->ReadInt();
        }
      } else if (int m = r->GetRestFloatCnt(); m > 0) {
        if (style == 1) {
          std::vector<float> v(static_cast<size_t>(m < 1024 ? m : 1024));
          r->ReadFloatArray(v.data(), static_cast<int>(v.size()));
        } else {
          r->ReadFloat();
        }
      } else if (r->GetRestStrCnt() > 0) {
        r->ReadStr();
      } else if (r->GetRestChunkCnt() > 0) {
        r->BeginChunk();
        if (!(style == 2 && (chunk++ & 1))) Walk(r, style);
        r->EndChunk();
      } else {
        break;
      }
    }
    r->EndEntry();
  }
}

qel_CUtilPtr<qel_CUtilSnkSeqRead> Reader(const std::string& bytes, qel_CUtilPtr<qel_CUtilMemInStream>& keep) {
  keep = qel_MakePtr<qel_CUtilMemInStream>("fuzz", bytes);
  return qel_CUtilSnkWork::CreateSeqReadStreamSimple(nullptr, "", keep.Get(), true);
}

std::string Copy(const std::string& bytes, int flags) {
  qel_CUtilPtr<qel_CUtilMemInStream> in;
  qel_CUtilPtr<qel_CUtilMemOutStream> out = qel_MakePtr<qel_CUtilMemOutStream>("out");
  qel_CUtilSnkWork::CopySeq(Reader(bytes, in).Get(),
                            qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", out.Get(), flags).Get());
  return out->GetData();
}

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "fuzz_snk_seq: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    qel_CUtilPtr<qel_CUtilMemInStream> in;
    qel_CUtilPtr<qel_CUtilSnkSeqRead> r = Reader(bytes, in);
    Walk(r.Get(), static_cast<unsigned>(size % 3));
    r->Finish();
  } catch (const qel_CUtilMsg&) {
  }
  // whatever reads must convert both ways to the same text, and that text must read
  std::string text;
  try {
    text = Copy(bytes, qel_SNK_TEXT);
  } catch (const qel_CUtilMsg&) {
    return 0;
  }
  try {
    if (Copy(text, qel_SNK_TEXT) != text) Broken("text does not copy to itself");
    if (Copy(Copy(bytes, qel_SNK_BINARY), qel_SNK_TEXT) != text) Broken("binary differs from text");
  } catch (const qel_CUtilMsg& msg) {
    std::fprintf(stderr, "%s: %s\n", msg.GetInfo(0).GetChars(), msg.GetSubstText().GetChars());
    Broken("what the writer wrote does not read");
  }
  return 0;
}
