// zrctl_store.h - what zrctl's subcommands share: opening the store,
// property settings from the command line, and the definitions an object's
// properties have.
#ifndef ZRCTL_STORE_H
#define ZRCTL_STORE_H

#include <memory>
#include <string>
#include <vector>

#include "zr_store.h"
#include "zrctl.h"

namespace zrctl {

// One -p or -x argument: name[@node]=value.
struct Setting {
    bool ext = false;
    std::string name;
    std::string node; // "" when none was given
    std::string text;
};

// Opens the root's store; on failure prints why and returns kExitRefused.
int open_store(std::unique_ptr<zr::Store> &out);

// Parses "-p a=b -x c=d ..." from args[from]; options other than those in
// extra (each followed by a value, put into extra_values) are usage errors.
int parse_settings(const Args &args, size_t from, std::vector<Setting> &out, const std::string &extra_opts,
                   std::vector<std::pair<char, std::string>> *extra_values);

// Checks and writes the settings of one object (in a write transaction):
// on a refusal why names the problem and the code is non-zero. Bumps the
// object's generation when a configuration value changed.
int apply_settings(zr::Store &s, zr::Kind kind, const std::string &name, const zr::TypeDef *type,
                   const std::vector<Setting> &settings, std::string &why);

// The definition of an object's property, as libzrha reads it.
const zr::PropDef *definition(zr::Kind kind, const zr::TypeDef *type, bool ext, const std::string &name);

// " (did you mean X?)" for the candidate nearest a mistyped name (the same
// but for case, or a few letters apart); "" when none is near.
std::string did_you_mean(const std::string &name, const std::vector<std::string> &candidates);

// A one-line text for an error code of the store about an object.
std::string object_problem(int code, zr::Kind kind, const std::string &name, const zr::Store &s);

} // namespace zrctl

#endif // ZRCTL_STORE_H
