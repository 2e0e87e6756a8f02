#!/usr/bin/env python3
"""Fails when a source under src/ includes a folder it must not reach.

The folders form layers: each may include itself and the folders listed
above it, never one listed below. A subfolder that is not listed belongs to
its nearest listed ancestor (src/vector/ivf is part of src/vector). The
exceptions are edges that exist today and are being taken apart; an exception
that no longer occurs must be removed, so the list only shrinks.
"""
import pathlib
import re
import sys

LAYERS = [
    "util",
    "platform",
    "core",
    "core/wal",
    "core/snapshot",
    "core/vectors",
    "core/delta",
    "core/view",
    "core/mvcc",
    "core/db",
    "core/tx",
    "core/maintenance",
    "core/single_file",
    "api",
    "cache",
    "vector",
    "engine",
    "replication",
    "metrics",
    "backup",
    "export",
    "bindings",
]

# (from, to): upward edges still to be removed by the layering work.
EXCEPTIONS = set()

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(folder):
    """The listed folder that `folder` (relative to src/) belongs to."""
    parts = folder.split("/")
    while parts:
        name = "/".join(parts)
        if name in LAYERS:
            return name
        parts.pop()
    return None


def main():
    root = pathlib.Path(__file__).resolve().parent.parent / "src"
    rank = {name: i for i, name in enumerate(LAYERS)}
    errors = []
    seen_exceptions = set()
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        rel = path.relative_to(root)
        source = layer_of(str(rel.parent))
        if source is None:
            errors.append(f"src/{rel}: folder src/{rel.parent} is not in the layer table")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target_path = m.group(1)
            if "/" not in target_path:
                continue  # a file of the same folder
            if not (root / target_path).exists():
                continue  # not one of ours (a generated or system header)
            target = layer_of(str(pathlib.PurePosixPath(target_path).parent))
            if target is None:
                errors.append(f"src/{rel}:{number}: includes {target_path}, whose folder is not in the layer table")
                continue
            if rank[target] <= rank[source]:
                continue
            if (source, target) in EXCEPTIONS:
                seen_exceptions.add((source, target))
                continue
            errors.append(f"src/{rel}:{number}: {source} must not include {target_path} ({target} is above it)")
    for edge in sorted(EXCEPTIONS - seen_exceptions):
        errors.append(f"exception {edge[0]} -> {edge[1]} no longer occurs: remove it from {__file__}")
    for e in errors:
        print(e, file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
