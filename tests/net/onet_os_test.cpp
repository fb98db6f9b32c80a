// Endpoint texts, IPv4 resolution and the ranking of the machine's addresses;
// the enumeration itself runs once inside a private network namespace.
#include "net/onet/onet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Host and port start with marker values that appear in no row, so a success that left either one
// unwritten would fail the comparison.
TEST(OnetOs, endpoint_texts_split_at_the_last_colon)
{
    struct Case {
        const char* text;
        // Counts the terminating null: with 4, "abc" fits exactly and "abcd" is refused instead of
        // being cut short.
        size_t capacity;
        int result;
        const char* host;
        uint16_t port;
    };
    // Ports run from 0 to 65535, so 65536 is the first value refused. An empty host before the
    // colon becomes 0.0.0.0.
    const Case cases[] = {
        {"host:7777", 64, 0, "host", 7777},
        {":7777", 64, 0, "0.0.0.0", 7777},
        {"10.0.0.1:0", 64, 0, "10.0.0.1", 0},
        {"a:b:65535", 64, 0, "a:b", 65535},
        {"host:", 64, -1, nullptr, 0},
        {"host", 64, -1, nullptr, 0},
        {"host:70000", 64, -1, nullptr, 0},
        {"host:65536", 64, -1, nullptr, 0},
        {"host:12ab", 64, -1, nullptr, 0},
        {"abcd:1", 4, -1, nullptr, 0}, // a host as long as the buffer
        {"abc:1", 4, 0, "abc", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char host[64] = "untouched";
        uint16_t port = 4242;
        EXPECT_EQ(onet_os_parse_hostport(c.text, host, c.capacity, &port), c.result);
        if (c.result == 0) {
            EXPECT_STREQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
    uint16_t port = 0;
    EXPECT_EQ(onet_os_parse_hostport("x:9", nullptr, 0, &port), 0) << "the host may be left out";
    EXPECT_EQ(port, 9);
    EXPECT_EQ(onet_os_parse_hostport("x:9", nullptr, 0, nullptr), -1);
    EXPECT_EQ(onet_os_parse_hostport(nullptr, nullptr, 0, &port), -1);
}

TEST(OnetOs, resolving_gives_ipv4_addresses_with_the_port)
{
    for (const char* any : {"", "0.0.0.0"}) {
        sockaddr_in a{};
        ASSERT_EQ(onet_os_resolve_sockaddr(any, 7777, &a), 0);
        EXPECT_EQ(a.sin_family, AF_INET);
        EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_ANY));
        EXPECT_EQ(ntohs(a.sin_port), 7777);
    }
    sockaddr_in a{};
    ASSERT_EQ(onet_os_resolve_sockaddr(nullptr, 1, &a), 0);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_ANY));
    ASSERT_EQ(onet_os_resolve_sockaddr("192.168.1.20", 9, &a), 0);
    // s_addr is in network order, hence htonl; the bytes C0, A8, 01, 14 are 192, 168, 1, 20.
    EXPECT_EQ(a.sin_addr.s_addr, htonl(0xC0A80114));
    ASSERT_EQ(onet_os_resolve_sockaddr("localhost", 5, &a), 0) << "the resolver answers from /etc/hosts";
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(a.sin_port), 5);
    EXPECT_EQ(onet_os_resolve_sockaddr("no-such-host.invalid", 5, &a), -1);
    EXPECT_EQ(onet_os_resolve_sockaddr("x", 5, nullptr), -1);
}

// Stores the address in host order, the same form as the 0xC0A80114 passed to the ranker. The text
// must be a valid dotted address, since the result of inet_pton is dropped.
ONetIpv4Candidate candidate(const char* dotted, const char* name)
{
    ONetIpv4Candidate c{};
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    c.ip = ntohl(a.s_addr);
    snprintf(c.interface_name, sizeof c.interface_name, "%s", name);
    return c;
}

std::vector<std::string> addresses(const ONetIpv4Addr* out, int n)
{
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(out[i].address);
    return v;
}

