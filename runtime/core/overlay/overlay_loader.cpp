// Shard loading: the loader's initialisation with its switches, the runtime
// services table every shard receives, the loading of one shard with its
// ordered rejections (ABI, manifest pairing, exports, capacity), the
// registration of each manifest function as a candidate in the exact entry
// index and the per-page range index, the delay-slot coverage check that
// verification relies on, the de-duplication of a pair published twice, and
// the eager load of BIOS-resident shards. A refusal never deletes a file and
// only ever sends that shard's code to the interpreter. When a shard gets
// loaded at run time, and how a candidate is called, is overlay_dispatch.cpp's.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <dlfcn.h>

#include "runtime/core/bus.h"
#include "runtime/core/interp/call_contract.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/interp/dirty_ram.h"
#include "runtime/core/env_switch.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/hle_bios.h"
#include "runtime/core/overlay/overlay_internal.h"
#include "runtime/core/psx_hash.h"
#include "runtime/core/timing/timing.h"
#include "runtime/gpu/gte.h"
#include "runtime/gpu/pgxp.h"
#include "runtime/gpu/ws.h"

// ---- state ----

OverlayCallbacks s_callbacks;
// Slots are handed out in order and never given back singly: the entry index, the page links and
// the flush owners all refer to a candidate by its position here, so entries must not be moved.
OverlayCandidate s_cand[kOvlCandCap];
int s_cand_n = 0;
// Open addressing with linear probing. Slots are emptied only all together, so a lookup may stop
// at the first empty one.
OverlayIndexSlot s_idx[kOvlIdxSlots];
// Heads and tails are link positions where 0 is a real link and -1 means empty. The zeroed
// power-on state is therefore not usable: init or reset must fill both arrays with -1 before the
// first registration.
int32_t s_range_page_head[kOvlRamPages];
int32_t s_range_page_tail[kOvlRamPages];
OverlayLink s_range_links[kOvlRangeLinkCap];
int s_range_link_n = 0;
int s_range_index_overflow = 0;
// Skips 0 when it wraps, because 0 is the generation given to an empty slot of the range PC cache.
uint32_t s_range_candidate_generation = 1;
char s_loaded_paths[kOvlLoadedCap][kOvlPathBytes];
int s_nloaded_paths = 0;
// Indexed by a candidate's owner, in step with the library handles: slot n holds the flush export
// of the library in handle slot n.
void (*s_dll_flush[kOvlLoadedCap])(void);
int s_ndlls = 0;
LoadedPair s_loaded_pairs[kOvlPairCap];
int s_loaded_pair_n = 0;
uint64_t s_cand_overflow = 0;
int s_capacity_warm_dropped = 0;
uint64_t s_pair_aliases = 0;
uint64_t s_bad_entry_count = 0;
char s_dir_buf[1024];
int s_native_exec = 1;
int s_native_hot_enabled = 0;
uint32_t s_native_block[kOvlNativeBlockMax];
int s_native_block_n = 0;
int s_suppress_irq = 0;
uint32_t s_irq_ratelimit = 0;
uint32_t s_irq_callcount = 0;
uint64_t s_irq_suppressed = 0;
uint32_t s_irq_budget_cycles = 0;
uint64_t s_irq_last_check_cycle = UINT64_MAX;
int s_irq_suppress_cdrom_only = 0;
int s_irq_defer_cdrom = 0;
int s_irq_post_dispatch_pump = 0;
int s_diff_mode = 0;
uint32_t s_diff_addr = 0;

extern "C" {
int s_active = 0;
// Runs from 1 upwards and skips 0, which is what a cleared miss cache contains.
uint32_t s_lazy_loader_gen = 1;
uint32_t s_nchecked = 0;
int s_load_freeze = 0;
uint32_t s_valid_count = 0;
uint32_t g_text_diverged_pages = 0;
int g_native_bad_entry = 0;
int g_psx_cps_mode = 0;
OverlayLazyMiss s_lazy_miss_cache[kOverlayLazyMissSlots];
}

