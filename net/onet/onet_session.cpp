// The session pump: supervises the ICE agent (falling back to a relayed path
// when the direct one stalls), receives and dispatches waiting datagrams, runs
// the HELLO / READY / START handshake, drives the state probe and transfer,
// keeps the link alive while inputs are paused, sends the input bundle and
// repeats a pending DELAY_SYNC; and the statistics snapshot.
//
// START is sent once by the host when every slot is ready, but a guest whose
// START was lost would wait in "ready" for ever: the host answers every READY
// it receives while running with another START (at most every 100 ms), since a
// READY proves its sender has not started. START counts only from the start
// authority: the host, which starts itself, ignores any START it hears (a
// guest's START would otherwise start it while a slot never joined); a guest
// hears only its peer, and a hub relays no START. Creating sessions is the
// netplay session driver's.
#include "net/onet/onet_internal.h"
#include "runtime/core/env_switch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace onet;

const ONetIceOps* g_onet_ice_ops = nullptr;
int g_onet_delay_mismatch_logged = 0;

namespace {

constexpr uint64_t kHelloPeriodMs = 100;
constexpr uint64_t kReadyPeriodMs = 100;
constexpr uint64_t kStartRepeatMs = 100;
constexpr uint64_t kKeepAliveMs = 250;
constexpr uint64_t kDelaySyncPeriodMs = 50;
constexpr uint32_t kRecvBudget = 64;
constexpr uint32_t kRecvBudgetTransfer = 512;
constexpr int kExtraTransferPasses = 3;
constexpr uint32_t kIceCompleted = 4;
constexpr uint32_t kIceFailed = 5;

bool elapsed(uint64_t now, uint64_t last, uint64_t period)
{
    return now - last >= period; // unsigned: a last time of 0 sends at once
}

// ---- frames the session writes itself ----

void send_hello(ONetSession* s)
{
    uint8_t frame[18];
    begin_frame(frame, 14, s->magic, ONET_HELLO, s->session_word);
    frame[10] = s->local_slot;
    frame[11] = s->slot_count;
    frame[12] = s->delay;
    send(s, frame, seal_frame(frame, 14));
}

void send_ready(ONetSession* s)
{
    uint8_t frame[18];
    begin_frame(frame, 14, s->magic, ONET_READY, s->session_word);
    frame[10] = s->local_slot;
    send(s, frame, seal_frame(frame, 14));
}

void send_bye(ONetSession* s)
{
    uint8_t frame[18];
    begin_frame(frame, 14, s->magic, ONET_BYE, s->session_word);
    frame[10] = s->local_slot;
    const int32_t n = seal_frame(frame, 14);
    for (int copy = 0; copy < 3; ++copy) send(s, frame, n);
}

void send_start(ONetSession* s)
{
    uint8_t frame[kONetMaxDatagram];
    send(s, frame, onet_proto_encode_start(frame, sizeof frame, s->magic, s->session_word, 0));
    s->last_start_ms = now_ms(s);
}

void enter_running(ONetSession* s, uint32_t start_frame)
{
    s->current_frame = start_frame;
    s->state = 3;
    seed_delay_prefix(s);
    send_input_bundle(s);
}

// ---- handshake messages ----

void on_hello(ONetSession* s, const ONetMsg& m)
{
    if (m.slot_count != s->slot_count) return;
    if (s->state == 1) s->state = 2;
    // Guests follow the host's delay; a host never takes one.
    if (s->local_slot == 0 || m.slot != 0 || m.delay < 2 || m.delay > 20 || m.delay == s->delay) return;
    if (s->state != 3) {
        s->delay = s->input_delay = m.delay;
        seed_delay_prefix(s);
    } else if (s->current_frame == 0) {
        s->delay = s->input_delay = m.delay;
    } else if (!g_onet_delay_mismatch_logged) {
        g_onet_delay_mismatch_logged = 1;
        fprintf(stderr, "orbel-net: HELLO delay mismatch local=%u peer=%u after RUNNING — not adopting\n",
                unsigned(s->delay), unsigned(m.delay));
    }
}

void on_ready(ONetSession* s, const ONetMsg& m)
{
    if (m.slot >= s->slot_count || m.slot >= kONetMaxSlots) return;
    s->ready[m.slot] = 1;
    // A READY while running means that peer never saw START.
    if (s->state == 3 && s->start_authority && s->start_sent && m.slot != s->local_slot &&
        elapsed(now_ms(s), s->last_start_ms, kStartRepeatMs))
        send_start(s);
}

void on_start(ONetSession* s, const ONetMsg& m)
{
    if (s->state == 3 || s->start_authority) return;
    enter_running(s, m.start_frame);
}

void on_bye(ONetSession* s, const ONetMsg& m)
{
    if (m.slot != s->local_slot && m.slot < s->slot_count && m.slot < kONetMaxSlots) s->peer_gone = 1;
}

using Handler = void (*)(ONetSession*, const ONetMsg&);

constexpr Handler kDispatch[26] = {
    nullptr,       on_hello,       on_ready,       on_start,       on_input,
    on_delay_sync, on_frame_hash,  on_bye,         on_state_begin, on_state_chunk,
    on_state_ack,  on_state_probe, on_state_probe_reply, on_queued, nullptr,
    nullptr,       nullptr,        nullptr,        nullptr,        nullptr,
    on_queued,     on_queued,      on_queued,      on_queued,      on_queued,
    on_queued,
};

// ---- the connection steps ----

void ready_step(ONetSession* s, uint64_t now)
{
    s->ready_announced = 1;
    if (elapsed(now, s->last_ready_ms, kReadyPeriodMs)) {
        send_ready(s);
        s->last_ready_ms = now;
    }
    if (s->local_slot < kONetMaxSlots) s->ready[s->local_slot] = 1;
    for (uint32_t i = 0; i < s->slot_count; ++i) {
        if (!slot_takes_part(s, i)) {
            if (i < kONetMaxSlots) s->ready[i] = 1;
            continue;
        }
        if (!s->ready[i]) return;
    }
    if (!s->start_authority || s->start_sent) return;
    send_start(s);
    s->start_sent = 1;
    enter_running(s, 0);
}

// Read at every supervised pump, so a change takes effect at once. A set,
// non-empty decimal in [lo, hi]; anything else leaves the default.
uint64_t env_limit(const char* name, uint64_t fallback, uint64_t lo, uint64_t hi)
{
    const char* text = psx_env_text(name);
    if (!text) return fallback;
    char* end = nullptr;
    const long long value = strtoll(text, &end, 10);
    if (end == text || *end != '\0' || value < 0 || uint64_t(value) < lo || uint64_t(value) > hi) return fallback;
    return uint64_t(value);
}

// Any set value but an off word switches supervision off.
bool supervision_off()
{
    return psx_env_switch_value(psx_env_text("ONET_ICE_NO_RELAY_FALLBACK"), 0, 1) != 0;
}

void relay_fallback_supervision(ONetSession* s, const ONetIceFacts& facts, uint64_t now)
{
    if (supervision_off()) return;
    const uint64_t stall = env_limit("ONET_ICE_RELAY_FALLBACK_MS", 5000, 2000, 60000);
    const uint64_t priv = env_limit("ONET_ICE_RELAY_PRIVATE_MS", 2500, 1000, 30000);
    const uint64_t dead = env_limit("ONET_ICE_RELAY_DEAD_MS", 6000, 2000, 30000);
    const uint64_t early = priv < stall ? priv : stall;
    const uint64_t since_start = (s->ice_start_ms != 0 && s->ice_start_ms <= now) ? now - s->ice_start_ms : 0;
    const bool private_only = facts.remote_candidates > 0 && facts.remote_public_candidates == 0;

    bool fall_back = false;
    if (facts.state == kIceFailed) {
        fall_back = true;
    } else if (facts.state == 3 || facts.state == kIceCompleted) {
        if (s->last_rx_ms == 0 && s->hello_start_ms != 0 && now - s->hello_start_ms >= dead) {
            char kind[32] = "";
            g_onet_ice_ops->selected_info(s->ice, kind, sizeof kind, nullptr, 0, nullptr, 0);
            fall_back = kind[0] != '\0' && strcmp(kind, "relay") != 0;
        }
    } else {
        fall_back = (private_only && since_start >= early) || since_start >= stall;
    }
    if (!fall_back) return;

    if (private_only)
        fprintf(stderr,
                "onet_ice: TURN fallback with RFC1918-only remotes so far — restarting force_relay so both sides "
                "can gather typ relay (early=%llums stall=%llums)\n",
                (unsigned long long)early, (unsigned long long)stall);
    else
        fprintf(stderr, "onet_ice: TURN fallback after host/STUN stall (%llums) — restarting force_relay\n",
                (unsigned long long)stall);
    if (g_onet_ice_ops->restart_force_relay(s->ice) == 0) {
        s->transport.cb_user = s->ice;
        s->ice_start_ms = now;
        s->hello_start_ms = 0;
        s->state = 0;
    }
}

void ice_step(ONetSession* s)
{
    if (!s->ice || !g_onet_ice_ops) return;
    ONetIceFacts facts{};
    g_onet_ice_ops->facts(s->ice, &facts);
    if (s->state != 3 && !facts.relay_fallback_done && !facts.force_relay && facts.turn_count > 0)
        relay_fallback_supervision(s, facts, now_ms(s));
    g_onet_ice_ops->poll(s->ice);
    g_onet_ice_ops->facts(s->ice, &facts);
    if (s->state == 0 && facts.state == kIceCompleted) {
        s->state = 1;
        if (s->hello_start_ms == 0) s->hello_start_ms = now_ms(s);
    }
}

// The slots a hub may learn from the network: those taking part, but its own.
uint32_t guest_slots(const ONetSession* s)
{
    uint32_t slots = 0;
    for (uint32_t i = 0; i < kONetMaxSlots; ++i)
        if (i != s->local_slot && slot_takes_part(s, i)) slots |= 1u << i;
    return slots;
}

bool transfer_open_incomplete(const ONetSession* s)
{
    return s->xfer_active && !s->xfer_complete;
}

} // namespace

