/*
 * Builds log text from a printf-style format while making control characters in text values
 * visible, so that a value cannot start a line of its own. The format is walked once: literal text
 * is copied, and each conversion is parsed into a Conv that decides which argument type to fetch.
 * Numbers and pointers go to the C library with the rebuilt conversion text, while strings and
 * characters are escaped and padded here. All helpers advance one shared argument list, so
 * arguments must be fetched in format order.
 */
#include "zrds_util_logfmt.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <sys/types.h>

namespace {

// Takes an unsigned char so that bytes from 0x80 up, such as those of UTF-8 text, compare as large
// values and are not mistaken for control characters.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// One conversion of the format, as written, with '*' replaced by its value.
struct Conv {
    std::string text = "%";    // flags, width, precision, length, conversion
    bool left = false;         // '-'
    int width = 0;
    int precision = -1;        // -1: none
    std::string length;        // "", "hh", "h", "l", "ll", "L", "j", "z", "t", "q"
    char conv = '\0';
};

// Reads the conversion after '%' at *p; leaves *p after it.
Conv parse_conv(const char *&p, va_list *ap)
{
    // Arguments given by '*' are fetched here, width before precision, and so before the converted
    // value itself, which is the order printf prescribes.
    Conv s;
    for (; *p != '\0' && strchr("-+ #0'", *p) != nullptr; ++p) {
        s.left = s.left || *p == '-';
        s.text += *p;
    }
    if (*p == '*') {
        s.width = va_arg(*ap, int);
        // A negative width argument means left alignment with the positive width: "%*d" with -5 is
        // rebuilt as "%-5d".
        if (s.width < 0) {
            s.left = true;
            s.text += '-';
            s.width = -s.width;
        }
        s.text += std::to_string(s.width);
        ++p;
    } else {
        for (; *p >= '0' && *p <= '9'; ++p) {
            s.width = s.width * 10 + (*p - '0');
            s.text += *p;
        }
    }
    if (*p == '.') {
        ++p;
        // A point with no digits means precision 0. A negative precision from '*' counts as none
        // and is left out of the rebuilt text.
        s.precision = 0;
        if (*p == '*') {
            s.precision = va_arg(*ap, int);
            ++p;
        } else {
            for (; *p >= '0' && *p <= '9'; ++p)
                s.precision = s.precision * 10 + (*p - '0');
        }
        if (s.precision >= 0)
            s.text += "." + std::to_string(s.precision);
    }
    for (; *p != '\0' && strchr("hlLjztq", *p) != nullptr; ++p)
        s.length += *p;
    s.text += s.length;
    // A format that ends inside a conversion leaves conv at '\0'; the pointer must not step past
    // the terminator, and the caller then prints the fragment as written.
    if (*p != '\0') {
        s.conv = *p;
        s.text += *p;
        ++p;
    }
    return s;
}

// A value formatted by the C library with the conversion as written.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename T> void append_value(std::string &out, const Conv &s, T value)
{
    char small[128];
    // The type T must match the length and conversion letter in s.text, because the compiler
    // cannot check a format built at run time.
    int n = snprintf(small, sizeof small, s.text.c_str(), value);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
        return;
    }
    // snprintf returned the full length n, so the second attempt gets n + 1 bytes, and the
    // terminator is not appended to out.
    std::string big(static_cast<size_t>(n) + 1, '\0');
    snprintf(big.data(), big.size(), s.text.c_str(), value);
    out.append(big.data(), static_cast<size_t>(n));
}
#pragma GCC diagnostic pop

// An escaped text padded to the conversion's width.
void append_padded(std::string &out, const Conv &s, const char *text, size_t len)
{
    std::string piece;
    zrds_log_escape(piece, text, len);
    // Padding is counted after escaping: "a" and a newline become "a#012", 5 characters, so a
    // width of 8 adds 3 spaces.
    size_t pad = s.width > 0 && piece.size() < static_cast<size_t>(s.width) ? s.width - piece.size() : 0;
    if (!s.left)
        out.append(pad, ' ');
    out += piece;
    if (s.left)
        out.append(pad, ' ');
}

