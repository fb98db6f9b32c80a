// Two netplay processes on 127.0.0.1 playing one rollback session to the
// end: the soak command (tools/netplay_soak) starts two peers, each a toy
// machine saved by the real state writer under the stand-in game host,
// created through the session entry point. Late inputs make the peers
// mispredict; each run must end with episodes committed on both sides and
// equal digests at every tick, over plain UDP, through a relay that loses
// 10% of the datagrams, over ICE agents on loopback (also losing 10%) and,
// when the test command's coturn server is there, over ICE relayed through it. The runs
// go side by side; each one's time limit only ends a run that went wrong
// (a sanitizer build takes several times as long as a release one).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tests/net/ice_fixtures.h"

namespace {

struct SoakRun {
    SoakRun(const char* n, std::vector<std::string> a) : name(n), args(std::move(a)) {}
    const char* name;
    std::vector<std::string> args;
    pid_t pid = -1;
    int out = -1;
    std::string output;
    int status = -1;
};

bool start(SoakRun& r)
{
    int p[2];
    if (pipe(p) != 0) return false;
    r.pid = fork();
    if (r.pid < 0) return false;
    if (r.pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        close(p[0]);
        close(p[1]);
        std::vector<char*> argv{const_cast<char*>(CORVALITH_NETPLAY_SOAK)};
        for (std::string& a : r.args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(CORVALITH_NETPLAY_SOAK, argv.data());
        _exit(127);
    }
    close(p[1]);
    r.out = p[0];
    return true;
}

// Reads every run's output until all have closed it, then reaps them.
void finish(std::vector<SoakRun>& runs)
{
    for (;;) {
        std::vector<pollfd> fds;
        for (const SoakRun& r : runs)
            if (r.out >= 0) fds.push_back(pollfd{r.out, POLLIN, 0});
        if (fds.empty()) break;
        poll(fds.data(), nfds_t(fds.size()), 1000);
        for (SoakRun& r : runs) {
            if (r.out < 0) continue;
            for (const pollfd& p : fds) {
                if (p.fd != r.out || !(p.revents & (POLLIN | POLLHUP))) continue;
                char buf[8192];
                const ssize_t n = read(r.out, buf, sizeof buf);
                if (n > 0) {
                    r.output.append(buf, size_t(n));
                } else {
                    close(r.out);
                    r.out = -1;
                }
            }
        }
    }
    for (SoakRun& r : runs)
        if (r.pid > 0) waitpid(r.pid, &r.status, 0);
}

std::string last_line(const std::string& text)
{
    const size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos) return "";
    const size_t begin = text.rfind('\n', end);
    return text.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1) + 1);
}

TEST(NetplayTwoProcess, late_inputs_end_in_committed_episodes_with_equal_digests_on_both_peers)
{
    // A late input rolls the other peer back only if that peer is not running
    // behind, and on a busy machine either one may be: each seed gives both
    // peers at least three late inputs in 600 frames.
    const std::vector<std::string> common = {"--frames", "600", "--late", "0.1", "--limit", "90"};
    std::vector<SoakRun> runs = {
        {"plain UDP", {"--seed", "13"}},
        {"10% loss through a relay", {"--seed", "16", "--loss", "0.1"}},
        {"ICE agents on loopback", {"--seed", "26", "--transport", "ice"}},
        {"10% loss between ICE agents", {"--seed", "10", "--transport", "ice", "--loss", "0.1"}},
    };
    const ice_test::Turn turn = ice_test::test_turn();
    if (turn.available)
        runs.push_back({"ICE relayed through coturn", {"--seed", "17", "--transport", "turn"}});
    else
        std::printf("the coturn run is left out: %s\n", turn.why.c_str());
    for (SoakRun& r : runs) {
        r.args.insert(r.args.end(), common.begin(), common.end());
        ASSERT_TRUE(start(r)) << r.name;
    }
    finish(runs);

    for (const SoakRun& r : runs) {
        SCOPED_TRACE(std::string(r.name) + ":\n" + r.output);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
        for (const char* peer : {"peer 0: ", "peer 1: "})
            EXPECT_NE(r.output.find(std::string(peer) + "corvalith: rb episode commit through="), std::string::npos)
                << peer << "committed no episode";
        unsigned a = 0, b = 0;
        const size_t at = r.output.find("final digests: ");
        ASSERT_NE(at, std::string::npos);
        ASSERT_EQ(std::sscanf(r.output.c_str() + at, "final digests: %x %x", &a, &b), 2);
        EXPECT_EQ(a, b);
        const std::string summary = last_line(r.output);
        EXPECT_EQ(summary.rfind("soak: 600 frames, ", 0), 0u) << summary;
        EXPECT_NE(summary.find(" episodes, 0 desyncs, longest stall "), std::string::npos) << summary;
    }
}

TEST(NetplayTwoProcess, the_soak_command_refuses_rates_outside_zero_to_one_and_an_attack_without_udp)
{
    const std::vector<std::vector<std::string>> refused = {
        {"--loss", "1.5"}, {"--dup", "-0.1"}, {"--late", "x"}, {"--frames", "0"}, {"--transport", "ice", "--attack", "nack"},
        {"--transport", "tcp"}, {"--seed"}};
    std::vector<SoakRun> runs;
    for (const std::vector<std::string>& args : refused) runs.emplace_back("refused", args);
    for (SoakRun& r : runs) ASSERT_TRUE(start(r));
    finish(runs);
    for (const SoakRun& r : runs) {
        SCOPED_TRACE(r.args[0] + " " + (r.args.size() > 1 ? r.args[1] : ""));
        EXPECT_TRUE(WIFEXITED(r.status));
        EXPECT_EQ(WEXITSTATUS(r.status), 2) << r.output;
        EXPECT_EQ(r.output.find(" frames, "), std::string::npos) << "nothing ran";
    }
}

} // namespace
