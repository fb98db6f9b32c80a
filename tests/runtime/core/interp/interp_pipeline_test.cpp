// What the interpreter adds around single instructions: the emulated load
// delay of kernel code, delay slots (refused transfers, exceptions inside
// them), address errors, the call path of JAL/JALR into compiled or
// interpreted code, the cycle and interlock step, and the execution marks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <random>
#include <utility>
#include <vector>

#include "runtime/core/bus.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/interp/dirty_ram.h"
#include "runtime/core/timing/irq.h"
#include "runtime/core/timing/timers.h"
#include "runtime/core/timing/timing.h"
#include "runtime/gpu/pgxp.h"
#include "tests/runtime/core/guest/interp_harness.h"
#include "tests/support/pending_stubs.h"

using namespace interp_asm;

namespace {

constexpr uint32_t kKernelPc = 0x80001000u; // first 64 KiB: load delay emulated
constexpr uint32_t kHighPc = 0x80030000u;
constexpr uint32_t kData = 0x80040000u;

class InterpPipeline : public ::testing::Test {
protected:
    void SetUp() override { interp_reset_machine(); }
    void TearDown() override { g_interp_links = interp_default_links(); }
    CPUState& cpu() { return g_mini_cpu; }

    // Runs the words placed at pc until the address after the last one.
    InterpRunResult run_at(uint32_t pc, std::initializer_list<uint32_t> words)
    {
        interp_load_words(pc, words);
        return interp_run(&cpu(), pc, pc + 4 * (uint32_t)words.size(), 64);
    }
};

TEST_F(InterpPipeline, a_kernel_load_becomes_visible_to_the_second_instruction_after_it)
{
    interp_load_words(kData, {0x0000AAAA});
    const auto program = {
        lw(5, 0, 8),     // r5 <- 0xAAAA
        addu(6, 5, 0),   // delay slot: old r5
        addu(7, 5, 0),   // new r5
    };
    for (uint32_t pc : {kKernelPc, kHighPc}) {
        SCOPED_TRACE(pc);
        cpu().gpr[8] = kData;
        cpu().gpr[5] = 0x1111;
        auto r = run_at(pc, program);
        ASSERT_TRUE(r.reached);
        EXPECT_EQ(cpu().gpr[6], pc == kKernelPc ? 0x1111u : 0xAAAAu);
        EXPECT_EQ(cpu().gpr[7], 0xAAAAu);
        psx_interp_pending_load_land(&cpu());
    }
}

TEST_F(InterpPipeline, lwl_merges_with_the_value_of_a_load_still_in_its_delay)
{
    interp_load_words(kData, {0x44332211, 0x88776655});
    cpu().gpr[8] = kData;
    cpu().gpr[5] = 0xFFFFFFFF;
    auto r = run_at(kKernelPc, {
                                   lw(5, 0, 8),              // r5 <- 0x44332211 (pending)
                                   i_type(0x22, 8, 5, 4 + 1), // LWL r5, 5(r8): merges into the new r5
                                   nop(),
                               });
    ASSERT_TRUE(r.reached);
    psx_interp_pending_load_land(&cpu()); // the LWL's own delay
    EXPECT_EQ(cpu().gpr[5], 0x66552211u);
}

TEST_F(InterpPipeline, a_second_load_to_the_same_register_in_the_delay_wins_even_when_it_loads_the_old_value)
{
    // r5 holds A; the first load brings B, the load in its delay slot brings
    // A again. The register must end with A: the pending B is replaced.
    const uint32_t old_value = 0x0000A0A0, first = 0x0000B0B0;
    interp_load_words(kData, {first, old_value});
    cpu().gpr[8] = kData;
    cpu().gpr[5] = old_value;
    auto r = run_at(kKernelPc, {lw(5, 0, 8), lw(5, 4, 8), addu(6, 5, 0), addu(7, 5, 0)});
    ASSERT_TRUE(r.reached);
    EXPECT_EQ(cpu().gpr[6], old_value);
    EXPECT_EQ(cpu().gpr[7], old_value);
    psx_interp_pending_load_land(&cpu());
    EXPECT_EQ(cpu().gpr[5], old_value);
}

// On the console the delay slot's own write to the load's register wins: the
// load is dropped. The slot still reads the register's old value.
TEST_F(InterpPipeline, a_write_by_the_delay_slot_to_the_loaded_register_wins_over_the_load)
{
    interp_load_words(kData, {0x0000AAAA});
    struct Case {
        const char* what;
        uint32_t slot;
        uint32_t r5_after; // r5 held 0x1111 before the load
    } const cases[] = {
        {"immediate ALU", addiu(5, 0, 5), 5u},
        {"reads the old value first", addiu(5, 5, 1), 0x1112u},
        {"register ALU", addu(5, 9, 0), 0x9999u},
        {"MFHI", r_type(0x10, 0, 0, 5), 0x4242u},
        {"another register: the load lands", addiu(6, 0, 5), 0xAAAAu},
        {"a store of the register: the load lands", sw(5, 0x10, 8), 0xAAAAu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cpu().gpr[8] = kData;
        cpu().gpr[5] = 0x1111;
        cpu().gpr[9] = 0x9999;
        cpu().hi = 0x4242;
        auto r = run_at(kKernelPc, {lw(5, 0, 8), c.slot, addu(7, 5, 0)});
        ASSERT_TRUE(r.reached);
        EXPECT_EQ(cpu().gpr[7], c.r5_after);
        psx_interp_pending_load_land(&cpu());
        EXPECT_EQ(cpu().gpr[5], c.r5_after);
    }
}

TEST_F(InterpPipeline, a_pending_load_lands_on_request_and_is_forgotten_on_clear)
{
    interp_load_words(kData, {0x1234});
    cpu().gpr[8] = kData;
    interp_load_words(kKernelPc, {lw(5, 0, 8)});
    interp_run(&cpu(), kKernelPc, kKernelPc + 4, 1);
    EXPECT_EQ(cpu().gpr[5], 0u);
    psx_interp_pending_load_land(&cpu());
    EXPECT_EQ(cpu().gpr[5], 0x1234u);

    cpu().gpr[5] = 0;
    interp_run(&cpu(), kKernelPc, kKernelPc + 4, 1);
    psx_interp_pending_load_clear();
    psx_interp_pending_load_land(&cpu());
    EXPECT_EQ(cpu().gpr[5], 0u);
}

struct FaultRow {
    const char* name;
    uint32_t insn;
    uint32_t base;
    uint32_t bad_address;
    uint32_t code;
};

TEST_F(InterpPipeline, misaligned_accesses_and_jump_targets_raise_address_errors_at_the_faulting_pc)
{
    const FaultRow rows[] = {
        {"lh odd", i_type(0x21, 8, 5, 1), kData, kData + 1, 4},
        {"lhu odd", i_type(0x25, 8, 5, 3), kData, kData + 3, 4},
        {"lw +2", lw(5, 2, 8), kData, kData + 2, 4},
        {"sh odd", i_type(0x29, 8, 5, 1), kData, kData + 1, 5},
        {"sw +1", sw(5, 1, 8), kData, kData + 1, 5},
        {"jr misaligned", jr(8), 0x80050002, 0x80050002, 4},
        {"jalr misaligned", r_type(0x09, 8, 0, 31), 0x80050001, 0x80050001, 4},
    };
    for (bool bev : {false, true}) {
        for (const FaultRow& row : rows) {
            SCOPED_TRACE(row.name);
            cpu().gpr[8] = row.base;
            cpu().gpr[5] = 0x5555;
            cpu().gpr[11] = 0;
            cpu().gpr[31] = 0;
            cpu().cop0[kCop0Sr] = 0x0000000D | (bev ? uint32_t{kSrBev} : 0u); // KUc/IEc and an old pair
            cpu().cop0[kCop0Cause] = 0x80000300 | (9u << 2);       // stale BD bit and code
            interp_load_words(kHighPc, {row.insn, addiu(11, 0, 1)});
            uint32_t next = 0;
            g_unsupported_seen = 0;
            EXPECT_EQ(exec_one_fetched(&cpu(), kHighPc, row.insn, &next), 1u);
            EXPECT_EQ(cpu().cop0[kCop0BadVaddr], row.bad_address);
            EXPECT_EQ(cpu().cop0[kCop0Epc], kHighPc);
            EXPECT_EQ(cpu().cop0[kCop0Cause], 0x00000300u | (row.code << 2));
            EXPECT_EQ(cpu().cop0[kCop0Sr], 0x00000034u | (bev ? uint32_t{kSrBev} : 0u));
            EXPECT_EQ(cpu().pc, bev ? 0xBFC00180u : 0x80000080u);
            EXPECT_EQ(cpu().gpr[5], 0x5555u) << "nothing loaded";
            EXPECT_EQ(cpu().gpr[11], 0u) << "the delay slot did not run";
            EXPECT_EQ(cpu().gpr[31], 0u) << "nothing linked";
            cpu().pc = 0;
        }
    }
    // Byte and unaligned-merge accesses never fault.
    for (uint32_t insn : {i_type(0x20, 8, 5, 1), i_type(0x22, 8, 5, 1), i_type(0x2E, 8, 5, 3), i_type(0x28, 8, 5, 1)}) {
        cpu().gpr[8] = kData;
        cpu().cop0[kCop0Epc] = 0;
        uint32_t next = 0;
        EXPECT_EQ(exec_one_fetched(&cpu(), kHighPc, insn, &next), 0u);
        EXPECT_EQ(cpu().cop0[kCop0Epc], 0u);
    }
}

TEST_F(InterpPipeline, an_address_error_in_a_delay_slot_belongs_to_the_branch_and_is_not_overwritten)
{
    cpu().gpr[8] = kData + 1;
    interp_load_words(kHighPc, {beq(0, 0, 0x40), i_type(0x21, 8, 5, 0)});
    // The single step first, which marks both words; then a run, which takes
    // the marked branch itself and hands the slot's faulting load to the full
    // step: the fault must still reach the run's branch.
    for (bool in_run : {false, true}) {
        SCOPED_TRACE(in_run ? "in a run" : "single step");
        cpu().pc = 0;
        cpu().cop0[kCop0Epc] = 0;
        cpu().cop0[kCop0Cause] = 0;
        cpu().cop0[kCop0BadVaddr] = 0;
        g_unsupported_seen = 0;
        if (in_run) {
            PsxInterpRun run;
            EXPECT_EQ(exec_run(&cpu(), kHighPc, kHighPc + 0x104, 64, &run), 1u);
            EXPECT_EQ(run.pc, kHighPc);
        } else {
            uint32_t next = 0;
            EXPECT_EQ(exec_one_fetched(&cpu(), kHighPc, beq(0, 0, 0x40), &next), 1u);
        }
        EXPECT_EQ(g_unsupported_seen, 0);
        EXPECT_EQ(cpu().pc, 0x80000080u) << "the handler runs, not the branch target";
        EXPECT_EQ(cpu().cop0[kCop0Epc], kHighPc) << "the handler returns to the branch";
        EXPECT_EQ(cpu().cop0[kCop0Cause] & 0x80000000u, 0x80000000u) << "branch-delay bit";
        EXPECT_EQ(cpu().cop0[kCop0BadVaddr], kData + 1);
    }
}

TEST_F(InterpPipeline, a_control_transfer_in_a_delay_slot_is_refused_while_the_branch_completes)
{
    cpu().gpr[9] = 0;
    interp_load_words(kHighPc, {beq(0, 0, 0x40), i_type(0x05, 0, 0, 8)});
    uint32_t next = 0;
    g_unsupported_seen = 0;
    EXPECT_EQ(exec_one_fetched(&cpu(), kHighPc, beq(0, 0, 0x40), &next), 1u);
    EXPECT_EQ(g_unsupported_seen, 1);
    EXPECT_STREQ(g_unsupported_reason, "control-transfer in delay slot");
    EXPECT_EQ(g_unsupported_pc, kHighPc + 4);
    EXPECT_EQ(cpu().pc, kHighPc + 4 + 0x100) << "the branch still stores its target";
    EXPECT_EQ(g_dirty_ram_insns_run, 0u) << "the refused slot is not counted";

    interp_load_words(kHighPc, {beq(0, 0, 0x40), addiu(9, 0, 1)});
    exec_one_fetched(&cpu(), kHighPc, beq(0, 0, 0x40), &next);
    EXPECT_EQ(g_dirty_ram_insns_run, 1u) << "an executed slot counts itself";
}

// Records of the call path's hand-offs.
struct CallLog {
    int native_calls = 0, nonlocal_calls = 0, contract_calls = 0, finish_calls = 0;
    uint32_t native_target = 0, nonlocal_target = 0, nonlocal_return = 0, contract_return = 0, contract_sp = 0;
    int native_result = 0;          // what the overlay loader answers
    uint32_t native_leaves_pc = 0;  // the pc field compiled code leaves
    int contract_result = 0;
    int finish_result = 0;
};
CallLog g_call;

void install_call_recorders()
{
    g_call = CallLog{};
    g_interp_links.call_native = [](CPUState* ctx, uint32_t target) {
        ++g_call.native_calls;
        g_call.native_target = target;
        if (g_call.native_result) ctx->pc = g_call.native_leaves_pc;
        return g_call.native_result;
    };
    g_interp_links.nonlocal_call = [](CPUState* ctx, uint32_t target, uint32_t return_pc, uint32_t* next) {
        ++g_call.nonlocal_calls;
        g_call.nonlocal_target = target;
        g_call.nonlocal_return = return_pc;
        ctx->pc = 0;
        *next = return_pc;
        return 0;
    };
    g_interp_links.call_contract = [](CPUState*, uint32_t return_pc, uint32_t sp) {
        ++g_call.contract_calls;
        g_call.contract_return = return_pc;
        g_call.contract_sp = sp;
        return g_call.contract_result;
    };
    g_interp_links.finish_call_return = [](CPUState* ctx, uint32_t return_pc, uint32_t* next) {
        ++g_call.finish_calls;
        *next = return_pc;
        if (g_call.finish_result) ctx->pc = 0x80077770;
        return g_call.finish_result;
    };
}

TEST_F(InterpPipeline, calls_try_compiled_code_then_interpret_dirty_ram_then_hand_clean_code_to_the_host)
{
    install_call_recorders();
    const uint32_t jal_dirty = j_type(0x03, 0x00060000); // interpreted RAM (see the reset)
    const uint32_t jal_clean = j_type(0x03, 0x00008000); // kernel page, not dirty
    uint32_t next = 0;
    cpu().gpr[29] = 0x801FFF00;

    interp_load_words(kHighPc, {jal_dirty, nop()});
    EXPECT_EQ(exec_one_fetched(&cpu(), kHighPc, jal_dirty, &next), 1u);
    EXPECT_EQ(g_call.native_calls, 1);
    EXPECT_EQ(g_call.native_target, 0x80060000u);
    EXPECT_EQ(cpu().pc, 0x80060000u) << "dirty callee is interpreted";
    EXPECT_EQ(g_call.nonlocal_calls, 0);

    interp_load_words(kHighPc, {jal_clean, nop()});
    EXPECT_EQ(exec_one_fetched(&cpu(), kHighPc, jal_clean, &next), 0u);
    EXPECT_EQ(g_call.nonlocal_calls, 1);
    EXPECT_EQ(g_call.nonlocal_target, 0x80008000u);
    EXPECT_EQ(g_call.nonlocal_return, kHighPc + 8);
    EXPECT_EQ(next, kHighPc + 8);

    // Compiled code ran and returned normally: contract, then the return.
    g_call.native_result = 1;
    EXPECT_EQ(exec_one_fetched(&cpu(), kHighPc, jal_clean, &next), 0u);
    EXPECT_EQ(g_call.contract_calls, 1);
    EXPECT_EQ(g_call.contract_return, kHighPc + 8);
    EXPECT_EQ(g_call.contract_sp, 0x801FFF00u);
    EXPECT_EQ(g_call.finish_calls, 1);

    g_call.finish_result = 1;
    EXPECT_EQ(exec_one_fetched(&cpu(), kHighPc, jal_clean, &next), 1u);
    EXPECT_EQ(cpu().pc, 0x80077770u);

    g_call.contract_result = 1; // broken contract: follow the pc field, no return step
    int finishes = g_call.finish_calls;
    EXPECT_EQ(exec_one_fetched(&cpu(), kHighPc, jal_clean, &next), 1u);
    EXPECT_EQ(g_call.finish_calls, finishes);

    g_call.native_leaves_pc = 0x80012340; // compiled code left a redirect
    EXPECT_EQ(exec_one_fetched(&cpu(), kHighPc, jal_clean, &next), 1u);
    EXPECT_EQ(cpu().pc, 0x80012340u);

    // JALR linking another register skips the contract.
    g_call = CallLog{};
    g_call.native_result = 1;
    g_call.contract_result = 1;
    cpu().gpr[8] = 0x80008000;
    const uint32_t jalr_s3 = r_type(0x09, 8, 0, 19);
    interp_load_words(kHighPc, {jalr_s3, nop()});
    EXPECT_EQ(exec_one_fetched(&cpu(), kHighPc, jalr_s3, &next), 0u);
    EXPECT_EQ(g_call.contract_calls, 0);
    EXPECT_EQ(g_call.finish_calls, 1);

    // In precise mode the callee is always interpreted.
    g_call = CallLog{};
    g_precise_mode = 1;
    interp_load_words(kHighPc, {jal_clean, nop()});
    EXPECT_EQ(exec_one_fetched(&cpu(), kHighPc, jal_clean, &next), 1u);
    EXPECT_EQ(cpu().pc, 0x80008000u);
    EXPECT_EQ(g_call.native_calls, 0);
}

TEST_F(InterpPipeline, each_instruction_costs_a_cycle_except_those_in_a_ram_loads_shadow)
{
    interp_load_words(kData, {7});
    cpu().gpr[8] = kData;
    const uint32_t words[] = {addu(1, 2, 3), lw(5, 0, 8), nop(), nop(), nop(), nop(), nop(), nop(), nop(),
                              addu(6, 5, 0), nop(), nop()};
    uint32_t pc = kHighPc;
    for (uint32_t w : words) {
        interp_load_words(pc, {w});
        pc += 4;
    }
    // Delays per step: a plain instruction 1; the load 1 + 5 (+2 after a
    // non-load); its delay slot 1; then five free; the sixth charged; an
    // instruction reading the loaded register ends the shadow.
    const uint64_t expected[] = {1, 8, 1, 0, 0, 0, 0, 0, 1, 1, 1, 1};
    pc = kHighPc;
    for (size_t i = 0; i < sizeof(words) / 4; ++i) {
        SCOPED_TRACE(i);
        uint64_t before = psx_current_time();
        uint32_t next = 0;
        exec_one_fetched(&cpu(), pc, words[i], &next);
        EXPECT_EQ(psx_current_time() - before, expected[i]);
        pc = next;
    }
}

// The interpreter charges each instruction's cycle and keeps the interlock
// bytes in three places of its own: the inline step of the common case, the
// full step it falls back to (batched cycles, a service due), and the RAM
// load forms (words, half-words, the merging loads and bytes). All three
// must follow the timing model's reference forms (the non-load step and the
// slow load forms) byte for byte and cycle for cycle, whichever path a step
// takes.
TEST_F(InterpPipeline, interlock_and_cycle_charges_follow_the_timing_model_on_random_sequences)
{
    std::mt19937 engine(0x1A7E5u);
    auto rng = [&engine] { return static_cast<uint32_t>(engine()); };
    constexpr uint32_t kBase = 28; // holds kData; never written by the sequence
    auto cost = [](auto&& step) {
        const uint64_t before = psx_current_time();
        step();
        return psx_current_time() - before;
    };
    for (int round = 0; round < 200; ++round) {
        interp_reset_machine();
        g_stub.log_enabled = false;
        g_psx_poll_proof = round % 2 ? 0 : -1; // byte loads charge inline once the switch is known to add nothing
        for (uint32_t i = 0; i < 64; ++i) interp_load_words(kData + 4 * i, {rng()});
        cpu().gpr[kBase] = kData;
        CPUState ref = cpu();
        for (int i = 0; i < 60; ++i) {
            const uint32_t rs = rng() % 28, rt = rng() % 28, rd = rng() % 28;
            uint32_t insn = 0, src_mask = 0;
            int load = 0; // 1 word (LW, LWL, LWR: the aligned word), 2 half, 3 byte
            switch (rng() % 9) {
            case 0: insn = addu(rd, rs, rt); src_mask = 1u << rs | 1u << rt | 1u << rd; break;
            case 1: insn = r_type(0x00, 0, rt, rd, rng() % 32); src_mask = 1u << rt | 1u << rd; break; // SLL
            case 2: insn = addiu(rt, rs, static_cast<int32_t>(rng() % 64)); src_mask = 1u << rs | 1u << rt; break;
            case 3: insn = lui(rt, rng() & 0xFFFF); src_mask = 1u << rt; break;
            case 4: insn = lw(rt, static_cast<int32_t>(4 * (rng() % 64)), kBase); load = 1; break;
            case 5: insn = i_type(rng() % 2 ? 0x22 : 0x26, kBase, rt, rng() % 256); load = 1; break; // LWL, LWR
            case 6: insn = i_type(rng() % 2 ? 0x20 : 0x24, kBase, rt, rng() % 256); load = 3; break; // LB, LBU
            default: insn = i_type(0x21, kBase, rt, 2 * (rng() % 128)); load = 2; break; // LH
            }
            // Now and then a service falls due or the batch is folded, which
            // sends the next step down the full path.
            if (rng() % 4 == 0) psx_next_service_cycle = psx_cycle_count + rng() % 3;
            if (rng() % 4 == 0) psx_cycles_fold_pending();
            // The compiled program may let the full path add its cycle without
            // the service test.
            g_psx_cycle_fast_limit = rng() % 2 ? psx_cycle_count + rng() % 8 : 0;

            SCOPED_TRACE(testing::Message() << "round " << round << " step " << i << " insn " << std::hex << insn);
            uint32_t next = 0;
            const uint64_t interp_cost = cost([&] { exec_one_fetched(&cpu(), kHighPc, insn, &next); });
            const uint32_t address = kData + (insn & 0xFFFFu);
            const uint64_t ref_cost = cost([&] {
                if (load == 1) {
                    psx_cyc_load_word_slow(&ref, address & ~3u, rt, 1u << kBase);
                } else if (load == 2) {
                    psx_cyc_load_half_slow(&ref, address, rt, 1u << kBase);
                } else if (load == 3) {
                    psx_cyc_load_timing(&ref, address, 1, rt, 1u << kBase);
                } else {
                    psx_cyc_interlock_step(&ref, src_mask);
                }
            });
            ASSERT_EQ(interp_cost, ref_cost);
            ASSERT_EQ(0, std::memcmp(cpu().interlock_countdown, ref.interlock_countdown, sizeof ref.interlock_countdown));
            ASSERT_EQ(cpu().interlock_reg, ref.interlock_reg);
            ASSERT_EQ(cpu().interlock_last, ref.interlock_last);
            ASSERT_EQ(cpu().pending_load_reg, ref.pending_load_reg);
            ASSERT_EQ(cpu().pending_load_cycles, ref.pending_load_cycles);
        }
    }
}

// exec_run executes straight-line code with handlers of its own, keeping the
// clock in locals and skipping the interlock work while the bytes are idle.
// On random programs it must leave the machine exactly as single full steps
// do: registers, memory, the clock and its batch, the interlock bytes, the
// multiply unit, the instruction count, the execution marks and the devices,
// with device services falling due inside runs and the conditions that send
// instructions to the full step (precise geometry, the cache model, words not
// yet marked, a pending credit) switched at random. Runs through a gate
// (exec_run_gated) must leave it as single steps with the same work at every
// transfer do.
namespace straight_runs {

constexpr uint32_t kUserBase = 0x80030F40u;   // the program crosses into the next page
constexpr uint32_t kKernelEdgeBase = 0x8000FF80u; // its first half lies in the kernel area
uint32_t s_base = kUserBase;
constexpr uint32_t kWords = 64;
constexpr uint32_t kDataReg = 28;
constexpr uint32_t kJumpReg = 27;   // holds an address in the program (JR)
constexpr uint32_t kDeviceReg = 30; // holds root counter 1's registers
bool s_devices = false;             // loads and stores reach root counter 1 now and then
bool s_forward_only = false;        // branches and jumps only go forward (no loops, no JR), no address errors
// The data area the loads and stores reach (256 bytes): a page of its own,
// or a page of the program's, where the stores clear the marks of the code
// being run over and over.
uint32_t s_data = kData;

struct Outcome {
    CPUState cpu;
    uint64_t clock, next_service, insns;
    uint32_t batch, limit, istat, pc;
    bool refused;
    std::vector<uint8_t> data, timers;
    std::vector<uint32_t> marks, tags;
    // The pages holding marks, the dispatch entries marked and how often a
    // store cleared a page's marks.
    std::vector<uint32_t> page_marks, dispatch_marks;
    uint32_t marks_cleared;
    // The precise-geometry hook's register records (the plain values it
    // saw): a step its hook had to see and did not leaves them apart.
    std::vector<uint32_t> precise_tags;
};

uint32_t random_insn(std::mt19937& rng, uint32_t index)
{
    auto r = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    const uint32_t rs = 1 + r(26), rt = 1 + r(26), rd = r(27);
    const uint32_t left = kWords - 1 - index; // words after this one
    switch (r(20)) {
    case 0:
    case 1:
    case 2: {
        static constexpr uint32_t kFunct[] = {0x00, 0x02, 0x03, 0x04, 0x06, 0x07, 0x20, 0x21,
                                              0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x2A, 0x2B};
        return r_type(kFunct[r(16)], r(4) == 0 ? 0 : rs, rt, rd, r(32));
    }
    case 3: return r_type(0x18 + r(4), rs, rt, 0);                 // MULT, MULTU, DIV, DIVU
    case 4: return r_type(r(2) ? 0x10 : 0x12, 0, 0, rd);           // MFHI, MFLO
    case 5: return r_type(r(2) ? 0x11 : 0x13, rs, 0, 0);           // MTHI, MTLO
    case 6:
    case 7:
    case 8: return i_type(0x08 + r(8), r(4) == 0 ? 0 : rs, rt, rng()); // immediates and LUI
    case 9:
    case 10:
    case 11: {                                                        // loads from the data area
        static constexpr uint32_t kLoad[] = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26};
        const uint32_t op = kLoad[r(7)];
        const uint32_t align = op == 0x23 ? 4 : (op == 0x21 || op == 0x25) ? 2 : 1;
        if (s_devices && r(3) == 0) return i_type(op == 0x23 ? op : 0x25, kDeviceReg, rt, 4 * r(3));
        return i_type(op, kDataReg, r(3) == 0 ? rs : rt, align * r(256 / align));
    }
    case 12: {                                                        // stores into the data area
        // Over the program only SW of r0: it rewrites words into NOPs, where
        // anything else could make a word that ends the test (a SYSCALL).
        if (s_data + 0x100 > s_base && s_data < s_base + 4 * kWords) return sw(0, 4 * r(64), kDataReg);
        static constexpr uint32_t kStore[] = {0x28, 0x29, 0x2A, 0x2B, 0x2E};
        const uint32_t op = kStore[r(5)];
        const uint32_t align = op == 0x2B ? 4 : op == 0x29 ? 2 : 1;
        // Root counter 1's count, mode or target.
        if (s_devices && r(3) == 0) return i_type(op == 0x2B ? op : 0x29, kDeviceReg, rt, 4 * r(3));
        return i_type(op, kDataReg, rt, align * r(256 / align));
    }
    case 13:
    case 14: {                                                        // branches, mostly forward
        if (left < 3) return 0;
        const int32_t offset = r(4) == 0 && !s_forward_only ? -static_cast<int32_t>(r(index + 1))
                                                            : 1 + static_cast<int32_t>(r(left - 2 < 6 ? left - 2 : 6));
        static constexpr uint32_t kRegimm[] = {0, 1, 16, 17};
        switch (r(7)) {
        case 0: return i_type(0x04, rs, r(2) ? rs : rt, static_cast<uint32_t>(offset));
        case 1: return i_type(0x05, rs, rt, static_cast<uint32_t>(offset));
        case 2: return i_type(0x06, rs, 0, static_cast<uint32_t>(offset));
        case 3: return i_type(0x07, rs, 0, static_cast<uint32_t>(offset));
        case 4: return i_type(0x01, rs, kRegimm[r(4)], static_cast<uint32_t>(offset));
        case 5: return s_forward_only ? nop() : jr(kJumpReg);
        default: return j_type(0x02, s_base + 4 * (index + 1 + offset));
        }
    }
    case 15: return r(8) == 0 ? i_type(0x10, 0, rt, 12u << 11) : 0; // now and then MFC0 (a full step)
    case 16: // a misaligned load: an address error
        return r(4) == 0 && !s_forward_only ? i_type(0x23, kDataReg, rt, 2) : 0;
    default: return 0;                                                // NOP
    }
}

void prepare(uint32_t seed)
{
    std::mt19937 rng(seed);
    auto r = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    interp_reset_machine();
    g_stub.log_enabled = false;
    g_psx_cycle_fast_limit = 0;
    g_event_step_conservative = 0;
    CPUState& cpu = g_mini_cpu;
    for (uint32_t i = 0; i < kWords; ++i) interp_load_words(s_base + 4 * i, {random_insn(rng, i)});
    for (uint32_t i = 0; i < 64; ++i) {
        const uint32_t value = static_cast<uint32_t>(rng());
        if (s_data + 4 * i - s_base >= 4 * kWords) interp_load_words(s_data + 4 * i, {value}); // not over the program
    }
    for (uint32_t reg = 1; reg < 32; ++reg) cpu.gpr[reg] = rng() % 4 == 0 ? rng() % 64 : rng();
    cpu.gpr[kDataReg] = s_data;
    cpu.gpr[kDeviceReg] = kTimersBase + 0x10;
    cpu.gpr[kJumpReg] = s_base + 4 * r(kWords) + (r(16) == 0 ? 2 : 0); // now and then misaligned
    cpu.hi = rng();
    cpu.lo = rng();
    // Start with credits left in some slots or a pending load now and then.
    if (r(3) == 0) {
        cpu.interlock_reg = static_cast<uint8_t>(r(32));
        for (int i = 0; i < 4; ++i) cpu.interlock_countdown[r(33)] = static_cast<uint8_t>(r(6));
        cpu.pending_load_reg = static_cast<uint8_t>(r(33));
        cpu.pending_load_cycles = r(7);
    }
    psx_advance_cycles(100 + r(1000));
    if (r(2)) psx_cyc_charge(r(20)); // something batched
    // Now and then time does not run plainly for the whole program.
    switch (r(16)) {
    case 0: g_psx_cycle_fast_limit = psx_cycle_count + r(300); break;
    case 1: g_event_step_conservative = 1; break;
    default: break;
    }
    cpu.muldiv_busy_until = psx_cycle_count + r(40);
    // Root counter 0 on the system clock with a small target: device
    // services fall due every few cycles, inside runs.
    if (r(2)) {
        timers_write(kTimersBase + 8, 2 + r(40));
        timers_write(kTimersBase + 4, kTimerModeResetOnTarget | kTimerModeIrqOnTarget | kTimerModeRepeat);
        psx_devices_mmio_sync();
    }
    g_psx_icache_active = static_cast<int>(r(2));
    std::memset(g_psx_icache_tv, 0, sizeof g_psx_icache_tv);
    g_psx_poll_proof = r(2) ? 0 : -1;
    g_pgxp_active = r(8) == 0;
    if (r(2)) { // words marked already (all, or those from one on): runs take them from the start
        const uint32_t first = r(3) == 0 ? r(kWords) : 0;
        for (uint32_t i = first; i < kWords; ++i) {
            const uint32_t pc = s_base + 4 * i;
            g_dirty_ram_exec_pc_bitmap[(pc >> 7) & 0x3FFFu] |= 1u << ((pc >> 2) & 31);
            g_dirty_ram_exec_page_bitmap[(pc >> 17) & 0xFu] |= 1u << ((pc >> 12) & 31); // as their steps mark it
        }
    }
}

Outcome capture(const InterpRunResult& run)
{
    Outcome o{};
    o.cpu = g_mini_cpu;
    o.clock = psx_cycle_count;
    o.next_service = psx_next_service_cycle;
    o.insns = g_dirty_ram_insns_run;
    o.batch = g_psx_cyc_batch;
    o.limit = g_psx_cyc_batch_limit;
    o.istat = i_stat;
    o.pc = run.pc;
    o.refused = run.refused;
    o.data.assign(ram + (s_data & 0x1FFFFFu), ram + (s_data & 0x1FFFFFu) + 256);
    o.timers.resize(kTimersSectionBytes);
    timers_snapshot_write(o.timers.data());
    o.marks.assign(g_dirty_ram_exec_pc_bitmap, g_dirty_ram_exec_pc_bitmap + 16384);
    o.page_marks.assign(g_dirty_ram_exec_page_bitmap, g_dirty_ram_exec_page_bitmap + 16);
    o.dispatch_marks.assign(g_dirty_ram_dispatch_pc_bitmap, g_dirty_ram_dispatch_pc_bitmap + 16384);
    o.marks_cleared = g_dirty_ram_exec_marks_cleared;
    o.tags.assign(g_psx_icache_tv, g_psx_icache_tv + kPsxIcacheWords);
    for (const PGXPValue& v : s_gpr) o.precise_tags.push_back(v.tag);
    return o;
}

// Whether a run left the registers, the data, the clock and its batch, the
// interlock bytes, the multiply unit, the instruction count and the timers
// as the single steps did; the fields that differ, with both values, if not.
testing::AssertionResult same_machine(const Outcome& got, const Outcome& expected)
{
    testing::AssertionResult result = testing::AssertionSuccess();
    bool same = true;
    auto check = [&](bool equal, const char* what, auto got_value, auto expected_value) {
        if (equal) return;
        if (same) result = testing::AssertionFailure();
        same = false;
        result << what << ": " << testing::PrintToString(got_value) << " where the single steps left "
               << testing::PrintToString(expected_value) << "\n";
    };
    auto field = [&](const char* what, const auto& got_value, const auto& expected_value) {
        check(got_value == expected_value, what, got_value, expected_value);
    };
    auto items = [&](const char* what, const auto& got_array, const auto& expected_array) {
        const std::vector<uint32_t> g(std::begin(got_array), std::end(got_array));
        const std::vector<uint32_t> e(std::begin(expected_array), std::end(expected_array));
        check(g == e, what, g, e);
    };
    items("gpr", got.cpu.gpr, expected.cpu.gpr);
    field("lo", got.cpu.lo, expected.cpu.lo);
    field("muldiv_busy_until", got.cpu.muldiv_busy_until, expected.cpu.muldiv_busy_until);
    field("data", got.data, expected.data);
    field("clock", got.clock, expected.clock);
    field("batch", got.batch, expected.batch);
    field("limit", got.limit, expected.limit);
    field("next_service", got.next_service, expected.next_service);
    items("interlock_countdown", got.cpu.interlock_countdown, expected.cpu.interlock_countdown);
    field("interlock_reg", +got.cpu.interlock_reg, +expected.cpu.interlock_reg);
    field("interlock_last", +got.cpu.interlock_last, +expected.cpu.interlock_last);
    field("pending_load_reg", +got.cpu.pending_load_reg, +expected.cpu.pending_load_reg);
    field("pending_load_cycles", got.cpu.pending_load_cycles, expected.cpu.pending_load_cycles);
    field("insns", got.insns, expected.insns);
    field("timers", got.timers, expected.timers);
    return result;
}

// The single-step loop the harness ran before runs existed.
InterpRunResult step_by_step(CPUState* ctx, uint32_t pc, uint32_t stop_pc, uint64_t max_steps)
{
    InterpRunResult out;
    while (out.steps < max_steps) {
        if (pc == stop_pc) {
            out.reached = true;
            break;
        }
        g_unsupported_seen = 0;
        uint32_t next = 0;
        const uint32_t result = exec_one_fetched(ctx, pc, fetch_word(pc & 0x1FFFFCu), &next);
        ++out.steps;
        ++g_dirty_ram_insns_run;
        if (g_unsupported_seen) {
            out.refused = true;
            break;
        }
        pc = result ? ctx->pc : next;
        ctx->pc = 0;
    }
    out.pc = pc;
    return out;
}

// A word store that also switches the cache model, out of line inside a
// run: the run must follow the switch from the next word on.
void store_word_switching_cache(uint32_t address, uint32_t value)
{
    psx_write_word(address, value);
    g_psx_icache_active ^= 1;
}

// The tags of the line whose first address is line.
uint32_t* line_tags(uint32_t line)
{
    return &g_psx_icache_tv[(line & 0xFF0u) >> 2];
}

// A word store that also evicts one of the program's lines (the line 4 KiB
// away takes its place), out of line inside a run: the run must look its
// tags up again, and a branch back into that line must miss.
void store_word_evicting_line(uint32_t address, uint32_t value)
{
    psx_write_word(address, value);
    const uint32_t line = (s_base & ~15u) + 16 * ((value ^ address >> 2) % (kWords / 4));
    for (uint32_t i = 0; i < 4; ++i) line_tags(line)[i] = (line + 4 * i) ^ 0x1000u;
}

// A word store that also empties the cache model's tags, as a state load
// with a cold cache does, out of line inside a run: nothing learnt of the
// tags may outlive it.
void store_word_invalidating_cache(uint32_t address, uint32_t value)
{
    psx_write_word(address, value);
    static const std::vector<uint8_t> cold(kPsxIcacheSectionBytes);
    psx_icache_snapshot_read(cold.data(), cold.size());
}

// A word store that also turns the cache's isolation on or off, as an MTC0
// to SR would: the stores after it are dropped or land again.
void store_word_toggling_isolation(uint32_t address, uint32_t value)
{
    psx_write_word(address, value);
    g_mini_cpu.cop0[kCop0Sr] ^= kSrIsC;
}

// A word store that also turns precise geometry on or off, out of line
// inside a run: from the next word on, the instructions its hook watches
// must take their full steps, or their own again. A gated run made for the
// hook switches off must end where it finds one on.
void store_word_toggling_precise(uint32_t address, uint32_t value)
{
    psx_write_word(address, value);
    g_pgxp_active ^= 1;
}

// The work a caller of exec_run_gated does at transfers, in turns: an
// interrupt check that delivers nothing (it folds the batch), a device
// service, the tags emptied (a new run then), the caller stopping at the
// program's last quarter, and nothing. Each call is logged with the steps
// made up to it, counted from the start of the whole program (the runs'
// harness sets s_gate_steps_before to the steps made before its current run).
std::vector<std::pair<uint64_t, uint32_t>> s_gate_log; // steps, target
uint64_t s_gate_steps_before = 0;
uint32_t s_gate_target = 0;

uint32_t test_gate(void*, CPUState* ctx, uint32_t target, uint64_t steps)
{

    s_gate_log.emplace_back(s_gate_steps_before + steps, target);
    s_gate_target = target;
    ctx->pc = 0;
    switch (s_gate_log.size() % 6) {
    case 0: psx_check_interrupts(ctx); return kPsxGateGoOn;
    case 1: psx_devices_mmio_sync(); return kPsxGateGoOn;
    case 2: {
        static const std::vector<uint8_t> cold(kPsxIcacheSectionBytes);
        psx_icache_snapshot_read(cold.data(), cold.size());
        return kPsxGateNewRun;
    }
    case 3: return target >= s_base + 3 * kWords ? kPsxGateLeave : kPsxGateGoOn;
    case 4: return kPsxGateGoOnUntouched; // nothing ran: the run keeps its clock
    default: return kPsxGateGoOn;
    }
}

// interp_run over exec_run_gated with test_gate, doing the gate's work itself
// at the transfers its runs do not hand over; and the same over single steps,
// with the gate's work at every transfer.
InterpRunResult gated_runs(CPUState* ctx, uint32_t pc, uint32_t stop_pc, uint64_t max_steps, bool runs)
{
    InterpRunResult out;
    while (out.steps < max_steps) {
        if (pc == stop_pc) {
            out.reached = true;
            break;
        }
        g_unsupported_seen = 0;
        uint32_t result = 0, next = 0;
        PsxInterpRun run{};
        s_gate_steps_before = out.steps;
        if (runs) {
            result = exec_run_gated(ctx, pc, stop_pc, max_steps - out.steps, &run, test_gate, nullptr);
            next = run.next;
        } else {
            result = exec_one_fetched(ctx, pc, fetch_word(pc & 0x1FFFFCu), &next);
            run.steps = 1;
            run.pc = pc;
            run.gate = kPsxGateNone;
            ++g_dirty_ram_insns_run;
        }
        out.steps += run.steps;
        if (g_unsupported_seen) {
            if (runs) ++g_dirty_ram_insns_run;
            out.refused = true;
            pc = run.pc;
            break;
        }
        uint32_t verdict = run.gate;
        if (verdict == kPsxGateNone && result != 0) {
            s_gate_steps_before = out.steps - 1;
            verdict = test_gate(nullptr, ctx, ctx->pc, 1);
        }
        if (verdict == kPsxGateLeave) {
            pc = s_gate_target;
            break;
        }
        pc = verdict == kPsxGateNone ? next : s_gate_target;
        ctx->pc = 0;
    }
    out.pc = pc;
    return out;
}

// The cache model on, with the tags earlier code would leave: each of the
// program's lines filled from one of its words on (the words before it
// unfilled), held by the line 4 KiB away, or never filled. Blocks hit in
// part, and runs meet misses part-way through them.
void warm_tags(uint32_t seed)
{
    std::mt19937 rng(seed ^ 0x7A65u);
    for (uint32_t line = s_base & ~15u; line < s_base + 4 * kWords; line += 16) {
        const uint32_t kind = rng() % 4, first = rng() % 4;
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t address = line + 4 * i;
            line_tags(line)[i] = kind == 0 ? 0u : kind == 1 ? (address ^ 0x1000u) : i >= first ? address : address | 2u;
        }
    }
    g_psx_icache_active = 1;
}

} // namespace straight_runs

