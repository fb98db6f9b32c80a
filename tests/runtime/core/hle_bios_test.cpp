// The BIOS traps over a small kernel laid out in guest RAM by the mini host:
// the critical-section calls, syscalls handed to the BIOS vector, ChangeThread
// under the HLE scheduler (long jump to the host's run loop) and on host
// fibers, the scheduler choice, the resume after a state load, and the fatal
// stops with their psx_crash.txt line. Every test runs in a temporary working
// directory, where the fatal stops leave their files.
//
// Steps that long-jump to the run loop are plain functions over globals: the
// jump skips their frames.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "runtime/core/bus.h"
#include "runtime/core/diag/event_ring.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/hle_bios.h"
#include "runtime/core/timing/irq.h"
#include "tests/support/mini_host.h"

namespace fs = std::filesystem;

namespace {

// The kernel: a TCB array, and a process control block whose first word names
// the current TCB.
constexpr uint32_t kTcbArray = 0x800A0000u;
constexpr uint32_t kTcbCount = 40;
constexpr uint32_t kProcessBlock = 0x800B0000u;
constexpr uint32_t kInUse = 0x4000u;
constexpr uint32_t kFree = 0x1000u;
constexpr uint32_t kSyscallPc = 0x80012000u;

uint32_t tcb(uint32_t i)
{
    return kTcbArray + i * 192u;
}

uint32_t peek(uint32_t address)
{
    return psx_read_word(address);
}

void poke(uint32_t address, uint32_t value)
{
    psx_write_word(address, value);
}

uint32_t current_tcb()
{
    return peek(peek(0x108));
}

std::string read_file(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Puts ChangeThread's arguments and the SYSCALL's address into the context.
void arm_change_thread(uint32_t target)
{
    g_mini_cpu.gpr[4] = kPsxSysChangeThread;
    g_mini_cpu.gpr[5] = target;
    g_mini_cpu.pc = kSyscallPc;
}

class HleBios : public ::testing::Test {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "fast"); // the child must inherit the working directory
        // A second set-up without a tear-down would leave the first folder
        // behind and take it for the folder to return to.
        ASSERT_TRUE(dir_.empty()) << "set up twice: tear the fixture down first";
        old_cwd_ = fs::current_path();
        char tmpl[] = "/tmp/corvalith-hle-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::current_path(dir_);
        unsetenv("PSX_HLE_SCHEDULER");
        unsetenv("PSX_FIBER_STACK_KB");
        mini_host_reset();
        psx_hle_reset();
        s_hle_sched_default = 1;
        s_in_shadow = 0;
        s_shadow_cand = nullptr;
        s_shadow_scheduler_bail = 0;
        g_psx_call_bail = 0;
        in_exception = 0;
        poke(0x110, kTcbArray);
        poke(0x114, kTcbCount * 192u);
        poke(0x108, kProcessBlock);
        for (uint32_t i = 0; i < kTcbCount; ++i) poke(tcb(i), kFree);
    }
    void TearDown() override
    {
        psx_hle_reset();
        ds_recorder_disarm();
        s_in_shadow = 0;
        s_shadow_cand = nullptr;
        unsetenv("PSX_HLE_SCHEDULER");
        unsetenv("PSX_FIBER_STACK_KB");
        fs::current_path(old_cwd_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
        dir_.clear();
    }

    static void use_fibers()
    {
        s_hle_sched_default = 0;
        s_hle_sched_mode = -1;
    }

    // Thread i in use, with register n holding 0x1000 * i + n, hi/lo marked,
    // SR as pushed by an exception entry from IEc = 1, and a resume address.
    static void open_thread(uint32_t i, uint32_t resume)
    {
        const uint32_t t = tcb(i);
        poke(t, kInUse);
        for (uint32_t n = 1; n < 32; ++n) poke(t + 8 + 4 * n, 0x1000u * i + n);
        poke(t + 136, resume);
        poke(t + 140, 0xAAAA0000u + i);
        poke(t + 144, 0xBBBB0000u + i);
        poke(t + 148, 0x40000404u); // IEp = 1, IM2: pops to IEc = 1
        poke(t + 152, 0x00000400u);
    }

    // A running context that is easy to recognise.
    static void fill_context(uint32_t tag)
    {
        for (uint32_t n = 1; n < 32; ++n) g_mini_cpu.gpr[n] = tag + n;
        g_mini_cpu.hi = tag + 0x100;
        g_mini_cpu.lo = tag + 0x200;
        g_mini_cpu.cop0[kCop0Sr] = 0x40000401u;
        g_mini_cpu.cop0[kCop0Cause] = 0x00000024u;
    }

    fs::path old_cwd_;
    fs::path dir_;
};

// ---- critical sections ----

// Interrupts are on when both the enable bit and the hardware line's mask bit
// (IM2) are set: entering clears both and reports whether both were set, so a
// caller that only leaves the section when it entered with interrupts on never
// unmasks a line that was masked before.
TEST_F(HleBios, critical_sections_report_and_change_the_interrupt_enable)
{
    const struct {
        uint32_t function, sr_before, sr_after, r2;
    } rows[] = {
        {kPsxSysEnterCritical, 0x00000401u, 0x00000000u, 1}, // interrupts were on
        {kPsxSysEnterCritical, 0x40000405u, 0x40000004u, 1}, // other bits kept
        {kPsxSysEnterCritical, 0x00000400u, 0x00000000u, 0},
        {kPsxSysEnterCritical, 0x00000001u, 0x00000000u, 0}, // the line was masked
        {kPsxSysEnterCritical, 0x00000000u, 0x00000000u, 0},
        {kPsxSysExitCritical, 0x00000000u, 0x00000401u, 0},
        {kPsxSysExitCritical, 0x40000004u, 0x40000405u, 0},
    };
    for (const auto& row : rows) {
        g_mini_cpu.gpr[4] = row.function;
        g_mini_cpu.gpr[2] = 0xDEADBEEFu;
        g_mini_cpu.cop0[kCop0Sr] = row.sr_before;
        g_mini_cpu.pc = kSyscallPc;
        EXPECT_EQ(psx_syscall(&g_mini_cpu), 0) << row.function;
        EXPECT_EQ(g_mini_cpu.pc, 0u) << "continue after the SYSCALL";
        EXPECT_EQ(g_mini_cpu.cop0[kCop0Sr], row.sr_after) << row.function << " from SR " << row.sr_before;
        EXPECT_EQ(g_mini_cpu.gpr[2], row.r2);
    }
    EXPECT_EQ(g_mini_run_calls, 0) << "done natively, the BIOS never runs";
}

// ---- other syscalls ----

TEST_F(HleBios, other_syscalls_enter_the_bios_vector_as_an_exception)
{
    poke(0x80000080u, 0x3C1A8000u); // the vector's first word: a handler exists
    const struct {
        uint32_t sr, vector;
    } rows[] = {
        {0x00000401u, 0x80000080u},
        {0x00400401u, 0xBFC00180u}, // BEV: the ROM vector
    };
    for (const auto& row : rows) {
        static uint32_t seen_pc, seen_sr, seen_epc, seen_cause;
        g_mini_run_script = [](CPUState* ctx, uint32_t pc) {
            seen_pc = pc;
            seen_sr = ctx->cop0[kCop0Sr];
            seen_epc = ctx->cop0[kCop0Epc];
            seen_cause = ctx->cop0[kCop0Cause];
        };
        g_mini_cpu.gpr[4] = 0x10;
        g_mini_cpu.cop0[kCop0Sr] = row.sr;
        g_mini_cpu.cop0[kCop0Cause] = 0x8000047Cu; // an old exception code, an old branch-delay bit and IP2
        g_mini_cpu.pc = kSyscallPc;
        EXPECT_EQ(psx_syscall(&g_mini_cpu), 1);
        EXPECT_EQ(seen_pc, row.vector);
        EXPECT_EQ(seen_epc, kSyscallPc);
        EXPECT_EQ(seen_cause, 0x00000420u) << "code 8, not in a delay slot, other bits kept";
        EXPECT_EQ(seen_sr, (row.sr & ~0x3Fu) | 0x4u) << "mode stack pushed";
        EXPECT_EQ(g_mini_cpu.pc, kSyscallPc + 4) << "a handler that names no return goes on after the SYSCALL";
    }

    // A handler that reports where it returned to is followed.
    g_mini_run_script = [](CPUState* ctx, uint32_t) { ctx->pc = 0x80034560u; };
    g_mini_cpu.pc = kSyscallPc;
    EXPECT_EQ(psx_syscall(&g_mini_cpu), 1);
    EXPECT_EQ(g_mini_cpu.pc, 0x80034560u);
}

TEST_F(HleBios, without_a_hook_table_a_vectored_syscall_returns_past_itself_with_the_mode_stack_restored)
{
    poke(0x80000080u, 0x3C1A8000u);
    mini_host_set_hooks_installed(false);
    g_mini_cpu.gpr[4] = 0x20;
    g_mini_cpu.cop0[kCop0Sr] = 0x00000401u;
    g_mini_cpu.pc = kSyscallPc;
    EXPECT_EQ(psx_syscall(&g_mini_cpu), 1);
    EXPECT_EQ(g_mini_cpu.pc, kSyscallPc + 4) << "re-running the SYSCALL would trap forever";
    EXPECT_EQ(g_mini_cpu.cop0[kCop0Sr], 0x00000401u) << "interrupts stay as they were";
    EXPECT_EQ(g_mini_cpu.cop0[kCop0Epc], kSyscallPc);
    EXPECT_EQ(g_mini_run_calls, 0);
}

// ---- fatal stops ----

TEST_F(HleBios, fatal_stops_write_their_line_to_psx_crash_txt_and_exit_with_status_one)
{
    struct Row {
        void (*act)();
        const char* line;
    };
    const Row rows[] = {
        {[] {
             g_mini_cpu.gpr[4] = 0x10; // no handler: the vector's word is 0
             g_mini_cpu.pc = kSyscallPc;
             psx_syscall(&g_mini_cpu);
         },
         "SYSCALL 16 with no handler @ PC=0x80012000\n"},
        {[] { psx_break(&g_mini_cpu, 0x400, 0x80012340u); }, "BREAK @ PC=0x80012340, code=0x00400\n"},
        {[] { psx_scheduler_resume_at(0); }, "savestate restore: non-dispatchable resume PC 0x00000000\n"},
        {[] { psx_scheduler_resume_at(0x80000048u); },
         "savestate restore: non-dispatchable resume PC 0x80000048\n"},
        {[] { trap_crash("BIOS thread fiber table full"); }, "BIOS thread fiber table full\n"},
    };
    for (const Row& row : rows) {
        fs::remove("psx_crash.txt");
        fs::remove("psx_last_run_report.json");
        EXPECT_EXIT(row.act(), testing::ExitedWithCode(1), "");
        EXPECT_EQ(read_file("psx_crash.txt"), row.line);
        EXPECT_TRUE(fs::exists("psx_last_run_report.json")) << "the halt leaves its run report";
    }
}

TEST_F(HleBios, the_exception_sentinel_as_a_thread_resume_address_is_fatal)
{
    open_thread(0, 0x80010000u);
    open_thread(1, 0x80000048u); // corrupt: a handler's return marker kept in a TCB
    poke(kProcessBlock, tcb(0));

    // Saving a context that would resume at the sentinel.
    EXPECT_EXIT(
        {
            arm_change_thread(tcb(1));
            g_mini_cpu.gpr[31] = 0x80000048u;
            psx_syscall(&g_mini_cpu);
        },
        testing::ExitedWithCode(1), "");
    EXPECT_EQ(read_file("psx_crash.txt"),
              "fatal: exception sentinel 0x80000048 persisted in TCB 0x800A0000 resume PC (save_context_to_tcb)\n");

    // Restoring one, as the run loop and the fiber scheduler do.
    EXPECT_EXIT(psx_restore_context_from_tcb(&g_mini_cpu, tcb(1)), testing::ExitedWithCode(1), "");
    EXPECT_EQ(read_file("psx_crash.txt"),
              "fatal: exception sentinel 0x80000048 persisted in TCB 0x800A00C0 resume PC (restore_context_from_tcb)\n");

    use_fibers();
    EXPECT_EXIT(
        {
            arm_change_thread(tcb(1));
            g_mini_cpu.gpr[31] = 0x80010200u;
            psx_syscall(&g_mini_cpu);
        },
        testing::ExitedWithCode(1), "");
    EXPECT_EQ(read_file("psx_crash.txt"),
              "fatal: exception sentinel 0x80000048 persisted in TCB 0x800A00C0 resume PC (restore_context_from_tcb)\n");
}

// ---- TCB routines ----

TEST_F(HleBios, a_context_saved_into_a_tcb_restores_the_same_registers_with_k0_as_the_resume_address)
{
    fill_context(0x5000);
    g_mini_cpu.gpr[26] = 0x12345678u;
    g_mini_cpu.cop0[kCop0Epc] = 0x80099990u;
    psx_sched_save_context(&g_mini_cpu, tcb(2), 0x80023450u);

    EXPECT_EQ(peek(tcb(2) + 8 + 4 * 1), 0x5001u);
    EXPECT_EQ(peek(tcb(2) + 8 + 4 * 31), 0x501Fu);
    EXPECT_EQ(peek(tcb(2) + 8 + 4 * 26), 0u) << "k0 is not saved";
    EXPECT_EQ(peek(tcb(2) + 136), 0x80023450u);
    EXPECT_EQ(peek(tcb(2) + 140), 0x5100u);
    EXPECT_EQ(peek(tcb(2) + 144), 0x5200u);
    EXPECT_EQ(peek(tcb(2) + 148), 0x40000404u) << "SR as an exception entry pushes it";
    EXPECT_EQ(peek(tcb(2) + 152), 0x00000024u);
    const PsxThreadCtxRecord& save = g_thread_ctx_ring[0];
    EXPECT_EQ(save.kind, 0);
    EXPECT_EQ(save.tcb, tcb(2));
    EXPECT_EQ(save.resume_pc, 0x80023450u);
    EXPECT_EQ(save.r29, 0x501Du);
    EXPECT_EQ(save.r31, 0x501Fu);
    EXPECT_EQ(save.epc, 0x80099990u);

    const CPUState before = g_mini_cpu;
    fill_context(0x9000);
    EXPECT_EQ(psx_restore_context_from_tcb(&g_mini_cpu, tcb(2)), 0x80023450u);
    for (uint32_t n = 1; n < 32; ++n) {
        EXPECT_EQ(g_mini_cpu.gpr[n], n == 26 ? 0x80023450u : before.gpr[n]) << "r" << n;
    }
    EXPECT_EQ(g_mini_cpu.hi, before.hi);
    EXPECT_EQ(g_mini_cpu.lo, before.lo);
    EXPECT_EQ(g_mini_cpu.cop0[kCop0Sr], before.cop0[kCop0Sr]);
    EXPECT_EQ(g_thread_ctx_ring_seq, 2u);
    EXPECT_EQ(g_thread_ctx_ring[1].kind, 1);
    EXPECT_EQ(g_thread_ctx_ring[1].resume_pc, 0x80023450u);
}

TEST_F(HleBios, a_restored_cause_shows_the_interrupt_pending_now_not_when_saved)
{
    open_thread(3, 0x80010000u);
    const struct {
        uint32_t saved_cause, stat, mask, cause;
    } rows[] = {
        {0x00000400u, 0, 0, 0x00000000u},        // was pending, is not
        {0x00000020u, 0x4u, 0x4u, 0x00000420u},  // was not, is now
        {0x00000420u, 0x4u, 0x0u, 0x00000020u},  // raised but masked
    };
    for (const auto& row : rows) {
        poke(tcb(3) + 152, row.saved_cause);
        i_stat = row.stat;
        i_mask = row.mask;
        psx_restore_context_from_tcb(&g_mini_cpu, tcb(3));
        EXPECT_EQ(g_mini_cpu.cop0[kCop0Cause], row.cause) << std::hex << row.saved_cause;
    }
}

TEST_F(HleBios, only_tcbs_on_a_192_byte_boundary_inside_the_array_are_valid)
{
    open_thread(0, 0x80010000u);
    open_thread(kTcbCount - 1, 0x80010000u);
    const struct {
        uint32_t address, state;
    } rows[] = {
        {tcb(0), kInUse},
        {tcb(1), kFree},
        {tcb(kTcbCount - 1), kInUse},
        {tcb(0) + 96, 0},         // inside, off the boundary
        {tcb(kTcbCount), 0},      // just past the end
        {tcb(0) - 192, 0},        // before the start
        {0, 0},
    };
    for (const auto& row : rows) EXPECT_EQ(psx_tcb_state(&g_mini_cpu, row.address), row.state) << std::hex << row.address;

    poke(0x114, 0); // a kernel without a thread array
    EXPECT_EQ(psx_tcb_state(&g_mini_cpu, tcb(0)), 0u);
}

TEST_F(HleBios, setting_the_current_tcb_needs_a_process_control_word)
{
    psx_sched_set_current_tcb(&g_mini_cpu, tcb(4));
    EXPECT_EQ(current_tcb(), tcb(4));
    poke(0x108, 0);
    psx_sched_set_current_tcb(&g_mini_cpu, tcb(5));
    EXPECT_EQ(peek(0), 0u) << "nothing is written through a null process control word";
    EXPECT_EQ(peek(kProcessBlock), tcb(4));
}

// ---- scheduler choice ----

TEST_F(HleBios, the_environment_chooses_the_scheduler_over_the_game_default_once)
{
    const struct {
        const char* env; // null: unset
        int game_default, hle;
    } rows[] = {
        {nullptr, 1, 1}, {nullptr, 0, 0}, {"", 0, 0},     {"", 1, 1},   {"0", 1, 0},
        {"0ff", 1, 0},   {"1", 0, 1},     {"yes", 0, 1}, {"off", 0, 1},
    };
    for (const auto& row : rows) {
        if (row.env) {
            setenv("PSX_HLE_SCHEDULER", row.env, 1);
        } else {
            unsetenv("PSX_HLE_SCHEDULER");
        }
        s_hle_sched_default = row.game_default;
        s_hle_sched_mode = -1;
        EXPECT_EQ(psx_hle_scheduler_enabled(), row.hle) << (row.env ? row.env : "(unset)") << " default "
                                                        << row.game_default;
        setenv("PSX_HLE_SCHEDULER", row.hle ? "0" : "1", 1);
        s_hle_sched_default = !row.game_default;
        EXPECT_EQ(psx_hle_scheduler_enabled(), row.hle) << "resolved once";
    }
}

// ---- ChangeThread: both schedulers ----

class HleChangeThreadModes : public HleBios, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        HleBios::SetUp();
        s_hle_sched_default = GetParam();
    }
};

