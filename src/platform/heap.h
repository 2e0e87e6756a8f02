// Handing freed heap memory back to the system.
#pragma once

namespace morvid {

// Returns the free pages the allocator keeps in its arenas to the system.
// Memory freed by other threads stays in their arenas, resident, until it is
// reused there; after a burst of large, short-lived allocations on several
// threads (a checkpoint compressing its sections) it would otherwise count
// against everything the process does next. A no-op where the allocator has
// no such call.
void release_free_heap();

}  // namespace morvid