namespace {

// Host-only: the libraries that own candidates, closed by a reset.
void* s_dll_handles[kOvlLoadedCap];

// Drops the three segment bits, so the KUSEG, KSEG0 and KSEG1 views of an address compare equal:
// 0x80012340 and 0xA0012340 both become 0x00012340.
constexpr uint32_t kPhysMask = 0x1FFFFFFFu;

// Precise geometry's hook table (slot 42) and the services of other areas
// the table points at are declared by their owners' headers.
extern "C" const PgxpHooksTable pgxp_hooks_table;

// Must run before the first shard is loaded, since each shard's overlay_init receives the address
// of this one shared table.
void fill_callbacks(void)
{
    OverlayCallbacks& t = s_callbacks;
    t.dispatch_call = overlay_dispatch_call_probed;
    t.check_interrupts = overlay_ci_wrapper;
    t.check_interrupts_at = overlay_ci_at_wrapper;
    t.advance_cycles = psx_advance_cycles;
    t.gte_execute = gte_execute;
    t.syscall = psx_syscall;
    t.unknown_dispatch = psx_unknown_dispatch;
    t.reserved7 = nullptr;
    t.restore_state_escape = psx_restore_state_escape;
    // These three entries are addresses of runtime variables, not functions, so shards see and
    // change the live values.
    t.call_bail = &g_psx_call_bail;
    t.bail_first = &g_psx_bail_first;
    t.bail_resolved = &g_psx_bail_resolved;
    t.ws_backdrop_x = psx_ws_backdrop_x;
    t.ws_x_margin = psx_ws_x_margin;
    t.ws_sprite_tag = psx_ws_sprite_tag;
    t.ws_backdrop_value = psx_ws_backdrop_value;
    t.native_bad_entry = psx_native_bad_entry;
    t.load_word_slow = psx_cyc_load_word_slow;
    t.load_half_slow = psx_cyc_load_half_slow;
    t.load_byte = psx_cyc_load_byte;
    t.lwc2_read = psx_cyc_lwc2_read;
    t.icache_fetch = psx_icache_fetch_fn;
    t.muldiv_set = psx_muldiv_set;
    t.muldiv_stall = psx_muldiv_stall;
    t.mult_latency_s = psx_mult_latency_s;
    t.mult_latency_u = psx_mult_latency_u;
    t.gte_stall = psx_gte_stall;
    t.gte_read = psx_gte_read;
    t.slice_block = psx_slice_block_impl;
    t.gte_read_data = gte_read_data;
    t.gte_read_ctrl = gte_read_ctrl;
    t.gte_write_data = gte_write_data;
    t.gte_write_ctrl = gte_write_ctrl;
    t.rfe_mark_escape = psx_rfe_mark_escape;
    t.ws_player_x_bound = psx_ws_player_x_bound;
    t.gte_precision_store_word = gte_precision_store_word;
    t.ws_depth_bound = psx_ws_depth_bound;
    t.ws_plane_nx = psx_ws_plane_nx;
    t.ws_xclip_bound = psx_ws_xclip_bound;
    t.ws_cull_keep_result = psx_ws_cull_keep_result;
    t.ws_aspect_cone_result = psx_ws_aspect_cone_result;
    t.ws_angle_widen = psx_ws_angle_widen;
    t.pgxp_hooks = &pgxp_hooks_table;
}

bool env_on(const char* name)
{
    return psx_env_switch_value(psx_env_text(name), 0, 1) != 0;
}

// Reads a list separated by spaces, tabs or commas. Base 0 lets strtoul take decimal, 0x
// hexadecimal or leading-zero octal. Duplicates are dropped after masking, and addresses beyond
// the table's capacity are ignored.
void seed_native_block(const char* text)
{
    const char* p = text;
    while (*p) {
        if (*p == ' ' || *p == '\t' || *p == ',') {
            ++p;
            continue;
        }
        char* end = nullptr;
        const unsigned long v = std::strtoul(p, &end, 0);
        // No digits were consumed. The word has to be skipped by hand, or the loop would stay on
        // the same character for ever.
        if (end == p) {
            while (*p && *p != ' ' && *p != '\t' && *p != ',') ++p;
            continue;
        }
        p = end;
        if (v == 0) continue;
        // Blocking is by physical address, so 0x80012340 and 0x12340 in the list take up one slot.
        const uint32_t phys = static_cast<uint32_t>(v) & kPhysMask;
        const bool known = std::find(s_native_block, s_native_block + s_native_block_n, phys) !=
                           s_native_block + s_native_block_n;
        if (!known && s_native_block_n < int(kOvlNativeBlockMax)) s_native_block[s_native_block_n++] = phys;
    }
    loader_log("PSX_NATIVE_BLOCK seeded %d native-block entr%s from '%s'", s_native_block_n,
               s_native_block_n == 1 ? "y" : "ies", text);
}

// Each switch only changes state when it is set; an unset one leaves the power-on or reset value.
// Init calls this after the resident shards are loaded, so turning native execution off does not
// keep those from being loaded.
void read_switches(void)
{
    if (const char* block = psx_env_text("PSX_NATIVE_BLOCK")) seed_native_block(block);
    if (env_on("PSX_OVERLAY_NATIVE_OFF")) {
        s_native_exec = 0;
        loader_log("PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot");
    }
    if (env_on("PSX_OVERLAY_IRQ_SUPPRESS")) {
        // Full suppression and rate limiting share s_suppress_irq and are told apart by
        // s_irq_ratelimit, which is 0 here. When both variables are set, full suppression wins.
        s_suppress_irq = 1;
        s_irq_ratelimit = 0;
        s_irq_callcount = 0;
        s_irq_suppressed = 0;
        loader_log("PSX_OVERLAY_IRQ_SUPPRESS set: native overlay IRQ checks suppressed from boot");
    } else if (const char* rate = psx_env_text("PSX_OVERLAY_IRQ_RATELIMIT")) {
        s_suppress_irq = 1;
        // The minimum of 1 matters: "0" or text without a number parses as 0, which would select
        // full suppression instead of a rate.
        s_irq_ratelimit = std::max<uint32_t>(static_cast<uint32_t>(std::strtoul(rate, nullptr, 0)), 1u);
        s_irq_callcount = 0;
        s_irq_suppressed = 0;
        loader_log("PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every %u call(s)", s_irq_ratelimit);
    }
    if (const char* budget = psx_env_text("PSX_OVERLAY_IRQ_BUDGET")) {
        s_irq_budget_cycles = static_cast<uint32_t>(std::strtoul(budget, nullptr, 0));
        s_irq_last_check_cycle = UINT64_MAX;
        loader_log("PSX_OVERLAY_IRQ_BUDGET set: native overlay IRQ checks every %u guest cycle(s)",
                   s_irq_budget_cycles);
    }
    if (env_on("PSX_OVERLAY_IRQ_NO_CDROM")) {
        s_irq_suppress_cdrom_only = 1;
        loader_log("PSX_OVERLAY_IRQ_NO_CDROM set: native overlay CDROM-only IRQ checks suppressed");
    }
    if (env_on("PSX_OVERLAY_IRQ_DEFER_CDROM")) {
        s_irq_defer_cdrom = 1;
        loader_log("PSX_OVERLAY_IRQ_DEFER_CDROM set: native overlay CDROM IRQ delivery deferred");
    }
    if (env_on("PSX_OVERLAY_IRQ_POST_PUMP")) {
        s_irq_post_dispatch_pump = 1;
        s_irq_last_check_cycle = UINT64_MAX;
        loader_log("PSX_OVERLAY_IRQ_POST_PUMP set: native overlay dispatch-return IRQ pump enabled");
    }
    if (env_on("PSX_OVERLAY_DIFF")) {
        s_diff_mode = 1;
        loader_log("PSX_OVERLAY_DIFF set: native/interp shadow diff ON from boot");
        // The address filter is only read when the comparison itself is on. It is stored as
        // written, without masking.
        if (const char* addr = psx_env_text("PSX_OVERLAY_DIFF_ADDR")) {
            s_diff_addr = static_cast<uint32_t>(std::strtoul(addr, nullptr, 0));
            loader_log("PSX_OVERLAY_DIFF_ADDR set: shadow diff restricted to 0x%08X", s_diff_addr);
        }
    }
}

// Backend kind by the path's components: a "gcc" folder anywhere wins.
uint8_t kind_of_path(const char* path)
{
    uint8_t kind = kOvlKindOther;
    const char* p = path;
    while (*p) {
        const char* end = p;
        while (*end && *end != '/' && *end != '\\') ++end;
        // Whole path components are compared, ignoring case, so "mygcc" does not count as "gcc". A
        // doubled separator gives an empty component, which matches nothing.
        const size_t n = size_t(end - p);
        if (n == 3 && strncasecmp(p, "gcc", 3) == 0) return kOvlKindGcc;
        // This match is only remembered, while the gcc match returns at once: "a/tcc/b/gcc/x.so"
        // gives the gcc kind although tcc comes first.
        if (n == 3 && strncasecmp(p, "tcc", 3) == 0) kind = kOvlKindTcc;
        p = *end ? end + 1 : end;
    }
    return kind;
}

// The comparison is on the exact text of the path. Paths of accepted duplicates are listed too,
// refused ones are not.
bool path_loaded(const char* path)
{
    for (int i = 0; i < s_nloaded_paths; ++i) {
        if (std::strcmp(s_loaded_paths[i], path) == 0) return true;
    }
    return false;
}

// Index slot holding key, or the first empty slot of its probe sequence;
// -1 when the index is full.
int idx_slot(uint32_t key)
{
    // The mask equals the slot count minus one, so only the key's low 16 bits pick the start.
    // Entries 64 KiB apart collide: 0x10004 and 0x20004 both start at slot 59076, and the second
    // one stored moves on to 59077.
    uint32_t slot = (key * kOvlBucketHashMul) & 0xFFFFu;
    for (uint32_t probe = 0; probe < kOvlIdxSlots; ++probe) {
        const OverlayIndexSlot& s = s_idx[slot];
        if (s.key == key || s.key == 0) return int(slot);
        slot = (slot + 1) & 0xFFFFu;
    }
    return -1;
}

// Keeps the candidates of one entry chained from the highest kind to the lowest, the newest first
// among equals. With gcc #5 followed by other #3, inserting tcc #7 gives 5, 7, 3; a further tcc #8
// gives 5, 8, 7, 3.
void idx_insert(int c)
{
    OverlayCandidate& cand = s_cand[c];
    // Key 0 marks an empty slot: an entry at physical 0 stays out of the
    // index, as a full index would leave it.
    if (cand.entry == 0) return;
    const int slot = idx_slot(cand.entry);
    if (slot < 0) return; // a full index leaves it out
    OverlayIndexSlot& s = s_idx[slot];
    if (s.key == 0) {
        s.key = cand.entry;
        s.head = c;
        cand.next = -1;
        return;
    }
    // Equal kinds also go to the front, which is what puts a later shard ahead of an earlier one
    // of the same kind.
    if (s_cand[s.head].kind <= cand.kind) {
        cand.next = s.head;
        s.head = c;
        return;
    }
    int prev = s.head;
    while (s_cand[prev].next >= 0 && s_cand[s_cand[prev].next].kind > cand.kind) prev = s_cand[prev].next;
    cand.next = s_cand[prev].next;
    s_cand[prev].next = c;
}

// Appends the candidate to the list of each RAM page its ranges touch, so a page lists its
// candidates in registration order.
void range_link(int c)
{
    const OverlayCandidate& cand = s_cand[c];
    for (int r = 0; r < cand.nranges; ++r) {
        const uint32_t s = cand.starts[r];
        if (s > 0x1FFFFFu) continue;
        // The page of the last byte, not of the end address: start 0x10FF8 with length 0x10 ends
        // at 0x11007 and links pages 0x10 and 0x11. The clamp keeps the index inside the page
        // tables.
        const uint32_t last = std::min<uint32_t>((s + cand.lengths[r] - 1) >> 12, kOvlRamPages - 1);
        for (uint32_t p = s >> 12; p <= last; ++p) {
            // Two ranges of one function can share a page; without this search the candidate would
            // be listed there twice.
            bool linked = false;
            for (int l = s_range_page_head[p]; l >= 0 && !linked; l = s_range_links[l].next) {
                linked = s_range_links[l].item == c;
            }
            if (linked) continue;
            if (s_range_link_n >= int(kOvlRangeLinkCap)) {
                // The candidate stays registered and reachable by its exact entry; only the pages
                // not linked so far are missing from range lookups.
                s_range_index_overflow = 1;
                return;
            }
            const int l = s_range_link_n++;
            s_range_links[l] = OverlayLink{c, -1};
            if (s_range_page_tail[p] >= 0) {
                s_range_links[s_range_page_tail[p]].next = l;
            } else {
                s_range_page_head[p] = l;
            }
            s_range_page_tail[p] = l;
        }
    }
}

// Registers one manifest function of the shard that owns flush slot owner.
// Returns 1 registered, 0 skipped, -1 dropped for lack of room.
int register_function(const OverlayManifestFunction& f, void* fn, int owner, uint8_t kind)
{
    if (f.entry == 0 || f.nranges == 0) return 0;
    // Room is tested before validity, so with a full table even a malformed function is reported
    // as dropped rather than skipped.
    if (s_cand_n >= int(kOvlCandCap)) return -1;
    if (!man_structurally_valid(&f)) return 0;
    const int c = s_cand_n++;
    OverlayCandidate& cand = s_cand[c];
    std::memset(&cand, 0, sizeof cand);
    cand.entry = f.entry & kPhysMask;
    cand.fn = reinterpret_cast<void (*)(CPUState*)>(fn);
    cand.nranges = f.nranges;
    for (int r = 0; r < f.nranges; ++r) {
        cand.starts[r] = f.starts[r] & kPhysMask;
        cand.lengths[r] = f.lengths[r];
    }
    cand.crc = f.crc;
    cand.owner = owner;
    cand.kind = kind;
    cand.next = -1;
    for (int r = 0; r < cand.nranges; ++r) overlay_watch_set_range(cand.starts[r], cand.lengths[r]);
    // The page-generation sum is recorded together with the CRC result below. It lets a later
    // check notice whether the pages changed without hashing them again.
    cand.gensum = ovl_ranges_gensum(cand.starts, cand.lengths, cand.nranges);
    cand.gensum_valid = 1;
    // A mismatch is no error: the manifest describes code that may not be in RAM yet. The
    // candidate is still indexed, as stale, and can be verified later.
    const bool ok = ovl_ranges_crc(cand.starts, cand.lengths, cand.nranges) == cand.crc &&
                    ranges_delay_slots_hashed(cand.starts, cand.lengths, cand.nranges);
    cand.state = ok ? kOvlValid : kOvlStale;
    idx_insert(c);
    if (cand.entry < kOvlRamEnd && (cand.entry & 3u) == 0) {
        // One bit per RAM word, 32 words to an element. Entry 0x12344 sets bit 17 of element
        // 0x246. The bit is set for stale candidates too, so it says that a candidate exists, not
        // that it may run.
        s_exact_entry_bitmap[cand.entry >> 7] |= 1u << ((cand.entry >> 2) & 31);
    }
    range_link(c);
    // A new candidate can change the answer of an earlier range lookup, so the generation moves on
    // to outdate cached results.
    if (++s_range_candidate_generation == 0) s_range_candidate_generation = 1;
    if (ok) ++s_valid_count;
    return 1;
}

// Entries must match exactly, while range starts are compared as physical addresses. The ranges
// must come in the same order; slots past nranges are not looked at.
bool functions_equal(const OverlayManifestFunction& a, const OverlayManifestFunction& b)
{
    if (a.entry != b.entry || a.crc != b.crc || a.valid != b.valid || a.nranges != b.nranges) return false;
    for (int r = 0; r < a.nranges; ++r) {
        if ((a.starts[r] & kPhysMask) != (b.starts[r] & kPhysMask) || a.lengths[r] != b.lengths[r]) return false;
    }
    return true;
}

// After a wrap, old stamps in the miss cache could equal a new generation, so the cache is cleared
// before counting restarts at 1.
void advance_loader_gen(void)
{
    if (++s_lazy_loader_gen == 0) {
        std::memset(s_lazy_miss_cache, 0, sizeof s_lazy_miss_cache);
        s_lazy_loader_gen = 1;
    }
}

// Step 4: room in the candidate table for a shard of the cache index whose
// pair is not loaded yet; false refuses it.
bool candidate_room(int entry, const char* path, int count)
{
    OverlayCacheEntry& e = s_cache_idx[entry];
    const int free_slots = int(kOvlCandCap) - s_cand_n;
    // Once suppressed, a shard is refused silently, so its shortfall is counted and logged only
    // once.
    if (e.suppressed) return false;
    if (s_cand_n < int(kOvlCandCap)) {
        if (count <= free_slots) return true;
        // A shard is taken whole or not at all: with 100 slots free and 120 functions, none is
        // registered and the overflow count grows by 120.
        s_cand_overflow += uint64_t(count);
    } else {
        s_capacity_warm_dropped = 1;
        // With no slot left, the count comes from the functions in the lazy index if there are
        // some, otherwise from the manifest, and is at least 1.
        s_cand_overflow += uint64_t(e.nindexed > 0 ? e.nindexed : std::max(count, 1));
    }
    e.suppressed = 1;
    loader_log("*** CANDIDATE TABLE SHORTFALL (%d): suppressing %s (%d manifest candidates, %d slots remain); "
               "native coverage is falling back to the interpreter",
               int(kOvlCandCap), path, count, free_slots);
    return false;
}

} // namespace

