// pmf_proto.h - what pmfadm and pmfd say to each other over pmfd's socket.
//
// One connection carries one request and one reply. The request is a list
// of NUL-terminated words: the magic "pmf1", the operation, the tag, option
// words "x=value", the separator "--" and, for a start, the command's
// words; the client then shuts down its sending side. The reply is the
// exit status pmfadm ends with, in decimal, a newline, and a message for the
// user (possibly empty).
#ifndef PMF_PROTO_H
#define PMF_PROTO_H

#include <string>
#include <sys/types.h>
#include <vector>

#include "zr_unix.h"

namespace pmf {

// pmfadm's exit statuses, also the status field of a reply.
constexpr int kExitOk = 0;          // done
constexpr int kExitFailed = 1;      // refused or not achieved (see pmfadm --help)
constexpr int kExitUsage = 2;       // bad options, or a malformed request
constexpr int kExitUnreachable = 3; // pmfd not running, not answering, or refusing the caller

constexpr size_t kMaxRequest = 256 * 1024; // bytes of one request
constexpr size_t kMaxWords = 4096;         // words of one request
constexpr size_t kMaxTag = 1023;           // characters of a tag

enum class Op { Start, Query, Stop, Kill, List, KillAll, DeadMan };

// The longest time a dead-man switch may be armed for, in milliseconds.
constexpr int kMaxDeadManMs = 86400 * 1000;

// What pmfd answers an arming of the dead-man switch with (the status is
// kExitOk: it is armed) once the switch has fired, until it is disarmed:
// the processes it guarded were killed, whatever the arming hoped.
constexpr const char *kDeadManFired = "the dead-man switch fired before this arming: every tag was killed";

// The tag word of a List, KillAll or DeadMan request (which name no tag).
constexpr const char *kListTag = "*";

struct Request {
    Op op = Op::Query;
    std::string tag;
    std::string action;            // -a: program run when the processes are gone; empty: none
    bool has_retries = false;      // -n given
    int retries = 0;               // -n: restarts allowed in the period, -1 unlimited
    int period = 0;                // -t: minutes; 0 or -1: the whole life of the tag
    int level = -1;                // -C: depth of children that count; -1: the whole tree
    int wait = 0;                  // -w: seconds
    int signal = 0;                // -s/-k signal number; 0: none
    int dead_man_ms = -1;          // -D: ms until every tag is killed unless armed again; 0 disarms
    std::vector<std::string> argv; // -c: the command; -D: run when the switch expires
};

struct Reply {
    int status = kExitOk;
    std::string message;
};

std::string encode_request(const Request &req);
// Parses a request; false with a reason in *why when it is malformed.
bool decode_request(const std::string &bytes, Request *req, std::string *why);

std::string encode_reply(const Reply &reply);
bool decode_reply(const std::string &bytes, Reply *reply);

// A signal by number ("15") or name ("TERM", "SIGTERM"); -1 when unknown.
int parse_signal(const std::string &text);
// An integer in [lo, hi]; false when the text is not one.
bool parse_int(const std::string &text, int lo, int hi, int *out);
// Whether a tag is acceptable: 1 to kMaxTag printable characters.
bool valid_tag(const std::string &tag);

// Whether pmfd serves a peer with this uid: its own uid, or root.
using zr::peer_allowed;

} // namespace pmf

#endif // PMF_PROTO_H
