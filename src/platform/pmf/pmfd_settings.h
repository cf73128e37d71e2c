// pmfd_settings.h - pmfd's settings file, ROOT/etc/cluster/zr/pmfd.conf.
//
// Lines "name = value"; blank lines and lines starting with '#' are ignored.
//   action_timeout = SECONDS   how long an action program may run before
//                              pmfd ends it and restarts the tag (1 to 86400;
//                              default 60)
// A missing file gives the defaults; an unknown name or a bad value is an
// error, so that pmfd does not start with a setting it does not understand.
#ifndef PMFD_SETTINGS_H
#define PMFD_SETTINGS_H

#include <string>

namespace pmf {

constexpr int kDefaultActionTimeoutSeconds = 60;

struct Settings {
    int action_timeout = kDefaultActionTimeoutSeconds; // seconds
};

// The settings file's path under the root prefix.
std::string settings_path();

// Reads the file at path into *out; false with the reason in *why.
bool read_settings(const std::string &path, Settings *out, std::string *why);

} // namespace pmf

#endif // PMFD_SETTINGS_H
