// Tests of a read file whose pages are let go between reads: the bytes stay what the file holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "fixtures/fixture_run.h"
#include "util/util_file.h"

namespace {

std::string BytesOf(const qel_CUtilInStream& in) {
  return std::string(reinterpret_cast<const char*>(in.GetData()), in.GetSize());
}

TEST(UtilFileMapTest, BytesStayReadableAfterTheirPagesAreLetGo) {
  qel_TestTempDir dir;
  // several pages, each byte its own value, and a file of one byte
  std::string big(3 * 4096 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  for (const std::string& content : {big, std::string("x")}) {
    SCOPED_TRACE(content.size());
    TestWriteFile(dir.Sub("in.bin"), content);
    qel_CUtilPtr<qel_CUtilCachedFile> in =
        qel_MakePtr<qel_CUtilCachedFile>(nullptr, "", "", dir.Sub("in.bin").c_str(), 10, -1);
    ASSERT_EQ(BytesOf(*in), content);
    in->ReleaseReadPages();
    EXPECT_EQ(BytesOf(*in), content);
    // ranges within, across the end, past it and of no bytes
    for (const auto& [offset, size] : {std::pair<uint64_t, uint64_t>{100, 2 * 4096}, {4096, UINT64_MAX},
                                       {content.size(), 10}, {UINT64_MAX, UINT64_MAX}, {0, 0}}) {
      in->ReleaseReadPages(offset, size);
      EXPECT_EQ(BytesOf(*in), content) << offset << " " << size;
    }
    in->ReleaseReadPages();
    in->Close();
    EXPECT_EQ(BytesOf(*in), content);
  }
}

}  // namespace
