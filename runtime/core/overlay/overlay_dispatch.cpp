// Overlay dispatch: finding a candidate for a guest address (exact entry
// index, lazy manifests, range lookup in CPS mode), loading a shard on
// demand, proving by page generations and CRC that the candidate's code in
// RAM is still the code it was compiled from, and calling it under the
// cycle-flush protocol. Also the services the shards call back (slots 0-2),
// the self-modifying-code guard for running shards, the gate of the shadow
// comparison (shadow_compare.cpp), the unwinding of native-call bookkeeping
// after a non-local jump, and small diagnostic rings. A 0 answer always
// means "interpret"; misses and verifications are cached against generation
// counters so that repeating an answer is cheap.
#include <algorithm>
#include <cstring>

#include "runtime/core/bus.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/core/interp/dirty_ram.h"
#include "runtime/core/env_switch.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/game_host.h"
#include "runtime/core/timing/irq.h"
#include "runtime/core/overlay/overlay_internal.h"
#include "runtime/core/psx_hash.h"
#include "runtime/core/state_services.h"

// ---- state ----

OverlayRangePcCache s_range_pc_cache[kOvlRangeCacheSlots];
// Region bases that try_load_region has worked out, each noted once. When the array is full a new
// base is simply not noted and the load goes on, so s_nchecked stops at kOvlCheckedMax.
uint32_t s_checked[kOvlCheckedMax];
int s_last_file_found = 0;
// Indices into s_cand for the shard calls now running, the innermost at s_active_depth - 1. The
// write check walks the whole stack, while overlay_ci_at_wrapper looks at the top only.
int32_t s_active_stack[kOvlActiveStackMax];
int s_active_depth = 0;
NativeCallRecord s_nring[kOvlNringSize];
uint64_t s_nring_seq = 0;
uint32_t s_nring_pos = 0;
NativeHotRecord s_native_hot[kOvlHotSize];
FingerprintRecord s_fp[kOvlFpRingSize];
uint64_t s_fp_seq = 0;
uint64_t s_disp_native = 0;
uint64_t s_disp_interp = 0;
uint64_t s_native_calls_total = 0;
uint64_t s_would_run_native = 0;
uint64_t s_native_block_hits = 0;
uint64_t s_gen_fastpath = 0;
uint32_t s_rehashes = 0;
uint32_t s_rehash_miss = 0;
uint32_t s_revalidations = 0;
uint32_t s_invalidations = 0;
uint64_t s_stale_blocked = 0;
uint32_t s_selfmod = 0;
uint64_t s_diffgate_interp = 0;
uint32_t s_last_crc = 0;
uint64_t s_loads = 0;
uint64_t s_ci_skip_unit = 0;
uint64_t s_ci_skip_supp = 0;
uint64_t s_ci_skip_none = 0;
uint64_t s_ci_skip_sr = 0;
uint64_t s_ci_skip_deliv = 0;
uint64_t s_ci_enter = 0;
uint32_t s_selfmod_last_pc = 0;
uint32_t s_selfmod_last_addr = 0;
uint32_t s_selfmod_last_size = 0;

extern "C" {
// Entry of the innermost running candidate, or 0 when none runs. native_call saves the outer value
// and puts it back, so nested calls unwind correctly.
uint32_t s_native_inprogress = 0;
// Pushes the running shard's not yet counted cycles to the clock; null when there is nothing to
// flush. Code that leaves a shard early clears it before calling it, so the same cycles are not
// flushed twice.
void (*g_overlay_flush_pending_cycles)(void) = nullptr;
// While this is 1 or more, ci_should_check skips the interrupt checks that shards ask for.
// overlay_loader_call_native raises it around its dispatch.
uint32_t g_call_unit_depth = 0;
}

