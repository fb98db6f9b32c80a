// The netplay session pump: the record g_np, its tick from the device-service
// step, the ordinary session step (transport, reconciliation, the rollback
// pump, the save/load barrier of netplay_barrier.cpp, the diagnostics), the
// lobby's ICE signals handed to the session's agent, the load sync that
// meets both peers in lockstep after a barrier load, and the local pad's
// continuity after every rollback snapshot load. While an episode replays
// the tick only keeps the transport moving: the game host's frame loop runs
// the rollback pump then.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "net/ice/ice.h"
#include "net/onet/onet.h"
#include "runtime/devices/sio.h"
#include "state/netplay/netplay_internal.h"
#include "state/rollback/rollback_engine.h"

using namespace state_netplay;

NetplayRuntime g_np;
NetplayLobbyLinks g_netplay_lobby_links;
NetplayPartDigests s_part_ring[kRbWindowTicks];
uint32_t s_live_dig_last_tick = 0xFFFFFFFFu;
NetplayInputStarvation g_starv;

uint16_t g_sio_pad_prev[2];
uint16_t g_inv_pad_prev[2];
uint8_t g_sio_pad_have[2];
uint8_t g_inv_pad_have[2];
uint8_t g_sio_apply_have = 0;
uint32_t g_sio_apply_n = 0;
uint16_t g_local_pad_prev = 0xFFFF;
uint8_t g_local_pad_have = 0;
uint16_t g_live_trace_prev = 0xFFFF;
uint8_t g_live_trace_have = 0;
uint16_t g_dev_trace_prev = 0xFFFF;
uint8_t g_dev_trace_have = 0;
uint16_t g_tip_trace_prev = 0xFFFF;
uint8_t g_tip_trace_have = 0;
int64_t g_start_gest_last_stage_down_sim = -1;
uint8_t g_start_gest_up_valid = 0;

namespace state_netplay {

#define NP_DEFINE_STATIC(type, name, init) type name = init;
NP_SHARED_STATICS(NP_DEFINE_STATIC)
#undef NP_DEFINE_STATIC

void (*g_np_push_ice_signal)(ONetIceAgent* agent, const ONetSignal* signal) = nullptr;

} // namespace state_netplay

