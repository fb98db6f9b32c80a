// Interpreter throughput: the guest workload (integer C compiled for the
// R3000: ALU, loads and stores, multiply/divide, calls, jump tables) run from
// its entry until it returns, through the same step loop the tests use.
// Reports guest instructions per host second and how many times faster than
// the real machine that is, both by instructions (one per cycle at best on
// the console) and by the guest cycles the timing model charged.
//
// Beside it, the same program on a minimal interpreter built here: registers,
// RAM and a switch, without the timing model, the load delay, the execution
// marks, the hooks or the bus. It bounds what the timing model and the rest
// of the bookkeeping cost; the ratio of the two rates (the medians of runs
// that alternate with each other) is printed after the runs. Both must end with the same result and the same instruction count,
// or the run is reported as an error. Each road's final machine state
// (registers, RAM, clock, interlock bytes) is printed as a digest, so that a
// change to the interpreter can be shown to leave it as it was.
//
// A second road runs a plain compute program (bitwise CRC-32 and a heapsort,
// tight loops with a branch every few instructions) the way a game host runs
// run-time code: entered through dirty-RAM dispatch, with the instruction
// cache model on and the device service steps running. Beside it the same
// program on the minimal interpreter; the ratio and its final state digest
// are printed as for the first road. The program comes in two layouts: its
// data in pages of its own, and its data right after its code, sharing the
// code's page as games' overlays and small loops over local tables do, so
// that its stores keep clearing the execution marks of the code they run in.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "interp_compute_guest_program.h"
#include "interp_compute_shared_guest_program.h"
#include "interp_guest_bench_program.h"
#include "tests/runtime/core/guest/interp_guest_workload.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/interp/dirty_ram.h"
#include "runtime/core/exceptions.h"
#include "tests/support/pending_stubs.h"
#include "tests/runtime/core/guest/interp_harness.h"