TEST_F(InterpPipeline, straight_line_runs_leave_the_machine_as_single_steps_do)
{
    using namespace straight_runs;
    // Runs that end at every control transfer (exec_run) and runs that go on
    // through branches (exec_run_through); backward branches make loops that
    // the step budget, full or short, cuts off inside a run, branches reach
    // a stop address inside the program, and jump from the page after the
    // kernel area back into it; word stores that switch the cache model or
    // evict a line; tags cold, or warm from earlier code (see warm_tags).
    // Budgets of 256 steps keep every stretch's end within reach of the
    // budget; the same programs with 2000 let the stretches after a branch
    // run to their page's end, until the budget comes near.
    // Runs also go through a gate, doing the caller's work at transfers
    // (see test_gate); with device registers read and written (root counter
    // 1), and stores that empty the tags or toggle the cache's isolation:
    // what a run learnt of the tags outlives device services and accesses
    // and the gate's quiet work, and nothing else.
    enum Road { kEnds, kThrough, kGated };
    enum Stores {
        kPlainStores,
        kStoresSwitchCache,
        kStoresEvictLine,
        kStoresInvalidateCache,
        kStoresToggleIsolation,
        kStoresTogglePrecise
    };
    struct Case {
        Road road;
        uint32_t seed_base;
        uint64_t budget;
        uint32_t base;
        uint32_t start_word, stop_word; // the start and stop addresses, in words from the base
        Stores stores = kPlainStores;
        bool warm = false;
        bool devices = false;
        uint32_t data = kData;
    };
    // Data in the program's pages: before it in its first page, after it in
    // its second.
    constexpr uint32_t kDataBefore = kUserBase - 0x140, kDataAfter = kUserBase + 4 * kWords + 0x40;
    // Data over the program's last 32 words and the 32 after it: its stores
    // rewrite words executed already, words not run yet and words never run.
    constexpr uint32_t kDataOverCode = kUserBase + 4 * kWords - 0x80;
    static constexpr Case kCases[] = {
        {kEnds, 0, 4 * kWords, kUserBase, 0, kWords},
        {kThrough, 0, 4 * kWords, kUserBase, 0, kWords},
        {kThrough, 1000, 37, kUserBase, 0, kWords},
        {kThrough, 2000, 4 * kWords, kUserBase, 0, 44},
        {kThrough, 3000, 4 * kWords, kUserBase, 24, kWords}, // branches back to words not run yet
        {kEnds, 4000, 4 * kWords, kKernelEdgeBase, 0, kWords},
        {kThrough, 4000, 4 * kWords, kKernelEdgeBase, 0, kWords},
        {kThrough, 5000, 4 * kWords, kUserBase, 0, kWords, kStoresSwitchCache},
        {kEnds, 6000, 4 * kWords, kUserBase, 0, kWords, kPlainStores, true},
        {kThrough, 6000, 4 * kWords, kUserBase, 0, kWords, kPlainStores, true},
        {kThrough, 7000, 4 * kWords, kUserBase, 0, kWords, kStoresEvictLine, true},
        {kThrough, 8000, 4 * kWords, kUserBase, 0, kWords, kStoresSwitchCache, true},
        {kThrough, 0, 2000, kUserBase, 0, kWords},
        {kThrough, 2000, 2000, kUserBase, 0, 44},
        {kThrough, 4000, 2000, kKernelEdgeBase, 0, kWords},
        {kThrough, 5000, 2000, kUserBase, 0, kWords, kStoresSwitchCache},
        {kThrough, 6000, 2000, kUserBase, 0, kWords, kPlainStores, true},
        {kThrough, 7000, 2000, kUserBase, 0, kWords, kStoresEvictLine, true},
        {kThrough, 9000, 2000, kUserBase, 0, kWords, kPlainStores, true, true},
        {kThrough, 10000, 2000, kUserBase, 0, kWords, kStoresInvalidateCache, true, true},
        {kThrough, 11000, 2000, kUserBase, 0, kWords, kStoresToggleIsolation, true, true},
        {kGated, 12000, 4 * kWords, kUserBase, 0, kWords, kPlainStores, true, true},
        {kGated, 13000, 2000, kUserBase, 0, kWords, kPlainStores, true, true},
        {kGated, 14000, 2000, kUserBase, 0, 44, kStoresEvictLine, true, true},
        {kGated, 15000, 2000, kKernelEdgeBase, 0, kWords, kStoresInvalidateCache, true},
        {kGated, 16000, 2000, kUserBase, 0, kWords, kStoresSwitchCache, true},
        {kGated, 23000, 2000, kUserBase, 0, kWords, kStoresToggleIsolation, true, true},
        {kEnds, 17000, 4 * kWords, kUserBase, 0, kWords, kPlainStores, false, false, kDataBefore},
        {kThrough, 17000, 2000, kUserBase, 0, kWords, kPlainStores, false, false, kDataAfter},
        {kThrough, 18000, 2000, kUserBase, 0, 44, kPlainStores, true, true, kDataBefore},
        {kThrough, 19000, 2000, kUserBase, 24, kWords, kStoresEvictLine, true, false, kDataAfter},
        {kThrough, 20000, 2000, kUserBase, 0, kWords, kStoresSwitchCache, false, true, kDataBefore},
        {kGated, 21000, 2000, kUserBase, 0, kWords, kPlainStores, true, true, kDataAfter},
        {kGated, 22000, 2000, kUserBase, 0, kWords, kStoresInvalidateCache, true, false, kDataBefore},
        {kEnds, 24000, 4 * kWords, kUserBase, 0, kWords, kPlainStores, false, false, kDataOverCode},
        {kThrough, 25000, 2000, kUserBase, 0, kWords, kPlainStores, false, false, kDataOverCode},
        {kThrough, 26000, 2000, kUserBase, 0, kWords, kPlainStores, true, false, kDataOverCode},
        {kGated, 27000, 2000, kUserBase, 0, kWords, kPlainStores, true, true, kDataOverCode},
        {kThrough, 28000, 2000, kUserBase, 0, kWords, kStoresTogglePrecise, true, true},
        {kGated, 29000, 2000, kUserBase, 0, kWords, kStoresTogglePrecise, true, true},
        {kGated, 30000, 2000, kUserBase, 0, kWords, kStoresTogglePrecise, false, false, kDataAfter},
    };
    for (const Case& c : kCases) {
        s_base = c.base;
        const uint32_t start = s_base + 4 * c.start_word, end = s_base + 4 * c.stop_word;
        s_devices = c.devices;
        s_data = c.data;
        for (uint32_t seed = c.seed_base + 1; seed <= c.seed_base + 400; ++seed) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << ", road " << c.road << ", stores " << c.stores
                                            << (c.devices ? ", devices" : "") << ", budget " << c.budget << ", data "
                                            << std::hex << c.data << ", base "
                                            << std::hex << c.base << ", start " << start << ", stop " << end);
            auto prepare_case = [&] {
                prepare(seed);
                std::memset(s_gpr, 0, sizeof s_gpr);
                s_gate_log.clear();
                // A dispatch entry marked in the program, which a store that
                // clears its page's marks clears too.
                std::memset(g_dirty_ram_dispatch_pc_bitmap, 0, sizeof g_dirty_ram_dispatch_pc_bitmap);
                const uint32_t entry = (s_base & 0x1FFFFFu) + 4 * (seed % kWords);
                g_dirty_ram_dispatch_pc_bitmap[entry >> 7] |= 1u << ((entry >> 2) & 31);
                g_dirty_ram_exec_marks_cleared = 0;
                if (c.warm) warm_tags(seed);
                static constexpr void (*kStoreWord[])(uint32_t, uint32_t) = {
                    psx_write_word, store_word_switching_cache, store_word_evicting_line,
                    store_word_invalidating_cache, store_word_toggling_isolation, store_word_toggling_precise};
                cpu().write32 = kStoreWord[c.stores];
            };
            prepare_case();
            const InterpRunResult single = c.road == kGated ? gated_runs(&cpu(), start, end, c.budget, false)
                                                            : step_by_step(&cpu(), start, end, c.budget);
            const Outcome expected = capture(single);
            const auto expected_gates = s_gate_log;
            prepare_case();
            const InterpRunResult run = c.road == kGated ? gated_runs(&cpu(), start, end, c.budget, true)
                                                         : interp_run(&cpu(), start, end, c.budget, c.road == kThrough);
            const Outcome got = capture(run);
            ASSERT_EQ(s_gate_log, expected_gates);
            ASSERT_EQ(run.steps, single.steps);
            ASSERT_EQ(run.reached, single.reached);
            ASSERT_EQ(got.pc, expected.pc);
            ASSERT_EQ(got.refused, expected.refused);
            ASSERT_TRUE(same_machine(got, expected));
            ASSERT_EQ(got.cpu.hi, expected.cpu.hi);
            ASSERT_EQ(got.istat, expected.istat);
            ASSERT_EQ(got.marks, expected.marks);
            ASSERT_EQ(got.page_marks, expected.page_marks);
            ASSERT_EQ(got.dispatch_marks, expected.dispatch_marks);
            ASSERT_EQ(got.marks_cleared, expected.marks_cleared);
            ASSERT_EQ(got.tags, expected.tags);
            ASSERT_EQ(got.precise_tags, expected.precise_tags);
        }
    }
    s_devices = false;
    s_base = kUserBase;
    s_data = kData;
    g_pgxp_active = 0;
    g_psx_cycle_fast_limit = 0;
    g_event_step_conservative = 0;
}