namespace {

constexpr uint32_t kOnetRunning = 3;
constexpr int kBusyExtraPumps = 12;
constexpr uint64_t kReplayStallMs = 5000;
constexpr uint16_t kStartBit = 1u << 3; // active low
constexpr uint8_t kAxisCentre = 128;
constexpr uint8_t kDeadZoneLo = 105;
constexpr uint8_t kDeadZoneHi = 151;
constexpr int32_t kLobbyRemoteDescription = 1;
constexpr int32_t kLobbyRemoteCandidate = 3;
constexpr uint64_t kPeerSilentMs = 5000;
// A connection through ICE may take a relay after its direct paths stalled
// for five seconds: only a longer wait is said to be a failure.
constexpr uint64_t kPeerUnreachedMs = 10000;
constexpr int kPeerNoteMs = 10000; // on screen while the game stands waiting

// What the log said of the peer of the session with this serial.
struct PeerWatch {
    uint32_t serial = 0;
    bool gone_said = false;
    bool silent_said = false;
    uint64_t heard_ms = 0;  // the peer's last datagram before it fell silent
    uint64_t begun_ms = 0;  // the first pump of the session
    bool unreached_said = false;
    bool reached_said = false;
};
PeerWatch s_peer_watch;

// A game whose peer is gone waits for its inputs: the screen and the log say
// why once the peer said goodbye or was silent for five seconds, and again
// when it is heard from after all. A session that has heard nothing from the
// other player ten seconds after it began (no guest came, a wrong address,
// a path the network does not let through) is said once too, as the game
// stands at its first frame, and so is the first word heard after that.
void watch_peer(ONetSession* s)
{
    PeerWatch& w = s_peer_watch;
    if (w.serial != g_np.session_serial) w = PeerWatch{g_np.session_serial};
    if (s->peer_gone && !w.gone_said) {
        w.gone_said = true;
        host_osd_push("Netplay: the other player left the session", kPeerNoteMs);
        std::fprintf(stderr, "corvalith: netplay: the peer left the session\n");
    }
    // The session's own clock (the statistics would also ask the ICE layer,
    // which is too dear for every pump).
    const uint64_t now = s->clock_fn ? s->clock_fn(s->clock_user) : onet_os_monotonic_ms();
    if (w.begun_ms == 0) w.begun_ms = now;
    if (s->last_rx_ms == 0 && !w.unreached_said && !w.gone_said && now - w.begun_ms >= kPeerUnreachedMs) {
        w.unreached_said = true;
        host_osd_push("Netplay: the other player cannot be reached", kPeerNoteMs);
        std::fprintf(stderr, "corvalith: netplay: the other player cannot be reached: nothing heard from them for %llu s\n",
                     static_cast<unsigned long long>((now - w.begun_ms) / 1000));
    } else if (w.unreached_said && s->last_rx_ms != 0 && !w.reached_said) {
        w.reached_said = true;
        host_osd_push("Netplay: the other player is reached", 0);
        std::fprintf(stderr, "corvalith: netplay: the other player is heard after %llu s\n",
                     static_cast<unsigned long long>((now - w.begun_ms) / 1000));
    }
    if (s->state != kOnetRunning || w.gone_said || s->last_rx_ms == 0) return;
    const uint64_t silent_ms = now > s->last_rx_ms ? now - s->last_rx_ms : 0;
    if (!w.silent_said && silent_ms >= kPeerSilentMs) {
        w.silent_said = true;
        w.heard_ms = s->last_rx_ms;
        host_osd_push("Netplay: nothing heard from the other player", kPeerNoteMs);
        std::fprintf(stderr, "corvalith: netplay: nothing heard from the peer for %llu s\n",
                     static_cast<unsigned long long>(silent_ms / 1000));
    } else if (w.silent_said && s->last_rx_ms != w.heard_ms) {
        w.silent_said = false;
        host_osd_push("Netplay: the other player is back", 0);
        std::fprintf(stderr, "corvalith: netplay: the peer is heard again after %llu s\n",
                     static_cast<unsigned long long>((s->last_rx_ms - w.heard_ms) / 1000));
    }
}

void lobby_pump_if_wanted(void)
{
    const NetplayLobbyLinks& l = g_netplay_lobby_links;
    if (!l.pump) return;
    if (g_np.online || (l.open && l.open())) l.pump();
}

uint16_t pad_buttons_of(const uint8_t* pad)
{
    return uint16_t(pad[0] | pad[1] << 8);
}

// The neutral record the load sync feeds the session: the live pad with its
// stick noise taken out, or nothing pressed with centred sticks.
void neutral_pad(uint8_t* out)
{
    if (g_np.local_pad_valid) {
        std::memcpy(out, g_np.local_pad, 8);
    } else {
        out[0] = out[1] = 0xFF;
        out[2] = out[3] = out[4] = out[5] = kAxisCentre;
        out[6] = 1;
    }
    for (int i = 2; i < 6; ++i) {
        if (out[6] == 0 || (out[i] >= kDeadZoneLo && out[i] <= kDeadZoneHi)) out[i] = kAxisCentre;
    }
    out[7] = 1;
}

} // namespace

void state_netplay::netplay_pump_reset(void)
{
    const uint32_t serial = g_np.session_serial;
    g_np = NetplayRuntime{};
    g_np.session_serial = serial;
    g_netplay_lobby_links = NetplayLobbyLinks{};
    g_np_push_ice_signal = nullptr;
    std::memset(s_part_ring, 0, sizeof s_part_ring);
    s_live_dig_last_tick = 0xFFFFFFFFu;
    g_starv = NetplayInputStarvation{};
    for (int p = 0; p < 2; ++p) {
        g_sio_pad_prev[p] = g_inv_pad_prev[p] = 0xFFFF;
        g_sio_pad_have[p] = g_inv_pad_have[p] = 0;
    }
    g_sio_apply_have = 0;
    g_sio_apply_n = 0;
    g_local_pad_prev = g_live_trace_prev = g_dev_trace_prev = g_tip_trace_prev = 0xFFFF;
    g_local_pad_have = g_live_trace_have = g_dev_trace_have = g_tip_trace_have = 0;
    g_start_gest_last_stage_down_sim = -1;
    g_start_gest_up_valid = 0;
#define NP_RESET_STATIC(type, name, init) name = init;
    NP_SHARED_STATICS(NP_RESET_STATIC)
#undef NP_RESET_STATIC
}

