// The method command line, the system log, and the frame of every method.
#include "netaddr.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>

namespace netaddr {

namespace {

// Cuts at the first '=', so "a=b=c" gives "a" and "b=c", and "a=" gives an empty value; "=b" is
// refused for want of a name. out is written only on success.
bool split(const char *arg, std::pair<std::string, std::string> &out)
{
    const char *eq = strchr(arg, '=');
    if (eq == nullptr || eq == arg)
        return false;
    out = {std::string(arg, eq), std::string(eq + 1)};
    return true;
}

} // namespace

// A repeated -R, -T or -G overwrites the earlier value, while -r, -x and -g pairs pile up in
// command line order. inv may be partly filled when the result is false.
bool parse_args(int argc, char **argv, Invocation &inv, std::string &why)
{
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        // -g NAME=VALUE: a group property as VALIDATE is given it; -g
        // alone (an update of the group's properties) is a flag.
        std::pair<std::string, std::string> kv;
        // The next word decides: "-g A=b" stores a pair and skips both words, while in "-g -R rs"
        // the leading '-' leaves -R to be read as an option of its own.
        if (opt == "-g" && i + 1 < argc && argv[i + 1][0] != '-' && split(argv[i + 1], kv)) {
            inv.grp.push_back(kv);
            ++i;
            continue;
        }
        // A lone -g is accepted here but leaves no mark in inv.
        if (opt == "-c" || opt == "-u" || opt == "-g") {
            inv.creating = inv.creating || opt == "-c";
            inv.updating = inv.updating || opt == "-u";
            continue;
        }
        if (opt != "-R" && opt != "-T" && opt != "-G" && opt != "-r" && opt != "-x") {
            why = "unknown option " + opt;
            return false;
        }
        if (i + 1 >= argc) {
            why = "option " + opt + " needs a value";
            return false;
        }
        // The value is taken as it stands, even when it begins with '-'.
        const char *val = argv[++i];
        if (opt == "-R") {
            inv.resource = val;
        } else if (opt == "-T") {
            inv.type = val;
        } else if (opt == "-G") {
            inv.group = val;
        } else {
            std::pair<std::string, std::string> kv;
            if (!split(val, kv)) {
                why = "option " + opt + " takes name=value, not " + val;
                return false;
            }
            (opt == "-r" ? inv.sys : inv.ext).push_back(kv);
        }
    }
    // Checked after the loop because the options may come in any order; an empty value, as in -R
    // "", counts as missing.
    if (inv.resource.empty() || inv.type.empty() || inv.group.empty()) {
        why = "-R, -T and -G are required";
        return false;
    }
    return true;
}

// openlog may keep the pointer rather than copy the text, so ident must outlive all later logging;
// the AddrType constants point at string literals, which do.
void open_log(const char *ident) { openlog(ident, LOG_PID, LOG_DAEMON); }

// The message is passed as an argument and not as the format, so a '%' in a host name or in ip's
// output is printed literally. It goes to standard error too, which log_info leaves out.
void log_err(const Invocation &inv, const std::string &msg)
{
    syslog(LOG_ERR, "resource %s of group %s: %s", inv.resource.c_str(), inv.group.c_str(), msg.c_str());
    fprintf(stderr, "%s\n", msg.c_str());
}

void log_info(const Invocation &inv, const std::string &msg)
{
    syslog(LOG_INFO, "resource %s of group %s: %s", inv.resource.c_str(), inv.group.c_str(), msg.c_str());
}

int method_main(int argc, char **argv, const AddrType &type, const char *method, int (*run)(const Invocation &),
                const char *role)
{
    // Recognised only as the sole argument; beside others, --help reaches parse_args and is
    // refused as an unknown option.
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("usage: %s -R RESOURCE -T TYPE -G GROUP [-c|-u|-g] [-r name=value]... [-x name=value]...\n"
               "       %s --help | --version\n"
               "%s of %s (see the README).\n"
               "Exit status: 0 done, 1 failed (the reason logged under %s and on\n"
               "standard error), 2 usage.\n",
               method, method, role, type.what, type.ident);
        return kExitOk;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("%s (zrcluster) %s\n", method, ZR_VERSION);
        return kExitOk;
    }
    // Opened before parsing so that a bad command line is logged under the type's name as well.
    open_log(type.ident);
    Invocation inv;
    std::string why;
    if (!parse_args(argc, argv, inv, why)) {
        // syslog is called directly because log_err would print a resource and group that may not
        // have been parsed.
        syslog(LOG_ERR, "%s: %s", method, why.c_str());
        fprintf(stderr,
                "%s: %s\nusage: %s -R RESOURCE -T TYPE -G GROUP [-c|-u|-g] [-r name=value]... "
                "[-x name=value]...\n",
                method, why.c_str(), method);
        return kExitUsage;
    }
    return run(inv);
}

} // namespace netaddr