namespace onet {

uint64_t now_ms(const ONetSession* s)
{
    return s->clock_fn ? s->clock_fn(s->clock_user) : onet_os_monotonic_ms();
}

void pump_recv(ONetSession* s)
{
    const uint32_t budget = s->xfer_active ? kRecvBudgetTransfer : kRecvBudget;
    s->transport.frame_magic = s->magic;
    s->transport.frame_word = s->session_word;
    s->transport.frame_slots = guest_slots(s);
    // One byte more than a frame may have: a callback route that cuts what
    // does not fit then hands over a datagram the decoder refuses.
    uint8_t buf[kONetMaxDatagram + 1];
    ONetMsg msg;
    for (uint32_t i = 0; i < budget; ++i) {
        const int32_t n = onet_transport_recv(&s->transport, buf, sizeof buf);
        if (n <= 0) break;
        if (onet_proto_decode(buf, size_t(n), s->magic, &msg) != 0) {
            ++s->rx_refused;
            continue;
        }
        if (msg.session_word != s->session_word) {
            ++s->rx_foreign_word;
            continue;
        }
        ONetTransport& t = s->transport;
        if (t.kind == 1 && !t.multi_peer && t.learn_peer && !t.peer_valid && t.learned_valid) {
            t.peer_addr = t.learned_addr;
            t.peer_valid = 1;
            t.learned_valid = 0;
        }
        s->last_rx_ms = now_ms(s);
        ++s->rx_frames;
        if (msg.type < 26 && kDispatch[msg.type]) kDispatch[msg.type](s, msg);
    }
    state_ack_received(s);
}

} // namespace onet