// ---- verification primitives ----

int32_t ovl_ranges_gensum(const uint32_t* starts, const uint32_t* lengths, int n)
{
    // Summed unsigned so that overflow wraps instead of being undefined.
    uint32_t sum = 0;
    for (int r = 0; r < n; ++r) sum += overlay_watch_pagegen_sum(starts[r] & kPhysMask, lengths[r]);
    return static_cast<int32_t>(sum);
}

// One running CRC-32 goes through the ranges in the given order, so reordering them changes the
// result, while splitting a contiguous range in two does not. No ranges give 0.
uint32_t ovl_ranges_crc(const uint32_t* starts, const uint32_t* lengths, int n)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (int r = 0; r < n; ++r) {
        const uint32_t s = starts[r] & kPhysMask;
        if (s >= kOvlRamEnd) continue;
        // Trims a range at the end of RAM: start 0x1FFFF0 with length 0x40 hashes only 0x10 bytes.
        const uint32_t len = std::min<uint32_t>(lengths[r], kOvlRamEnd - s);
        crc = crc32_update(crc, ram + s, len);
    }
    return ~crc;
}

namespace {

bool is_jump_register(uint32_t w)
{
    // Ignoring the lowest function bit accepts both 8 (JR) and 9 (JALR).
    return (w >> 26) == 0 && ((w & 0x3Fu) & 0x3Eu) == 8u;
}

bool is_cop_branch(uint32_t w)
{
    // The mask leaves out the two coprocessor-number bits, so one comparison covers the branches
    // of all four coprocessors: 0x49000000 for coprocessor 2 masks to 0x41000000.
    return (w & 0xF3E00000u) == 0x41000000u;
}

} // namespace

