// zr_dirs.h - making folders, with the reason when it fails.
#ifndef ZR_DIRS_H
#define ZR_DIRS_H

#include <sys/types.h>

#include <string>

namespace zr {

// Makes path and every missing folder above it (mode 0755). False, with
// why ("cannot create PATH: reason"), when one of them cannot be made or
// is there but not a folder.
bool make_dirs(const std::string &path, std::string *why);

// The folder part of path ("" when it has none).
std::string parent_dir(const std::string &path);

} // namespace zr

#endif // ZR_DIRS_H