void state_netplay::netplay_reset(void)
{
    netplay_pump_reset();
    netplay_switches_reset();
    netplay_diag_reset();
    netplay_reconcile_reset();
    netplay_rb_pump_reset();
}

void state_netplay::np_forward_lobby_signals(void)
{
    const NetplayLobbyLinks& l = g_netplay_lobby_links;
    if (!l.pop_signal) return;
    int32_t type = 0, flag = 0;
    ONetSignal signal{};
    while (l.pop_signal(&type, &flag, signal.text, sizeof signal.text)) {
        signal.type = type == kLobbyRemoteDescription ? kONetSignalRemoteDescription
                      : type == kLobbyRemoteCandidate ? kONetSignalRemoteCandidate
                                                      : uint32_t(type);
        signal.flag = uint8_t(flag);
        signal.text[sizeof signal.text - 1] = '\0';
        // Without an agent the signal has nobody to go to.
        if (g_np.session && g_np.session->ice && g_np_push_ice_signal)
            g_np_push_ice_signal(g_np.session->ice, &signal);
    }
}

void state_netplay::np_commit_load_sync(void)
{
    ONetSession* s = g_np.session;
    if (g_np.load_sync_done || !s) return;
    s->resync_pending = 1;
    onet_session_hard_resync(s);
    uint8_t pad[8];
    neutral_pad(pad);
    if (s->state == kOnetRunning) {
        // Both peers start over from the same neutral input for the frames
        // the input delay puts ahead of them.
        for (uint32_t f = s->current_frame; f < s->current_frame + s->delay; ++f) {
            ONetInputFrame& e = s->local_inputs[f % kONetRingFrames];
            e = ONetInputFrame{};
            e.frame = f;
            e.length = 8;
            std::memcpy(e.data, pad, 8);
            e.present = 1;
        }
        s->last_bundle_ms = 0;
        s->bundle_sent = 0;
        s->resync_pending = 0;
        const uint32_t paused = s->inputs_paused;
        s->inputs_paused = 0;
        send_input_bundle(s);
        s->inputs_paused = paused;
    }
    std::memcpy(g_np.local_pad, pad, 8);
    g_np.local_pad_valid = 1;

    std::memset(&g_np.hash_confirm, 0, sizeof g_np.hash_confirm);
    std::memset(s_part_ring, 0, sizeof s_part_ring);
    s_core_diverge_logged = 0;
    s_live_dig_last_tick = 0xFFFFFFFFu;
    s_fork_tick = kNpNone;
    s_fork_first_sim = s_fork_last_attempt_sim = 0;
    s_unhealed_fork = s_fork_unseen_sim = kNpNone;
    s_deferred_rw_valid = 0;
    s_deferred_rw_tick = 0;
    s_deferred_rw_slot = -1;
    s_deferred_rw_logged = 0;

    g_np.load_sync_done = 1;
    g_np.input_word = 0;
    if (g_np.rollback) {
        state_rollback::rb_clear_fmv_desync_hold("netplay load sync");
        // The session's ticks start over at 0: the input rows, snapshots and
        // watermarks the engine kept are of the run before the load.
        std::memset(g_np.contract.rows, 0, sizeof g_np.contract.rows);
        state_rollback::rollback_restart_after_load();
    }
}

void state_netplay::np_pump_session(void)
{
    ONetSession* s = g_np.session;
    lobby_pump_if_wanted();
    if (s) np_forward_lobby_signals();
    onet_session_pump(s);
    // A probe or transfer in flight moves along faster with more pumps.
    if (s && onet_session_state_busy(s)) {
        for (int i = 0; i < kBusyExtraPumps; ++i) onet_session_pump(s);
    }
    if (s) watch_peer(s);
    np_drain_peer_frame_commits();
    if (g_np.rollback) {
        np_rollback_reconcile_wire();
        psx_netplay_rb_pump();
    }
    if (g_np.local_slot != 0) np_barrier_guest_answers();
    np_maybe_stage_target_save();
    np_barrier_completed_transfers();
    np_barrier_load_apply_watch();
    if (g_np.local_slot == 0) {
        np_barrier_host_states();
        np_barrier_card_probe();
    }
}

