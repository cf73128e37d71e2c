// libzrlogtee: preloaded into a method that zrctl runs itself (VALIDATE), it
// copies every message the method logs to its standard error, then passes
// the message on to the system log as it was. With ZR_LOGTEE_FILE set (zrgmd
// sets it for the methods it runs) the copy is appended to that file
// instead, so that the method's own last lines can be shown when it fails.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

using vsyslog_fn = void (*)(int, const char *, va_list);
using vsyslog_chk_fn = void (*)(int, int, const char *, va_list);

void copy_to_stderr(const char *fmt, va_list ap)
{
    char buf[2048];
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(buf, sizeof buf, fmt, copy);
    va_end(copy);
    if (n < 0)
        return;
    size_t len = strlen(buf);
    if (len == 0 || buf[len - 1] != '\n') {
        if (len + 1 >= sizeof buf)
            len = sizeof buf - 2;
        buf[len++] = '\n';
        buf[len] = '\0';
    }
    const char *file = getenv("ZR_LOGTEE_FILE");
    int fd = file != nullptr && file[0] != '\0' ? open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : 2;
    if (fd < 0)
        return;
    ssize_t w = write(fd, buf, len);
    (void)w;
    if (fd != 2)
        close(fd);
}

// To the next logger; where that is the C library's own, to the platform's
// routing of the system log (zr_route_vsyslog), which a program that carries
// libzrha's objects has before its preloaded libraries, out of their reach.
vsyslog_fn next_logger()
{
    void *next = dlsym(RTLD_NEXT, "vsyslog");
    void *libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (next == nullptr || (libc != nullptr && next == dlsym(libc, "vsyslog")))
        if (void *route = dlsym(RTLD_DEFAULT, "zr_route_vsyslog"); route != nullptr)
            next = route;
    return reinterpret_cast<vsyslog_fn>(next);
}

void pass_on(int pri, const char *fmt, va_list ap)
{
    static vsyslog_fn next = next_logger();
    if (next != nullptr)
        next(pri, fmt, ap);
}

} // namespace

extern "C" {

void vsyslog(int pri, const char *fmt, va_list ap)
{
    copy_to_stderr(fmt, ap);
    pass_on(pri, fmt, ap);
}

void syslog(int pri, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsyslog(pri, fmt, ap);
    va_end(ap);
}

void __vsyslog_chk(int pri, int, const char *fmt, va_list ap)
{
    vsyslog(pri, fmt, ap);
}

void __syslog_chk(int pri, int, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsyslog(pri, fmt, ap);
    va_end(ap);
}

} // extern "C"
