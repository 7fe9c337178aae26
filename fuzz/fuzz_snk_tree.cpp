// Fuzz target: arbitrary bytes as a chunk file read as a tree, every chunk run through the extractor.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/snk/util_snk.h"

namespace {

// Counts reports, so that the handler's path is taken too.
class Count : public qel_CUtilMsgEvaluator {
 public:
  void Evaluate(int, const qel_CUtilMsg& msg) override { m_Len += msg.GetSubstText().GetLen(); }

 private:
  size_t m_Len = 0;
};

// Extracts every key of the chunk in each way, descending into the chunks it finds.
void Extract(qel_CUtilMsgHandler* handler, qel_CUtilSnkChunk* chunk) {
  qel_CUtilSnkExtract ex;
  ex.Assign(handler, chunk);
  for (const qel_CUtilSnkEntry& e : chunk->entry_array) {
    const char* key = e.key.GetChars();
    qel_CUtilStr info, value;
    qel_CUtilArray<qel_CUtilStr> strs;
    qel_CUtilArray<float> floats;
    qel_CUtilArray<qel_CUtilPtr<qel_CUtilSnkChunk>> chunks;
    auto guard = [](auto f) {
      try {
        f();
      } catch (const qel_CUtilMsg&) {
      }
    };
    guard([&] { ex.ExtractBool(key, true, false); });
    guard([&] { ex.ExtractInt(key, true, 0); });
    guard([&] { ex.ExtractFloat(key, true, 0); });
    guard([&] { ex.ExtractStr(key, true, "", info, value); });
    guard([&] { ex.ExtractStrArray(key, false, info, strs); });
    guard([&] { ex.ExtractFloatArray(key, false, floats); });
    guard([&] { ex.ExtractChunkArray(key, false, chunks); });
    for (const qel_CUtilPtr<qel_CUtilSnkChunk>& c : chunks) Extract(handler, c.Get());
  }
  ex.CheckForUnknown();
}

std::string Text(const qel_CUtilSnkChunk* tree) {
  qel_CUtilPtr<qel_CUtilMemOutStream> out = qel_MakePtr<qel_CUtilMemOutStream>("out");
  qel_CUtilPtr<qel_CUtilSnkSeqWrite> w = qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", out.Get(), qel_SNK_TEXT);
  qel_CUtilSnkWork::WriteChunk(w.Get(), tree);
  w->Finish();
  return out->GetData();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qel_CUtilPtr<qel_CUtilMsgHandler> handler = qel_MakePtr<qel_CUtilMsgHandler>();
  qel_CUtilPtr<Count> count = qel_MakePtr<Count>();
  handler->RegisterBack(count.Get());
  qel_CUtilPtr<qel_CUtilMemInStream> in =
      qel_MakePtr<qel_CUtilMemInStream>("fuzz", std::string(reinterpret_cast<const char*>(data), size));
  qel_CUtilPtr<qel_CUtilSnkChunk> tree;
  try {
    tree = qel_CUtilSnkWork::ReadStreamSimple(handler.Get(), "", in.Get(), false);
  } catch (const qel_CUtilMsg&) {
    return 0;
  }
  Extract(handler.Get(), tree.Get());
  // a tree that read writes out and reads back as the same text
  std::string text = Text(tree.Get());
  try {
    qel_CUtilPtr<qel_CUtilMemInStream> again = qel_MakePtr<qel_CUtilMemInStream>("again", text);
    if (Text(qel_CUtilSnkWork::ReadStreamSimple(nullptr, "", again.Get(), false).Get()) != text) {
      std::fprintf(stderr, "fuzz_snk_tree: the tree does not read back the same\n");
      std::abort();
    }
  } catch (const qel_CUtilMsg& msg) {
    std::fprintf(stderr, "fuzz_snk_tree: written tree does not read: %s\n", msg.GetSubstText().GetChars());
    std::abort();
  }
  return 0;
}
