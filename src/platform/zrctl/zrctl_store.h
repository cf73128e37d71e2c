// zrctl_store.h - what zrctl's subcommands share: opening the store and
// property settings from the command line.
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
    bool force = false; // --force: a per-node state value may be set by hand
};

// A setting checked against its object's definitions.
struct CheckedSetting {
    const zr::PropDef *def = nullptr;
    std::string node;   // the node of a per-node value ("" for none)
    std::string stored; // the value in its stored form
};

// Opens the root's store; on failure prints why and returns kExitRefused.
int open_store(std::unique_ptr<zr::Store> &out);

// Parses "-p a=b -x c=d ..." from args[from]; options other than those in
// extra (each followed by a value, put into extra_values) are usage errors.
int parse_settings(const Args &args, size_t from, std::vector<Setting> &out, const std::string &extra_opts,
                   std::vector<std::pair<char, std::string>> *extra_values);

// Checks one setting (in a transaction): its property exists (else a hint:
// the other option, or a near name), may be set, is per node or not as
// given, names a node of the cluster, is state only with --force, and its
// value converts. On a refusal why names the problem; ZRHA_ERR_TYPE for a
// value that does not convert.
int check_setting(zr::Store &s, zr::Kind kind, const std::string &name, const zr::TypeDef *type, const Setting &set,
                  CheckedSetting &out, std::string &why);
// Checks every setting before anything runs (VALIDATE, a change): a
// resource's type is type_name, or the resource's own when it is empty. An
// object or type that does not exist is left for the change to report.
// Prints why and returns kExitUsage for a value that does not convert,
// kExitRefused for the other refusals; kExitOk otherwise.
int check_settings(zr::Store &s, zr::Kind kind, const std::string &name, const std::string &type_name,
                   const std::vector<Setting> &settings);
// Logs each per-node state value that was set by hand with --force.
void log_forced(zr::Kind kind, const std::string &name, const std::vector<Setting> &settings);

// Checks and writes the settings of one object (in a write transaction):
// on a refusal why names the problem and the code is non-zero. Bumps the
// object's generation when a configuration value changed.
int apply_settings(zr::Store &s, zr::Kind kind, const std::string &name, const zr::TypeDef *type,
                   const std::vector<Setting> &settings, std::string &why);

// " (did you mean X?)" for the candidate nearest a mistyped name (the same
// but for case, or a few letters apart); "" when none is near.
std::string did_you_mean(const std::string &name, const std::vector<std::string> &candidates);

// A one-line text for an error code of the store about an object.
std::string object_problem(int code, zr::Kind kind, const std::string &name, zr::Store &s);

} // namespace zrctl

#endif // ZRCTL_STORE_H