// The CRC vouches only for bytes inside the ranges. A branch also executes the word after it, so
// that word must be hashed as well, or it could change unnoticed. The function reads the
// instructions now in RAM, so its answer holds only for the contents that were just hashed.
int ranges_delay_slots_hashed(const uint32_t* starts, const uint32_t* lengths, int count)
{
    if (count < 1 || count > int(kOvlMaxRanges)) return 0;
    for (int r = 0; r < count; ++r) {
        const uint32_t s = starts[r] & kPhysMask;
        // These checks carry the code below: the start is bounded before it is subtracted from the
        // RAM end, a length of at least 4 keeps "length - 4" from wrapping, and the reads of the
        // scan stay inside RAM.
        if ((s & 3u) != 0 || s > 0x1FFFFFu || lengths[r] < 4 || (lengths[r] & 3u) != 0 || lengths[r] > kOvlRamEnd - s) {
            return 0;
        }
    }
    auto in_a_range = [&](uint32_t a) {
        for (int r = 0; r < count; ++r) {
            const uint32_t s = starts[r] & kPhysMask;
            // The whole word must fit, in whichever range: start 0x1000 with length 8 accepts
            // 0x1000 and 0x1004 but not 0x1008. Subtracting avoids computing an end address.
            if (s <= a && a - s <= lengths[r] - 4) return true;
        }
        return false;
    };
    for (int r = 0; r < count; ++r) {
        const uint32_t s = starts[r] & kPhysMask;
        for (uint32_t a = s; a < s + lengths[r]; a += 4) {
            uint32_t w;
            std::memcpy(&w, ram + a, 4);
            const uint32_t op = w >> 26, rt = (w >> 16) & 31u;
            // Refused even when the following word is hashed: REGIMM forms other than BLTZ, BGEZ,
            // BLTZAL and BGEZAL, the branch-likely opcodes 20 to 23, and coprocessor branches.
            if ((op == 1 && rt != 0 && rt != 1 && rt != 16 && rt != 17) || (op >= 20 && op <= 23) || is_cop_branch(w)) {
                return 0;
            }
            // Opcodes 2 to 7 are J, JAL, BEQ, BNE, BLEZ and BGTZ.
            const bool branch = is_jump_register(w) || op == 1 || (op >= 2 && op <= 7);
            if (!branch) continue;
            // A branch in the last RAM word, 0x1FFFFC, has no following word in RAM. Testing this
            // first also keeps the read below in bounds.
            if (a > 0x1FFFF8u || !in_a_range(a + 4)) return 0;
            uint32_t slot;
            std::memcpy(&slot, ram + a + 4, 4);
            const uint32_t sop = slot >> 26;
            // A control transfer inside a delay slot makes the whole function unacceptable.
            if (is_jump_register(slot) || (sop >= 1 && sop <= 7) || (sop >= 20 && sop <= 23) || is_cop_branch(slot)) {
                return 0;
            }
        }
    }
    return 1;
}

