// The class documentation of Database (its constructor's parameters:
// "path", "options=None"): what help() shows, so every method it names is
// one the class has and every claim is what the class does.
#pragma once

namespace morvid::py {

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
    "calls of several threads take turns rather than run in parallel.";

}  // namespace morvid::py
