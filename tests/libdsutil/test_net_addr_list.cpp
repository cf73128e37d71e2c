// Host texts to IPv4 addresses, and the network resource list's dump.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "test_props_support.h"
#include "zrds.h"

using props_test::DebugLevel;
using props_test::messages;

namespace {

class NetAddrList : public ::testing::Test {
protected:
    void SetUp() override { zrtest::syslog_clear(); }
};

// Covers numeric texts, a name that needs the resolver, and the failures. The result is in network
// byte order, as it can be stored in s_addr unchanged.
TEST_F(NetAddrList, HostTextsConvertNumericallyOrThroughTheResolver)
{
    const std::pair<const char *, const char *> good[] = {
        {"10.0.0.1", "10.0.0.1"},
        {"192.168.10.200", "192.168.10.200"},
        {"localhost", "127.0.0.1"},
        {"255.255.255.255", "255.255.255.255"}, // all ones: the resolver's answer
    };
    for (const auto &[host, want] : good) {
        SCOPED_TRACE(host);
        uint32_t ip = 0;
        ASSERT_EQ(zrds_dotted_decimal_to_hostip(host, &ip), 0);
        struct in_addr a;
        a.s_addr = ip;
        EXPECT_STREQ(inet_ntoa(a), want);
    }
    EXPECT_TRUE(messages(LOG_ERR).empty());

    // Names under .invalid are reserved and do not resolve, so this failure does not depend on the
    // network. A null host and a null result pointer share one message.
    uint32_t ip = 0;
    EXPECT_EQ(zrds_dotted_decimal_to_hostip("www.example.invalid", &ip), -1);
    EXPECT_EQ(zrds_dotted_decimal_to_hostip(nullptr, &ip), -1);
    EXPECT_EQ(zrds_dotted_decimal_to_hostip("localhost", nullptr), -1);
    EXPECT_EQ(messages(LOG_ERR),
              (std::vector<std::string>{
                  "Failed to retrieve the host information for www.example.invalid: Unknown host.",
                  "INTERNAL ERROR: Conversion of host names failed;NULL value passed for hostname or IP address.",
                  "INTERNAL ERROR: Conversion of host names failed;NULL value passed for hostname or IP address."}));
}

TEST_F(NetAddrList, DumpShowsEveryEntryAndAddress)
{
    DebugLevel level(5);
    char n1[] = "lh-1", *n2 = nullptr;
    uint32_t ips1[] = {inet_addr("10.0.0.1"), inet_addr("192.168.1.20")};
    // The second entry has neither name nor addresses, and the dump must print placeholders for
    // both instead of following the null pointers.
    zrds_net_resource_t entries[] = {{n1, 2, 2, ips1}, {n2, -1, 0, nullptr}};
    zrds_net_resource_list_t list{entries, 2};
    // The requested level equals the one in force, which is enough for the dump to appear.
    zrds_print_snrl(5, &list);
    zrds_print_snrl(6, &list); // above the level: nothing
    EXPECT_EQ(messages(LOG_DEBUG), (std::vector<std::string>{
                                       "Net Resource List contains <2> entries:\n",
                                       "[0]\tName <lh-1>\tNodeId <2>\tNumIP <2>:\n",
                                       "\t\t\t<167772161>\t<10.0.0.1>\n",
                                       "\t\t\t<3232235796>\t<192.168.1.20>\n",
                                       "[1]\tName <NULL>\tNodeId <-1>\tNumIP <0>:\n",
                                       "\t\t\tIP list is NULL\n",
                                   }));
}

TEST_F(NetAddrList, DumpOfAbsentOrMismatchedLists)
{
    DebugLevel level(1);
    // A count of 3 without entries is a contradiction and earns an extra error line. A count of 0
    // without entries is a plain empty list and gets just the notice that the list is null.
    zrds_net_resource_list_t mismatched{nullptr, 3};
    zrds_net_resource_list_t empty{nullptr, 0};
    zrds_print_snrl(1, nullptr);
    zrds_print_snrl(1, &mismatched);
    zrds_print_snrl(1, &empty);
    // The three calls contribute one, three and two lines, in that order.
    EXPECT_EQ(messages(LOG_DEBUG), (std::vector<std::string>{
                                       "NULL value passed to network resource print\n",
                                       "Net Resource List contains <3> entries:\n",
                                       "\tThe Net Resource List is NULL",
                                       "ERROR: The number of Net Resources is <3> but list is NULL!\n",
                                       "Net Resource List contains <0> entries:\n",
                                       "\tThe Net Resource List is NULL",
                                   }));
}

TEST_F(NetAddrList, FreeAcceptsAbsentAndPartlyFilledLists)
{
    EXPECT_EQ(zrds_free_net_resource_list(nullptr), 0);
    // List, entries, names and addresses must all come from the heap, because the free function
    // releases each of them.
    auto *list = static_cast<zrds_net_resource_list_t *>(calloc(1, sizeof(zrds_net_resource_list_t)));
    list->num_entries = 2;
    list->entries = static_cast<zrds_net_resource_t *>(calloc(2, sizeof(zrds_net_resource_t)));
    list->entries[0].name = strdup("lh");
    // num_ip stays 0 from calloc although ips is set, so the array has to be released by its
    // pointer and not according to the count. The second entry stays all zero and must be accepted
    // with its null name and null addresses.
    list->entries[0].ips = static_cast<uint32_t *>(calloc(1, sizeof(uint32_t)));
    EXPECT_EQ(zrds_free_net_resource_list(list), 0); // the sanitizer run sees nothing left
}

} // namespace