// ---- pairs ----

int loaded_pair_find(int kind, int header, uint64_t pair_id, const OverlayManifestFunction* fns, int count)
{
    // A header of -1 neither matches here nor gets committed, so such a shard is not treated as a
    // duplicate.
    if (header == -1) return -1;
    for (int i = 0; i < s_loaded_pair_n; ++i) {
        const LoadedPair& p = s_loaded_pairs[i];
        if (p.kind != kind || p.header != header || p.pair_id != pair_id || p.count != count) continue;
        bool same = true;
        // An equal pair id is not enough; each function must agree too, in manifest order.
        for (int k = 0; k < count && same; ++k) same = functions_equal(p.fns[k], fns[k]);
        if (same) return i;
    }
    return -1;
}

// Recording is optional: when the table is full or the allocation fails, a second copy of the pair
// is simply loaded as a shard of its own.
void loaded_pair_commit(int kind, int header, uint64_t pair_id, const OverlayManifestFunction* fns, int count)
{
    if (header == -1 || count < 1 || s_loaded_pair_n >= int(kOvlPairCap)) return;
    if (loaded_pair_find(kind, header, pair_id, fns, count) >= 0) return;
    auto* copy = static_cast<OverlayManifestFunction*>(std::malloc(sizeof(OverlayManifestFunction) * size_t(count)));
    if (!copy) return;
    // The caller frees its manifest array after loading, so the table needs its own copy, which
    // the reset frees.
    std::memcpy(copy, fns, sizeof(OverlayManifestFunction) * size_t(count));
    s_loaded_pairs[s_loaded_pair_n++] = LoadedPair{pair_id, copy, count, kind, header};
}

