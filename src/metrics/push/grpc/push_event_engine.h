// The event engine gRPC's runtime gets during a push. gRPC 1.51 creates its
// default engine anew for every runtime, with a pool of threads sized by the
// processor count and a timer thread of its own, and joins them all when the
// runtime ends; a client channel asks it for no more than the timers of a
// failed connection's back-off. This engine does its work on one thread,
// started only when it is first given work and joined when gRPC lets the
// engine go, so a push starts and waits for far fewer threads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvid {

// Makes every event engine gRPC creates from now on, in this process, one of
// these (through gRPC's public factory hook). Safe to call more than once.
void use_push_event_engine();

// The threads of these engines still running, ended or not yet joined:
// an engine let go by a task on its own thread leaves it to finish alone.
size_t live_push_engine_threads();

// A mark that tells the engines created after it from those created before.
uint64_t push_engines_mark();

// Drops the timers still pending in the engines created since `mark`, as if
// each engine had gone: they never run, what they hold is freed, and gRPC's
// Cancel of one reports it cancelled. For the end of a push whose runtime is
// its own, once its channels are gone: a failed connection's back-off timer
// would otherwise hold the runtime on until it falls due.
void drop_pending_push_timers(uint64_t mark);

}  // namespace morvid
