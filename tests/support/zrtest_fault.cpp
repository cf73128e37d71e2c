// The test's side of fault injection: rules into the plan file.
#include "zrtest_fault.h"

#include <stdexcept>

#include "fault_plan.h"

namespace zrtest {

namespace {

// Tabs part the fields of a rule and a newline ends it, so either one inside a field would break
// the line apart.
void check_field(const std::string &s, const char *what)
{
    if (s.find_first_of("\t\n") != std::string::npos || (s.empty() && std::string(what) != "command"))
        throw std::invalid_argument(std::string("fault rule: bad ") + what);
}

} // namespace

void fault_add(const std::string &call, const std::string &key, int code, int count, int skip)
{
    check_field(call, "call");
    check_field(key, "key");
    // fault_add("zrha_control", "*", 5, 2, 1) writes F, zrha_control, *, 5, 2, 1: one match
    // passes, the next two answer 5.
    if (!plan_append("F\t" + call + "\t" + key + "\t" + std::to_string(code) + "\t" + std::to_string(count) + "\t" +
                     std::to_string(skip)))
        throw std::logic_error("fault_add: ZR_FAULTS is not set (make a PrivateRoot first)");
}

void fault_hook(const std::string &call, const std::string &key, const std::string &command, int skip)
{
    check_field(call, "call");
    check_field(key, "key");
    // The command is the last field, so tabs are let through here.
    if (command.find('\n') != std::string::npos || command.empty())
        throw std::invalid_argument("fault rule: bad command");
    // Unlike in an F rule, skip directly follows the key.
    if (!plan_append("H\t" + call + "\t" + key + "\t" + std::to_string(skip) + "\t0\t" + command))
        throw std::logic_error("fault_hook: ZR_FAULTS is not set (make a PrivateRoot first)");
}

void fault_clear() { plan_clear(); }

} // namespace zrtest