TEST_P(HleChangeThreadModes, changing_to_the_running_thread_returns_at_once)
{
    open_thread(0, 0x80010000u);
    poke(kProcessBlock, tcb(0));
    fill_context(0x7000);
    arm_change_thread(tcb(0));
    EXPECT_EQ(psx_syscall(&g_mini_cpu), 0);
    EXPECT_EQ(g_mini_cpu.pc, 0u);
    EXPECT_EQ(g_mini_cpu.gpr[2], 1u) << "ChangeThread returns 1";
    EXPECT_EQ(g_mini_cpu.gpr[16], 0x7010u) << "other registers untouched";
    EXPECT_EQ(g_sched_escape_seq, 0u);
    EXPECT_EQ(g_mini_run_calls, 0);
}

// The console's SYSCALL entry saves the caller into its TCB before any
// decision, so a refused switch returns the caller as it was, after its call:
// not to where the thread last switched away, with that moment's registers.
TEST_P(HleChangeThreadModes, a_free_or_misplaced_target_returns_through_the_current_tcb)
{
    for (const uint32_t target : {tcb(1), tcb(2) + 4, 0u}) {
        open_thread(0, 0x80010000u); // the TCB as thread 0 last switched away
        poke(kProcessBlock, tcb(0));
        fill_context(0x7000);
        g_mini_cpu.gpr[31] = 0x80013330u; // where its ChangeThread call returns
        arm_change_thread(target);
        EXPECT_EQ(psx_syscall(&g_mini_cpu), 1) << std::hex << target;
        EXPECT_EQ(g_mini_cpu.pc, 0x80013330u) << std::hex << target << ": continues after its call";
        for (const uint32_t n : {2u, 4u, 16u, 29u, 30u}) {
            EXPECT_EQ(g_mini_cpu.gpr[n], n == 4 ? kPsxSysChangeThread : 0x7000u + n)
                << std::hex << target << ": r" << std::dec << n << " kept";
        }
        EXPECT_EQ(g_mini_cpu.hi, 0x7100u) << std::hex << target;
        EXPECT_EQ(g_mini_cpu.lo, 0x7200u) << std::hex << target;
        EXPECT_EQ(g_mini_cpu.cop0[kCop0Sr] & 0xFu, 0x1u) << "interrupts stay enabled";
        EXPECT_EQ(current_tcb(), tcb(0)) << "no switch";
        EXPECT_EQ(peek(tcb(0) + 136), 0x80013330u) << "the caller's TCB holds it as it called";
        EXPECT_EQ(peek(tcb(0) + 8 + 4 * 16), 0x7010u);
        EXPECT_EQ(g_sched_escape_seq, 0u);
    }
    EXPECT_EQ(g_mini_run_calls, 0);
}

