#include "layers/klein.hpp"

#include "core/broadcast.hpp"
#include "layers/poincare.hpp"

namespace qv {

namespace {

// Every kernel here sums each row strictly left to right. Rows are taken eight
// at a time (Rows8: one lane per row, each lane summing its own row in that
// order), the per-row scalars computed for the eight lanes at once, and each
// row then finished element-wise on its own; the last rows of a batch take the
// same formulas one row at a time.

using qv::lane;  // per-row values; the records below add their own overloads

// Rows i … i+7 of a side by side, held in buf.
Rows8 group_of(const F2& a, std::size_t i, std::vector<float>& buf) {
  return rows8(i, [&](std::size_t r) { return brow(a, r); }, buf);
}

// Einstein addition u ⊕ v for one row (or a group): (u·coefA + v·(1/γ))·Dinv.
template <class V>
struct EinsteinCoef {
  V uv, gamma, inv_gamma, dinv, coef_a;
};

template <class U, class W>
auto einstein_coef(const U& u, const W& v, float c) {
  const auto u2 = sumsq(u);
  EinsteinCoef<std::remove_const_t<decltype(u2)>> k;
  k.uv = dot(u, v);
  k.gamma = 1.0f / sqrt8(at_least(1.0f - u2 * c, kFloor));
  k.dinv = 1.0f / at_least(k.uv * c + 1.0f, kFloor);
  k.inv_gamma = 1.0f / k.gamma;
  k.coef_a = ((k.gamma * c) * k.uv) / (k.gamma + 1.0f) + 1.0f;
  return k;
}
EinsteinCoef<float> lane(const EinsteinCoef<F8>& k, int q) {
  return {lane(k.uv, q), lane(k.gamma, q), lane(k.inv_gamma, q), lane(k.dinv, q), lane(k.coef_a, q)};
}

template <class U, class W>
void klein_add_out(const U& u, const W& v, const EinsteinCoef<float>& k, float* out, std::size_t w) {
  rowmap(out, w, [&](auto j) { return (at(u, j) * k.coef_a + at(v, j) * k.inv_gamma) * k.dinv; });
}

// The capped scaling of one row (or a group) is u·s; these are its per-row quantities.
template <class V>
struct ScaleCoef {
  V n, nr, s;
  float cap;
};

template <class R>
auto scale_coef(const R& u, float c, float r) {
  const auto n = at_least(sqrt8(sumsq(u)), kFloor);
  ScaleCoef<std::remove_const_t<decltype(n)>> k;
  k.n = n;
  k.nr = n * r;
  k.cap = 1.0f / std::sqrt(c) - kKleinCapGap;
  // min(n·r, cap) where a NaN on either side yields the other side.
  const auto m = std::isnan(k.cap) ? k.nr : at_most(k.nr, k.cap);
  k.s = m / k.n;
  return k;
}
ScaleCoef<float> lane(const ScaleCoef<F8>& k, int q) {
  return {lane(k.n, q), lane(k.nr, q), lane(k.s, q), k.cap};
}

// ∂(scaled norm)/∂n over n: −cap/max(n², 1e-6) on capped rows (n·r ≥ cap or NaN), else 0.
inline float capped_slope(const ScaleCoef<float>& k) {
  const bool capped = k.nr >= k.cap || std::isnan(k.nr);
  return capped ? -k.cap / at_least(k.n * k.n, kFloor) : 0.0f;
}
inline F8 capped_slope(const ScaleCoef<F8>& k) {
  const auto capped = (k.nr >= k.cap) | (k.nr != k.nr);
  return capped ? -k.cap / at_least(k.n * k.n, kFloor) : splat8(0.0f);
}

// Input gradient of the capped scaling for one row with k = scale_coef(x, c, r)
// and gx = <g, x>, written to out[0..w). `g` may alias `out` (it is read at
// column j before out[j] is written).
template <class G, class X>
void klein_scalar_vjp_out(const G& g, const X& x, const ScaleCoef<float>& k, float gx, float* out,
                          std::size_t w) {
  const float f = (gx * capped_slope(k)) / k.n;
  rowmap(out, w, [&](auto j) { return at(g, j) * k.s + at(x, j) * f; });
}

// Row i of an operand, or rows i … i+7 side by side (in a buffer of their own).
struct RowsAt {
  std::vector<float> bufs[3];
  template <bool kGroup>
  auto operator()(const F2& a, std::size_t i, std::bool_constant<kGroup>, int slot = 0) {
    if constexpr (kGroup)
      return group_of(a, i, bufs[slot]);
    else
      return brow(a, i);
  }
};

// Runs finish(i, coefficients of row i) for every row of an n-row batch, the
// coefficients computed by coef(i, group) for groups of eight rows (group =
// true_type) and for single rows.
template <class Coef, class Finish>
void per_row(std::size_t n, Coef&& coef, Finish&& finish) {
  by_eight_rows(
      n,
      [&](std::size_t i) {
        const auto k = coef(i, std::true_type{});
        for (int q = 0; q < 8; ++q) finish(i + static_cast<std::size_t>(q), lane(k, q));
      },
      [&](std::size_t i) { finish(i, coef(i, std::false_type{})); });
}

}  // namespace

QV_LANES_KERNEL Array2<float> klein_add(const F2& u, const F2& v, float c) {
  const Shape2 s = broadcast2(u.shape, v.shape);
  Array2<float> out(s);
  RowsAt rows_at;
  per_row(
      s[0], [&](std::size_t i, auto g) { return einstein_coef(rows_at(u, i, g, 0), rows_at(v, i, g, 1), c); },
      [&](std::size_t i, const EinsteinCoef<float>& k) {
        with_rows([&](const auto& ur, const auto& vr) { klein_add_out(ur, vr, k, out.row_ptr(i), s[1]); },
                  s[1], brow(u, i), brow(v, i));
      });
  return out;
}

QV_LANES_KERNEL Array2<float> klein_scalar(const F2& u, float c, float r) {
  Array2<float> out(u.shape);
  RowsAt rows_at;
  per_row(
      u.rows(), [&](std::size_t i, auto g) { return scale_coef(rows_at(u, i, g), c, r); },
      [&](std::size_t i, const ScaleCoef<float>& k) {
        with_rows(
            [&](const auto& row) { rowmap(out.row_ptr(i), row.n, [&](auto j) { return row[j] * k.s; }); },
            u.cols(), u.row(i));
      });
  return out;
}

namespace {

using qv::lane;

template <class V>
struct VjpCoef {
  ScaleCoef<V> k;
  V gx;
};
VjpCoef<float> lane(const VjpCoef<F8>& v, int q) { return {lane(v.k, q), lane(v.gx, q)}; }

}  // namespace

QV_LANES_KERNEL Array2<float> klein_scalar_vjp(const F2& g, const F2& x, float c, float r) {
  const Shape2 s = broadcast2(g.shape, x.shape);
  Array2<float> out(s);
  RowsAt rows_at;
  per_row(
      s[0],
      [&](std::size_t i, auto grp) {
        const auto xr = rows_at(x, i, grp, 0);
        const auto k = scale_coef(xr, c, r);
        return VjpCoef<decltype(k.n)>{k, dot(rows_at(g, i, grp, 1), xr)};
      },
      [&](std::size_t i, const VjpCoef<float>& v) {
        with_rows([&](const auto& gr,
                      const auto& xr) { klein_scalar_vjp_out(gr, xr, v.k, v.gx, out.row_ptr(i), s[1]); },
                  s[1], brow(g, i), brow(x, i));
      });
  return out;
}

QV_LANES_KERNEL Array1<float> klein_distance(const F2& u, const F2& v, float c) {
  const Shape2 s = broadcast2(u.shape, v.shape);
  Array1<float> out({s[0]});
  const float sc = std::sqrt(c);
  RowsAt rows_at;
  per_row(
      s[0],
      [&](std::size_t i, auto g) {
        const auto ur = rows_at(u, i, g, 0), vr = rows_at(v, i, g, 1);
        const auto u2 = sumsq(ur), v2 = sumsq(vr), uv = dot(ur, vr);
        const auto num = 1.0f - uv * c;
        const auto den = sqrt8(at_least((1.0f - u2 * c) * (1.0f - v2 * c), kFloor));
        return at_least(num / den, kAcoshFloor);
      },
      [&](std::size_t i, float z) { out[i] = arcosh(z) / sc; });
  return out;
}

QV_LANES_KERNEL Array2<float> klein_to_poincare(const F2& x, float c) {
  Array2<float> out(x.shape);
  RowsAt rows_at;
  per_row(
      x.rows(), [&](std::size_t i, auto g) { return klein_to_poincare_den(sumsq(rows_at(x, i, g)), c); },
      [&](std::size_t i, float d) {
        with_rows([&](const auto& row) { rowmap(out.row_ptr(i), row.n, [&](auto j) { return row[j] / d; }); },
                  x.cols(), x.row(i));
      });
  return out;
}

QV_LANES_KERNEL Array2<float> klein_to_lorentz(const F2& x, float c) {
  Array2<float> out({x.rows(), checked_add(x.cols(), 1)});
  RowsAt rows_at;
  per_row(
      x.rows(),
      [&](std::size_t i, auto g) {
        return 1.0f / sqrt8(at_least(1.0f - sumsq(rows_at(x, i, g)) * c, kFloor));
      },
      [&](std::size_t i, float gamma) {
        float* o = out.row_ptr(i);
        o[0] = gamma;
        with_rows([&](const auto& row) { rowmap(o + 1, row.n, [&](auto j) { return gamma * row[j]; }); },
                  x.cols(), x.row(i));
      });
  return out;
}

Array2<float> from_poincare(const F2& x, float c) { return poincare_to_klein(x, c); }

Array2<float> from_poincare_grad_c(const F2& x, float c) {
  Array2<float> out(x.shape);
  for (std::size_t i = 0; i < x.rows(); ++i) {
    const auto row = x.row(i);
    const float x2 = sumsq(row);
    const float d = at_least(x2 * c + 1.0f, kFloor);
    float* o = out.row_ptr(i);
    for (std::size_t j = 0; j < row.n; ++j) o[j] = ((-2.0f * x2) * row[j]) / (d * d);
  }
  return out;
}

std::tuple<Array2<float>, float> from_poincare_dynamic(const F2& x, float kappa, float c_min, float c_max) {
  return at_learned_curvature(kappa, c_min, c_max, [&](float c) { return from_poincare(x, c); });
}

namespace {

inline void add_in_order(float& total, float term) { total += term; }
inline void add_in_order(float& total, F8 terms) {
  for (int k = 0; k < 8; ++k) total += terms[k];
}

}  // namespace

// Σ grad_output ⊙ from_poincare_grad_c(x, c) over all elements, row by row and
// column by column, without storing the derivative: its elements are formed
// eight at a time and added to the one running total in column order.
QV_LANES_KERNEL std::tuple<Array2<float>, float> from_poincare_dynamic_backward(const F2& g, const F2& x,
                                                                                float kappa, float c_min,
                                                                                float c_max) {
  const float c = curvature_from_logit(kappa, c_min, c_max).c;
  const Shape2 s = broadcast2(g.shape, x.shape);
  float total = 0.0f;
  RowsAt rows_at;
  per_row(
      s[0], [&](std::size_t i, auto grp) { return sumsq(rows_at(x, i, grp)); },
      [&](std::size_t i, float x2) {
        const float d = at_least(x2 * c + 1.0f, kFloor);
        const float m = -2.0f * x2, dd = d * d;
        with_rows(
            [&](const auto& gr, const auto& xr) {
              for_lanes(s[1], [&](auto j) { add_in_order(total, at(gr, j) * ((m * at(xr, j)) / dd)); });
            },
            s[1], brow(g, i), brow(x, i));
      });
  return {Array2<float>::zeros(x.shape), curvature_chain(kappa, c_min, c_max) * total};
}

QV_LANES_KERNEL Array2<float> klein_layer_forward(const F2& u, const F2& v, float c, float t) {
  const Shape2 s = broadcast2(u.shape, v.shape);
  Array2<float> out(s);
  std::vector<float> bu, bv;
  by_eight_rows(
      s[0],
      [&](std::size_t i) {
        const auto ur = group_of(u, i, bu), vr = group_of(v, i, bv);
        const F8 sa = scale_coef(ur, c, 1.0f - t).s, sb = scale_coef(vr, c, t).s;
        const auto k = einstein_coef(Scaled(ur, sa), Scaled(vr, sb), c);
        for (int q = 0; q < 8; ++q) {
          const std::size_t r = i + static_cast<std::size_t>(q);
          with_rows(
              [&](const auto& a, const auto& b) {
                klein_add_out(Scaled(a, lane(sa, q)), Scaled(b, lane(sb, q)), lane(k, q), out.row_ptr(r),
                              s[1]);
              },
              s[1], brow(u, r), brow(v, r));
        }
      },
      [&](std::size_t i) {
        const auto ur = brow(u, i), vr = brow(v, i);
        const Scaled a(ur, scale_coef(ur, c, 1.0f - t).s), b(vr, scale_coef(vr, c, t).s);
        klein_add_out(a, b, einstein_coef(a, b, c), out.row_ptr(i), s[1]);
      });
  return out;
}

namespace {

using qv::lane;

// The per-row quantities of the layer's backward pass: the two scalings, the
// join, and the factors of the join's gradients.
template <class V>
struct JoinGrad {
  ScaleCoef<V> ka, kb;
  EinsteinCoef<V> k;
  V fa1, fa3, fa4, fa5;
};
JoinGrad<float> lane(const JoinGrad<F8>& j, int q) {
  return {lane(j.ka, q),  lane(j.kb, q),  lane(j.k, q),  lane(j.fa1, q),
          lane(j.fa3, q), lane(j.fa4, q), lane(j.fa5, q)};
}

template <class G, class U, class W>
auto join_grad(const G& gr, const U& ur, const W& vr, float c, float t) {
  const auto ka = scale_coef(ur, c, 1.0f - t), kb = scale_coef(vr, c, t);
  const Scaled a(ur, ka.s), b(vr, kb.s);
  const auto k = einstein_coef(a, b, c);
  using V = decltype(k.uv);
  V gz{}, pa{}, pb{};
  for (std::size_t j = 0; j < bdim(gr.n, bdim(a.n, b.n)); ++j)
    gz += at(gr, j) * ((at(a, j) * k.coef_a + at(b, j) * k.inv_gamma) * k.dinv);
  for (std::size_t j = 0; j < bdim(gr.n, a.n); ++j) pa += (at(gr, j) * k.dinv) * at(a, j);
  for (std::size_t j = 0; j < bdim(gr.n, b.n); ++j) pb += (at(gr, j) * k.dinv) * at(b, j);
  const V gden = -gz * k.dinv;
  const V q = (k.gamma * c) / (k.gamma + 1.0f);
  const V wq = (k.uv * c) / ((k.gamma + 1.0f) * (k.gamma + 1.0f));
  return JoinGrad<V>{
      ka, kb, k, gden * c, (pb * c) * k.gamma, pa * q, ((((pa * wq) * c) * k.gamma) * k.gamma) * k.gamma};
}

}  // namespace

// Gradients of the Einstein addition a ⊕ b (floors of γ and Dinv taken as
// constants), then through the two scalings; the join's gradients are held in
// the output rows until the scalings transform them.
QV_LANES_KERNEL std::tuple<Array2<float>, Array2<float>> klein_layer_backward(const F2& g, const F2& u,
                                                                              const F2& v, float c, float t) {
  const Shape2 s = broadcast2(g.shape, u.shape, v.shape);
  Array2<float> gu(s), gv(s);
  const std::size_t w = s[1];
  // grad_a and grad_b of row i, written to its output rows.
  auto join_out = [&](std::size_t i, const JoinGrad<float>& jg) {
    const auto& k = jg.k;
    float* ga = gu.row_ptr(i);
    float* gb = gv.row_ptr(i);
    with_rows(
        [&](const auto& gr, const auto& ur, const auto& vr) {
          const Scaled a(ur, jg.ka.s), b(vr, jg.kb.s);
          for_lanes(w, [&](auto j) {
            const auto aj = at(a, j), bj = at(b, j), gd = at(gr, j) * k.dinv;
            put(ga, j, (((bj * jg.fa1 + gd * k.coef_a) - aj * jg.fa3) + bj * jg.fa4) + aj * jg.fa5);
            put(gb, j, (aj * jg.fa1 + gd * k.inv_gamma) + aj * jg.fa4);
          });
        },
        w, brow(g, i), brow(u, i), brow(v, i));
  };
  // The scalings' gradients of row i in place, with <grad_a, u> and <grad_b, v> given.
  auto scale_out = [&](std::size_t i, const JoinGrad<float>& jg, float gxa, float gxb) {
    const Span<float> ga{gu.row_ptr(i), w}, gb{gv.row_ptr(i), w};
    with_rows([&](const auto& ur) { klein_scalar_vjp_out(ga, ur, jg.ka, gxa, gu.row_ptr(i), w); }, w,
              brow(u, i));
    with_rows([&](const auto& vr) { klein_scalar_vjp_out(gb, vr, jg.kb, gxb, gv.row_ptr(i), w); }, w,
              brow(v, i));
  };
  auto own = [&](Array2<float>& a) {
    return [&a, w](std::size_t r) { return Span<float>{a.row_ptr(r), w}; };
  };
  std::vector<float> bg, bu, bv, bga, bgb;
  by_eight_rows(
      s[0],
      [&](std::size_t i) {
        const Rows8 ur = group_of(u, i, bu), vr = group_of(v, i, bv);
        const auto jg = join_grad(group_of(g, i, bg), ur, vr, c, t);
        for (int q = 0; q < 8; ++q) join_out(i + static_cast<std::size_t>(q), lane(jg, q));
        const F8 gxa = dot(rows8(i, own(gu), bga), ur), gxb = dot(rows8(i, own(gv), bgb), vr);
        for (int q = 0; q < 8; ++q)
          scale_out(i + static_cast<std::size_t>(q), lane(jg, q), lane(gxa, q), lane(gxb, q));
      },
      [&](std::size_t i) {
        const auto jg = join_grad(brow(g, i), brow(u, i), brow(v, i), c, t);
        join_out(i, jg);
        scale_out(i, jg, dot(own(gu)(i), brow(u, i)), dot(own(gv)(i), brow(v, i)));
      });
  return {std::move(gu), std::move(gv)};
}

}  // namespace qv
