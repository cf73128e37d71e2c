// Port_list parsing: entries, protocols, hosts, and every parse error.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "test_props_support.h"
#include "zrds.h"

using props_test::DebugLevel;
using props_test::messages;

namespace {

// A string array over test-owned strings.
using List = props_test::StrArray;

// Runs Port_list elements through the two parser entry points and checks the entries, error codes
// and messages. zrds_parse_port_list fills an array supplied by the caller and hands back a code
// and a text, while zrds_process_r_sys_prop_port_list allocates the array, logs the failure and
// returns 1. The allocated array is handed over even when parsing fails, so tests release it on
// both paths with free_entries. That helper frees each host_ip before the array holding it, and
// does nothing harmful with a null array.
void free_entries(zrds_port_entry_t *e, size_t n)
{
    for (size_t i = 0; e != nullptr && i < n; i++)
        free(e[i].host_ip);
    free(e);
}

std::string dotted(const uint8_t ip[4])
{
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, ip, buf, sizeof buf);
    return buf;
}

class PortList : public ::testing::Test {
protected:
    void SetUp() override { zrtest::syslog_clear(); }
};

struct Good {
    const char *element;
    int port, proto;
    // The host is kept as written beside its resolved address: "localhost/8080/TCP" stores
    // "localhost" together with 127.0.0.1.
    const char *host; // nullptr: no host
    const char *ip;
};

TEST_F(PortList, ElementsParseIntoPortProtocolAndHost)
{
    const Good cases[] = {
        {"80/tcp", 80, 6, nullptr, nullptr},
        {"80/udp", 80, 17, nullptr, nullptr},
        {"80/UDP", 80, 17, nullptr, nullptr},
        {"8080/Tcp", 8080, 6, nullptr, nullptr},
        {"70000/tcp", 70000, 6, nullptr, nullptr}, // no upper bound
        {"10.0.0.1/80/tcp", 80, 6, "10.0.0.1", "10.0.0.1"},
        {"localhost/8080/TCP", 8080, 6, "localhost", "127.0.0.1"},
    };
    for (const Good &c : cases) {
        SCOPED_TRACE(c.element);
        List l({c.element});
        zrds_port_entry_t *e = nullptr;
        // The 0 says the list is not required; the scalable case further down passes 1.
        ASSERT_EQ(zrds_process_r_sys_prop_port_list(&l.a, c.element, 0, &e), 0);
        EXPECT_EQ(e[0].port, c.port);
        EXPECT_EQ(e[0].proto, c.proto);
        EXPECT_EQ(e[0].has_host, c.host != nullptr ? 1 : 0);
        if (c.host != nullptr) {
            ASSERT_NE(e[0].host_ip, nullptr);
            EXPECT_STREQ(e[0].host_ip->host, c.host);
            EXPECT_EQ(dotted(e[0].host_ip->ip), c.ip);
        } else {
            EXPECT_EQ(e[0].host_ip, nullptr);
        }
        free_entries(e, 1);
    }
    // Nothing clears the log inside the loop, so this covers every element above.
    EXPECT_TRUE(messages(LOG_ERR).empty());
}

struct Bad {
    const char *element;
    int code;
    // The code and text come from the direct parse, and the lines below from the logging call on
    // the same element.
    const char *text; // the error text handed back
    std::vector<std::string> errors; // LOG_ERR lines
};

TEST_F(PortList, EveryMalformedElementNamesItsFault)
{
    const std::string pre = "This list element in System property Port_list ";
    const Bad cases[] = {
        {"80", 4, "80", {pre + "is missing a protocol: 80."}},
        {"80/sctp", 5, "sctp", {pre + "has an invalid protocol: sctp."}},
        {"0/tcp", 6, "0", {pre + "has an invalid port number: 0."}},
        {"-1/tcp", 6, "-1", {pre + "has an invalid port number: -1."}},
        {"80x/tcp", 6, "80x", {pre + "has an invalid port number: 80x."}},
        {"/tcp", 6, "", {pre + "has an invalid port number: ."}},
        {"99999999999/tcp", 6, "99999999999", {pre + "has an invalid port number: 99999999999."}},
        {"127.0.0.1/b/80/tcp", 6, "b/80", {pre + "has an invalid port number: b/80."}},
        {"nohost.invalid/80/tcp", 7, "nohost.invalid",
         {"Failed to retrieve the host information for nohost.invalid: Unknown host.",
          "Conversion of hostnames failed.", pre + "has an invalid IP address (hostname): nohost.invalid."}},
    };
    for (const Bad &c : cases) {
        SCOPED_TRACE(c.element);
        List l({c.element});
        // Zeroed so that the host_ip check after the call means something: a failed element must
        // leave no host behind, even when its host part was valid.
        zrds_port_entry_t direct[1] = {};
        int code = 0;
        char *text = nullptr;
        EXPECT_EQ(zrds_parse_port_list(&l.a, 0, zrds_proto_names, &code, &text, direct), -1);
        EXPECT_EQ(code, c.code);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.text);
        // The error text belongs to the caller, who must free it.
        free(text);
        EXPECT_EQ(direct[0].host_ip, nullptr);

        // The direct parse may log too, as a failed host lookup does, so the log is emptied before
        // the second run is compared.
        zrtest::syslog_clear();
        zrds_port_entry_t *e = nullptr;
        EXPECT_EQ(zrds_process_r_sys_prop_port_list(&l.a, c.element, 0, &e), 1);
        EXPECT_EQ(messages(LOG_ERR), c.errors);
        free_entries(e, 1);
    }
}

