// zrctl log [RESOURCE|GROUP] [-f] [-n N]: the log lines of one object (a
// group: also of its resources), from whichever log this node has: journald
// (through journalctl, by the ZR_RESOURCE and ZR_GROUP fields), or the
// cluster's own files under ROOT/var/cluster/log (the daemons' files and
// messages.log, with their rotated ones), and /var/log/syslog when it can be
// read.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "zr_paths.h"
#include "zrctl_store.h"

namespace zrctl {

namespace {

constexpr long kDefaultLines = 50;
constexpr int kFollowPollMs = 500;
const char *const kFiles[] = {"messages.log", "zrgmd.log", "pmfd.log"};

bool is_socket(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Whether a line is about one of the names: the data service's tag
// ZR[TYPE,GROUP,RESOURCE,METHOD], "resource NAME", "resource group NAME",
// or a process monitor tag <GROUP,RESOURCE,...>.
bool about(const std::string &line, const std::set<std::string> &names)
{
    if (names.empty())
        return true;
    for (size_t at = line.find("ZR["); at != std::string::npos; at = line.find("ZR[", at + 1)) {
        size_t end = line.find(']', at);
        if (end == std::string::npos)
            break;
        std::string body = line.substr(at + 3, end - at - 3);
        size_t c1 = body.find(','), c2 = c1 == std::string::npos ? c1 : body.find(',', c1 + 1);
        if (c2 == std::string::npos)
            continue;
        size_t c3 = body.find(',', c2 + 1);
        if (names.count(body.substr(c1 + 1, c2 - c1 - 1)) != 0 ||
            names.count(body.substr(c2 + 1, c3 == std::string::npos ? std::string::npos : c3 - c2 - 1)) != 0)
            return true;
    }
    for (const auto &n : names)
        for (const std::string &pre : {"resource " + n, "resource group " + n, "group " + n, "<" + n + ",",
                                       "," + n + ","})
            for (size_t at = line.find(pre); at != std::string::npos; at = line.find(pre, at + 1)) {
                size_t after = at + pre.size();
                char c = after < line.size() ? line[after] : ' ';
                if (pre.back() == ',' || !(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
                    return true;
            }
    return false;
}

// The cluster's files of this root, oldest first within each.
std::vector<std::string> files()
{
    std::vector<std::string> out;
    std::string dir = zr::rooted("/var/cluster/log");
    for (const char *f : kFiles)
        for (const char *suffix : {".2", ".1", ""})
            if (access((dir + "/" + f + suffix).c_str(), R_OK) == 0)
                out.push_back(dir + "/" + f + suffix);
    if (is_socket("/dev/log") && access("/var/log/syslog", R_OK) == 0)
        out.push_back("/var/log/syslog");
    return out;
}

// New lines of each file since the offsets seen (all when none), about the names.
std::vector<std::string> read_new(std::map<std::string, std::streamoff> &seen, const std::set<std::string> &names)
{
    std::vector<std::string> out;
    for (const auto &f : files()) {
        std::ifstream in(f);
        auto it = seen.find(f);
        if (it != seen.end()) {
            in.seekg(0, std::ios::end);
            if (in.tellg() < it->second)
                it->second = 0; // rotated: read the new file from its start
            in.seekg(it->second);
        }
        std::string line;
        while (std::getline(in, line))
            if (about(line, names))
                out.push_back(line);
        in.clear();
        seen[f] = in.tellg() >= 0 ? static_cast<std::streamoff>(in.tellg()) : 0;
    }
    // The cluster's own lines begin with their time, so that they sort.
    std::stable_sort(out.begin(), out.end(), [](const std::string &a, const std::string &b) {
        return a.compare(0, 23, b, 0, 23) < 0;
    });
    return out;
}

// journalctl with the lines of the names (a group by ZR_GROUP, a resource by
// ZR_RESOURCE), or every line of this node; it replaces this process.
int journal(const std::string &group, const std::set<std::string> &names, bool follow, long lines)
{
    std::vector<std::string> argv = {"journalctl", "--no-pager", "-o", "short-iso", "-n", std::to_string(lines)};
    if (follow)
        argv.push_back("-f");
    if (names.empty()) {
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        argv.push_back(std::string("ZR_NODE=") + host);
    }
    for (const auto &n : names) {
        if (argv.back().find('=') != std::string::npos && argv.back()[0] == 'Z')
            argv.push_back("+");
        argv.push_back((n == group ? "ZR_GROUP=" : "ZR_RESOURCE=") + n);
    }
    std::vector<char *> a;
    for (auto &s : argv)
        a.push_back(s.data());
    a.push_back(nullptr);
    execvp("journalctl", a.data());
    return complain(kExitRefused, "cannot run journalctl to read this node's journal");
}

} // namespace

int log_cmd(const Args &args)
{
    bool follow = false;
    long lines = kDefaultLines;
    std::string only;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-f" || args[i] == "--follow") {
            follow = true;
        } else if (args[i] == "-n" && i + 1 < args.size()) {
            char *end = nullptr;
            lines = strtol(args[++i].c_str(), &end, 10);
            if (end == args[i].c_str() || *end != '\0' || lines < 0 || lines > 1000000)
                return complain(kExitUsage, "-n needs a number of lines, not \"" + args[i] + "\"");
        } else if (!args[i].empty() && args[i][0] != '-' && only.empty()) {
            only = args[i];
        } else {
            return complain(kExitUsage, "usage: zrctl log [RESOURCE|GROUP] [-f] [-n N]");
        }
    }
    std::set<std::string> names;
    std::string group;
    if (!only.empty()) {
        std::unique_ptr<zr::Store> s;
        if (int rc = open_store(s); rc != 0)
            return rc;
        zr::Object obj;
        std::vector<std::string> members, all;
        int rc = s->read([&] {
            if (s->object(zr::Kind::Resource, only, obj) == 0)
                return 0;
            if (int r = s->object(zr::Kind::Group, only, obj); r != 0)
                return r;
            return s->group_resources(only, members);
        });
        if (rc != 0) {
            s->read([&] {
                std::vector<std::string> more;
                s->objects(zr::Kind::Group, all);
                s->objects(zr::Kind::Resource, more);
                all.insert(all.end(), more.begin(), more.end());
                return 0;
            });
            return complain(kExitRefused, "no resource group or resource " + only + did_you_mean(only, all));
        }
        names.insert(only);
        names.insert(members.begin(), members.end());
        if (obj.kind == zr::Kind::Group)
            group = only;
    }
    const char *jsock = getenv("ZR_JOURNAL_SOCKET");
    if (is_socket(jsock != nullptr && *jsock != '\0' ? jsock : "/run/systemd/journal/socket"))
        return journal(group, names, follow, lines);
    std::map<std::string, std::streamoff> seen;
    std::vector<std::string> got = read_new(seen, names);
    for (size_t i = got.size() > static_cast<size_t>(lines) ? got.size() - static_cast<size_t>(lines) : 0;
         i < got.size(); ++i)
        printf("%s\n", got[i].c_str());
    fflush(stdout);
    // Bounded without -f: one pass. With -f it follows until interrupted.
    while (follow) { // NOLINT(bugprone-infinite-loop): -f ends with a signal
        struct timespec ts {0, kFollowPollMs * 1000000L};
        nanosleep(&ts, nullptr);
        for (const auto &l : read_new(seen, names))
            printf("%s\n", l.c_str());
        fflush(stdout);
    }
    return kExitOk;
}

} // namespace zrctl