namespace {

constexpr uint32_t kEntry = 0x80010000u;
constexpr uint32_t kReturnSentinel = 0x80000F00u;
constexpr uint32_t kComputeResultAddr = 0x80100000u; // the compute program's results word

// ---- the minimal interpreter ----

// Guest RAM only (2 MiB and its mirrors); any other address ends the run.
struct MinimalCpu {
    uint32_t r[32];
    uint32_t hi, lo;
    uint8_t* mem;
    bool fault;
};

inline bool minimal_in_ram(MinimalCpu& c, uint32_t address)
{
    if ((address & 0x1FFFFFFFu) < 0x00800000u) return true;
    c.fault = true;
    return false;
}

inline uint32_t minimal_read32(MinimalCpu& c, uint32_t address)
{
    uint32_t v = 0;
    if (minimal_in_ram(c, address)) std::memcpy(&v, c.mem + (address & 0x1FFFFCu), 4);
    return v;
}

inline void minimal_write32(MinimalCpu& c, uint32_t address, uint32_t v)
{
    if (minimal_in_ram(c, address)) std::memcpy(c.mem + (address & 0x1FFFFCu), &v, 4);
}

inline uint32_t minimal_read(MinimalCpu& c, uint32_t address, uint32_t size)
{
    uint32_t v = 0;
    if (minimal_in_ram(c, address)) std::memcpy(&v, c.mem + (address & 0x1FFFFFu), size);
    return v;
}

inline void minimal_write(MinimalCpu& c, uint32_t address, uint32_t v, uint32_t size)
{
    if (minimal_in_ram(c, address)) std::memcpy(c.mem + (address & 0x1FFFFFu), &v, size);
}

// Runs from entry until pc reaches stop; returns the instructions executed
// (delay slots included), or 0 on an instruction or address it does not
// handle.
[[gnu::noinline]] uint64_t minimal_run(MinimalCpu& c, uint32_t entry, uint32_t stop)
{
    uint32_t pc = entry, next = entry + 4;
    uint64_t count = 0;
    while (pc != stop) {
        const uint32_t insn = minimal_read32(c, pc);
        const uint32_t cur = pc;
        pc = next;
        next += 4;
        ++count;
        const uint32_t rs = (insn >> 21) & 31, rt = (insn >> 16) & 31, rd = (insn >> 11) & 31;
        const uint32_t a = c.r[rs], b = c.r[rt];
        const uint32_t imm = insn & 0xFFFFu, simm = (uint32_t)(int32_t)(int16_t)imm;
        const uint32_t branch_target = pc + (simm << 2);
        switch (insn >> 26) {
        case 0x00:
            switch (insn & 63) {
            case 0x00: c.r[rd] = b << ((insn >> 6) & 31); break;
            case 0x02: c.r[rd] = b >> ((insn >> 6) & 31); break;
            case 0x03: c.r[rd] = (uint32_t)((int32_t)b >> ((insn >> 6) & 31)); break;
            case 0x04: c.r[rd] = b << (a & 31); break;
            case 0x06: c.r[rd] = b >> (a & 31); break;
            case 0x07: c.r[rd] = (uint32_t)((int32_t)b >> (a & 31)); break;
            case 0x08: next = a; break;
            case 0x09: c.r[rd] = cur + 8; next = a; break;
            case 0x10: c.r[rd] = c.hi; break;
            case 0x11: c.hi = a; break;
            case 0x12: c.r[rd] = c.lo; break;
            case 0x13: c.lo = a; break;
            case 0x18: {
                const int64_t p = (int64_t)(int32_t)a * (int32_t)b;
                c.hi = (uint32_t)((uint64_t)p >> 32);
                c.lo = (uint32_t)p;
                break;
            }
            case 0x19: {
                const uint64_t p = (uint64_t)a * b;
                c.hi = (uint32_t)(p >> 32);
                c.lo = (uint32_t)p;
                break;
            }
            case 0x1A:
                if (b == 0) {
                    c.lo = (int32_t)a >= 0 ? 0xFFFFFFFFu : 1u;
                    c.hi = a;
                } else if (a == 0x80000000u && b == 0xFFFFFFFFu) {
                    c.lo = a;
                    c.hi = 0;
                } else {
                    c.lo = (uint32_t)((int32_t)a / (int32_t)b);
                    c.hi = (uint32_t)((int32_t)a % (int32_t)b);
                }
                break;
            case 0x1B:
                c.lo = b ? a / b : 0xFFFFFFFFu;
                c.hi = b ? a % b : a;
                break;
            case 0x20:
            case 0x21: c.r[rd] = a + b; break;
            case 0x22:
            case 0x23: c.r[rd] = a - b; break;
            case 0x24: c.r[rd] = a & b; break;
            case 0x25: c.r[rd] = a | b; break;
            case 0x26: c.r[rd] = a ^ b; break;
            case 0x27: c.r[rd] = ~(a | b); break;
            case 0x2A: c.r[rd] = (int32_t)a < (int32_t)b; break;
            case 0x2B: c.r[rd] = a < b; break;
            default: return 0;
            }
            break;
        case 0x01:
            if (rt & 16) c.r[31] = cur + 8;
            if (((rt & 1) ? (int32_t)a >= 0 : (int32_t)a < 0)) next = branch_target;
            break;
        case 0x03: c.r[31] = cur + 8; [[fallthrough]];
        case 0x02: next = (pc & 0xF0000000u) | ((insn & 0x3FFFFFFu) << 2); break;
        case 0x04: if (a == b) next = branch_target; break;
        case 0x05: if (a != b) next = branch_target; break;
        case 0x06: if ((int32_t)a <= 0) next = branch_target; break;
        case 0x07: if ((int32_t)a > 0) next = branch_target; break;
        case 0x08:
        case 0x09: c.r[rt] = a + simm; break;
        case 0x0A: c.r[rt] = (int32_t)a < (int32_t)simm; break;
        case 0x0B: c.r[rt] = a < simm; break;
        case 0x0C: c.r[rt] = a & imm; break;
        case 0x0D: c.r[rt] = a | imm; break;
        case 0x0E: c.r[rt] = a ^ imm; break;
        case 0x0F: c.r[rt] = imm << 16; break;
        case 0x20: c.r[rt] = (uint32_t)(int32_t)(int8_t)minimal_read(c, a + simm, 1); break;
        case 0x21: c.r[rt] = (uint32_t)(int32_t)(int16_t)minimal_read(c, a + simm, 2); break;
        case 0x23: c.r[rt] = minimal_read32(c, a + simm); break;
        case 0x24: c.r[rt] = minimal_read(c, a + simm, 1); break;
        case 0x25: c.r[rt] = minimal_read(c, a + simm, 2); break;
        case 0x22: { // LWL
            const uint32_t s = (a + simm) & 3, w = minimal_read32(c, a + simm);
            c.r[rt] = s == 3 ? w : (b & (0x00FFFFFFu >> (8 * s))) | (w << (24 - 8 * s));
            break;
        }
        case 0x26: { // LWR
            const uint32_t s = (a + simm) & 3, w = minimal_read32(c, a + simm);
            c.r[rt] = s == 0 ? w : (b & (0xFFFFFFFFu << (32 - 8 * s))) | (w >> (8 * s));
            break;
        }
        case 0x28: minimal_write(c, a + simm, b, 1); break;
        case 0x29: minimal_write(c, a + simm, b, 2); break;
        case 0x2B: minimal_write32(c, a + simm, b); break;
        case 0x2A: { // SWL
            const uint32_t s = (a + simm) & 3, m = minimal_read32(c, a + simm);
            minimal_write32(c, a + simm, s == 3 ? b : (m & (0xFFFFFF00u << (8 * s))) | (b >> (24 - 8 * s)));
            break;
        }
        case 0x2E: { // SWR
            const uint32_t s = (a + simm) & 3, m = minimal_read32(c, a + simm);
            minimal_write32(c, a + simm, s == 0 ? b : (m & (0x00FFFFFFu >> (24 - 8 * s))) | (b << (8 * s)));
            break;
        }
        default: return 0;
        }
        c.r[0] = 0;
        if (c.fault) return 0;
    }
    return count;
}

// ---- the runs ----

uint32_t guest_result(const uint8_t* mem, uint32_t address = IGW_RESULTS_ADDR)
{
    uint32_t v;
    std::memcpy(&v, mem + (address & 0x1FFFFFu), 4);
    return v;
}

// FNV-1a over 64-bit words: the state a run leaves, for comparing builds.
template <typename T> void state_mix(uint64_t& h, const T& v)
{
    const auto* p = reinterpret_cast<const unsigned char*>(&v);
    for (size_t i = 0; i < sizeof v; i += 8) {
        uint64_t w = 0;
        std::memcpy(&w, p + i, sizeof v - i < 8 ? sizeof v - i : 8);
        h = (h ^ w) * 0x100000001B3ull;
    }
}

uint64_t final_state_digest(const CPUState& cpu, uint64_t cycles)
{
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < kPsxRamSize; i += 8) {
        uint64_t w;
        std::memcpy(&w, ram + i, 8);
        h = (h ^ w) * 0x100000001B3ull;
    }
    state_mix(h, cpu.gpr);
    state_mix(h, cpu.hi);
    state_mix(h, cpu.lo);
    state_mix(h, cpu.interlock_countdown);
    state_mix(h, cpu.interlock_reg);
    state_mix(h, cpu.interlock_last);
    state_mix(h, cpu.pending_load_reg);
    state_mix(h, cpu.pending_load_cycles);
    state_mix(h, cpu.muldiv_busy_until);
    state_mix(h, cycles);
    state_mix(h, g_psx_cyc_batch);
    state_mix(h, g_psx_cyc_batch_limit);
    state_mix(h, g_dirty_ram_insns_run);
    return h;
}

