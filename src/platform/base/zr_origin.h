// zr_origin.h - where this process's pids mean something: the machine's
// boot and the pid namespace. A record of pids written by a daemon of
// another boot, or of a node that was killed and started again in a new pid
// namespace, names other processes here (the same pids come back).
#ifndef ZR_ORIGIN_H
#define ZR_ORIGIN_H

#include <cstdint>
#include <string>

namespace zr {

// The start time of a process (clock ticks since boot) as /proc/PID/stat
// shows it, "" when it is gone.
std::string start_time_of(int pid);
// The machine's boot id ("" when unreadable).
const std::string &boot_id();
// The pid namespace, as /proc/self/ns/pid names it ("pid:[4026532786]").
const std::string &pid_namespace();
// When the first process of this pid namespace started (clock ticks since
// boot; 0 when unreadable). The kernel gives a new namespace the number of
// one that has ended, so a node started again soon after it was killed
// often has its old namespace's number: this tells the two apart.
uint64_t pid_namespace_start();
// The three as one word without blanks, "BOOT/NAMESPACE/START".
std::string process_origin();

} // namespace zr

#endif // ZR_ORIGIN_H
