"""The benchmark suite: quorvane against its peers, one table per subsystem.

    python benchmarks/run.py            # the whole suite (a few minutes on two cores)
    python benchmarks/run.py --smoke    # tiny sizes, one round: checks that the harness works
    python benchmarks/run.py --readme   # also rewrite README.md's table of results
    python benchmarks/run.py --only poincare lorentz   # some suites: poincare, lorentz, klein,
                                        # auxiliary, layers, dense, folding, keys, overhead
    QUORVANE_NUM_THREADS=1 python benchmarks/run.py    # the pool's kernels on one worker

Every table row is one operation at one size: our median time, each peer's median time (the peers
interleaved with ours round by round in this one run) and the ratios peer / ours, each the median
of the per-round ratios (above 1: ours is faster). Before it is timed, every peer that computes the
same quantity is checked against our result; a disagreement marks its time with ✗ and makes the
run fail. At the full sizes, ratios with a goal carry ✓ or ✗. Peers that are not installed
(PyTorch, geoopt, scikit-learn) leave their columns empty.

The tables go to benchmarks/results/latest.md (or --out), with a plot of time against batch size
for the row-wise operations, rowwise.png, when matplotlib is installed.
"""

import argparse
import datetime
import os
import platform
import re
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / "tests")]  # the tests' NumPy references serve as peers too

import harness  # noqa: E402
import peers  # noqa: E402
import suite_auxiliary  # noqa: E402
import suite_dense  # noqa: E402
import suite_folding  # noqa: E402
import suite_keys  # noqa: E402
import suite_klein  # noqa: E402
import suite_layers  # noqa: E402
import suite_lorentz  # noqa: E402
import suite_overhead  # noqa: E402
import suite_poincare  # noqa: E402

SUITES = [
    suite_poincare,
    suite_lorentz,
    suite_klein,
    suite_auxiliary,
    suite_layers,
    suite_dense,
    suite_folding,
    suite_keys,
    suite_overhead,
]
ROWS, SMOKE_ROWS = 65536, 16
REPEATS = 9
# the plot: these operations at these batch sizes
PLOTTED = [
    "mobius_add_cpu",
    "poincare.poincare_exp_at_cpu",
    "poincare.poincare_ball_layer_cpu",
    "poincare.poincare_ball_layer_backward_cpu",
    "poincare.poincare_riemannian_adam_step_cpu",
    "lorentz_layer_forward",
    "lorentz_ball_layer_backward_cpu",
    "klein_layer_forward",
]
SWEEP, SMOKE_SWEEP = [256, 1024, 4096, 16384, 65536], [4, 16]
BEGIN, END = "<!-- benchmark results: begin -->", "<!-- benchmark results: end -->"


def heading(smoke):
    found = ", ".join(f"{name} {version}" for name, version in peers.versions().items())
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    mode = " (smoke run: tiny sizes, one round)" if smoke else ""
    return (
        f"Measured {when}{mode} on {os.cpu_count()} cores ({platform.machine()}), Python "
        f"{platform.python_version()}, {found}; quorvane's worker pool: {harness.pool_threads()} threads.\n\n"
        "Times are medians of interleaved rounds; each ratio is the median of the per-round ratios "
        "peer / ours (above 1: ours is faster). *threads* is the number of threads our call uses; "
        "PyTorch (its OpenMP threads waiting passively) and BLAS run with the same number, NumPy's "
        "element-wise code with one. "
        "✗ beside a time: that peer's result disagrees with ours. ✓ / ✗ beside a ratio: the goal "
        "in brackets is met / not met."
    )


def summary(module):
    """A suite's docstring after its title paragraph: what the peers are and how they are run."""
    return "\n\n".join(" ".join(part.split()) for part in module.__doc__.strip().split("\n\n")[1:])


def run_suites(rows, smoke, repeats, only):
    results = []
    for module in SUITES:
        name = module.__name__.removeprefix("suite_")
        if only and name not in only:
            continue
        measured = [
            harness.measure(case, repeats, number=1 if smoke else None) for case in module.cases(rows, smoke)
        ]
        results.append((module, measured))
        print(f"\n## {module.TITLE}\n\n{markdown_table(measured, not smoke)}", flush=True)
    return results


def markdown_table(rows, judge):
    return harness.table(rows, harness.peer_labels(rows), judge)


