// zr_text.h - small text helpers of the settings and request readers.
#ifndef ZR_TEXT_H
#define ZR_TEXT_H

#include <string>

namespace zr {

// s without its leading and trailing blanks, tabs and carriage returns.
std::string trim(const std::string &s);

} // namespace zr

#endif // ZR_TEXT_H