// ---- loading ----

extern "C" void* psx_overlay_posix_library_entry(void* library, uint32_t entry)
{
    if (!library) return nullptr;
    char name[24];
    // The name is built from the KSEG0 form whatever segment the entry uses: 0x00012340 and
    // 0xA0012340 both look up func_80012340.
    std::snprintf(name, sizeof name, "func_%08X", (entry & kPhysMask) | 0x80000000u);
    return dlsym(library, name);
}

// Returns the number of candidates registered, 0 when the shard is refused, or -1 when it was
// accepted as a duplicate of a loaded pair. Accepted shards have their path recorded and advance
// the loader generation; refused ones do neither.
int load_one_dll(const char* path)
{
    if (s_nloaded_paths >= int(kOvlLoadedCap)) {
        loader_log("*** LOADED-DLL TABLE FULL (%d): refusing %s -- its region stays interpreted. Raise MAX_LOADED_DLLS.",
                   int(kOvlLoadedCap), path);
        return 0;
    }
    uint8_t kind = kind_of_path(path);
    const int entry = ovl_cache_find(path);
    // The kind stored in the cache index takes precedence over the one guessed from the path.
    if (entry >= 0) kind = s_cache_idx[entry].kind;

    char ranges[kOvlPathBytes + 8];
    int n = 0, has_pair = 0, header = 0;
    uint64_t pair = 0;
    OverlayManifestFunction* fns = nullptr;
    if (ovl_side_file(path, ".ranges", ranges, sizeof ranges)) fns = parse_manifest(ranges, &n, &pair, &has_pair, &header);
    if (!fns || n == 0) {
        loader_log("no/empty manifest %s — DLL left to interpreter", ranges);
        std::free(fns);
        return 0;
    }
    // Decided before the room check because a duplicate needs no candidate slots. It still has to
    // pass each export check below.
    const bool duplicate = has_pair && loaded_pair_find(kind, header, pair, fns, n) >= 0;
    if (entry >= 0 && !duplicate && !candidate_room(entry, path, n)) {
        std::free(fns);
        return 0;
    }

    char cut[160];
    const bool complete = ovl_shard_image_complete(path, cut, sizeof cut);
    // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a call. RTLD_LOCAL
    // keeps shards apart, since they all export the same names, such as overlay_init.
    void* h = complete ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    // Captures by reference, so it sees the current handle and can be used before and after the
    // library is open.
    auto refuse = [&]() {
        std::free(fns);
        if (h) dlclose(h);
        return 0;
    };
    if (!h) {
        const char* why = complete ? dlerror() : cut;
        loader_log("dlopen(%s) failed: %s", path, why ? why : "unknown dlopen error");
        return refuse();
    }
    auto abi_fn = reinterpret_cast<uint32_t (*)(void)>(dlsym(h, "overlay_abi"));
    // A missing export counts as version 0. The version is settled before other exports of the
    // shard are called.
    const uint32_t abi = abi_fn ? abi_fn() : 0;
    if (abi != kOverlayAbiVersion) {
        loader_log("ABI/flavor mismatch in %s: dll=0x%X runtime=0x%X — rejecting without pathname deletion", path, abi,
                   unsigned(kOverlayAbiVersion));
        return refuse();
    }
    // A P line proves that library and manifest were published together: the
    // export must be there exactly when the line is, with the same value.
    auto pair_fn = reinterpret_cast<uint64_t (*)(void)>(dlsym(h, "overlay_pair_id"));
    if ((pair_fn != nullptr) != (has_pair != 0) || (pair_fn && pair_fn() != pair)) {
        loader_log("DLL/manifest pair mismatch in %s -- rejecting without deleting (publication may be in progress)",
                   path);
        return refuse();
    }
    auto init_fn = reinterpret_cast<void (*)(const OverlayCallbacks*)>(dlsym(h, "overlay_init"));
    if (!init_fn) {
        loader_log("no overlay_init in %s", path);
        return refuse();
    }
    // All exports are looked up before the first registration, so a bad manifest cannot leave a
    // shard half registered and no candidate gets a null function.
    for (int k = 0; k < n; ++k) {
        if (!psx_overlay_posix_library_entry(h, fns[k].entry)) {
            loader_log("manifest/export mismatch in %s: missing func_%08X -- rejecting whole DLL", path, fns[k].entry);
            return refuse();
        }
    }
    auto flush_fn = reinterpret_cast<void (*)(void)>(dlsym(h, "overlay_flush_cycles"));
    if (!flush_fn) {
        loader_log("no ABI-v11 cycle flush export in %s", path);
        return refuse();
    }

    int result;
    int registered = 0;
    if (duplicate) {
        ++s_pair_aliases;
        loader_log("validated duplicate overlay pair in %s -- reusing canonical candidate bundle", path);
        // Nothing points into this copy: its overlay_init was not called and the candidates of the
        // first copy serve its entries.
        dlclose(h);
        h = nullptr;
        result = -1;
    } else {
        if (s_ndlls >= int(kOvlLoadedCap)) {
            loader_log("overlay DLL owner table full for %s", path);
            return refuse();
        }
        // Also covers shards outside the cache index, for which candidate_room was not asked.
        if (int(kOvlCandCap) - s_cand_n < n) {
            s_cand_overflow += uint64_t(n);
            loader_log("*** CANDIDATE TABLE SHORTFALL (%d): rejecting complete %s pair (%d manifest candidates); "
                       "native coverage is falling back to the interpreter",
                       int(kOvlCandCap), path, n);
            return refuse();
        }
        // Has to come before registration, since candidates become reachable there and their code
        // relies on the table.
        init_fn(&s_callbacks);
        // The owner number is only provisional: s_ndlls is raised at the end, so a shard that
        // registers nothing gives the slot back.
        const int owner = s_ndlls;
        s_dll_flush[owner] = flush_fn;
        uint64_t dropped = 0;
        for (int k = 0; k < n; ++k) {
            const int r = register_function(fns[k], psx_overlay_posix_library_entry(h, fns[k].entry), owner, kind);
            if (r > 0) ++registered;
            if (r < 0) ++dropped;
        }
        // Only a completely registered pair may stand in for later copies; otherwise a duplicate
        // would be dropped in favour of a partial set.
        if (has_pair && dropped == 0 && registered == n) loaded_pair_commit(kind, header, pair, fns, n);
        if (dropped == 0) {
            loader_log("loaded %s -> %d manifest candidates", path, registered);
        } else {
            s_cand_overflow += dropped;
            loader_log("*** CANDIDATE TABLE FULL (%d): loaded %s -> %d registered, %llu dropped; native coverage is "
                       "falling back to the interpreter. Raise CAND_CAP.",
                       int(kOvlCandCap), path, registered, static_cast<unsigned long long>(dropped));
        }
        // Without candidates nothing refers to the library, so it can be closed. Its path is not
        // recorded.
        if (registered == 0) {
            s_dll_flush[owner] = nullptr;
            std::free(fns);
            dlclose(h);
            return 0;
        }
        result = registered;
    }
    std::free(fns);
    // Also done for duplicates.
    advance_loader_gen();
    std::snprintf(s_loaded_paths[s_nloaded_paths++], kOvlPathBytes, "%s", path);
    if (registered > 0) {
        // Candidates hold raw pointers into the library, so it stays open until the reset closes
        // it.
        s_dll_handles[s_ndlls] = h;
        ++s_ndlls;
    }
    return result;
}

