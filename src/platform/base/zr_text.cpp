/*
 * Trims by index; a newline is not trimmed.
 */
#include "zr_text.h"

namespace zr {

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r");
    // Empty or all blanks: substr would throw on npos.
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

} // namespace zr
