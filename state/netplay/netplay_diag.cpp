// The netplay diagnostics log (PSX_NET_DIAG): saves/netplay/net_diag.jsonl,
// one JSON object per line, so that two peers' logs can be laid side by
// side. Once per session a summary of how the session was set up (transport,
// lobby, STUN/TURN, the ICE path and what it says about the NAT), then a
// status line at a fixed rate (progress, stalls, state exchange). A new
// session truncates the file. Every text copied into a line is escaped,
// the match name too: it comes from other users.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/onet/onet.h"
#include "runtime/core/env_switch.h"
#include "state/netplay/netplay_internal.h"

using namespace state_netplay;

namespace {

// Turns polled session statistics into log lines. The host calls psx_netplay_diag_tick repeatedly;
// it reads the stats, decides whether a line is due, opens the file for the current session serial
// and hands one stats snapshot to the two writers. Both writers derive the path through
// ice_path_of, so a summary and a status line from one tick agree. The statics below carry the
// cached settings, the open file and the pacing between ticks, without any locking, and
// netplay_diag_reset returns them all to their starting values.
constexpr char kDiagPath[] = "saves/netplay/net_diag.jsonl";
constexpr uint32_t kDefaultHz = 2;
constexpr uint32_t kMaxHz = 30;
// Has to equal the index of "failed" in kIceStates; the literals 3 and 4 used below are likewise
// "connected" and "completed" there.
constexpr uint32_t kIceFailed = 5;

constexpr const char* kIceStates[] = {"idle", "gathering", "connecting", "connected", "completed", "failed"};
// Indexed directly by the stall number from the session stats, so the order matters: 5 prints as
// "wait_local_input".
constexpr const char* kStallReasons[] = {"ok",     "not_running",       "state_xfer",         "sim_mismatch",
                                         "desync", "wait_local_input", "wait_remote_input", "wait_confirm"};

FILE* g_diag_file = nullptr;
uint32_t g_diag_file_session = 0;
uint8_t g_diag_summary_written = 0;
uint32_t g_diag_last_write_ms = 0;
uint8_t g_diag_mkdir_done = 0;
// -1 means the environment has not been read yet; after that 0 or 1 holds until a reset.
int np_diag_enabled = -1;
uint32_t np_diag_interval = 0;

// N is deduced from the table, so a number past its end gives "unknown" instead of an
// out-of-bounds read.
template <size_t N>
const char* name_of(const char* const (&names)[N], uint32_t value)
{
    return value < N ? names[value] : "unknown";
}

// JSON text of at most `limit` - 2 characters: a backslash before every
// double quote and backslash, control characters dropped, never an escape
// pair cut in two.
struct Escaped {
    // The text lives inside the object. The writers build these as temporaries within the fprintf
    // call, where they last until the call returns; a pointer from get() must not be kept beyond
    // that.
    char text[288];
    Escaped(const char* in, size_t limit)
    {
        // The limit must be at least 2, as the subtraction is unsigned. A limit of 80 gives a cap
        // of 78 characters, and the second bound leaves room for the terminator.
        const size_t cap = std::min(limit - 2, sizeof text - 1);
        size_t n = 0;
        for (const char* p = in ? in : ""; *p; ++p) {
            // Where plain char is signed, bytes from 0x80 up would compare as negative and be
            // dropped as control characters without this cast.
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c < 0x20) continue;
            const bool escape = c == '"' || c == '\\';
            // An escaped character needs two places: with a cap of 78 and 77 written, a quote
            // would make 79, so copying stops there, while a plain letter would still fit.
            if (n + (escape ? 2 : 1) > cap) break;
            if (escape) text[n++] = '\\';
            text[n++] = char(c);
        }
        text[n] = '\0';
    }
    const char* get() const { return text; }
};

// Settled means connected, completed or failed, or a path already named, such as "host", even if
// the state number lags behind.
bool online_path_settled(const ONetSessionStats& st)
{
    return st.ice_state == 3 || st.ice_state == 4 || st.ice_state == kIceFailed ||
           (st.ice_path[0] && std::strcmp(st.ice_path, "pending") != 0 && std::strcmp(st.ice_path, "unknown") != 0);
}

// The order decides: LAN play ignores ICE altogether, and a failure hides any path still named in
// the stats. With no path named, a connected session gives "unknown" and an earlier stage
// "pending". The result may point into st, so it must not outlive it.
const char* ice_path_of(const ONetSessionStats& st)
{
    if (!g_np.online) return "lan";
    if (st.ice_state == kIceFailed) return "failed";
    if (st.ice_path[0]) return st.ice_path;
    return st.ice_state == 3 || st.ice_state == 4 ? "unknown" : "pending";
}

