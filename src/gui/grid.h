// Cells in rows and columns, for the dialogs' tables of names and values and for the
// recovery words: each column starts where the widest cell of the columns before it
// ends, plus the gap between columns. The caller measures the widths before the first
// row; rows are as tall as their tallest cell, with the gap between rows.
#pragma once

#include <span>
#include <vector>

namespace klov {

class Grid {
 public:
  Grid(std::span<const float> column_widths, float column_gap, float row_gap);
  ~Grid();
  Grid(const Grid&) = delete;
  Grid& operator=(const Grid&) = delete;

  // Places the cursor for the cell; column 0 starts a new row.
  void cell(std::size_t column);

 private:
  std::vector<float> starts_;  // x of each column from the grid's left edge
};

}  // namespace klov
