// Registration steps of the subsystem faces, run in order by module.cpp.
#pragma once

#include "bindings/frame.hpp"

namespace qv::py {

void register_mobius(ModuleBuilder& m);
void register_poincare(ModuleBuilder& m);
void register_lorentz(ModuleBuilder& m);
void register_klein(ModuleBuilder& m);
void register_riemann(ModuleBuilder& m);
void register_spline(ModuleBuilder& m);
void register_suppression(ModuleBuilder& m);
void register_unified_riemannian(ModuleBuilder& m);
void register_metrikey(ModuleBuilder& m);
// The four classes that close the `metrikey` submodule.
void add_collapsed_classes(ModuleBuilder& k);
void register_diffusion(ModuleBuilder& m);
void register_extraction(ModuleBuilder& m);
void register_plexar(ModuleBuilder& m);
void register_bellman(ModuleBuilder& m);
void register_poincare_conversions(ModuleBuilder& m);
void register_geodesic(ModuleBuilder& m);

// The learned-curvature ball-to-Klein pair, listed by both the Lorentz and the Klein step.
void add_from_poincare_dynamic(ModuleBuilder& m);

}  // namespace qv::py
