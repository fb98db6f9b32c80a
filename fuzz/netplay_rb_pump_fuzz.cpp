// The rollback engine's handling of what a peer sends: datagrams reach a
// running session over the callback route, and each step drains them the
// way the session step does (the peer's frame commits, the wire
// reconciliation, the rollback pump) on a moving clock and session tick,
// with the engine bound as the game host binds it over the mini host's
// machine. Afterwards the episode record must still be one the engine could
// have made, and no tick the peer sent may stand far past what this peer has
// seen of the session.
//
// Input: byte 0 chooses the role (bit 0 guest), the phase of an episode the
// peer is already in (bits 1-3, 0 none, 6 and 7 none), whether the snapshot
// ring holds real machine images or bare markers (bit 4), a media-keyframe
// episode (bit 5), a zero-delay scheduler (bit 6) and whether that episode
// is this peer's own (bit 7: it leads, so NACKs concern it). Then records, each a
// tag byte and its fields (u32 little-endian; a field short of input reads
// as 0). Tag bits 0-2 pick the message: 0 RB_SYNC (epoch, load, mismatch,
// target, edge, kind, flags), 1 seal rows (epoch, base, target, row slot,
// first row, count, rows of 8 bytes), 2 RB_BASELINE (epoch, load, core,
// ready, av, aux), 3 RB_POST (epoch, tip, core, av, flag), 4 RB_RESOLVED
// (tick), 5 INPUT (count, then frames of a tick and 8 pad bytes), 6 a raw
// datagram (u16 length, bytes; magic, word and trailer filled in), 7 time
// passing (ms, ticks). Tag bit 3 makes every tick field one byte, read as a
// signed offset from the session's tick, so that the fuzzer meets the
// engine's windows.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/state_fuzz_machine.h"
#include "net/onet/onet.h"
#include "state/netplay/netplay_internal.h"
#include "state/rollback/rollback_engine.h"

namespace {

constexpr uint32_t kMagic = 0x4F4E4554u;
constexpr uint32_t kWord = 0x5EED1234u;
constexpr uint32_t kRingCapacity = 64;
constexpr uint32_t kTableRows = 64;
constexpr uint32_t kStartTick = 200;
constexpr size_t kMaxDatagrams = 8; // queued between two steps

struct Feed {
    uint8_t datagrams[kMaxDatagrams][kONetMaxDatagram];
    size_t lengths[kMaxDatagrams];
    size_t head = 0, count = 0;
    uint64_t now = 100000;
};
Feed g_feed;

double feed_ms(void)
{
    return double(g_feed.now);
}
uint64_t session_clock(void*)
{
    return g_feed.now;
}
uint64_t sched_clock(void*)
{
    return g_feed.now;
}
int send_nowhere(void*, const void*, size_t length)
{
    return int(length);
}
int receive(void*, void* buffer, size_t capacity, size_t* length)
{
    if (g_feed.count == 0) return 1;
    const size_t i = g_feed.head;
    g_feed.head = (g_feed.head + 1) % kMaxDatagrams;
    --g_feed.count;
    *length = g_feed.lengths[i] < capacity ? g_feed.lengths[i] : capacity;
    std::memcpy(buffer, g_feed.datagrams[i], *length);
    return 0;
}

struct Reader {
    const uint8_t* data;
    size_t size, pos;
    bool relative; // tick fields as one signed byte from the session's tick
    uint32_t base;

    uint8_t u8() { return pos < size ? data[pos++] : 0; }
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(u8()) << (8 * i);
        return v;
    }
    uint32_t tick() { return relative ? base + uint32_t(int32_t(int8_t(u8()))) : u32(); }
};

// The engine's binding, as the game host keeps it.
RbeSnapEntry g_entries[kRingCapacity];
RbeSnapRing g_ring;
RbInputRow g_seal_table[kTableRows * kRbSlots];
ONetRbEpisode g_episode;
CPUState* g_cpu = &g_mini_cpu;
uint32_t g_bios = kFuzzBios, g_entry = kFuzzEntry, g_local = 0;
int32_t g_slots = 2, g_window = 12, g_delay = 2;
ONetSession* g_session;

// A machine image of the mini host, made once: the ring's real snapshots
// are copies of it.
BootStateWriter g_image;

bool fetch_contract_row(void* user, uint32_t slot, uint32_t tick, RbInputRow* out)
{
    const auto* contract = static_cast<const RbInputContract*>(user);
    const RbInputRow& row = contract->rows[slot][tick % kRbWindowTicks];
    if (!row.valid || row.tick != tick) return false;
    *out = row;
    return true;
}

void queue(const uint8_t* bytes, int32_t length)
{
    if (length <= 0 || g_feed.count == kMaxDatagrams) return;
    const size_t i = (g_feed.head + g_feed.count) % kMaxDatagrams;
    std::memcpy(g_feed.datagrams[i], bytes, size_t(length));
    g_feed.lengths[i] = size_t(length);
    ++g_feed.count;
}

// One session step of the rollback road: transport, the peer's commits,
// the wire reconciliation, the pump.
void step(void)
{
    onet_session_pump(g_session);
    state_netplay::np_drain_peer_frame_commits();
    state_netplay::np_rollback_reconcile_wire();
    psx_netplay_rb_pump();
}

