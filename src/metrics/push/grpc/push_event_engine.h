// The event engine gRPC's runtime gets during a push. gRPC 1.51 creates its
// default engine anew for every runtime, with a pool of threads sized by the
// processor count and a timer thread of its own, and joins them all when the
// runtime ends; a client channel asks it for no more than the timers of a
// failed connection's back-off. This engine does its work on one thread,
// started only when it is first given work and joined when gRPC lets the
// engine go, so a push starts and waits for far fewer threads.
#pragma once

namespace morvid {

// Makes every event engine gRPC creates from now on, in this process, one of
// these (through gRPC's public factory hook). Safe to call more than once.
void use_push_event_engine();

}  // namespace morvid
