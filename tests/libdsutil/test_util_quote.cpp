/*
 * Checks that shell quoting leaves harmless words bare, single-quotes the rest, and returns the
 * length written or -1.
 */
#include <gtest/gtest.h>

#include <string>

#include "zrds.h"

namespace {

TEST(ShellQuote, SafeWordsStayAndOthersAreQuoted)
{
    // An inner quote closes the quoting, adds \' and reopens it; an empty word needs '' to remain
    // an argument.
    struct Case {
        const char *word;
        const char *quoted;
    } cases[] = {
        {"rs1", "rs1"},
        {"/opt/base/stop_prog", "/opt/base/stop_prog"},
        {"a-b_c.d,e:f=g+h@i%j", "a-b_c.d,e:f=g+h@i%j"},
        {"", "''"},
        {"a b", "'a b'"},
        {"x;rm -rf /", "'x;rm -rf /'"},
        {"$(id)", "'$(id)'"},
        {"it's", "'it'\\''s'"},
        {"`x`", "'`x`'"},
    };
    for (const auto &c : cases) {
        char buf[64];
        int n = zrds_shell_quote(c.word, buf, sizeof buf);
        EXPECT_STREQ(buf, c.quoted) << "word: " << c.word;
        EXPECT_EQ(n, static_cast<int>(strlen(c.quoted))) << "word: " << c.word;
    }
}

TEST(ShellQuote, RefusesWhatDoesNotFit)
{
    char buf[4];
    // Three characters and the terminating NUL fill buf exactly.
    EXPECT_EQ(zrds_shell_quote("abc", buf, sizeof buf), 3);
    EXPECT_EQ(zrds_shell_quote("abcd", buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "");
    // Bare, it would fit; the quotes make it five characters.
    EXPECT_EQ(zrds_shell_quote("a b", buf, sizeof buf), -1);
}

} // namespace