void fill_ring(bool images)
{
    for (uint32_t t = kStartTick - 60; t <= kStartTick; t += 4) {
        const uint64_t size = images ? g_image.len : 1;
        void* copy = std::malloc(size);
        if (images) std::memcpy(copy, g_image.buf, size);
        if (!rbe_snap_ring_store(&g_ring, t, copy, size)) std::free(copy);
    }
}

void setup(uint8_t config)
{
    state_netplay::netplay_reset();
    state_rollback::rollback_reset();
    g_state_services.mono_ms = feed_ms;
    g_feed = Feed{};
    for (RbeSnapEntry& e : g_entries) std::free(e.data);
    std::memset(g_entries, 0, sizeof g_entries);
    g_ring = RbeSnapRing{g_entries, kRingCapacity, 0, 0};
    std::memset(g_seal_table, 0, sizeof g_seal_table);

    g_local = config & 1;
    auto* s = g_session;
    std::memset(s, 0, sizeof *s);
    s->local_slot = uint8_t(g_local);
    s->slot_count = 2;
    s->delay = s->input_delay = 2;
    s->prediction = 4;
    s->magic = kMagic;
    s->session_word = kWord;
    s->start_authority = g_local == 0;
    s->peer_filter = -1;
    s->state = 3;
    s->current_frame = kStartTick;
    s->clock_fn = session_clock;
    s->transport.kind = 2;
    s->transport.sock = -1;
    s->transport.send_cb = send_nowhere;
    s->transport.recv_cb = receive;

    g_np.session = s;
    g_np.active = 1;
    g_np.rollback = 1;
    g_np.local_slot = g_local;
    g_np.slot_count = 2;
    g_np.contract.slot_count = 2;
    g_sb.input_delay = &g_delay;
    g_sb.clock_ms = sched_clock;
    state_netplay::s_real_delay_mode = (config & 0x40) ? 0 : 1;
    state_netplay::s_hc_silent = 1;
    state_netplay::g_ts_enabled = 1;
    // The last 64 ticks of the peer predicted, ours known.
    for (uint32_t t = kStartTick - 63; t <= kStartTick; ++t) {
        for (uint32_t slot = 0; slot < 2; ++slot) {
            RbInputRow& r = g_np.contract.rows[slot][t % kRbWindowTicks];
            r = RbInputRow{};
            r.tick = t;
            r.buttons = uint16_t(0xFFFF ^ (t & 0x30));
            r.valid = 1;
            r.predicted = slot != g_local;
        }
    }
    fill_ring(config & 0x10);

    g_episode = ONetRbEpisode{};
    g_episode.local_slot = g_local;
    g_episode.row_capacity = kTableRows;
    g_episode.slot_count = 2;
    g_episode.tip_hold_frames = 6;
    g_episode.invent_slack = 2;
    g_episode.light_span_max = 16;
    g_episode.fetch_user = &g_np.contract;
    g_episode.fetch_row = fetch_contract_row;
    g_episode.edge_slot = -1;
    g_episode.seal_rows = g_seal_table;
    const RbBinding b{&g_np.session, &g_cpu, &g_np.contract, &g_np.hash_confirm, &g_bios, &g_entry, &g_slots,
                      &g_local, &g_window, nullptr, nullptr};
    psx_netplay_rb_bind(&b, &g_ring, &g_episode);

    const int phase = (config >> 1) & 7;
    if (phase >= kRbPhaseSeal && phase <= kRbPhaseTipHold) {
        // An episode from a held snapshot to near the session's tick, the
        // peer's (this one follows) or this peer's own.
        const bool own = (config & 0x80) != 0;
        const uint32_t epoch = (5u << 3) | (own ? g_local : 1 - g_local);
        const RbBeginRecord begin{epoch, kStartTick - 11, kStartTick - 12, kStartTick - 2, int32_t(1 - g_local),
                                  uint8_t(own ? 1 : 0), uint8_t(own ? 0 : 1), 0, 0};
        onet_rb_begin_episode(&g_episode, &begin);
        onet_rb_seal_inputs(&g_episode, kStartTick - 12, kStartTick - 2);
        g_episode.phase = phase;
    }
    state_rollback::g_media_kf_episode = (config & 0x20) ? 1 : 0;
}

