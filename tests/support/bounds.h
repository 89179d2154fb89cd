// How long tests wait. A test waits for an event (a connection, a log line,
// a child) up to kEventBound before it says the event never came, and a
// bound on a call's time allows kCallSlackSeconds beyond the library's own
// time-outs. Both are generous for a 2-core machine running the sanitizers
// or valgrind beside the other tests: a bound that is hit means a hang or a
// wait the library should not have made, never a slow machine.
#pragma once

#include <chrono>

namespace ledro::test {

inline constexpr std::chrono::seconds kEventBound{30};
inline constexpr double kCallSlackSeconds = 5.0;

}  // namespace ledro::test
