// One peer of the netplay soak: a deterministic toy machine (each tick mixes
// both slots' buttons into a few RAM words and a register of the mini game
// host's machine) run by a stand-in game host over a real netplay session.
// The session is created through the session entry point; the host binds the
// rollback engine to its snapshot ring and episode record, feeds the input
// contract with its own rows and the peer's received or predicted ones, sends
// the per-tick digest as FRAME_COMMIT, saves the snapshots the engine may load
// with the real state writer, and drives a replay tick by tick into
// verification. Snapshot loads resume through the mini host's run loop.
//
// Talks to the parent in lines: out "port N" (a UDP host's port), "signal T F
// HEX" (an ICE signal for the other peer), "ready" (every input through the
// last frame is known and no episode is open), "recovered MS" (after a
// "mark": how long until both peers' digests agreed through the tick played
// live at the mark), and on "quit": "link FORWARDED DROPPED DUPLICATED
// REORDERED" (when it applied the loss rates itself), "stall MS", "confirmed
// T" (the last tick both peers' digests agreed on, absent when none did),
// "digest T HEX" for every tick (0 for one never played), "end". In: "signal T F HEX", "mark" (a hostile relay's
// attack just ended) and "quit".
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/ice/ice.h"
#include "net/lobby/lobby.h"
#include "net/onet/onet.h"
#include "runtime/core/bus.h"
#include "runtime/core/hle_bios.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_front.h"
#include "runtime/gpu/sw_raster.h"
#include "state/netplay/netplay_internal.h"
#include "state/rollback/rollback_engine.h"
#include "tests/net/net_fixtures.h"
#include "tests/support/mini_host.h"
#include "tools/netplay_soak.h"