// The timed part of a run, kept out of line so that a profiler can be told
// to count only it (callgrind --toggle-collect=*interp_timed_run*).
[[gnu::noinline]] InterpRunResult interp_timed_run()
{
    return interp_run(&g_mini_cpu, kEntry, kReturnSentinel, 1ull << 40);
}

// What the interpreter's run left, for the minimal run to compare with.
uint64_t s_interp_insns_per_run = 0;
uint32_t s_interp_result = 0;
std::map<int64_t, uint64_t> s_interp_digests; // by cache-model argument

void BM_InterpGuestWorkload(benchmark::State& state)
{
    uint64_t insns = 0, cycles = 0;
    for (auto _ : state) {
        state.PauseTiming();
        interp_reset_machine();
        g_stub.log_enabled = false; // the stand-in devices' call log is for tests
        g_psx_icache_active = state.range(0);
        std::memset(g_psx_icache_tv, 0, sizeof g_psx_icache_tv); // every run starts with a cold cache
        interp_load_image(kEntry, interp_guest_bench_program, interp_guest_bench_program_size);
        g_mini_cpu.gpr[31] = kReturnSentinel;
        uint64_t clock_before = psx_current_time();
        state.ResumeTiming();
        InterpRunResult run = interp_timed_run();
        state.PauseTiming();
        if (!run.reached) state.SkipWithError("the guest program did not return");
        insns += g_dirty_ram_insns_run;
        s_interp_insns_per_run = g_dirty_ram_insns_run;
        s_interp_result = guest_result(ram);
        const uint64_t run_cycles = psx_current_time() - clock_before;
        cycles += run_cycles;
        const uint64_t digest = final_state_digest(g_mini_cpu, run_cycles);
        const auto [it, first] = s_interp_digests.emplace(state.range(0), digest);
        if (!first && it->second != digest) state.SkipWithError("two runs of the same program left different states");
        state.ResumeTiming();
    }
    state.counters["guest_insns_per_s"] = benchmark::Counter((double)insns, benchmark::Counter::kIsRate);
    state.counters["guest_cycles_per_s"] = benchmark::Counter((double)cycles, benchmark::Counter::kIsRate);
    state.counters["x_real_by_insns"] =
        benchmark::Counter((double)insns / (double)kPsxCyclesPerSecond, benchmark::Counter::kIsRate);
    state.counters["x_real_by_cycles"] =
        benchmark::Counter((double)cycles / (double)kPsxCyclesPerSecond, benchmark::Counter::kIsRate);
    state.counters["insns_per_run"] = (double)insns / (double)state.iterations();
    state.counters["cycles_per_run"] = (double)cycles / (double)state.iterations();
}

