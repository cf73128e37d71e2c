/*
 * Creates a folder after its missing parents, and cuts a path down to its parent.
 */
#include "zr_dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace zr {

bool make_dirs(const std::string &path, std::string *why)
{
    // Bounded by the path's length: each turn moves past one '/'.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        // For "/a/b" this is "/a", then "/a/b"; starting at 1 skips the root's slash.
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0755) == 0)
            continue;
        struct stat st {};
        if (errno == EEXIST && stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        // The name exists but is no folder, which ENOTDIR says more clearly.
        if (errno == EEXIST)
            errno = ENOTDIR;
        if (why != nullptr)
            *why = "cannot create " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

std::string parent_dir(const std::string &path)
{
    size_t slash = path.rfind('/');
    // Empty for "f" and "/f" alike; make_dirs then creates nothing and succeeds.
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

} // namespace zr
