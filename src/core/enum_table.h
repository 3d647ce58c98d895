#pragma once

#include <cstddef>

namespace harbright {

// Tables with one row per value of an enumeration, in its declared order, so
// that a value's row is found by its index.

// Whether rows hold every value up to last, each at its own index; for a
// static_assert beside the table.
template <typename Rows, typename Row, typename Key>
constexpr bool rowsInDeclaredOrder(const Rows& rows, Key Row::*key, Key last) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (static_cast<std::size_t>(rows[i].*key) != i) return false;
  }
  return static_cast<std::size_t>(last) + 1 == rows.size();
}

// The row of a value; the last row for a value outside the table.
template <typename Rows, typename Key>
constexpr const typename Rows::value_type& rowOf(const Rows& rows, Key value) {
  const auto index = static_cast<std::size_t>(value);
  return index < rows.size() ? rows[index] : rows.back();
}

}  // namespace harbright
