#include "layers/bellman.hpp"

#include <cmath>

#include "core/pool.hpp"

namespace qv {

namespace {

constexpr double kVelocity = 1.0;  // the flow moves at unit speed

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// out[i, j] = f(i, j) for every element of an n × d result, rows split over the pool.
template <class F>
Array2<double> elementwise(std::size_t n, std::size_t d, F f) {
  Array2<double> out({n, d});
  parallel_rows(n, d, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      double* o = out.row_ptr(i);
      for (std::size_t j = 0; j < d; ++j) o[j] = f(i, j);
    }
  });
  return out;
}

}  // namespace

Array2<double> compute_diagonal_geodesic_update(const D2& x, double dt) {
  return elementwise(x.rows(), x.cols(), [&](std::size_t i, std::size_t j) {
    const double xi = x(i, j);
    const double s = sigmoid(xi);
    return (((1.0 - s) * -0.5) * kVelocity) * dt + xi;
  });
}

Array2<double> compute_diagonal_geodesic_backward(const D2& grad_output, const D2& input, double dt) {
  QV_ASSERT_TEXT(grad_output.shape == input.shape, "part.equal_dim(dimension)");
  return elementwise(input.rows(), input.cols(), [&](std::size_t i, std::size_t j) {
    const double s = sigmoid(input(i, j));
    return (((((1.0 - s) * s) * 0.5) * kVelocity) * dt + 1.0) * grad_output(i, j);
  });
}

}  // namespace qv
