"""Builds taking turns: the runner of the benches that time one workload
with several builds of the module (`--builds base=DIR,branch=DIR`).

Every build runs the script's child (`script --child FOLDER QUICK PASSES`,
which prints {row: figure} as JSON) in a process of its own, the builds
taking turns for --rounds rounds, so that drift in the machine's load hits
all alike; every round is printed, then each row's median over the rounds
per build and, for two builds, the ratio (above 1: the second is faster;
rows in "ms" are lower-better, every other unit higher-better).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

RESULTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results")


def run_builds(script, rows, description, json_name, child):
    """The command line and the rounds for `script`; `rows`: (row, unit).
    Called as a build's child, runs child(folder, quick, passes) instead."""
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3] == "1", int(sys.argv[4]))
        return
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--quick", action="store_true", help="a tenth of the data")
    p.add_argument("--builds", default="branch=build", help="NAME=DIR,... (default branch=build)")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--passes", type=int, default=3)
    p.add_argument("--dir", default=None)
    p.add_argument("--json", default=os.path.join(RESULTS, json_name))
    args = p.parse_args()
    builds = [tuple(b.split("=", 1)) for b in args.builds.split(",")]
    runs = {name: [] for name, _ in builds}
    for r in range(args.rounds):
        order = builds if r % 2 == 0 else builds[::-1]
        for name, build in order:
            with tempfile.TemporaryDirectory(prefix="morvid-bench-", dir=args.dir) as folder:
                env = dict(os.environ, PYTHONPATH=os.path.abspath(build))
                run = subprocess.run([sys.executable, os.path.abspath(script), "--child", folder,
                                      "1" if args.quick else "0", str(args.passes)],
                                     env=env, check=True, capture_output=True, text=True)
            figures = json.loads(run.stdout)
            runs[name].append(figures)
            print(f"round {r} {name}: " + ", ".join(f"{row} {figures[row]:.4g}" for row, _ in rows), flush=True)
    names = [name for name, _ in builds]
    print()
    print(f"{'row':40} {'unit':10} " + " ".join(f"{n:>12}" for n in names) +
          (f" {'ratio':>7}" if len(names) == 2 else ""))
    for row, unit in rows:
        medians = [statistics.median(run[row] for run in runs[n]) for n in names]
        line = f"{row:40} {unit:10} " + " ".join(f"{v:12.4g}" for v in medians)
        if len(names) == 2:
            ratio = medians[0] / medians[1] if unit == "ms" else medians[1] / medians[0]
            line += f" {ratio:6.2f}x"
        print(line)
    if len(names) == 2:
        print(f"\nratio: {names[1]} against {names[0]} (above 1: {names[1]} is faster)")
    os.makedirs(os.path.dirname(args.json), exist_ok=True)
    with open(args.json, "w") as f:
        json.dump({"builds": dict(builds), "quick": args.quick, "rounds": args.rounds, "passes": args.passes,
                   "runs": runs}, f, indent=1)
