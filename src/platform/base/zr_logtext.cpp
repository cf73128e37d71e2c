/*
 * Copies the text in one pass, escaping control bytes as it goes.
 */
#include "zr_logtext.h"

namespace zr {

std::string log_text(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Unsigned, so UTF-8 bytes from 0x80 up compare above 0x20 and are kept.
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7f) {
            out += ch;
            continue;
        }
        out += '#';
        // Two, three and three bits, high first: 0x1b gives "#033".
        out += static_cast<char>('0' + ((c >> 6) & 7));
        out += static_cast<char>('0' + ((c >> 3) & 7));
        out += static_cast<char>('0' + (c & 7));
    }
    return out;
}

} // namespace zr
