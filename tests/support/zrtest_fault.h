// zrtest_fault.h - fault injection into HA API calls, in the test binary
// (linked interposer) and in programs run as separate processes (the preload
// library libzrtest_fault_preload.so). The plan lives in the file named by
// ZR_FAULTS; PrivateRoot sets it. Production libzrha carries none of this.
//
// A rule matches a call by name ("zrha_resource_get", "zrha_resource_open",
// "zrha_control", ...) and key: for get calls the property tag (for
// "Extension" also the extension property's name), for open calls the
// object's name, for zrha_control the control tag, for setstatus the
// resource name, for "getaddrinfo" (a host name's lookup, in any program)
// the host name; "*" matches any key. Matching calls are counted across all
// processes of the root.
#ifndef ZRTEST_FAULT_H
#define ZRTEST_FAULT_H

#include <string>

namespace zrtest {

// After `skip` matching calls pass, the next `count` matching calls answer
// `code` without reaching the store.
void fault_add(const std::string &call, const std::string &key, int code, int count = 1, int skip = 0);

// After `skip` matching calls pass, the next matching call first runs the
// shell command (for instance a zrctl change that really alters the store
// under an open handle) and then goes on to the real call. Runs once.
void fault_hook(const std::string &call, const std::string &key, const std::string &command, int skip = 0);

// Drops every rule.
void fault_clear();

} // namespace zrtest

#endif // ZRTEST_FAULT_H