namespace {

constexpr uint32_t kPhysMask = 0x1FFFFFFFu;
constexpr uint32_t kSrIrqEnabled = kSrIEc | kSrIm2;
constexpr uint32_t kIrqCdromBit = 1u << 2;
// Differs from -1, which means that the range lookup ran and found nothing.
constexpr int kNotLookedUp = -2;

int s_fp_log = -1;     // PSX_OVERLAY_FP_LOG (read once)
int s_unit_defer = -1; // PSX_OVERLAY_UNIT_DEFER (read once; on unless "0", "n", "N")

// True when phys lies in one of the half-open ranges of c. Subtracting the start instead of adding
// the length avoids a wrapped end: with start 0x80100 and length 0x40, 0x8013C gives 0x3C and is
// inside, 0x80140 gives 0x40 and is outside.
inline bool in_ranges(const OverlayCandidate& c, uint32_t phys)
{
    for (int r = 0; r < c.nranges; ++r) {
        if (c.starts[r] <= phys && phys - c.starts[r] < c.lengths[r]) return true;
    }
    return false;
}

// The exact index slot of key, or -1. Key 0 marks an empty slot, so
// physical address 0 is never in the index.
inline int idx_find(uint32_t key)
{
    if (key == 0) return -1;
    uint32_t slot = (key * kOvlBucketHashMul) & 0xFFFFu;
    // Linear probing from the hashed slot. The count bounds the search, so a table without an
    // empty slot still ends it.
    for (uint32_t probe = 0; probe < kOvlIdxSlots; ++probe) {
        const OverlayIndexSlot& s = s_idx[slot];
        if (s.key == key) return int(slot);
        // An empty slot ends the probe chain. Zeroing a key in the middle of a chain would
        // therefore hide the keys stored behind it.
        if (s.key == 0) return -1;
        slot = (slot + 1) & 0xFFFFu;
    }
    return -1;
}

// The cache is direct-mapped by word address: two addresses that share a slot displace each other,
// which costs a repeated search but gives no wrong answer, because miss_recorded compares the full
// address.
inline OverlayLazyMiss& miss_slot(uint32_t phys)
{
    return s_lazy_miss_cache[(phys >> 2) & (kOverlayLazyMissSlots - 1)];
}

// A recorded miss holds only while all three generations are unchanged. Whatever could make a new
// search succeed must therefore move at least one of these counters.
inline bool miss_recorded(uint32_t phys)
{
    const OverlayLazyMiss& m = miss_slot(phys);
    return m.pc == phys && m.dirty_gen == g_dirty_ram_code_gen && m.watched_gen == s_lazy_watched_code_gen &&
           m.loader_gen == s_lazy_loader_gen;
}

inline void miss_record(uint32_t phys)
{
    miss_slot(phys) = OverlayLazyMiss{phys, g_dirty_ram_code_gen, s_lazy_watched_code_gen, s_lazy_loader_gen};
}

// Linear search of the list of entries barred from native execution. It takes a masked physical
// address and counts nothing; callers do the counting.
bool blocked_entry(uint32_t phys)
{
    for (int i = 0; i < s_native_block_n; ++i) {
        if (s_native_block[i] == phys) return true;
    }
    return false;
}

// Tells whether a lazy manifest starts exactly at phys. A bucket can hold other entries with the
// same hash, so the masked entry itself is compared. RAM is not checked here.
bool lazy_bucket_has_entry(uint32_t phys)
{
    for (int l = s_lazy_entry_head[ovl_lazy_bucket(phys)]; l >= 0; l = s_lazy_man[l].next_in_bucket) {
        if ((s_lazy_man[l].fn.entry & kPhysMask) == phys) return true;
    }
    return false;
}

inline uint64_t now_cycles(void)
{
    return psx_current_time();
}

// The cycle budget of shard interrupt checks: false when fewer than budget
// cycles passed since the last check (the check is skipped).
bool budget_allows(void)
{
    if (s_irq_budget_cycles == 0) return true;
    const uint64_t now = now_cycles();
    // UINT64_MAX stands for no check so far and lets the first one through. The time stamp moves
    // only when a check is allowed: with a budget of 1000 and the last check at 5000, a call at
    // 5600 is refused and one at 6000 passes.
    if (s_irq_last_check_cycle != UINT64_MAX && now - s_irq_last_check_cycle < s_irq_budget_cycles) return false;
    s_irq_last_check_cycle = now;
    return true;
}

// Set while a check runs with the CD-ROM's interrupt held back: a jump to the
// run loop out of the check (a thread switch) gives it back there.
bool s_cdrom_held_back = false;

// A check with the CD-ROM's interrupt held back when deferral is on.
void check_with_cdrom_deferral(CPUState* ctx)
{
    if (s_irq_defer_cdrom && (i_stat & kIrqCdromBit)) {
        i_stat &= ~kIrqCdromBit;
        s_cdrom_held_back = true;
        psx_check_interrupts(ctx);
        s_cdrom_held_back = false;
        // The bit is put back with an OR rather than from a saved copy of i_stat, so changes the
        // check made to the other flags survive.
        i_stat |= kIrqCdromBit;
        return;
    }
    psx_check_interrupts(ctx);
}

// Steps 1-5 shared by slots 1 and 2: false when the check is skipped.
bool ci_should_check(CPUState* ctx)
{
    if (g_call_unit_depth >= 1) {
        ++s_ci_skip_unit;
        return false;
    }
    // The rate counter advances only outside a shadow run, with suppression on and a nonzero
    // limit. With a limit of 4, calls 4, 8 and 12 get past this term and the ones between are
    // suppressed.
    const bool suppressed = s_in_shadow ||
                            (s_suppress_irq && (s_irq_ratelimit == 0 || (++s_irq_callcount % s_irq_ratelimit) != 0)) ||
                            (s_irq_suppress_cdrom_only && (i_stat & i_mask) == kIrqCdromBit);
    // The budget is asked last because asking has an effect: a granted request stamps the clock,
    // even if one of the tests below then finds nothing to deliver.
    if (suppressed || !budget_allows()) {
        ++s_irq_suppressed;
        ++s_ci_skip_supp;
        return false;
    }
    if ((i_stat & i_mask) == 0) {
        ++s_ci_skip_none;
        return false;
    }
    // Both bits of kSrIrqEnabled must be set, hence the comparison with the full mask; a plain
    // nonzero test would accept one bit alone.
    if ((ctx->cop0[kCop0Sr] & kSrIrqEnabled) != kSrIrqEnabled) {
        ++s_ci_skip_sr;
        return false;
    }
    if (!psx_interrupt_delivery_needed(ctx)) {
        ++s_ci_skip_deliv;
        return false;
    }
    return true;
}

// Counts calls per entry in a direct-mapped table. An entry that hashes to an occupied slot
// replaces the old one and starts at 1, so the counts are a hint at the hot entries, not exact
// totals.
void hot_note(uint32_t entry)
{
    NativeHotRecord& h = s_native_hot[((entry >> 2) * 177u) & (kOvlHotSize - 1)];
    if (h.entry != entry) {
        h = NativeHotRecord{entry, 1};
    } else {
        ++h.calls;
    }
}

// Runs an interrupt check after a shard has returned. The resume address is lent to the check and
// restored afterwards; when ctx->pc is 0 the outer resume address stays in force.
void post_call_pump(CPUState* ctx)
{
    if (!budget_allows()) {
        ++s_irq_suppressed;
        return;
    }
    const uint32_t saved = s_compiled_interrupt_resume_pc;
    if (ctx->pc) s_compiled_interrupt_resume_pc = ctx->pc;
    psx_check_interrupts(ctx);
    s_compiled_interrupt_resume_pc = saved;
}

// The native call of candidate c; record_pc goes into the ring.
int native_call(CPUState* ctx, int c, uint32_t record_pc)
{
    OverlayCandidate& cand = s_cand[c];
    // The slot is kept in a local because nested calls advance s_nring_pos; the done mark below
    // must go to this call's own record.
    const uint32_t slot = s_nring_pos++ & (kOvlNringSize - 1);
    s_nring[slot] = NativeCallRecord{record_pc, cand.crc, static_cast<uint32_t>(s_frame_count), ++s_nring_seq, 0};
    ++s_native_calls_total;
    const uint32_t outer_inprogress = s_native_inprogress;
    s_native_inprogress = cand.entry;
    if (s_native_hot_enabled) hot_note(cand.entry);
    // Nested deeper than the stack holds, the call goes untracked; it must
    // then leave the stack as it found it, not pop the frame below it.
    const bool tracked = s_active_depth < int(kOvlActiveStackMax);
    if (tracked) s_active_stack[s_active_depth++] = c;
    ++s_disp_native;

    ovl_call_shard_fn(c, ctx);

    if (s_irq_post_dispatch_pump && !s_in_shadow) post_call_pump(ctx);
    if (tracked && s_active_depth > 0) --s_active_depth;
    s_nring[slot].done = 1;
    s_native_inprogress = outer_inprogress;
    // The shard reported that it could not start at this address. The flag is consumed here, the
    // call is moved from the native to the interpreted count, and 0 hands the address to the
    // interpreter. s_native_calls_total still includes the attempt.
    if (g_native_bad_entry) {
        g_native_bad_entry = 0;
        --s_disp_native;
        ++s_disp_interp;
        return 0;
    }
    return 1;
}

// Decides whether a call goes through the shadow comparison. With s_diff_addr set, only candidates
// related to that address qualify; without it, each candidate qualifies until it has
// kOverlayShadowPassLimit passes.
bool shadow_gate(int c, uint32_t pc)
{
    if (!s_diff_mode || pc < kOvlStaticTextStart) return false;
    return s_diff_addr ? cand_selected_for_diff(c) != 0 : s_cand[c].shadow_passes < int(kOverlayShadowPassLimit);
}

// Step 5 for the chosen candidate.
int run_chosen(CPUState* ctx, int c, uint32_t pc)
{
    const OverlayCandidate& cand = s_cand[c];
    if (cand.no_native) {
        ++s_disp_interp;
        return 0;
    }
    if (!s_in_shadow && shadow_gate(c, pc)) {
        // During exception handling no comparison is started. The call is interpreted instead of
        // run natively, so a candidate still under comparison does not slip through uncompared.
        if (in_exception == 1) {
            ++s_diffgate_interp;
            ++s_disp_interp;
            return 0;
        }
        if (shadow_run(ctx, c, pc)) return 1;
        ++s_disp_interp;
        return 0;
    }
    if (!s_native_exec) {
        ++s_would_run_native;
        ++s_disp_interp;
        return 0;
    }
    if (blocked_entry(cand.entry)) {
        ++s_native_block_hits;
        ++s_would_run_native;
        ++s_disp_interp;
        return 0;
    }
    return native_call(ctx, c, cand.entry);
}

// Step 6 (CPS mode) with range candidate t; -1 continues at step 4.
int run_cps(CPUState* ctx, int t, uint32_t pc)
{
    // Only -1 lets the dispatcher go on searching; 0 and 1 are final answers. A missing or
    // unverified candidate gives -1, while a verified one that a switch holds back gives 0.
    if (t < 0) return -1;
    OverlayCandidate& cand = s_cand[t];
    if (cand.state == kOvlStale) cand.gensum_valid = 0; // a stale candidate is always recomputed here
    if (!ovl_cand_verify(t)) return -1;
    if (cand.no_native) {
        ++s_disp_interp;
        return 0;
    }
    // The candidate being compared is re-entering itself within its shadow run. It must pass
    // before the gates below, since the comparison gate could otherwise send it to the interpreter
    // in the middle of the run.
    if (s_in_shadow && s_shadow_cand == &cand) {
        ctx->pc = pc;
        return native_call(ctx, t, pc);
    }
    if (s_diff_mode && pc >= kOvlStaticTextStart && cand_selected_for_diff(t) &&
        (s_diff_addr || cand.shadow_passes < int(kOverlayShadowPassLimit))) {
        ++s_diffgate_interp;
        ++s_disp_interp;
        return 0;
    }
    bool refuse = !s_native_exec;
    if (!refuse && blocked_entry(cand.entry)) {
        ++s_native_block_hits;
        refuse = true;
    }
    // The first test covered the candidate's entry; this one covers pc, which may lie further
    // inside its ranges. overlay_native_blocked counts its own hit, so no counter is raised here.
    if (!refuse && overlay_native_blocked(pc)) refuse = true;
    if (refuse) {
        ++s_would_run_native;
        ++s_disp_interp;
        return 0;
    }
    // The shard function receives nothing but ctx, so the address to start at has to travel in
    // ctx->pc.
    ctx->pc = pc;
    return native_call(ctx, t, pc);
}

} // namespace