// The pop is the one RFE makes: the old pair (bits 4-5) stays where it is,
// which SR 0x3C shows and 0x404 cannot.
TEST_P(HleChangeThreadModes, without_a_current_thread_the_fallback_returns_to_epc_with_the_mode_stack_popped)
{
    struct Case {
        const char* what;
        uint32_t process_word; // the word at 0x108
        uint32_t sr, popped;
    } const cases[] = {
        {"no process control block", 0, 0x00000404u, 0x00000401u},
        {"no process control block, old pair set", 0, 0x0000003Cu, 0x0000003Fu},
        {"no current thread", 0x00000200u, 0x0000003Cu, 0x0000003Fu},
    };
    for (const Case& c : cases) {
        TearDown(); // each case on a fresh machine in a folder of its own
        SetUp();
        open_thread(1, 0x80010000u);
        poke(0x108, c.process_word);
        if (c.process_word) poke(c.process_word, 0);
        g_mini_cpu.cop0[kCop0Epc] = 0x80015550u;
        g_mini_cpu.cop0[kCop0Sr] = c.sr;
        arm_change_thread(tcb(1));
        EXPECT_EQ(psx_syscall(&g_mini_cpu), 1) << c.what;
        EXPECT_EQ(g_mini_cpu.pc, 0x80015550u) << c.what;
        EXPECT_EQ(g_mini_cpu.cop0[kCop0Sr], c.popped) << c.what;
    }
}

