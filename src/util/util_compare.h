// Three-way comparison used to key the ordered containers.
#pragma once

#include <type_traits>

#include "util/util_str.h"

// Default order: numbers by value, qel_CUtilCoStr by qel_SysStrcmp (null as empty).
// Other key types supply a comparator with a static Compare giving -1, 0 or +1.
template <class K>
struct qel_CUtilCompare {
  static int Compare(const K& a, const K& b) {
    static_assert(std::is_arithmetic_v<K> || std::is_enum_v<K>, "supply a comparator for this key type");
    return a < b ? -1 : (b < a ? 1 : 0);
  }
};

template <>
struct qel_CUtilCompare<qel_CUtilCoStr> {
  static int Compare(const qel_CUtilCoStr& a, const qel_CUtilCoStr& b) { return qel_CUtilCoStr::Compare(a, b); }
};