const char* ice_state_of(const ONetSessionStats& st)
{
    return st.ice_state == kIceFailed ? "failed" : name_of(kIceStates, st.ice_state);
}

bool open_file(void)
{
    // The serial is compared only while a file is open; a change closes the old file so that the
    // reopening below truncates it.
    if (g_diag_file && g_diag_file_session != g_np.session_serial) {
        std::fclose(g_diag_file);
        g_diag_file = nullptr;
    }
    if (g_diag_file) return true;
    g_diag_file = std::fopen(kDiagPath, "w");
    if (!g_diag_file) return false;
    // Line buffering hands each finished line to the system at its newline, so the log can be
    // followed live. It must be set before the first write to the stream.
    std::setvbuf(g_diag_file, nullptr, _IOLBF, 0);
    g_diag_file_session = g_np.session_serial;
    // Cleared here because the tick tests this flag after opening, which makes the summary the
    // first line of every newly opened file.
    g_diag_summary_written = 0;
    std::fprintf(stderr, "psx_netplay: diag writing %s (PSX_NET_DIAG_HZ interval %ums)\n", kDiagPath,
                 np_diag_interval_ms());
    return true;
}

void write_summary(uint32_t t_ms, const ONetSessionStats& st)
{
    const char* path = ice_path_of(st);
    std::fprintf(g_diag_file,
                 "{\"type\":\"summary\",\"t_ms\":%u,\"match\":\"%s\",\"lobby_server\":\"%s\",\"lobby_id\":\"%s\","
                 "\"is_host\":%d,\"slot\":%d,\"session_id\":%u,\"input_delay\":%d,\"force_input_relay\":%d,"
                 "\"transport\":\"%s\",\"bind\":\"%s\",\"peer\":\"%s\",\"turn_configured\":%d,\"stun_host\":\"%s\","
                 "\"stun_port\":%u,\"turn_host\":\"%s\",\"turn_port\":%u,\"ice_state\":\"%s\",\"ice_path\":\"%s\","
                 "\"ice_nat\":\"%s\",\"ice_local\":\"%s\",\"ice_remote\":\"%s\"}\n",
                 t_ms, Escaped(g_np.match_name[0] ? g_np.match_name : "unknown", 80).get(),
                 Escaped(g_np.lobby_server, 280).get(), Escaped(g_np.lobby_id, 80).get(), g_np.is_host,
                 int(g_np.local_slot), g_np.session_id, g_np.input_delay, g_np.force_input_relay,
                 g_np.online ? "ice" : "lan", Escaped(g_np.bind, 80).get(), Escaped(g_np.peer, 80).get(),
                 g_np.turn_configured ? 1 : 0, Escaped(g_np.stun_host, 140).get(), g_np.stun_port,
                 Escaped(g_np.turn_host, 140).get(), g_np.turn_port, ice_state_of(st), Escaped(path, 80).get(),
                 np_diag_ice_nat(path), Escaped(st.ice_local, 120).get(), Escaped(st.ice_remote, 120).get());
}

// The "turn" field is 1 only when the path in use is "relay"; the summary's "turn_configured"
// instead reports the setup, so the two can differ.
void write_status(uint32_t t_ms, const ONetSessionStats& st)
{
    const char* path = ice_path_of(st);
    std::fprintf(g_diag_file,
                 "{\"t_ms\":%u,\"slot\":%d,\"transport\":\"%s\",\"ice_state\":\"%s\",\"ice_path\":\"%s\","
                 "\"ice_nat\":\"%s\",\"turn\":%d,\"ice_local\":\"%s\",\"ice_remote\":\"%s\",\"running\":%d,"
                 "\"sim_tick\":%u,\"frames_finished\":%u,\"delay\":%u,\"stall\":\"%s\",\"stall_ms\":%u,"
                 "\"stall_max_ms\":%u,\"stall_streaks\":%u,\"consec_stalls\":%u,\"admit_ok\":%u,\"remote_lead\":%d,"
                 "\"remote_wire\":%u,\"peer_rx_age_ms\":%llu,\"peer_gone\":%d,\"desync\":%d,\"desync_tick\":%u,"
                 "\"state_busy\":%d,\"state_op\":%u,\"pkts_rx\":%u,\"input_sends\":%u}\n",
                 t_ms, int(g_np.local_slot), g_np.online ? "ice" : "lan", ice_state_of(st), Escaped(path, 80).get(),
                 np_diag_ice_nat(path), std::strcmp(path, "relay") == 0 ? 1 : 0, Escaped(st.ice_local, 120).get(),
                 Escaped(st.ice_remote, 120).get(), int(st.running), st.sim_tick, g_np.frames_finished,
                 unsigned(st.delay), name_of(kStallReasons, st.stall), st.stall_ms, st.stall_max_ms, st.stall_streaks,
                 st.consec_stalls, st.admit_ok, st.remote_lead, st.remote_wire,
                 static_cast<unsigned long long>(st.peer_rx_age_ms), int(st.peer_gone), int(st.desync),
                 st.desync_tick, int(st.state_busy), unsigned(st.state_op), st.pkts_rx, st.input_sends);
}

} // namespace