void onet_session_pump(ONetSession* s)
{
    if (!s) return;
    ice_step(s);
    pump_recv(s);
    const uint64_t now = now_ms(s);
    if (s->state == 1 && elapsed(now, s->last_hello_ms, kHelloPeriodMs)) {
        send_hello(s);
        s->last_hello_ms = now;
    }
    if (s->state == 1 || s->state == 2) ready_step(s, now);
    if (s->probe_active) state_drive_probe(s);
    if (s->xfer_active) {
        state_drive_sender(s);
        for (int i = 0; i < kExtraTransferPasses && transfer_open_incomplete(s); ++i) {
            pump_recv(s);
            state_drive_sender(s);
        }
        if (transfer_open_incomplete(s)) pump_recv(s);
    }
    if (s->state == 3 && (s->resync_pending || s->inputs_paused) && elapsed(now, s->last_hello_ms, kKeepAliveMs)) {
        send_hello(s);
        s->last_hello_ms = now;
    }
    send_input_bundle(s);
    if (s->state == 3 && s->delay_change_pending &&
        !(s->last_delay_sync_ms != 0 && now - s->last_delay_sync_ms < kDelaySyncPeriodMs)) {
        uint8_t frame[kONetMaxDatagram];
        const int32_t n = onet_proto_encode_delay_sync(frame, sizeof frame, s->magic, s->session_word,
                                                       s->pending_delay, s->pending_delay_frame);
        if (n > 0) {
            send(s, frame, n);
            s->last_delay_sync_ms = now;
        }
    }
}

