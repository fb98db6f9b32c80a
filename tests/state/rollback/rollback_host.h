// The stand-in host of the rollback engine's tests: what the session start
// and the game host hand the engine (the binding, the snapshot ring, the
// episode record with a 64-row seal table and its fetch_row, the input
// contract table, the hash-confirm window, the snapshot requester, the
// replay callbacks), over the mini game host's machine and the state
// fixture, and the game host's duties during an episode: the received
// baselines handed to the engine as the pump would, the replay driven tick
// by tick into verification, and the local side of the hash-confirm window.
// A resume is a long jump into the mini host's run loop. The session is a
// plain record in the RUNNING state without a route unless a test gives it
// one (a mailbox or a loopback pair from tests/net/net_fixtures.h).
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/onet/onet.h"
#include "runtime/core/exceptions.h"
#include "runtime/devices/devices.h"
#include "runtime/gpu/gpu_front.h"
#include "state/rollback/rollback_engine.h"
#include "tests/net/net_fixtures.h"
#include "tests/state/state_fixture.h"

namespace rollback_test {

using namespace state_test;
using namespace state_rollback;

constexpr uint32_t kRingCapacity = 64;
constexpr uint32_t kTableRows = 64;

// fetch_row over the contract table: the row of a slot and tick when it
// holds that tick.
inline bool fetch_contract_row(void* user, uint32_t slot, uint32_t tick, RbInputRow* out)
{
    const auto* contract = static_cast<const RbInputContract*>(user);
    const RbInputRow& row = contract->rows[slot][tick % kRbWindowTicks];
    if (!row.valid || row.tick != tick) return false;
    *out = row;
    return true;
}

// What the replay applied: the ticks begun and the rows of each.
struct ReplayCall {
    uint32_t slot, tick;
    uint16_t buttons;
    int8_t axis_x, axis_y;
    uint8_t analog;
};
inline std::vector<uint32_t> g_replay_ticks;
inline std::vector<ReplayCall> g_replay_rows;
inline void record_replay_tick(uint32_t tick)
{
    g_replay_ticks.push_back(tick);
}
inline void record_replay_row(uint32_t slot, uint32_t tick, uint16_t buttons, int8_t axis_x, int8_t axis_y,
                              uint8_t analog)
{
    g_replay_rows.push_back(ReplayCall{slot, tick, buttons, axis_x, axis_y, analog});
}

// Lines the engine wrote to standard error while a capture ran.
inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

inline int count_containing(const std::string& text, const std::string& needle)
{
    int n = 0;
    for (const std::string& line : lines_of(text)) n += line.find(needle) != std::string::npos;
    return n;
}

class RollbackTest : public StateTest {
protected:
    RbeSnapEntry entries[kRingCapacity]{};
    RbeSnapRing ring{};
    ONetSession* own_session = nullptr;
    ONetSession* session = nullptr; // what the binding's session reference reads
    CPUState* cpu = &g_mini_cpu;
    RbInputContract contract{};
    RbeHashConfirm hc{};
    uint32_t bios = kBios;
    uint32_t entry = kEntry;
    int32_t slot_count = 2;
    uint32_t local_slot = 0;
    int32_t window = 12;
    RbInputRow seal_table[kTableRows * kRbSlots]{};
    ONetRbEpisode episode{};

    void SetUp() override
    {
        StateTest::SetUp();
        for (const char* v : kSwitches) unsetenv(v);
        rollback_reset();
        g_state_services.mono_ms = fake_ms;
        display_depth = 0;
        xa_stream_active = 0;
        reading = 0;
        mdec_last_color_decode_cycle = -1000; // no colour decode yet
        g_replay_ticks.clear();
        g_replay_rows.clear();
        own_session = static_cast<ONetSession*>(std::calloc(1, sizeof(ONetSession)));
        own_session->slot_count = 2;
        own_session->state = 3;
        own_session->transport.sock = -1;
        session = own_session;
        ring = RbeSnapRing{entries, kRingCapacity, 0, 0};
        bind(0);
    }

    void TearDown() override
    {
        psx_netplay_rb_unbind();
        rollback_reset();
        for (RbeSnapEntry& e : entries) std::free(e.data);
        std::free(own_session);
        for (const char* v : kSwitches) unsetenv(v);
        StateTest::TearDown();
    }

    // The session start: binding, ring and a Live episode record for slot.
    void bind(uint32_t slot, uint32_t row_capacity = kTableRows)
    {
        local_slot = slot;
        session->local_slot = uint8_t(slot);
        contract.slot_count = slot_count;
        episode = ONetRbEpisode{};
        episode.local_slot = slot;
        episode.row_capacity = row_capacity;
        episode.slot_count = slot_count;
        episode.light_span_max = 16;
        episode.fetch_user = &contract;
        episode.fetch_row = fetch_contract_row;
        episode.edge_slot = -1;
        episode.seal_rows = seal_table;
        const RbBinding b{&session, &cpu, &contract, &hc, &bios, &entry, &slot_count, &local_slot, &window,
                          record_replay_tick, record_replay_row};
        psx_netplay_rb_bind(&b, &ring, &episode);
    }

    // An empty snapshot ring.
    void clear_ring()
    {
        for (RbeSnapEntry& e : entries) std::free(e.data);
        std::memset(entries, 0, sizeof entries);
        ring = RbeSnapRing{entries, kRingCapacity, 0, 0};
    }

    // The session's frames go to mail, under the test fixtures' session words.
    void route_to(net_test::Mailbox& mail)
    {
        session->magic = net_test::kMagic;
        session->session_word = net_test::kWord;
        mail.attach(session);
    }

