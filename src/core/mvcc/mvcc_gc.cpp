/*
 * Builds one collector pass's prune rule from the TxManager's clocks, then drops its records below
 * the chosen horizon.
 */
#include "core/mvcc/mvcc_gc.h"

#include <algorithm>

namespace morvid {

PruneRule build_prune_rule(TxManager& tx, const MvccGcState& gc, uint64_t now_ms) {
  PruneRule rule;
  rule.read_ts = tx.read_ts();
  rule.starts = tx.active_starts();
  rule.max_depth = gc.max_chain_depth;
  rule.horizon = std::min(tx.min_active_ts(), tx.retained_ts(now_ms, gc.retention_ms));
  tx.prune_below(rule.horizon);
  return rule;
}

}  // namespace morvid
