// Host names into addresses, where an address goes on this node, the ip
// calls' failures, and VALIDATE as a whole program: all as any user.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netaddr.h"
#include "syslog_capture.h"
#include "zrtest_run.h"

namespace {

// Meant for dotted IPv4 literals; any other text leaves the zeroed address, 0.0.0.0.
in_addr addr_of(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

TEST(LhostAddrs, HostNamesIntoUnicastAddresses)
{
    struct Case {
        const char *name;
        bool ok;
        const char *addr = "";
        const char *why = "";
    };
    // The refused rows are the unspecified address, the limited broadcast address, a multicast
    // address and one from the reserved range above multicast. The reason gives the name as asked
    // and then, in parentheses, the address it became; for a literal the two are the same.
    const Case cases[] = {
        {.name = "10.213.1.100", .ok = true, .addr = "10.213.1.100"},
        {.name = "127.0.0.1", .ok = true, .addr = "127.0.0.1"},
        {.name = "localhost", .ok = true, .addr = "127.0.0.1"},
        {.name = "0.0.0.0", .ok = false, .why = "host name 0.0.0.0 (0.0.0.0) is not a unicast address"},
        {.name = "255.255.255.255",
         .ok = false,
         .why = "host name 255.255.255.255 (255.255.255.255) is not a unicast address"},
        {.name = "224.0.0.1", .ok = false, .why = "host name 224.0.0.1 (224.0.0.1) is not a unicast address"},
        {.name = "240.0.0.1", .ok = false, .why = "host name 240.0.0.1 (240.0.0.1) is not a unicast address"},
    };
    for (const auto &c : cases) {
        in_addr a{};
        std::string why;
        EXPECT_EQ(netaddr::resolve(c.name, a, why), c.ok) << c.name;
        // Compared for the good rows too, so a reason written on success is an error.
        EXPECT_EQ(why, c.why) << c.name;
        if (c.ok) {
            EXPECT_EQ(netaddr::text(a), c.addr) << c.name;
        }
    }
    in_addr a{};
    std::string why;
    // Names under .invalid are reserved never to resolve. The end of the reason depends on the
    // resolver, so just its beginning is compared.
    EXPECT_FALSE(netaddr::resolve("no-such-host.invalid", a, why));
    EXPECT_EQ(why.rfind("host name no-such-host.invalid does not resolve to an IPv4 address: ", 0), 0u) << why;
}

TEST(LhostAddrs, ResolveAllStopsAtTheFirstThatFails)
{
    std::vector<in_addr> out;
    std::string why;
    ASSERT_TRUE(netaddr::resolve_all({"10.0.0.1", "10.0.0.2"}, out, why)) << why;
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(netaddr::text(out[1]), "10.0.0.2");
    // The second name is refused and x.invalid would be too, with another text: the reason shows
    // that the first failure is the one reported. What out holds afterwards is left open here.
    EXPECT_FALSE(netaddr::resolve_all({"10.0.0.1", "0.0.0.0", "x.invalid"}, out, why));
    EXPECT_EQ(why, "host name 0.0.0.0 (0.0.0.0) is not a unicast address");
}

TEST(LhostAddrs, LoopbackIsTheWhole127Network)
{
    for (const char *a : {"127.0.0.1", "127.1.2.3", "127.255.255.254"})
        EXPECT_TRUE(netaddr::is_loopback(addr_of(a))) << a;
    for (const char *a : {"126.255.255.255", "128.0.0.1", "10.0.0.1"})
        EXPECT_FALSE(netaddr::is_loopback(addr_of(a))) << a;
}

// Every address this machine has on an interface that is up and not
// loopback is placed where it is; loopback and unknown networks nowhere.
TEST(LhostAddrs, PlacesAnAddressOnTheInterfaceThatHoldsIt)
{
    // An empty interface name is how place() says that an address belongs nowhere on this node.
    EXPECT_EQ(netaddr::place(addr_of("127.0.0.1")).ifname, "");
    // TEST-NET-2: documentation only, on no interface of a test machine.
    EXPECT_EQ(netaddr::place(addr_of("198.51.100.7")).ifname, "");
    struct ifaddrs *list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    for (struct ifaddrs *it = list; it != nullptr; it = it->ifa_next) {
        // ifa_addr can be null, so that test comes before the family is read, and the cast to
        // sockaddr_in below holds for AF_INET alone. On a machine with nothing but loopback the
        // loop checks nothing and the test still passes.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || (it->ifa_flags & IFF_UP) == 0 ||
            (it->ifa_flags & IFF_LOOPBACK) != 0 || it->ifa_netmask == nullptr)
            continue;
        in_addr own = reinterpret_cast<struct sockaddr_in *>(it->ifa_addr)->sin_addr;
        netaddr::Placement p = netaddr::place(own);
        EXPECT_TRUE(p.present) << netaddr::text(own);
        EXPECT_FALSE(p.ifname.empty()) << netaddr::text(own);
    }
    // getifaddrs allocates the list; it is freed once, from its head, after the last entry has
    // been read.
    freeifaddrs(list);
}

// ip runs with a deadline and its complaint is part of the reason.
TEST(LhostAddrs, AFailedIpCallSaysWhatRanAndWhy)
{
    std::string why;
    // The call is meant to fail for any user: for lack of rights, or because there is no interface
    // zrnone0. The two give different messages, so the test fixes the head of the reason and asks
    // only that more follows.
    EXPECT_FALSE(netaddr::ip_addr("add", addr_of("198.51.100.7"), 24, "zrnone0", why));
    const std::string head = "ip addr add 198.51.100.7/24 dev zrnone0 failed";
    EXPECT_EQ(why.rfind(head, 0), 0u) << why;
    EXPECT_GT(why.size(), head.size()) << "ip's own message is kept: " << why;
    // The reason ends up inside one-line messages, so the line end of ip's output must not stay on
    // it.
    EXPECT_NE(why.back(), '\n');
}

// One finished run of VALIDATE; a status of -1 with nothing logged can also mean that the log file
// could not be made and nothing ran.
struct MethodRun {
    int status;
    std::string err;
    std::vector<std::string> logged; // "priority|ident|message"
};

// Runs VALIDATE with its system log captured into a file of its own.
MethodRun validate(const std::vector<std::string> &args)
{
    // mkstemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char log[] = "/tmp/zrlhost.XXXXXX";
    int log_fd = mkstemp(log);
    if (log_fd < 0)
        return MethodRun{-1, "", {}};
    // The open descriptor is not needed: the child gets the log by its path, in ZR_TEST_SYSLOG.
    close(log_fd);
    zrtest::Spawn how;
    // The preloaded library comes before a sanitizer's runtime.
    std::string asan = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
    // Inherited sanitizer options are kept and the two settings added behind them. Without
    // verify_asan_link_order=0 the sanitizer refuses to start behind a preloaded library.
    how.env = {"LD_PRELOAD=" + zrtest::syslog_preload_path(), std::string("ZR_TEST_SYSLOG=") + log,
               "ASAN_OPTIONS=" + asan + ":verify_asan_link_order=0:detect_leaks=0"};
    std::vector<std::string> argv = {LHOST_VALIDATE};
    argv.insert(argv.end(), args.begin(), args.end());
    zrtest::RunResult res = zrtest::run(argv, 60000, "", how);
    // Read after the run has ended and before the file is unlinked.
    MethodRun r{res.status, res.err, zrtest::syslog_lines(zrtest::syslog_read_file(log))};
    unlink(log);
    return r;
}

// VALIDATE of proposed host names: no cluster is read, nothing plumbed.
TEST(LhostAddrs, ValidateJudgesProposedHostnames)
{
    struct Case {
        const char *list;
        int status;
        std::string why; // on standard error and in the log, "" when valid
    };
    const Case cases[] = {
        {.list = "HostnameList=10.213.9.100,localhost", .status = 0, .why = ""},
        {.list = "HostnameList=", .status = 1, .why = "HostnameList must name at least one host name or address"},
        {.list = "HostnameList=10.0.0.1,224.0.0.9",
         .status = 1,
         .why = "host name 224.0.0.9 (224.0.0.9) is not a unicast address"},
    };
    for (const auto &c : cases) {
        MethodRun r = validate({"-R", "lh", "-T", "ORNX.lhost", "-G", "rg", "-c", "-x", c.list});
        EXPECT_EQ(r.status, c.status) << c.list << ": " << r.err;
        EXPECT_EQ(r.err, c.why.empty() ? "" : c.why + "\n") << c.list;
        // Priority 3 is LOG_ERR. The log puts "resource lh of group rg: " before the reason, while
        // standard error gets the bare reason and a line end.
        EXPECT_EQ(r.logged, c.why.empty() ? std::vector<std::string>{}
                                          : std::vector<std::string>{"3|ORNX.lhost|resource lh of group rg: " + c.why})
            << c.list;
    }
    // No -T was given, yet the log lines carry ORNX.lhost, so the ident cannot come from the
    // command line.
    MethodRun usage = validate({"-R", "lh"});
    EXPECT_EQ(usage.status, netaddr::kExitUsage) << usage.err;
    EXPECT_EQ(usage.logged, std::vector<std::string>{"3|ORNX.lhost|lhost_validate: -R, -T and -G are required"});
}

} // namespace
