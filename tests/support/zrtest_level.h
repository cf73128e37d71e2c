// zrtest_level.h - the data service library's debug level for a test,
// through the level file a method reads (for tests that link libdsutil).
#ifndef ZRTEST_LEVEL_H
#define ZRTEST_LEVEL_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "zrds.h"

namespace zrtest {

// Writes level into ROOT/var/cluster/rgm/rt/TYPE/loglevel and has the
// library read it (ZR_ROOT is root for the read and as it was after).
inline void set_debug_level(const std::filesystem::path &root, const std::string &type, int level)
{
    std::filesystem::path dir = root / "var/cluster/rgm/rt" / type;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "loglevel") << level << "\n";
    const char *old = getenv("ZR_ROOT");
    std::optional<std::string> saved = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    setenv("ZR_ROOT", root.c_str(), 1);
    zrds_syslog_set_debug_level(type.c_str());
    if (saved)
        setenv("ZR_ROOT", saved->c_str(), 1);
    else
        unsetenv("ZR_ROOT");
}

} // namespace zrtest

#endif // ZRTEST_LEVEL_H
