// The launcher's UDP port probes and endpoint texts, and the boot-timing
// marks with their switches and exact line form.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "launcher/launcher_entry.h"
#include "launcher/model/launcher_tools.h"

namespace {

// A UDP socket bound to the wildcard address on some free port, held for the
// test; the port's neighbour above is free when the socket is made.
class HeldPort {
public:
    // Each of up to 20 attempts binds a fresh socket and keeps it only if the next port up also
    // probes as free. Success leaves the socket open for the object's lifetime. If no attempt
    // succeeds, port_ stays 0 and fd_ stays -1, and the test has to check for that.
    HeldPort()
    {
        for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
            fd_ = socket(AF_INET, SOCK_DGRAM, 0);
            // The zeroed address leaves sin_port at 0, so the kernel picks a free port and
            // getsockname has to read back which one.
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_ANY);
            socklen_t length = sizeof address;
            if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
                const int port = ntohs(address.sin_port);
                // The bound keeps port + 1 a valid port number. The neighbour is probed but not
                // held.
                if (port < 65535 && launcher_udp_port_available(port + 1)) {
                    port_ = port;
                    // Leaving the loop here skips the close below, which would give the port back.
                    break;
                }
            }
            close(fd_);
            // Forgetting the closed descriptor keeps the destructor from closing that number a
            // second time.
            fd_ = -1;
        }
    }
    ~HeldPort()
    {
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The second argument of the search is how many ports to try, counting the first. With port 40000
// held, two tries reach 40001, while one try sees just 40000 and gives -1.
TEST(UdpPorts, a_bound_port_is_reported_taken_and_skipped)
{
    HeldPort held;
    ASSERT_NE(held.port(), 0);
    EXPECT_EQ(launcher_udp_port_available(held.port()), 0);
    EXPECT_EQ(launcher_udp_port_available(held.port() + 1), 1) << "the probe must not leave its socket bound";
    EXPECT_EQ(launcher_udp_port_available(held.port() + 1), 1);
    EXPECT_EQ(launcher_udp_find_free_port(held.port(), 2), held.port() + 1);
    EXPECT_EQ(launcher_udp_find_free_port(held.port(), 1), -1);
}

TEST(UdpPorts, ports_outside_the_range_are_never_probed)
{
    // Cut to 16 bits, 65536 would turn into 0 and 70000 into 4464, both bindable, so the range has
    // to be checked on the full int.
    for (int port : {0, -1, 65536, 70000}) EXPECT_EQ(launcher_udp_port_available(port), 0) << port;
    // The search stops at 65535: with it taken, a search from there finds nothing.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(65535);
    // If something else on the machine already has 65535, the bind fails and this check is
    // skipped.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        EXPECT_EQ(launcher_udp_find_free_port(65535, 32), -1);
    }
    close(fd);
}

TEST(UdpPorts, guest_bind_names_a_free_port_of_its_range_or_refuses_a_small_buffer)
{
    char small[15];
    EXPECT_EQ(launcher_udp_prepare_guest_bind(small, sizeof small), -1);
    EXPECT_EQ(launcher_udp_prepare_guest_bind(nullptr, 64), -1);
    char out[32];
    // A non-zero result is accepted here, because all 32 ports from 7778 to 7809 may be in use on
    // the test machine.
    if (launcher_udp_prepare_guest_bind(out, sizeof out) == 0) {
        std::smatch match;
        const std::string text = out;
        ASSERT_TRUE(std::regex_match(text, match, std::regex(R"(0\.0\.0\.0:(\d+))"))) << text;
        const int port = std::stoi(match[1]);
        EXPECT_GE(port, 7778);
        EXPECT_LE(port, 7809);
    }
}

