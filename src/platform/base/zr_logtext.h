// zr_logtext.h - text from outside (a command line, a program's output)
// made safe for one log line.
#ifndef ZR_LOGTEXT_H
#define ZR_LOGTEXT_H

#include <string>

namespace zr {

// The text with every control character (a byte below 0x20, and 0x7f)
// written as '#' and three octal digits, as rsyslog shows them: a newline
// is "#012", so a value cannot make a log line of its own.
std::string log_text(const std::string &text);

} // namespace zr

#endif // ZR_LOGTEXT_H