TEST_P(HleChangeThreadModes, a_switch_during_a_shadow_run_bails_out_of_the_shard_without_switching)
{
    static int shadow_candidate;
    open_thread(0, 0x80010000u);
    open_thread(1, 0x80020000u);
    poke(kProcessBlock, tcb(0));
    s_in_shadow = 1;
    s_shadow_cand = &shadow_candidate;
    g_mini_cpu.gpr[31] = 0x80010100u;
    arm_change_thread(tcb(1));
    EXPECT_EQ(psx_syscall(&g_mini_cpu), 1);
    EXPECT_EQ(s_shadow_scheduler_bail, 1);
    EXPECT_EQ(g_psx_call_bail, 1);
    EXPECT_EQ(current_tcb(), tcb(0));
    EXPECT_EQ(peek(tcb(0) + 136), 0x80010000u) << "nothing saved";
    EXPECT_EQ(g_mini_run_calls, 0);
}

TEST_P(HleChangeThreadModes, inside_a_handler_the_fallback_marks_the_thread_restored)
{
    open_thread(0, 0x80010000u);
    open_thread(1, 0x80020000u);
    poke(kProcessBlock, tcb(0));
    in_exception = 1; // no delivery frame to jump to: the escape returns
    arm_change_thread(tcb(1));
    EXPECT_EQ(psx_syscall(&g_mini_cpu), 1);
    EXPECT_EQ(g_exc_escape_reason, kExcEscapeThreadRestored);
    EXPECT_EQ(g_mini_cpu.gpr[26], 26u) << "k0 comes from the TCB too";
    EXPECT_EQ(g_mini_cpu.pc, 0x80010000u);
    EXPECT_EQ(g_sched_escape_seq, 0u) << "the handler's switch is the delivery's to hand over";
    in_exception = 0;
    g_exc_escape_reason = kExcEscapeNone;
}

