#include "zr_origin.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zr {

// Each is read once: none changes while a process runs.
const std::string &boot_id()
{
    static const std::string id = [] {
        std::ifstream in("/proc/sys/kernel/random/boot_id");
        std::string line;
        std::getline(in, line);
        return line;
    }();
    return id;
}

const std::string &pid_namespace()
{
    static const std::string ns = [] {
        char buf[64];
        ssize_t n = readlink("/proc/self/ns/pid", buf, sizeof buf - 1);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }();
    return ns;
}

std::string start_time_of(int pid)
{
    // Through rdbuf, not an istreambuf_iterator: a process that ends while
    // it is read fails the read (ESRCH), which the iterator throws.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::ostringstream whole;
    whole << in.rdbuf();
    std::string stat = whole.str();
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return "";
    std::istringstream fields(stat.substr(paren + 1));
    std::string f;
    // After the name: the state is field 3, the start time field 22.
    for (int i = 3; i <= 22 && fields >> f; ++i) {
    }
    return f;
}

uint64_t pid_namespace_start()
{
    static const uint64_t start = std::strtoull(start_time_of(1).c_str(), nullptr, 10);
    return start;
}

std::string process_origin()
{
    return boot_id() + "/" + pid_namespace() + "/" + std::to_string(pid_namespace_start());
}

} // namespace zr
