// Compressed rows: items laid out row by row in one array, by a counting pass, row offsets and a fill.
#pragma once

#include <algorithm>

// Lays item_cnt items out by their rows below row_cnt, each row keeping its items in input
// order (a stable counting sort). row_start, of row_cnt + 1 entries, receives where each row
// begins, and the item count last: row r holds the places row_start[r] .. row_start[r + 1] - 1.
// row_of(i) gives the row of item i and is asked twice per item; place(i, p) puts item i at
// place p, once per item, in input order.
template <class RowOf, class Place>
void BuildRows(int item_cnt, int row_cnt, int* row_start, RowOf row_of, Place place) {
  // count the items of each row one entry ahead
  std::fill(row_start, row_start + row_cnt + 1, 0);
  for (int i = 0; i < item_cnt; ++i) ++row_start[row_of(i) + 1];
  // row offsets
  for (int r = 0; r < row_cnt; ++r) row_start[r + 1] += row_start[r];
  // fill, each row's start serving as its cursor
  for (int i = 0; i < item_cnt; ++i) place(i, row_start[row_of(i)]++);
  // the cursors now stand at the next row's start: shift them back one row
  for (int r = row_cnt; r > 0; --r) row_start[r] = row_start[r - 1];
  row_start[0] = 0;
}
