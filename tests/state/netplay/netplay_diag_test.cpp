// The netplay diagnostics log: saves/netplay/net_diag.jsonl holds one JSON
// object per line (every text from a lobby or a peer escaped), a summary
// once per session and status lines at the configured rate, nothing while
// an online session's ICE path is still pending, and a new file per session.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/state/netplay/netplay_fixture.h"

namespace {

using namespace netplay_test;

// A strict reader of the flat objects the log writes: string keys, values
// that are strings, numbers or booleans. Fills the decoded strings and raw
// numbers; false on anything that is not such an object.
class FlatJson {
public:
    // Keeps a reference to the text, which must outlive the reader. The position is not rewound,
    // so one reader serves one parse.
    explicit FlatJson(const std::string& text) : t_(text) {}

    // Reads key, colon and value until no comma follows, then requires the closing brace to be the
    // last byte. Blanks are not skipped, so {"a": 1} fails at the space. A repeated key keeps its
    // last value, and after a failure the map may hold the pairs read so far.
    bool parse(std::map<std::string, std::string>* out)
    {
        if (!eat('{')) return false;
        // The empty object needs its own exit because the loop below demands a key. For the same
        // reason a trailing comma, as in {"a":1,}, is rejected.
        if (eat('}')) return at_ == t_.size();
        do {
            std::string key, value;
            if (!string(&key) || !eat(':')) return false;
            if (peek() == '"') {
                if (!string(&value)) return false;
            } else if (!scalar(&value)) {
                return false;
            }
            (*out)[key] = value;
        } while (eat(','));
        return eat('}') && at_ == t_.size();
    }

private:
    char peek() const { return at_ < t_.size() ? t_[at_] : '\0'; }
    // Moves on only when the character matches, so a failed try leaves the position for the next
    // alternative. At the end of the text peek gives a zero byte, which matches none of the
    // characters asked for.
    bool eat(char c)
    {
        if (peek() != c) return false;
        ++at_;
        return true;
    }
    bool string(std::string* out)
    {
        if (!eat('"')) return false;
        while (at_ < t_.size()) {
            // Read as unsigned so that UTF-8 bytes from 0x80 up are not taken for negative values
            // and refused by the control character test below.
            const unsigned char c = static_cast<unsigned char>(t_[at_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c == '\\') {
                if (at_ >= t_.size()) return false;
                const char e = t_[at_++];
                if (e != '"' && e != '\\' && e != '/') return false;
                out->push_back(e);
            } else {
                out->push_back(char(c));
            }
        }
        return false;
    }
    // Collects letters, digits, '-' and '.', then accepts true, false or text that strtod consumes
    // to its end. For "12ms" strtod stops after 12, so the value is refused.
    bool scalar(std::string* out)
    {
        const size_t start = at_;
        while (at_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[at_])) || t_[at_] == '-' ||
                                   t_[at_] == '.'))
            ++at_;
        *out = t_.substr(start, at_ - start);
        if (*out == "true" || *out == "false") return true;
        char* end = nullptr;
        std::strtod(out->c_str(), &end);
        // The empty check is needed because strtod on empty text stops at its start, which is also
        // its end, and the comparison alone would pass.
        return !out->empty() && end == out->c_str() + out->size();
    }

    const std::string& t_;
    size_t at_ = 0;
};

using Line = std::map<std::string, std::string>;

// Runs the log against a temporary folder and a clock set by hand. The log's path is relative, so
// the working directory is moved into dir for the length of a test.
class NetplayDiag : public NetplayTest {
protected:
    std::filesystem::path cwd;

    void SetUp() override
    {
        NetplayTest::SetUp();
        cwd = std::filesystem::current_path();
        std::filesystem::current_path(dir);
        g_state_services.mono_ms = fake_ms;
        // Has to follow the base SetUp, which unsets this variable together with the other netplay
        // switches.
        setenv("PSX_NET_DIAG", "1", 1);
    }
    void TearDown() override
    {
        // Goes back before the base class cleans up, so the process no longer stands in the
        // temporary folder; otherwise the next SetUp would also save that folder as the one to
        // return to.
        std::filesystem::current_path(cwd);
        NetplayTest::TearDown();
    }