INSTANTIATE_TEST_SUITE_P(Schedulers, HleChangeThreadModes, ::testing::Values(1, 0),
                         [](const auto& info) { return info.param ? "hle" : "fibers"; });

// ---- ChangeThread: HLE scheduler ----

int s_step;

int switch_to_thread_1_step(void*)
{
    if (++s_step == 1) {
        arm_change_thread(tcb(1));
        psx_syscall(&g_mini_cpu); // leaves by the long jump
        ADD_FAILURE() << "ChangeThread returned";
    }
    return 0;
}

TEST_F(HleBios, hle_change_thread_saves_the_caller_and_jumps_to_the_run_loop_with_the_target)
{
    open_thread(0, 0x80010000u);
    open_thread(1, 0x80020000u);
    poke(kProcessBlock, tcb(0));
    fill_context(0x7000);
    g_mini_cpu.gpr[31] = 0x80011110u;
    s_step = 0;
    EXPECT_EQ(mini_host_run_loop(switch_to_thread_1_step, nullptr, 4), 1);

    EXPECT_EQ(g_sched_escape.request, 1u);
    EXPECT_EQ(g_sched_escape.thread, tcb(1));
    EXPECT_EQ(g_sched_escape.pc, 0u);
    EXPECT_EQ(g_sched_return_tcb, tcb(0));
    EXPECT_EQ(g_sched_escape_seq, 1u);
    EXPECT_EQ(current_tcb(), tcb(1));
    EXPECT_EQ(peek(tcb(0) + 136), 0x80011110u) << "the caller resumes after its ChangeThread call";
    EXPECT_EQ(peek(tcb(0) + 8 + 4 * 16), 0x7010u);
    EXPECT_EQ(peek(tcb(0) + 8 + 4 * 2), 1u) << "ChangeThread's 1 waits in the caller's r2";
    EXPECT_EQ(peek(tcb(1) + 136), 0x80020000u) << "the target's TCB is the run loop's to restore";

    // What the run loop does with request 1.
    EXPECT_EQ(psx_restore_context_from_tcb(&g_mini_cpu, g_sched_escape.thread), 0x80020000u);
    EXPECT_EQ(g_mini_cpu.gpr[16], 0x1010u);
}