    void set_row(uint32_t slot, uint32_t tick, uint16_t buttons, bool predicted = false)
    {
        RbInputRow& r = contract.rows[slot][tick % kRbWindowTicks];
        r = RbInputRow{};
        r.tick = tick;
        r.buttons = buttons;
        r.valid = 1;
        r.predicted = predicted ? 1 : 0;
    }

    // A peer's input of slot for tick as the session received it: an analog
    // pad, its left stick's x offset from centre.
    void receive(uint32_t slot, uint32_t tick, uint16_t buttons, int x = 0)
    {
        ONetInputFrame& f = session->remote_inputs[slot][tick % kONetRingFrames];
        f = ONetInputFrame{};
        f.frame = tick;
        f.length = 8;
        f.data[0] = uint8_t(buttons);
        f.data[1] = uint8_t(buttons >> 8);
        f.data[2] = uint8_t(128 + x);
        f.data[3] = f.data[4] = f.data[5] = 128;
        f.data[6] = 1;
        f.present = 1;
    }

    // A peer's POST of its digests at tip, as the session received it.
    void receive_post(uint32_t epoch, uint32_t tip, uint32_t core = 0x1111, uint32_t av = 0x2222)
    {
        session->post_queue[session->post_head] = ONetPostEntry{epoch, tip, core, av, 1};
        session->post_head = (session->post_head + 1) % 8;
        ++session->post_count;
    }

    // Known inputs of every slot for ticks first..last (peers confirmed).
    void confirm_rows(uint32_t first, uint32_t last)
    {
        for (uint32_t t = first; t <= last; ++t) {
            for (uint32_t s = 0; s < uint32_t(slot_count); ++s) set_row(s, t, uint16_t(0xFFFF ^ (t + s)));
        }
    }

    // A ring entry that only marks the tick as held (its bytes are not an image).
    void hold(uint32_t tick)
    {
        ASSERT_EQ(rbe_snap_ring_store(&ring, tick, std::malloc(1), 1), 1);
    }

    // The live machine saved into the ring at tick, resuming at pc.
    void snapshot(uint32_t tick, uint32_t pc = kResumePc)
    {
        CPUState copy = g_mini_cpu;
        copy.pc = pc;
        ASSERT_EQ(netplay_snap_ring_save(&ring, tick, &copy, kBios, kEntry), 1);
    }

    Bytes ring_image(uint32_t tick)
    {
        uint64_t size = 0;
        const auto* p = static_cast<const uint8_t*>(rbe_snap_ring_peek(&ring, tick, &size));
        return p ? Bytes(p, p + size) : Bytes{};
    }

    // The game host's snapshot requester: a snapshot of the session's tick.
    void request_snapshot()
    {
        g_pending_save_tick = session->current_frame;
        g_pending_save_valid = 1;
    }

    // One check point inside the run loop: the rollback poll, then the
    // deferred resume. Returns the number of resumes (0 or 1).
    int safe_point(uint32_t hint = kResumePc)
    {
        g_sched_escape = PsxSchedEscape{};
        return run_poll(
            [](CPUState* c, uint32_t pc) {
                psx_netplay_rb_poll(c, pc);
                psx_netplay_rb_flush_resume();
            },
            hint);
    }

    // The game host's per-tick live digest: the local side of the window.
    void write_local_digest(uint32_t tick)
    {
        CoreDigestParts core;
        netplay_core_digest_parts(cpu, &core);
        const uint32_t i = tick % kRbWindowTicks;
        hc.local_tick[i] = tick;
        hc.local_hash[i] = core.core;
        hc.local_valid[i] = 1;
    }

    // The peer's digest of a tick, as the wire reconciliation stores it.
    void write_peer_digest(uint32_t tick, uint32_t hash)
    {
        const uint32_t i = tick % kRbWindowTicks;
        hc.peer_tick[i] = tick;
        hc.peer_hash[i] = hash;
        hc.peer_valid[i] = 1;
    }

    // The received baselines go to the engine, as the pump hands them over
    // (a baseline of another epoch is left in the queue).
    void deliver_baselines()
    {
        while (session->baseline_count > 0) {
            const ONetBaselineEntry e = session->baseline_queue[session->baseline_tail];
            session->baseline_tail = (session->baseline_tail + 1) % 8;
            --session->baseline_count;
            if (rb_episode_open() && e.rb_epoch == episode.epoch)
                accept_peer_baseline(e.rb_epoch, e.rb_load, e.rb_digest, e.baseline_ready, e.baseline_av,
                                     e.baseline_aux);
        }
    }

    // The game host's replay: each armed tick is simulated (here: its digest
    // written), the next one armed once its rows are authoritative, and the
    // target verified. Returns the ticks armed.
    uint32_t drive_replay()
    {
        uint32_t armed = 0;
        while (episode.phase == kRbPhaseReplay && g_needs_advance) {
            const uint32_t tick = session->current_frame;
            g_needs_advance = 0;
            write_local_digest(tick);
            ++armed;
            if (tick >= episode.target) {
                enter_verify_at_tip(episode.target);
                break;
            }
            rb_set_sim_tick(tick + 1);
            if (!rb_arm_rows_ready(tick + 1)) break;
            arm_replay_tick(tick + 1);
        }
        return armed;
    }

    static constexpr const char* kSwitches[] = {"PSX_NET_SNAP_INTERVAL", "PSX_NET_SNAP_DENSE",
                                                "PSX_NET_FMV_SNAP_INTERVAL", "PSX_NET_FMV_MEDIA_KF"};
};

} // namespace rollback_test
