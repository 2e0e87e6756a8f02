/*
 * Writes page 0 and keeps the in-memory copy of it in step with the file. publish_header sets the
 * change counter one past the current page's. publish_staged_header keeps the count that
 * stage_header already raised. Both then go through write_page_zero, which stores the log's
 * positions, writes the page, flushes it when asked, and replaces the in-memory copy only once
 * every step has succeeded.
 */
#include "core/db/header_publisher.h"

namespace morvid {
namespace {

Status write_header_page(Pager& pager, const DbHeader& header) {
  auto page = MORVID_TRY(serialize_header(header));
  return pager.write_page(0, page);
}

// Writes `next` (its counter already set) as page 0.
Status write_page_zero(const HeaderTarget& target, DbHeader next, const WalBuffer* log, HeaderSync sync) {
  if (log != nullptr) log->store_positions(next);
  Status st = write_header_page(target.pager, next);
  // The flush runs only after a successful write, so one failure from either step reaches the
  // check below.
  if (st && sync == HeaderSync::WriteAndFlush) st = target.pager.flush();
  if (!st) {
    target.writes_refused.store(true);
    return st;
  }
  target.current = next;
  return {};
}

}  // namespace

Status publish_header(const HeaderTarget& target, DbHeader next, const WalBuffer* log, HeaderSync sync) {
  next.change_counter = target.current.change_counter + 1;
  return write_page_zero(target, next, log, sync);
}

Status publish_staged_header(const HeaderTarget& target, DbHeader next, const WalBuffer* log, HeaderSync sync) {
  next.change_counter = target.current.change_counter;
  return write_page_zero(target, next, log, sync);
}

void stage_header(DbHeader& current, DbHeader next, const WalBuffer& log) {
  // For example, with current at 5, staging makes it 6, and a later publish_staged_header writes 6
  // rather than 7, so the change is counted once.
  next.change_counter = current.change_counter + 1;
  log.store_positions(next);
  current = next;
}

Status write_new_file_header(Pager& pager, const DbHeader& header) { return write_header_page(pager, header); }

}  // namespace morvid
