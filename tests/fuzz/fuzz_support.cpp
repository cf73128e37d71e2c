/*
 * Common ground for the fuzz targets: replacements for the syslog calls and gethostbyname, a
 * throwaway cluster root, an in-memory file, and two ways to cut input bytes into strings. A
 * target that needs a cluster calls make_root from its initializer, which creates the directory,
 * exports ZR_ROOT and runs the zrctl commands in order. The helpers share that directory through
 * g_root. A failed setup step aborts, so a broken fixture can't pass for a quiet run.
 */
#include "fuzz_support.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "zrtest_run.h"

// The code under test logs every failure: millions of inputs must not reach
// the machine's system log, so the fuzz binaries swallow syslog here.
extern "C" {
void openlog(const char *, int, int) {}
void closelog(void) {}
void syslog(int, const char *, ...) {}
void vsyslog(int, const char *, va_list) {}
// Fortified glibc builds turn syslog calls into these variants, so stubbing syslog alone would
// miss them.
void __syslog_chk(int, int, const char *, ...) {}
void __vsyslog_chk(int, int, const char *, va_list) {}
}

// The resolver, stubbed so that a host name costs no lookup: names of
// letters, digits, '-' and '.' that end in ".test", and "localhost",
// resolve to an address made from the name; every other name is unknown.
extern "C" struct hostent *gethostbyname(const char *name)
{
    // Static storage, as with the C library's own: the next lookup overwrites the result.
    static struct in_addr addr;
    static char *addrs[2] = {reinterpret_cast<char *>(&addr), nullptr};
    static char *aliases[1] = {nullptr};
    static char buf[256];
    static struct hostent he;
    size_t n = name != nullptr ? strlen(name) : 0;
    bool ok = n > 0 && n < sizeof buf;
    for (size_t i = 0; ok && i < n; ++i)
        ok = isalnum(static_cast<unsigned char>(name[i])) || name[i] == '-' || name[i] == '.';
    // The length test comes first so that name + n - 5 can't point before the string.
    if (!ok || (strcmp(name, "localhost") != 0 && (n < 5 || strcmp(name + n - 5, ".test") != 0))) {
        h_errno = HOST_NOT_FOUND;
        return nullptr;
    }
    // The hash depends on the name alone, so a replayed input sees the same addresses; its low 24
    // bits follow a first byte of 10.
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ static_cast<unsigned char>(name[i])) * 16777619u;
    addr.s_addr = strcmp(name, "localhost") == 0 ? htonl(INADDR_LOOPBACK) : htonl(0x0a000000u | (h & 0xffffffu));
    memcpy(buf, name, n + 1);
    he.h_name = buf;
    he.h_aliases = aliases;
    he.h_addrtype = AF_INET;
    he.h_length = sizeof addr;
    he.h_addr_list = addrs;
    return &he;
}

namespace zrfuzz {

namespace {

std::string g_root;

// The error_code overload keeps a failed removal from throwing out of an exit handler. abort skips
// these handlers, so a crash leaves the directory behind.
void remove_root()
{
    if (!g_root.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(g_root, ec);
    }
}

[[noreturn]] void fail(const std::string &what)
{
    fprintf(stderr, "fuzz fixture: %s\n", what.c_str());
    abort();
}

// types/TYPE without its VALIDATE line, written into the root.
std::string unvalidated(const std::string &type)
{
    std::ifstream in(std::string(ZR_SOURCE_DIR) + "/types/" + type);
    if (!in)
        fail("no type " + type);
    std::string file = g_root + "/" + type + ".reg", text, l;
    while (std::getline(in, l))
        if (l.rfind("rt VALIDATE ", 0) != 0)
            text += l + "\n";
    std::ofstream(file) << text;
    return file;
}

std::string expand(std::string w, const std::string &key, const std::string &value)
{
    // The search resumes after the inserted text, so a value that contains the key can't loop
    // forever.
    for (size_t at = w.find(key); at != std::string::npos; at = w.find(key, at + value.size()))
        w.replace(at, key.size(), value);
    return w;
}

void zrctl(const std::string &line)
{
    std::vector<std::string> args = {std::string(ZR_BUILD_DIR) + "/src/platform/zrctl/zrctl"};
    std::stringstream ss(line);
    std::string w;
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    // Words split at white space with no quoting, so an argument can't contain a space.
    while (ss >> w)
        args.push_back(expand(expand(w, "%h", host), "%r", g_root));
    // A bare type name is swapped for its stripped copy; a path such as %r/plain.reg goes through
    // unchanged.
    if (args.size() == 4 && args[1] == "type" && args[2] == "register" && args[3].find('/') == std::string::npos)
        args[3] = unvalidated(args[3]);
    if (zrtest::wait_exit(zrtest::spawn(args)) != 0)
        fail("zrctl " + line);
}

} // namespace

void make_root(const std::vector<std::string> &zrctl_commands,
               const std::vector<std::pair<std::string, std::string>> &files)
{
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zrfuzz.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        fail("mkdtemp " + tmpl);
    g_root = tmpl;
    atexit(remove_root);
    setenv("ZR_ROOT", g_root.c_str(), 1);
    // The fixture's zrctl is instrumented too; leaks of a short-lived
    // command are not what is fuzzed here.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    // Files come before the commands, which may name them.
    for (const auto &f : files)
        std::ofstream(g_root + "/" + f.first) << f.second;
    for (const auto &c : zrctl_commands)
        zrctl(c);
    unsetenv("ASAN_OPTIONS");
}

const std::string &root_path() { return g_root; }

MemFile::MemFile()
{
    fd_ = memfd_create("zrfuzz", 0);
    if (fd_ < 0)
        fail("memfd_create");
    // Opening this path works only in this process and while fd_ stays open.
    path_ = "/proc/self/fd/" + std::to_string(fd_);
}

void MemFile::replace(const uint8_t *data, size_t size)
{
    // Truncating first drops the tail of a longer earlier input.
    if (ftruncate(fd_, 0) != 0 || pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size))
        fail("memfd write");
}

std::string text(const uint8_t *data, size_t size)
{
    const void *nul = memchr(data, '\0', size);
    size_t n = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - data) : size;
    return std::string(reinterpret_cast<const char *>(data), n);
}

std::vector<std::string> words(const uint8_t *data, size_t size)
{
    // Starting with one word means n NULs give n + 1 words: "a\0\0b" yields "a", "" and "b", and
    // empty input yields one empty word.
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\0')
            out.emplace_back();
        else
            out.back().push_back(static_cast<char>(data[i]));
    }
    return out;
}

} // namespace zrfuzz