// The minimal interpreter on a program image; its instruction count and
// result must match the interpreter's last run of the same image (when one
// ran).
void run_minimal(benchmark::State& state, const uint8_t* image, size_t size, uint32_t result_address,
                 uint64_t interp_insns, uint32_t interp_result)
{
    std::vector<uint8_t> mem(kPsxRamSize);
    uint64_t insns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::memset(mem.data(), 0, mem.size());
        std::memcpy(mem.data() + (kEntry & 0x1FFFFFu), image, size);
        MinimalCpu cpu{};
        cpu.mem = mem.data();
        cpu.r[31] = kReturnSentinel;
        state.ResumeTiming();
        const uint64_t n = minimal_run(cpu, kEntry, kReturnSentinel);
        state.PauseTiming();
        if (n == 0) state.SkipWithError("the minimal interpreter stopped at something it does not handle");
        if (interp_insns != 0 && (n != interp_insns || guest_result(mem.data(), result_address) != interp_result)) {
            state.SkipWithError("the minimal interpreter's run differs from the interpreter's");
        }
        insns += n;
        state.ResumeTiming();
    }
    state.counters["guest_insns_per_s"] = benchmark::Counter((double)insns, benchmark::Counter::kIsRate);
    state.counters["x_real_by_insns"] =
        benchmark::Counter((double)insns / (double)kPsxCyclesPerSecond, benchmark::Counter::kIsRate);
}

void BM_MinimalInterpreter(benchmark::State& state)
{
    run_minimal(state, interp_guest_bench_program, interp_guest_bench_program_size, IGW_RESULTS_ADDR,
                s_interp_insns_per_run, s_interp_result);
}

// ---- the game host's road ----

// The game host's loop over run-time code: dispatch at pc, go on where the
// pc field says, until the program returns to the sentinel. Out of line for
// the profiler (--toggle-collect=*dispatch_timed_run*). False when dispatch
// refused an address or left no place to go on.
[[gnu::noinline]] bool dispatch_timed_run()
{
    CPUState* ctx = &g_mini_cpu;
    uint32_t pc = kEntry;
    while (pc != kReturnSentinel) {
        if (!dirty_ram_dispatch(ctx, pc, kReturnSentinel)) return false;
        pc = ctx->pc;
        ctx->pc = 0;
        if (pc == 0) return false;
    }
    return true;
}

