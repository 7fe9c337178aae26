// Tests of the binary writer on a file that takes patches: the bytes it lets go to the file
// early, and the lengths and counts it patches there later, make the same file as when it
// holds every byte until the end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/fixture_run.h"
#include "util/snk/util_snk.h"
#include "util/util_file.h"

namespace {

// Nested chunks around entries of many values, of more bytes than the writer holds at once:
// lengths, entry, run and value counts before and after it lets bytes go.
void WriteContent(qel_CUtilSnkSeqWrite* w) {
  std::vector<float> floats(3 << 20);
  for (size_t i = 0; i < floats.size(); ++i) floats[i] = static_cast<float>(i) * 0.25f - 7.0f;
  std::vector<int> ints(1 << 20);
  for (size_t i = 0; i < ints.size(); ++i) ints[i] = static_cast<int>(i * 2654435761u);
  w->WriteEntryStr("format", "spill_test");
  w->BeginEntry("data");
  w->BeginChunk();
  for (int part = 0; part < 3; ++part) {
    w->BeginEntry("part");
    w->BeginChunk();
    w->WriteEntryInt("idx", part);
    w->BeginEntry("floats");
    w->WriteFloatArray(floats.data(), static_cast<int>(floats.size()) - part);
    w->WriteInt(part);  // a run of another type in the same entry
    w->WriteFloat(0.5f);
    w->EndEntry();
    w->BeginEntry("ints");
    w->WriteIntArray(ints.data(), static_cast<int>(ints.size()));
    w->EndEntry();
    w->EndChunk();
  }
  w->WriteEntryStr("last", "after the spills");
  w->EndChunk();
  w->EndEntry();
  w->Finish();
}

TEST(UtilSnkBinSpillTest, AFileThatTakesPatchesGetsTheBytesOfAWholeBuffer) {
  qel_CUtilPtr<qel_CUtilMemOutStream> mem = qel_MakePtr<qel_CUtilMemOutStream>("mem");
  WriteContent(qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", mem.Get(), qel_SNK_BINARY).Get());
  ASSERT_GT(mem->GetData().size(), size_t(40) << 20);

  qel_TestTempDir dir;
  const std::string path = dir.Sub("out.bin");
  qel_CUtilPtr<qel_CUtilDestFile> file = qel_MakePtr<qel_CUtilDestFile>(nullptr, "", "", path.c_str(), true, -1);
  ASSERT_TRUE(file->CanPatch());
  WriteContent(qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", file.Get(), qel_SNK_BINARY).Get());
  file->Close();
  const std::string bytes = TestReadFile(path);
  EXPECT_EQ(bytes.size(), mem->GetData().size());
  EXPECT_TRUE(bytes == mem->GetData()) << "the patched file differs from the buffered bytes";
}

TEST(UtilSnkBinSpillTest, PatchesReachBytesInTheFileAndInTheBuffer) {
  qel_TestTempDir dir;
  const std::string path = dir.Sub("p.bin");
  qel_CUtilPtr<qel_CUtilDestFile> file = qel_MakePtr<qel_CUtilDestFile>(nullptr, "", "", path.c_str(), true, -1);
  // a bulk write goes to the file at once; the small one after it stays in the buffer
  std::string content(3 << 20, 'a');
  file->Write(content.data(), content.size());
  const std::string tail(100, 'b');
  file->Write(tail.data(), tail.size());
  content += tail;
  EXPECT_EQ(file->GetWrittenCnt(), content.size());
  file->PatchAt(1, "XY", 2);                    // in the file
  file->PatchAt((3 << 20) + 50, "Z", 1);        // in the buffer
  file->PatchAt((3 << 20) - 1, "12", 2);        // across the two
  file->Close();
  content.replace(1, 2, "XY");
  content.replace((3 << 20) + 50, 1, "Z");
  content.replace((3 << 20) - 1, 2, "12");
  EXPECT_TRUE(TestReadFile(path) == content);
}

}  // namespace
