// Strided read-only views over caller memory and owned C-contiguous arrays.
//
// Views keep byte strides exactly as NumPy reports them (negative, zero for a
// stretched axis, or not a multiple of the item size) and read every element
// through memcpy, so unaligned or oddly strided input is read safely in place.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "core/error.hpp"
#include "core/lanes.hpp"
#include "core/size.hpp"

namespace qv {

template <class T>
inline T load(const std::byte* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// One row (or any 1-D run) of a view: base pointer and byte stride.
template <class T>
struct Strided {
  const std::byte* p = nullptr;
  std::ptrdiff_t step = 0;
  std::size_t n = 0;
  T operator[](std::size_t j) const { return load<T>(p + static_cast<std::ptrdiff_t>(j) * step); }
  F8 operator[](Lanes8 b) const
    requires(std::is_same_v<T, float>)
  {
    return gather8(p + static_cast<std::ptrdiff_t>(b.j) * step, step);
  }
  std::size_t size() const { return n; }
};

template <class T, std::size_t N>
struct View {
  const std::byte* data = nullptr;
  std::array<std::size_t, N> shape{};
  std::array<std::ptrdiff_t, N> strides{};  // bytes

  std::size_t size() const { return shape_size(shape); }
  bool empty() const { return size() == 0; }

  std::size_t rows() const
    requires(N == 2)
  {
    return shape[0];
  }
  std::size_t cols() const
    requires(N == 2)
  {
    return shape[1];
  }
  std::size_t len() const
    requires(N == 1)
  {
    return shape[0];
  }

  template <class... I>
  const std::byte* ptr(I... idx) const {
    static_assert(sizeof...(I) == N);
    const std::size_t ix[N] = {static_cast<std::size_t>(idx)...};
    std::ptrdiff_t off = 0;
    for (std::size_t k = 0; k < N; ++k) off += static_cast<std::ptrdiff_t>(ix[k]) * strides[k];
    return data + off;
  }
  template <class... I>
  T operator()(I... idx) const {
    return load<T>(ptr(idx...));
  }
  Strided<T> row(std::size_t i) const
    requires(N == 2)
  {
    return {data + static_cast<std::ptrdiff_t>(i) * strides[0], strides[1], shape[1]};
  }
  Strided<T> col(std::size_t j) const
    requires(N == 2)
  {
    return {data + static_cast<std::ptrdiff_t>(j) * strides[1], strides[0], shape[0]};
  }
  Strided<T> flat() const
    requires(N == 1)
  {
    return {data, strides[0], shape[0]};
  }
  View<T, 2> t() const
    requires(N == 2)
  {
    return {data, {shape[1], shape[0]}, {strides[1], strides[0]}};
  }
};

template <class T>
using View1 = View<T, 1>;
template <class T>
using View2 = View<T, 2>;
using F1 = View<float, 1>;
using F2 = View<float, 2>;
using F4 = View<float, 4>;
using D1 = View<double, 1>;
using D2 = View<double, 2>;
using I1 = View<std::int64_t, 1>;
using I3 = View<std::int64_t, 3>;

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

// Raw storage for `count` elements of `elem` bytes; throws the panic error on
// overflow or exhaustion instead of returning null.
//
// Up to 32 MiB the C allocator reuses freed blocks, so a result of the same
// size as the last one costs no page faults. Beyond that every block is a
// fresh mapping: those are aligned to 2 MiB and offered to the kernel for
// transparent huge pages (as NumPy does with its own), so first-touch faults
// come 512 times fewer. Every buffer is released with std::free.
//
// A block of a few megabytes below that may still be fresh memory (when other
// large blocks were returned to the system in between): the whole huge pages
// inside it are offered too, so that such a block faults in 2 MiB at a time.
inline void* allocate_bytes(std::size_t count, std::size_t elem) {
  const std::size_t bytes = checked_mul(count, elem);
  constexpr std::size_t kHugePage = std::size_t(1) << 21;
  constexpr std::size_t kFreshMapping = std::size_t(32) << 20;
  void* p = nullptr;
  if (bytes >= kFreshMapping) {
    if (posix_memalign(&p, kHugePage, bytes) != 0) p = nullptr;
#ifdef MADV_HUGEPAGE
    if (p) madvise(p, bytes, MADV_HUGEPAGE);  // advice only: failure changes nothing
#endif
  } else {
    p = std::malloc(bytes ? bytes : 1);
#ifdef MADV_HUGEPAGE
    if (p && bytes >= 2 * kHugePage) {
      const auto at = reinterpret_cast<std::uintptr_t>(p);
      const std::uintptr_t first = (at + kHugePage - 1) & ~(kHugePage - 1);
      const std::uintptr_t last = (at + bytes) & ~(kHugePage - 1);
      if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#endif
  }
  if (!p) panic("memory allocation of " + std::to_string(bytes) + " bytes failed");
  return p;
}

// Owned, C-contiguous, heap storage that can be handed over to NumPy.
template <class T, std::size_t N>
class Array {
 public:
  using Shape = std::array<std::size_t, N>;

  Array() : Array(Shape{}) {}
  // Uninitialised storage; kernels that fill every element use this.
  explicit Array(const Shape& shape)
      : shape_(shape), buf_(static_cast<T*>(allocate_bytes(shape_size(shape), sizeof(T)))) {}
  static Array zeros(const Shape& shape) { return filled(shape, T(0)); }
  static Array filled(const Shape& shape, T value) {
    Array a(shape);
    std::fill(a.begin(), a.end(), value);
    return a;
  }
  // Contiguous copy of any view of the same rank.
  static Array copy_of(const View<T, N>& v) {
    Array a(v.shape);
    std::size_t k = 0;
    for_each_index(v.shape, [&](const Shape& ix) { a.buf_.get()[k++] = load<T>(offset_ptr(v, ix)); });
    return a;
  }

  const Shape& shape() const { return shape_; }
  std::size_t size() const { return shape_size(shape_); }
  std::size_t rows() const
    requires(N >= 1)
  {
    return shape_[0];
  }
  std::size_t cols() const
    requires(N == 2)
  {
    return shape_[1];
  }
  T* data() { return buf_.get(); }
  const T* data() const { return buf_.get(); }
  T* begin() { return buf_.get(); }
  T* end() { return buf_.get() + size(); }
  const T* begin() const { return buf_.get(); }
  const T* end() const { return buf_.get() + size(); }
  T& operator[](std::size_t k) { return buf_.get()[k]; }
  const T& operator[](std::size_t k) const { return buf_.get()[k]; }

  T* row_ptr(std::size_t i)
    requires(N == 2)
  {
    return buf_.get() + i * shape_[1];
  }
  const T* row_ptr(std::size_t i) const
    requires(N == 2)
  {
    return buf_.get() + i * shape_[1];
  }
  T& operator()(std::size_t i, std::size_t j)
    requires(N == 2)
  {
    return buf_.get()[i * shape_[1] + j];
  }
  const T& operator()(std::size_t i, std::size_t j) const
    requires(N == 2)
  {
    return buf_.get()[i * shape_[1] + j];
  }

  View<T, N> view() const {
    View<T, N> v;
    v.data = reinterpret_cast<const std::byte*>(buf_.get());
    v.shape = shape_;
    std::ptrdiff_t s = sizeof(T);
    for (std::size_t k = N; k-- > 0;) {
      v.strides[k] = s;
      s *= static_cast<std::ptrdiff_t>(shape_[k]);
    }
    return v;
  }

  // Gives up ownership of the buffer (the caller frees it with std::free).
  T* release() { return buf_.release(); }

 private:
  template <class F>
  static void for_each_index(const Shape& shape, F&& f) {
    if (shape_size(shape) == 0) return;
    Shape ix{};
    for (;;) {
      f(ix);
      std::size_t k = N;
      while (k > 0) {
        --k;
        if (++ix[k] < shape[k]) break;
        ix[k] = 0;
        if (k == 0) return;
      }
    }
  }
  static const std::byte* offset_ptr(const View<T, N>& v, const Shape& ix) {
    std::ptrdiff_t off = 0;
    for (std::size_t k = 0; k < N; ++k) off += static_cast<std::ptrdiff_t>(ix[k]) * v.strides[k];
    return v.data + off;
  }

  Shape shape_;
  std::unique_ptr<T, FreeDeleter> buf_;
};

template <class T>
using Array1 = Array<T, 1>;
template <class T>
using Array2 = Array<T, 2>;

}  // namespace qv
