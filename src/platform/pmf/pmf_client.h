// pmf_client.h - one request to the node's pmfd and its answer, and the
// tag list that a List request answers with.
#ifndef PMF_CLIENT_H
#define PMF_CLIENT_H

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "pmf_proto.h"

namespace pmf {

// What a user whom pmfd does not serve should do.
constexpr const char *kPermissionHint = "run as root or as the cluster's owner";

// Sends req to the pmfd at socket_path and reads its reply. Returns
// kExitOk when a reply came (its status is in reply), else
// kExitUnreachable with the reason in why: pmfd cannot be reached, it
// closed without an answer, or it refused this user (a reply "permission
// denied", said with kPermissionHint). A reply that came although the
// request could not be sent whole (pmfd refusing before it read it) is
// still the answer. timeout_ms bounds each wait for the socket (0: none).
int call(const std::string &socket_path, const Request &req, Reply &reply, std::string &why, int timeout_ms = 0);

// One tag as a List request reports it.
struct TagInfo {
    std::string tag;
    std::string state;   // "running", "action", "waiting" (for a restart), "stopping"
    pid_t pid = 0;       // the oldest process of the current run's tree nearest its top; 0: none
    int64_t started = 0; // when the current run began, seconds since the epoch; 0: none
    int restarts = 0;    // restarts counted in the tag's retry window
};

// The reply message of a List: one line per tag, "TAG\tSTATE\tPID\tSTARTED\tRESTARTS".
std::string encode_list(const std::vector<TagInfo> &tags);
std::vector<TagInfo> decode_list(const std::string &message);

} // namespace pmf

#endif // PMF_CLIENT_H