extern "C" {

int psx_netplay_session_live(void)
{
    return g_np.session && g_np.active ? 1 : 0;
}

int psx_netplay_rollback_enabled(void)
{
    return g_np.rollback ? 1 : 0;
}

uint32_t psx_netplay_sim_tick(void)
{
    return g_np.session ? g_np.session->current_frame : 0;
}

void psx_netplay_pump(void)
{
    if (!g_np.active || !g_np.session) return;
    if (g_np.rollback && psx_rollback_resimulating()) {
        // The episode is the game host's frame loop's to drive: keep the
        // transport and the peer's digests moving, and end a replay that
        // stopped making progress.
        lobby_pump_if_wanted();
        np_forward_lobby_signals();
        onet_session_pump(g_np.session);
        np_drain_peer_frame_commits();
        np_barrier_keyframe_steps(); // a keyframe episode waits for them
        using namespace state_rollback;
        if (rb_phase() == kRbPhaseReplay && g_replay_progress_ms != 0) {
            const uint64_t now = rb_now_ms();
            if (now >= g_replay_progress_ms && now - g_replay_progress_ms >= kReplayStallMs)
                abort_episode("replay stall (no finish_frame after resume)");
        }
        return;
    }
    np_pump_session();
    psx_netplay_diag_tick();
}

void psx_netplay_on_rb_snap_loaded(void)
{
    for (int p = 0; p < 2; ++p) {
        g_sio_pad_prev[p] = g_inv_pad_prev[p] = pad_buttons[p];
        g_sio_pad_have[p] = g_inv_pad_have[p] = 1;
    }
    g_sio_apply_have = 0;
    g_sio_apply_n = 0;

    const bool have_sample = g_np.local_pad_valid || g_np.host_pad_valid;
    const uint16_t live = g_np.local_pad_valid ? pad_buttons_of(g_np.local_pad) : g_np.host_pad;
    const uint32_t slot = g_np.local_slot;
    if (slot > 1) {
        // No SIO port of its own: only the traces start over.
        g_local_pad_prev = 0xFFFF;
        g_local_pad_have = g_live_trace_have = g_dev_trace_have = g_tip_trace_have = 0;
        if (!have_sample || (live & kStartBit)) g_start_gest_last_stage_down_sim = -1;
        g_start_gest_up_valid = 0;
        return;
    }
    const uint16_t sio = pad_buttons[slot];
    const uint16_t sample = have_sample ? live : sio;
    // Active low: a button held in either the live sample or the restored
    // word stays held, so a press the snapshot predates is not lost.
    const uint16_t merged = sample & sio;
    const int pad_log = np_switch_exactly_one(
        &s_pad_log, "PSX_RB_PAD_LOG",
        "corvalith: rb pad-log ON (PSX_RB_PAD_LOG=1 — local edges + SIO apply; Start = bit3 → buttons=fff7)\n");
    const int pad_trace =
        pad_log ? 0
                : np_switch_exactly_one(&s_pad_trace, "PSX_RB_PAD_TRACE",
                                        "corvalith: rb pad-trace ON (PSX_RB_PAD_TRACE=1 — dev/stage/tip/sio + VERDICT "
                                        "tags for Start doubles)\n");
    if (pad_log || pad_trace)
        std::fprintf(stderr,
                     "corvalith: rb snap-load pad continuity slot=%d sdl=%04x sample=%04x seed=%04x sio=%04x "
                     "merged=%04x\n",
                     int(slot), g_np.host_pad_valid ? unsigned(g_np.host_pad) : 0xffffu, unsigned(sample),
                     unsigned(sample), unsigned(sio), unsigned(merged));
    if (merged != sio) pad_buttons[slot] = merged;
    if (np_start_consumer_on()) psx_start_consumer_note(slot, psx_netplay_sim_tick(), merged);
    g_sio_pad_prev[slot] = merged;
    g_local_pad_prev = g_live_trace_prev = g_dev_trace_prev = g_tip_trace_prev = sample;
    g_local_pad_have = g_live_trace_have = g_dev_trace_have = g_tip_trace_have = 1;
    if (sample & kStartBit) g_start_gest_last_stage_down_sim = -1;
    g_start_gest_up_valid = 0;
}

} // extern "C"