void load_bios_resident_shards(void)
{
    int shards = 0, candidates = 0;
    for (int i = 0; i < s_cache_idx_count; ++i) {
        const OverlayCacheEntry& e = s_cache_idx[i];
        // Takes only shards whose functions are all in the lazy index, and skips those suppressed
        // or already loaded.
        if (!e.resident || e.nfuncs <= 0 || e.nindexed != e.nfuncs || e.suppressed || path_loaded(e.path)) continue;
        const int r = load_one_dll(e.path);
        // Duplicates return -1 and are left out of both totals.
        if (r > 0) {
            ++shards;
            candidates += r;
        }
    }
    if (shards > 0) loader_log("preloaded %d exact-guarded BIOS resident shard(s), %d candidates", shards, candidates);
}

// Reached from shards through the services table. The flag stays raised until it is cleared, while
// the counter keeps the total since the last reset.
extern "C" void psx_native_bad_entry(void)
{
    g_native_bad_entry = 1;
    ++s_bad_entry_count;
}

// ---- lifecycle ----

void ovl_loader_tables_reset(void)
{
    // Once the libraries are closed, the function and flush pointers into them dangle, so the
    // candidate count, the indexes and the flush table must be cleared in the same pass. No shard
    // code may be running.
    for (int i = 0; i < s_ndlls; ++i) {
        if (s_dll_handles[i]) dlclose(s_dll_handles[i]);
        s_dll_handles[i] = nullptr;
    }
    for (int i = 0; i < s_loaded_pair_n; ++i) std::free(s_loaded_pairs[i].fns);
    s_loaded_pair_n = 0;
    s_cand_n = 0;
    // All zero is the empty state here, as key 0 marks a free slot; the page lists below need -1
    // instead.
    std::memset(s_idx, 0, sizeof s_idx);
    std::fill(std::begin(s_range_page_head), std::end(s_range_page_head), -1);
    std::fill(std::begin(s_range_page_tail), std::end(s_range_page_tail), -1);
    s_range_link_n = 0;
    s_range_index_overflow = 0;
    s_range_candidate_generation = 1;
    s_nloaded_paths = 0;
    std::fill(std::begin(s_dll_flush), std::end(s_dll_flush), nullptr);
    s_ndlls = 0;
    s_cand_overflow = 0;
    s_capacity_warm_dropped = 0;
    s_pair_aliases = 0;
    s_bad_entry_count = 0;
    s_dir_buf[0] = 0;
    s_native_exec = 1;
    s_native_hot_enabled = 0;
    s_native_block_n = 0;
    s_suppress_irq = 0;
    s_irq_ratelimit = 0;
    s_irq_callcount = 0;
    s_irq_suppressed = 0;
    s_irq_budget_cycles = 0;
    s_irq_last_check_cycle = UINT64_MAX;
    s_irq_suppress_cdrom_only = 0;
    s_irq_defer_cdrom = 0;
    s_irq_post_dispatch_pump = 0;
    s_diff_mode = 0;
    s_diff_addr = 0;
    s_active = 0;
    s_lazy_loader_gen = 1;
    s_nchecked = 0;
    s_load_freeze = 0;
    s_valid_count = 0;
    g_native_bad_entry = 0;
    g_psx_cps_mode = 0;
    std::memset(s_lazy_miss_cache, 0, sizeof s_lazy_miss_cache);
}