// ---- verification ----

bool ovl_cand_verify(int c)
{
    OverlayCandidate& k = s_cand[c];
    // Blacklisting is final for verification: even RAM that matches the CRC again does not bring
    // the candidate back.
    if (k.state == kOvlBlacklisted) return false;
    const int32_t sum = ovl_ranges_gensum(k.starts, k.lengths, k.nranges);
    // No covered page has a new generation since the last CRC, so that verdict stands, good or
    // bad. This is what spares repeated dispatches the hashing.
    if (k.gensum_valid && sum == k.gensum) {
        if (k.state == kOvlStale) return false;
        ++s_gen_fastpath;
        return true;
    }
    const uint32_t crc = ovl_ranges_crc(k.starts, k.lengths, k.nranges);
    ++s_rehashes;
    s_last_crc = crc;
    // The sum is stored before the verdict is known, so a mismatch is cached too: a stale
    // candidate is refused cheaply until a generation changes. If a write moves the sum but leaves
    // the code the same, one CRC renews the fast path.
    k.gensum = sum;
    k.gensum_valid = 1;
    if (crc == k.crc && ranges_delay_slots_hashed(k.starts, k.lengths, k.nranges)) {
        // s_valid_count changes only on a change of state: up on entering kOvlValid here, down on
        // leaving it below or in overlay_loader_active_write_check. Any new place that sets a
        // state must keep this balance.
        if (k.state != kOvlValid) {
            k.state = kOvlValid;
            ++s_revalidations;
            ++s_valid_count;
        }
        return true;
    }
    ++s_rehash_miss;
    if (k.state == kOvlValid) {
        ++s_invalidations;
        if (s_valid_count > 0) --s_valid_count;
    }
    k.state = kOvlStale;
    ++s_stale_blocked;
    return false;
}

