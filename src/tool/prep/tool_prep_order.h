// Three-way orders the runtime build shares: plain values, and floats whose NaN orders after every number.
#pragma once

// -1, 0 or 1 as a orders before, with or after b by operator<.
template <class T>
constexpr int qel_ToolPrepCompare(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

inline bool qel_ToolPrepIsNan(float f) { return f != f; }

// Numbers by value; a NaN after every number and equal to another NaN, so sorting stays a
// strict order on any input.
inline int qel_ToolPrepCompareNanLast(float a, float b) {
  if (int r = qel_ToolPrepCompare(a, b)) return r;
  const bool na = qel_ToolPrepIsNan(a);
  const bool nb = qel_ToolPrepIsNan(b);
  return na == nb ? 0 : (na ? 1 : -1);
}