TEST_F(HleBios, hle_change_thread_from_a_finished_thread_switches_without_saving_it)
{
    open_thread(1, 0x80020000u);
    poke(tcb(0), kFree);
    poke(tcb(0) + 136, 0x80015550u);
    poke(kProcessBlock, tcb(0));
    s_step = 0;
    EXPECT_EQ(mini_host_run_loop(switch_to_thread_1_step, nullptr, 4), 1);
    EXPECT_EQ(g_sched_escape.thread, tcb(1));
    EXPECT_EQ(peek(tcb(0) + 136), 0x80015550u);
    EXPECT_EQ(g_thread_ctx_ring_seq, 0u);
}

int resume_step(void*)
{
    if (++s_step == 1) {
        psx_scheduler_resume_at(0x80034560u);
        ADD_FAILURE() << "the resume returned";
    }
    return 0;
}

TEST_F(HleBios, a_resume_after_a_state_load_reaches_the_run_loop_at_top_level)
{
    s_step = 0;
    EXPECT_EQ(mini_host_run_loop(resume_step, nullptr, 4), 1);
    EXPECT_EQ(g_sched_escape.request, 2u);
    EXPECT_EQ(g_sched_escape.pc, 0x80034560u);
    EXPECT_EQ(g_sched_top_level_resume, 1);
    EXPECT_EQ(s_compiled_interrupt_resume_pc, 0x80034560u) << "the next interrupt check resumes there";
}

// ---- ChangeThread: host fibers ----

struct FiberTrace {
    int events[16];
    uint32_t values[16];
    int n;
};
FiberTrace s_trace;

void trace(int event, uint32_t value)
{
    if (s_trace.n < 16) {
        s_trace.events[s_trace.n] = event;
        s_trace.values[s_trace.n] = value;
        ++s_trace.n;
    }
}

// Thread 1's code: notes its registers, switches back to thread 0, and when
// it runs again notes the result and ends.
void thread_1_code(CPUState* ctx, uint32_t pc)
{
    trace(1, pc);
    trace(2, ctx->gpr[16]);
    ctx->gpr[31] = 0x80020020u;
    arm_change_thread(tcb(0));
    const int r = psx_syscall(ctx);
    trace(3, static_cast<uint32_t>(r));
    trace(4, ctx->gpr[31]);
}

