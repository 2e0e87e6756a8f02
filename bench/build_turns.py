"""Builds taking turns: the driver of the scripts that compare builds of the
module (`--builds NAME=DIR,...`), each build in processes of its own.

The script runs itself as `SCRIPT --child FOLDER ARGS...` with PYTHONPATH
set to the build's folder, once per build and round, the order reversed
every other round so that drift in the machine's load hits all builds
alike; the child prints a JSON object of figures, one per row.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile


def parse_builds(text):
    """'NAME=DIR,...' as [(name, dir)]."""
    return [tuple(b.split("=", 1)) for b in text.split(",")]


def run_in_turns(script, builds, rounds, child_args, prefix, folder=None):
    """Yields (round, name, figures, load) for every run of a child, the
    load being the machine's one-minute load average after it."""
    for r in range(rounds):
        for name, build in (builds if r % 2 == 0 else builds[::-1]):
            with tempfile.TemporaryDirectory(prefix=prefix, dir=folder) as work:
                env = dict(os.environ, PYTHONPATH=os.path.abspath(build))
                run = subprocess.run([sys.executable, os.path.abspath(script), "--child", work, *child_args],
                                     env=env, check=True, capture_output=True, text=True)
            yield r, name, json.loads(run.stdout), os.getloadavg()[0]


def print_medians(rows, runs, width=32):
    """The median of every build's runs per row, with each build's ratio to
    the first build's (rows are (row, unit): a unit of "ms" is lower-better,
    any other higher-better)."""
    names = list(runs)
    print()
    print(f"{'row':{width}} {'unit':10} " + " ".join(f"{n:>12}" for n in names) +
          "".join(f" {n + '/' + names[0]:>14}" for n in names[1:]))
    for row, unit in rows:
        medians = [statistics.median(run[row] for run in runs[n]) for n in names]
        line = f"{row:{width}} {unit:10} " + " ".join(f"{v:12.4g}" for v in medians)
        for v in medians[1:]:
            line += f" {(medians[0] / v if unit == 'ms' else v / medians[0]):13.2f}x"
        print(line)
    if len(names) > 1:
        print(f"\nratios against {names[0]} (above 1: faster than {names[0]})")


def compare_builds(script, description, rows, json_path, prefix, child, width=32):
    """The main of a script that compares builds. Run as a build's child
    (`SCRIPT --child FOLDER QUICK PASSES`), calls child(folder, quick,
    passes), which prints the JSON of its figures. Otherwise parses --quick,
    --builds, --rounds, --passes, --dir and --json, runs the children,
    prints every run and the medians, and writes every run to the JSON
    file."""
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3] == "1", int(sys.argv[4]))
        return
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--quick", action="store_true", help="a tenth of the data")
    p.add_argument("--builds", default="branch=build", help="NAME=DIR,... (default branch=build)")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--passes", type=int, default=3)
    p.add_argument("--dir", default=None)
    p.add_argument("--json", default=json_path)
    args = p.parse_args()
    builds = parse_builds(args.builds)
    runs = {name: [] for name, _ in builds}
    child_args = ["1" if args.quick else "0", str(args.passes)]
    for r, name, figures, load in run_in_turns(script, builds, args.rounds, child_args, prefix, args.dir):
        runs[name].append(figures)
        print(f"round {r} {name} (load {load:.1f}): " +
              ", ".join(f"{row} {figures[row]:.4g}" for row, _ in rows), flush=True)
    print_medians(rows, runs, width)
    os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
    with open(args.json, "w") as f:
        json.dump({"builds": dict(builds), "quick": args.quick, "rounds": args.rounds, "passes": args.passes,
                   "runs": runs}, f, indent=1)


def scaled_runs(script, description, scale_help, child, prefix):
    """The turns of a script whose child takes a scale of its data (the
    stall benches). Run as a build's child (`SCRIPT --child FOLDER SCALE`),
    calls child(folder, scale) and yields nothing; otherwise parses --quick,
    --scale, --builds, --rounds and --dir and yields (round, name, rows)
    for every run."""
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], float(sys.argv[3]))
        return
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--quick", action="store_true", help="a tenth of the data")
    p.add_argument("--scale", type=float, default=1.0, help=scale_help)
    p.add_argument("--builds", default="branch=build", help="NAME=DIR,... (default branch=build)")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--dir", default=None)
    args = p.parse_args()
    scale = 0.1 if args.quick else args.scale
    for r, name, rows, _ in run_in_turns(script, parse_builds(args.builds), args.rounds, [str(scale)], prefix,
                                         args.dir):
        yield r, name, rows