// Machine reset as for a game: every RAM address above 64 KiB counted as
// run-time code, no dispatch history, time and interrupts resynchronised.
void reset_dispatch_machine()
{
    interp_reset_machine();
    g_stub.log_enabled = false;
    dirty_ram_switches_reset();
    std::memset(g_dirty_ram_pc_table, 0, sizeof g_dirty_ram_pc_table);
    std::memset(g_dirty_ram_dispatch_pc_bitmap, 0, sizeof g_dirty_ram_dispatch_pc_bitmap);
    interrupts_resync_after_restore();
    g_psx_dispatch_depth = 0;
    g_exec_phase = 0;
    g_dirty_interp_active = 0;
}

// The compute program's layouts (the benchmarks' argument).
struct ComputeLayout {
    const char* name;
    const uint8_t* image;
    size_t size;
};
constexpr ComputeLayout kComputeLayouts[] = {
    {"data in pages of its own", interp_compute_guest_program, interp_compute_guest_program_size},
    {"data sharing the code's page", interp_compute_shared_guest_program, interp_compute_shared_guest_program_size},
};
constexpr int kLayouts = 2;

// What the road's last run of each layout left, for the minimal run to
// compare with.
struct RoadRecord {
    uint64_t insns_per_run = 0;
    uint32_t result = 0;
    uint64_t digest = 0;
    bool digest_taken = false;
};
RoadRecord s_road[kLayouts];

void BM_InterpDispatchRoad(benchmark::State& state)
{
    const ComputeLayout& layout = kComputeLayouts[state.range(0)];
    RoadRecord& record = s_road[state.range(0)];
    uint64_t insns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        reset_dispatch_machine();
        g_psx_icache_active = 1;
        std::memset(g_psx_icache_tv, 0, sizeof g_psx_icache_tv);
        interp_load_image(kEntry, layout.image, layout.size);
        g_mini_cpu.gpr[31] = kReturnSentinel;
        const uint64_t clock_before = psx_current_time();
        state.ResumeTiming();
        const bool returned = dispatch_timed_run();
        state.PauseTiming();
        if (!returned) state.SkipWithError("dispatch did not run the compute program to its return");
        insns += g_dirty_ram_insns_run;
        record.insns_per_run = g_dirty_ram_insns_run;
        record.result = guest_result(ram, kComputeResultAddr);
        const uint64_t digest = final_state_digest(g_mini_cpu, psx_current_time() - clock_before);
        if (record.digest_taken && digest != record.digest) {
            state.SkipWithError("two runs of the same program left different states");
        }
        record.digest = digest;
        record.digest_taken = true;
        state.ResumeTiming();
    }
    state.counters["guest_insns_per_s"] = benchmark::Counter((double)insns, benchmark::Counter::kIsRate);
    state.counters["x_real_by_insns"] =
        benchmark::Counter((double)insns / (double)kPsxCyclesPerSecond, benchmark::Counter::kIsRate);
    state.counters["insns_per_run"] = (double)insns / (double)state.iterations();
}

void BM_MinimalInterpreterCompute(benchmark::State& state)
{
    const ComputeLayout& layout = kComputeLayouts[state.range(0)];
    const RoadRecord& record = s_road[state.range(0)];
    run_minimal(state, layout.image, layout.size, kComputeResultAddr, record.insns_per_run, record.result);
}