namespace netplay_soak {
namespace {

using namespace state_rollback;

constexpr uint32_t kBiosId = 0x1234ABCDu;
constexpr uint32_t kEntryPc = 0x80010000u;
constexpr uint32_t kResumePc = 0x80012340u; // in RAM above the first page: a pc compiled code can enter
constexpr uint32_t kBiosResetPc = 0xBFC00000u;
constexpr uint32_t kRingCapacity = 64;
constexpr uint32_t kToyBase = 0x00100000u; // the toy's words in RAM: last tick, accumulator, a history
constexpr uint32_t kToyHistory = 1024;
constexpr uint32_t kNoTick = 0xFFFFFFFFu;
constexpr uint32_t kSealLead = 16;         // live ticks past the target of an episode being sealed
constexpr uint32_t kCommitRepeats = 3;     // earlier ticks' digests sent again with each tick
constexpr uint64_t kConfirmGraceMs = 5000; // after the inputs, how long the digests may take to agree (a fork
                                           // the engine finds by digest alone heals in an episode of its own)
constexpr uint64_t kStallSayMs = 10000;    // a machine held this long has what holds it said

// ---- the parent's pipe ----

std::mutex s_out_lock;

[[gnu::format(printf, 1, 2)]] void say(const char* format, ...)
{
    std::lock_guard<std::mutex> hold(s_out_lock);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

std::string hex_of(const char* text)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char* p = text; *p; ++p) {
        out += kDigits[uint8_t(*p) >> 4];
        out += kDigits[uint8_t(*p) & 15];
    }
    return out.empty() ? "-" : out;
}

std::string text_of(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

struct QueuedSignal {
    int32_t type, flag;
    std::string text;
};
std::deque<QueuedSignal> s_signals_in;
std::string s_stdin_buffer;
bool s_quit = false;
uint64_t s_mark_ms = 0; // when the parent's "mark" arrived (0 none)

void read_parent(int wait_ms)
{
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return;
    char buf[4096];
    const ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) {
        s_quit = true; // the parent is gone
        return;
    }
    s_stdin_buffer.append(buf, size_t(n));
    size_t end;
    while ((end = s_stdin_buffer.find('\n')) != std::string::npos) {
        const std::string line = s_stdin_buffer.substr(0, end);
        s_stdin_buffer.erase(0, end + 1);
        if (line == "quit") {
            s_quit = true;
            continue;
        }
        if (line == "mark") {
            if (!s_mark_ms) s_mark_ms = now_ms();
            continue;
        }
        int type = 0, flag = 0;
        char hex[2 * 4096 + 2] = "";
        if (std::sscanf(line.c_str(), "signal %d %d %8193s", &type, &flag, hex) == 3)
            s_signals_in.push_back(QueuedSignal{type, flag, std::string(hex) == "-" ? "" : text_of(hex)});
    }
}

int pop_signal(int32_t* type, int32_t* flag, char* text, size_t capacity)
{
    if (s_signals_in.empty()) return 0;
    const QueuedSignal s = s_signals_in.front();
    s_signals_in.pop_front();
    *type = s.type;
    *flag = s.flag;
    std::snprintf(text, capacity, "%s", s.text.c_str());
    return 1;
}

int send_signal(int type, int flag, const char* text)
{
    say("signal %d %d %s\n", type, flag, hex_of(text ? text : "").c_str());
    return 0;
}

// ---- the lossy ICE route ----

// Over ICE no relay sits between the peers: each drops, duplicates and holds
// back its own outgoing datagrams instead, by the same rules as the relay.
std::unique_ptr<net_test::LossyPolicy> s_ice_policy;
int (*s_ice_send)(void*, const void*, size_t) = nullptr;
void* s_ice_user = nullptr;

int lossy_ice_send(void* user, const void* data, size_t length)
{
    s_ice_user = user;
    s_ice_policy->pass(0, static_cast<const uint8_t*>(data), length,
                       [&](const uint8_t* d, size_t k) { s_ice_send(user, d, k); });
    return int(length);
}

// Puts the policy in front of the ICE route once it is up, and lets the
// datagrams held back so far go after the ones sent since.
void lossy_ice_step(ONetSession* s)
{
    if (!s_ice_policy || s->transport.kind != 2 || !s->transport.send_cb) return;
    if (s->transport.send_cb != lossy_ice_send) {
        s_ice_send = s->transport.send_cb;
        s->transport.send_cb = lossy_ice_send;
    }
    if (s_ice_user) s_ice_policy->release(0, [&](const uint8_t* d, size_t k) { s_ice_send(s_ice_user, d, k); });
}

// ---- the toy machine ----

uint32_t mix(uint32_t a, uint32_t b, uint32_t c)
{
    uint32_t h = 0x811C9DC5u;
    for (uint32_t v : {a, b, c}) {
        h = (h ^ v) * 0x01000193u;
        h ^= h >> 15;
        h *= 0x2C1B3C6Du;
        h ^= h >> 12;
    }
    return h;
}

uint32_t rd(uint32_t at)
{
    return uint32_t(ram[at]) | uint32_t(ram[at + 1]) << 8 | uint32_t(ram[at + 2]) << 16 | uint32_t(ram[at + 3]) << 24;
}

void wr(uint32_t at, uint32_t v)
{
    for (uint32_t i = 0; i < 4; ++i) ram[at + i] = uint8_t(v >> (8 * i));
}

// The tick whose result the machine holds (kNoTick before the first).
uint32_t machine_tick()
{
    return rd(kToyBase);
}

void toy_tick(uint32_t tick, const uint16_t buttons[2])
{
    uint32_t acc = rd(kToyBase + 4);
    acc = mix(acc, buttons[0] | uint32_t(buttons[1]) << 16, tick);
    wr(kToyBase, tick);
    wr(kToyBase + 4, acc);
    wr(kToyBase + 8 + (tick % kToyHistory) * 4, acc ^ buttons[0]);
    g_mini_cpu.gpr[2] = acc;
    g_mini_cpu.gpr[3] = tick;
    g_mini_cpu.pc = tick == 0 ? kBiosResetPc : kResumePc; // tick 0 runs in the BIOS, as a game's first does
}

// ---- the stand-in game host ----

struct Host {
    Options o;
    uint32_t slot = 0;
    RbeSnapEntry entries[kRingCapacity]{};
    RbeSnapRing ring{};
    RbInputRow seal_rows[kRbSealRowsMax * kRbSlots]{};
    ONetRbEpisode episode{};
    CPUState* cpu = &g_mini_cpu;
    uint32_t bios = kBiosId, entry = kEntryPc, local_slot = 0;
    int32_t slot_count = 2, window = 12;
    std::vector<uint32_t> digests;
    uint32_t next_wire_frame = 0;     // the next of our frames to hand to the session
    uint32_t peer_inputs_through = 0; // the first frame of the peer's not seen yet
    uint64_t next_frame_ms = 0;
    uint64_t last_frame_ms = 0;
    uint32_t live_high = 0; // the highest tick played live
    uint64_t longest_stall_ms = 0;
    uint64_t inputs_known_ms = 0;
    uint64_t start_ms = 0; // the give-up limit counts from here
    bool ready_said = false;
    uint32_t mark_tick = kNoTick; // the tick played live when the mark arrived
    bool recovered_said = false;
    bool lost = false; // the machine can no longer reach the peer's inputs
    bool stall_said = false;
    // The rows the engine handed over for the armed replay tick.
    uint32_t replay_tick = kNoTick;
    uint16_t replay_buttons[kRbSlots]{};
    uint8_t replay_have[kRbSlots]{};
};
Host* s_host = nullptr;

uint16_t script_buttons(uint32_t slot, uint32_t frame)
{
    if (frame < 32) return 0xFFFF; // nothing to roll back to before the first snapshots
    // Past the last frame the peers run on, waiting for the parent, on inputs
    // that no longer change.
    frame = std::min(frame, s_host->o.frames);
    const uint32_t h = mix(s_host->o.seed, slot, frame / 16);
    return h & 1 ? uint16_t(0xFFFF ^ (1u << (h >> 1) % 16)) : uint16_t(0xFFFF);
}

bool frame_is_late(uint32_t frame)
{
    const Options& o = s_host->o;
    if (o.late <= 0 || frame == 0 || script_buttons(s_host->slot, frame) == script_buttons(s_host->slot, frame - 1))
        return false;
    return double(mix(o.seed ^ 0xA5A5u, s_host->slot, frame)) / 4294967296.0 < o.late;
}

// Our frames up to `last` go to the session, but a late one waits until the
// machine is a frame past it: the peer has played it on a prediction by then,
// unless it is running behind.
void hand_inputs_to_session(uint32_t last, uint32_t sim)
{
    ONetSession* s = g_np.session;
    Host& h = *s_host;
    while (h.next_wire_frame <= last) {
        const uint32_t f = h.next_wire_frame;
        if (frame_is_late(f) && sim < f + 1) return;
        const uint16_t b = script_buttons(h.slot, f);
        ONetInputFrame& e = s->local_inputs[f % kONetRingFrames];
        e = ONetInputFrame{};
        e.frame = f;
        e.length = 8;
        const uint8_t pad[8] = {uint8_t(b), uint8_t(b >> 8), 128, 128, 128, 128, 0, 1};
        std::memcpy(e.data, pad, sizeof pad);
        e.present = 1;
        ++h.next_wire_frame;
    }
}

bool fetch_row(void* user, uint32_t slot, uint32_t tick, RbInputRow* out)
{
    const auto* contract = static_cast<const RbInputContract*>(user);
    const RbInputRow& row = contract->rows[slot][tick % kRbWindowTicks];
    if (!row.valid || row.tick != tick) return false;
    *out = row;
    return true;
}

void note_replay_tick(uint32_t tick)
{
    Host& h = *s_host;
    h.replay_tick = tick;
    std::memset(h.replay_have, 0, sizeof h.replay_have);
}

void note_replay_row(uint32_t slot, uint32_t tick, uint16_t buttons, int8_t, int8_t, uint8_t)
{
    Host& h = *s_host;
    if (slot >= kRbSlots || tick != h.replay_tick) return;
    h.replay_buttons[slot] = buttons;
    h.replay_have[slot] = 1;
}

void send_frame_commit(uint32_t tick, uint32_t digest)
{
    ONetSession* s = g_np.session;
    if (!s || s->state != 3) return;
    const net_test::Bytes f = net_test::frame_by_layout(
        ONET_FRAME_COMMIT, 24, {{10, 1, s->local_slot}, {12, 4, tick}, {16, 4, digest}}, s->magic, s->session_word);
    onet_transport_send(&s->transport, f.data(), f.size());
}

// The tick's digest: ours in the hash-confirm window, kept for the parent,
// and sent to the peer.
void finish_tick(uint32_t tick)
{
    Host& h = *s_host;
    CoreDigestParts core;
    netplay_core_digest_parts(&g_mini_cpu, &core);
    RbeHashConfirm& hc = g_np.hash_confirm;
    const uint32_t i = tick % kRbWindowTicks;
    hc.local_tick[i] = tick;
    hc.local_hash[i] = core.core;
    hc.local_valid[i] = 1;
    if (tick < h.digests.size()) h.digests[tick] = core.core;
    // A lost FRAME_COMMIT holds the peer's window up until it heals a gap:
    // the last few digests go out again with each tick.
    for (uint32_t back = kCommitRepeats; back > 0; --back) {
        const uint32_t t = tick - back, k = t % kRbWindowTicks;
        if (tick >= back && hc.local_valid[k] && hc.local_tick[k] == t) send_frame_commit(t, hc.local_hash[k]);
    }
    send_frame_commit(tick, core.core);
    if (tick % snap_interval() == 0) {
        g_pending_save_tick = tick;
        g_pending_save_valid = 1;
        psx_netplay_rb_poll(&g_mini_cpu, kResumePc);
    }
}

// The peer's input for tick - ahead is in.
bool peer_within(uint32_t tick, uint32_t ahead)
{
    if (tick < ahead) return true;
    for (uint32_t slot = 0; slot < uint32_t(g_np.slot_count); ++slot) {
        if (slot == g_np.local_slot) continue;
        ONetInputFrame f{};
        if (onet_session_peek_remote_input(g_np.session, int32_t(slot), state_netplay::np_wire_frame(tick - ahead), &f) != 1)
            return false;
    }
    return true;
}

// The peer's input is in, or the tick is within the prediction.
bool peer_within_prediction(uint32_t tick)
{
    const ONetSession* s = g_np.session;
    return peer_within(tick, s->prediction ? s->prediction : 1);
}

// One live frame, when the pace and the peer's inputs allow it.
void live_frame()
{
    Host& h = *s_host;
    ONetSession* s = g_np.session;
    const uint32_t held = machine_tick();
    const uint32_t tick = held == kNoTick ? 0 : held + 1;
    const uint64_t now = now_ms();
    if (now < h.next_frame_ms) return;
    if (!peer_within_prediction(tick)) {
        ONetSessionStats st{};
        onet_session_get_stats(s, &st);
        if (st.remote_wire >= tick + kONetRingFrames) {
            // The machine went back further than the session keeps inputs:
            // nothing can move it on, so say so rather than wait.
            std::fprintf(stderr, "netplay_soak: peer %u: machine at tick %u, the peer's inputs are at %u — lost\n",
                         h.slot, tick, st.remote_wire);
            h.lost = true;
        }
        return;
    }
    // While the peers seal an episode the machine runs on, but not so far
    // that the session's input ring (128 frames) forgets the span's inputs.
    if (h.episode.phase == kRbPhaseSeal && tick > h.episode.target + kSealLead) return;
    // A peer a little behind is waited for a frame before its input is
    // predicted, so that the two stay in step and only late inputs roll back.
    const uint64_t period = 1000 / std::max<uint32_t>(h.o.hz, 1);
    if (!peer_within(tick, 0) && now < h.next_frame_ms + period) return;
    rb_set_sim_tick(tick);
    hand_inputs_to_session(tick + s->delay, tick);

    // Our input is sampled the delay ahead of the tick it plays at: the
    // rows through tick + delay are ours to know (an episode may reach them;
    // after a replay the ticks it covered sampled nothing).
    for (uint32_t t = tick; t <= tick + s->delay; ++t) {
        RbInputRow& row = g_np.contract.rows[h.slot][t % kRbWindowTicks];
        row = RbInputRow{};
        row.tick = t;
        row.buttons = script_buttons(h.slot, t);
        row.valid = 1;
    }

    uint16_t buttons[2] = {0xFFFF, 0xFFFF};
    for (uint32_t slot = 0; slot < 2; ++slot) {
        RbInputRow& row = g_np.contract.rows[slot][tick % kRbWindowTicks];
        if (slot != h.slot) {
            const RbInputRow before = g_np.contract.rows[slot][(tick + kRbWindowTicks - 1) % kRbWindowTicks];
            ONetInputFrame f{};
            const bool received = onet_session_peek_remote_input(s, int32_t(slot), state_netplay::np_wire_frame(tick), &f) == 1;
            if (!(row.valid && row.tick == tick && !row.predicted)) {
                row = RbInputRow{};
                row.tick = tick;
                row.valid = 1;
                if (received) {
                    row.buttons = f.length >= 2 ? uint16_t(f.data[0] | f.data[1] << 8) : 0xFFFF;
                } else {
                    row.buttons = before.valid && before.tick + 1 == tick ? before.buttons : 0xFFFF;
                    row.predicted = 1;
                }
            }
        }
        buttons[slot] = row.buttons;
    }
    toy_tick(tick, buttons);
    finish_tick(tick);

    if (h.last_frame_ms) h.longest_stall_ms = std::max(h.longest_stall_ms, now - h.last_frame_ms);
    h.last_frame_ms = now;
    h.live_high = std::max(h.live_high, tick);
    h.next_frame_ms = std::max(h.next_frame_ms + period, now > 4 * period ? now - 4 * period : 0);
}

// One armed replay tick on the sealed rows, then the next one armed, or
// verification at the target.
void replay_frame()
{
    Host& h = *s_host;
    const uint32_t tick = g_np.session->current_frame;
    if (!g_needs_advance) {
        if (tick == machine_tick() + 1 && rb_arm_rows_ready(tick)) arm_replay_tick(tick);
        return;
    }
    g_needs_advance = 0;
    uint16_t buttons[2];
    for (uint32_t slot = 0; slot < 2; ++slot) {
        const RbInputRow& row = g_np.contract.rows[slot][tick % kRbWindowTicks];
        buttons[slot] = h.replay_tick == tick && h.replay_have[slot] ? h.replay_buttons[slot]
                        : row.valid && row.tick == tick                ? row.buttons
                                                                       : 0xFFFF;
    }
    toy_tick(tick, buttons);
    finish_tick(tick);
    if (tick >= h.episode.target) {
        enter_verify_at_tip(h.episode.target);
        return;
    }
    rb_set_sim_tick(tick + 1);
    if (rb_arm_rows_ready(tick + 1)) arm_replay_tick(tick + 1);
}

// Every input of the peer through the last frame has arrived, and no
// episode or load is open.
bool inputs_settled()
{
    Host& h = *s_host;
    // Inputs only ever arrive, and the ring keeps the newest: the first frame
    // not seen yet is moved up at every step.
    while (h.peer_inputs_through <= h.o.frames) {
        ONetInputFrame f{};
        const uint32_t frame = state_netplay::np_wire_frame(h.peer_inputs_through);
        if (onet_session_peek_remote_input(g_np.session, int32_t(1 - h.slot), frame, &f) != 1) break;
        ++h.peer_inputs_through;
    }
    const uint32_t held = machine_tick();
    return held != kNoTick && held >= h.o.frames && h.peer_inputs_through > h.o.frames &&
           rb_phase() == kRbPhaseLive && !g_pending_load_valid && !g_pending_resume_valid && !g_live_realign_pending;
}

void report_ready()
{
    Host& h = *s_host;
    if (h.ready_said) return;
    if (!inputs_settled()) {
        h.inputs_known_ms = 0;
        return;
    }
    const uint64_t now = now_ms();
    if (!h.inputs_known_ms) h.inputs_known_ms = now;
    const RbeHashConfirm& hc = g_np.hash_confirm;
    const bool agreed = hc.active && hc.confirmed_through != kNoTick && hc.confirmed_through >= h.o.frames;
    if (agreed || now - h.inputs_known_ms >= kConfirmGraceMs) {
        h.ready_said = true;
        say("ready\n");
    }
}

// After the mark, the session has recovered once the digests of both peers
// agree through the tick this peer had played live at the mark and no
// episode is open: whatever the attack disturbed is settled.
void report_recovery()
{
    Host& h = *s_host;
    if (!s_mark_ms || h.recovered_said) return;
    if (h.mark_tick == kNoTick) h.mark_tick = h.live_high;
    const RbeHashConfirm& hc = g_np.hash_confirm;
    if (!hc.active || hc.confirmed_through == kNoTick || hc.confirmed_through < h.mark_tick ||
        rb_phase() != kRbPhaseLive)
        return;
    h.recovered_said = true;
    say("recovered %llu\n", static_cast<unsigned long long>(now_ms() - s_mark_ms));
}

// The episode sealed its span when it began, and its target may lie past
// the live tick (or be raised past it later), while the machine is held from
// AwaitingBaseline on. The
// input layer goes on sampling our pad at the frame pace meanwhile, so our
// rows through the target become known; they are signed in so that the
// export and the peer's check of completeness see them. The peer's rows come
// in its seal-rows messages, which the engine merges itself.
void resign_known_rows()
{
    Host& h = *s_host;
    ONetRbEpisode& ep = h.episode;
    if (!ep.sealed || ep.phase == kRbPhaseLive) return;
    const uint32_t slot = h.slot;
    // The frames the pad was sampled for while the machine was held: one a
    // period since the last live frame, a little past the newest tick played.
    const uint64_t period = 1000 / std::max<uint32_t>(h.o.hz, 1);
    const uint64_t held_frames = h.last_frame_ms ? (now_ms() - h.last_frame_ms) / period : 0;
    const uint32_t sampled =
        h.live_high + g_np.session->delay + uint32_t(std::min<uint64_t>(held_frames, kSealLead));
    const uint32_t last = std::max(ep.target, sampled);
    for (uint32_t t = ep.seal_base; t <= last; ++t) {
        RbInputRow& row = g_np.contract.rows[slot][t % kRbWindowTicks];
        if (row.valid && row.tick == t) continue;
        row = RbInputRow{};
        row.tick = t;
        row.buttons = script_buttons(slot, t);
        row.valid = 1;
    }
    hand_inputs_to_session(last, last - g_np.session->delay);
    onet_rb_resign_slot_range(&ep, slot, ep.seal_base, ep.target);
}

// A machine that played no live frame for a while says what holds it, once
// per stall: a hang then shows where it sits rather than only that the run
// ran out of time.
void report_stall()
{
    Host& h = *s_host;
    const uint64_t now = now_ms();
    const uint64_t since = h.last_frame_ms ? h.last_frame_ms : h.start_ms;
    if (now - since < kStallSayMs || h.ready_said) {
        if (now - since < kStallSayMs) h.stall_said = false;
        return;
    }
    if (h.stall_said) return;
    h.stall_said = true;
    ONetSession* s = g_np.session;
    ONetSessionStats st{};
    onet_session_get_stats(s, &st);
    const uint32_t held = machine_tick();
    const uint32_t tick = held == kNoTick ? 0 : held + 1;
    const uint32_t p = s->prediction ? s->prediction : 1;
    ONetInputFrame f{};
    const bool needed_in = tick < p || onet_session_peek_remote_input(s, int32_t(1 - h.slot),
                                                                       state_netplay::np_wire_frame(tick - p), &f) == 1;
    std::fprintf(stderr,
                 "netplay_soak: peer %u: no live frame for %llu s at tick %u: phase %d%s%s%s%s, session state %u "
                 "frame %u delay %u, inputs handed through %u, peer's newest %u (tick %u's %s), peer acked %u, "
                 "inputs paused %u, resync %u, heard %llu ms ago\n",
                 h.slot, static_cast<unsigned long long>((now - since) / 1000), tick, rb_phase(),
                 psx_rollback_resimulating() ? ", resimulating" : "", g_pending_load_valid ? ", load pending" : "",
                 g_pending_resume_valid ? ", resume pending" : "", g_live_realign_pending ? ", realign pending" : "",
                 s->state, s->current_frame, unsigned(s->delay), h.next_wire_frame ? h.next_wire_frame - 1 : 0,
                 st.remote_wire, tick >= p ? tick - p : 0, needed_in ? "in" : "missing", s->peer_ack_frame,
                 s->inputs_paused, s->resync_pending, static_cast<unsigned long long>(st.peer_rx_age_ms));
}

// One turn of the host's loop; 0 ends it.
int host_step(void*)
{
    Host& h = *s_host;
    read_parent(0);
    if (s_quit || h.lost) return 0;
    if (now_ms() - h.start_ms > uint64_t(h.o.limit_s) * 1000) {
        std::fprintf(stderr, "netplay_soak: peer %u gave up after %u s\n", h.slot, h.o.limit_s);
        return 0;
    }
    psx_netplay_pump();
    if (psx_rollback_resimulating()) psx_netplay_rb_pump();
    psx_netplay_rb_poll(&g_mini_cpu, kResumePc);
    psx_netplay_rb_flush_resume(); // a resume comes back through the run loop

    ONetSession* s = g_np.session;
    lossy_ice_step(s);
    resign_known_rows();
    if (rb_phase() == kRbPhaseReplay) {
        replay_frame();
    } else if (!psx_rollback_resimulating() && s->state == 3) {
        live_frame();
        report_ready();
    }
    report_recovery();
    report_stall();
    read_parent(1);
    return s_quit ? 0 : 1;
}

} // namespace

