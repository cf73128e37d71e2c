// bench_pmf_stamp [SOCKET] - the command of bench_pmf_respawn: at the start
// of main it sends its pid and the monotonic clock (nanoseconds) as one
// datagram to the Unix socket SOCKET (default stamp.sock in the current
// folder, where runsv runs it), then waits to be killed. Linked statically,
// so that its own start-up is little more than the exec.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const char *path = argc > 1 ? argv[1] : "stamp.sock";
    if (argc > 2 || strlen(path) >= sizeof(sockaddr_un::sun_path))
        return 2;
    char msg[64];
    int n = snprintf(msg, sizeof msg, "%d %lld", static_cast<int>(getpid()),
                     static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, path);
    if (fd < 0 || sendto(fd, msg, static_cast<size_t>(n), 0, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != n)
        return 1;
    close(fd);
    for (;;)
        pause();
}