// Makes the next tick read both environment settings again. If logging resumes, the file is
// reopened and emptied, even for the same session serial.
void state_netplay::netplay_diag_reset(void)
{
    if (g_diag_file) std::fclose(g_diag_file);
    g_diag_file = nullptr;
    g_diag_file_session = 0;
    g_diag_summary_written = 0;
    g_diag_last_write_ms = 0;
    g_diag_mkdir_done = 0;
    np_diag_enabled = -1;
    np_diag_interval = 0;
}

uint32_t state_netplay::np_diag_interval_ms(void)
{
    if (np_diag_interval == 0) {
        const char* text = psx_env_text("PSX_NET_DIAG_HZ");
        uint32_t hz = text ? uint32_t(std::strtoul(text, nullptr, 10)) : kDefaultHz;
        // The rate is held to 1 to 30 per second, which also rules out a division by zero. Text
        // that is not a number parses as 0 and so gives 1. The default of 2 yields 500 ms, and 30
        // yields 33 ms; the interval is never 0, so 0 can stand for "not computed yet".
        hz = hz == 0 ? 1 : std::min(hz, kMaxHz);
        np_diag_interval = 1000 / hz;
    }
    return np_diag_interval;
}

// Judges the NAT from the kind of path alone: a relayed path gives "turn", a server- or
// peer-reflexive one "stun". It expects the result of ice_path_of, unescaped.
const char* state_netplay::np_diag_ice_nat(const char* path)
{
    if (!g_np.online) return "lan";
    if (!path || !path[0] || std::strcmp(path, "pending") == 0) return "pending";
    if (std::strcmp(path, "failed") == 0) return "failed";
    if (std::strcmp(path, "relay") == 0) return "turn";
    if (std::strcmp(path, "srflx") == 0 || std::strcmp(path, "prflx") == 0) return "stun";
    if (std::strcmp(path, "host") == 0) return "host";
    return "unknown";
}

extern "C" void psx_netplay_diag_tick(void)
{
    if (np_diag_enabled < 0) {
        const char* text = psx_env_text("PSX_NET_DIAG");
        np_diag_enabled = text && text[0] != '0' ? 1 : 0;
    }
    // The live check comes before g_np.session is used for the stats.
    if (!np_diag_enabled || !psx_netplay_session_live()) return;
    ONetSessionStats st{};
    onet_session_get_stats(g_np.session, &st);
    // An online summary waits for ICE to settle, since it records the path; until then no status
    // lines are written either. LAN play has nothing to wait for.
    if (g_np.online && !g_diag_summary_written && !online_path_settled(st)) return;
    const uint32_t t_ms = uint32_t(uint64_t(g_state_services.mono_ms()));
    // The unsigned difference stays right when the 32-bit clock wraps. At 500 ms, a write at 1000
    // blocks a tick at 1499 and lets one at 1500 through. A summary still owed is not held back by
    // the interval.
    if (g_diag_last_write_ms != 0 && t_ms - g_diag_last_write_ms < np_diag_interval_ms() && g_diag_summary_written)
        return;
    // 0 is kept to mean "nothing written yet", so a clock reading of 0 is stored as 1.
    g_diag_last_write_ms = t_ms ? t_ms : 1;
    if (!g_diag_mkdir_done) {
        // Tried once until a reset. The results are ignored because the directories may already
        // exist; if they cannot be created, the open below fails and the tick ends.
        g_diag_mkdir_done = 1;
        ::mkdir("saves", 0755);
        ::mkdir("saves/netplay", 0755);
    }
    if (!open_file()) return;
    if (!g_diag_summary_written) {
        write_summary(t_ms, st);
        g_diag_summary_written = 1;
    }
    // Also runs on the tick that wrote the summary, so the first status line carries the same
    // t_ms.
    write_status(t_ms, st);
}
