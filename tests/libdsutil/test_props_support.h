// test_props_support.h - helpers of the property table and network tests:
// a debug level for the library's debug output, and the log read back.
#ifndef TEST_PROPS_SUPPORT_H
#define TEST_PROPS_SUPPORT_H

#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "syslog_capture.h"
#include "zrds.h"
#include "zrtest_run.h"
#include "zrtest_util.h"
#include "zrtest_level.h"

namespace props_test {

// Raises the library's debug level to `level` for the test's life through
// a level file under a private ZR_ROOT (or the root given), and drops it
// back to 0 at the end.
class DebugLevel {
public:
    explicit DebugLevel(int level, const std::string &root = "")
    {
        if (root.empty())
            own_ = std::make_unique<zrtest::TempDir>("zrpd");
        zrtest::set_debug_level(root.empty() ? own_->path() : root, "zrtest.dbg", level);
    }
    ~DebugLevel()
    {
        zrds_syslog_set_debug_level(nullptr);
    }
    DebugLevel(const DebugLevel &) = delete;
    DebugLevel &operator=(const DebugLevel &) = delete;

private:
    std::unique_ptr<zrtest::TempDir> own_; // the private root, when none was given
};

// "[a|b]" for the strings a and b, "none" for an absent array. Built with
// appends only: GCC 12's optimizer warns falsely about prepending literals.
inline std::string list_text(const zrha_str_array_t *a)
{
    if (a == nullptr)
        return "none";
    std::string s = "[";
    for (uint32_t i = 0; i < a->count; i++) {
        if (i > 0)
            s += "|";
        s += a->values[i];
    }
    s += "]";
    return s;
}

// Messages logged at `priority`, in order.
inline std::vector<std::string> messages(const std::vector<zrtest::LogRecord> &records, int priority)
{
    std::vector<std::string> out;
    for (const auto &r : records)
        if (r.priority == priority)
            out.push_back(r.message);
    return out;
}

inline std::vector<std::string> messages(int priority) { return messages(zrtest::syslog_records(), priority); }

// A string array over strings of its own.
struct StrArray {
    std::vector<std::string> s;
    std::vector<char *> p;
    zrha_str_array_t a{};
    explicit StrArray(std::vector<std::string> v) : s(std::move(v))
    {
        for (auto &x : s)
            p.push_back(x.data());
        a = {static_cast<uint32_t>(p.size()), 0, p.data()};
    }
    StrArray(const StrArray &) = delete;
    StrArray &operator=(const StrArray &) = delete;
};

// A mutable argument vector for getopt, which may reorder it.
using Args = zrtest::Argv;

} // namespace props_test

#endif // TEST_PROPS_SUPPORT_H