// A gated run goes on through a call (JAL) itself only where the call's
// path would just go on at its target; anywhere else it takes that path as
// the call's full step does, once its slot ran. A loop calls a callee three
// times, with each answer the path can get: the target in dirty RAM (the
// run's own road, and the same with the loader's link replaced), compiled
// code that returns or leaves elsewhere, clean code the host takes, precise
// mode. Every link called logs the instruction count, the clock, the return
// address and what the slot wrote; runs must log and leave what single
// steps do.
namespace call_paths {

struct Seen {
    uint64_t insns, clock;
    uint32_t ra, slot_value;
    bool operator==(const Seen&) const = default;
};
std::vector<std::pair<char, Seen>> s_seen;
int s_native_result = 0;
uint32_t s_native_leaves = 0;

void seen(char link, const CPUState* ctx)
{
    s_seen.push_back({link, {g_dirty_ram_insns_run, psx_cycle_count, ctx->gpr[31], ctx->gpr[2]}});
}

void install_links()
{
    g_interp_links.call_native = [](CPUState* ctx, uint32_t) {
        seen('n', ctx);
        if (s_native_result) ctx->pc = s_native_leaves;
        return s_native_result;
    };
    g_interp_links.nonlocal_call = [](CPUState* ctx, uint32_t, uint32_t return_pc, uint32_t* next) {
        seen('l', ctx);
        ctx->pc = 0;
        *next = return_pc;
        return 0;
    };
    g_interp_links.call_contract = [](CPUState* ctx, uint32_t, uint32_t) {
        seen('c', ctx);
        return 0;
    };
    g_interp_links.finish_call_return = [](CPUState* ctx, uint32_t return_pc, uint32_t* next) {
        seen('f', ctx);
        *next = return_pc;
        return 0;
    };
}

} // namespace call_paths

