// The CPU section and the other fixed state sections of the core (clock,
// interrupts, RAM dirty pages), and the mini host's hook table and run loop.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <vector>

#include "runtime/core/psx_core.h"
#include "tests/support/mini_host.h"
#include "tests/support/pending_stubs.h"

namespace {

// The sections under test live in process-wide globals such as i_stat, dirty_ram_bitmap and
// g_mini_cpu, and one test even unregisters the CPU, so the mini host is reset before each test.
class CpuSectionTest : public ::testing::Test {
protected:
    void SetUp() override { mini_host_reset(); }
};

TEST_F(CpuSectionTest, section_round_trips_all_131_words_and_nothing_else)
{
    CPUState a{};
    uint32_t* words = reinterpret_cast<uint32_t*>(&a);
    // The multiplier is odd, so each word gets a different value modulo 2^32 and two swapped or
    // skipped words cannot go unnoticed.
    for (uint32_t i = 0; i < kCpuSectionWords; ++i) words[i] = 0x9E3779B9u * (i + 1);
    a.muldiv_busy_until = 77;
    std::vector<uint8_t> section(kCpuSectionBytes);
    psx_cpu_snapshot_write(&a, section.data());
    // Little-endian words in field order: word 33 is hi.
    EXPECT_EQ(section[33 * 4], static_cast<uint8_t>(a.hi));
    EXPECT_EQ(section[33 * 4 + 3], static_cast<uint8_t>(a.hi >> 24));

    CPUState b{};
    // These two fields get values before the read so that the checks at the end can tell "left
    // alone" from "overwritten".
    b.read32 = g_mini_cpu.read32;
    b.muldiv_busy_until = 5;
    ASSERT_EQ(psx_cpu_snapshot_read(&b, section.data(), section.size()), 1);
    EXPECT_EQ(std::memcmp(&a, &b, kCpuSectionBytes), 0);
    EXPECT_EQ(b.pc, a.pc);
    EXPECT_EQ(b.lo, a.lo);
    EXPECT_EQ(b.cop0[kCop0Epc], a.cop0[kCop0Epc]);
    EXPECT_EQ(b.cop2_ctrl[31], a.cop2_ctrl[31]);
    EXPECT_EQ(b.read32, g_mini_cpu.read32); // callbacks are not part of it
    EXPECT_EQ(b.muldiv_busy_until, 5u);
}

TEST_F(CpuSectionTest, sections_of_any_other_length_are_refused_without_change)
{
    // One byte longer than a section, so the too-long case still points at real memory. The 0xFF
    // fill would show in gpr[1] if a refused read had copied something.
    std::vector<uint8_t> section(kCpuSectionBytes + 1, 0xFF);
    for (size_t length : {size_t{0}, kCpuSectionBytes - 1, kCpuSectionBytes + 1}) {
        SCOPED_TRACE(length);
        CPUState c{};
        c.gpr[1] = 0x1234;
        EXPECT_EQ(psx_cpu_snapshot_read(&c, section.data(), length), 0);
        EXPECT_EQ(c.gpr[1], 0x1234u);
    }
    CPUState c{};
    EXPECT_EQ(psx_cpu_snapshot_read(&c, nullptr, kCpuSectionBytes), 0);
    EXPECT_EQ(psx_cpu_snapshot_read(nullptr, section.data(), kCpuSectionBytes), 0);
}

TEST_F(CpuSectionTest, interrupt_section_accepts_the_older_form_without_vblank_count)
{
    // 0x85 & 0x05 is nonzero, so an interrupt is pending and the read has to bring IP2 in Cause up
    // to date as well as restore the three values.
    i_stat = 0x85;
    i_mask = 0x05;
    cycles_since_vblank = 1234;
    uint8_t full[kPsxIrqSectionBytes];
    interrupts_snapshot_write(full);
    i_stat = i_mask = cycles_since_vblank = 0;
    ASSERT_EQ(interrupts_snapshot_read(full, sizeof(full)), 1);
    EXPECT_EQ(i_stat, 0x85u);
    EXPECT_EQ(i_mask, 0x05u);
    EXPECT_EQ(cycles_since_vblank, 1234u);
    EXPECT_TRUE(g_mini_cpu.cop0[kCop0Cause] & kCauseIp2);
    // The shorter form carries no count, so the 1234 restored just before must become 0 instead of
    // staying.
    ASSERT_EQ(interrupts_snapshot_read(full, kPsxIrqSectionOldBytes), 1);
    EXPECT_EQ(cycles_since_vblank, 0u);
    EXPECT_EQ(interrupts_snapshot_read(full, 10), 0);
}

TEST_F(CpuSectionTest, dirty_page_section_is_64_bytes)
{
    // Bits in the first and last of the 16 words show that the whole 64 bytes travel, including
    // the top bit of the last word.
    dirty_ram_bitmap[0] = 0x8001u;
    dirty_ram_bitmap[15] = 0x80000000u;
    uint8_t out[kPsxDirtySectionBytes];
    dirty_ram_snapshot_write(out);
    std::memset(dirty_ram_bitmap, 0, sizeof(dirty_ram_bitmap));
    EXPECT_EQ(dirty_ram_snapshot_read(out, 63), 0);
    EXPECT_EQ(dirty_ram_bitmap[0], 0u);
    ASSERT_EQ(dirty_ram_snapshot_read(out, 64), 1);
    EXPECT_EQ(dirty_ram_bitmap[0], 0x8001u);
    EXPECT_EQ(dirty_ram_bitmap[15], 0x80000000u);
}

TEST_F(CpuSectionTest, registration_points_cause_and_sr_at_the_hosts_context)
{
    i_stat = 4;
    i_mask = 4;
    psx_irq_raise(9, 0);
    EXPECT_TRUE(g_mini_cpu.cop0[kCop0Cause] & kCauseIp2);
    EXPECT_EQ(debug_cpu_ptr, &g_mini_cpu);
    psx_host_register_cpu(nullptr);
    // With i_stat cleared, a raise that still reached g_mini_cpu would find 0x200 & 4 == 0 and
    // drop IP2. The bit staying set proves the old context is no longer written.
    i_stat = 0;
    psx_irq_raise(9, 0); // unregistered: nothing to update, nothing fails
    EXPECT_TRUE(g_mini_cpu.cop0[kCop0Cause] & kCauseIp2);
    EXPECT_EQ(sr_ptr, nullptr);
}

TEST_F(CpuSectionTest, raising_a_masked_interrupt_leaves_cause_clear)
{
    i_mask = 1u << 9;
    psx_irq_raise(9, 0);
    EXPECT_TRUE(g_mini_cpu.cop0[kCop0Cause] & kCauseIp2);
    i_stat = 0;
    i_mask = 0;
    // The request is still latched in i_stat although the mask keeps it out of Cause.
    psx_irq_raise(9, 0);
    EXPECT_FALSE(g_mini_cpu.cop0[kCop0Cause] & kCauseIp2);
    EXPECT_EQ(i_stat, 1u << 9);
}

TEST_F(CpuSectionTest, mini_host_hook_slots_run_scripts_and_can_be_absent)
{
    uint32_t seen = 0;
    g_mini_run_script = [&](CPUState* ctx, uint32_t pc) {
        seen = pc;
        ctx->gpr[2] = 7;
    };
    ASSERT_NE(psx_bios_active, nullptr);
    psx_bios_active->run(&g_mini_cpu, 0x80001000u);
    EXPECT_EQ(seen, 0x80001000u);
    EXPECT_EQ(g_mini_cpu.gpr[2], 7u);
    // A stale nonzero pc, so that the 0 afterwards must come from the call.
    g_mini_cpu.pc = 0x1234;
    psx_bios_active->call(&g_mini_cpu, 0x80002000u, 0x80003000u);
    EXPECT_EQ(g_mini_cpu.pc, 0u); // a normal return
    EXPECT_EQ(g_mini_call_calls, 1);
    mini_host_set_hooks_installed(false);
    EXPECT_EQ(psx_bios_active, nullptr);
}

// Static storage keeps its value across the longjmp; a plain local of the function that called
// setjmp could be indeterminate after the jump.
int s_steps = 0;

// Nonzero asks for another step and 0 ends the loop: step 1 returns 1, step 2 jumps without
// returning, step 3 returns 1 and step 4 returns 0.
int jumping_step(void*)
{
    ++s_steps;
    if (s_steps == 2) longjmp(g_scheduler_jmpbuf, 1); // a thread switch back to the run loop
    return s_steps < 4;
}

TEST_F(CpuSectionTest, run_loop_takes_jumps_to_the_scheduler_buffer)
{
    s_steps = 0;
    EXPECT_EQ(mini_host_run_loop(jumping_step, nullptr, 10), 1);
    EXPECT_EQ(s_steps, 4);
}

} // namespace
