// fault_plan.h - the fault plan file (ZR_FAULTS) shared by a test and the
// programs it runs: one rule per line, changed only under the lock file
// ZR_FAULTS.lock, rewritten whole through a temporary file and rename.
//
//   F<TAB>call<TAB>key<TAB>code<TAB>count<TAB>skip
//   H<TAB>call<TAB>key<TAB>skip<TAB>done<TAB>command
#ifndef ZRTEST_FAULT_PLAN_H
#define ZRTEST_FAULT_PLAN_H

#include <string>

namespace zrtest {

// Appends one rule line to the plan (without its newline). False when
// ZR_FAULTS is unset.
bool plan_append(const std::string &line);
// Drops every rule.
void plan_clear();

// What the plan says of one call: whether a fault rule answers it and with
// which code (0 too: success without reaching the store), and a command to
// run first ("" none). Counts are updated in the file.
struct PlanVerdict {
    int code = 0;
    bool fault = false; // a fault rule matched (its code may be 0: answer success)
    std::string command;
};
PlanVerdict plan_consult(const char *call, const std::string &key, const std::string &alt_key);

} // namespace zrtest

#endif // ZRTEST_FAULT_PLAN_H
