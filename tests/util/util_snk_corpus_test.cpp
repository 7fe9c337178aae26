// Replays the chunk-file corpus through every reader: good files read, broken ones ("bad_*") fail with a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/snk/util_snk.h"

namespace {

std::vector<std::filesystem::path> CorpusFiles() {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(TRELVOX_TEST_DATA_DIR) / "snk/corpus")) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string Bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Extracts every key of every chunk as each kind of array, then checks for unknown
// keys; a wrong type is a thrown message.
void Extract(qel_CUtilMsgHandler* handler, qel_CUtilSnkChunk* chunk) {
  qel_CUtilSnkExtract ex;
  ex.Assign(handler, chunk);
  for (const qel_CUtilSnkEntry& e : chunk->entry_array) {
    const char* key = e.key.GetChars();
    qel_CUtilStr info;
    qel_CUtilArray<qel_CUtilStr> strs;
    qel_CUtilArray<float> floats;
    qel_CUtilArray<qel_CUtilPtr<qel_CUtilSnkChunk>> chunks;
    try {
      ex.ExtractStrArray(key, true, info, strs);
    } catch (const qel_CUtilMsg&) {
    }
    try {
      ex.ExtractFloatArray(key, true, floats);
    } catch (const qel_CUtilMsg&) {
    }
    try {
      ex.ExtractChunkArray(key, false, chunks);
    } catch (const qel_CUtilMsg&) {
    }
    for (const qel_CUtilPtr<qel_CUtilSnkChunk>& c : chunks) Extract(handler, c.Get());
  }
  ex.CheckForUnknown();
}

// Runs one reader over the bytes: true when it read, false when it threw a message;
// anything else thrown escapes and fails the test.
template <class F>
bool Reads(F read) {
  try {
    read();
    return true;
  } catch (const qel_CUtilMsg&) {
    return false;
  }
}

TEST(SnkCorpus, EveryReaderTakesEveryFile) {
  std::vector<std::filesystem::path> files = CorpusFiles();
  ASSERT_GE(files.size(), 20u);
  qel_CUtilPtr<qel_CUtilMsgHandler> handler = qel_MakePtr<qel_CUtilMsgHandler>();
  for (const std::filesystem::path& path : files) {
    std::string name = path.filename().string();
    SCOPED_TRACE(name);
    bool good = name.rfind("bad_", 0) != 0;
    qel_CUtilPtr<qel_CUtilMemInStream> in = qel_MakePtr<qel_CUtilMemInStream>(name.c_str(), Bytes(path));
    auto copy_to = [&](int flags) {
      qel_CUtilPtr<qel_CUtilMemOutStream> out = qel_MakePtr<qel_CUtilMemOutStream>("o");
      qel_CUtilSnkWork::CopySeq(qel_CUtilSnkWork::CreateSeqReadStreamSimple(handler.Get(), "", in.Get(), true).Get(),
                                qel_CUtilSnkWork::CreateSeqWriteStream(handler.Get(), "", out.Get(), flags).Get());
    };
    EXPECT_EQ(Reads([&] {
                qel_CUtilSnkWork::CopySeq(
                    qel_CUtilSnkWork::CreateSeqReadStreamSimple(handler.Get(), "", in.Get(), true).Get(), nullptr);
              }),
              good);
    EXPECT_EQ(Reads([&] { copy_to(qel_SNK_TEXT); }), good);
    EXPECT_EQ(Reads([&] { copy_to(qel_SNK_BINARY); }), good);
    EXPECT_EQ(Reads([&] {
                qel_CUtilPtr<qel_CUtilSnkChunk> tree =
                    qel_CUtilSnkWork::ReadStreamSimple(handler.Get(), "", in.Get(), false);
                Extract(handler.Get(), tree.Get());
              }),
              good);
  }
}

}  // namespace
