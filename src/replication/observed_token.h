// Whether a database has observed the commit a commit token names, as
// wait_for_token answers it: a primary once its own appends since it opened
// reached the token, a replica once its applied position did. A token of an
// earlier epoch past the frame a later epoch follows (epoch_history.h) names
// a commit its primary lost, which no database holds: it is never observed.
#pragma once

#include "core/db/commit_token.h"
#include "engine/engine.h"

namespace morvid {

bool has_observed(const Engine& engine, const CommitToken& token);

}  // namespace morvid
