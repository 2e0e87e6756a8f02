#!/usr/bin/env python3
"""Fails when a source under src/ includes a folder it must not reach.

The folders form layers: each may include itself and the folders listed
above it, never one listed below. A subfolder that is not listed belongs to
its nearest listed ancestor (src/vector/ivf is part of src/vector). The
exceptions are edges that exist today and are being taken apart; an exception
that no longer occurs must be removed, so the list only shrinks.

The core's state stays behind its facade: outside src/core no source
includes a header of that state (STATE_HEADERS), nor a core header that
itself includes one (it works on the state), except the facade headers
(FACADE_HEADERS); nor one of the other internals listed in CORE_INTERNALS.
The subsystems above the core ask the database object's accessors instead.

Usage: check_layering.py [SRC]   (SRC defaults to the project's src/)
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

# The headers that hold the open database's state.
STATE_HEADERS = {"core/db/db_state.h", "core/db/tx_state.h"}
# Core headers that include the state but are the way to it from above.
FACADE_HEADERS = {"core/single_file/db.h", "core/tx/read_view.h"}
# Further internals of the core: the deltas, the MVCC machinery and the log
# scan.
CORE_INTERNALS = {
    "core/delta/shared_delta.h",
    "core/delta/tx_delta.h",
    "core/mvcc/mvcc_manager.h",
    "core/single_file/recovery.h",
}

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


def includes(path):
    """(line number, included path) of each quoted include of a file."""
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        m = INCLUDE.match(line)
        if m:
            yield number, m.group(1)


def core_internal_headers(root):
    """The core headers that only the core may include (see the module text)."""
    internal = set(STATE_HEADERS) | set(CORE_INTERNALS)
    for path in sorted((root / "core").rglob("*.h")):
        rel = str(path.relative_to(root))
        if rel in FACADE_HEADERS:
            continue
        if any(target in STATE_HEADERS for _, target in includes(path)):
            internal.add(rel)
    return internal


def sources(root):
    for path in sorted(root.rglob("*")):
        if path.suffix in (".h", ".cpp") and path.is_file():
            yield path


def main(argv):
    root = pathlib.Path(argv[1]).resolve() if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src"
    rank = {name: i for i, name in enumerate(LAYERS)}
    internal = core_internal_headers(root)
    errors = []
    seen_exceptions = set()
    for path in sources(root):
        rel = path.relative_to(root)
        source = layer_of(str(rel.parent))
        if source is None:
            errors.append(f"src/{rel}: folder src/{rel.parent} is not in the layer table")
            continue
        in_core = source == "core" or source.startswith("core/")
        for number, target_path in includes(path):
            if not in_core and target_path in internal:
                errors.append(f"src/{rel}:{number}: includes {target_path}, the core's internal state "
                              "(use the accessors of core/single_file/db.h)")
                continue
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
    for listed in sorted(STATE_HEADERS | FACADE_HEADERS | CORE_INTERNALS):
        if not (root / listed).is_file():
            errors.append(f"{listed} is listed in {__file__} but no longer exists: update the list")
    for edge in sorted(EXCEPTIONS - seen_exceptions):
        errors.append(f"exception {edge[0]} -> {edge[1]} no longer occurs: remove it from {__file__}")
    for e in errors:
        print(e, file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