    // Starts slot 0 without a second peer, which is enough for the log to have a session to
    // describe. Standard error is captured only to keep the start-up output out of the test
    // report.
    void start_host()
    {
        NetplayConfig c = config(0);
        char why[256];
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(psx_netplay_session_start(&c, why, sizeof why), 1) << why;
        ::testing::internal::GetCapturedStderr();
    }
    // Sets the absolute fake time and runs one diagnostics tick, so the tests choose exactly when
    // a line falls due.
    void tick_at(double ms)
    {
        g_fake_ms = ms;
        ::testing::internal::CaptureStderr();
        psx_netplay_diag_tick();
        ::testing::internal::GetCapturedStderr();
    }
    // Every line of the log, each of which must parse.
    std::vector<Line> lines()
    {
        std::vector<Line> out;
        const std::string text = read_text(dir / "saves/netplay/net_diag.jsonl");
        size_t at = 0;
        while (at < text.size()) {
            const size_t end = text.find('\n', at);
            EXPECT_NE(end, std::string::npos) << "every line ends";
            // Without a final newline, end is npos and the length is larger than the rest of the
            // text; substr cuts it to what is left, and the loop then ends at the text's size.
            const std::string line = text.substr(at, end - at);
            Line parsed;
            EXPECT_TRUE(FlatJson(line).parse(&parsed)) << line;
            // A line that failed to parse is still added, so the counts checked by the tests are
            // counts of lines in the file.
            out.push_back(parsed);
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return out;
    }
};

TEST_F(NetplayDiag, lobby_texts_with_quotes_backslashes_and_control_characters_keep_every_line_json)
{
    start_host();
    // The match name comes from other users: a quote in it must not end
    // the text early or add keys of its own.
    std::snprintf(g_np.match_name, sizeof g_np.match_name, "a\"b\\c\x01\",\"is_host\":9");
    std::snprintf(g_np.lobby_id, sizeof g_np.lobby_id, "id\"\\\n\tx");
    std::snprintf(g_np.peer, sizeof g_np.peer, "\"peer\"");
    tick_at(5000);
    const std::vector<Line> got = lines();
    // The first tick of a session writes two lines, the summary and then the first status line.
    ASSERT_EQ(got.size(), 2u);
    const Line& summary = got[0];
    EXPECT_EQ(summary.at("type"), "summary");
    // The whole name comes back as one value, with only the \x01 byte gone. The is_host text
    // inside it stays text, and the real key still reads 1 below.
    EXPECT_EQ(summary.at("match"), "a\"b\\c\",\"is_host\":9");
    EXPECT_EQ(summary.at("lobby_id"), "id\"\\x");
    EXPECT_EQ(summary.at("peer"), "\"peer\"");
    EXPECT_EQ(summary.at("is_host"), "1");
    EXPECT_EQ(summary.at("transport"), "lan");
    EXPECT_EQ(summary.at("ice_path"), "lan");
    EXPECT_EQ(summary.at("ice_nat"), "lan");
    EXPECT_EQ(summary.at("t_ms"), "5000");
    const Line& status = got[1];
    EXPECT_EQ(status.count("type"), 0u);
    EXPECT_EQ(status.at("slot"), "0");
    EXPECT_EQ(status.at("stall"), "ok");
    EXPECT_EQ(status.at("turn"), "0");
}

TEST_F(NetplayDiag, status_lines_come_at_the_configured_rate)
{
    // The interval is 1000 divided by a rate held between 1 and 30: "4" gives 250, "0" counts as 1
    // and gives 1000, "100" counts as 30 and gives 33. Unset means 500, two lines a second.
    struct Case {
        const char* hz;
        uint32_t interval;
    } cases[] = {{nullptr, 500}, {"0", 1000}, {"100", 33}, {"4", 250}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.hz ? k.hz : "(unset)");
        netplay_reset();
        setenv("PSX_NET_DIAG", "1", 1);
        if (k.hz)
            setenv("PSX_NET_DIAG_HZ", k.hz, 1);
        else
            unsetenv("PSX_NET_DIAG_HZ");
        start_host();
        tick_at(10000);
        // One millisecond short of the interval must add nothing, and the tick at exactly the
        // interval must add a line. For "4" the ticks fall at 10000, 10249 and 10250.
        tick_at(10000 + k.interval - 1);
        EXPECT_EQ(lines().size(), 2u) << "a summary and one status line";
        tick_at(10000 + k.interval);
        EXPECT_EQ(lines().size(), 3u);
        EXPECT_EQ(np_diag_interval_ms(), k.interval);
        psx_netplay_session_stop();
    }
}

TEST_F(NetplayDiag, an_online_session_waits_for_its_ice_path_and_a_new_session_starts_a_new_file)
{
    start_host();
    // An agent that has not reported yet: the path stays pending.
    const ONetIceOps* ops = g_onet_ice_ops;
    // The agent attached below is only eight bytes of storage, so the operations table is taken
    // away first and nothing can call into it through that table.
    g_onet_ice_ops = nullptr;
    alignas(8) static char agent[8];
    g_np.session->ice = reinterpret_cast<ONetIceAgent*>(agent);
    g_np.online = 1;
    tick_at(1000);
    // Two seconds after the first tick, far beyond the default interval of 500 ms, so the missing
    // file is due to the pending path and not to the rate.
    tick_at(3000);
    // The placeholder agent is detached before the table returns, so the later session stop never
    // meets both together.
    g_np.session->ice = nullptr;
    g_onet_ice_ops = ops;
    EXPECT_FALSE(std::filesystem::exists(dir / "saves/netplay/net_diag.jsonl")) << "nothing while pending";

    g_np.online = 0;
    tick_at(4000);
    tick_at(5000);
    // Offline the path no longer holds the log back: 4000 writes the summary and a status line,
    // 5000 one more status line.
    EXPECT_EQ(lines().size(), 3u);
    const uint32_t first = g_np.session_serial;
    psx_netplay_session_stop();
    start_host();
    ASSERT_NE(g_np.session_serial, first);
    tick_at(5600);
    const std::vector<Line> got = lines();
    // Appending to the old file would give five lines here, three from the first session and two
    // from this one.
    ASSERT_EQ(got.size(), 2u) << "the new session's file starts over";
    EXPECT_EQ(got[0].at("type"), "summary");
    EXPECT_EQ(got[0].at("t_ms"), "5600");
}

TEST_F(NetplayDiag, the_nat_class_follows_the_ice_path)
{
    // The mapping needs just this flag and the path text, so no session is started.
    g_np.online = 1;
    const std::pair<const char*, const char*> cases[] = {
        {nullptr, "pending"}, {"", "pending"}, {"pending", "pending"}, {"failed", "failed"}, {"relay", "turn"},
        {"srflx", "stun"},    {"prflx", "stun"}, {"host", "host"},     {"odd", "unknown"},
    };
    // Null, empty and "pending" all count as pending, and a path outside the known names becomes
    // "unknown". The message replaces a null path, which must not be streamed as text.
    for (const auto& [path, nat] : cases) EXPECT_STREQ(np_diag_ice_nat(path), nat) << (path ? path : "(null)");
    g_np.online = 0;
    // Offline, the flag wins over the path: even "relay" is reported as "lan".
    EXPECT_STREQ(np_diag_ice_nat("relay"), "lan");
}

} // namespace
