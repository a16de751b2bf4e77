#include "layers/klein.hpp"

#include "core/broadcast.hpp"
#include "layers/poincare.hpp"

namespace qv {

namespace {

// Einstein addition u ⊕ v for one row: (u·coefA + v·(1/γ))·Dinv.
struct EinsteinCoef {
  float uv, gamma, inv_gamma, dinv, coef_a;
};

template <class U, class V>
EinsteinCoef einstein_coef(const U& u, const V& v, float c) {
  const float u2 = sumsq(u), uv = dot(u, v);
  EinsteinCoef k;
  k.uv = uv;
  k.gamma = 1.0f / std::sqrt(at_least(1.0f - u2 * c, kFloor));
  k.dinv = 1.0f / at_least(uv * c + 1.0f, kFloor);
  k.inv_gamma = 1.0f / k.gamma;
  k.coef_a = ((k.gamma * c) * uv) / (k.gamma + 1.0f) + 1.0f;
  return k;
}

template <class U, class V>
void klein_add_row(const U& u, const V& v, float c, float* out, std::size_t w) {
  const EinsteinCoef k = einstein_coef(u, v, c);
  for (std::size_t j = 0; j < w; ++j) out[j] = (at(u, j) * k.coef_a + at(v, j) * k.inv_gamma) * k.dinv;
}

// The capped scaling of one row is u·s; these are its per-row quantities.
struct ScaleCoef {
  float n, nr, cap, s;
};

template <class R>
ScaleCoef scale_coef(const R& u, float c, float r) {
  ScaleCoef k;
  k.n = at_least(std::sqrt(sumsq(u)), kFloor);
  k.nr = k.n * r;
  k.cap = 1.0f / std::sqrt(c) - kKleinCapGap;
  // min(n·r, cap) where a NaN on either side yields the other side.
  const float m = std::isnan(k.cap) ? k.nr : at_most(k.nr, k.cap);
  k.s = m / k.n;
  return k;
}

// Input gradient of the capped scaling for one row, written to out[0..w).
// `g` may alias `out` (it is read at column j before out[j] is written).
template <class G, class X>
void klein_scalar_vjp_row(const G& g, const X& x, float c, float r, float* out, std::size_t w) {
  const ScaleCoef k = scale_coef(x, c, r);
  const bool capped = k.nr >= k.cap || std::isnan(k.nr);
  const float kk = capped ? -k.cap / at_least(k.n * k.n, kFloor) : 0.0f;
  const float f = (dot(g, x) * kk) / k.n;
  for (std::size_t j = 0; j < w; ++j) out[j] = at(g, j) * k.s + at(x, j) * f;
}

// The two scaled rows the layer joins.
struct LayerRows {
  Scaled<Strided<float>> a, b;
};

LayerRows layer_rows(const F2& u, const F2& v, std::size_t i, float c, float t) {
  const auto ur = brow(u, i), vr = brow(v, i);
  return {Scaled(ur, scale_coef(ur, c, 1.0f - t).s), Scaled(vr, scale_coef(vr, c, t).s)};
}

}  // namespace

Array2<float> klein_add(const F2& u, const F2& v, float c) {
  const Shape2 s = broadcast2(u.shape, v.shape);
  Array2<float> out(s);
  for (std::size_t i = 0; i < s[0]; ++i) klein_add_row(brow(u, i), brow(v, i), c, out.row_ptr(i), s[1]);
  return out;
}

Array2<float> klein_scalar(const F2& u, float c, float r) {
  Array2<float> out(u.shape);
  for (std::size_t i = 0; i < u.rows(); ++i) {
    const auto row = u.row(i);
    const float s = scale_coef(row, c, r).s;
    float* o = out.row_ptr(i);
    for (std::size_t j = 0; j < row.n; ++j) o[j] = row[j] * s;
  }
  return out;
}

Array2<float> klein_scalar_vjp(const F2& g, const F2& x, float c, float r) {
  const Shape2 s = broadcast2(g.shape, x.shape);
  Array2<float> out(s);
  for (std::size_t i = 0; i < s[0]; ++i)
    klein_scalar_vjp_row(brow(g, i), brow(x, i), c, r, out.row_ptr(i), s[1]);
  return out;
}

Array1<float> klein_distance(const F2& u, const F2& v, float c) {
  const Shape2 s = broadcast2(u.shape, v.shape);
  Array1<float> out({s[0]});
  const float sc = std::sqrt(c);
  for (std::size_t i = 0; i < s[0]; ++i) {
    const auto ur = brow(u, i), vr = brow(v, i);
    const float u2 = sumsq(ur), v2 = sumsq(vr), uv = dot(ur, vr);
    const float num = 1.0f - uv * c;
    const float den = std::sqrt(at_least((1.0f - u2 * c) * (1.0f - v2 * c), kFloor));
    out[i] = arcosh(at_least(num / den, kAcoshFloor)) / sc;
  }
  return out;
}

Array2<float> klein_to_poincare(const F2& x, float c) {
  Array2<float> out(x.shape);
  for (std::size_t i = 0; i < x.rows(); ++i) klein_to_poincare_row(x.row(i), c, out.row_ptr(i), x.cols());
  return out;
}

Array2<float> klein_to_lorentz(const F2& x, float c) {
  Array2<float> out({x.rows(), checked_add(x.cols(), 1)});
  for (std::size_t i = 0; i < x.rows(); ++i) {
    const auto row = x.row(i);
    const float gamma = 1.0f / std::sqrt(at_least(1.0f - sumsq(row) * c, kFloor));
    float* o = out.row_ptr(i);
    o[0] = gamma;
    for (std::size_t j = 0; j < row.n; ++j) o[j + 1] = gamma * row[j];
  }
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

std::tuple<Array2<float>, float> from_poincare_dynamic_backward(const F2& g, const F2& x, float kappa,
                                                                float c_min, float c_max) {
  const float c = curvature_from_logit(kappa, c_min, c_max).c;
  const Array2<float> dc = from_poincare_grad_c(x, c);
  const F2 dv = dc.view();
  const Shape2 s = broadcast2(g.shape, dv.shape);
  float total = 0.0f;
  for (std::size_t i = 0; i < s[0]; ++i) {
    const auto gr = brow(g, i), dr = brow(dv, i);
    for (std::size_t j = 0; j < s[1]; ++j) total += at(gr, j) * at(dr, j);
  }
  return {Array2<float>::zeros(x.shape), curvature_chain(kappa, c_min, c_max) * total};
}

Array2<float> klein_layer_forward(const F2& u, const F2& v, float c, float t) {
  const Shape2 s = broadcast2(u.shape, v.shape);
  Array2<float> out(s);
  for (std::size_t i = 0; i < s[0]; ++i) {
    const LayerRows rows = layer_rows(u, v, i, c, t);
    klein_add_row(rows.a, rows.b, c, out.row_ptr(i), s[1]);
  }
  return out;
}

// Gradients of the Einstein addition a ⊕ b (floors of γ and Dinv taken as
// constants), then through the two scalings; one pass per row, the join's
// gradients held in the output rows until the scalings transform them.
std::tuple<Array2<float>, Array2<float>> klein_layer_backward(const F2& g, const F2& u, const F2& v, float c,
                                                              float t) {
  const Shape2 s = broadcast2(g.shape, u.shape, v.shape);
  Array2<float> gu(s), gv(s);
  const std::size_t w = s[1];
  for (std::size_t i = 0; i < s[0]; ++i) {
    const LayerRows rows = layer_rows(u, v, i, c, t);
    const auto& a = rows.a;
    const auto& b = rows.b;
    const auto gr = brow(g, i);
    const EinsteinCoef k = einstein_coef(a, b, c);
    const float ab = k.uv;
    float gz = 0.0f, pa = 0.0f, pb = 0.0f;
    for (std::size_t j = 0; j < bdim(gr.n, bdim(a.n, b.n)); ++j)
      gz += at(gr, j) * ((at(a, j) * k.coef_a + at(b, j) * k.inv_gamma) * k.dinv);
    for (std::size_t j = 0; j < bdim(gr.n, a.n); ++j) pa += (at(gr, j) * k.dinv) * at(a, j);
    for (std::size_t j = 0; j < bdim(gr.n, b.n); ++j) pb += (at(gr, j) * k.dinv) * at(b, j);
    const float gden = -gz * k.dinv;
    const float q = (k.gamma * c) / (k.gamma + 1.0f);
    const float wq = (ab * c) / ((k.gamma + 1.0f) * (k.gamma + 1.0f));
    const float fa1 = gden * c, fa3 = (pb * c) * k.gamma, fa4 = pa * q;
    const float fa5 = ((((pa * wq) * c) * k.gamma) * k.gamma) * k.gamma;
    float* ga = gu.row_ptr(i);
    float* gb = gv.row_ptr(i);
    for (std::size_t j = 0; j < w; ++j) {
      const float aj = at(a, j), bj = at(b, j), gd = at(gr, j) * k.dinv;
      ga[j] = (((bj * fa1 + gd * k.coef_a) - aj * fa3) + bj * fa4) + aj * fa5;
      gb[j] = (aj * fa1 + gd * k.inv_gamma) + aj * fa4;
    }
    klein_scalar_vjp_row(Span<float>{ga, w}, brow(u, i), c, 1.0f - t, ga, w);
    klein_scalar_vjp_row(Span<float>{gb, w}, brow(v, i), c, t, gb, w);
  }
  return {std::move(gu), std::move(gv)};
}

}  // namespace qv
