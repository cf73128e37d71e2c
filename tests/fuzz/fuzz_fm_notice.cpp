// What the fault monitor reads on its notification socket: a connection
// carries the input's bytes as the action program's notice; the monitor
// receives it, reads its event and answers. The reply the action program
// reads back is the answer in decimal.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cvn_notice.h"
#include "fuzz_support.h"
#include "zrds.h"

namespace {

int g_listener = -1;
std::string g_path;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zrfuzz::make_root({});
    g_path = zrfuzz::root_path() + "/fm.sock";
    g_listener = zrds_fm_opensock(g_path.c_str());
    if (g_listener < 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 16 * 1024)
        return -1; // an empty send is no notice; a socket buffer holds the rest
    int c = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", g_path.c_str());
    if (c < 0 || connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        send(c, data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size))
        abort();
    if (zrds_fm_waitsock(g_listener, 1) != 0)
        abort();
    const char *msg = zrds_fm_getmsg(g_listener);
    if (msg == nullptr || strlen(msg) > ZRDS_FM_MSG_MAX)
        abort();
    char detail[ZRDS_INTERNAL_BUF];
    int answer = svc_notice_is_failure(msg, detail, sizeof detail) != 0 ? 1 : 0;
    if (answer == 0 && strlen(detail) >= sizeof detail)
        abort();
    if (zrds_fm_sendreply(g_listener, answer) < 0)
        abort();
    char reply[ZRDS_FM_REPLY_MAX + 1] = "";
    ssize_t n = recv(c, reply, ZRDS_FM_REPLY_MAX, 0);
    if (n != 2 || reply[0] != static_cast<char>('0' + answer) || reply[1] != '\0')
        abort();
    close(c);
    return 0;
}
