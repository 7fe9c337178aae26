// Compressed rows: row starts and the stable placement of items by row.
#include "tool/prep/tool_prep_rows.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

struct RowsCase {
  const char* name;
  int row_cnt;
  std::vector<int> aRow;  // the row of each item
  std::vector<int> want_start;
  std::vector<int> want_item;  // the items by place
};

void PrintTo(const RowsCase& c, std::ostream* os) { *os << c.name; }

class BuildRowsTest : public ::testing::TestWithParam<RowsCase> {};

TEST_P(BuildRowsTest, RowsKeepTheirItemsInInputOrder) {
  const RowsCase& c = GetParam();
  // a canary past the last start shows a write beyond row_cnt + 1 entries
  std::vector<int> start(size_t(c.row_cnt) + 2, -7);
  std::vector<int> item(c.aRow.size(), -1);
  BuildRows(
      int(c.aRow.size()), c.row_cnt, start.data(), [&](int i) { return c.aRow[size_t(i)]; },
      [&](int i, int place) {
        ASSERT_EQ(item.at(size_t(place)), -1) << "place " << place << " filled twice";
        item[size_t(place)] = i;
      });
  EXPECT_EQ(start.back(), -7);
  start.pop_back();
  EXPECT_EQ(start, c.want_start);
  EXPECT_EQ(item, c.want_item);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuildRowsTest,
    ::testing::Values(RowsCase{"mixed_rows_and_an_empty_last_row", 4, {2, 0, 2, 1, 0, 2}, {0, 2, 3, 6, 6}, {1, 4, 3, 0, 2, 5}},
                      RowsCase{"empty_first_rows", 3, {2, 2}, {0, 0, 0, 2}, {0, 1}},
                      RowsCase{"one_row", 1, {0, 0, 0}, {0, 3}, {0, 1, 2}},
                      RowsCase{"no_items", 3, {}, {0, 0, 0, 0}, {}},
                      RowsCase{"no_rows", 0, {}, {0}, {}}),
    [](const ::testing::TestParamInfo<RowsCase>& info) { return std::string(info.param.name); });

}  // namespace
