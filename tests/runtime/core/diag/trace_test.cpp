// Execution traces and the game-start mark: the parity trace records nothing
// until armed and watches whole words, the load/store shadow refuses a replay
// of an overflowed recording, and the game-start mark fires once, only when
// an entry address is set, with its one-time actions.
#include "tests/runtime/core/overlay/overlay_fixture.h"

#include "runtime/core/hle_bios.h"
#include "runtime/core/machine_links.h"
#include "tests/support/pending_stubs.h"

namespace overlay_test {
namespace {

// Walks three diagnostics through their states in order and checks after each step what was
// recorded or changed. The parity trace goes from unarmed to armed to frozen, the load/store
// shadow from recording to a refused and then an accepted replay, and the game-start mark from no
// entry address to fired. Each keeps its state in globals between calls, so the order of the steps
// within a test matters.
class Traces : public OverlayTest {};

// Memory reader handed to parity_trace_record. The CPU argument goes unused because a bus read
// needs only the address.
uint32_t read_guest(CPUState*, uint32_t address)
{
    return psx_read_word(address);
}

TEST_F(Traces, the_parity_trace_records_nothing_until_armed)
{
    psx_write_word(0x80001000u, 5);
    parity_trace_record(kParityKindThreadSwitch, 0x80010000u, 0, 0, 0x800C0000u, read_guest, &g_mini_cpu);
    EXPECT_EQ(parity_trace_count(), 0u);
    // Starting at 1 shows that the call really writes the 0 that means no writer was noted.
    uint32_t pc = 1;
    parity_trace_watch_last(0, &pc, nullptr, nullptr, nullptr);
    EXPECT_EQ(pc, 0u);

    const uint32_t watch[] = {0x80001000u};
    parity_trace_arm(0, 0x800C00C0u, watch, 1);
    // The writer noted for a watched word comes from this global, so it has to be set before the
    // store.
    g_debug_last_store_pc = 0x80012340u;
    psx_write_word(0x80001000u, 6);
    parity_trace_record(kParityKindThreadSwitch, 0x80010000u, 1, 2, 0x800C0000u, read_guest, &g_mini_cpu);
    ASSERT_EQ(parity_trace_count(), 1u);
    const ParityTraceRecord* r = parity_trace_get(0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->kind, kParityKindThreadSwitch);
    EXPECT_EQ(r->watch_value[0], 6u);
    EXPECT_EQ(r->watch_pc[0], 0x80012340u);
    // Switching in the trigger thread freezes the trace.
    parity_trace_record(kParityKindThreadSwitch, 0x80010000u, 1, 2, 0x800C00C0u, read_guest, &g_mini_cpu);
    // The triggering switch is itself kept, as record 1 with its own kind; the switch after it
    // adds nothing, so the count stays at 2.
    EXPECT_EQ(parity_trace_get(1)->kind, kParityKindTrigger);
    EXPECT_EQ(parity_trace_frozen(), 1);
    parity_trace_record(kParityKindThreadSwitch, 0x80010000u, 1, 2, 0x800C0000u, read_guest, &g_mini_cpu);
    EXPECT_EQ(parity_trace_count(), 2u);
}

TEST_F(Traces, a_watched_word_sees_writes_that_overlap_it_and_no_others)
{
    const uint32_t w = 0x80001000u;
    const uint32_t watch[] = {w};
    parity_trace_arm(0, 0, watch, 1);
    // The watched word covers w to w + 3. Two bytes at w - 1 reach w and are seen; four bytes at w
    // - 4 end at w - 1 and are not. A length of 0 inside the word still counts as a write.
    struct Case {
        uint32_t address, length;
        bool seen;
    } const cases[] = {{w + 3, 1, true}, {w + 4, 1, false}, {w - 1, 2, true}, {w - 4, 4, false}, {w + 2, 0, true}};
    uint32_t writer = 0x80020000u;
    for (const Case& c : cases) {
        uint32_t pc = 0;
        parity_trace_watch_last(0, &pc, nullptr, nullptr, nullptr);
        // A fresh writer address per row tells the outcomes apart: a missed write leaves the last
        // writer as it was read just before.
        parity_trace_note_write(c.address, c.length, ++writer);
        uint32_t after = 0;
        parity_trace_watch_last(0, &after, nullptr, nullptr, nullptr);
        EXPECT_EQ(after, c.seen ? writer : pc) << std::hex << c.address << " +" << c.length;
    }
}

TEST_F(Traces, a_replay_of_an_overflowed_recording_is_refused)
{
    ASSERT_EQ(ls_shadow_record_begin(), 1);
    EXPECT_EQ(g_ls_mode, 1);
    EXPECT_EQ(ls_shadow_record_begin(), 0) << "one owner at a time";
    EXPECT_EQ(ls_shadow_replay_begin(), 0);
    // Setting the flag by hand avoids filling the recording. It survives the end of the recording,
    // and that is what makes the next replay_begin return 0.
    s_ls_overflow = 1;
    ls_shadow_record_end();
    EXPECT_EQ(g_ls_mode, 0);
    EXPECT_EQ(ls_shadow_replay_begin(), 0);
    EXPECT_EQ(g_ls_mode, 0);
    EXPECT_EQ(g_ls_replay_active, 0);
    // With only the flag cleared the same call succeeds, so the overflow was the sole obstacle.
    s_ls_overflow = 0;
    ASSERT_EQ(ls_shadow_replay_begin(), 1);
    EXPECT_EQ(g_ls_mode, 2);
    EXPECT_EQ(g_ls_replay_active, 1);
    ls_shadow_replay_end();
    EXPECT_EQ(g_ls_replay_active, 0);
}

TEST_F(Traces, the_game_start_mark_fires_once_and_never_without_an_entry_address)
{
    const uint32_t entry = 0x80010000u;
    const fs::path capture = root_ / "boot.state";
    // The two divisors start unequal so that the mark's copy of 3 into the disc divisor is
    // visible.
    g_game_divisor = 3;
    g_disc_speed_divisor = 1;
    ram[5] = 0x77;
    dirty_ram_bitmap[0] = 0xFFFF0000u; // pages 16-31 dirty (static text)
    ASSERT_EQ(fntrace_set_boot_capture(capture.c_str(), 0x1234u), 1);

    fntrace_maybe_mark_game_started(&g_mini_cpu, entry);
    EXPECT_EQ(s_game_started, 0) << "no entry address";
    overlay_capture_set_store((root_ / "c.json").c_str());
    overlay_capture_on_dma(0x1000, 4, ram);
    EXPECT_EQ(overlay_capture_armed(), 0) << "capture stays unarmed";

    fntrace_set_game_entry(entry);
    // Four bytes past the entry is no match; only the segment bits may differ.
    fntrace_maybe_mark_game_started(&g_mini_cpu, 0x80010004u);
    EXPECT_EQ(s_game_started, 0);
    fntrace_maybe_mark_game_started(&g_mini_cpu, 0xA0010000u); // the entry in another segment
    EXPECT_EQ(s_game_started, 1);
    EXPECT_EQ(ram[5], 0) << "the first 16 bytes are zeroed";
    EXPECT_EQ(dirty_ram_bitmap[0], 0u) << "the static text is clean from here on";
    EXPECT_EQ(g_disc_speed_divisor, 3);
    EXPECT_TRUE(fs::exists(capture));
    EXPECT_EQ(stub_count("boot_state_save"), 1);
    // The same call that left capture unarmed before the mark now arms it.
    overlay_capture_on_dma(0x1000, 4, ram);
    EXPECT_EQ(overlay_capture_armed(), 1);

    // Undoing both effects of the first mark, the cleared byte and the saved file, would expose a
    // second firing.
    ram[5] = 0x77;
    fs::remove(capture);
    fntrace_maybe_mark_game_started(&g_mini_cpu, entry);
    EXPECT_EQ(ram[5], 0x77) << "once per process";
    EXPECT_FALSE(fs::exists(capture));
    g_game_divisor = 1;
    g_disc_speed_divisor = 1;
}

} // namespace
} // namespace overlay_test
