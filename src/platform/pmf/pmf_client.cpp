/*
 * Exchanges one request and one reply with pmfd over a Unix socket, and converts the tag table to
 * and from the text of a List reply. call() connects, sends the encoded request, closes its
 * sending side, reads until the stream ends and only then decodes. Its own failures return
 * kExitUnreachable with a reason; pmfd's verdict travels separately in reply.status. encode_list()
 * and decode_list() must agree on the order and number of the tab-separated fields.
 */
#include "pmf_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "zr_unix.h"

namespace pmf {

namespace {

// Bounds the memory a reply can take; the read loop may pass it by less than one buffer.
constexpr size_t kMaxReply = 4 * 1024 * 1024;

bool wait_for(int fd, short events, int timeout_ms)
{
    // Without a timeout the send() or read() that follows does the waiting.
    if (timeout_ms <= 0)
        return true;
    struct pollfd p {fd, events, 0};
    int n;
    do
        n = poll(&p, 1, timeout_ms);
    while (n < 0 && errno == EINTR);
    // An error or hangup also makes poll() return above 0; the next send() or read() then reports
    // it.
    return n > 0;
}

} // namespace

int call(const std::string &socket_path, const Request &req, Reply &reply, std::string &why, int timeout_ms)
{
    zr::UniqueFd fd = zr::unix_connect(socket_path);
    // errno still comes from the failed connect here, so nothing that could change it may go
    // before these tests.
    if (!fd.valid() && errno == ENAMETOOLONG) {
        why = "pmfd's socket path is too long: " + socket_path;
        return kExitUnreachable;
    }
    if (!fd.valid() && (errno == EACCES || errno == EPERM)) {
        why = "permission denied: cannot reach pmfd at " + socket_path + ": " + kPermissionHint;
        return kExitUnreachable;
    }
    if (!fd.valid()) {
        why = std::string("pmfd is not running (cannot connect to ") + socket_path + ": " + strerror(errno) + ")";
        return kExitUnreachable;
    }
    std::string bytes = encode_request(req);
    size_t off = 0;
    int send_error = 0; // pmfd may answer (a refusal) and close before it reads the request
    while (off < bytes.size()) {
        if (!wait_for(fd.get(), POLLOUT, timeout_ms)) {
            why = "pmfd does not take the request";
            return kExitUnreachable;
        }
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would
        // kill the process.
        ssize_t n = send(fd.get(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            send_error = n < 0 ? errno : EPIPE;
            break;
        }
        off += static_cast<size_t>(n);
    }
    // The half-close marks the end of the request while leaving the reading side open for the
    // answer.
    if (send_error == 0)
        shutdown(fd.get(), SHUT_WR);
    std::string answer;
    char buf[4096];
    while (answer.size() <= kMaxReply) {
        if (!wait_for(fd.get(), POLLIN, timeout_ms)) {
            why = "pmfd does not answer";
            return kExitUnreachable;
        }
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        answer.append(buf, static_cast<size_t>(n));
    }
    // A send error is reported only when no reply could be decoded.
    if (!decode_reply(answer, &reply)) {
        why = send_error != 0 ? std::string("cannot send the request to pmfd: ") + strerror(send_error)
                              : "pmfd closed the connection without an answer";
        return kExitUnreachable;
    }
    if (reply.status == kExitUnreachable && reply.message == "permission denied") {
        why = std::string("permission denied: pmfd refused the request: ") + kPermissionHint;
        return kExitUnreachable;
    }
    return kExitOk;
}

std::string encode_list(const std::vector<TagInfo> &tags)
{
    std::string out;
    for (const auto &t : tags)
        out += t.tag + "\t" + t.state + "\t" + std::to_string(t.pid) + "\t" + std::to_string(t.started) + "\t" +
               std::to_string(t.restarts) + "\n";
    return out;
}

std::vector<TagInfo> decode_list(const std::string &message)
{
    std::vector<TagInfo> out;
    std::istringstream in(message);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream ls(line);
        std::string w;
        while (std::getline(ls, w, '\t'))
            f.push_back(w);
        // Lines without exactly five fields are skipped, so a sixth column must be added here and
        // in encode_list() together.
        if (f.size() != 5)
            continue;
        TagInfo t;
        t.tag = f[0];
        t.state = f[1];
        t.pid = static_cast<pid_t>(std::atoi(f[2].c_str()));
        t.started = std::strtoll(f[3].c_str(), nullptr, 10);
        t.restarts = std::atoi(f[4].c_str());
        out.push_back(t);
    }
    return out;
}

} // namespace pmf
