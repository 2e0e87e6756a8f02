// The class documentation of Database (its constructor's parameters:
// "path", "options=None"): what help() shows, so every method it names is
// one the class has and every claim is what the class does.
#pragma once

namespace morvid::py {

// This is the text help() shows for the class: one compile-time string with Markdown-style
// sections and a Python example. Its claims have to match the bindings. In these files, vacuum and
// optimize are the methods that go through with_core_exclusive. Checkpoint, background_checkpoint,
// optimize, vacuum and check run their work inside letting_python_run, matching the long work the
// text lists. When a method is renamed or its locking changes, this text must change with it, or
// help() describes behaviour the class no longer has.
inline constexpr const char kDatabaseDoc[] =
    "Single-file database handle.\n"
    "\n"
    "# Threads and Transactions\n"
    "\n"
    "One Database object is shared by the threads of the process that opened it.\n"
    "\n"
    "- **Transactions** belong to the calling thread: `begin()` starts one, the\n"
    "  thread's writes (`create_node`, `add_edge`, `set_node_prop`, etc.) go into\n"
    "  it, and `commit()` or `rollback()` ends it.\n"
    "- **Reads** (`get_node_by_key`, `node_exists`, `get_out_edges`, etc.) need no\n"
    "  transaction; inside one they also see its own changes.\n"
    "- Reads and writes of several threads do not lock one another out: only\n"
    "  `close()`, `vacuum()` and `optimize()` wait for the calls under way and\n"
    "  hold new ones back until they are done.\n"
    "\n"
    "Example of reads from several threads:\n"
    "\n"
    "```python\n"
    "from concurrent.futures import ThreadPoolExecutor\n"
    "\n"
    "def read_node(key):\n"
    "    return db.get_node_by_key(key)\n"
    "\n"
    "with ThreadPoolExecutor(max_workers=4) as executor:\n"
    "    results = list(executor.map(read_node, [\"user:1\", \"user:2\", \"user:3\"]))\n"
    "```\n"
    "\n"
    "Note: a call holds Python's GIL while it works and lets go of it while it\n"
    "waits (for another thread's call, a group commit, the network), so the\n"
    "calls of several threads take turns rather than run in parallel. Long\n"
    "work lets go of it too: checkpoints, `optimize()`, `vacuum()`, `check()`,\n"
    "imports, exports and backups.";

// The docstring of optimize (after its text signature).
inline constexpr const char kOptimizeDoc[] =
    "Rewrite the snapshot from the whole graph, as checkpoint() does, with the\n"
    "compression the options give.\n"
    "\n"
    "Without options, or with options whose compression is unset or not\n"
    "enabled, every section is stored uncompressed: the file comes out about\n"
    "three times as large as after a checkpoint (which compresses with the\n"
    "database's checkpoint_compression, zstd by default), and nothing is\n"
    "decompressed when it is read. To keep the file small, pass the\n"
    "checkpoint's compression:\n"
    "\n"
    "    db.optimize(SingleFileOptimizeOptions(compression=CompressionOptions(\n"
    "        enabled=True, compression_type=\"zstd\")))\n"
    "\n"
    "The next checkpoint writes with checkpoint_compression again. optimize()\n"
    "keeps the database to itself while it runs (other threads' calls wait\n"
    "for it) and refuses while a transaction is open.";

}  // namespace morvid::py
