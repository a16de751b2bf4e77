// Exchange of a folded layer's parts: the exported copy, reassembly without any
// folding, and the parameter counts of the folded and the unfolded block.
#pragma once

#include <cstdint>

#include "core/array.hpp"
#include "layers/plexar/folded_layer.hpp"

namespace qv {

// Everything of a layer but its Laplacian, which seq_len and window rebuild.
struct PlexarComponents {
  PlexarConfig config;
  Array1<float> g_diag;
  Array1<float> g_inv;
  Array2<float> u_metric;
  Array2<float> v_metric;
  float curvature;
  FoldedFFN ffn;
};

struct ParamCount {
  std::uint64_t folded;
  std::uint64_t unfolded;
  float ratio;
};

PlexarComponents export_components(const PlexarLayer& layer);

// Takes the parts as they are: nothing is checked or recomputed, so parts that
// do not fit each other fail later, in forward.
PlexarLayer assemble(PlexarComponents parts);

// folded = r·(4d + 2f + 3) + seq_len², unfolded = d·(3f + 4d) with the nominal
// d_model and f the rows of u1.
ParamCount param_count(const PlexarLayer& layer);

}  // namespace qv