TEST_F(InterpPipeline, gated_runs_take_a_calls_path_where_single_steps_take_it)
{
    using namespace straight_runs;
    using namespace call_paths;
    constexpr uint32_t kLoop = 0x80032000u, kEnd = kLoop + 24, kDirtyCallee = 0x80033000u;
    constexpr uint32_t kCleanCallee = 0x80008000u; // kernel page: not dirty
    struct Case {
        const char* what;
        bool recorders;
        uint32_t callee;
        int native_result;
        uint32_t native_leaves;
        bool precise;
        uint32_t slot = addiu(2, 2, 3); // the call's delay slot
    };
    static constexpr Case kCases[] = {
        {"dirty callee, the loader's link", false, kDirtyCallee, 0, 0, false},
        {"dirty callee, a replaced link", true, kDirtyCallee, 0, 0, false},
        {"compiled code that returns", true, kDirtyCallee, 1, 0, false},
        {"compiled code that leaves elsewhere", true, kDirtyCallee, 1, kEnd, false},
        {"clean callee the host takes", true, kCleanCallee, 0, 0, false},
        {"precise mode", true, kCleanCallee, 0, 0, true},
        // The slot rewrites the callee's first word into one that is no
        // instruction: the path hands the callee to the host.
        {"a slot that makes the callee undecodable", false, kDirtyCallee, 0, 0, false, sw(5, 0, 6)},
        {"a jump in the call's slot (refused)", false, kDirtyCallee, 0, 0, false, j_type(0x02, kEnd)},
        {"an address error in the call's slot", false, kDirtyCallee, 0, 0, false, lw(7, 1, 0)},
    };
    s_base = 0x80040000u; // the test gate stops at nothing below its program's last quarter
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        auto prepare_calls = [&] {
            interp_reset_machine();
            g_stub.log_enabled = false;
            interp_load_words(kLoop, {addiu(1, 1, 1), j_type(0x03, c.callee), c.slot, // JAL, its slot
                                      addiu(3, 3, -1), i_type(0x05, 3, 0, static_cast<uint32_t>(-5)), nop()});
            interp_load_words(c.callee, {addiu(4, 4, 5), jr(31), nop()});
            cpu().gpr[3] = 3;
            cpu().gpr[5] = 0xFC000000u;
            cpu().gpr[6] = c.callee;
            cpu().gpr[29] = 0x801FFF00u;
            if (c.recorders) install_links();
            s_seen.clear();
            s_native_result = c.native_result;
            s_native_leaves = c.native_leaves;
            g_precise_mode = c.precise;
            s_gate_log.clear();
        };
        prepare_calls();
        const InterpRunResult single = gated_runs(&cpu(), kLoop, kEnd, 200, false);
        const Outcome expected = capture(single);
        const auto expected_seen = s_seen;
        const auto expected_gates = s_gate_log;
        prepare_calls();
        const InterpRunResult run = gated_runs(&cpu(), kLoop, kEnd, 200, true);
        const Outcome got = capture(run);
        // Each program ends: at its end, refused, or by the exception its
        // call's slot raised, which belongs to the call.
        EXPECT_TRUE(single.reached || single.refused || expected.cpu.cop0[kCop0Epc] == kLoop + 4);
        EXPECT_EQ(run.refused, single.refused);
        EXPECT_EQ(got.pc, expected.pc);
        EXPECT_EQ(s_seen, expected_seen);
        EXPECT_EQ(s_gate_log, expected_gates);
        EXPECT_EQ(run.steps, single.steps);
        EXPECT_EQ(run.reached, single.reached);
        EXPECT_TRUE(same_machine(got, expected));
        EXPECT_EQ(got.marks, expected.marks);
        g_interp_links = interp_default_links();
        g_precise_mode = 0;
    }
    s_base = kUserBase;
}

