// Jumps to guest addresses without compiled code: the trampoline shapes are
// followed to where they lead, the sentinel and the "nothing to run" targets
// leave the pc field as compiled code expects, unresolved targets are
// recorded (and by default stop the run with psx_crash.txt and the run
// report), and misaligned targets always stop it. Every test runs in a
// temporary working directory, where the stop paths write their files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "runtime/core/interp/call_contract.h"
#include "runtime/core/interp/dirty_ram.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/psx_core.h"
#include "tests/runtime/core/guest/interp_harness.h"

namespace {

using namespace interp_asm;
namespace fs = std::filesystem;

constexpr uint32_t kV0 = 2, kA0 = 4, kA1 = 5, kT0 = 8, kT1 = 9, kT9 = 25, kRa = 31;
// Load address for the hand-assembled trampolines. The J case uses 0xA0050000 instead, the same
// physical word seen through another segment.
constexpr uint32_t kTramp = 0x80050000u;

constexpr uint32_t j(uint32_t target) { return j_type(0x02, target); }
constexpr uint32_t sll(uint32_t d, uint32_t t, uint32_t sa) { return r_type(0x00, 0, t, d, sa); }

CPUState& cpu()
{
    return g_mini_cpu;
}

// A file that is missing or cannot be opened gives an empty string, so a search for expected text
// then fails in the test instead of throwing.
std::string slurp(const char* path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Changes the working directory of the whole process, so TearDown must put it back before the next
// test. Under gtest's default fork style, the child of EXPECT_EXIT inherits this directory, which
// is how the parent can read the files the child wrote before exiting.
class UnknownDispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        interp_reset_machine();
        interrupts_resync_after_restore();
        // Tests that want another setting call setenv after this reset and before their first
        // dispatch. Unsetting here also stops a value set by an earlier test from carrying over.
        unsetenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH");
        psx_unknown_dispatch_switches_reset();
        // The record ring, the per-address table and their two counters outlive a test, so they
        // are cleared together; the tests compare the counters with absolute values.
        std::memset(s_unknown_ring, 0, sizeof s_unknown_ring);
        std::memset(s_unknown_unique, 0, sizeof s_unknown_unique);
        s_unknown_seq = 0;
        s_unknown_unique_count = 0;
        g_async_rfe_resume_pc = 0;
        // Saved before anything that can fail: gtest runs TearDown even when the ASSERT below
        // leaves SetUp early.
        old_cwd_ = fs::current_path();
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/corvalith_unknown_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::current_path(dir_);
    }
    void TearDown() override
    {
        // Leave the directory before deleting it, so the process is not left in a removed one. The
        // error_code overload keeps a failed cleanup from throwing.
        fs::current_path(old_cwd_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path old_cwd_;
    fs::path dir_;
};

TEST_F(UnknownDispatch, trampolines_are_followed_to_where_they_lead)
{
    // Expected addresses follow from the code words. J takes its top four bits from the target, so
    // 0xA0050000 with 0x00061230 gives 0xA0061230. ADDIU sign-extends: 0x80060000 - 16 =
    // 0x8005FFF0. The first jump table reads 0x80070100 + (2 << 2) = 0x80070108, the third entry.
    // The second reads 0x800700F8 + (1 << 2) + 8 = 0x80070104, the second entry.
    struct Case {
        const char* what;
        uint32_t target;
        std::initializer_list<uint32_t> code;
        uint32_t a0;
        uint32_t expected_pc;
    } const cases[] = {
        {"J keeps the target's own segment", 0xA0050000u, {j(0x00061230u)}, 0, 0xA0061230u},
        {"JR through a register", kTramp, {jr(kT9)}, 0, 0x80051234u},
        {"LUI, ORI, JR", kTramp, {lui(kT0, 0x8005), ori(kT0, kT0, 0x1230), jr(kT0), addiu(kV0, 0, 1)}, 0, 0x80051230u},
        {"LUI, ADDIU with a negative low half, JR",
         kTramp,
         {lui(kT0, 0x8006), addiu(kT0, kT0, -16), jr(kT0)},
         0,
         0x8005FFF0u},
        {"jump table",
         kTramp,
         {lui(kT0, 0x8007), addiu(kT0, kT0, 0x100), sll(kT1, kA0, 2), addu(kT0, kT0, kT1), lw(kT0, 0, kT0), nop(),
          jr(kT0)},
         2,
         0x80003000u},
        {"jump table read from an offset",
         kTramp,
         {lui(kT0, 0x8007), addiu(kT0, kT0, 0xF8), sll(kT1, kA0, 2), addu(kT0, kT0, kT1), lw(kT0, 8, kT0),
          jr(kT0)},
         1,
         0x80002000u},
    };
    for (const Case& c : cases) {
        interp_load_words(0x80070100u, {0x80001000u, 0x80002000u, 0x80003000u});
        interp_load_words(c.target, c.code);
        cpu().gpr[kT9] = 0x80051234u;
        cpu().gpr[kA0] = c.a0;
        // Zeroing both fields keeps one case's result from satisfying the next. The LUI, ORI, JR
        // case has an ADDIU to this register in its delay slot, which would leave 1 here if it
        // ran.
        cpu().gpr[kV0] = 0;
        cpu().pc = 0;
        psx_unknown_dispatch(&cpu(), c.target, c.target & 0x1FFFFFFFu);
        EXPECT_EQ(cpu().pc, c.expected_pc) << c.what;
        EXPECT_EQ(cpu().gpr[kV0], 0u) << c.what << ": the JR's delay slot is not run";
        EXPECT_EQ(s_unknown_seq, 0u) << c.what << ": nothing recorded";
    }
}

TEST_F(UnknownDispatch, a_constant_jump_carries_out_its_delay_slot_constant)
{
    // The jump address is built from register zero by a single ADDIU, and the slot's -2 must
    // arrive sign-extended as 0xFFFFFFFE. Compare the LUI and ORI case above, where the slot's
    // write must not appear.
    interp_load_words(kTramp, {addiu(kT0, 0, 0x7FF0), jr(kT0), addiu(kA1, 0, -2)});
    psx_unknown_dispatch(&cpu(), kTramp, kTramp & 0x1FFFFFFFu);
    EXPECT_EQ(cpu().pc, 0x7FF0u);
    EXPECT_EQ(cpu().gpr[kA1], 0xFFFFFFFEu);
}

TEST_F(UnknownDispatch, targets_that_mean_nothing_to_run_leave_a_zero_pc)
{
    // A J that would lead to 0x80001000 if followed like the trampolines above; the expected zero
    // pc shows that this address is treated differently.
    interp_load_words(0x80000E10u, {j(0x80001000u)});
    for (uint32_t target : {0u, 0x80000E10u}) {
        // Starts nonzero so that the zero checked below has to come from the dispatch itself.
        cpu().pc = 0x1234u;
        psx_unknown_dispatch(&cpu(), target, target & 0x1FFFFFFFu);
        EXPECT_EQ(cpu().pc, 0u) << std::hex << target;
    }
    EXPECT_EQ(s_unknown_seq, 0u);
}

TEST_F(UnknownDispatch, the_sentinel_outside_a_handler_continues_at_the_async_resume_address)
{
    // Compared as a difference, so the test does not depend on the counter's starting value.
    const uint64_t traps = g_sentinel_reach_traps;
    g_async_rfe_resume_pc = 0x80051000u;
    psx_unknown_dispatch(&cpu(), kPsxExceptionSentinel, 0x48u);
    EXPECT_EQ(cpu().pc, 0x80051000u);
    EXPECT_EQ(g_sentinel_reach_traps, traps + 1);
    EXPECT_EQ(g_sentinel_reach_async, 0x80051000u);
}

TEST_F(UnknownDispatch, with_fail_fast_off_unknown_targets_are_recorded_and_counted_once_per_address)
{
    setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 1);
    cpu().gpr[kRa] = 0x80010010u;
    cpu().gpr[kA0] = 4;
    cpu().gpr[kA1] = 5;
    s_frame_count = 9;
    // Two dispatches to one address and one to another: three records in sequence, but two unique
    // entries, the first with a count of 2.
    for (int i = 0; i < 2; ++i) {
        cpu().pc = 0x1234u;
        psx_unknown_dispatch(&cpu(), 0x80055550u, 0x00055550u); // zeros there: no trampoline
        EXPECT_EQ(cpu().pc, 0u);
    }
    psx_unknown_dispatch(&cpu(), 0x80055560u, 0x00055560u);
    // Cleared before the records are read, so the frame number 9 expected below must have been
    // stored at dispatch time.
    s_frame_count = 0;

    EXPECT_EQ(s_unknown_seq, 3u);
    EXPECT_EQ(s_unknown_unique_count, 2u);
    uint64_t count = 0;
    // Searched by physical address, so the test does not rely on which slot an entry lands in.
    for (const UnknownUnique& u : s_unknown_unique) {
        if (u.phys == 0x00055550u) count = u.count;
    }
    EXPECT_EQ(count, 2u);

    CrashTraceUnknownRecord rec;
    crash_trace_unknown_get(&rec, 1);
    EXPECT_EQ(rec.seq, 1u);
    EXPECT_EQ(rec.target, 0x80055550u);
    EXPECT_EQ(rec.phys, 0x00055550u);
    EXPECT_EQ(rec.ra, 0x80010010u);
    EXPECT_EQ(rec.a0, 4u);
    EXPECT_EQ(rec.a1, 5u);
    EXPECT_EQ(rec.frame, 9u);
}

TEST_F(UnknownDispatch, an_unresolved_target_stops_the_run_by_default_naming_the_gap)
{
    cpu().gpr[kRa] = 0x80010010u;
    // The dispatch runs in a child process, so its memory changes are lost here and the checks go
    // through the files it leaves. The empty pattern accepts any stderr output.
    EXPECT_EXIT(psx_unknown_dispatch(&cpu(), 0x80055550u, 0x00055550u), testing::ExitedWithCode(1), "");
    const std::string crash = slurp("psx_crash.txt");
    // rfind with position 0 can match only at the start, making this a prefix test. The three
    // escaped bytes are a UTF-8 em dash.
    EXPECT_EQ(crash.rfind("FAIL-FAST unknown dispatch: addr=0x80055550 phys=0x00055550 ra=0x80010010 a0=0x00000000 "
                          "a1=0x00000000 \xE2\x80\x94 see psx_last_run_report.json\n",
                          0),
              0u)
        << crash;
    EXPECT_NE(crash.find("PSX_FAIL_FAST_UNKNOWN_DISPATCH=0 to survive-and-log instead"), std::string::npos);
    EXPECT_NE(slurp("psx_last_run_report.json").find("\"addr\":\"0x80055550\""), std::string::npos)
        << "the report lists the unknown target";
}

TEST_F(UnknownDispatch, a_misaligned_target_always_stops_the_run_with_a_report)
{
    // Fail-fast is switched off to show that this stop does not depend on it.
    setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 1);
    interp_load_words(0x80060000u, {0x80012346u}); // where the bad pointer came from
    cpu().gpr[kT9] = 0x80012346u;
    EXPECT_EXIT(psx_unknown_dispatch(&cpu(), 0x80012346u, 0x00012346u), testing::ExitedWithCode(1),
                "DISPATCH FATAL: misaligned target 0x80012346");
    const std::string crash = slurp("psx_crash.txt");
    EXPECT_NE(crash.find("  aligned form: 0x80012344\n"), std::string::npos) << crash;
    EXPECT_NE(crash.find("  $t9:          0x80012346\n"), std::string::npos) << crash;
    // The scan covers both the exact value and its aligned form, 0x80012346 with the low two bits
    // cleared. Only the first was planted in RAM, so the second must report no match.
    EXPECT_NE(crash.find("\n  RAM scan for 0x80012346:\n    RAM[0x80060000] = 0x80012346\n"), std::string::npos)
        << crash;
    EXPECT_NE(crash.find("\n  RAM scan for 0x80012344:\n    (not found in 2MB PSX RAM)\n"), std::string::npos)
        << crash;
}

} // namespace