void onet_session_send_bye(ONetSession* s)
{
    if (s) send_bye(s);
}

void onet_session_get_stats(ONetSession* s, ONetSessionStats* st)
{
    if (!st) return;
    memset(st, 0, sizeof *st);
    if (!s) return;
    const uint64_t now = now_ms(s);
    st->sim_tick = s->current_frame;
    st->delay = s->delay;
    st->slot = s->local_slot;
    st->slot_count = s->slot_count;
    st->running = s->state == 3;
    st->peer_gone = s->peer_gone;
    st->peer_rx_age_ms = s->last_rx_ms ? now - s->last_rx_ms : 0;
    st->stall = s->stall_reason;
    st->consec_stalls = s->consec_stalls;
    st->admit_ok = s->admit_ok;
    st->stall_streaks = s->stall_streaks;
    st->stall_ms = s->stall_ms;
    st->stall_max_ms = s->stall_max_ms;
    if (s->stall_start_ms && s->stall_reason) {
        st->stall_ms = uint32_t(now - s->stall_start_ms);
        if (st->stall_ms > st->stall_max_ms) st->stall_max_ms = st->stall_ms;
    }
    st->desync = s->hash_mismatch.flag;
    st->desync_tick = s->hash_mismatch.frame;
    st->desync_local_hash = s->hash_mismatch.local_hash;
    st->desync_remote_hash = s->hash_mismatch.remote_hash;

    bool any_remote = false;
    uint32_t wire = 0;
    for (uint32_t slot = 0; slot < s->slot_count && slot < kONetMaxSlots; ++slot) {
        if (slot == s->local_slot || !slot_takes_part(s, slot)) continue;
        any_remote = true;
        for (const ONetInputFrame& f : s->remote_inputs[slot])
            if (f.present && f.frame > wire) wire = f.frame;
    }
    if (any_remote) {
        st->remote_wire = wire;
        st->remote_lead = int32_t(wire - st->sim_tick);
    }

    if (!s->ice) {
        snprintf(st->ice_path, sizeof st->ice_path, "lan");
    } else {
        if (g_onet_ice_ops) {
            ONetIceFacts facts{};
            g_onet_ice_ops->facts(s->ice, &facts);
            st->ice_state = facts.state;
            g_onet_ice_ops->selected_info(s->ice, st->ice_path, sizeof st->ice_path, st->ice_local,
                                          sizeof st->ice_local, st->ice_remote, sizeof st->ice_remote);
        }
        if (st->ice_state != 3 && st->ice_state != kIceCompleted) {
            if (st->ice_state == kIceFailed)
                snprintf(st->ice_path, sizeof st->ice_path, "failed");
            else if (st->ice_path[0] == '\0')
                snprintf(st->ice_path, sizeof st->ice_path, "pending");
        }
    }

    if (s->xfer_active) {
        st->state_busy = 1;
        st->state_op = s->xfer_op;
        st->state_sending = s->xfer_sender;
        st->state_size = s->xfer_size;
        st->state_done = s->xfer_sender ? s->xfer_acked : s->xfer_received;
    } else if (s->probe_active) {
        st->state_busy = 1;
        st->state_op = s->probe_op;
    }
    st->pkts_rx = s->rx_frames;
    st->input_sends = s->input_sends;
}