// A run that jumps to and fro between code at two addresses with the cache
// model on, the first one's lines filled and the other's not: 4 KiB apart,
// each fill evicts the line the run jumps back to; 1 KiB apart, the blocks
// of 32 words the run compares the tags of share a slot of its own. Each
// miss must be taken where the single steps take it.
TEST_F(InterpPipeline, runs_jumping_between_code_a_few_kib_apart_miss_where_single_steps_miss)
{
    using namespace straight_runs;
    constexpr uint32_t kFrom = 0x80032000u, kBudget = 40;
    for (const uint32_t distance : {0x1000u, 0x400u}) {
        SCOPED_TRACE(testing::Message() << "distance " << std::hex << distance);
        const uint32_t to = kFrom + distance;
        auto prepare_jumps = [&] {
            interp_reset_machine();
            g_stub.log_enabled = false;
            interp_load_words(kFrom, {addiu(1, 1, 1), j_type(0x02, to), nop()});
            interp_load_words(to, {addiu(2, 2, 1), j_type(0x02, kFrom), nop()});
            for (const uint32_t pc : {kFrom, kFrom + 4, kFrom + 8, to, to + 4, to + 8}) {
                g_dirty_ram_exec_pc_bitmap[(pc >> 7) & 0x3FFFu] |= 1u << ((pc >> 2) & 31);
            }
            g_psx_icache_active = 1;
            std::memset(g_psx_icache_tv, 0, sizeof g_psx_icache_tv);
            for (uint32_t i = 0; i < 4; ++i) line_tags(kFrom)[i] = kFrom + 4 * i;
        };
        prepare_jumps();
        const InterpRunResult single = step_by_step(&cpu(), kFrom, 0, kBudget);
        const Outcome expected = capture(single);
        prepare_jumps();
        const InterpRunResult run = interp_run(&cpu(), kFrom, 0, kBudget, true);
        const Outcome got = capture(run);
        EXPECT_EQ(run.steps, single.steps);
        EXPECT_EQ(got.pc, expected.pc);
        EXPECT_EQ(0, std::memcmp(got.cpu.gpr, expected.cpu.gpr, sizeof got.cpu.gpr));
        EXPECT_EQ(got.clock, expected.clock);
        EXPECT_EQ(got.insns, expected.insns);
        EXPECT_EQ(got.tags, expected.tags);
    }
    g_psx_icache_active = 0;
}

// With the cache model on, a run learns the words it may take in blocks of
// 32 and goes on into the blocks before and after a block whose words it may
// all take. A loop that goes to and fro between two blocks, then a branch
// back to the word just before the second, which is not marked or whose line
// misses: the run must take that word as the single steps do (marking it,
// filling its line).
TEST_F(InterpPipeline, a_branch_to_the_word_before_a_learnt_block_takes_it_as_single_steps_do)
{
    using namespace straight_runs;
    constexpr uint32_t kBlock = 0x80032080u, kStart = kBlock - 32, kBefore = kBlock - 4, kStop = kBlock + 16;
    struct Case {
        const char* what;
        bool marked, hits;
    };
    static constexpr Case kCases[] = {{"not marked, its line filled", false, true},
                                      {"marked, its line missing", true, false}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        auto prepare_loop = [&] {
            interp_reset_machine();
            g_stub.log_enabled = false;
            interp_load_words(kStart, {addiu(1, 1, -1), j_type(0x02, kBlock), nop(), nop(), nop(), nop(), nop(),
                                       ori(3, 0, 1), // kBefore
                                       i_type(0x07, 1, 0, static_cast<uint32_t>(-9)), nop(), // back to kStart
                                       beq(3, 0, -4), nop()}); // back to kBefore once
            cpu().gpr[1] = 4;
            g_psx_icache_active = 1;
            std::memset(g_psx_icache_tv, 0, sizeof g_psx_icache_tv);
            for (uint32_t pc = kStart; pc < kStop; pc += 4) {
                if (pc == kBefore && !c.marked) continue;
                g_dirty_ram_exec_pc_bitmap[(pc >> 7) & 0x3FFFu] |= 1u << ((pc >> 2) & 31);
            }
            for (uint32_t line = kStart; line < kStop; line += 16) {
                if (line == (kBefore & ~15u) && !c.hits) continue;
                for (uint32_t i = 0; i < 4; ++i) line_tags(line)[i] = line + 4 * i;
            }
        };
        prepare_loop();
        const InterpRunResult single = step_by_step(&cpu(), kStart, kStop, 100);
        const Outcome expected = capture(single);
        prepare_loop();
        const InterpRunResult run = interp_run(&cpu(), kStart, kStop, 100, true);
        const Outcome got = capture(run);
        EXPECT_TRUE(single.reached);
        EXPECT_EQ(run.reached, single.reached);
        EXPECT_EQ(run.steps, single.steps);
        EXPECT_EQ(got.cpu.gpr[3], 1u);
        EXPECT_EQ(got.clock, expected.clock);
        EXPECT_EQ(got.insns, expected.insns);
        EXPECT_EQ(got.marks, expected.marks);
        EXPECT_EQ(got.tags, expected.tags);
    }
    g_psx_icache_active = 0;
}

// Dirty-RAM dispatch runs interpreted code through branches, handing each
// transfer to its loop's work there (the interrupt check at the target); a
// run goes on only while that work delivered and polled nothing. On random
// counted loops in the overlay region, with root counter 0's interrupt
// falling due now and then and a handler (the host's run slot) that
// acknowledges it and evicts or fills some of the loop's cache lines, the
// dispatch must leave the machine as its loop, stated over single full
// steps, does: the same deliveries at the same times and addresses, the
// same checks, registers, memory, clock, tags and devices.
namespace dispatch_road {

constexpr uint32_t kBase = 0x800A0F40u; // overlay region: always dirty; the body crosses a page
constexpr uint32_t kLoopReg = 29;       // counts the loop's passes; no random instruction writes it
constexpr uint32_t kTail = kBase + 4 * straight_runs::kWords;
constexpr uint32_t kReturn = kTail + 12; // after the loop's branch and its slot

struct Delivery {
    uint64_t clock;
    uint32_t epc;
    bool operator==(const Delivery&) const = default;
};
std::vector<Delivery> s_deliveries;
size_t s_redirect_at = 0; // the delivery whose handler goes on elsewhere (0: none)

// The handler: it acknowledges, takes some time, and evicts (odd deliveries)
// or fills (even ones) a third of the loop's lines, as its own code would;
// one may go on at the return address rather than where it interrupted.
void handler(CPUState* ctx, uint32_t)
{
    s_deliveries.push_back({psx_current_time(), ctx->cop0[kCop0Epc]});
    if (s_deliveries.size() == s_redirect_at) ctx->pc = kReturn;
    i_stat = 0;
    psx_advance_cycles(40);
    const bool evict = (s_deliveries.size() & 1) != 0;
    for (uint32_t line = (kBase & ~15u) + 16 * (s_deliveries.size() % 3); line < kReturn; line += 48) {
        for (uint32_t i = 0; i < 4; ++i) straight_runs::line_tags(line)[i] = (line + 4 * i) ^ (evict ? 0x1000u : 0);
    }
}

// The interrupt check as dispatch makes it at pump site site, for resuming
// at address at.
void check_at(CPUState* ctx, uint32_t at, uint32_t site)
{
    psx_interp_pending_load_land(ctx);
    s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
    const uint32_t saved_resume = g_dirty_safe_resume_pc, saved_site = g_cosim_dirty_pump_site;
    g_dirty_safe_resume_pc = at;
    g_cosim_dirty_pump_site = site;
    psx_check_interrupts(ctx);
    g_dirty_safe_resume_pc = saved_resume;
    g_cosim_dirty_pump_site = saved_site;
}

// Dispatch's loop over single full steps, for code that is all dirty and
// calls only into it (a call's full step then ends at its target): after every transfer, and when the return address comes
// next, the check there (unless one ran there at this cycle); interpretation
// goes on at the target unless the check moved elsewhere or the target is
// the return address or kernel code. Returns the steps made.
uint64_t stepped_dispatch(CPUState* ctx, uint32_t pc, uint32_t return_pc)
{
    g_dirty_interp_active = 1;
    g_exec_phase = 1;
    uint64_t steps = 0;
    for (;;) {
        g_unsupported_seen = 0;
        uint32_t next = 0;
        const uint32_t result = exec_one_fetched(ctx, pc, fetch_word(pc & 0x1FFFFCu), &next);
        if (g_unsupported_seen) {
            ctx->pc = 0;
            break;
        }
        ++steps;
        ++g_dirty_ram_insns_run;
        if (result == 0 && next != return_pc) {
            pc = next;
            continue;
        }
        const uint32_t to = result ? ctx->pc : next;
        ctx->pc = to;
        if (!psx_interrupts_checked_at_current_cycle(to)) {
            check_at(ctx, to, result ? 1 : 2);
            if (ctx->pc == 0) {
                ctx->pc = to;
                ++g_async_rfe_fire_count;
            }
        }
        if (ctx->pc != to || to == return_pc || (to & 0x1FFF0000u) == 0) break;
        ctx->pc = 0;
        pc = to;
    }
    g_dirty_interp_active = 0;
    g_exec_phase = 0;
    return steps;
}

bool is_transfer(uint32_t insn)
{
    const uint32_t op = insn >> 26;
    return (op >= 1 && op <= 7) || (op == 0 && ((insn & 63) == 0x08 || (insn & 63) == 0x09));
}

// The program: a random body of forward branches, ALU work, multiplies,
// loads and stores (some to root counter 1), run kLoopReg times; root
// counter 0 interrupting every few hundred cycles.
void prepare(uint32_t seed)
{
    using namespace straight_runs;
    s_base = kBase;
    s_devices = true;
    s_forward_only = true;
    straight_runs::prepare(seed);
    s_devices = false;
    s_forward_only = false;
    std::mt19937 rng(seed ^ 0xD15Bu);
    for (uint32_t i = 0; i + 1 < kWords; ++i) { // no transfer in a transfer's delay slot
        const uint32_t at = kBase + 4 * i;
        if (is_transfer(fetch_word(at & 0x1FFFFCu)) && is_transfer(fetch_word((at + 4) & 0x1FFFFCu))) {
            interp_load_words(at + 4, {nop()});
        }
    }
    interp_load_words(kTail, {addiu(kLoopReg, kLoopReg, -1), i_type(0x05, kLoopReg, 0, -(kWords + 2)), nop()});
    if (seed & 1) warm_tags(seed);
    // Every eighth program loops long enough for its run to pass the
    // debugger poll's cadence of steps a few times under the gate's lease.
    g_mini_cpu.gpr[kLoopReg] = 3 + rng() % 4 + (seed % 8 == 5 ? 150 : 0);
    g_mini_cpu.cop0[kCop0Sr] = kSrIEc | kSrIm2;
    timers_write(kTimersBase + 8, 30 + rng() % 200);
    timers_write(kTimersBase + 4, kTimerModeResetOnTarget | kTimerModeIrqOnTarget | kTimerModeRepeat);
    psx_devices_mmio_sync();
    i_stat = 0;
    i_mask = 1u << kIrqTimer0;
    interrupts_resync_after_restore();
    post_exception_cooldown_until = 0;
    total_checks = 0;
    s_fast_maintenance = 0;
    dirty_ram_switches_reset();
    dirty_ram_dispatch_pump_reanchor();
    std::memset(g_dirty_ram_pc_table, 0, sizeof g_dirty_ram_pc_table);
    g_psx_dispatch_depth = 0;
    g_exec_phase = 0;
    g_dirty_interp_active = 0;
    g_mini_run_script = handler;
    s_deliveries.clear();
    s_redirect_at = seed % 4 == 0 ? 2 : 0;
}

// Runs the program prepare_program lays out through dispatch's loop over
// single steps and through dispatch itself, from kBase to kReturn, and
// asserts that both left the same machine; delivered tells whether the
// program took an interrupt.
void expect_dispatch_as_stepped(void (*prepare_program)(uint32_t), uint32_t seed, bool& delivered)
{
    prepare_program(seed);
    const uint64_t steps = stepped_dispatch(&g_mini_cpu, kBase, kReturn);
    const straight_runs::Outcome expected = straight_runs::capture({});
    const auto expected_deliveries = s_deliveries;
    const uint64_t expected_checks = s_fast_maintenance + total_checks, expected_pump = s_last_dirty_irq_pump_insns,
                   expected_fired = g_async_rfe_fire_count;
    prepare_program(seed);
    const uint64_t fired_before = g_async_rfe_fire_count;
    ASSERT_EQ(dirty_ram_dispatch(&g_mini_cpu, kBase, kReturn), 1);
    const straight_runs::Outcome got = straight_runs::capture({});
    ASSERT_EQ(s_deliveries, expected_deliveries);
    ASSERT_EQ(s_fast_maintenance + total_checks, expected_checks);
    ASSERT_EQ(s_last_dirty_irq_pump_insns, expected_pump);
    ASSERT_EQ(g_async_rfe_fire_count - fired_before, expected_fired - fired_before);
    ASSERT_EQ(g_mini_cpu.pc, expected.cpu.pc);
    ASSERT_EQ(0, std::memcmp(got.cpu.gpr, expected.cpu.gpr, sizeof got.cpu.gpr));
    ASSERT_EQ(got.cpu.hi, expected.cpu.hi);
    ASSERT_EQ(got.cpu.lo, expected.cpu.lo);
    ASSERT_EQ(0, std::memcmp(got.cpu.cop0, expected.cpu.cop0, sizeof got.cpu.cop0));
    ASSERT_EQ(got.clock, expected.clock);
    ASSERT_EQ(got.batch, expected.batch);
    ASSERT_EQ(got.limit, expected.limit);
    ASSERT_EQ(got.next_service, expected.next_service);
    ASSERT_EQ(0, std::memcmp(got.cpu.interlock_countdown, expected.cpu.interlock_countdown,
                             sizeof got.cpu.interlock_countdown));
    ASSERT_EQ(got.insns, expected.insns);
    ASSERT_EQ(got.istat, expected.istat);
    ASSERT_EQ(got.data, expected.data);
    ASSERT_EQ(got.timers, expected.timers);
    ASSERT_EQ(got.marks, expected.marks);
    ASSERT_EQ(got.page_marks, expected.page_marks);
    ASSERT_EQ(got.marks_cleared, expected.marks_cleared);
    ASSERT_EQ(got.tags, expected.tags);
    // Every instruction but the delay slots counts in the entry's statistics.
    const uint32_t phys = kBase & 0x1FFFFFFFu;
    uint64_t counted = 0;
    for (const DirtyPcStat& e : g_dirty_ram_pc_table) counted += e.phys == phys ? e.insns : 0;
    ASSERT_EQ(counted, steps);
    delivered = !expected_deliveries.empty();
}

} // namespace dispatch_road