// Each interpreter and the minimal one it is compared with run in turn,
// kRuns times each, so that a busy spell of the machine disturbs both alike;
// the ratios are taken of the medians. Every run is a registration of its
// own, in the order they run: Google Benchmark's repetitions run all of one
// benchmark's back to back, and interleaved at random they may still bunch
// one side's together. Every other round the minimal interpreter goes first,
// so that neither side always follows the other. The first round runs ours
// first: the minimal runs check their instruction count and result against
// what our last run left.
constexpr int kRuns = 5;
benchmark::internal::Benchmark* timed(benchmark::internal::Benchmark* b)
{
    return b->Unit(benchmark::kMillisecond)->UseRealTime();
}
void register_alternating_runs()
{
    using benchmark::RegisterBenchmark;
    for (int round = 0; round < kRuns; ++round) {
        const bool ours_first = round % 2 == 0;
        for (int layout = 0; layout < kLayouts; ++layout) { // argument: the layout (kComputeLayouts)
            for (const bool ours : {ours_first, !ours_first}) {
                if (ours) timed(RegisterBenchmark("BM_InterpDispatchRoad", BM_InterpDispatchRoad)->Arg(layout));
                else timed(RegisterBenchmark("BM_MinimalInterpreterCompute", BM_MinimalInterpreterCompute)->Arg(layout));
            }
        }
        for (const bool ours : {ours_first, !ours_first}) { // argument: the cache model off (0) or on (1)
            if (ours) timed(RegisterBenchmark("BM_InterpGuestWorkload", BM_InterpGuestWorkload)->Arg(0)->Arg(1));
            else timed(RegisterBenchmark("BM_MinimalInterpreter", BM_MinimalInterpreter));
        }
    }
}

// Console output as usual, and every run's instruction rate kept by
// benchmark and argument for the medians.
class RateReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::vector<double>> rates;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            const auto it = r.counters.find("guest_insns_per_s");
            if (r.run_type == Run::RT_Iteration && !r.error_occurred && it != r.counters.end())
                rates[r.run_name.function_name + "/" + r.run_name.args].push_back(it->second.value);
        }
    }
    // The median rate of the benchmark's runs; 0 when none succeeded.
    double median_rate(const std::string& name) const
    {
        const auto it = rates.find(name);
        if (it == rates.end() || it->second.empty()) return 0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        const size_t middle = v.size() / 2;
        return v.size() % 2 ? v[middle] : (v[middle - 1] + v[middle]) / 2;
    }
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    register_alternating_runs();
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const auto& [arg, digest] : s_interp_digests) {
        std::printf("interpreter, cache model %s: final state digest %016llx\n", arg ? "on" : "off",
                    static_cast<unsigned long long>(digest));
    }
    const double minimal = reporter.median_rate("BM_MinimalInterpreter/");
    for (const char* arg : {"0", "1"}) {
        const double ours = reporter.median_rate(std::string("BM_InterpGuestWorkload/") + arg);
        if (ours <= 0) continue;
        std::printf("interpreter, cache model %s: %.2f times real time by guest instructions (goal at least 4.00)\n",
                    arg[0] == '1' ? "on" : "off", ours / double(kPsxCyclesPerSecond));
        if (minimal > 0) {
            std::printf("interpreter, cache model %s vs the minimal interpreter: guest instruction rate ratio %.2f "
                        "(goal at least 0.80)\n",
                        arg[0] == '1' ? "on" : "off", ours / minimal);
        }
    }
    // The road's goals: at least the minimal interpreter's rate with the
    // data sharing the code's page, a fifth more with the data apart.
    static constexpr double kRoadGoal[kLayouts] = {1.20, 1.00};
    for (int layout = 0; layout < kLayouts; ++layout) {
        const char* name = kComputeLayouts[layout].name;
        if (s_road[layout].digest_taken) {
            std::printf("dispatch road (compute program, %s, cache model on, services running): final state digest "
                        "%016llx\n",
                        name, static_cast<unsigned long long>(s_road[layout].digest));
        }
        const std::string arg = "/" + std::to_string(layout);
        const double road = reporter.median_rate("BM_InterpDispatchRoad" + arg);
        const double road_minimal = reporter.median_rate("BM_MinimalInterpreterCompute" + arg);
        if (road <= 0) continue;
        std::printf("dispatch road, %s: %.2f times real time by guest instructions (goal at least 4.00)\n", name,
                    road / double(kPsxCyclesPerSecond));
        if (road_minimal > 0) {
            std::printf("dispatch road vs the minimal interpreter on the compute program, %s: guest instruction "
                        "rate ratio %.2f (goal at least %.2f)\n",
                        name, road / road_minimal, kRoadGoal[layout]);
        }
    }
    return 0;
}
