// Counting the open write transactions: in all, for a group commit's leader
// to know whether anyone may join its write, and by the window in which each
// began, so that the leader waits only for those open when its window began.
#pragma once

#include <cstdint>

#include "core/db/db_state.h"
#include "platform/word_wait.h"

namespace morvid {

// A write transaction is open; returns its slot, for write_tx_ended.
inline uint8_t write_tx_begun(TxRegistry& txs) {
  const uint8_t slot = txs.windows_begun.load() & 1;
  txs.open_by_window[slot].fetch_add(1);
  txs.active_write_tx_count.fetch_add(1);
  return slot;
}

// It is no longer open (committing, rolled back or handed over). The last of
// a window's companions wakes its leader.
inline void write_tx_ended(TxRegistry& txs, uint8_t slot) {
  txs.active_write_tx_count.fetch_sub(1);
  if (txs.open_by_window[slot].fetch_sub(1) == 1 && txs.leader_in_window.load() != 0) {
    wake_word_waiters(txs.open_by_window[slot]);
  }
}

}  // namespace morvid