TEST_F(HleBios, fiber_change_thread_runs_each_thread_on_its_own_fiber_and_back)
{
    use_fibers();
    open_thread(0, 0x80010000u);
    open_thread(1, 0x80020000u);
    poke(kProcessBlock, tcb(0));
    s_trace = FiberTrace{};
    g_mini_run_script = thread_1_code;

    fill_context(0x7000);
    g_mini_cpu.gpr[31] = 0x80010100u;
    arm_change_thread(tcb(1));
    EXPECT_EQ(psx_syscall(&g_mini_cpu), 0) << "thread 1 switched back";
    EXPECT_EQ(g_mini_cpu.pc, 0u);
    EXPECT_EQ(g_mini_cpu.gpr[2], 1u) << "ChangeThread returns 1";
    EXPECT_EQ(g_mini_cpu.gpr[16], 0x7010u) << "the caller's context is back";
    EXPECT_EQ(g_mini_cpu.gpr[31], 0x80010100u);
    EXPECT_EQ(current_tcb(), tcb(0));
    ASSERT_EQ(s_trace.n, 2);
    EXPECT_EQ(s_trace.values[0], 0x80020000u) << "thread 1 starts at its resume address";
    EXPECT_EQ(s_trace.values[1], 0x1010u) << "with its own registers";
    EXPECT_EQ(peek(tcb(1) + 136), 0x80020020u) << "its switch away saved it";
    EXPECT_EQ(s_main_fiber, s_current);

    // Thread 1 continues where it switched away, then ends; its fiber hands
    // control back to the thread that switched to it.
    g_mini_cpu.gpr[16] = 0x7777u;
    arm_change_thread(tcb(1));
    EXPECT_EQ(psx_syscall(&g_mini_cpu), 0);
    ASSERT_EQ(s_trace.n, 4);
    EXPECT_EQ(s_trace.values[2], 0u) << "thread 1's ChangeThread returned 0";
    EXPECT_EQ(s_trace.values[3], 0x80020020u);
    EXPECT_EQ(g_mini_cpu.gpr[16], 0x7777u) << "thread 0's context was saved on the way";
    EXPECT_EQ(current_tcb(), tcb(0));
    EXPECT_EQ(g_mini_run_calls, 1);
    const PsxHostThread* t1 = psx_find_host_thread(tcb(1));
    ASSERT_NE(t1, nullptr);
    EXPECT_EQ(t1->finished, 1u);

    // A finished thread starts afresh on a new fiber from its TCB.
    arm_change_thread(tcb(1));
    EXPECT_EQ(psx_syscall(&g_mini_cpu), 0);
    EXPECT_EQ(g_mini_run_calls, 2);
    EXPECT_EQ(s_trace.values[4], 0x80020020u);
    EXPECT_EQ(psx_find_host_thread(tcb(0))->owns_fiber, 0u) << "thread 0 runs on the host thread";
}

// Thread 1's code on its first run: notes the native-call state it runs
// with, then switches back to thread 0.
void thread_1_notes_native_calls(CPUState* ctx, uint32_t)
{
    trace(1, g_call_unit_depth);
    trace(2, s_native_inprogress);
    trace(3, g_overlay_flush_pending_cycles != nullptr);
    ctx->gpr[31] = 0x80020020u;
    arm_change_thread(tcb(0));
    psx_syscall(ctx);
}

void shard_flush_stand_in(void) {}

// Thread 0 asks for the switch from a shard function that the interpreter's
// call path runs: that call stays suspended on thread 0's fiber. Thread 1
// runs none of it (with the call path's depth up, every interrupt check of
// thread 1's shard code would be skipped), and thread 0 has it back.
TEST_F(HleBios, a_fiber_switch_leaves_the_native_calls_of_the_thread_behind)
{
    use_fibers();
    open_thread(0, 0x80010000u);
    open_thread(1, 0x80020000u);
    poke(kProcessBlock, tcb(0));
    s_trace = FiberTrace{};
    g_mini_run_script = thread_1_notes_native_calls;
    g_call_unit_depth = 1;
    s_native_inprogress = 0x000A0000u;
    g_overlay_flush_pending_cycles = shard_flush_stand_in;

    fill_context(0x7000);
    g_mini_cpu.gpr[31] = 0x80010100u;
    arm_change_thread(tcb(1));
    EXPECT_EQ(psx_syscall(&g_mini_cpu), 0);
    ASSERT_EQ(s_trace.n, 3);
    EXPECT_EQ(s_trace.values[0], 0u) << "thread 1 runs outside the call path";
    EXPECT_EQ(s_trace.values[1], 0u) << "and in no shard function";
    EXPECT_EQ(s_trace.values[2], 0u) << "with no shard's cycles to flush";
    EXPECT_EQ(g_call_unit_depth, 1u) << "thread 0 is back inside its call";
    EXPECT_EQ(s_native_inprogress, 0x000A0000u);
    EXPECT_EQ(g_overlay_flush_pending_cycles, shard_flush_stand_in);
    g_call_unit_depth = 0;
    s_native_inprogress = 0;
    g_overlay_flush_pending_cycles = nullptr;
}

