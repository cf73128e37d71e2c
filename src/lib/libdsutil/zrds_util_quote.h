/* zrds_util_quote.h - words of shell command lines, quoted when they need it. */
#ifndef ZRDS_UTIL_QUOTE_H
#define ZRDS_UTIL_QUOTE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Writes `word` into `buf` as one shell word: unchanged when it is not empty
 * and every character is a letter, a digit or one of "-_./,:=+@%"; otherwise
 * in single quotes, each ' written as '\''. Command lines built from cluster
 * names and properties use it, so that a name holding shell syntax cannot
 * change what runs. Returns the length written, or -1 when the quoted word
 * and its NUL do not fit in `size` bytes (buf then holds an empty text when
 * size > 0).
 */
int zrds_shell_quote(const char *word, char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* ZRDS_UTIL_QUOTE_H */