def document(results, smoke, level=2):
    parts = [heading(smoke)]
    for module, rows in results:
        parts.append(
            f"{'#' * level} {module.TITLE}\n\n{summary(module)}\n\n{markdown_table(rows, not smoke)}"
        )
    missed = missed_goals(results) if not smoke else []
    if missed:
        parts.append(f"{'#' * level} Goals not met\n\n" + "\n".join(f"- {line}" for line in missed))
    return "\n\n".join(parts) + "\n"


def missed_goals(results):
    lines = []
    for _, rows in results:
        for row in rows:
            for label, (_, ratio, _) in row.peers.items():
                goal = row.case.peers[label].goal
                if goal is not None and ratio < goal:
                    lines.append(
                        f"`{row.case.op}` {row.case.size}: {label} / ours = {ratio:.2f} (goal ≥ {goal:.3g})"
                    )
    return lines


def sweep(sizes, smoke):
    """Median times of the plotted operations and their peers at each batch size."""
    curves = {}  # op -> label -> [(rows, seconds)]
    for rows in sizes:
        for module in SUITES:
            if not module.ROWWISE:
                continue
            for case in module.cases(rows, smoke):
                if case.op not in PLOTTED:
                    continue
                case.peers = {k: p for k, p in case.peers.items() if k in ("numpy", "geoopt")}
                row = harness.measure(case, 1 if smoke else 5, budget=2.0, number=1 if smoke else None)
                series = curves.setdefault(case.op, {})
                series.setdefault("quorvane", []).append((rows, row.ours))
                for label, (seconds, _, _) in row.peers.items():
                    series.setdefault(label, []).append((rows, seconds))
    return curves


def plot(curves, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    cols = 4
    nrows = -(-len(curves) // cols)
    fig, axes = plt.subplots(nrows, cols, figsize=(4 * cols, 3.4 * nrows), squeeze=False)
    for ax, (op, series) in zip(axes.flat, curves.items(), strict=False):
        for label, points in series.items():
            xs, ys = zip(*points, strict=True)
            ax.loglog(xs, [y * 1e3 for y in ys], marker="o", label=label)
        ax.set_title(op.removeprefix("poincare."), fontsize=9)
        ax.set_xlabel("batch rows (×64 float32)", fontsize=8)
        ax.set_ylabel("ms per call", fontsize=8)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
    for ax in list(axes.flat)[len(curves) :]:
        ax.set_visible(False)
    fig.suptitle("Row-wise operations: time against batch size (log-log)")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def rewrite_readme(path, body):
    text = path.read_text()
    if BEGIN not in text or END not in text:
        raise SystemExit(f"{path} has no {BEGIN} … {END} section")
    section = f"{BEGIN}\n{body}{END}"
    path.write_text(re.sub(re.escape(BEGIN) + ".*?" + re.escape(END), lambda _: section, text, flags=re.S))


def main(argv=None):
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, one round, no plot")
    parser.add_argument(
        "--out", type=Path, default=HERE / "results", help="directory of latest.md and the plot"
    )
    parser.add_argument(
        "--plot", action=argparse.BooleanOptionalAction, default=None, help="draw rowwise.png"
    )
    parser.add_argument("--readme", action="store_true", help="rewrite README.md's table of results")
    parser.add_argument("--only", nargs="*", help="suites to run (poincare, lorentz, klein, ...)")
    args = parser.parse_args(argv)
    unknown = set(args.only or ()) - {module.__name__.removeprefix("suite_") for module in SUITES}
    if unknown:
        parser.error(f"no such suite: {', '.join(sorted(unknown))}")

    print(heading(args.smoke), flush=True)
    results = run_suites(
        SMOKE_ROWS if args.smoke else ROWS, args.smoke, 1 if args.smoke else REPEATS, args.only
    )
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "latest.md").write_text("# Benchmark results\n\n" + document(results, args.smoke))
    draw = args.plot if args.plot is not None else not args.smoke
    if draw:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            print("matplotlib is not installed: no plot")
        else:
            plot(sweep(SMOKE_SWEEP if args.smoke else SWEEP, args.smoke), args.out / "rowwise.png")
    if args.readme:
        rewrite_readme(HERE.parent / "README.md", document(results, args.smoke, level=3))
    failures = [f for _, rows in results for row in rows for f in row.failures]
    for line in failures:
        print(f"FAILED: {line}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