// Leaves the loader inactive until overlay_loader_init runs again. The services table is not
// cleared; init refills it.
extern "C" void overlay_loader_reset(void)
{
    ovl_loader_tables_reset();
    ovl_cache_reset();
    ovl_dispatch_reset();
    ovl_shadow_reset();
    s_cache_dir[0] = 0;
    s_game_id[0] = 0;
    s_config_hash = 0;
}

// Expects the tables as at power-on or after overlay_loader_reset, because it does not empty the
// candidate table or the entry index itself. The steps depend on each other: page lists and
// services table must be ready before a shard loads, and the resident shards are picked from the
// index that the scan builds.
extern "C" void overlay_loader_init(const char* cache_root, const char* game_id, uint32_t config_digest)
{
    if (env_on("PSX_RUNTIME_PERF_DIAG")) s_native_hot_enabled = 1;
    std::fill(std::begin(s_range_page_head), std::end(s_range_page_head), -1);
    std::fill(std::begin(s_range_page_tail), std::end(s_range_page_tail), -1);
    s_range_link_n = 0;
    s_range_index_overflow = 0;
    // Generation 0 is not used by the running counter, so these slots cannot pass for current
    // results.
    for (OverlayRangePcCache& r : s_range_pc_cache) r = OverlayRangePcCache{0, 0, -1};

    std::snprintf(s_cache_dir, sizeof s_cache_dir, "%s", cache_root ? cache_root : "");
    std::snprintf(s_game_id, sizeof s_game_id, "%s", game_id ? game_id : "");
    s_config_hash = config_digest;
    // Without both the root and the game id, the buffer keeps its previous content, which is empty
    // after a reset.
    if (cache_root && game_id) std::snprintf(s_dir_buf, sizeof s_dir_buf, "%s/%s/datashards", cache_root, game_id);

    fill_callbacks();
    scan_cache_dir();
    load_bios_resident_shards();
    read_switches();
    // Set last, once the tables, resident shards and switches are in place.
    s_active = 1;
}