TEST_F(PortList, AnErrorLeavesEarlierEntriesFilled)
{
    List l({"80/tcp", "90", "100/udp"});
    zrds_port_entry_t *e = nullptr;
    EXPECT_EQ(zrds_process_r_sys_prop_port_list(&l.a, "80/tcp", 0, &e), 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e[0].port, 80);
    EXPECT_EQ(e[0].proto, 6);
    // Parsing stops at the first bad element. The third entry also stays zero, although "100/udp"
    // would parse on its own.
    EXPECT_EQ(e[1].port, 0);
    EXPECT_EQ(e[2].port, 0);
    EXPECT_EQ(messages(LOG_ERR),
              std::vector<std::string>{"This list element in System property Port_list is missing a protocol: 90."});
    free_entries(e, 3);
}

TEST_F(PortList, EmptyListIsAnErrorOnlyWhenRequired)
{
    zrha_str_array_t empty{0, 0, nullptr};
    // A list with no elements and a null list must behave alike, so both go through the same
    // checks.
    for (const zrha_str_array_t *list : std::vector<const zrha_str_array_t *>{&empty, nullptr}) {
        int code = 0;
        char *text = nullptr;
        EXPECT_EQ(zrds_parse_port_list(list, 0, zrds_proto_names, &code, &text, nullptr), 0);
        // Only the second argument differs from the call above. It turns the empty list from
        // success into code 2, and no text is set because there is no element to name.
        EXPECT_EQ(zrds_parse_port_list(list, 1, zrds_proto_names, &code, &text, nullptr), -1);
        EXPECT_EQ(code, 2);
        EXPECT_EQ(text, nullptr);
    }
    // A scalable resource requires the list.
    zrds_port_entry_t *e = nullptr;
    EXPECT_EQ(zrds_process_r_sys_prop_port_list(&empty, "", 1, &e), 1);
    EXPECT_EQ(messages(LOG_ERR), std::vector<std::string>{"System property Port_list is empty."});
    free_entries(e, 1);
}

TEST_F(PortList, AbsentElementNamesTheValueText)
{
    char good[] = "80/tcp";
    // The count is 2 but the second element is a null pointer, which is reported as an empty
    // element and not skipped.
    char *values[] = {good, nullptr};
    zrha_str_array_t l{2, 0, values};
    // The message quotes the value text passed in, not one rebuilt from the list, and prints NULL
    // when that text is absent.
    const std::pair<const char *, const char *> cases[] = {
        {"80/tcp,", "System property Port_list with value 80/tcp, has an empty list element."},
        {nullptr, "System property Port_list with value NULL has an empty list element."},
    };
    for (const auto &[value, line] : cases) {
        zrtest::syslog_clear();
        zrds_port_entry_t *e = nullptr;
        EXPECT_EQ(zrds_process_r_sys_prop_port_list(&l, value, 0, &e), 1);
        EXPECT_EQ(messages(LOG_ERR), std::vector<std::string>{line});
        // The good element before the absent one is still filled in.
        EXPECT_EQ(e[0].port, 80);
        free_entries(e, 2);
    }
}

TEST_F(PortList, HostAndPortOfEachElementGoToTheDebugLog)
{
    DebugLevel level(1);
    List l({"80/tcp", "10.1.2.3/81/udp"});
    zrds_port_entry_t *e = nullptr;
    // The entries come from the list: the value text names just the first element, yet both are
    // parsed.
    ASSERT_EQ(zrds_process_r_sys_prop_port_list(&l.a, "80/tcp", 0, &e), 0);
    // One line per element, in list order; an element without a host prints NULL in place of the
    // address.
    EXPECT_EQ(messages(LOG_DEBUG),
              (std::vector<std::string>{"IP = NULL and port = 80", "IP = 10.1.2.3 and port = 81"}));
    EXPECT_EQ(e[1].port, 81);
    EXPECT_EQ(e[1].proto, 17);
    free_entries(e, 2);
}

} // namespace