TEST_F(HleBios, fiber_stacks_follow_psx_fiber_stack_kb_with_a_256_kib_floor)
{
    const struct {
        const char* env;
        size_t bytes;
    } rows[] = {
        {nullptr, 1024u * 1024u}, {"100", 256u * 1024u},  {"256", 256u * 1024u}, {"257", 257u * 1024u},
        {"2048", 2048u * 1024u},  {"-5", 256u * 1024u},   {"lots", 1024u * 1024u},
    };
    for (const auto& row : rows) {
        psx_hle_reset();
        use_fibers();
        if (row.env) {
            setenv("PSX_FIBER_STACK_KB", row.env, 1);
        } else {
            unsetenv("PSX_FIBER_STACK_KB");
        }
        open_thread(0, 0x80010000u);
        open_thread(1, 0x80020000u);
        poke(kProcessBlock, tcb(0));
        arm_change_thread(tcb(1)); // thread 1's code ends at once
        EXPECT_EQ(psx_syscall(&g_mini_cpu), 0);
        const PsxHostThread* t1 = psx_find_host_thread(tcb(1));
        ASSERT_NE(t1, nullptr);
        ASSERT_NE(t1->fiber, nullptr);
        EXPECT_EQ(t1->fiber->stack_size, row.bytes) << (row.env ? row.env : "(unset)");
    }
}

// Thread i's code switches on to thread i + 1.
void chain_code(CPUState* ctx, uint32_t pc)
{
    const uint32_t i = (pc - 0x80050000u) / 0x100u;
    ctx->gpr[31] = pc + 8;
    arm_change_thread(tcb(i + 1));
    psx_syscall(ctx);
}

TEST_F(HleBios, a_33rd_guest_thread_on_fibers_stops_the_run)
{
    use_fibers();
    for (uint32_t i = 0; i < kTcbCount; ++i) open_thread(i, 0x80050000u + i * 0x100u);
    poke(kProcessBlock, tcb(0));
    g_mini_run_script = chain_code;
    EXPECT_EXIT(
        {
            g_mini_cpu.gpr[31] = 0x80050008u;
            arm_change_thread(tcb(1));
            psx_syscall(&g_mini_cpu);
        },
        testing::ExitedWithCode(1), "");
    EXPECT_EQ(read_file("psx_crash.txt"), "BIOS thread fiber table full\n");
}

// Thread 1's code: a state load happens while it runs, the first time.
void loaded_while_running_code(CPUState* ctx, uint32_t pc)
{
    trace(1, pc);
    if (s_trace.n == 1) {
        psx_write_word(kProcessBlock, tcb(0)); // the loaded state has thread 0 current
        psx_scheduler_resume_at(0x80010000u);
    }
    (void)ctx;
}

int load_then_switch_step(void*)
{
    ++s_step;
    if (s_step == 1) {
        arm_change_thread(tcb(1));
        psx_syscall(&g_mini_cpu); // thread 1 runs; the load leaves it by the long jump
        ADD_FAILURE() << "the load returned into the caller";
        return 0;
    }
    if (s_step == 2) {
        trace(9, s_current == s_main_fiber ? 1u : 0u);
        g_mini_cpu.gpr[31] = 0x80010100u;
        arm_change_thread(tcb(1));
        trace(10, static_cast<uint32_t>(psx_syscall(&g_mini_cpu)));
    }
    return 0;
}

TEST_F(HleBios, after_a_state_load_on_fibers_threads_restart_from_their_tcbs)
{
    use_fibers();
    open_thread(0, 0x80010000u);
    open_thread(1, 0x80020000u);
    poke(kProcessBlock, tcb(0));
    s_trace = FiberTrace{};
    s_step = 0;
    g_mini_run_script = loaded_while_running_code;
    EXPECT_EQ(mini_host_run_loop(load_then_switch_step, nullptr, 4), 1);

    ASSERT_EQ(s_trace.n, 4);
    EXPECT_EQ(s_trace.values[0], 0x80020000u);
    EXPECT_EQ(s_trace.events[1], 9);
    EXPECT_EQ(s_trace.values[1], 1u) << "the run loop runs on the host thread's fiber";
    EXPECT_EQ(s_trace.values[2], 0x80020000u) << "thread 1 starts again from its TCB, not its stale fiber";
    EXPECT_EQ(s_trace.events[3], 10);
    EXPECT_EQ(s_trace.values[3], 0u);
    EXPECT_EQ(current_tcb(), tcb(0));
    EXPECT_EQ(s_current, s_main_fiber);
}

TEST_F(HleBios, a_fiber_switch_poisons_a_data_shard_recording_once)
{
    static uint8_t written[kDsOffsetSpace], read[kDsOffsetSpace], orig[kDsOffsetSpace];
    use_fibers();
    open_thread(0, 0x80010000u);
    poke(kProcessBlock, tcb(0));
    ds_recorder_arm(7, written, read, orig);
    const uint64_t before = ds_recorder_stats()->by_reason[kDsPoisonThread];
    for (int i = 0; i < 2; ++i) {
        arm_change_thread(tcb(0));
        EXPECT_EQ(psx_syscall(&g_mini_cpu), 0);
    }
    EXPECT_TRUE(ds_recorder_poisoned());
    EXPECT_EQ(ds_recorder_stats()->by_reason[kDsPoisonThread], before + 1);
}

} // namespace
