// zr_clock.h - the two clocks of the platform, in milliseconds.
#ifndef ZR_CLOCK_H
#define ZR_CLOCK_H

#include <cstdint>

namespace zr {

// CLOCK_MONOTONIC: deadlines and intervals on this node.
int64_t mono_ms();
// CLOCK_REALTIME: times that other nodes compare (a node's presence).
int64_t wall_ms();

} // namespace zr

#endif // ZR_CLOCK_H