// The counterpart of ovl_cand_verify for a manifest whose shard is not loaded: it tells from the
// manifest alone whether RAM holds the code the shard was built from, so a load is not wasted on
// other code.
int lazy_man_matches(int lazy)
{
    LazyManifestEntry& e = s_lazy_man[lazy];
    if (!man_structurally_valid(&e.fn)) {
        e.state = kOvlStale;
        return 0;
    }
    uint32_t starts[kOvlMaxRanges];
    // Manifest addresses may carry segment bits, so they are reduced to physical ones before
    // summing and hashing.
    for (int r = 0; r < e.fn.nranges; ++r) starts[r] = e.fn.starts[r] & kPhysMask;
    const int32_t sum = ovl_ranges_gensum(starts, e.fn.lengths, e.fn.nranges);
    // Both verdicts are reused while the generation sum is unchanged. kOvlLazyUnchecked matches
    // neither state and so forces a CRC.
    if ((e.state == kOvlValid || e.state == kOvlStale) && sum == e.sum) return e.state == kOvlValid;
    const uint32_t crc = ovl_ranges_crc(starts, e.fn.lengths, e.fn.nranges);
    e.sum = sum;
    s_last_crc = crc;
    if (crc != e.fn.crc) {
        e.state = kOvlStale;
        return 0;
    }
    const bool ok = ranges_delay_slots_hashed(starts, e.fn.lengths, e.fn.nranges) != 0;
    e.state = ok ? kOvlValid : kOvlStale;
    return ok ? 1 : 0;
}

// Drops the cached evidence, so that the next use of each candidate or manifest hashes RAM again.
// Candidate states stay as they are: a blacklisted one remains blacklisted, and s_valid_count
// needs no correction.
extern "C" void overlay_candidates_invalidate_gensums(void)
{
    for (int c = 0; c < s_cand_n; ++c) s_cand[c].gensum_valid = 0;
    for (int l = 0; l < s_lazy_man_n; ++l) s_lazy_man[l].state = kOvlLazyUnchecked;
}

// Accepts candidate c for an address anywhere in its ranges; pc must already be physical. The
// entry must also be the lowest range start. The cheap tests come first because verification may
// hash the ranges.
int range_candidate_matches(int c, uint32_t pc)
{
    const OverlayCandidate& k = s_cand[c];
    if (k.state == kOvlBlacklisted || k.nranges == 0 || !in_ranges(k, pc)) return 0;
    uint32_t lowest = k.starts[0];
    for (int r = 1; r < k.nranges; ++r) lowest = std::min(lowest, k.starts[r]);
    if (lowest != k.entry) return 0;
    return ovl_cand_verify(c) ? 1 : 0;
}

// Finds the best verified candidate whose ranges contain phys. Addresses above 0x1FFFFF, the end
// of the 2 MiB main RAM, are refused, which also keeps the page index below 512.
int overlay_find_by_range(uint32_t phys)
{
    if (!s_active || phys > 0x1FFFFFu) return -1;
    OverlayRangePcCache& rc = s_range_pc_cache[(phys * 14769u) & (kOvlRangeCacheSlots - 1)];
    // The cached candidate is verified again, since RAM may have changed under an unchanged
    // candidate set. A cached -1 is not taken as an answer: the search is repeated.
    if (rc.pc == phys && rc.generation == s_range_candidate_generation && rc.cand >= 0 &&
        range_candidate_matches(rc.cand, phys)) {
        return rc.cand;
    }
    int best = -1;
    auto consider = [&](int c) {
        if (!range_candidate_matches(c, phys)) return;
        // Higher kind wins, and within a kind the higher index. The result therefore does not
        // depend on the order in which the page list or the full scan presents the candidates.
        if (best < 0 || s_cand[c].kind > s_cand[best].kind || (s_cand[c].kind == s_cand[best].kind && c > best)) {
            best = c;
        }
    };
    // When the page index could not hold all ranges its lists are incomplete, so every candidate
    // is examined.
    if (s_range_index_overflow) {
        for (int c = 0; c < s_cand_n; ++c) consider(c);
    } else {
        for (int l = s_range_page_head[phys >> 12]; l >= 0; l = s_range_links[l].next) consider(s_range_links[l].item);
    }
    rc = OverlayRangePcCache{phys, s_range_candidate_generation, best};
    return best;
}