int run_peer(const Options& options)
{
    static Host host;
    s_host = &host;
    Host& h = host;
    h.o = options;
    h.slot = uint32_t(options.peer);
    h.local_slot = h.slot;
    h.digests.assign(options.frames + 1, 0);
    h.start_ms = now_ms();

    mini_host_reset();
    psx_hle_reset();
    g_b = &SW_BACKEND;
    sw_renderer_set_scale(1);
    gpu_write_gp1(0x00000000u);
    wr(kToyBase, kNoTick);
    g_mini_cpu.pc = kResumePc;

    g_netplay_lobby_links = NetplayLobbyLinks{};
    if (options.transport != "udp" && (options.loss > 0 || options.dup > 0 || options.reorder > 0)) {
        net_test::LinkPolicy p;
        p.drop = options.loss;
        p.duplicate = options.dup;
        p.reorder = options.reorder;
        p.seed = options.seed * 2 + h.slot;
        s_ice_policy = std::make_unique<net_test::LossyPolicy>(p);
    }
    if (options.transport != "udp") {
        g_netplay_lobby_links.pop_signal = pop_signal;
        g_netplay_lobby_links.send_signal = send_signal;
        if (options.transport == "turn") {
            const char* address = std::getenv("CORVALITH_TEST_TURN");
            const char* user = std::getenv("CORVALITH_TEST_TURN_USER");
            if (!address || !user || !std::strchr(address, ':') || !std::strchr(user, ':')) {
                std::fprintf(stderr, "netplay_soak: --transport turn needs CORVALITH_TEST_TURN and _USER\n");
                return 2;
            }
            const std::string a(address), u(user);
            std::snprintf(g_lc.turn_host, sizeof g_lc.turn_host, "%s", a.substr(0, a.rfind(':')).c_str());
            g_lc.turn_port = std::atoi(a.substr(a.rfind(':') + 1).c_str());
            std::snprintf(g_lc.turn_user, sizeof g_lc.turn_user, "%s", u.substr(0, u.find(':')).c_str());
            std::snprintf(g_lc.turn_pass, sizeof g_lc.turn_pass, "%s", u.substr(u.find(':') + 1).c_str());
            g_lc.turn_ok = 1;
        }
    }

    NetplayConfig c = netplay_config_defaults();
    c.enabled = 1;
    c.mode = 1;
    c.slot = options.peer;
    c.session_id = options.seed;
    c.transport = options.transport == "udp" ? kNetplayTransportDefault : kNetplayTransportIce;
    c.force_turn = options.transport == "turn" ? 1 : 0;
    std::snprintf(c.bind, sizeof c.bind, "127.0.0.1:0");
    if (options.peer != 0 && options.transport == "udp")
        std::snprintf(c.peer, sizeof c.peer, "%s", options.connect.c_str());
    char why[256];
    if (!psx_netplay_session_start(&c, why, sizeof why)) {
        std::fprintf(stderr, "netplay_soak: peer %d: %s\n", options.peer, why);
        return 2;
    }
    ONetSession* s = g_np.session;
    if (options.peer == 0) g_np.mc_synced = 1; // the card exchange is not what this run is about
    if (options.transport == "udp" && options.peer == 0) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(s->transport.sock, reinterpret_cast<sockaddr*>(&a), &len);
        say("port %u\n", unsigned(ntohs(a.sin_port)));
    }

    h.ring = RbeSnapRing{h.entries, kRingCapacity, 0, 0};
    h.episode.local_slot = h.slot;
    h.episode.row_capacity = kRbSealRowsMax;
    h.episode.slot_count = 2;
    h.episode.tip_hold_frames = 6;
    h.episode.invent_slack = 2;
    h.episode.light_span_max = kRbLightSpanDefault;
    h.episode.fetch_user = &g_np.contract;
    h.episode.fetch_row = fetch_row;
    h.episode.edge_slot = -1;
    h.episode.seal_rows = h.seal_rows;
    const RbBinding b{&g_np.session, &h.cpu,        &g_np.contract, &g_np.hash_confirm, &h.bios,         &h.entry,
                      &h.slot_count, &h.local_slot, &h.window,      note_replay_tick,   note_replay_row};
    psx_netplay_rb_bind(&b, &h.ring, &h.episode);
    psx_netplay_rb_prepare_images();

    mini_host_run_loop(host_step, nullptr, 0x7FFFFFFF);

    if (s_ice_policy) {
        const net_test::LinkCounts& n = s_ice_policy->counts;
        say("link %llu %llu %llu %llu\n", static_cast<unsigned long long>(n.forwarded),
            static_cast<unsigned long long>(n.dropped), static_cast<unsigned long long>(n.duplicated),
            static_cast<unsigned long long>(n.reordered));
    }
    // A stall still going on at the end (a peer that hung) counts too.
    if (h.last_frame_ms) h.longest_stall_ms = std::max(h.longest_stall_ms, now_ms() - h.last_frame_ms);
    say("stall %llu\n", static_cast<unsigned long long>(h.longest_stall_ms));
    const RbeHashConfirm& hc = g_np.hash_confirm;
    if (hc.active && hc.confirmed_through != kNoTick) say("confirmed %u\n", hc.confirmed_through);
    for (uint32_t t = 0; t < h.digests.size(); ++t) say("digest %u %08x\n", t, h.digests[t]);
    say("end\n");
    const bool finished = h.ready_said;
    psx_netplay_rb_unbind();
    psx_netplay_session_stop();
    for (RbeSnapEntry& e : h.entries) std::free(e.data);
    return finished ? 0 : 3;
}

} // namespace netplay_soak
