// Three small netplay diagnostics configured from the environment: the
// CD-command bisect window (which simulation ticks the CD-ROM's command log
// prints), the Start-button consumer log (which tick each peer applied a
// Start press for), and the restart of the fork recovery's persistence.
// Each switch is read once per run; they change what is logged, never what
// the machine does.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/onet/onet.h"
#include "runtime/core/env_switch.h"
#include "state/netplay/netplay_internal.h"

using namespace state_netplay;

extern "C" {

int s_cd_bisect_enabled = 0;
uint32_t s_cd_bisect_lo = 150;
uint32_t s_cd_bisect_hi = 250;
uint32_t s_cd_bisect_arm_span = 48;
uint32_t s_cd_bisect_arm_until = 0; // set by the rollback flush-resume

} // extern "C"

namespace {

constexpr uint32_t kBisectLo = 150;
constexpr uint32_t kBisectHi = 250;
constexpr uint32_t kBisectArmSpan = 48;
constexpr int kBisectArmMax = 4095;
constexpr uint16_t kStartBit = 1u << 3; // active low

uint8_t s_cd_bisect_inited = 0;

// The Start-button consumer log: a line counter and, per local slot 0 and
// 1, the last tick and Start state noted.
uint32_t s_consumer_lines = 0;
struct ConsumerSlot {
    uint32_t sim;
    int start_held;
    uint8_t have;
};
ConsumerSlot s_consumer[2];

} // namespace

void state_netplay::netplay_switches_reset(void)
{
    s_cd_bisect_inited = 0;
    s_cd_bisect_enabled = 0;
    s_cd_bisect_lo = kBisectLo;
    s_cd_bisect_hi = kBisectHi;
    s_cd_bisect_arm_span = kBisectArmSpan;
    s_cd_bisect_arm_until = 0;
    s_consumer_lines = 0;
    std::memset(s_consumer, 0, sizeof s_consumer);
}

int state_netplay::np_switch_exactly_one(int* cache, const char* name, const char* banner)
{
    if (*cache >= 0) return *cache;
    const char* text = psx_env_text(name);
    *cache = text && std::strcmp(text, "1") == 0 ? 1 : 0;
    if (*cache && banner) {
        std::fputs(banner, stderr);
        std::fflush(stderr);
    }
    return *cache;
}

int state_netplay::np_start_consumer_on(void)
{
    return np_switch_exactly_one(&psx_start_consumer_enabled, "PSX_START_CONSUMER",
                                 "corvalith: start-consumer ON (PSX_START_CONSUMER=1 — per-sim Start bit at SIO apply; "
                                 "hold Start offline + online; compare game-visible timelines)\n");
}

extern "C" {

void np_cd_bisect_init(void)
{
    if (s_cd_bisect_inited) return;
    s_cd_bisect_inited = 1;
    const char* text = psx_env_text("PSX_RB_CD_BISECT");
    if (!text || text[0] == '0') return;
    s_cd_bisect_enabled = 1;
    // "%u" would take a leading minus sign as a number: only a dash after
    // the first character separates two ticks.
    unsigned lo = 0, hi = 0;
    if (std::strchr(text + 1, '-') && std::sscanf(text, "%u-%u", &lo, &hi) == 2 && hi >= lo) {
        s_cd_bisect_lo = lo;
        s_cd_bisect_hi = hi;
    }
    if (const char* arm = psx_env_text("PSX_RB_CD_BISECT_ARM")) {
        const int span = std::atoi(arm);
        if (span >= 1 && span <= kBisectArmMax) s_cd_bisect_arm_span = uint32_t(span);
    }
    std::fprintf(stderr,
                 "corvalith: rb CD bisect ON sim=%u..%u +arm=%u after media flush_resume (per-tick crumbs + cd-cmd "
                 "ISSUE/QUEUE/DONE; diff peer lines by cyc, ignore resim=1)\n",
                 s_cd_bisect_lo, s_cd_bisect_hi, s_cd_bisect_arm_span);
}

void psx_start_consumer_note(uint32_t slot, uint32_t sim, uint16_t buttons)
{
    if (!np_start_consumer_on() || slot > 1) return;
    const int held = (buttons & kStartBit) == 0;
    ConsumerSlot& c = s_consumer[slot];
    if (c.have && c.sim == sim && c.start_held == held) return;
    const char* edge = (!c.have || c.start_held == held) ? "-" : held ? "↓" : "↑";
    ++s_consumer_lines;
    const int resim = g_np.rollback && psx_rollback_resimulating();
    std::fprintf(stderr,
                 "corvalith: start-consumer n=%u mode=%s sim=%u slot=%d start=%d edge=%s buttons=%04x wall_ms=%u "
                 "resim=%d\n",
                 s_consumer_lines, psx_netplay_session_live() ? "online" : "offline", sim, int(slot), held, edge,
                 unsigned(buttons), uint32_t(uint64_t(g_state_services.mono_ms())), resim);
    c.sim = sim;
    c.start_held = held;
    c.have = 1;
}

int psx_netplay_hc_fork_recovery_restart(void)
{
    if (!g_np.session) return 0;
    s_fork_first_sim = s_fork_last_attempt_sim = g_np.session->current_frame;
    std::fprintf(stderr, "corvalith: rb hc-fork recovery restart (sim=%u — fresh persist)\n", s_fork_first_sim);
    return 1;
}

} // extern "C"