TEST(UdpPorts, endpoint_port_is_replaced_and_a_missing_host_becomes_the_wildcard)
{
    struct Case {
        const char* before;
        int port;
        // The size told to the function; the real buffer is 64 bytes in each row.
        size_t size;
        int result;
        const char* after;
    };
    // Two kinds of failure differ in what they leave behind. Size 10 writes the nine characters
    // that fit, "192.168.1", and returns -1, while a port out of range or a size of 3 leaves the
    // text untouched. The "[::1]" row shows that colons inside brackets are not taken for the port
    // separator.
    const Case cases[] = {
        {"192.168.1.20:7777", 9000, 64, 0, "192.168.1.20:9000"},
        {":7777", 9000, 64, 0, "0.0.0.0:9000"},
        {"lobby.local", 9000, 64, 0, "lobby.local:9000"},
        {"", 9000, 64, 0, "0.0.0.0:9000"},
        {"[::1]:7777", 7778, 64, 0, "[::1]:7778"},
        {"192.168.1.20:7777", 9000, 10, -1, "192.168.1"}, // cut to fit, and said so
        {"192.168.1.20:7777", 0, 64, -1, "192.168.1.20:7777"},
        {"192.168.1.20:7777", 65536, 64, -1, "192.168.1.20:7777"},
        {"a:1", 9000, 3, -1, "a:1"},
    };
    for (const Case& c : cases) {
        char buffer[64] = {};
        // The function edits its buffer in place, so each row starts from a fresh copy.
        std::snprintf(buffer, sizeof buffer, "%s", c.before);
        EXPECT_EQ(launcher_endpoint_set_port(buffer, c.size, c.port), c.result) << c.before << " " << c.port;
        EXPECT_STREQ(buffer, c.after) << c.before << " " << c.port;
    }
    EXPECT_EQ(launcher_endpoint_set_port(nullptr, 64, 9000), -1);

    // At most 63 host characters are kept.
    char long_host[128];
    std::snprintf(long_host, sizeof long_host, "%s:1", std::string(70, 'h').c_str());
    // Shortening the host still counts as success, unlike running out of buffer.
    EXPECT_EQ(launcher_endpoint_set_port(long_host, sizeof long_host, 2), 0);
    EXPECT_EQ(std::string(long_host), std::string(63, 'h') + ":2");
}

// The switches live in the process environment and the timing state outlives a single test, so
// both are cleared before and after each one.
class BootTiming : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear()
    {
        unsetenv("PSX_LAUNCHER_BOOT_TIMING");
        unsetenv("LNG_BOOT_TIMING");
        launcher_boot_timing_reset();
    }
    // The reset comes first so that the first mark reads the switches as they are now and restarts
    // the clock. The result is empty when timing is off.
    static std::string marks(const char* first, const char* second)
    {
        launcher_boot_timing_reset();
        testing::internal::CaptureStderr();
        launcher_boot_timing_mark(first);
        launcher_boot_timing_mark(second);
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(BootTiming, lines_have_the_exact_form_and_a_missing_label_prints_a_question_mark)
{
    setenv("LNG_BOOT_TIMING", "1", 1);
    const std::string out = marks("host:main_enter", nullptr);
    const std::regex line(R"(\[boot-timing\] \+ *\d+\.\d ms  total *\d+\.\d ms  (\S+)\n)");
    std::smatch match;
    std::string rest = out;
    ASSERT_TRUE(std::regex_search(rest, match, line)) << out;
    EXPECT_EQ(match.position(0), 0);
    // The match points into rest, so it is read before rest is overwritten below.
    EXPECT_EQ(match[1], "host:main_enter");
    rest = match.suffix();
    // A full match, unlike the search above, proves that nothing follows the second line.
    ASSERT_TRUE(std::regex_match(rest, match, line)) << out;
    EXPECT_EQ(match[1], "?");
    // Both times are padded to seven characters, so 0.0 has four spaces before it.
    EXPECT_NE(out.find("+    0.0 ms  total     0.0 ms  host:main_enter"), std::string::npos)
        << "the first mark of a process starts the clock: " << out;
}

TEST_F(BootTiming, the_first_switch_decides_unless_it_is_empty)
{
    struct Case {
        const char* psx; // null: unset
        const char* lng;
        bool on;
    };
    // A first switch of "0" turns timing off even though the second says "1", but an empty one
    // passes the choice on. Values other than "0" and the empty text, such as "yes" or "2", switch
    // it on.
    const Case cases[] = {
        {nullptr, nullptr, false}, {"0", "1", false}, {"", "1", true}, {"", "", false},
        {"1", nullptr, true},      {"yes", nullptr, true}, {nullptr, "0", false}, {nullptr, "2", true},
    };
    for (const Case& c : cases) {
        // Null entries are skipped below, so they are truly unset only because the previous row's
        // variables are removed here.
        clear();
        if (c.psx) setenv("PSX_LAUNCHER_BOOT_TIMING", c.psx, 1);
        if (c.lng) setenv("LNG_BOOT_TIMING", c.lng, 1);
        const std::string out = marks("a", "b");
        EXPECT_EQ(!out.empty(), c.on) << (c.psx ? c.psx : "(unset)") << " / " << (c.lng ? c.lng : "(unset)");
    }
}

TEST_F(BootTiming, the_decision_holds_for_the_process_once_taken)
{
    launcher_boot_timing_reset();
    testing::internal::CaptureStderr();
    // This mark finds no switch set and fixes the decision. The marks helper cannot be used, as it
    // leaves no place to change the environment between its two marks.
    launcher_boot_timing_mark("first");
    setenv("LNG_BOOT_TIMING", "1", 1); // too late: timing was decided off
    launcher_boot_timing_mark("second");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
