// The one writer of page 0.
//
// Every change of page 0 after a file is created goes through
// publish_header: the change counter moves one past the page it replaces,
// the log positions come from the log that the page describes, the page is
// written and, where the caller's durability asks for it, forced to stable
// storage. When any of that fails the file may hold the old page, the new
// one or a torn one, so the in-memory copy stays the old page (what the file
// is known to hold) and writes are refused until a reopen reads back what is
// really there.
#pragma once

#include <atomic>

#include "core/header.h"
#include "core/pager.h"
#include "core/wal/buffer.h"
#include "util/error.h"

namespace morvid {

enum class HeaderSync : uint8_t {
  Write,          // the caller's durability asks for no sync here
  WriteAndFlush,  // the page is on stable storage before this returns
};

// Where page 0 lives and what its publication updates.
struct HeaderTarget {
  Pager& pager;
  DbHeader& current;                 // the in-memory copy of page 0
  std::atomic<bool>& writes_refused;
};

// Publishes `next` as page 0, a change of its own: the change counter moves
// one past the current page's. With `log`, its positions are stored in the
// page first. On success `target.current` becomes the page written; on
// failure it is left as it was and writes are refused. The caller holds the
// pager mutex and the header lock (write).
Status publish_header(const HeaderTarget& target, DbHeader next, const WalBuffer* log, HeaderSync sync);

// The same for a page whose changes were already counted when they were
// staged (a group's write, the close): the counter stays where it is.
Status publish_staged_header(const HeaderTarget& target, DbHeader next, const WalBuffer* log, HeaderSync sync);

// Records in the in-memory copy a change that is not written now (a commit
// whose page 0 a later write carries): the fields of `next` with the
// positions of `log`, counted as one change.
void stage_header(DbHeader& current, DbHeader next, const WalBuffer& log);

// Writes the first page 0 of a file being built under a temporary name,
// which no other handle can see yet: nothing to count or refuse.
Status write_new_file_header(Pager& pager, const DbHeader& header);

}  // namespace morvid