// With a comparison address set, selects candidates that start at it, contain it, or overlap a
// range of any candidate starting at it. Address 0 means no restriction.
int cand_selected_for_diff(int c)
{
    if (s_diff_addr == 0) return 1;
    const uint32_t a = s_diff_addr & kPhysMask;
    const OverlayCandidate& k = s_cand[c];
    if (k.entry == a || in_ranges(k, a)) return 1;
    for (int o = 0; o < s_cand_n; ++o) {
        if (s_cand[o].entry != a) continue;
        for (int r = 0; r < s_cand[o].nranges; ++r) {
            const uint64_t a0 = s_cand[o].starts[r], a1 = a0 + s_cand[o].lengths[r];
            for (int q = 0; q < k.nranges; ++q) {
                const uint64_t b0 = k.starts[q], b1 = b0 + k.lengths[q];
                // Two half-open ranges overlap when each starts before the other ends; ranges that
                // merely touch do not count. The 64-bit ends cannot wrap.
                if (a0 < b1 && b0 < a1) return 1;
            }
        }
    }
    return 0;
}

// ---- region loads ----

namespace {

bool loaded_path(const char* path)
{
    for (int i = 0; i < s_nloaded_paths; ++i) {
        if (std::strcmp(s_loaded_paths[i], path) == 0) return true;
    }
    return false;
}

bool loadable(int b)
{
    const OverlayCacheEntry& e = s_cache_idx[b];
    return !e.load_failed && !e.suppressed && !loaded_path(e.path);
}

// Higher kind, then newer, then the path that sorts later.
bool better(int b, int than)
{
    if (than < 0) return true;
    const OverlayCacheEntry& x = s_cache_idx[b];
    const OverlayCacheEntry& y = s_cache_idx[than];
    if (x.kind != y.kind) return x.kind > y.kind;
    if (x.mtime != y.mtime) return x.mtime > y.mtime;
    return std::strcmp(x.path, y.path) > 0;
}

// True when every indexed function of file b matches RAM. A file with no indexed function would
// pass too, so consider_pick first requires that all its functions are indexed and that there is
// at least one.
bool bundle_matches(int b)
{
    for (int l = s_lazy_bundle_head[b]; l >= 0; l = s_lazy_man[l].next_in_bundle) {
        if (!lazy_man_matches(l)) return false;
    }
    return true;
}

// Best files found so far, as indices into s_cache_idx: exact was built for the region base at
// hand, bundle matches RAM in all its functions whatever its region. -1 means none, and one file
// may hold both places.
struct Picks {
    int exact = -1;
    int bundle = -1;
};

void consider_pick(Picks& p, int lazy, uint32_t base)
{
    const int b = s_lazy_man[lazy].bundle;
    if (!loadable(b) || !lazy_man_matches(lazy)) return;
    const OverlayCacheEntry& e = s_cache_idx[b];
    if (e.region == base && better(b, p.exact)) p.exact = b;
    // Hashing a whole bundle is the costly part, so it is tried only for a file that would beat
    // the current pick.
    if (e.nfuncs > 0 && e.nindexed == e.nfuncs && better(b, p.bundle) && bundle_matches(b)) p.bundle = b;
}

} // namespace

// Loads the best cached shard file for phys and returns 1 once one is in. It makes no change
// during rollback resimulation or while loads are frozen.
int try_load_region(uint32_t phys)
{
    if (psx_rollback_resimulating() || s_load_freeze || phys > 0x1FFFFFu) return 0;
    const uint32_t floor_page = g_overlay_region_floor >> 12;
    const uint32_t page = phys >> 12;
    const uint32_t low = phys < kOvlStaticTextStart ? 0 : (page < floor_page ? kOvlStaticTextStart >> 12 : floor_page);
    // Walks back over dirty pages to the start of the loaded region, but not past low. With a
    // region floor of 0x80000, phys 0x83010 and pages 0x81 and 0x82 dirty but 0x80 clean, the walk
    // stops at page 0x81 and base is 0x81000.
    uint32_t p = page;
    while (p > low && ((dirty_ram_bitmap[(p - 1) >> 5] >> ((p - 1) & 31)) & 1u)) --p;
    const uint32_t base = p << 12;
    if (std::find(s_checked, s_checked + s_nchecked, base) == s_checked + s_nchecked && s_nchecked < kOvlCheckedMax) {
        s_checked[s_nchecked++] = base;
    }

    // Each failed load marks its file, so the next round picks another one. The number of files
    // bounds the rounds.
    for (int attempt = 0; attempt < s_cache_idx_count; ++attempt) {
        Picks picks;
        for (int l = s_lazy_entry_head[ovl_lazy_bucket(phys)]; l >= 0; l = s_lazy_man[l].next_in_bucket) {
            if ((s_lazy_man[l].fn.entry & kPhysMask) == phys) consider_pick(picks, l, base);
        }
        // Functions that merely contain phys are considered only if no function starting there
        // gave a file for this region. Those starting at phys were already seen in the bucket and
        // are skipped.
        if (picks.exact < 0) {
            for (int k = s_lazy_page_head[page]; k >= 0; k = s_lazy_range_links[k].next) {
                const int l = s_lazy_range_links[k].item;
                const OverlayManifestFunction& f = s_lazy_man[l].fn;
                if ((f.entry & kPhysMask) == phys || s_cache_idx[s_lazy_man[l].bundle].region != base) continue;
                bool contains = false;
                for (int r = 0; r < f.nranges && !contains; ++r) {
                    const uint32_t s = f.starts[r] & kPhysMask;
                    contains = s <= phys && phys - s < f.lengths[r];
                }
                if (contains) consider_pick(picks, l, base);
            }
        }
        int chosen;
        if (picks.exact < 0 && picks.bundle < 0) return 0;
        if (picks.exact < 0 || picks.bundle < 0) {
            chosen = picks.exact >= 0 ? picks.exact : picks.bundle;
        } else {
            // On equal kind the bundle wins, since all of its functions are proven against RAM;
            // the exact file needs a strictly higher kind.
            chosen = s_cache_idx[picks.bundle].kind < s_cache_idx[picks.exact].kind ? picks.exact : picks.bundle;
        }
        OverlayCacheEntry& e = s_cache_idx[chosen];
        if (!loadable(chosen) || e.nfuncs <= 0) continue;
        s_last_file_found = 1;
        if (load_one_dll(e.path) > 0) {
            ++s_loads;
            return 1;
        }
        // loadable refuses the file from now on, so a broken one is not tried again on every miss.
        e.load_failed = 1;
    }
    return 0;
}