TEST_F(InterpPipeline, dispatch_runs_through_branches_leave_the_machine_as_its_loop_over_single_steps_does)
{
    using namespace dispatch_road;
    uint32_t delivered = 0;
    // From seed 301 on the data lies in the loop's pages (before it in its
    // first, after it in its second): its stores clear the marks of the code
    // being run.
    for (uint32_t seed = 1; seed <= 450; ++seed) {
        straight_runs::s_data = seed <= 300 ? kData : seed & 1 ? kBase - 0x140 : kTail + 0x40;
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", data " << std::hex << straight_runs::s_data);
        bool took = false;
        ASSERT_NO_FATAL_FAILURE(expect_dispatch_as_stepped(prepare, seed, took));
        delivered += took;
    }
    straight_runs::s_data = kData;
    EXPECT_GT(delivered, 375u) << "most programs take interrupts";
}

// The same loop with calls (JAL) into three callees that return through JR
// $ra: a leaf in the loop's second page, a leaf in another page that crosses
// into the page after it, and a callee in the loop's first page that keeps
// its return address in a register and calls the far leaf in turn. The data
// the stores reach lies in a page of its own, in the far leaf's page (the
// stores clear the marks of the code about to be called, the call's delay
// slot among them), or in the loop's first page, beside the nesting callee.
namespace dispatch_calls {

using dispatch_road::kBase;
constexpr uint32_t kLeafNear = 0x800A1200u;
constexpr uint32_t kLeafFar = 0x800A2FC0u;
constexpr uint32_t kNesting = 0x800A0C00u;
constexpr uint32_t kCallees[] = {kLeafNear, kLeafFar, kNesting};
constexpr uint32_t kSaveReg = straight_runs::kJumpReg; // no JR in forward-only code: free for the nesting callee
constexpr uint32_t kRa = 31;
constexpr uint32_t kBodyWords = 10;

constexpr uint32_t jal(uint32_t target) { return j_type(0x03, target); }

bool is_link_regimm(uint32_t insn)
{
    return (insn >> 26) == 0x01 && ((insn >> 16) & 16) != 0;
}

// n random forward-only words at at, whose branches land at most on the
// word after them; none links r31 (the callee's return address) or is a
// transfer in another's delay slot, and the last is no transfer (the
// return that follows would be its slot).
std::vector<uint32_t> callee_body(std::mt19937& rng, uint32_t at, uint32_t n)
{
    using namespace straight_runs;
    // random_insn's branches reach at most the word before its program's
    // last but one: placed so, the body's reach the word after it.
    const uint32_t first = kWords - (n + 2);
    const uint32_t saved_base = s_base;
    s_base = at - 4 * first;
    std::vector<uint32_t> words;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t insn = random_insn(rng, first + i);
        if (is_link_regimm(insn)) insn &= ~(16u << 16);
        if (dispatch_road::is_transfer(insn) && (i + 1 == n || (i > 0 && dispatch_road::is_transfer(words.back())))) {
            insn = nop();
        }
        words.push_back(insn);
    }
    s_base = saved_base;
    return words;
}

void place(uint32_t at, const std::vector<uint32_t>& words)
{
    for (uint32_t i = 0; i < words.size(); ++i) interp_load_words(at + 4 * i, {words[i]});
}

// The loop of dispatch_road::prepare with some of its words turned into
// calls, and the callees.
void prepare(uint32_t seed)
{
    dispatch_road::prepare(seed);
    std::mt19937 rng(seed ^ 0xCA11u);
    auto r = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    straight_runs::s_devices = true;
    straight_runs::s_forward_only = true;
    // A store of the data area for a call's delay slot.
    auto slot_store = [&] { return sw(1 + r(26), static_cast<int32_t>(4 * r(64)), straight_runs::kDataReg); };
    auto slot = [&] {
        if (r(2)) return slot_store();
        uint32_t insn = straight_runs::random_insn(rng, 0);
        return dispatch_road::is_transfer(insn) ? nop() : insn;
    };
    // Each callee starts with a word dispatch finds decodable.
    const uint32_t marker = addiu(1, 1, 1);
    for (const uint32_t leaf : {kLeafNear, kLeafFar}) {
        std::vector<uint32_t> words{marker};
        const std::vector<uint32_t> body = callee_body(rng, leaf + 4, kBodyWords);
        words.insert(words.end(), body.begin(), body.end());
        words.push_back(jr(kRa));
        words.push_back(slot());
        place(leaf, words);
    }
    {
        std::vector<uint32_t> words{marker, addu(kSaveReg, kRa, 0), jal(kLeafFar), slot(), addu(kRa, kSaveReg, 0)};
        const std::vector<uint32_t> body = callee_body(rng, kNesting + 4 * words.size(), kBodyWords);
        words.insert(words.end(), body.begin(), body.end());
        words.push_back(jr(kRa));
        words.push_back(slot());
        place(kNesting, words);
    }
    // Calls at a few of the loop's words, none in a delay slot, and a store
    // or anything but a transfer in theirs.
    using straight_runs::kWords;
    for (uint32_t k = 0, calls = 3 + r(5); k < calls; ++k) {
        const uint32_t i = 1 + r(kWords - 4);
        const uint32_t at = kBase + 4 * i;
        if (dispatch_road::is_transfer(fetch_word((at - 4) & 0x1FFFFCu))) interp_load_words(at - 4, {nop()});
        interp_load_words(at, {jal(kCallees[r(3)]), slot()});
        if (dispatch_road::is_transfer(fetch_word((at + 8) & 0x1FFFFCu)) && r(2)) interp_load_words(at + 8, {slot_store()});
    }
    straight_runs::s_devices = false;
    straight_runs::s_forward_only = false;
}

} // namespace dispatch_calls

TEST_F(InterpPipeline, dispatch_runs_through_calls_and_returns_leave_the_machine_as_its_loop_over_single_steps_does)
{
    using namespace dispatch_calls;
    constexpr uint32_t kDataApart = kData, kDataByFarLeaf = (kLeafFar & ~0xFFFu) + 0xE00u,
                       kDataByNesting = kBase - 0x140;
    uint32_t delivered = 0, called_all = 0;
    for (uint32_t seed = 1; seed <= 450; ++seed) {
        straight_runs::s_data = seed % 3 == 0 ? kDataApart : seed % 3 == 1 ? kDataByFarLeaf : kDataByNesting;
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", data " << std::hex << straight_runs::s_data);
        bool took = false;
        ASSERT_NO_FATAL_FAILURE(dispatch_road::expect_dispatch_as_stepped(prepare, seed, took));
        delivered += took;
        // Where no store clears their marks, the marks tell which callees ran.
        if (straight_runs::s_data == kDataApart) {
            bool all_ran = true;
            for (const uint32_t callee : kCallees) {
                all_ran &= ((g_dirty_ram_exec_pc_bitmap[(callee >> 7) & 0x3FFFu] >> ((callee >> 2) & 31)) & 1u) != 0;
            }
            called_all += all_ran;
        }
    }
    straight_runs::s_data = kData;
    EXPECT_GT(delivered, 375u) << "most programs take interrupts";
    EXPECT_GT(called_all, 75u) << "of the 150 programs with their data apart, most call every callee";
}

