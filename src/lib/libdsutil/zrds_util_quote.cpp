/*
 * Turns a word into text that a shell reads back as that same word, built aside so that buf gets
 * it whole or stays empty.
 */
#include "zrds_util_quote.h"

#include <cstring>
#include <string>

namespace {

bool is_safe(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // strchr would also find the terminating NUL, hence the separate test.
    return c != '\0' && strchr("-_./,:=+@%", c) != nullptr;
}

} // namespace

int zrds_shell_quote(const char *word, char *buf, size_t size)
{
    if (buf == nullptr || size == 0)
        return -1;
    buf[0] = '\0';
    if (word == nullptr)
        word = "";

    bool safe = *word != '\0';
    for (const char *p = word; safe && *p != '\0'; ++p)
        safe = is_safe(*p);

    std::string out;
    if (safe) {
        out = word;
    } else {
        out = "'";
        for (const char *p = word; *p != '\0'; ++p) {
            // Nothing can be escaped inside single quotes: close them, add \', reopen, so it's
            // becomes 'it'\''s'.
            if (*p == '\'')
                out += "'\\''";
            else
                out += *p;
        }
        out += "'";
    }
    if (out.size() + 1 > size)
        return -1;
    memcpy(buf, out.c_str(), out.size() + 1);
    return static_cast<int>(out.size());
}