// ---- dispatch ----

void ovl_call_shard_fn(int c, CPUState* ctx)
{
    const OverlayCandidate& cand = s_cand[c];
    const int outer_phase = g_exec_phase;
    void (*const outer_hook)(void) = g_overlay_flush_pending_cycles;
    // The outer shard's pending cycles reach the clock before this one runs.
    if (outer_hook) outer_hook();
    g_overlay_flush_pending_cycles = (cand.owner >= 0 && cand.owner < int(kOvlLoadedCap)) ? s_dll_flush[cand.owner]
                                                                                           : nullptr;
    g_exec_phase = 2;
    cand.fn(ctx);
    // The global is read again instead of a copy: if the shard's cycles were flushed and the hook
    // cleared during the call, nothing is left to flush here.
    if (g_overlay_flush_pending_cycles) g_overlay_flush_pending_cycles();
    g_overlay_flush_pending_cycles = outer_hook;
    g_exec_phase = outer_phase;
}

// Searches the exact index first, then lazy files, then in CPS mode the ranges. A candidate that
// verifies decides the answer, even if its switches make that answer 0; only a search without a
// usable candidate reaches the miss cache.
extern "C" int overlay_loader_dispatch(CPUState* ctx, uint32_t pc)
{
    if (!s_active) return 0;
    const uint32_t phys = pc & kPhysMask;
    const bool in_static = phys >= kOvlStaticTextStart && phys < g_overlay_region_floor;
    // Unmodified static text gets no shard load and no entry in the miss cache, but the index, and
    // in CPS mode the range lookup, are still consulted.
    const bool clean_static = in_static && !dirty_ram_is_dirty(phys);
    if (!clean_static && miss_recorded(phys)) {
        ++s_disp_interp;
        return 0;
    }

    // Cleared after a successful load, so the search is restarted at most once and cannot loop
    // between loading and failing to verify.
    bool allowed = true;
    for (;;) {
        int range_cand = kNotLookedUp;
        const int slot = idx_find(phys);
        bool fall_to_miss = false;
        if (slot >= 0) {
            for (int c = s_idx[slot].head; c >= 0; c = s_cand[c].next) {
                if (s_cand[c].state == kOvlBlacklisted || !ovl_cand_verify(c)) continue;
                return run_chosen(ctx, c, pc);
            }
            fall_to_miss = true;
        } else {
            bool want = false;
            if (!clean_static) {
                if (!g_psx_cps_mode) {
                    want = true;
                } else {
                    range_cand = overlay_find_by_range(phys);
                    // In CPS mode a range candidate normally makes a load needless. The exception
                    // is one marked no_native while a manifest starts exactly at phys: that file
                    // may offer a runnable candidate.
                    want = range_cand < 0 || (lazy_bucket_has_entry(phys) && s_cand[range_cand].no_native);
                }
            }
            if (want && allowed && try_load_region(phys)) {
                allowed = false;
                continue;
            }
            if (g_psx_cps_mode) {
                if (range_cand == kNotLookedUp) range_cand = overlay_find_by_range(phys);
                const int r = run_cps(ctx, range_cand, pc);
                if (r >= 0) return r;
            }
            fall_to_miss = true;
        }
        // Also reached when the index knows the address but none of its candidates match RAM:
        // another file may hold the code that is there now.
        if (fall_to_miss && allowed && !clean_static) {
            allowed = false;
            if (try_load_region(phys)) continue;
        }
        break;
    }
    // Refusals by run_chosen or run_cps have returned earlier and are not recorded, because
    // switches such as s_native_exec are not covered by the recorded generations.
    if (!clean_static) miss_record(phys);
    ++s_disp_interp;
    return 0;
}

// Entry for direct calls to target. It gives up early unless the index or a manifest has that
// exact entry, so an address known only by range is not dispatched from here.
extern "C" int overlay_loader_call_native(CPUState* ctx, uint32_t target)
{
    if (!s_active || !s_native_exec) return 0;
    const uint32_t phys = target & kPhysMask;
    const int slot = idx_find(phys);
    if (!(slot >= 0 && s_idx[slot].head >= 0) && !lazy_bucket_has_entry(phys)) return 0;
    const bool fp = psx_env_switch(&s_fp_log, "PSX_OVERLAY_FP_LOG", 0, 1) != 0;
    // The 32 general registers, then HI and LO, in the layout overlay_fp_log expects.
    uint32_t before[34];
    if (fp) {
        std::memcpy(before, ctx->gpr, sizeof ctx->gpr);
        before[32] = ctx->hi;
        before[33] = ctx->lo;
    }
    if (s_unit_defer < 0) {
        const char* v = psx_env_text("PSX_OVERLAY_UNIT_DEFER");
        s_unit_defer = (v && (v[0] == '0' || v[0] == 'n' || v[0] == 'N')) ? 0 : 1;
    }
    const uint32_t outer_depth = g_call_unit_depth;
    if (s_unit_defer) ++g_call_unit_depth;
    const int r = overlay_loader_dispatch(ctx, target);
    // The saved depth is restored rather than decremented, so the result is right even if the
    // counter was reset during the call.
    g_call_unit_depth = outer_depth;
    if (fp && r == 1) overlay_fp_log(target, before, ctx, 1);
    return r;
}