TEST(OnetOs, addresses_rank_default_route_then_class_then_address)
{
    std::vector<ONetIpv4Candidate> c = {candidate("127.0.0.1", "lo"), candidate("192.168.1.20", "wlan0"),
                                        candidate("10.0.0.5", "eth0"), candidate("203.0.113.7", "eth1")};
    ONetIpv4Addr out[8] = {};
    EXPECT_EQ(onet_ipv4_rank(c.data(), c.size(), 0xC0A80114u, out, 8), 4);
    EXPECT_EQ(addresses(out, 4), (std::vector<std::string>{"192.168.1.20", "10.0.0.5", "203.0.113.7", "127.0.0.1"}));
    EXPECT_STREQ(out[0].interface_name, "wlan0");

    ONetIpv4Addr two[2] = {};
    c = {candidate("127.0.0.1", "lo"), candidate("192.168.1.20", "wlan0"), candidate("10.0.0.5", "eth0"),
         candidate("203.0.113.7", "eth1")};
    // The return value is the full count of 4 although two entries are written, so a caller must
    // clamp it before indexing the array.
    EXPECT_EQ(onet_ipv4_rank(c.data(), c.size(), 0xC0A80114u, two, 2), 4) << "counts past max";
    EXPECT_EQ(addresses(two, 2), (std::vector<std::string>{"192.168.1.20", "10.0.0.5"}));

    // Excluded ranges, classes between, one entry per address, no default route known.
    c = {candidate("0.0.0.0", "a"),        candidate("224.0.0.1", "b"),   candidate("127.0.0.1", "lo"),
         candidate("169.254.10.10", "ll"), candidate("8.8.4.4", "pub"),   candidate("100.64.1.1", "cgn"),
         candidate("172.16.0.9", "z"),     candidate("172.16.0.9", "a2"), candidate("255.255.255.255", "bc")};
    EXPECT_EQ(onet_ipv4_rank(c.data(), c.size(), 0, out, 8), 5);
    EXPECT_EQ(addresses(out, 5),
              (std::vector<std::string>{"172.16.0.9", "100.64.1.1", "8.8.4.4", "169.254.10.10", "127.0.0.1"}));
    EXPECT_STREQ(out[0].interface_name, "a2") << "the first name in sort order";
    EXPECT_EQ(onet_ipv4_rank(c.data(), 0, 0, nullptr, 0), 0);
    EXPECT_EQ(onet_ipv4_rank(c.data(), c.size(), 0, nullptr, 1), -1);
}

// Without privileges: a user namespace in which we are root, as `unshare -rn` makes.
bool enter_user_and_net_namespace()
{
    // The ids are read before unshare, because inside the new user namespace they stay unmapped
    // until the maps are written and getuid would return the overflow id.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    auto write_text = [](const char* path, const std::string& text) {
        FILE* f = fopen(path, "w");
        if (!f) return false;
        const bool ok = fputs(text.c_str(), f) >= 0;
        // The text is buffered, so the kernel may first see and reject it at fclose; that result
        // has to count as well.
        return fclose(f) == 0 && ok;
    };
    // The kernel lets an unprivileged process write gid_map only after setgroups is denied, so
    // this write comes first.
    write_text("/proc/self/setgroups", "deny");
    // A map line holds the inside id, the outside id and a count: "0 1000 1" makes user 1000 root
    // inside the namespace.
    return write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

// Sets up a network namespace with a veth pair and a default route in a
// child, then enumerates there. Skipped where namespaces cannot be made.
TEST(OnetOs, enumeration_lists_a_namespace_s_addresses_default_route_first)
{
    if (system("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ip(8)";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // unshare changes the process that calls it, so a child does the work and the test runner
    // keeps its own network.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        // The plain call works with privileges, the fallback without. Exit code 3 becomes a skip
        // in the parent, and _exit keeps the child from running the test runner's exit handlers.
        if (unshare(CLONE_NEWNET) != 0 && !enter_user_and_net_namespace()) _exit(3);
        const char* setup =
            "ip link set lo up && ip link add v0 type veth peer name v1 && "
            "ip addr add 10.88.0.1/24 dev v0 && ip addr add 10.88.0.2/24 dev v1 && "
            "ip link set v0 up && ip link set v1 up && ip route add default dev v0 src 10.88.0.1";
        if (system(setup) != 0) _exit(3);
        ONetIpv4Addr out[8] = {};
        const int n = onet_ipv4_enumerate(out, 8);
        std::string text = std::to_string(n);
        for (int i = 0; i < n && i < 8; ++i) text += std::string(" ") + out[i].address + "/" + out[i].interface_name;
        if (write(fds[1], text.data(), text.size()) < 0) _exit(4);
        _exit(0);
    }
    // The parent's copy of the write end must be closed, or read would never report end of file
    // and the loop below would hang.
    close(fds[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot make a network namespace here";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // v0 leads as the source address of the default route, v1 follows as a private address, and
    // loopback comes last.
    EXPECT_EQ(text, "3 10.88.0.1/v0 10.88.0.2/v1 127.0.0.1/lo");
}

} // namespace