// A RAM load inside a run charges its own cycle and its wait in one piece
// only while time runs plainly and the sum reaches neither the batch's limit
// nor the next device service; the steps in its shadow (the delay slot that
// installs its credit, those the credit covers until it is used up or its
// register read) write only the interlock bytes that change. Around each of
// those edges, with the interlock bytes in each state that changes the sum
// (a credit covering the load's own cycle, a pending load into the same or
// another register, none, or idle bytes the run has learnt) and with each
// kind of shadow, the run must leave the machine as single full steps do.
TEST_F(InterpPipeline, run_loads_and_their_shadows_near_device_services_leave_the_machine_as_single_steps_do)
{
    using namespace straight_runs;
    constexpr uint32_t kRt = 5, kOther = 9;
    enum Time { kPlain, kConservative, kFastLimit };
    constexpr uint32_t kMult = r_type(0x18, kDataReg, kDataReg, 0), kMflo = r_type(0x12, 0, 0, 6);
    struct Case {
        const char* what;
        uint32_t op;         // LW, LH, LB (byte loads add rather than batch), LWL
        uint32_t batched;    // cycles batched before the load (0: none)
        uint8_t credit;      // running credit in the interlock slot (covers the own cycle)
        uint8_t pending;     // register a previous load is about to credit (32: none)
        Time time;
        uint32_t lead = 0;   // NOPs before the load: with 2 and nothing pending the run knows the bytes idle
        std::array<uint32_t, 8> after{}; // the load's shadow and past it (NOPs unless given)
    };
    static constexpr Case kCases[] = {
        {"word, nothing pending", 0x23, 0, 0, kPsxNoRegister, kPlain},
        {"word, after a load elsewhere", 0x23, 0, 0, kOther, kPlain},
        {"word, after a load into the same register", 0x23, 0, 0, kRt, kPlain},
        {"word, own cycle covered", 0x23, 0, 3, kPsxNoRegister, kPlain},
        {"word, onto a batch", 0x23, 4, 0, kPsxNoRegister, kPlain},
        {"word, onto a batch, own cycle covered", 0x23, 9, 2, kOther, kPlain},
        {"half-word, onto a batch", 0x21, 3, 0, kRt, kPlain},
        {"unaligned word", 0x22, 0, 1, kOther, kPlain},
        {"byte, nothing pending", 0x20, 0, 0, kPsxNoRegister, kPlain},
        {"byte, onto a batch", 0x24, 5, 0, kOther, kPlain},
        {"byte, own cycle covered, onto a batch", 0x20, 7, 4, kRt, kPlain},
        {"word, conservative time", 0x23, 2, 0, kPsxNoRegister, kConservative},
        {"byte, conservative time", 0x24, 0, 0, kOther, kConservative},
        {"word, fast limit set", 0x23, 0, 0, kPsxNoRegister, kFastLimit},
        {"byte, fast limit set", 0x20, 3, 1, kPsxNoRegister, kFastLimit},
        // Shadows of loads from idle bytes.
        {"shadow, the slot reads the loaded register", 0x23, 0, 0, kPsxNoRegister, kPlain, 2,
         {addu(6, kRt, kRt)}},
        {"shadow, the step after the slot reads it", 0x23, 0, 0, kPsxNoRegister, kPlain, 2, {nop(), addu(6, 0, kRt)}},
        {"shadow, a store and a branch read it", 0x21, 0, 0, kPsxNoRegister, kPlain, 2,
         {nop(), nop(), sw(kRt, 8, kDataReg), beq(kRt, kRt, 2), nop(), addiu(7, 0, 1)}},
        {"shadow, read after the credit is used up", 0x23, 0, 0, kPsxNoRegister, kPlain, 2,
         {nop(), nop(), nop(), nop(), nop(), nop(), addu(6, kRt, 0)}},
        {"shadow, the slot writes the loaded register", 0x23, 0, 0, kPsxNoRegister, kPlain, 2,
         {addiu(kRt, 0, 7), addu(6, kRt, 0)}},
        {"shadow, a multiply in the slot, MFLO waits in the credit", 0x23, 0, 0, kPsxNoRegister, kPlain, 2,
         {kMult, kMflo, addu(7, kRt, 0)}},
        {"shadow, MFLO waits once the credit ended", 0x20, 0, 0, kPsxNoRegister, kPlain, 2,
         {kMult, addu(7, kRt, 0), kMflo}},
        {"shadow, a load into another register in the slot", 0x23, 0, 0, kPsxNoRegister, kPlain, 2,
         {lw(kOther, 4, kDataReg), addu(6, kOther, kRt)}},
        {"shadow, a load into the same register in the slot", 0x24, 0, 0, kPsxNoRegister, kPlain, 2,
         {lw(kRt, 4, kDataReg), addu(6, kRt, 0)}},
        {"shadow, a byte load under the running credit", 0x23, 0, 0, kPsxNoRegister, kPlain, 2,
         {nop(), i_type(0x20, kDataReg, kOther, 3), nop(), addu(6, kOther, 0)}},
        {"shadow, a word load under the running credit, onto a batch", 0x21, 4, 0, kPsxNoRegister, kPlain, 2,
         {nop(), nop(), lw(kOther, 4, kDataReg), lw(kRt, 0, kDataReg), addu(6, kOther, 0)}},
        {"shadow, a load into r0 in the slot", 0x23, 0, 0, kPsxNoRegister, kPlain, 2,
         {lw(0, 4, kDataReg), addu(6, 0, kRt)}},
        {"shadow, after a load into r0", 0x23, 0, 0, kPsxNoRegister, kPlain, 2,
         {nop(), nop(), lw(0, 4, kDataReg), nop(), addu(6, 0, kRt)}},
        {"shadow, fast limit set", 0x23, 0, 0, kPsxNoRegister, kFastLimit, 2, {nop(), addu(6, 0, kRt)}},
        // Shadows of loads from bytes the run has not learnt.
        {"shadow of a load whose own cycle a credit covered, read after the slot", 0x23, 0, 3, kPsxNoRegister, kPlain,
         0, {nop(), addu(6, 0, kRt), nop(), addu(7, kRt, 0)}},
        {"shadow of a load after a load elsewhere, the slot reads both", 0x21, 2, 0, kOther, kPlain, 0,
         {addu(6, kRt, kOther), nop(), nop()}},
        {"shadow of a load after a load into the same register", 0x23, 0, 2, kRt, kPlain, 0,
         {nop(), nop(), addu(6, kRt, 0)}},
    };
    const uint32_t base = kUserBase;
    for (const Case& c : kCases) {
        const uint32_t end = base + 4 * (c.lead + 1 + static_cast<uint32_t>(c.after.size()));
        // The next service from before the clock to past the load's shadow.
        for (int distance = -2; distance <= 24; ++distance) {
            SCOPED_TRACE(testing::Message() << c.what << ", service " << distance << " cycles ahead");
            auto prepare_case = [&] {
                interp_reset_machine();
                g_stub.log_enabled = false;
                g_psx_poll_proof = 0;
                g_psx_icache_active = 0;
                for (uint32_t i = 0; i < c.lead; ++i) interp_load_words(base + 4 * i, {nop()});
                interp_load_words(base + 4 * c.lead, {i_type(c.op, kDataReg, kRt, 4)});
                for (uint32_t i = 0; i < c.after.size(); ++i) interp_load_words(base + 4 * (c.lead + 1 + i), {c.after[i]});
                interp_load_words(kData, {0x11223344u, 0x55667788u, 0x99AABBCCu});
                for (uint32_t pc = base; pc < end; pc += 4) {
                    g_dirty_ram_exec_pc_bitmap[(pc >> 7) & 0x3FFFu] |= 1u << ((pc >> 2) & 31);
                }
                cpu().gpr[kDataReg] = kData;
                cpu().gpr[kRt] = 0xCAFEF00Du;
                psx_advance_cycles(500);
                if (c.batched != 0) psx_cyc_charge(c.batched);
                psx_next_service_cycle = psx_cycle_count + static_cast<uint64_t>(static_cast<int64_t>(distance));
                cpu().interlock_reg = 3;
                cpu().interlock_countdown[3] = c.credit;
                cpu().pending_load_reg = c.pending;
                cpu().pending_load_cycles = 5;
                g_event_step_conservative = c.time == kConservative;
                g_psx_cycle_fast_limit = c.time == kFastLimit ? psx_cycle_count + 20 : 0;
            };
            prepare_case();
            const InterpRunResult single = step_by_step(&cpu(), base, end, 32);
            const Outcome expected = capture(single);
            prepare_case();
            const InterpRunResult run = interp_run(&cpu(), base, end, 32, true);
            const Outcome got = capture(run);
            ASSERT_TRUE(run.reached);
            EXPECT_EQ(run.steps, single.steps);
            EXPECT_TRUE(same_machine(got, expected));
        }
    }
    g_event_step_conservative = 0;
    g_psx_cycle_fast_limit = 0;
}

// A run that branches from the page after the kernel area back into it
// leaves the kernel words to the full step, which delays their loads: each
// pass adds the value r5 held before the load. Budgets short and long reach
// the target by both ways a run starts a stretch after a branch.
TEST_F(InterpPipeline, runs_branching_back_into_the_kernel_area_keep_its_load_delay)
{
    using namespace straight_runs;
    constexpr uint32_t kLoop = 0x8000FFF0u, kUser = 0x80010000u;
    for (const uint64_t budget : {uint64_t{100}, uint64_t{2000}}) {
        SCOPED_TRACE(testing::Message() << "budget " << budget);
        auto prepare_loop = [&] {
            interp_reset_machine();
            g_stub.log_enabled = false;
            interp_load_words(kLoop, {lw(5, 0, 28), addu(6, 6, 5), addiu(5, 5, 1), nop(),
                                      beq(0, 0, -5), nop()});
            interp_load_words(kData, {0x100u});
            cpu().gpr[28] = kData;
            cpu().gpr[5] = 7;
        };
        prepare_loop();
        const InterpRunResult single = step_by_step(&cpu(), kUser, 0x80020000u, budget);
        const Outcome expected = capture(single);
        prepare_loop();
        const InterpRunResult run = interp_run(&cpu(), kUser, 0x80020000u, budget, true);
        const Outcome got = capture(run);
        EXPECT_EQ(run.steps, budget);
        EXPECT_EQ(got.pc, expected.pc);
        EXPECT_EQ(got.cpu.gpr[6], expected.cpu.gpr[6]);
        EXPECT_EQ(0, std::memcmp(got.cpu.gpr, expected.cpu.gpr, sizeof got.cpu.gpr));
        EXPECT_EQ(got.clock, expected.clock);
        EXPECT_EQ(got.insns, expected.insns);
        // After the first pass (old value 7) every pass adds 0x101.
        const uint64_t passes = (budget + 2) / 5;
        EXPECT_EQ(expected.cpu.gpr[6], static_cast<uint32_t>(7 + 0x101 * (passes - 1)));
    }
}

TEST_F(InterpPipeline, executed_words_are_marked_in_the_word_and_page_bitmaps)
{
    auto r = run_at(0x80023FF8, {nop(), nop(), nop()});
    ASSERT_TRUE(r.reached);
    for (uint32_t pc : {0x80023FF8u, 0x80023FFCu, 0x80024000u}) {
        uint32_t phys = pc & 0x1FFFFFFF;
        EXPECT_TRUE(g_dirty_ram_exec_pc_bitmap[phys >> 7] & (1u << ((pc >> 2) & 31))) << std::hex << pc;
        EXPECT_TRUE(g_dirty_ram_exec_page_bitmap[phys >> 17] & (1u << ((pc >> 12) & 31))) << std::hex << pc;
    }
    EXPECT_FALSE(g_dirty_ram_exec_pc_bitmap[(0x24004u) >> 7] & (1u << ((0x24004u >> 2) & 31)));
    EXPECT_FALSE(g_dirty_ram_exec_page_bitmap[1] & (1u << 5)) << "page 0x25";
}

// A run learns how far the marked words reach once; a store that clears the
// marks of the page it runs in must have the words after it marked again,
// as their full steps mark them.
TEST_F(InterpPipeline, words_after_a_store_that_clears_the_marks_of_their_page_are_marked_again)
{
    constexpr uint32_t kPc = 0x80031000u;
    auto marked = [](uint32_t pc) {
        return (g_dirty_ram_exec_pc_bitmap[(pc & 0x1FFFFFu) >> 7] >> ((pc >> 2) & 31)) & 1u;
    };
    interp_load_words(kPc, {sw(0, 0, 8), nop(), nop(), nop()}); // SW r0, 0(r8) into its own word, then NOPs
    cpu().gpr[8] = kPc;
    for (uint32_t i = 0; i < 4; ++i) { // executed before: the run takes them itself
        const uint32_t pc = kPc + 4 * i;
        g_dirty_ram_exec_pc_bitmap[(pc & 0x1FFFFFu) >> 7] |= 1u << ((pc >> 2) & 31);
    }
    g_dirty_ram_exec_page_bitmap[(kPc & 0x1FFFFFu) >> 17] |= 1u << ((kPc >> 12) & 31);
    ASSERT_TRUE(interp_run(&cpu(), kPc, kPc + 16, 64).reached);
    EXPECT_FALSE(marked(kPc)) << "the store cleared the page's marks, its own included";
    for (uint32_t i = 1; i < 4; ++i) EXPECT_TRUE(marked(kPc + 4 * i)) << "word " << i;
    EXPECT_EQ(g_dirty_ram_insns_run, 4u);
}

