/*
 * Reads pmfd's settings line by line, starting from the defaults, and stops at the first line it
 * cannot accept, naming file and line number in the reason.
 */
#include "pmfd_settings.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <unistd.h>

#include "pmf_proto.h"
#include "zr_paths.h"
#include "zr_text.h"

namespace pmf {

std::string settings_path() { return zr::rooted("/etc/cluster/zr/pmfd.conf"); }

bool read_settings(const std::string &path, Settings *out, std::string *why)
{
    *out = Settings{};
    // Only a file that does not exist means defaults. Other failures, such as a directory that may
    // not be searched, go on to the open below and are reported.
    if (access(path.c_str(), F_OK) != 0 && errno == ENOENT)
        return true;
    std::ifstream in(path);
    if (!in) {
        *why = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    std::string line;
    // Bounded by the file's length.
    for (int number = 1; std::getline(in, line); number++) {
        std::string t = zr::trim(line);
        if (t.empty() || t[0] == '#')
            continue;
        // Splits at the first '=', so any further one belongs to the value.
        size_t eq = t.find('=');
        std::string where = path + ":" + std::to_string(number) + ": ";
        if (eq == std::string::npos) {
            *why = where + "not \"name = value\"";
            return false;
        }
        std::string name = zr::trim(t.substr(0, eq));
        std::string value = zr::trim(t.substr(eq + 1));
        if (name != "action_timeout") {
            *why = where + "unknown setting \"" + name + "\"";
            return false;
        }
        // When the setting appears twice, the later line wins.
        if (!parse_int(value, 1, 86400, &out->action_timeout)) {
            *why = where + "action_timeout must be a number of seconds from 1 to 86400";
            return false;
        }
    }
    return true;
}

} // namespace pmf
