#include "layers/lorentz.hpp"

#include <cmath>
#include <string>

#include "core/pool.hpp"
#include "core/rows.hpp"
#include "layers/klein.hpp"
#include "ops/mobius.hpp"

namespace qv {

namespace {

constexpr float kBallCeil = 0.999999f;  // ceiling of the ball norm in the scaling

[[noreturn]] void out_of_bounds(const char* axis, std::size_t index, std::size_t extent) {
  panic(std::string("index out of bounds: ") + axis + " " + std::to_string(index) + " of an array with " +
        std::to_string(extent) + " " + axis + "s");
}

// Rows [0, end) and columns [0, cols) of `a` are about to be read; a batch
// with rows must also have its time column.
void need(const F2& a, std::size_t end, std::size_t cols) {
  if (end > 0 && cols == 0) out_of_bounds("column", 0, 0);
  if (end > a.rows()) out_of_bounds("row", end - 1, a.rows());
  if (cols > a.cols()) out_of_bounds("column", cols - 1, a.cols());
}

using qv::lane;  // per-row values; the records below add their own overloads

// ⟨x, y⟩_L over the first D columns, from x₀·y₀ left to right (per lane for
// eight rows side by side).
template <class X, class Y>
auto minkowski(const X& x, const Y& y, std::size_t D) {
  auto s = x[0] * y[0];
  for (std::size_t j = 1; j < D; ++j) s -= x[j] * y[j];
  return s;
}

// f applied to each lane of a per-row value (the C library's functions, one
// call per row).
template <class Fn>
inline float each_lane(float v, Fn f) {
  return f(v);
}
template <class Fn>
inline F8 each_lane(F8 v, Fn f) {
  F8 r;
  for (int k = 0; k < 8; ++k) r[k] = f(v[k]);
  return r;
}
inline float lib_sinh(float v) { return std::sinh(v); }
inline float lib_cosh(float v) { return std::cosh(v); }
inline float lib_arcosh(float v) { return arcosh(v); }

// Row i of a (its first D columns), or rows i … i+7 side by side in buf.
inline Strided<float> head(const F2& a, std::size_t i, std::size_t D) {
  auto r = a.row(i);
  r.n = D;
  return r;
}
template <bool kGroup>
auto rows_of(const F2& a, std::size_t i, std::size_t D, std::bool_constant<kGroup>, std::vector<float>& buf) {
  if constexpr (kGroup)
    return rows8(i, [&](std::size_t r) { return head(a, r, D); }, buf);
  else
    return head(a, i, D);
}

// Runs finish(i, lane of coef) for rows [b, e): coef(i, group) computes the
// per-row values of rows i … i+7 at once (group = true_type) or of row i.
template <class Coef, class Finish>
void rows_in_eights(std::size_t b, std::size_t e, Coef&& coef, Finish&& finish) {
  by_eight_rows(
      e - b,
      [&](std::size_t k) {
        const auto v = coef(b + k, std::true_type{});
        for (int q = 0; q < 8; ++q) finish(b + k + static_cast<std::size_t>(q), lane(v, q));
      },
      [&](std::size_t k) { finish(b + k, coef(b + k, std::false_type{})); });
}

// Runs per-row work for every row of an n × width first operand on the pool;
// each chunk first checks what it is about to read (failures reach the
// caller), then takes its rows eight at a time.
template <class Check, class Coef, class Finish>
void pool_rows(std::size_t n, std::size_t width, Check check, Coef coef, Finish finish) {
  parallel_rows(n, width, [&](std::size_t b, std::size_t e) {
    check(e);
    std::vector<float> buf;  // the chunk's own group tiles
    rows_in_eights(b, e, [&](std::size_t i, auto g) { return coef(i, g, buf); }, finish);
  });
}

// The same for every row of u paired with the row of v (first D columns of
// both); v must cover u's rows and columns (checked per chunk, by the worker
// that reads them). coef(x, y) gets single rows or groups of eight.
// Kernels whose per-row work is only the sum read rows one at a time
// (kEights = false): there the copy into tiles costs more than it saves.
template <bool kEights = true, class Coef, class Finish>
void paired_rows(const F2& u, const F2& v, Coef coef, Finish finish) {
  const std::size_t D = u.cols();
  parallel_rows(u.rows(), D, [&](std::size_t b, std::size_t e) {
    need(v, e, D);
    if constexpr (kEights) {
      std::vector<float> bu, bv;
      rows_in_eights(
          b, e, [&](std::size_t i, auto g) { return coef(rows_of(u, i, D, g, bu), rows_of(v, i, D, g, bv)); },
          finish);
    } else {
      for (std::size_t i = b; i < e; ++i) finish(i, coef(head(u, i, D), head(v, i, D)));
    }
  });
}

// The geodesic between two rows: p = ⟨u, v⟩_L, z, θ = acosh z and S = max(sinh θ, 1e-6).
template <class V>
struct Geodesic {
  V p, z, theta, S;
};

template <class U, class W>
auto geodesic(const U& u, const W& v, std::size_t D, float c) {
  const auto p = minkowski(u, v, D);
  Geodesic<std::remove_const_t<decltype(p)>> g;
  g.p = p;
  g.z = at_least(c * g.p, kAcoshFloor);
  g.theta = each_lane(g.z, lib_arcosh);
  g.S = at_least(each_lane(g.theta, lib_sinh), kFloor);
  return g;
}

// The interpolation weights of the layer: a = sinh((1 - t)θ)/S, b = sinh(tθ)/S.
template <class V>
struct Weights {
  V a, b;
};
Weights<float> lane(const Weights<F8>& w, int q) { return {lane(w.a, q), lane(w.b, q)}; }

template <class V>
Weights<V> weights(const Geodesic<V>& geo, float t) {
  return {each_lane((1.0f - t) * geo.theta, lib_sinh) / geo.S, each_lane(t * geo.theta, lib_sinh) / geo.S};
}

struct LayerGrads {
  Array2<float> gu, gv;
  float gc;  // Σ g ⊙ ∂out/∂c, when asked for
};

// Per-row quantities of the backward kernel.
template <class V>
struct BackRow {
  V a, b, da, db, f, k, th_c;
};
BackRow<float> lane(const BackRow<F8>& r, int q) {
  return {lane(r.a, q), lane(r.b, q), lane(r.da, q),  lane(r.db, q),
          lane(r.f, q), lane(r.k, q), lane(r.th_c, q)};
}

template <class G, class U, class W>
auto back_row(const G& gr, const U& ur, const W& vr, std::size_t D, float c, float t, bool want_c) {
  const auto geo = geodesic(ur, vr, D, c);
  using V = decltype(geo.p);
  const float s1 = 1.0f - t;
  const V th = geo.theta, S = geo.S;
  const V C = each_lane(th, lib_cosh);
  const V sinh_a = each_lane(s1 * th, lib_sinh), sinh_b = each_lane(t * th, lib_sinh);
  BackRow<V> r;
  r.a = sinh_a / S;
  r.b = sinh_b / S;
  const V S2 = at_least(S * S, kFloor);
  r.da = ((each_lane(s1 * th, lib_cosh) * s1) * S - sinh_a * C) / S2;
  r.db = ((each_lane(t * th, lib_cosh) * t) * S - C * sinh_b) / S2;
  r.f = c / S;
  V Gu{}, Gv{};
  for (std::size_t j = 0; j < D; ++j) {
    Gu += ur[j] * gr[j];
    Gv += vr[j] * gr[j];
  }
  r.k = r.db * Gv + r.da * Gu;
  r.th_c = V{};
  if (want_c)
    r.th_c =
        geo.p * (1.0f / (sqrt8(at_least(geo.z - 1.0f, kFloor)) * sqrt8(at_least(geo.z + 1.0f, kAcoshFloor))));
  return r;
}

inline void add_in_order(float& total, float term) { total += term; }
inline void add_in_order(float& total, F8 terms) {
  for (int k = 0; k < 8; ++k) total += terms[k];
}

// The backward kernel, on the calling thread; with want_c it also accumulates
// the curvature gradient in one running total, row by row, column by column.
QV_LANES_KERNEL LayerGrads layer_backward(const F2& g, const F2& u, const F2& v, float c, float t,
                                          bool want_c) {
  const std::size_t n = u.rows(), D = u.cols();
  need(v, n, D);
  need(g, n, D);
  // Every element of grad_u is written; grad_v only where v meets u.
  const bool v_like_u = v.shape == u.shape;
  LayerGrads r{Array2<float>(u.shape), v_like_u ? Array2<float>(v.shape) : Array2<float>::zeros(v.shape),
               0.0f};
  std::vector<float> bg, bu, bv;
  rows_in_eights(
      0, n,
      [&](std::size_t i, auto grp) {
        return back_row(rows_of(g, i, D, grp, bg), rows_of(u, i, D, grp, bu), rows_of(v, i, D, grp, bv), D, c,
                        t, want_c);
      },
      [&](std::size_t i, const BackRow<float>& br) {
        float* gu = r.gu.row_ptr(i);
        float* gv = r.gv.row_ptr(i);
        with_rows(
            [&](const auto& gr, const auto& ur, const auto& vr) {
              // ∂θ/∂u = f·(v₀, -v₁, …) and ∂θ/∂v = f·(u₀, -u₁, …).
              gu[0] = (br.f * vr[0]) * br.k + gr[0] * br.a;
              gv[0] = (br.f * ur[0]) * br.k + gr[0] * br.b;
              for_lanes(D - 1, [&](auto j0) {
                const auto j = shifted(j0, 1);
                put(gu + 1, j0, (br.f * -vr[j]) * br.k + gr[j] * br.a);
                put(gv + 1, j0, (br.f * -ur[j]) * br.k + gr[j] * br.b);
              });
              if (want_c) {
                const float bc = br.db * br.th_c, ac = br.da * br.th_c;
                for_lanes(D, [&](auto j) { add_in_order(r.gc, (vr[j] * bc + ur[j] * ac) * gr[j]); });
              }
            },
            D, head(g, i, D), head(u, i, D), head(v, i, D));
      });
  return r;
}

std::tuple<Array2<float>, Array2<float>, float> layer_backward_kappa(const F2& g, const F2& u, const F2& v,
                                                                     float kappa, float c_min, float c_max,
                                                                     float t) {
  return gradients_at_learned_curvature(kappa, c_min, c_max,
                                        [&](float c) { return layer_backward(g, u, v, c, t, true); });
}

}  // namespace

QV_LANES_KERNEL Array1<float> lorentz_inner(const F2& u, const F2& v) {
  const std::size_t D = u.cols();
  Array1<float> out({u.rows()});
  paired_rows<false>(
      u, v, [&](const auto& x, const auto& y) { return minkowski(x, y, D); },
      [&](std::size_t i, float p) { out[i] = p; });
  return out;
}

namespace {

using qv::lane;

template <class V>
struct AddRow {
  V w, au, bu, av, bv;
};

}  // namespace

QV_LANES_KERNEL Array2<float> lorentz_add(const F2& u, const F2& v, float c) {
  const std::size_t D = u.cols();
  Array2<float> out(u.shape);
  paired_rows<false>(
      u, v,
      [&](const auto& x, const auto& y) {
        auto uu = x[0] * x[0], vv = y[0] * y[0], uv = x[0] * y[0];
        for (std::size_t j = 1; j < D; ++j) {
          const auto xj = x[j], yj = y[j];
          uu -= xj * xj;
          vv -= yj * yj;
          uv -= xj * yj;
        }
        using V = decltype(uu);
        const V Au = at_least(-uu / c, kFloor), Av = at_least(-vv / c, kFloor);
        AddRow<V> r;
        r.w = -uv / (c * sqrt8(Au * Av));
        r.au = 1.0f / sqrt8(Au);
        r.av = 1.0f / sqrt8(Av);
        r.bu = at_least(1.0f + r.au, kFloor);
        r.bv = at_least(1.0f + r.av, kFloor);
        return r;
      },
      [&](std::size_t i, const AddRow<float>& r) {
        with_rows(
            [&](const auto& x, const auto& y) {
              rowmap(out.row_ptr(i), D, [&](auto j) {
                const auto xj = x[j], yj = y[j];
                return ((((yj * r.av) / r.bv) + ((xj * r.au) / r.bu)) * r.w + xj) + yj;
              });
            },
            D, head(u, i, D), head(v, i, D));
      });
  return out;
}

namespace {

using qv::lane;

template <class V>
struct ScaleRow {
  V f, T;
};
ScaleRow<float> lane(const ScaleRow<F8>& r, int q) { return {lane(r.f, q), lane(r.T, q)}; }
inline float lib_log1p(float v) { return std::log1p(v); }

}  // namespace

QV_LANES_KERNEL Array2<float> lorentz_scalar(const F2& u, float r, float c) {
  const std::size_t n = u.rows(), D = u.cols();
  Array2<float> out(u.shape);
  pool_rows(
      n, D, [&](std::size_t e) { need(u, e, D); },
      [&](std::size_t i, auto g, std::vector<float>& buf) {
        const auto x = rows_of(u, i, D, g, buf);
        decltype(x[0] * x[0]) S{};
        for (std::size_t j = 1; j < D; ++j) S += x[j] * x[j];
        const auto q = at_least(x[0] * x[0] - 1.0f / c, kFloor);
        const auto nrm = sqrt8(S / q);
        const auto m = at_most(nrm, kBallCeil);
        const auto a = each_lane((2.0f * m) / (1.0f - m), lib_log1p);
        ScaleRow<decltype(S)> row;
        row.f = each_lane((a * 0.5f) * r, [](float z) { return std::tanh(z); }) / at_least(nrm, kFloor);
        row.T = decltype(S){};
        for (std::size_t j = 1; j < D; ++j) {
          const auto o = x[j] * row.f;
          row.T += o * o;
        }
        return row;
      },
      [&](std::size_t i, const ScaleRow<float>& row) {
        float* o = out.row_ptr(i);
        with_rows(
            [&](const auto& x) { rowmap(o + 1, D - 1, [&](auto j) { return x[shifted(j, 1)] * row.f; }); }, D,
            head(u, i, D));
        o[0] = std::sqrt(row.T + 1.0f / c);
      });
  return out;
}

QV_LANES_KERNEL Array1<float> lorentz_distance(const F2& u, const F2& v, float c) {
  const std::size_t D = u.cols();
  Array1<float> out({u.rows()});
  const float sc = std::sqrt(c);
  paired_rows<false>(
      u, v, [&](const auto& x, const auto& y) { return minkowski(x, y, D); },
      [&](std::size_t i, float p) { out[i] = arcosh(at_least(p * c, kAcoshFloor)) / sc; });
  return out;
}

namespace {

using qv::lane;

// Klein coordinates of the hyperboloid rows: x_{1..} / max(x₀, 1e-6), and
// then, if `ball`, on to the Poincaré ball (the Klein rows of eight rows
// written first, then their norms summed side by side).
QV_LANES_KERNEL Array2<float> project(const F2& x, float c, bool ball) {
  const std::size_t n = x.rows(), D = x.cols();
  if (D == 0) out_of_bounds("column", 0, 0);
  const std::size_t d = D - 1;
  Array2<float> out({n, d});
  auto klein_row = [&](std::size_t i) {
    with_rows(
        [&](const auto& row) {
          const float delta = at_least(row[0], kFloor);
          rowmap(out.row_ptr(i), d, [&](auto j) { return row[shifted(j, 1)] / delta; });
        },
        D, head(x, i, D));
  };
  parallel_rows(n, D, [&](std::size_t b, std::size_t e) {
    need(x, e, D);
    if (!ball) {
      for (std::size_t i = b; i < e; ++i) klein_row(i);
      return;
    }
    std::vector<float> buf;
    const auto own = [&](std::size_t r) { return Span<float>{out.row_ptr(r), d}; };
    by_eight_rows(
        e - b,
        [&](std::size_t k) {
          const std::size_t i = b + k;
          for (std::size_t r = i; r < i + 8; ++r) klein_row(r);
          const F8 den = klein_to_poincare_den(sumsq(rows8(i, own, buf)), c);
          for (int q = 0; q < 8; ++q) {
            float* o = out.row_ptr(i + static_cast<std::size_t>(q));
            const float dq = lane(den, q);
            rowmap(o, d, [&](auto j) { return get(o, j) / dq; });
          }
        },
        [&](std::size_t k) {
          klein_row(b + k);
          float* o = out.row_ptr(b + k);
          klein_to_poincare_row(Span<float>{o, d}, c, o, d);
        });
  });
  return out;
}

// |θ| ≥ 1e-6 (false for NaN).
inline bool not_tiny(float theta) { return std::fabs(theta) >= kFloor; }
inline auto not_tiny(F8 theta) { return (theta >= kFloor) | (theta <= -kFloor); }

template <class V>
struct Exp0Row {
  V theta, f;
};
Exp0Row<float> lane(const Exp0Row<F8>& r, int q) { return {lane(r.theta, q), lane(r.f, q)}; }

}  // namespace

Array2<float> lorentz_to_klein(const F2& x, float c) { return project(x, c, false); }
Array2<float> lorentz_to_poincare(const F2& x, float c) { return project(x, c, true); }

QV_LANES_KERNEL Array2<float> lorentz_exp0_space(const F2& v, float c) {
  const std::size_t n = v.rows(), d = v.cols();
  Array2<float> out({n, checked_add(d, 1)});
  const float sc = std::sqrt(c);
  std::vector<float> buf;
  rows_in_eights(
      0, n,
      [&](std::size_t i, auto g) {
        const auto theta = sqrt8(sumsq(rows_of(v, i, d, g, buf))) * sc;
        using V = std::remove_const_t<decltype(theta)>;
        const V f = not_tiny(theta) ? each_lane(theta, lib_sinh) / (theta * sc) : V{} + 1.0f / sc;
        return Exp0Row<V>{theta, f};
      },
      [&](std::size_t i, const Exp0Row<float>& r) {
        float* o = out.row_ptr(i);
        o[0] = std::cosh(r.theta) / sc;
        with_rows([&](const auto& row) { rowmap(o + 1, d, [&](auto j) { return row[j] * r.f; }); }, d,
                  head(v, i, d));
      });
  return out;
}

QV_LANES_KERNEL Array2<float> lorentz_layer_forward(const F2& u, const F2& v, float c, float t) {
  const std::size_t D = u.cols();
  Array2<float> out(u.shape);
  paired_rows(
      u, v, [&](const auto& x, const auto& y) { return weights(geodesic(x, y, D, c), t); },
      [&](std::size_t i, const Weights<float>& w) {
        with_rows(
            [&](const auto& x, const auto& y) {
              rowmap(out.row_ptr(i), D, [&](auto j) { return y[j] * w.b + x[j] * w.a; });
            },
            D, head(u, i, D), head(v, i, D));
      });
  return out;
}

std::tuple<Array2<float>, Array2<float>> lorentz_layer_backward(const F2& g, const F2& u, const F2& v,
                                                                float c, float t) {
  LayerGrads r = layer_backward(g, u, v, c, t, false);
  return {std::move(r.gu), std::move(r.gv)};
}

std::tuple<Array2<float>, float> lorentz_layer_dynamic(const F2& u, const F2& v, float kappa, float c_min,
                                                       float c_max, float t) {
  return at_learned_curvature(kappa, c_min, c_max,
                              [&](float c) { return lorentz_layer_forward(u, v, c, t); });
}

std::tuple<Array2<float>, Array2<float>, float> lorentz_layer_dynamic_backward(const F2& g, const F2& u,
                                                                               const F2& v, float kappa,
                                                                               float c_min, float c_max,
                                                                               float t) {
  return layer_backward_kappa(g, u, v, kappa, c_min, c_max, t);
}

std::tuple<Array2<float>, float> lorentz_layer_layerwise(const F2& u, const F2& v,
                                                         const std::vector<float>& kappas,
                                                         std::uint64_t layer_idx, float c_min, float c_max,
                                                         float t) {
  return lorentz_layer_dynamic(u, v, select_kappa(kappas, layer_idx), c_min, c_max, t);
}

std::tuple<Array2<float>, Array2<float>, float> lorentz_layer_layerwise_backward(
    const F2& g, const F2& u, const F2& v, const std::vector<float>& kappas, std::uint64_t layer_idx,
    float c_min, float c_max, float t) {
  return layer_backward_kappa(g, u, v, select_kappa(kappas, layer_idx), c_min, c_max, t);
}

}  // namespace qv
