"""Move a few points on the Poincaré ball and print what happened."""

import numpy as np
import quorvane as qv

P = qv.poincare
np.set_printoptions(precision=4, suppress=True)
rng = np.random.default_rng(7)

x = (rng.standard_normal((4, 3)) * 0.2).astype(np.float32)
target = (rng.standard_normal((1, 3)) * 0.3).astype(np.float32)
c = 1.0
print(f"quorvane {qv.__version__}: four points on the ball of curvature -{c}")
print("points:\n", x)
print("norms:", np.linalg.norm(x, axis=1))

shifted = qv.mobius_add_cpu(x, target, c)
print("\nMöbius-added the target to every point:\n", shifted)

tangent = P.poincare_log_at_cpu(x, target, c, 1e-5)
halfway = P.poincare_exp_at_cpu(x, 0.5 * tangent, c, 1e-5)
d_start = P.poincare_distance_cpu(x, target, c, 1e-5)
d_half = P.poincare_distance_cpu(halfway, target, c, 1e-5)
print("\nwalked half the geodesic towards the target (exp of half the log):")
print("distance before:", d_start)
print("distance after: ", d_half, "(half of before:", np.allclose(d_half, d_start / 2, rtol=1e-3), ")")

mixed = P.poincare_ball_layer_cpu(x, target, c, 0.25)
print("\nball layer ((0.75 ⊗ x) ⊕ (0.25 ⊗ target)):\n", mixed)

m = np.zeros_like(x)
v = np.zeros_like(x)
points = x
for step in range(1, 51):
    diff = points - target
    grad = 2 * diff  # Euclidean gradient of the squared distance in coordinates
    points, m, v = P.poincare_riemannian_adam_step_cpu(
        points, grad, m, v, step, c, 0.02, 0.9, 0.999, 1e-8, 1e-5
    )
print("\n50 Riemannian Adam steps pulling the points towards the target:")
print("distance now:", P.poincare_distance_cpu(points, target, c, 1e-5))
print("every row still inside the ball:", bool(np.all(np.linalg.norm(points, axis=1) < 1.0)))