// The list is passed by pointer so that each fetch also moves the caller's position. The type
// fetched must match the length modifier, or the later arguments would be misread.
void append_signed(std::string &out, const Conv &s, va_list *ap)
{
    if (s.length == "l")
        append_value(out, s, va_arg(*ap, long));
    else if (s.length == "ll" || s.length == "q")
        append_value(out, s, va_arg(*ap, long long));
    else if (s.length == "j")
        append_value(out, s, va_arg(*ap, intmax_t));
    else if (s.length == "z")
        append_value(out, s, va_arg(*ap, ssize_t));
    else if (s.length == "t")
        append_value(out, s, va_arg(*ap, ptrdiff_t));
    else
        append_value(out, s, va_arg(*ap, int)); // hh and h arrive promoted
}

void append_unsigned(std::string &out, const Conv &s, va_list *ap)
{
    if (s.length == "l")
        append_value(out, s, va_arg(*ap, unsigned long));
    else if (s.length == "ll" || s.length == "q")
        append_value(out, s, va_arg(*ap, unsigned long long));
    else if (s.length == "j")
        append_value(out, s, va_arg(*ap, uintmax_t));
    else if (s.length == "z")
        append_value(out, s, va_arg(*ap, size_t));
    else if (s.length == "t")
        append_value(out, s, va_arg(*ap, ptrdiff_t));
    else
        append_value(out, s, va_arg(*ap, unsigned int));
}

void append_string(std::string &out, const Conv &s, va_list *ap)
{
    if (s.length == "l") { // a wide text: formatted by the C library, then escaped
        std::string wide;
        append_value(wide, s, va_arg(*ap, const wchar_t *));
        zrds_log_escape(out, wide.data(), wide.size());
        return;
    }
    const char *text = va_arg(*ap, const char *);
    if (text == nullptr)
        text = "(null)";
    // Precision limits the bytes read from the value, before escaping. With strnlen, a "%.4s"
    // value needs no terminator within its first 4 bytes.
    size_t len = s.precision >= 0 ? strnlen(text, static_cast<size_t>(s.precision)) : strlen(text);
    append_padded(out, s, text, len);
}

} // namespace

void zrds_log_escape(std::string &out, const char *text, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        auto c = static_cast<unsigned char>(text[i]);
        if (!is_control(c)) {
            out += static_cast<char>(c);
            continue;
        }
        // The three digits are the top 2, middle 3 and low 3 bits: a newline, 0x0a, gives 0, 1, 2,
        // hence "#012", and 0x7f gives "#177".
        out += '#';
        out += static_cast<char>('0' + ((c >> 6) & 7));
        out += static_cast<char>('0' + ((c >> 3) & 7));
        out += static_cast<char>('0' + (c & 7));
    }
}

std::string zrds_log_format(const char *format, va_list ap)
{
    int saved_errno = errno; // for %m, as syslog has it
    va_list args;
    // A copy is walked, and its address is handed on, because va_list may be an array type, in
    // which case the address of a parameter would have a different type.
    va_copy(args, ap);
    va_list *aq = &args;
    std::string out;
    // Bounded by the format's length: each pass consumes at least one byte.
    for (const char *p = format; *p != '\0';) {
        if (*p != '%') {
            const char *next = strchr(p, '%');
            size_t n = next != nullptr ? static_cast<size_t>(next - p) : strlen(p);
            out.append(p, n);
            p += n;
            continue;
        }
        ++p;
        Conv s = parse_conv(p, aq);
        switch (s.conv) {
        case '%':
            out += '%';
            break;
        case 's':
            append_string(out, s, aq);
            break;
        case 'c': {
            if (s.length == "l") {
                std::string wide;
                append_value(wide, s, va_arg(*aq, wint_t));
                zrds_log_escape(out, wide.data(), wide.size());
                break;
            }
            char c = static_cast<char>(va_arg(*aq, int));
            append_padded(out, s, &c, 1);
            break;
        }
        case 'd':
        case 'i':
            append_signed(out, s, aq);
            break;
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            append_unsigned(out, s, aq);
            break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (s.length == "L")
                append_value(out, s, va_arg(*aq, long double));
            else
                append_value(out, s, va_arg(*aq, double));
            break;
        case 'p':
            append_value(out, s, va_arg(*aq, void *));
            break;
        // The pointer is still fetched so that the conversions after it receive their own
        // arguments.
        case 'n':
            (void)va_arg(*aq, void *); // writes nothing back
            break;
        case 'm': {
            const char *text = strerror(saved_errno);
            append_padded(out, s, text, strlen(text));
            break;
        }
        default:
            out += s.text; // not a conversion: kept as written
            break;
        }
    }
    va_end(args);
    return out;
}