void message(Reader& in, uint8_t kind)
{
    uint8_t frame[kONetMaxDatagram];
    const uint8_t peer = uint8_t(1 - g_local);
    int32_t n = -1;
    switch (kind) {
    case 0: {
        const uint32_t epoch = in.u32(), load = in.tick(), mismatch = in.tick(), target = in.tick();
        const uint8_t edge = in.u8(), sync_kind = in.u8(), flags = in.u8();
        n = onet_proto_encode_rb_sync(frame, sizeof frame, kMagic, kWord, peer, epoch, mismatch, load, target, edge,
                                      sync_kind, flags);
        break;
    }
    case 1: {
        const uint32_t epoch = in.u32(), base = in.tick(), target = in.tick();
        const uint8_t row_slot = in.u8();
        const uint32_t first = in.u8();
        const uint16_t count = uint16_t(in.u8() % (kONetMaxSealRows + 1));
        uint8_t rows[kONetMaxSealRows * 8] = {};
        for (size_t i = 0; i < size_t(count) * 8; ++i) rows[i] = in.u8();
        n = onet_proto_encode_rb_seal_rows(frame, sizeof frame, kMagic, kWord, peer, epoch, base, target, row_slot,
                                           first, rows, count);
        break;
    }
    case 2: {
        const uint32_t epoch = in.u32(), load = in.tick(), core = in.u32(), ready = in.u8(), av = in.u32(),
                       aux = in.u32();
        n = onet_proto_encode_rb_baseline(frame, sizeof frame, kMagic, kWord, peer, epoch, load, core, ready, av, aux);
        break;
    }
    case 3: {
        const uint32_t epoch = in.u32(), tip = in.tick(), core = in.u32(), av = in.u32();
        const int32_t flag = in.u8();
        n = onet_proto_encode_rb_post(frame, sizeof frame, kMagic, kWord, peer, epoch, tip, core, av, flag);
        break;
    }
    case 4: n = onet_proto_encode_rb_resolved(frame, sizeof frame, kMagic, kWord, peer, in.tick()); break;
    case 5: {
        ONetInputFrame entries[8] = {};
        const uint32_t count = 1 + in.u8() % 8;
        for (uint32_t i = 0; i < count; ++i) {
            entries[i].frame = in.tick();
            entries[i].length = 8;
            for (int b = 0; b < 8; ++b) entries[i].data[b] = in.u8();
            entries[i].present = 1;
        }
        n = onet_proto_encode_input(frame, sizeof frame, kMagic, kWord, peer, 0, g_session->current_frame, entries,
                                    count);
        break;
    }
    case 6: {
        size_t length = (in.u8() | size_t(in.u8()) << 8) % (kONetMaxDatagram + 1);
        if (length > in.size - in.pos) length = in.size - in.pos;
        std::memcpy(frame, in.data + in.pos, length);
        in.pos += length;
        if (length >= 14) {
            std::memcpy(frame, &kMagic, 4);
            std::memcpy(frame + 6, &kWord, 4);
            const uint32_t trailer = onet_fnv1a(frame, length - 4);
            std::memcpy(frame + length - 4, &trailer, 4);
        }
        n = int32_t(length);
        break;
    }
    default: {
        g_feed.now += in.u8();
        g_session->current_frame += in.u8() % 8;
        break;
    }
    }
    queue(frame, n);
}

// The furthest this peer has seen of the session in this input: its tick
// and its newest snapshot.
uint32_t g_seen_high = 0;

void note_seen(void)
{
    g_seen_high = std::max({g_seen_high, g_session->current_frame, rbe_snap_ring_newest_tick(&g_ring)});
}

void check_episode(void)
{
    // A peer's COMMIT and a NACK's floor count only up to a window past its
    // input tip, which itself counts only up to a window past the live tick.
    const uint64_t reach = uint64_t(g_seen_high) + 2 * kRbWindowTicks;
    if (state_rollback::g_peer_commit_tick > reach || state_rollback::g_peer_nack_floor > reach) __builtin_trap();
    const ONetRbEpisode& e = g_episode;
    if (e.phase < kRbPhaseLive || e.phase > kRbPhaseTipHold) __builtin_trap();
    if (e.sealed_count > e.row_capacity) __builtin_trap();
    // Rows handed to the replay are never guesses.
    if (e.phase != kRbPhaseLive && e.sealed) {
        for (uint32_t r = 0; r < e.sealed_count; ++r) {
            for (uint32_t slot = 0; slot < kRbSlots; ++slot) {
                const RbInputRow& row = e.seal_rows[r * kRbSlots + slot];
                if (((e.sealed_mask[slot] >> r) & 1u) && row.valid && row.tick != e.seal_base + r) __builtin_trap();
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_machine_setup();
    g_image.raw = 0;
    if (!boot_state_save_to(&g_image, &g_mini_cpu, kFuzzBios, kFuzzEntry)) std::abort();
    g_session = static_cast<ONetSession*>(std::calloc(1, sizeof(ONetSession)));
    // The engine narrates every step on standard error; a run of millions of
    // steps would spend its time writing. Crash reports bypass stdio.
    if (FILE* quiet = std::fopen("/dev/null", "w")) stderr = quiet;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    setup(data[0]);
    g_seen_high = 0;
    Reader in{data, size, 1, false, kStartTick};
    while (in.pos < in.size) {
        const uint8_t tag = in.u8();
        in.relative = (tag & 8) != 0;
        in.base = g_session->current_frame;
        message(in, tag & 7);
        note_seen();
        step();
        note_seen();
        check_episode();
        g_feed.now += 5;
    }
    for (int i = 0; i < 4; ++i) {
        g_feed.now += 1000;
        step();
        note_seen();
        check_episode();
    }
    psx_netplay_rb_unbind();
    onet_session_state_finish(g_session, 1); // a transfer the peer began owns a buffer
    return 0;
}