// A store into code takes effect at once: the rewritten word runs as
// rewritten, be it the next word, a word further on in the same stretch, the
// delay slot of the branch after it, the branch itself or a word of the loop
// the run has already been through, whichever road runs it, with the code's
// words marked (learnt) or not and the cache model off or on. Every road must
// also leave the machine, the execution marks included, as single full steps
// do.
TEST_F(InterpPipeline, a_store_into_code_takes_effect_at_once_on_every_road)
{
    using namespace straight_runs;
    constexpr uint32_t kBase = 0x80032000u, kBaseReg = 8, kNewReg = 9;
    struct Program {
        const char* what;
        std::vector<uint32_t> words; // at kBase; the run stops after the last
        uint32_t new_word;           // what the store writes (kNewReg)
        uint32_t reg, expected;      // the register the rewritten word sets, and its value then
        uint32_t loops = 0;          // r5 before the run
    };
    const Program programs[] = {
        {"the next word", {sw(kNewReg, 4, kBaseReg), addiu(2, 0, 1), nop()}, addiu(2, 0, 2), 2, 2},
        {"the next word, its low byte",
         {i_type(0x28, kBaseReg, kNewReg, 4), addiu(2, 0, 1), nop()}, 5, 2, 5},
        {"a word further on",
         {sw(kNewReg, 12, kBaseReg), nop(), addiu(6, 0, 3), addiu(6, 6, 1), nop()}, addiu(6, 6, 0x40), 6, 0x43},
        {"the delay slot of the branch after it",
         {sw(kNewReg, 12, kBaseReg), nop(), beq(0, 0, 2), addiu(3, 0, 1), addiu(3, 0, 7), nop()}, addiu(3, 0, 2), 3,
         2},
        {"the branch after it",
         {sw(kNewReg, 8, kBaseReg), nop(), beq(0, 0, 4), nop(), addiu(7, 0, 1), nop(), nop()}, nop(), 7, 1},
        {"a word of the loop already run",
         {addiu(4, 4, 1), sw(kNewReg, 0, kBaseReg), addiu(5, 5, -1), i_type(0x05, 5, 0, static_cast<uint32_t>(-4)),
          nop(), nop()},
         addiu(4, 4, 0x100), 4, 0x201, 3},
        // A store beside the code first, which leaves its marks.
        {"a word of the loop already run, after a store into data of its page",
         {addiu(4, 4, 1), sw(kNewReg, 0x40, kBaseReg), sw(kNewReg, 0, kBaseReg), addiu(5, 5, -1),
          i_type(0x05, 5, 0, static_cast<uint32_t>(-5)), nop(), nop()},
         addiu(4, 4, 0x100), 4, 0x201, 3},
    };
    enum Road { kEnds, kThrough, kGated };
    for (const Program& p : programs) {
        for (int road = kEnds; road <= kGated; ++road) {
            for (int learnt = 0; learnt < 2; ++learnt) {
                for (int cached = 0; cached < 2; ++cached) {
                    SCOPED_TRACE(testing::Message() << p.what << ", road " << road << (learnt ? ", learnt" : "")
                                                    << (cached ? ", cache model on" : ""));
                    const uint32_t end = kBase + 4 * static_cast<uint32_t>(p.words.size());
                    auto prepare_case = [&] {
                        interp_reset_machine();
                        g_stub.log_enabled = false;
                        s_base = kBase;
                        s_gate_log.clear();
                        for (uint32_t i = 0; i < p.words.size(); ++i) interp_load_words(kBase + 4 * i, {p.words[i]});
                        cpu().gpr[kBaseReg] = kBase;
                        cpu().gpr[kNewReg] = p.new_word;
                        cpu().gpr[5] = p.loops;
                        std::memset(g_psx_icache_tv, 0, sizeof g_psx_icache_tv);
                        if (learnt) { // run before: marked, and with the model on in the cache
                            for (uint32_t pc = kBase; pc < end; pc += 4) {
                                g_dirty_ram_exec_pc_bitmap[(pc & 0x1FFFFFu) >> 7] |= 1u << ((pc >> 2) & 31);
                                g_psx_icache_tv[(pc & 0xFFCu) >> 2] = pc;
                            }
                            g_dirty_ram_exec_page_bitmap[(kBase & 0x1FFFFFu) >> 17] |= 1u << ((kBase >> 12) & 31);
                        }
                        g_psx_icache_active = cached;
                    };
                    prepare_case();
                    const InterpRunResult single = road == kGated ? gated_runs(&cpu(), kBase, end, 200, false)
                                                                  : step_by_step(&cpu(), kBase, end, 200);
                    const Outcome expected = capture(single);
                    ASSERT_TRUE(single.reached);
                    ASSERT_EQ(expected.cpu.gpr[p.reg], p.expected) << "single steps";
                    prepare_case();
                    const InterpRunResult run = road == kGated ? gated_runs(&cpu(), kBase, end, 200, true)
                                                               : interp_run(&cpu(), kBase, end, 200, road == kThrough);
                    const Outcome got = capture(run);
                    ASSERT_TRUE(run.reached);
                    EXPECT_EQ(got.cpu.gpr[p.reg], p.expected);
                    EXPECT_EQ(run.steps, single.steps);
                    EXPECT_EQ(0, std::memcmp(got.cpu.gpr, expected.cpu.gpr, sizeof got.cpu.gpr));
                    EXPECT_EQ(got.clock, expected.clock);
                    EXPECT_EQ(got.insns, expected.insns);
                    EXPECT_EQ(got.marks, expected.marks);
                    EXPECT_EQ(got.tags, expected.tags);
                    const uint32_t page = (kBase & 0x1FFFFFu) >> 12;
                    EXPECT_EQ(((g_dirty_ram_exec_page_bitmap[page >> 5] >> (page & 31)) & 1u) != 0,
                              std::count(got.marks.begin() + page * 32, got.marks.begin() + page * 32 + 32, 0u) < 32)
                        << "the page is marked exactly while a word of it is";
                }
            }
        }
    }
    s_base = kUserBase;
}

// A store into data that shares a page with code writes no word that was
// executed: the code's marks stay, on every road, whether the code was
// marked before or the run marks it as it goes (its marks not written yet
// when the stores come), with the cache model off or on. The loop's stores
// reach a word beside its marks not written yet and words further into the
// page; its words are then all marked and nothing counts a clearing.
TEST_F(InterpPipeline, stores_into_data_beside_code_leave_the_codes_marks_on_every_road)
{
    using namespace straight_runs;
    constexpr uint32_t kBase = 0x80033000u, kBaseReg = 8, kValueReg = 9;
    const std::vector<uint32_t> words = {
        addiu(4, 4, 1),
        sw(kValueReg, 0x40, kBaseReg),
        i_type(0x29, kBaseReg, kValueReg, 0x802), // SH
        i_type(0x28, kBaseReg, kValueReg, 0x843), // SB
        addiu(9, 9, 0x11),
        addiu(5, 5, -1),
        i_type(0x05, 5, 0, static_cast<uint32_t>(-7)), // BNE r5, r0 back to the first word
        nop(),
        nop(),
    };
    const uint32_t end = kBase + 4 * static_cast<uint32_t>(words.size());
    enum Road { kSingle, kEnds, kThrough, kGated };
    for (int road = kSingle; road <= kGated; ++road) {
        for (int learnt = 0; learnt < 2; ++learnt) {
            for (int cached = 0; cached < 2; ++cached) {
                SCOPED_TRACE(testing::Message() << "road " << road << (learnt ? ", learnt" : "")
                                                << (cached ? ", cache model on" : ""));
                interp_reset_machine();
                g_stub.log_enabled = false;
                s_base = kBase;
                s_gate_log.clear();
                for (uint32_t i = 0; i < words.size(); ++i) interp_load_words(kBase + 4 * i, {words[i]});
                cpu().gpr[kBaseReg] = kBase;
                cpu().gpr[kValueReg] = 0x01020304u;
                cpu().gpr[5] = 3;
                std::memset(g_psx_icache_tv, 0, sizeof g_psx_icache_tv);
                if (learnt) {
                    for (uint32_t pc = kBase; pc < end; pc += 4) {
                        g_dirty_ram_exec_pc_bitmap[(pc & 0x1FFFFFu) >> 7] |= 1u << ((pc >> 2) & 31);
                        g_psx_icache_tv[(pc & 0xFFCu) >> 2] = pc;
                    }
                    g_dirty_ram_exec_page_bitmap[(kBase & 0x1FFFFFu) >> 17] |= 1u << ((kBase >> 12) & 31);
                }
                g_psx_icache_active = cached;
                const uint32_t cleared = g_dirty_ram_exec_marks_cleared;
                const InterpRunResult run = road == kSingle   ? step_by_step(&cpu(), kBase, end, 200)
                                            : road == kGated ? gated_runs(&cpu(), kBase, end, 200, true)
                                                             : interp_run(&cpu(), kBase, end, 200, road == kThrough);
                ASSERT_TRUE(run.reached);
                EXPECT_EQ(cpu().gpr[4], 3u);
                const uint32_t off = kBase & 0x1FFFFFu;
                uint32_t word = 0;
                std::memcpy(&word, ram + off + 0x40, 4);
                EXPECT_EQ(word, 0x01020326u) << "the last pass's word";
                EXPECT_EQ(ram[off + 0x802] | ram[off + 0x803] << 8, 0x0326);
                EXPECT_EQ(ram[off + 0x843], 0x26);
                EXPECT_EQ(g_dirty_ram_exec_marks_cleared, cleared) << "no store cleared the page's marks";
                for (uint32_t pc = kBase; pc < end; pc += 4) {
                    EXPECT_TRUE((g_dirty_ram_exec_pc_bitmap[(pc & 0x1FFFFFu) >> 7] >> ((pc >> 2) & 31)) & 1u)
                        << std::hex << pc;
                }
                EXPECT_EQ((g_dirty_ram_exec_pc_bitmap[(off + 0x40) >> 7] >> (((off + 0x40) >> 2) & 31)) & 1u, 0u)
                    << "the data word is not marked";
                EXPECT_TRUE((g_dirty_ram_exec_page_bitmap[off >> 17] >> ((off >> 12) & 31)) & 1u);
            }
        }
    }
    s_base = kUserBase;
}

// With the bus's own store callbacks installed (and the host's registered
// half-word one), a run's word, byte and half-word stores take a direct road
// into RAM; whatever watches or redirects stores (an overlay watch on the
// page, the load/store recorder, the isolated cache, a store outside RAM, a
// half-word callback of the host's own) must see them as the full steps'
// stores through the callbacks.
TEST_F(InterpPipeline, stores_in_runs_reach_every_store_watcher_as_single_steps_do)
{
    constexpr uint32_t kPc = 0x80031000u;
    struct Case {
        const char* name;
        uint32_t base; // where the stores go
        void (*arm)();
    };
    static const Case kCases[] = {
        {"plain RAM", kData, [] {}},
        {"overlay watch on the page", kData, [] { overlay_watch_set_range(kData & 0x1FFFFFu, 0x100); }},
        {"load/store recording", kData, [] { g_ls_mode = 1; }},
        {"isolated cache", kData, [] { g_mini_cpu.cop0[12] |= 1u << 16; }},
        {"scratchpad", 0x1F800000u, [] {}},
        {"a half-word callback that is not the registered one", kData,
         [] {
             g_mini_cpu.write16 = [](uint32_t a, uint16_t v) { // high byte first, then the low byte
                 psx_write_byte(a, static_cast<uint8_t>(v >> 8));
                 psx_write_byte(a + 1, static_cast<uint8_t>(v));
             };
         }},
    };
    constexpr uint32_t kCodeRun = 0x80047000u;
    struct Seen {
        std::vector<uint8_t> data;
        std::vector<std::pair<uint32_t, uint32_t>> trace_notes; // address, writer
        uint64_t stores;
        uint32_t page_gen, ls_records, last_store_pc;
        std::vector<uint32_t> marks;
    };
    auto go = [&](const Case& c, bool runs) {
        interp_reset_machine();
        g_stub.log_enabled = false;
        const std::initializer_list<uint32_t> words = {
            i_type(0x2B, 8, 9, 0x10),
            i_type(0x29, 8, 9, 0x26), // a half-word store: its two bytes
            i_type(0x29, 12, 9, 0x2), // into a page of code once run: its marks go
            i_type(0x28, 8, 9, 0x21), i_type(0x2B, 8, 10, 0x0), i_type(0x28, 8, 10, 0x3),
            i_type(0x2B, 11, 9, 0x0), // into the program's own page: its marks go
            nop(), nop(),
        };
        interp_load_words(kPc, words);
        for (uint32_t i = 0; i < words.size(); ++i) { // marked: a run takes them itself
            const uint32_t pc = kPc + 4 * i;
            g_dirty_ram_exec_pc_bitmap[(pc & 0x1FFFFFu) >> 7] |= 1u << ((pc >> 2) & 31);
        }
        g_dirty_ram_exec_page_bitmap[(kPc & 0x1FFFFFu) >> 17] |= 1u << ((kPc >> 12) & 31);
        g_dirty_ram_exec_pc_bitmap[(kCodeRun & 0x1FFFFFu) >> 7] |= 1u;
        g_dirty_ram_exec_page_bitmap[(kCodeRun & 0x1FFFFFu) >> 17] |= 1u << ((kCodeRun >> 12) & 31);
        cpu().gpr[8] = c.base;
        cpu().gpr[9] = 0x11223344u;
        cpu().gpr[10] = 0xA5u;
        cpu().gpr[11] = kPc + 0x800;
        cpu().gpr[12] = kCodeRun;
        c.arm();
        const uint64_t stores_before = g_guest_store_count;
        g_stub.log_enabled = true;
        const uint32_t end = kPc + 4 * static_cast<uint32_t>(words.size());
        const InterpRunResult r = runs ? interp_run(&cpu(), kPc, end, 64)
                                       : straight_runs::step_by_step(&cpu(), kPc, end, 64);
        EXPECT_TRUE(r.reached);
        g_stub.log_enabled = false;
        Seen s;
        for (const StubCall& call : g_stub.calls) {
            if (call.what == "parity_trace_note_write") s.trace_notes.emplace_back(call.arg0, call.arg1);
        }
        const uint8_t* where = c.base == kData ? ram + (kData & 0x1FFFFFu) : scratchpad;
        s.data.assign(where, where + 0x40);
        s.stores = g_guest_store_count - stores_before;
        s.page_gen = overlay_page_gen[(kData & 0x1FFFFFu) >> 12];
        s.ls_records = s_ls_trace_n;
        s.last_store_pc = g_debug_last_store_pc;
        s.marks.assign(g_dirty_ram_exec_pc_bitmap, g_dirty_ram_exec_pc_bitmap + 16384);
        g_mini_cpu.cop0[12] = 0;
        g_ls_mode = 0;
        return s;
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const Seen stepped = go(c, false);
        const Seen ran = go(c, true);
        EXPECT_EQ(ran.data, stepped.data);
        EXPECT_EQ(ran.trace_notes, stepped.trace_notes);
        EXPECT_EQ(ran.stores, stepped.stores);
        EXPECT_EQ(ran.page_gen, stepped.page_gen);
        EXPECT_EQ(ran.ls_records, stepped.ls_records);
        EXPECT_EQ(ran.last_store_pc, stepped.last_store_pc);
        EXPECT_EQ(ran.marks, stepped.marks);
    }
    EXPECT_EQ(go(kCases[0], true).stores, 9u) << "every store counted, a half-word store as its two bytes";
}

} // namespace
