// Overflow-checked size arithmetic: every size computed from arguments goes
// through here before anything is allocated.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <string>

#include "core/error.hpp"

namespace qv {

inline std::size_t checked_mul(std::size_t a, std::size_t b) {
  std::size_t r;
  if (__builtin_mul_overflow(a, b, &r)) panic("capacity overflow");
  return r;
}

inline std::size_t checked_add(std::size_t a, std::size_t b) {
  std::size_t r;
  if (__builtin_add_overflow(a, b, &r)) panic("capacity overflow");
  return r;
}

template <std::size_t N>
std::size_t shape_size(const std::array<std::size_t, N>& shape) {
  std::size_t n = 1;
  for (std::size_t d : shape) n = checked_mul(n, d);
  return n;
}

}  // namespace qv
