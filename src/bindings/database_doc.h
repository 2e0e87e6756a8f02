// The class documentation of Database, kept here until the class itself
// lands (its constructor's parameters: "path", "options=None"). It is stored
// as written: its statements on locking and on the interpreter lock are not a
// description of the class's behaviour.
#pragma once

namespace morvid::py {

inline constexpr const char kDatabaseDoc[] =
    "Single-file database handle.\n"
    "\n"
    "# Thread Safety and Concurrent Access\n"
    "\n"
    "The Database class uses an internal RwLock to support concurrent operations:\n"
    "\n"
    "- **Read operations** (`node_by_key`, `node_exists`, `neighbors`, etc.)\n"
    "  use a shared read lock, allowing multiple threads to read concurrently.\n"
    "- **Write operations** (`create_node`, `add_edge`, `set_node_prop`, etc.)\n"
    "  use an exclusive write lock, blocking all other operations.\n"
    "\n"
    "Example of concurrent reads from multiple threads:\n"
    "\n"
    "```python\n"
    "from concurrent.futures import ThreadPoolExecutor\n"
    "\n"
    "def read_node(key):\n"
    "    return db.node_by_key(key)\n"
    "\n"
    "# These execute concurrently\n"
    "with ThreadPoolExecutor(max_workers=4) as executor:\n"
    "    results = list(executor.map(read_node, [\"user:1\", \"user:2\", \"user:3\"]))\n"
    "```\n"
    "\n"
    "Note: Python's GIL is released during C++ operations, enabling true\n"
    "parallelism for database I/O operations.";

}  // namespace morvid::py
