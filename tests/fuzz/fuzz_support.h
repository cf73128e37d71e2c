// fuzz_support.h - what the fuzz targets share: a quiet system log, a
// private root with a cluster store made by the built zrctl, and a file in
// memory whose path the code under test can open.
#ifndef FUZZ_SUPPORT_H
#define FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zrfuzz {

// Creates a fresh private root under $TMPDIR or /tmp (removed at exit),
// points ZR_ROOT at it and runs each zrctl command line there (split on
// blanks; "%h" stands for this host's name, "%r" for the root's path); a registration line "type register TYPE" takes types/TYPE
// without its VALIDATE, whose program is not installed. The files (name in
// the root, text) are written first. Aborts when a command fails: the
// target cannot run without its fixture.
void make_root(const std::vector<std::string> &zrctl_commands,
               const std::vector<std::pair<std::string, std::string>> &files = {});
const std::string &root_path();

// A file in memory: replace() writes the bytes, path() names it for open().
class MemFile {
public:
    MemFile();
    void replace(const uint8_t *data, size_t size);
    const char *path() const { return path_.c_str(); }

private:
    int fd_ = -1;
    std::string path_;
};

// The input as text: the bytes up to the first NUL.
std::string text(const uint8_t *data, size_t size);
// The input cut at every NUL byte into texts (the last may be empty).
std::vector<std::string> words(const uint8_t *data, size_t size);

} // namespace zrfuzz

#endif // FUZZ_SUPPORT_H
