// The integrity check of an open database: the snapshot's node ids and id
// map must agree (core/snapshot/node_id_check.h); in the calling thread's
// view, every listed edge must join two existing nodes, be found again by the
// edge-existence test and among its destination's in-edges (and every
// in-edge among the listed edges), and the counts must agree with the
// listings, and no vector store may hold a vector of a node that does not
// exist. It only
// reads; what it finds is reported, never raised.
#pragma once

#include <string>
#include <vector>

#include "core/single_file/db.h"

namespace morvid {

struct CheckReport {
  std::vector<std::string> errors;    // in the order found
  std::vector<std::string> warnings;  // count mismatches (a change between two readings can cause them)
  bool valid() const { return errors.empty(); }
};

// An empty graph gives the single warning "No nodes in database".
CheckReport check_database(SingleFileDB& db);

}  // namespace morvid