extern "C" int overlay_native_blocked(uint32_t pc)
{
    if (!blocked_entry(pc & kPhysMask)) return 0;
    ++s_native_block_hits;
    return 1;
}

// Records the registers before and after a call with a CRC of each set, so runs can be compared by
// checksum. regs_before must hold 34 words. The ring overwrites its oldest record, and the CRC
// after the call is returned.
extern "C" uint32_t overlay_fp_log(uint32_t pc, const uint32_t* regs_before, CPUState* ctx, uint32_t kind)
{
    FingerprintRecord& r = s_fp[s_fp_seq & (kOvlFpRingSize - 1)];
    r.seq = s_fp_seq++;
    r.cycle = now_cycles();
    r.pc = pc & kPhysMask;
    r.kind = kind;
    std::memcpy(r.before, regs_before, sizeof r.before);
    std::memcpy(r.after, ctx->gpr, sizeof ctx->gpr);
    r.after[32] = ctx->hi;
    r.after[33] = ctx->lo;
    // r0 never changes: r1-r31, HI and LO (132 bytes).
    r.crc_before = psx_crc32(r.before + 1, 33 * sizeof(uint32_t));
    r.crc_after = psx_crc32(r.after + 1, 33 * sizeof(uint32_t));
    return r.crc_after;
}

// Called for a write to RAM: blacklists each running candidate whose code the write touches. The
// running call is not stopped, but later dispatches refuse the candidate. The return value is the
// depth of the active stack, not the number of hits.
extern "C" int overlay_loader_active_write_check(uint32_t phys, uint32_t size)
{
    for (int i = 0; i < s_active_depth; ++i) {
        OverlayCandidate& c = s_cand[s_active_stack[i]];
        if (c.state == kOvlBlacklisted) continue;
        bool hit = false;
        for (int r = 0; r < c.nranges && !hit; ++r) {
            const uint64_t a0 = c.starts[r], a1 = a0 + c.lengths[r];
            // Overlap of half-open ranges in 64 bits. For code at 0x80100 of length 0x40, a 4-byte
            // write at 0x8013E hits, and one at 0x80140 does not.
            hit = phys < a1 && a0 < uint64_t(phys) + size;
        }
        if (!hit) continue;
        ++s_selfmod;
        if (c.state == kOvlValid && s_valid_count > 0) --s_valid_count;
        c.state = kOvlBlacklisted;
        s_selfmod_last_pc = g_debug_last_store_pc;
        s_selfmod_last_addr = phys;
        s_selfmod_last_size = size;
        loader_log("blacklist self-mod entry 0x%08X (write 0x%08X)", c.entry, phys);
    }
    return s_active_depth;
}

// For a jump out of a shard: delivers its pending cycles, then ends the shadow run, but only one
// in state 1 whose epoch is not below the given one. An older run belongs to an outer frame and
// goes on.
extern "C" void overlay_loader_shadow_escape_fixup(uint64_t epoch)
{
    if (void (*flush)(void) = g_overlay_flush_pending_cycles) {
        g_overlay_flush_pending_cycles = nullptr;
        flush();
    }
    if (s_in_shadow == 1 && s_shadow_epoch >= epoch) shadow_escape_cleanup();
}

extern "C" void overlay_loader_unwind_native_calls(void)
{
    // Every frame between the run loop and the jump is gone: nothing runs
    // natively any more, and the guards raised around those calls are down.
    if (void (*flush)(void) = g_overlay_flush_pending_cycles) {
        // Cleared before the call, so a flush that leads back into an unwind finds no hook and
        // cannot count the cycles again.
        g_overlay_flush_pending_cycles = nullptr;
        flush();
    }
    s_active_depth = 0;
    s_native_inprogress = 0;
    g_call_unit_depth = 0;
    g_idle_note_suppress = 0;
    if (s_cdrom_held_back) {
        s_cdrom_held_back = false;
        i_stat |= kIrqCdromBit;
    }
    // A shadow run the jump left (from either half) is over: its switches go
    // back, or native calls would stay off and shard checks suppressed.
    if (s_in_shadow) shadow_escape_cleanup();
}

extern "C" void overlay_loader_unwind_after_state_load(void)
{
    // Must come before the general unwind, which would otherwise set the CD-ROM bit in the
    // interrupt flags just loaded.
    s_cdrom_held_back = false; // the loaded interrupt flags stand
    s_cycle_replay_active = 0;
    if (s_icache_shadow_state == 2) s_icache_shadow_state = 0;
    overlay_loader_unwind_native_calls();
}

// Snapshot of the native-call bookkeeping, to be taken before something that may jump back. Hand
// it to overlay_loader_unwind_native_calls_to after such a jump.
extern "C" OverlayNativeMark overlay_loader_native_mark(void)
{
    return OverlayNativeMark{s_active_depth, s_native_inprogress, g_call_unit_depth, g_overlay_flush_pending_cycles};
}

extern "C" void overlay_loader_unwind_native_calls_to(const OverlayNativeMark* mark)
{
    if (!mark) return;
    // Calls that returned have popped themselves; only deeper ones are left.
    if (s_active_depth > mark->active_depth) s_active_depth = mark->active_depth;
    s_native_inprogress = mark->inprogress;
    g_call_unit_depth = mark->unit_depth;
    // An escape flushed the running shard's cycles and dropped its hook: the
    // shard that was running at the mark flushes its own again when it ends.
    g_overlay_flush_pending_cycles = mark->flush;
}

// Makes the state look as if no shard were running and returns what
// overlay_loader_native_calls_resume needs. The active stack stays in place, so writes into the
// suspended shards' code are still noticed. The hook is dropped without being called; its cycles
// stay pending until the shard resumes.
extern "C" OverlayNativeMark overlay_loader_native_calls_suspend(void)
{
    const OverlayNativeMark mark = overlay_loader_native_mark();
    s_native_inprogress = 0;
    g_call_unit_depth = 0;
    g_overlay_flush_pending_cycles = nullptr;
    return mark;
}

extern "C" void overlay_loader_native_calls_resume(const OverlayNativeMark* mark)
{
    if (!mark) return;
    s_native_inprogress = mark->inprogress;
    g_call_unit_depth = mark->unit_depth;
    g_overlay_flush_pending_cycles = mark->flush;
}

// ---- services table slots 0-2 ----

extern "C" int overlay_dispatch_call_probed(CPUState* ctx, uint32_t target, uint32_t return_pc)
{
    dirty_ram_xprobe_call_note(ctx, target, return_pc, 0);
    const int outer_phase = g_exec_phase;
    g_exec_phase = 3;
    // Without an active BIOS handler nothing is called, but both probe notes are still made, so
    // they stay paired.
    if (psx_bios_active && psx_bios_active->call) psx_bios_active->call(ctx, target, return_pc);
    g_exec_phase = outer_phase;
    dirty_ram_xprobe_call_note(ctx, target, return_pc, 1);
    return 0;
}

// Interrupt check without a resume address: s_compiled_interrupt_resume_pc keeps the value it has.
extern "C" void overlay_ci_wrapper(CPUState* ctx)
{
    if (!ci_should_check(ctx)) return;
    ++s_ci_enter;
    check_with_cdrom_deferral(ctx);
}

// Interrupt check at a known guest address, which is published for the length of the check so that
// an interrupted guest can continue there.
extern "C" void overlay_ci_at_wrapper(CPUState* ctx, uint32_t resume_pc)
{
    if (!ci_should_check(ctx)) return;
    ++s_ci_enter;
    // Compared as physical addresses, because the same code can be reached through several
    // segments: 0x80012340 and 0x00012340 both give 0x12340.
    bool quiet = (resume_pc & kPhysMask) == (ctx->gpr[31] & kPhysMask);
    if (!quiet && s_active_depth > 0) quiet = in_ranges(s_cand[s_active_stack[s_active_depth - 1]], resume_pc & kPhysMask);
    // A check inside the running shard's own code or at its return is no
    // idle-loop observation.
    const int outer_suppress = g_idle_note_suppress;
    if (quiet) g_idle_note_suppress = outer_suppress + 1;
    const uint32_t saved = s_compiled_interrupt_resume_pc;
    s_compiled_interrupt_resume_pc = resume_pc;
    check_with_cdrom_deferral(ctx);
    s_compiled_interrupt_resume_pc = saved;
    g_idle_note_suppress = outer_suppress;
}

// ---- lifecycle and the crash report ----

void ovl_dispatch_reset(void)
{
    // The candidate must be -1, not 0, since 0 is a valid index and would read as a hit.
    for (OverlayRangePcCache& r : s_range_pc_cache) r = OverlayRangePcCache{0, 0, -1};
    s_nchecked = 0;
    s_last_file_found = 0;
    s_active_depth = 0;
    s_nring_seq = 0;
    s_nring_pos = 0;
    std::memset(s_native_hot, 0, sizeof s_native_hot);
    s_fp_seq = 0;
    s_disp_native = s_disp_interp = s_native_calls_total = s_would_run_native = s_native_block_hits = 0;
    s_gen_fastpath = s_stale_blocked = s_diffgate_interp = s_loads = 0;
    s_rehashes = s_rehash_miss = s_revalidations = s_invalidations = s_selfmod = s_last_crc = 0;
    s_ci_skip_unit = s_ci_skip_supp = s_ci_skip_none = s_ci_skip_sr = s_ci_skip_deliv = s_ci_enter = 0;
    s_selfmod_last_pc = s_selfmod_last_addr = s_selfmod_last_size = 0;
    s_native_inprogress = 0;
    g_overlay_flush_pending_cycles = nullptr;
    g_call_unit_depth = 0;
    s_cdrom_held_back = false;
    // Back to the unread state, so both switches are taken from the environment again at their
    // next use.
    s_fp_log = -1;
    s_unit_defer = -1;
}

// Copies counters for the crash report without verifying or changing anything. A null out is
// ignored, and fields not set below are zero.
extern "C" void overlay_loader_report_counters(OverlayLoaderReportCounters* out)
{
    if (!out) return;
    *out = OverlayLoaderReportCounters{};
    out->inprogress = s_native_inprogress;
    out->active = s_active;
    out->valid_count = s_valid_count;
    out->regions_checked = s_nchecked;
    out->last_crc = s_last_crc;
    out->last_file_found = s_last_file_found;
    out->loads = s_loads;
    out->invalidations = s_invalidations;
    out->revalidations = s_revalidations;
    out->stale_blocked = s_stale_blocked;
    out->disp_native = s_disp_native;
    out->disp_interp = s_disp_interp;
}
