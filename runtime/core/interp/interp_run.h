// The interpreter's straight-line runs (exec_run, exec_run_through,
// exec_run_gated): the run's own handlers for the common instructions and
// the loop that dispatches them, one instance per unit that includes this
// header (interp_run_*.cpp), so that the instances compile in parallel.
#pragma once

#include "runtime/core/interp/interp_internal.h"

#include <array>

namespace psx_interp {
namespace {

// ---- straight-line runs ----
// exec_run executes the instructions straight-line code is mostly made of
// (ALU, shifts, compares, immediates, multiply/divide and the HI/LO moves,
// branches and jumps with their delay slots, loads from RAM, stores) with
// handlers of its own. They do what the table's handlers do, but keep the
// clock's globals in locals (RunState, a clock view of timing_fast.h) and
// know when the interlock bytes are idle, so that most instructions cost
// their cycle and their operation. They take an instruction only while its
// step has nothing else to do: time runs plainly, no kernel load is pending,
// the word is marked and the cache model off or hit, and none of the
// switches under which its full handler would call a hook (precise
// geometry, widescreen site lists, automatic detection) or the bus is on.
// Anything else, and the instructions that leave the interpreter (calls,
// traps, COP0, COP2), take the full step with the locals put back first; but
// a gated run takes a JAL as its own, going on at its target as at a jump's
// where the call's path would do nothing else (see call_goes_to_target).
// Every call out of a run's own handler (a store's callback, a device
// service, a stall) puts them back too and reads them again after, so that
// whatever runs, a long jump out of the run included, sees the machine as
// the full steps leave it; what is left of that instruction is then the full
// handler's.

// No credit is left in any register's slot (0-31).
[[gnu::always_inline]] inline bool credit_slots_empty(const CPUState* ctx)
{
    // Four words read one by one: a copy of the array would go through the stack.
    const uint8_t* cd = ctx->interlock_countdown;
    uint64_t w0, w1, w2, w3;
    std::memcpy(&w0, cd, 8);
    std::memcpy(&w1, cd + 8, 8);
    std::memcpy(&w2, cd + 16, 8);
    std::memcpy(&w3, cd + 24, 8);
    return (w0 | w1 | w2 | w3) == 0;
}
// The interlock bytes are idle when no credit is left in any register's
// slot, no load is pending and the spare slot holds the pending countdown:
// a non-load instruction then changes nothing but the clock (its credit is
// 0, the credits it ends are 0, and installing "no load" rewrites the same
// bytes).
[[gnu::always_inline]] inline bool interlock_idle(const CPUState* ctx)
{
    return credit_slots_empty(ctx) && ctx->pending_load_reg == kPsxNoRegister &&
           ctx->interlock_last == kPsxNoRegister &&
           ctx->interlock_countdown[kPsxNoRegister] == static_cast<uint8_t>(ctx->pending_load_cycles);
}

// Every switch that sends an instruction of the run's own to the full step
// for a hook is off.
inline bool hooks_off(void)
{
    return (g_pgxp_active | ws_auto_backdrop_on_cfg | ws_explicit_negsub_n | ws_aspect_cone_n | ws_cull_keep_n |
            ws_auto_cull_on_cfg | ws_angle_n | ws_explicit_bias_n | ws_explicit_depth_n | ws_explicit_slti_lower_n |
            ws_explicit_slti_n | ws_explicit_vxrange_n | ws_explicit_range_n | ws_signed_bound_count |
            ws_explicit_plane_nx_n | ws_explicit_xclip_load_n | ws_backdrop_site_n) == 0;
}

// Loads leave the bus, the recorders and the precise-geometry hook out only
// while none of them is on, and charge inline only with the load delay on.
inline bool loads_inline(void)
{
    return (g_ls_mode | static_cast<int>(g_ds_recording) | g_ram_read_watch_active | g_pgxp_active) == 0 &&
           g_dma_exec_depth < 1 && g_psx_load_delay > 0;
}

// Whether the switches of a run's own handler send it to the full step:
// never while the run found them all off, else as they are now. Never in a
// run made for them all off (SwitchesOff: see run_steps), which ends as soon
// as it finds one on.
#define RUN_HOOKED(switches) (!SwitchesOff && !st.switches_off_ && (switches) != 0)

// Marks a run has made but not written yet: bit k for the word at
// s_run_pend_base + 4 * k, a window of 64 words inside one page of RAM (the
// base outside RAM until a run sets it). They are written before anything
// but the run's own steps runs (see RunState::leave) and before the bus sees
// a store; a store of the run's own into one of their words (or another
// marked word of their page) clears the page's marks, theirs included, as
// the full road would after writing them (see RunState::wipe_for_store), so
// that a page whose stores keep clearing it is relearnt without writing its
// marks at every branch. Kept outside the run's locals, which have no
// register to spare for them; a run nested in something out of line finds
// them written and leaves them so.
inline uint64_t s_run_pend_bits = 0;
inline uint32_t s_run_pend_base = 0x1FE00000u;
// The page (RAM offset >> 12) whose marks a run cleared last, while nothing
// has been written to its marks since nor anything run out of line: its word
// and dispatch-entry marks are all clear (~0u: none).
inline uint32_t s_run_wiped_page = ~0u;

struct RunState {
    // The clock's globals (a clock view for timing_fast.h).
    uint64_t clock_, next_;
    uint32_t batch_, limit_;
    bool plain_;    // time runs plainly and no fast limit is set
    // What the run's own handlers rely on, read when the run starts and
    // after anything ran out of line.
    bool quiet_;    // no kernel load pending, cache model decided, no kernel code in the page
    bool icache_ = false; // the cache model is on: every fetch compares its tag
    // next_ less one while time runs plainly, the interlock bytes are idle
    // (see interlock_idle) and nothing is batched, so that an instruction's
    // cycle is one increment from a clock below it; else 0.
    uint64_t idle_last_;
    // What the run knows of the bytes inside a RAM load's shadow (see
    // RunShadow); kShadowNone from anything else until the bytes are idle.
    uint32_t shadow_;
    bool serviced_; // something ran out of line since the last refresh
    // Something that may write the cache tags ran out of line since the
    // learnt tag blocks were last forgotten: anything but the clock's own
    // work (a charge, a device service, a stall), which runs no guest code
    // and loads no state, and a load or store that only reached the bus.
    bool tags_touched_;
    // Every switch under which a full handler calls a hook is off (see
    // hooks_off); loads may charge inline (loads_inline), byte loads too.
    // Only what runs out of line changes them. Runs that end at every
    // transfer are too short to gain from reading all the hook switches:
    // theirs read them per instruction (switches_off_ stays false).
    bool through_;
    bool switches_off_, loads_ok_, byte_loads_ok_;
    // The run's pc (see run_steps): during a step, the word being executed.
    uint32_t pc_;
    // The steps before the word at pc not yet added to g_dirty_ram_insns_run
    // are count_base_ + pc / 4 (less the branch, while its delay slot runs
    // through the cases: the slot is executed before its branch counts). A
    // straight step counts by moving pc alone; a transfer or a step the run
    // ends at settles the figure into the base.
    uint64_t count_base_;
    // A delay slot is running through the cases (see run_steps): a branch's
    // (kBranchSlot) or a call's (kCallSlot); 0 otherwise.
    static constexpr uint8_t kBranchSlot = 1, kCallSlot = 3;
    uint8_t in_slot_ = 0;
    const uint8_t* ram_;  // g_psx_ram
    // ram_ + (pc & 0x1FFFFC) - pc for every pc of the current stretch, which
    // lies in one page: a straight step fetches its word with one add (see
    // fetch_in_stretch). Set with the stretch's end and with ram_.
    uintptr_t fetch_base_;
    // Every word from marked_from_ to below marked_end_ is marked (0:
    // nothing known): the run of marked words, in the block of 32 of the
    // last one looked up (a cached run's also in the blocks around it, see
    // cached_ready_end), that holds it. A stretch only moves forward, and
    // marks are only cleared by what runs out of line or a store that counts
    // it. In a run entered with the cache model on (cache_run_), while it is
    // on, those words also hit in the cache (see learn_cached).
    uint32_t marked_end_;
    uint32_t marked_from_;
    uint32_t marks_cleared_; // g_dirty_ram_exec_marks_cleared when marked_end_ was learnt
    // The words from marked_from_ to below marked_end_ are ready but for
    // their marks: a page whose marks a store cleared (or that nothing has
    // run in yet). The run marks them itself, a straight stretch of executed
    // words at a time, rather than taking each word's full step until it is
    // marked again; a store that clears their marks once more leaves them so.
    bool marking_ = false;
    // The first executed word not marked yet (~0u: none), from which the run
    // went straight on to the current one. The words in between are marked
    // before anything that could look at the marks runs: a store, anything
    // out of line, the end of the straight stretch.
    uint32_t mark_from_ = ~0u;
    // marked_end_ while the cache model is off or the run is a cached run,
    // else 0.
    uint32_t ready_end_;
    bool cache_run_;
    // The learnt tag blocks are s_run_tag_block and s_run_tag_hits.
    static constexpr uint32_t kTagBlocks = kRunTagBlocks;
    // Where the current stretch ends (see stretch_limit).
    uint32_t stretch_end_;
    // The lower of ready_end_ and stretch_end_, and 0 from anything running
    // out of line until the conditions are read again and while a delay slot
    // runs: a next word below it is ready (see ready) and inside the stretch
    // with one compare.
    uint32_t fast_end_;
    // The interlock slots 0-31 that may hold a credit: the run sets the bit
    // of each slot it gives one, and anything out of line may have given any
    // (all bits). Testing only these keeps the idle test off the slots the
    // step has just cleared byte by byte, which a wide read would wait for.
    uint32_t credit_slots_;
    // The switches leave the plain store road open (psx_ram_plain_stores_open).
    bool plain_stores_;
    // The gate's lease (g_psx_gate_lease) holds: its last verdict granted
    // one and nothing has run out of line since.
    bool lease_;
    // The leased page while lease_ holds and the stop address lies in
    // another page, else ~0u (no page): a transfer into it that the lease
    // takes needs no stop or stretch test of its own.
    uint32_t lease_page_;
    // The end of the stretch the lease road set last while it is still the
    // current one and lease_page_ has not changed since: the leased page's
    // end (in the segment its target was reached through), else 1 (no
    // page's end). A leased transfer into that page needs no new stretch.
    uint32_t lease_end_ = 1;
    // How many transfers the lease lets the run make before the interrupt
    // check that polls on its cadence (the gate's to make), and that count
    // when the run last left its steps: the transfers made since, whose
    // quiet checks are counted when it leaves (see count_leased).
    // leased_insns_: the steps not counted yet at the last of them, which the
    // gate would have recorded there.
    uint32_t lease_left_ = 0;
    uint32_t lease_counted_ = 0;
    uint64_t leased_insns_ = 0;
    // The next step count at or past which a leased transfer may be the
    // debugger's poll (0: not known yet).
    uint64_t lease_poll_ = 0;
    // A leased transfer at or below steps_far_ steps leaves room for a whole
    // page's stretch (see run_steps). lease_near_: the lower of lease_poll_
    // and the step count past steps_far_, below which a leased transfer
    // needs neither looked at.
    uint64_t steps_far_ = 0;
    uint64_t lease_near_ = 0;

    [[gnu::always_inline]] void load_clock()
    {
        clock_ = psx_cycle_count;
        next_ = psx_next_service_cycle;
        batch_ = g_psx_cyc_batch;
        limit_ = g_psx_cyc_batch_limit;
        plain_ = psx_time_is_plain() && g_psx_cycle_fast_limit == 0;
    }
    [[gnu::always_inline]] void store_clock() const
    {
        psx_cycle_count = clock_;
        g_psx_cyc_batch = batch_;
        g_psx_cyc_batch_limit = limit_;
    }
    // Reads the conditions again; pc is where the run goes on (a page of
    // kernel code is the full step's, which emulates the kernel's load
    // delay). Whether the interlock bytes are idle is learnt at the next
    // step that looks at them.
    [[gnu::always_inline]] void refresh_conditions(uint32_t pc)
    {
        const int icache = g_psx_icache_active;
        const bool was_on = icache_;
        icache_ = icache > 0;
        quiet_ = plain_ && icache >= 0 && !s_ld_pend_armed && (pc & 0x1FFF0000u) != 0 &&
                 (pc & 0x1FF80000u) != 0x1FC00000u;
        idle_last_ = 0;
        shadow_ = 0;
        serviced_ = false;
        ram_ = g_psx_ram;
        set_fetch_base();
        switches_off_ = through_ && hooks_off();
        loads_ok_ = loads_inline();
        byte_loads_ok_ = loads_ok_ && g_psx_poll_proof == 0;
        plain_stores_ = psx_ram_plain_stores_open();
        if (marks_cleared_ != g_dirty_ram_exec_marks_cleared) marked_end_ = 0; // a store or a DMA cleared marks
        // The tags may have changed, or were not kept while the model was off.
        if (cache_run_ && icache_ && (tags_touched_ || !was_on)) {
            marked_end_ = 0;
            for (uint32_t& block : s_run_tag_block) block = 1;
        }
        if (marked_end_ == 0) marking_ = false; // what is left to mark waits for the next word's lookup
        tags_touched_ = false;
        set_ready_end();
    }
    [[gnu::always_inline]] void set_ready_end()
    {
        ready_end_ = icache_ && !cache_run_ ? 0 : marked_end_;
        fast_end_ = ready_end_ < stretch_end_ ? ready_end_ : stretch_end_;
    }
    [[gnu::always_inline]] void set_stretch_end(uint32_t end)
    {
        stretch_end_ = end;
        fast_end_ = ready_end_ < end ? ready_end_ : end;
        lease_end_ = 1;
        set_fetch_base();
    }
    // A stretch ends at most at its page's end, so its last word is in the
    // page of all its words.
    [[gnu::always_inline]] void set_fetch_base()
    {
        const uint32_t last = stretch_end_ - 4;
        fetch_base_ = reinterpret_cast<uintptr_t>(ram_) + (last & 0x1FFFFCu) - last;
    }
    // Reads everything: the clock from its globals, then the conditions.
    // The tag blocks learnt are forgotten unless what ran since (a bus
    // access, see bus_access_only) left the tags alone.
    [[gnu::always_inline]] void enter(uint32_t pc, bool tags_kept = false)
    {
        load_clock();
        marked_end_ = 0;
        marked_from_ = 0;
        marking_ = false;
        mark_from_ = ~0u; // whatever ran before the run or its full step marked its own words
        marks_cleared_ = g_dirty_ram_exec_marks_cleared;
        credit_slots_ = ~0u;
        tags_touched_ = !tags_kept;
        lease_ = false;
        lease_page_ = ~0u;
        lease_end_ = 1;
        refresh_conditions(pc);
    }
    // After a gate let the run go on (see exec_run_gated): what ran there
    // wrote neither the interlock bytes nor the tags nor a switch, so only
    // the clock is read again and the idle bound moved to the next service;
    // the caller compares the marks' count with the target's stretch.
    [[gnu::always_inline]] void after_gate()
    {
        load_clock();
        after_untouched_gate();
    }
    // after_gate when the gate left the clock, the batch, the next service
    // and the time switches as the run stored them: nothing to read again.
    [[gnu::always_inline]] void after_untouched_gate()
    {
        shadow_ = 0; // kShadowNone
        if (!plain_) [[unlikely]] {
            quiet_ = false;
            idle_last_ = 0;
        } else if (idle_last_ != 0) {
            idle_last_ = batch_ == 0 && next_ != 0 ? next_ - 1 : 0;
        }
    }

    [[gnu::always_inline]] uint32_t fetch(uint32_t pc) const
    {
        uint32_t w;
        std::memcpy(&w, ram_ + (pc & 0x1FFFFCu), 4);
        return w;
    }
    // fetch for a pc of the current stretch.
    [[gnu::always_inline]] uint32_t fetch_in_stretch(uint32_t pc) const
    {
        uint32_t w;
        std::memcpy(&w, reinterpret_cast<const uint8_t*>(fetch_base_ + pc), 4);
        return w;
    }
    // already_marked for a pc at or past marked_end_, which then covers the
    // marked words that follow it in the same bitmap word.
    // Words not marked yet: the rest of pc's page, which the run marks as it
    // executes them.
    [[gnu::always_inline]] bool learn_marks(uint32_t pc)
    {
        marks_up_to(pc); // the words the run went straight on through to pc
        marking_ = false;
        mark_from_ = ~0u;
        if ((pc & 0x1FE00003u) != 0) { // counts as marked, alone
            marked_from_ = pc;
            marked_end_ = pc + 4;
            set_ready_end();
            return true;
        }
        const uint32_t block = g_dirty_ram_exec_pc_bitmap[(pc >> 7) & 0x3FFFu];
        const uint32_t bits = block >> ((pc >> 2) & 31);
        marks_cleared_ = g_dirty_ram_exec_marks_cleared;
        if ((bits & 1u) == 0) {
            marked_from_ = pc & ~0xFFFu;
            marked_end_ = (pc | 0xFFFu) + 1;
            start_marking(pc);
            set_ready_end();
            return true;
        }
        marked_from_ = marked_run_start(pc, block);
        const uint32_t run = ~bits == 0 ? 32u - ((pc >> 2) & 31) : static_cast<uint32_t>(__builtin_ctz(~bits));
        marked_end_ = pc + 4 * run;
        set_ready_end();
        return true;
    }
    // The run marks the words it executes from pc on, which it is about to
    // execute.
    [[gnu::always_inline]] void start_marking(uint32_t pc)
    {
        marking_ = true;
        mark_from_ = pc;
    }
    // Marks the words from mark_from_ to below end, executed straight on.
    [[gnu::always_inline]] void marks_up_to(uint32_t end)
    {
        if (end > mark_from_) [[unlikely]] {
            note_marks(mark_from_, end);
            mark_from_ = end;
        }
    }
    // Marks the words from from to below end (at most a page's, in RAM) in
    // the window of marks not written yet, when they lie in it. Out of line:
    // inline, the run's own steps would lose registers to it.
    [[gnu::noinline]] static void note_marks(uint32_t from, uint32_t end)
    {
        if (from - s_run_pend_base < 256u && end - s_run_pend_base <= 256u) [[likely]] {
            const uint32_t count = (end - from) >> 2; // 1 to 64
            s_run_pend_bits |= (~0ull >> (64 - count)) << ((from - s_run_pend_base) >> 2);
            return;
        }
        note_marks_far(from, end);
    }
    // Writes the marks noted so far and starts the window anew at the block
    // of from, or writes the words from from to below end at once when they
    // do not fit in one window.
    [[gnu::noinline]] static void note_marks_far(uint32_t from, uint32_t end)
    {
        write_marks();
        uint32_t base = from & ~127u;
        if ((base & 0xFFFu) == 0xF80u) base -= 128; // the window stays in the page
        if (end - base <= 256u) {
            s_run_pend_base = base;
            const uint32_t count = (end - from) >> 2;
            s_run_pend_bits = (~0ull >> (64 - count)) << ((from - base) >> 2);
            return;
        }
        s_run_wiped_page = ~0u;
        mark_words(from, end);
    }
    // Writes the marks noted and not written yet.
    [[gnu::always_inline]] static void write_marks()
    {
        if (s_run_pend_bits != 0) [[unlikely]] write_pending_marks();
    }
    [[gnu::noinline]] static void write_pending_marks()
    {
        const uint32_t block = (s_run_pend_base >> 7) & 0x3FFFu;
        g_dirty_ram_exec_pc_bitmap[block] |= static_cast<uint32_t>(s_run_pend_bits);
        g_dirty_ram_exec_pc_bitmap[block + 1] |= static_cast<uint32_t>(s_run_pend_bits >> 32);
        g_dirty_ram_exec_page_bitmap[(s_run_pend_base >> 17) & 0xFu] |= 1u << ((s_run_pend_base >> 12) & 31);
        s_run_pend_bits = 0;
        s_run_wiped_page = ~0u;
    }
    // Whether a store at address (in RAM or a mirror) lands in the page of
    // the marks not written yet and in a word that, once they were written,
    // the bus would find marked (psx_ram_word_marked): one of theirs, or one
    // marked before, which the page's bit, perhaps not set yet, does not
    // stand for. A store into another word of the page leaves the marks.
    [[gnu::always_inline]] static bool store_hits_pending(uint32_t address)
    {
        if (s_run_pend_bits == 0 || ((address ^ s_run_pend_base) & 0x1FF000u) != 0) return false;
        const uint32_t at = (address - s_run_pend_base) & 0xFFFu; // the window stays in one page
        if (at < 256u && ((s_run_pend_bits >> (at >> 2)) & 1u) != 0) return true;
        return psx_ram_word_marked(address & 0x1FFFFFu);
    }
    // What the bus does to the marks of the page at off for a store that
    // store_hits_pending finds: it would find the word marked once the marks
    // not written yet were, and clear the page's marks, theirs included.
    [[gnu::always_inline]] void wipe_for_store(uint32_t off)
    {
        const uint32_t page = off >> 12;
        s_run_pend_bits = 0;
        if (s_run_wiped_page != page) [[unlikely]] {
            psx_ram_wipe_exec_marks(page);
            s_run_wiped_page = page;
        }
        ++g_dirty_ram_exec_marks_cleared;
        marks_cleared();
    }
    // Sets the word and page marks of the RAM words from from to below end,
    // as their full steps would have (words outside RAM have none).
    [[gnu::noinline]] static void mark_words(uint32_t from, uint32_t end)
    {
        while (from < end) {
            const uint32_t block_end = (from | 127u) + 1;
            const uint32_t stop = end < block_end ? end : block_end;
            if ((from & 0x1FE00000u) == 0) {
                const uint32_t count = (stop - from) / 4; // 1 to 32
                const uint32_t bits = count == 32 ? ~0u : (1u << count) - 1;
                g_dirty_ram_exec_pc_bitmap[(from >> 7) & 0x3FFFu] |= bits << ((from >> 2) & 31);
                g_dirty_ram_exec_page_bitmap[(from >> 17) & 0xFu] |= 1u << ((from >> 12) & 31);
            }
            from = stop;
        }
    }
    // Adds the steps before the word at pc to g_dirty_ram_insns_run.
    [[gnu::always_inline]] void record_count(uint32_t pc)
    {
        const uint64_t at = (pc >> 2) - static_cast<uint64_t>(in_slot_ != 0);
        g_dirty_ram_insns_run += count_base_ + at;
        count_base_ = 0 - at;
    }
    // The step at pc is done and the run ends at it: it counts, and its
    // word is marked.
    [[gnu::always_inline]] void step_done_here(uint32_t pc)
    {
        ++count_base_;
        marks_up_to(pc + 4);
    }
    // After a store of the run's own that cleared marks: the words known to
    // be marked are not any more, unless the run marks them itself.
    [[gnu::always_inline]] void marks_cleared()
    {
        if (marking_) {
            marks_cleared_ = g_dirty_ram_exec_marks_cleared;
        } else {
            forget_marks();
        }
    }
    // The first word of the run of words set in block (a bitmap word, bit k
    // for the k-th word of pc's block of 32) that holds pc's, which is set: a
    // branch back into the run finds what was learnt still holding.
    [[gnu::always_inline]] static uint32_t marked_run_start(uint32_t pc, uint32_t block)
    {
        const uint32_t clear_below = ~block & ((1u << ((pc >> 2) & 31)) - 1);
        const uint32_t first = clear_below == 0 ? 0u : 32u - static_cast<uint32_t>(__builtin_clz(clear_below));
        return (pc & ~127u) + 4 * first;
    }
    // The words of the block of 32 at block (128-byte aligned) whose tags are
    // their own addresses, as bits from the block's first word on.
    [[gnu::noinline]] static uint32_t block_tag_hits(uint32_t block)
    {
        const unsigned char* tv = reinterpret_cast<const unsigned char*>(g_psx_icache_tv) + (block & 0xF80u);
#if defined(__SSE2__)
        // A line's four tags at once; the compares' lanes (all ones or zero)
        // are narrowed to one byte per word, in order, for the byte masks.
        const __m128i step = _mm_set1_epi32(16);
        const __m128i want0 = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(block)), _mm_setr_epi32(0, 4, 8, 12));
        const __m128i want1 = _mm_add_epi32(want0, step);
        const __m128i want2 = _mm_add_epi32(want1, step);
        const __m128i want3 = _mm_add_epi32(want2, step);
        const __m128i step4 = _mm_set1_epi32(64);
        auto hit = [&](int line, __m128i want) {
            return _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tv + 16 * line)), want);
        };
        const __m128i low = _mm_packs_epi16(_mm_packs_epi32(hit(0, want0), hit(1, want1)),
                                            _mm_packs_epi32(hit(2, want2), hit(3, want3)));
        const __m128i high = _mm_packs_epi16(
            _mm_packs_epi32(hit(4, _mm_add_epi32(want0, step4)), hit(5, _mm_add_epi32(want1, step4))),
            _mm_packs_epi32(hit(6, _mm_add_epi32(want2, step4)), hit(7, _mm_add_epi32(want3, step4))));
        return static_cast<uint32_t>(_mm_movemask_epi8(low)) | static_cast<uint32_t>(_mm_movemask_epi8(high)) << 16;
#else
        uint32_t hits = 0;
        for (uint32_t i = 0; i < 32; ++i) {
            uint32_t tag;
            std::memcpy(&tag, tv + 4 * i, 4);
            hits |= static_cast<uint32_t>(tag == block + 4 * i) << i;
        }
        return hits;
#endif
    }
    // The words of the block of 32 at block (128-byte aligned, in RAM) that
    // hit in the cache (all of them with the model off). A block's tags are
    // compared once until something runs out of line, after which every
    // word's tag is looked up again. A cached run may take the words that
    // also are marked, or that it marks itself (see marking_).
    [[gnu::always_inline]] static uint32_t cached_hit_bits(uint32_t block, bool icache)
    {
        if (!icache) return ~0u;
        const uint32_t slot = (block >> 7) & (kTagBlocks - 1);
        if (s_run_tag_block[slot] != block) [[unlikely]] {
            s_run_tag_block[slot] = block;
            s_run_tag_hits[slot] = block_tag_hits(block);
        }
        return s_run_tag_hits[slot];
    }
    // The words a cached run may take (Marks: only those marked) of a block
    // whose tags were compared already (none of its words otherwise): the
    // runs around a block look no tags up for blocks the run may never
    // reach, which cost more than they saved while device work kept making
    // the run forget the tags.
    template <bool Marks> [[gnu::always_inline]] static uint32_t learnt_ready_bits(uint32_t block, bool icache)
    {
        const uint32_t ready = Marks ? g_dirty_ram_exec_pc_bitmap[(block >> 7) & 0x3FFFu] : ~0u;
        if (!icache) return ready;
        const uint32_t slot = (block >> 7) & (kTagBlocks - 1);
        return s_run_tag_block[slot] == block ? ready & s_run_tag_hits[slot] : 0;
    }
    // Whether learnt_ready_bits may find words in the block at block: its
    // tags were compared, or the model is off.
    [[gnu::always_inline]] bool tags_learnt(uint32_t block) const
    {
        return !icache_ || s_run_tag_block[(block >> 7) & (kTagBlocks - 1)] == block;
    }
    // How far a run of ready words that reaches the end of its block goes on
    // into the blocks after it (end: the first block's start) and back into
    // those before it (from: the block's start), within the page and at
    // most kTagBlocks blocks in all, so that the blocks' tags stay learnt. A
    // loop or a call that crosses a block then keeps what was learnt.
    template <bool Marks> [[gnu::noinline]] static uint32_t cached_ready_end(uint32_t end, bool icache)
    {
        for (uint32_t blocks = 0; blocks < kTagBlocks / 2 && (end & 0xFFFu) != 0; ++blocks) {
            const uint64_t ready = learnt_ready_bits<Marks>(end, icache);
            const uint32_t run = static_cast<uint32_t>(__builtin_ctzll(~ready));
            end += 4 * run;
            if (run < 32) break;
        }
        return end;
    }
    template <bool Marks> [[gnu::noinline]] static uint32_t cached_ready_from(uint32_t from, bool icache)
    {
        for (uint32_t blocks = 0; blocks < kTagBlocks / 2 - 1 && (from & 0xFFFu) != 0; ++blocks) {
            const uint32_t ready = learnt_ready_bits<Marks>(from - 128, icache);
            const uint32_t run = ready == ~0u ? 32u : static_cast<uint32_t>(__builtin_clz(~ready));
            from -= 4 * run;
            if (run < 32) break;
        }
        return from;
    }
    // learn_marks for a cached run, which while the cache model is on ends
    // the words it learns at the first whose tag misses (none at pc: not
    // ready). Words that hit but are not marked the run marks itself.
    [[gnu::always_inline]] bool learn_cached(uint32_t pc)
    {
        marks_up_to(pc); // the words the run went straight on through to pc
        marking_ = false;
        mark_from_ = ~0u;
        if ((pc & 0x1FE00003u) != 0) { // counts as marked, alone
            if (icache_ && icache_tag(pc) != pc) return false;
            marked_from_ = pc;
            marked_end_ = pc + 4;
            set_ready_end();
            return true;
        }
        const uint32_t at = (pc >> 2) & 31;
        const uint32_t hits = cached_hit_bits(pc & ~127u, icache_);
        const uint32_t ready = g_dirty_ram_exec_pc_bitmap[(pc >> 7) & 0x3FFFu] & hits;
        if (((ready >> at) & 1u) != 0) [[likely]] {
            learn_cached_run<true>(pc, ready);
            return true;
        }
        if (((hits >> at) & 1u) == 0) return false;
        learn_cached_run<false>(pc, hits);
        start_marking(pc);
        return true;
    }
    // The words around pc that a cached run may take, from ready (the bits
    // of pc's block, pc's set): the marked ones (Marks) or all that hit.
    template <bool Marks> [[gnu::always_inline]] void learn_cached_run(uint32_t pc, uint32_t ready)
    {
        const uint32_t bits = ready >> ((pc >> 2) & 31);
        marks_cleared_ = g_dirty_ram_exec_marks_cleared;
        marked_from_ = marked_run_start(pc, ready);
        if ((marked_from_ & 127u) == 0 && (marked_from_ & 0xFFFu) != 0 && tags_learnt(marked_from_ - 128)) {
            marked_from_ = cached_ready_from<Marks>(marked_from_, icache_);
        }
        marked_end_ = pc + 4 * static_cast<uint32_t>(__builtin_ctzll(~static_cast<uint64_t>(bits)));
        if ((marked_end_ & 127u) == 0 && (marked_end_ & 0xFFFu) != 0 && tags_learnt(marked_end_)) {
            marked_end_ = cached_ready_end<Marks>(marked_end_, icache_);
        }
        set_ready_end();
    }
    // What is left to mark of the words executed (mark_from_) stays: the
    // next word's lookup marks it.
    [[gnu::always_inline]] void forget_marks()
    {
        marked_end_ = 0;
        ready_end_ = 0;
        fast_end_ = 0;
        marking_ = false;
    }
    // At a transfer the run makes itself, the words up to which marked
    // already: what was learnt of the marks holds only when target lies in
    // the words learnt last. (A store of the run's that clears marks forgets
    // them at once, unless the run marks them itself.)
    [[gnu::always_inline]] void keep_marks_for(uint32_t target)
    {
        if (target < marked_from_ || target >= marked_end_) {
            forget_marks();
        } else if (marking_) {
            start_marking(target);
        }
    }
    // Between steps, at pc: the words executed up to it are marked and
    // counted.
    [[gnu::always_inline]] void leave(uint32_t pc)
    {
        marks_up_to(pc);
        write_marks();
        s_run_wiped_page = ~0u; // what runs now may mark the page again
        store_clock();
        if (lease_counted_ != lease_left_) {
            count_leased(lease_counted_ - lease_left_, leased_insns_);
            lease_counted_ = lease_left_;
        }
        record_count(pc);
    }
    // The effects of n leased transfers, as each would have made them at the
    // transfer (nothing the run's own steps run reads them): the checks'
    // quiet route once per transfer, and the steps up to the last one (insns
    // not counted yet then) recorded for the interrupt pump. Out of line,
    // taking no reference to the run's state, which then stays in registers.
    [[gnu::noinline]] static void count_leased(uint32_t n, uint64_t insns)
    {
        s_irq_path_entry += n;
        s_irq_path_fast_none += n;
        s_fast_maintenance += n;
        if (g_ls_suppress_record > 0) {
            g_ls_suppress_record =
                static_cast<uint32_t>(g_ls_suppress_record) > n ? g_ls_suppress_record - static_cast<int>(n) : 0;
        }
        *g_psx_gate_lease.insns_mark = g_dirty_ram_insns_run + insns;
    }
    // The gate granted a lease: as many transfers as its quiet checks may
    // make before the one that polls.
    [[gnu::always_inline]] void lease_granted()
    {
        lease_left_ = kPsxPollCadence - 1 - s_fast_maintenance % kPsxPollCadence;
        lease_counted_ = lease_left_;
        lease_poll_ = 0;
        lease_near_ = 0;
    }

    // Whether the run's own handlers may take the instruction at pc: the
    // bookkeeping of the full step would have nothing to do.
    // CacheOn: the run was entered with the cache model on, under which
    // every fetch compares its tag (see learn_cached); the run does not rely
    // on it staying so.
    template <bool CacheOn> [[gnu::always_inline]] bool ready(uint32_t pc)
    {
        if (pc < ready_end_) [[likely]] return true;
        if constexpr (CacheOn) { // ready_end_ is marked_end_, up to which the words hit
            return quiet_ && learn_cached(pc);
        }
        if (pc >= marked_end_) [[unlikely]] {
            if (!quiet_ || !learn_marks(pc)) return false;
        }
        return !icache_ || icache_tag(pc) == pc;
    }

    // ---- clock view ----
    bool plain() const { return plain_; }
    uint64_t clock() const { return clock_; }
    void set_clock(uint64_t v) { clock_ = v; }
    uint32_t batch() const { return batch_; }
    void set_batch(uint32_t v) { batch_ = v; }
    uint32_t limit() const { return limit_; }
    void set_limit(uint32_t v) { limit_ = v; }
    uint64_t next_service() const { return next_; }
    // Runs f on the globals: the clock's own work (timing_fast.h calls it
    // so), which leaves the tags as they are.
    template <typename F> [[gnu::always_inline]] void out_of_line(F&& f)
    {
        marks_up_to(pc_ + 4); // during a step: its own word is marked too, as its full step marks it first
        leave(pc_);
        f();
        load_clock();
        serviced_ = true;
        fast_end_ = 0;
        idle_last_ = 0;
        shadow_ = 0;
        credit_slots_ = ~0u;
        lease_ = false;
        lease_page_ = ~0u;
        lease_end_ = 1;
    }
    // Runs anything else on the globals.
    template <typename F> [[gnu::always_inline]] void out_of_line_any(F&& f)
    {
        tags_touched_ = true;
        out_of_line(static_cast<F&&>(f));
    }
    [[gnu::always_inline]] void service()
    {
        out_of_line([] { psx_devices_service_to_now(); });
    }
};

// Whether every interlock slot 0-31 is 0, reading only the slots that may
// hold a credit (and dropping those found empty); all of them when nothing
// is known.
[[gnu::always_inline]] inline bool run_credit_slots_clear(RunState& st, const CPUState* ctx)
{
    uint32_t slots = st.credit_slots_;
    if (slots == ~0u) [[unlikely]] {
        if (!credit_slots_empty(ctx)) return false;
        st.credit_slots_ = 0;
        return true;
    }
    for (; slots != 0; slots &= slots - 1) {
        if (ctx->interlock_countdown[__builtin_ctz(slots)] != 0) {
            st.credit_slots_ = slots;
            return false;
        }
    }
    st.credit_slots_ = 0;
    return true;
}

// interlock_idle, reading only the slots that may hold a credit.
[[gnu::always_inline]] inline bool run_interlock_idle(RunState& st, const CPUState* ctx)
{
    if (ctx->pending_load_reg != kPsxNoRegister || ctx->interlock_last != kPsxNoRegister ||
        ctx->interlock_countdown[kPsxNoRegister] != static_cast<uint8_t>(ctx->pending_load_cycles)) {
        return false;
    }
    return run_credit_slots_clear(st, ctx);
}

// The cycle of a non-load that no credit covers.
[[gnu::always_inline]] inline void run_charge_own_cycle(RunState& st)
{
    if (st.plain_) [[likely]] {
        const uint64_t now = st.clock_ + st.batch_ + 1;
        if (now < st.next_) [[likely]] { // the advance rule, with no service due
            st.clock_ = now;
            if (st.batch_ != 0) {
                st.batch_ = 0;
                st.limit_ = 0;
            }
            return;
        }
        psx_view_advance(st, 1);
        return;
    }
    st.out_of_line([] { charge_own_cycle(); });
}

// The cycle of a non-load while the interlock bytes are idle (see
// RunState::idle_last_): nothing but the increment, and nothing runs out of
// line. False, having done nothing, otherwise.
[[gnu::always_inline]] inline bool run_idle_cycle(RunState& st)
{
    if (st.clock_ < st.idle_last_) [[likely]] {
        ++st.clock_;
        return true;
    }
    return false;
}

// A RAM load's shadow, as the run knows it while time runs plainly and
// nothing has run out of line (RunState::shadow_). In both states every
// interlock slot 0-31 but the one named is 0 and the pending countdown is a
// RAM load's; idle_last_ is 0. A load into r0 leaves them.
enum RunShadow : uint32_t {
    kShadowNone = 0,
    // The step before was the load: r = pending_load_reg (1-31), whose credit
    // the next step installs; interlock_reg is 0. Anything may be batched.
    kShadowLoaded,
    // r = interlock_reg (1-31) holds a running credit of at least 1; no load
    // is pending, nothing is batched.
    kShadowCredit,
};

// Whether one of the instruction's roles names register r.
template <uint32_t Roles> [[gnu::always_inline]] inline bool reads_register(uint32_t insn, uint32_t r)
{
    bool hit = false;
    if constexpr ((Roles & kRoleRs) != 0) hit |= f_rs(insn) == r;
    if constexpr ((Roles & kRoleRt) != 0) hit |= f_rt(insn) == r;
    if constexpr ((Roles & kRoleRd) != 0) hit |= f_rd(insn) == r;
    if constexpr ((Roles & kRoleRa) != 0) hit |= r == 31;
    return hit;
}

// The step of a non-load in a load's shadow, writing only the bytes that
// change: in the delay slot, its own cycle (no credit covers it) and the
// load's credit installed; after it, the cycle taken from the credit, which
// ends when it is used up or its register is read, leaving the bytes idle.
// False, with the shadow forgotten, when the generic step must run (a
// service falls due).
template <uint32_t Roles>
[[gnu::always_inline]] inline bool run_shadow_step(RunState& st, CPUState* ctx, uint32_t insn)
{
    uint8_t* cd = ctx->interlock_countdown;
    if (st.shadow_ == kShadowCredit) {
        const uint32_t r = ctx->interlock_reg;
        const uint32_t left = reads_register<Roles>(insn, r) ? 0u : cd[r] - 1u;
        cd[r] = static_cast<uint8_t>(left);
        ctx->interlock_last = kPsxNoRegister;           // no load was installed
        cd[kPsxNoRegister] = kPsxRamLoadCost;           // the pending countdown, a RAM load's
        if (left == 0) {
            st.shadow_ = kShadowNone;
            st.credit_slots_ = 0;
            st.idle_last_ = st.next_ != 0 ? st.next_ - 1 : 0;
        }
        return true;
    }
    const uint64_t now = st.clock_ + st.batch_ + 1; // kShadowLoaded: the advance rule, no credit
    if (now >= st.next_) [[unlikely]] {
        st.shadow_ = kShadowNone;
        return false;
    }
    st.clock_ = now;
    if (st.batch_ != 0) {
        st.batch_ = 0;
        st.limit_ = 0;
    }
    const uint32_t r = ctx->pending_load_reg;
    cd[r] = kPsxRamLoadCost;
    ctx->interlock_reg = static_cast<uint8_t>(r);
    ctx->interlock_last = static_cast<uint8_t>(r);
    ctx->pending_load_reg = kPsxNoRegister;
    st.credit_slots_ |= 1u << r;
    st.shadow_ = kShadowCredit;
    return true;
}

// The cycle and interlock step of a non-load, as interlock_step does it.
template <uint32_t Roles>
[[gnu::always_inline]] inline void run_interlock(RunState& st, CPUState* ctx, uint32_t insn)
{
    if (run_idle_cycle(st)) [[likely]] return; // the advance rule, with nothing to fold and no service due
    if (st.shadow_ != kShadowNone && run_shadow_step<Roles>(st, ctx, insn)) return;
    uint8_t* cd = ctx->interlock_countdown;
    uint8_t& credit = cd[ctx->interlock_reg];
    if (credit != 0) {
        --credit;
    } else {
        run_charge_own_cycle(st);
    }
    end_credits(cd, insn, Roles);
    const uint32_t loaded = ctx->pending_load_reg;
    const bool installs_load = loaded < kPsxNoRegister;
    install_pending_credit(ctx);
    if (installs_load) st.credit_slots_ |= 1u << loaded;
    // Idle again once the running credit is used up and nothing else is left.
    const bool idle = st.plain_ && !installs_load && !st.serviced_ && st.batch_ == 0 && cd[ctx->interlock_reg] == 0 &&
                      run_interlock_idle(st, ctx);
    st.idle_last_ = idle && st.next_ != 0 ? st.next_ - 1 : 0;
}

// Charges a RAM load's s cycles in one piece: word and half-word loads
// (Batched) into the batch while it stays below its limit, byte loads onto
// the clock while it stays below the next service, folding the batch when
// fold. False, having changed nothing, when the steps must run one by one.
template <bool Batched>
[[gnu::always_inline]] inline bool run_ram_load_charge(RunState& st, uint32_t s, bool fold)
{
    if constexpr (Batched) {
        if (st.batch_ == 0) {
            const uint64_t clock = st.clock_, next = st.next_;
            if (next <= clock + s) return false; // the clock is far from wrapping
            const uint64_t room = next - clock;
            st.limit_ = room < kPsxBatchLimitMax ? static_cast<uint32_t>(room) : kPsxBatchLimitMax;
        } else if (s >= st.limit_) {
            return false;
        }
        st.batch_ = s;
    } else {
        const uint64_t now = st.clock_ + s;
        if (now >= st.next_) return false;
        st.clock_ = now;
        if (fold) {
            st.batch_ = 0;
            st.limit_ = 0;
        }
    }
    return true;
}

// A load's timing in one piece (the steps below, run_ram_load_timing), while time runs plainly, nothing has run out
// of line since the conditions were read and nothing it charges reaches a
// device service: its own cycle (unless a credit covers it) and its wait
// come to one sum, which lands where the two charges one after the other
// leave theirs. Word and half-word loads batch it while the batch stays
// below its limit; byte loads fold the batch and add it while the clock
// stays below the next service. The interlock bytes are written in the
// order the steps write them, since their slots may coincide. False, having
// done nothing, when the steps must run one by one.
template <bool Batched>
[[gnu::always_inline]] inline bool run_ram_load_quick(RunState& st, CPUState* ctx, uint32_t rs, uint32_t rt)
{
    if (!st.plain_ || st.serviced_) [[unlikely]] return false;
    uint8_t* cd = ctx->interlock_countdown;
    const uint32_t reg = ctx->interlock_reg;
    const uint32_t credit = cd[reg];
    const uint32_t pending = ctx->pending_load_reg;
    const uint32_t credited = pending == rt ? 0u : pending; // the slot the previous load's credit goes to
    const uint8_t previous_cycles = static_cast<uint8_t>(ctx->pending_load_cycles);
    const uint32_t own = credit == 0 ? 1u : 0u;
    const uint32_t b = st.batch_;
    const uint32_t s = b + own + kPsxRamLoadCost + ((credited & kPsxNoLoadBit) ? 2u : 0u);
    if (s < b) [[unlikely]] return false;
    // The own cycle's charge or the wait's advance folds a batch.
    if (!run_ram_load_charge<Batched>(st, s, (b | own) != 0)) return false;
    cd[reg] = static_cast<uint8_t>(credit - (1u - own)); // the credit that covered the own cycle, if any
    if (rs != 0) cd[rs] = 0;
    cd[credited] = previous_cycles;
    ctx->interlock_last = static_cast<uint8_t>(credited);
    cd[(credited & 0x1F) | reg] = 0;
    ctx->interlock_reg = 0;
    ctx->pending_load_cycles = kPsxRamLoadCost;
    ctx->pending_load_reg = static_cast<uint8_t>(rt);
    if (credited < kPsxNoRegister) st.credit_slots_ |= 1u << credited;
    st.idle_last_ = 0;
    // With every slot 0 the bytes are a load's shadow as the known forms
    // leave it, so that the steps after this load (mostly the first at a
    // branch's target, where the run forgets its shadow) take the shadow
    // steps instead of the generic one.
    st.shadow_ = rt != 0 && run_credit_slots_clear(st, ctx) ? kShadowLoaded : kShadowNone;
    return true;
}

// run_ram_load_quick from bytes the run knows (idle, or a load's shadow),
// writing only those that change; every such load leaves kShadowLoaded. From
// idle bytes nothing is pending and no credit covers the own cycle; after a
// load its credit is installed and ended at once (the slot was 0), the own
// cycle charged; a running credit covers the own cycle and is ended. False,
// having done nothing, when the generic form must decide.
template <bool Batched>
[[gnu::always_inline]] inline bool run_ram_load_known(RunState& st, CPUState* ctx, uint32_t rt)
{
    if (rt == 0) return false;
    uint8_t* cd = ctx->interlock_countdown;
    // Each state's charge: the own cycle unless a running credit covers it
    // (else its charge folds the batch), the wait, 2 more when no load was
    // pending.
    if (st.clock_ < st.idle_last_) {
        if (!run_ram_load_charge<Batched>(st, 1 + kPsxRamLoadCost + 2, true)) return false;
        ctx->interlock_reg = 0;
        ctx->pending_load_cycles = kPsxRamLoadCost;
    } else if (st.shadow_ == kShadowLoaded) {
        if (!run_ram_load_charge<Batched>(st, st.batch_ + 1 + kPsxRamLoadCost, true)) return false;
        const uint32_t pending = ctx->pending_load_reg;
        ctx->interlock_last = static_cast<uint8_t>(pending == rt ? 0u : pending);
    } else if (st.shadow_ == kShadowCredit) {
        if (!run_ram_load_charge<Batched>(st, kPsxRamLoadCost + 2, false)) return false; // nothing batched
        cd[ctx->interlock_reg] = 0;
        cd[kPsxNoRegister] = kPsxRamLoadCost;
        ctx->interlock_last = kPsxNoRegister;
        ctx->interlock_reg = 0;
        ctx->pending_load_cycles = kPsxRamLoadCost;
    } else {
        return false;
    }
    ctx->pending_load_reg = static_cast<uint8_t>(rt);
    st.idle_last_ = 0;
    st.shadow_ = kShadowLoaded;
    return true;
}

// A load from RAM as the fast and slow forms charge it (see load_word,
// load_half and load_byte_timing), step by step. Byte loads take the slow
// form's advance rule.
template <bool Batched>
[[gnu::always_inline]] inline void run_ram_load_timing(RunState& st, CPUState* ctx, uint32_t rs, uint32_t rt)
{
    psx_interlock_absorb_cycle(st, ctx);
    if (rs != 0) ctx->interlock_countdown[rs] = 0;
    const uint32_t pending = ctx->pending_load_reg; // the slot the finish gives the previous load's credit
    const uint32_t credited = pending == rt ? 0u : pending;
    psx_ram_load_finish<Batched>(st, ctx, rt);
    if (credited < kPsxNoRegister) st.credit_slots_ |= 1u << credited;
    st.idle_last_ = 0;
    st.shadow_ = kShadowNone;
}

// The word or half-word a load reads (the aligned word for LWL and LWR);
// byte loads read theirs where the value is made.
template <uint32_t Op> [[gnu::always_inline]] inline uint32_t run_load_raw(uint32_t address)
{
    if constexpr (Op == 0x20 || Op == 0x24) return 0;
    else if constexpr (Op == 0x21 || Op == 0x25) return psx_ram_half_at(address);
    else return psx_ram_word_at(address & ~3u);
}

template <uint32_t Op, bool SwitchesOff>
[[gnu::always_inline]] inline bool run_load(RunState& st, CPUState* ctx, uint32_t pc, uint32_t insn)
{
    const uint32_t rs = f_rs(insn), rt = f_rt(insn);
    const uint32_t address = ctx->gpr[rs] + f_simm(insn);
    // RAM below KSEG2, aligned where the instruction must be; anything else
    // (an address error, the bus) is the full step's.
    constexpr uint32_t kAlign = Op == 0x23 ? 3u : Op == 0x21 || Op == 0x25 ? 1u : 0u;
    if ((address & (0x1F800000u | kAlign)) != 0 || address >= 0xC0000000u || !st.loads_ok_) return false;
    if constexpr (Op == 0x23) {
        if (RUN_HOOKED(ws_explicit_plane_nx_n | ws_explicit_xclip_load_n)) return false;
    }
    constexpr bool kByte = Op == 0x20 || Op == 0x24;
    if constexpr (kByte) {
        if (!st.byte_loads_ok_) return false; // PSX_POLL_PROOF unread, or lengthening RAM loads
    }
    if (!run_ram_load_known<!kByte>(st, ctx, rt) && !run_ram_load_quick<!kByte>(st, ctx, rs, rt)) [[unlikely]] {
        run_ram_load_timing<!kByte>(st, ctx, rs, rt);
        if (st.serviced_) [[unlikely]] { // what the timing ran may have changed what the rest asks
            const uint32_t raw = run_load_raw<Op>(address);
            st.out_of_line_any([ctx, pc, insn, address, raw] { load_tail<Op>(ctx, pc, insn, address, raw); });
            return true;
        }
    }
    const uint32_t raw = run_load_raw<Op>(address);
    uint32_t v;
    if constexpr (kByte) {
        const uint8_t b = ram[address & 0x1FFFFFu];
        v = Op == 0x20 ? (uint32_t)(int32_t)(int8_t)b : b;
    } else if constexpr (Op == 0x21 || Op == 0x25) {
        v = Op == 0x21 ? (uint32_t)(int32_t)(int16_t)raw : raw;
    } else if constexpr (Op == 0x23) {
        v = raw;
    } else { // LWL, LWR
        v = merge_unaligned_load<Op>(ctx->gpr[rt], raw, address);
    }
    set_reg(ctx, rt, v);
    return true;
}

// A store goes through the game host's write callback as the full handler
// does it (exec_store), with the run's clock put back around the call. A word
// or byte store whose callback is the bus's own store, or a half-word store
// whose callback is the host's registered routing one (game_host.h) with no
// backdrop site to rewrite its value, goes to RAM directly: inline when the
// bus finds it plain (bus_plain_store.h: it only lands and is counted; the
// switches that close that road to every store are read with the run's
// conditions), else through the bus's direct road when that takes it.
// Neither runs a device or moves the clock, so the direct road only needs the
// clock published (for the watchers that note the time) and the execution
// marks it may have cleared read again.
template <uint32_t Op, bool SwitchesOff>
[[gnu::always_inline]] inline bool run_store(RunState& st, CPUState* ctx, uint32_t pc, uint32_t insn)
{
    const uint32_t address = ctx->gpr[f_rs(insn)] + f_simm(insn);
    if (RUN_HOOKED(g_pgxp_active)) return false;
    if constexpr (Op == 0x29) {
        if ((address & 1) || RUN_HOOKED(ws_backdrop_site_n > 0)) return false;
    } else if constexpr (Op == 0x2B) {
        if (address & 3) return false;
    }
    run_interlock<kRoles.op_roles[Op]>(st, ctx, insn);
    bool own = false;
    if constexpr (Op == 0x28 || Op == 0x29 || Op == 0x2B) {
        if constexpr (Op == 0x2B) own = ctx->write32 == psx_write_word;
        else if constexpr (Op == 0x29) own = ctx->write16 == g_psx_host_write16 && ws_backdrop_site_n == 0;
        else own = ctx->write8 == psx_write_byte;
        if (own && !st.serviced_) {
            st.marks_up_to(pc + 4); // the store sees the words run up to it marked, its own too
            g_debug_last_store_pc = pc;
            const uint32_t rt = ctx->gpr[f_rt(insn)];
            bool plain = false;
            if (st.plain_stores_) [[likely]] {
                if (st.store_hits_pending(address)) [[unlikely]] {
                    // Into a marked word of the page of the marks not written
                    // yet: plain but for the marks, which it clears with the
                    // page's.
                    if constexpr (Op == 0x2B) plain = psx_ram_store_word_plain<true, true>(address, rt);
                    else if constexpr (Op == 0x29) plain = psx_ram_store_half_plain<true, true>(address, rt & 0xFFFFu);
                    else plain = psx_ram_store_byte_plain<true, true>(address, static_cast<uint8_t>(rt));
                    if (plain) {
                        st.wipe_for_store(address & 0x1FFFFFu);
                        return true;
                    }
                } else {
                    if constexpr (Op == 0x2B) plain = psx_ram_store_word_plain<true>(address, rt);
                    else if constexpr (Op == 0x29) plain = psx_ram_store_half_plain<true>(address, rt & 0xFFFFu);
                    else plain = psx_ram_store_byte_plain<true>(address, static_cast<uint8_t>(rt));
                    if (plain) [[likely]] return true; // no clock read, no marks cleared
                }
            }
            st.write_marks(); // the bus sees the marks as the full steps leave them
            st.store_clock();
            bool done;
            if constexpr (Op == 0x2B) done = psx_ram_store_word_direct(address, rt);
            else if constexpr (Op == 0x29) done = psx_ram_store_half_direct(address, static_cast<uint16_t>(rt));
            else done = psx_ram_store_byte_direct(address, static_cast<uint8_t>(rt));
            if (done) {
                if (st.marks_cleared_ != g_dirty_ram_exec_marks_cleared) st.marks_cleared();
                return true;
            }
        }
    }
    // Through the callback: the bus's own (to a device, mostly) leaves the
    // tags as they are.
    st.tags_touched_ |= !own;
    st.out_of_line([ctx, pc, insn] { exec_store<Op>(ctx, pc, insn, nullptr); });
    return true;
}

// What the run's own handler did with an instruction.
enum RunOutcome : uint32_t {
    kRunNotOwn = 0, // nothing: the full step takes it
    kRunDone,       // executed; the run goes on at the next word
    kRunQuiet,      // executed as kRunDone, and nothing ran out of line
    kRunBranched,   // a branch or jump executed its own step: its delay slot comes next, then *target
    kRunCalled,     // a call (JAL) did so: as kRunBranched, and its path is asked after the slot
    kRunLeft,       // finished by the full handler, which left the sequence (result 1)
};

inline bool went_on(RunOutcome own)
{
    return own == kRunDone || own == kRunQuiet;
}

// When something ran out of line during an instruction's own step (a device
// service, mostly), the rest of the instruction is the full handler's, which
// reads the switches as they are now.
template <StepHandler Exec>
[[gnu::always_inline]] inline RunOutcome run_finish(RunState& st, CPUState* ctx, uint32_t pc, uint32_t insn)
{
    st.out_of_line_any([ctx, pc, insn] { Exec(ctx, pc, insn, nullptr); });
    return kRunDone;
}

// One instruction, if it is one the run executes itself. Each instruction
// first checks the switches under which the full handler would call a hook
// or read something else than its operands; with any of them on, the full
// step takes it (SwitchesOff: see RUN_HOOKED).
// key is the instruction's decode key (decode_key): a constant where the
// run dispatches by key, so that only the instruction's own case is left.
// Calls: JAL is the run's own too (a gated run, which goes on through a
// call as through a jump where the call path would; see slot_done).
template <bool Calls, bool SwitchesOff>
[[gnu::always_inline]] inline RunOutcome run_own_step(RunState& st, CPUState* ctx, uint32_t pc, uint32_t insn,
                                                      uint32_t& target, uint32_t key)
{
    if (key < kPrimary) {
        switch (key) {
#define RUN_SPECIAL(funct, hooks, exec, value)                                                                 \
    case funct:                                                                                                \
        if (RUN_HOOKED(hooks)) return kRunNotOwn;                                                              \
        if (run_idle_cycle(st)) [[likely]] {                                                                   \
            set_reg(ctx, f_rd(insn), value);                                                                   \
            return kRunQuiet;                                                                                  \
        }                                                                                                      \
        run_interlock<kRoles.special_roles[funct]>(st, ctx, insn);                                             \
        if (st.serviced_) [[unlikely]] return run_finish<exec>(st, ctx, pc, insn);                            \
        set_reg(ctx, f_rd(insn), value);                                                                       \
        return kRunDone;
            RUN_SPECIAL(0x00, g_pgxp_active, exec_shift<0x00>, ctx->gpr[f_rt(insn)] << f_sa(insn))
            RUN_SPECIAL(0x02, g_pgxp_active, exec_shift<0x02>, ctx->gpr[f_rt(insn)] >> f_sa(insn))
            RUN_SPECIAL(0x03, g_pgxp_active, exec_shift<0x03>, (uint32_t)((int32_t)ctx->gpr[f_rt(insn)] >> f_sa(insn)))
            RUN_SPECIAL(0x04, g_pgxp_active, exec_shift<0x04>, ctx->gpr[f_rt(insn)] << (ctx->gpr[f_rs(insn)] & 31))
            RUN_SPECIAL(0x06, g_pgxp_active, exec_shift<0x06>, ctx->gpr[f_rt(insn)] >> (ctx->gpr[f_rs(insn)] & 31))
            RUN_SPECIAL(0x07, g_pgxp_active, exec_shift<0x07>,
                        (uint32_t)((int32_t)ctx->gpr[f_rt(insn)] >> (ctx->gpr[f_rs(insn)] & 31)))
            RUN_SPECIAL(0x20, g_pgxp_active, exec_alu<0x20>, ctx->gpr[f_rs(insn)] + ctx->gpr[f_rt(insn)])
            RUN_SPECIAL(0x21, g_pgxp_active | ws_auto_backdrop_on_cfg, with_backdrop_test<exec_alu<0x21>>,
                        ctx->gpr[f_rs(insn)] + ctx->gpr[f_rt(insn)])
            RUN_SPECIAL(0x22, g_pgxp_active | ws_explicit_negsub_n, exec_alu<0x22>,
                        ctx->gpr[f_rs(insn)] - ctx->gpr[f_rt(insn)])
            RUN_SPECIAL(0x23, g_pgxp_active | ws_explicit_negsub_n, exec_alu<0x23>,
                        ctx->gpr[f_rs(insn)] - ctx->gpr[f_rt(insn)])
            RUN_SPECIAL(0x24, 0, exec_alu<0x24>, ctx->gpr[f_rs(insn)] & ctx->gpr[f_rt(insn)])
            RUN_SPECIAL(0x25, g_pgxp_active | ws_auto_backdrop_on_cfg, with_backdrop_test<exec_alu<0x25>>,
                        ctx->gpr[f_rs(insn)] | ctx->gpr[f_rt(insn)])
            RUN_SPECIAL(0x26, 0, exec_alu<0x26>, ctx->gpr[f_rs(insn)] ^ ctx->gpr[f_rt(insn)])
            RUN_SPECIAL(0x27, 0, exec_alu<0x27>, ~(ctx->gpr[f_rs(insn)] | ctx->gpr[f_rt(insn)]))
            RUN_SPECIAL(0x2A, ws_aspect_cone_n | ws_cull_keep_n, exec_set_less<0x2A>,
                        (int32_t)ctx->gpr[f_rs(insn)] < (int32_t)ctx->gpr[f_rt(insn)] ? 1u : 0u)
            RUN_SPECIAL(0x2B, ws_cull_keep_n, exec_set_less<0x2B>, ctx->gpr[f_rs(insn)] < ctx->gpr[f_rt(insn)] ? 1u : 0u)
#undef RUN_SPECIAL
        case 0x10: // MFHI, MFLO: wait for the multiply/divide unit first
        case 0x12: {
            if (RUN_HOOKED(g_pgxp_active)) return kRunNotOwn;
            run_interlock<kRoles.special_roles[0x10]>(st, ctx, insn);
            if (st.serviced_) [[unlikely]] {
                return (insn & 63) == 0x10 ? run_finish<exec_move_from<0x10>>(st, ctx, pc, insn)
                                           : run_finish<exec_move_from<0x12>>(st, ctx, pc, insn);
            }
            // With the bytes idle the wait has no credit to use up and no
            // batch to fold: it moves the clock and leaves them idle (a
            // service it runs clears idle_last_ itself). Otherwise it may use
            // up a running credit, which the shadow step relies on.
            const uint64_t busy = ctx->muldiv_busy_until;
            if (busy > st.clock_) {
                if (st.idle_last_ != 0 && busy != st.clock_ + 1) [[likely]] {
                    st.clock_ = busy;
                    if (busy >= st.next_) st.service();
                } else {
                    psx_view_muldiv_stall(st, ctx);
                    st.shadow_ = kShadowNone;
                }
            }
            const uint32_t v = (insn & 63) == 0x10 ? ctx->hi : ctx->lo;
            if (st.serviced_) [[unlikely]] {
                st.out_of_line_any([ctx, insn, v] { alu_result(ctx, insn, f_rd(insn), v, v, 0); });
                return kRunDone;
            }
            set_reg(ctx, f_rd(insn), v);
            return kRunDone;
        }
        case 0x11:
        case 0x13:
            if (RUN_HOOKED(g_pgxp_active)) return kRunNotOwn;
            run_interlock<kRoles.special_roles[0x11]>(st, ctx, insn);
            if (st.serviced_) [[unlikely]] {
                return (insn & 63) == 0x11 ? run_finish<exec_move_to<0x11>>(st, ctx, pc, insn)
                                           : run_finish<exec_move_to<0x13>>(st, ctx, pc, insn);
            }
            ((insn & 63) == 0x11 ? ctx->hi : ctx->lo) = ctx->gpr[f_rs(insn)];
            return kRunDone;
        case 0x18:
        case 0x19:
        case 0x1A:
        case 0x1B: {
            if (RUN_HOOKED(g_pgxp_active)) return kRunNotOwn;
            run_interlock<kRoles.special_roles[0x18]>(st, ctx, insn);
            if (st.serviced_) [[unlikely]] return run_finish<exec_muldiv>(st, ctx, pc, insn);
            const uint32_t latency = muldiv_compute(ctx, insn);
            ctx->muldiv_busy_until = st.clock_ + latency;
            return kRunDone;
        }
        case 0x08: // JR
            if (ctx->gpr[f_rs(insn)] & 3) return kRunNotOwn; // the address error is the full step's
            run_interlock<kRoles.special_roles[0x08]>(st, ctx, insn);
            target = ctx->gpr[f_rs(insn)];
            return kRunBranched;
        default: return kRunNotOwn;
        }
    }
    switch (key - kPrimary) {
    case 0x01: { // BLTZ, BGEZ, BLTZAL, BGEZAL
        const uint32_t kind = f_rt(insn);
        if ((kind != 0 && kind != 1 && kind != 16 && kind != 17) || RUN_HOOKED(ws_auto_cull_on_cfg)) return kRunNotOwn;
        if (kind & 16) {
            run_interlock<kRoles.op_roles[1] | kRoleRa>(st, ctx, insn);
        } else {
            run_interlock<kRoles.op_roles[1]>(st, ctx, insn);
        }
        if (st.serviced_) [[unlikely]] { // the full handler asks the cull hook and runs the slot
            st.out_of_line_any([ctx, pc, insn] { exec_regimm(ctx, pc, insn); });
            return kRunLeft;
        }
        const int32_t v = (int32_t)ctx->gpr[f_rs(insn)];
        const bool taken = (kind & 1) ? v >= 0 : v < 0;
        if (kind & 16) set_reg(ctx, 31, pc + 8);
        target = taken ? pc + 4 + (f_simm(insn) << 2) : pc + 8;
        return kRunBranched;
    }
    case 0x02: // J
        run_interlock<kRoles.op_roles[2]>(st, ctx, insn);
        target = ((pc + 4) & 0xF0000000u) + ((insn & 0x3FFFFFFu) << 2);
        return kRunBranched;
    case 0x03: // JAL: the link, then its slot as a jump's
        if constexpr (!Calls) {
            return kRunNotOwn;
        } else {
            run_interlock<kRoles.op_roles[3]>(st, ctx, insn);
            set_reg(ctx, 31, pc + 8);
            target = ((pc + 4) & 0xF0000000u) + ((insn & 0x3FFFFFFu) << 2);
            return kRunCalled;
        }
#define RUN_BRANCH(code, cond)                                                                                 \
    case code: {                                                                                               \
        run_interlock<kRoles.op_roles[code]>(st, ctx, insn);                                                   \
        const uint32_t a = ctx->gpr[f_rs(insn)], b = ctx->gpr[f_rt(insn)];                                     \
        (void)b;                                                                                               \
        target = (cond) ? pc + 4 + (f_simm(insn) << 2) : pc + 8;                                               \
        return kRunBranched;                                                                                   \
    }
        RUN_BRANCH(0x04, a == b)
        RUN_BRANCH(0x05, a != b)
        RUN_BRANCH(0x06, (int32_t)a <= 0)
        RUN_BRANCH(0x07, (int32_t)a > 0)
#undef RUN_BRANCH
#define RUN_IMMEDIATE(code, hooks, exec, value)                                                                \
    case code:                                                                                                 \
        if (RUN_HOOKED(hooks)) return kRunNotOwn;                                                              \
        if (run_idle_cycle(st)) [[likely]] {                                                                   \
            set_reg(ctx, f_rt(insn), value);                                                                   \
            return kRunQuiet;                                                                                  \
        }                                                                                                      \
        run_interlock<kRoles.op_roles[code]>(st, ctx, insn);                                                   \
        if (st.serviced_) [[unlikely]] return run_finish<exec>(st, ctx, pc, insn);                            \
        set_reg(ctx, f_rt(insn), value);                                                                       \
        return kRunDone;
        RUN_IMMEDIATE(0x08, g_pgxp_active | ws_auto_backdrop_on_cfg | ws_angle_n | ws_explicit_bias_n,
                      with_backdrop_test<exec_addi_step>, ctx->gpr[f_rs(insn)] + f_simm(insn))
        RUN_IMMEDIATE(0x09, g_pgxp_active | ws_auto_backdrop_on_cfg | ws_angle_n | ws_explicit_bias_n,
                      with_backdrop_test<exec_addi_step>, ctx->gpr[f_rs(insn)] + f_simm(insn))
        RUN_IMMEDIATE(0x0A,
                      ws_aspect_cone_n | ws_cull_keep_n | ws_explicit_depth_n | ws_explicit_slti_lower_n |
                          ws_explicit_slti_n | ws_auto_cull_on_cfg,
                      exec_set_less_imm_step<true>, (int32_t)ctx->gpr[f_rs(insn)] < (int32_t)f_simm(insn) ? 1u : 0u)
        RUN_IMMEDIATE(0x0B,
                      ws_cull_keep_n | ws_explicit_depth_n | ws_explicit_vxrange_n | ws_explicit_range_n |
                          ws_auto_cull_on_cfg,
                      exec_set_less_imm_step<false>, ctx->gpr[f_rs(insn)] < f_simm(insn) ? 1u : 0u)
        RUN_IMMEDIATE(0x0C, 0, exec_logic_imm<0x0C>, ctx->gpr[f_rs(insn)] & f_imm(insn))
        RUN_IMMEDIATE(0x0D, g_pgxp_active, exec_logic_imm<0x0D>, ctx->gpr[f_rs(insn)] | f_imm(insn))
        RUN_IMMEDIATE(0x0E, 0, exec_logic_imm<0x0E>, ctx->gpr[f_rs(insn)] ^ f_imm(insn))
        RUN_IMMEDIATE(0x0F, g_pgxp_active | ws_signed_bound_count, exec_lui_step, f_imm(insn) << 16)
#undef RUN_IMMEDIATE
    case 0x28: return run_store<0x28, SwitchesOff>(st, ctx, pc, insn) ? kRunDone : kRunNotOwn;
    case 0x29: return run_store<0x29, SwitchesOff>(st, ctx, pc, insn) ? kRunDone : kRunNotOwn;
    case 0x2A: return run_store<0x2A, SwitchesOff>(st, ctx, pc, insn) ? kRunDone : kRunNotOwn;
    case 0x2B: return run_store<0x2B, SwitchesOff>(st, ctx, pc, insn) ? kRunDone : kRunNotOwn;
    case 0x2E: return run_store<0x2E, SwitchesOff>(st, ctx, pc, insn) ? kRunDone : kRunNotOwn;
    case 0x20: return run_load<0x20, SwitchesOff>(st, ctx, pc, insn) ? kRunDone : kRunNotOwn;
    case 0x21: return run_load<0x21, SwitchesOff>(st, ctx, pc, insn) ? kRunDone : kRunNotOwn;
    case 0x22: return run_load<0x22, SwitchesOff>(st, ctx, pc, insn) ? kRunDone : kRunNotOwn;
    case 0x23: return run_load<0x23, SwitchesOff>(st, ctx, pc, insn) ? kRunDone : kRunNotOwn;
    case 0x24: return run_load<0x24, SwitchesOff>(st, ctx, pc, insn) ? kRunDone : kRunNotOwn;
    case 0x25: return run_load<0x25, SwitchesOff>(st, ctx, pc, insn) ? kRunDone : kRunNotOwn;
    case 0x26: return run_load<0x26, SwitchesOff>(st, ctx, pc, insn) ? kRunDone : kRunNotOwn;
    default: return kRunNotOwn;
    }
}
#undef RUN_HOOKED

// decode_key's keys, those of the control transfers (JR, JALR, REGIMM, J,
// JAL and the branches) turned into kPrimary, a key no word has and whose
// case takes nothing: a transfer in a delay slot is the full slot path's.
constexpr std::array<uint8_t, 128> make_slot_keys()
{
    std::array<uint8_t, 128> keys{};
    for (uint32_t k = 0; k < 128; ++k) {
        const uint32_t word = k < kPrimary ? k : (k - kPrimary) << 26; // a word of key k
        keys[k] = static_cast<uint8_t>(is_control_transfer(word) ? kPrimary : k);
    }
    return keys;
}
constexpr std::array<uint8_t, 128> kSlotKeys = make_slot_keys();

// Whether the full step of insn, its fetch a hit, leaves the cache tags as
// they are: a load, or a store through the bus's own callbacks (those
// run_store takes directly), which reach RAM or a device and nothing that
// runs guest code or writes tags.
inline bool bus_access_only(const CPUState* ctx, uint32_t insn)
{
    switch (insn >> 26) {
    case 0x20: case 0x21: case 0x22: case 0x23: case 0x24: case 0x25: case 0x26: return true;
    case 0x28: return ctx->write8 == psx_write_byte;
    case 0x29: return ctx->write16 == g_psx_host_write16 && g_psx_host_write16 != nullptr;
    case 0x2B: return ctx->write32 == psx_write_word;
    default: return false;
    }
}

// Where a stretch of straight-on steps from pc ends: the first of the next
// page, the stop address when the stretch reaches it, the budget (at least
// one step).
inline uint32_t stretch_limit(uint32_t pc, uint32_t stop_pc, uint64_t max_steps)
{
    uint32_t limit = (pc | 0xFFFu) + 1;
    if (stop_pc - pc - 4 < limit - pc - 4 && ((stop_pc - pc) & 3) == 0) limit = stop_pc;
    if (max_steps < (limit - pc) / 4) limit = pc + 4 * static_cast<uint32_t>(max_steps > 0 ? max_steps : 1);
    return limit;
}

// A transfer to the physical address phys, in the leased page, after steps
// steps that the gate's lease lets the run make by itself, counted of them
// (and of the steps before, delay slots included) not added to
// g_dirty_ram_insns_run yet: the gate's effects made as the gate would make
// them (the interrupt check's quiet route, the step count recorded), true;
// they are counted when the run leaves its steps (RunState::count_leased),
// before anything that reads them runs. False, with nothing done, when the
// gate must see it: the latched check's address, a debugger poll, a batch
// the check would fold, or the check that polls on its cadence. (The gate
// landed any kernel load, and the run's own loads pend none.)
[[gnu::always_inline]] inline bool leased_transfer(RunState& st, uint64_t counted, uint32_t phys, uint64_t steps)
{
    if (steps >= st.lease_poll_) [[unlikely]] {
        // The poll falls on the steps that are a multiple of its cadence
        // from its base: past one not landed on, the bound moves to the next.
        const uint64_t ahead = (0 - (g_psx_gate_lease.poll_base + steps)) & g_psx_gate_lease.poll_mask;
        if (ahead == 0) return false;
        st.lease_poll_ = steps + ahead;
        st.lease_near_ = st.lease_poll_ < st.steps_far_ + 1 ? st.lease_poll_ : st.steps_far_ + 1;
    }
    if (phys == g_psx_gate_lease.latched || st.batch_ != 0 || st.lease_left_ == 0) return false;
    --st.lease_left_;
    st.leased_insns_ = counted;
    return true;
}

// Whether the call path of a JAL to target (call_path), its slot run, would
// do nothing but go on at the target, as a jump does: no compiled code to
// call (the loader's call path, inactive), and the target a decodable word
// of dirty RAM. Reads only.
[[gnu::always_inline]] inline bool call_goes_to_target(uint32_t target)
{
    if (g_ls_replay_active || g_precise_mode) return true;
    if (g_interp_links.call_native != overlay_loader_call_native || s_active) return false;
    const uint32_t phys = target & 0x1FFFFFFCu;
    return phys >= 0x10000u && phys < kPsxRamSize && dirty_ram_is_dirty(phys) &&
           dirty_ram_word_looks_decodable(fetch_word(phys));
}

// What a gated run ends with, and its gate: out of the run's locals, which
// have no register to spare for them.
struct GatedRun {
    PsxInterpRun out;
    PsxRunGate gate;
    void* arg;
};

// exec_run, exec_run_through and exec_run_gated. A run is made of stretches
// of straight-on steps; every step but the last of a stretch goes straight
// on, so the steps are counted by the distance covered. Through branches, a
// new stretch starts at the target where a new run would start, as long as
// the branch and its slot were the run's own and nothing ran out of line:
// the target is not the stop address, the budget is not spent, and the
// target lies outside the kernel areas (whose pages are the full step's).
// What the run knew of the marks holds only when the target lies in the
// stretch of marked words it learnt last. CacheOn: the cache model was on
// when the run started (see RunState::ready); a run that learns the tags
// also runs correctly with the model off. Gated: out is a GatedRun's, and
// the run hands each transfer it would go on through to the gate first.
// The gated runs have their own instance: the gate's call where the run
// goes on would cost the others registers they keep their clock in.
// SwitchesOff: the run goes on through transfers and its caller found every
// hook switch off (hooks_off); its own steps test none of them, and it ends
// after the first step at which it finds one on (in the gated runs' other
// instance, which the caller takes then, each step tests them).
// GCC would merge the cases' identical dispatch tails into one jump again,
// and its global common subexpression pass, which its manual advises
// against for computed gotos, leaves the cases' hot paths more to load
// (host instructions per guest instruction on the compute program, data
// apart: 52.7 with it, 51.8 without).
#if defined(__GNUC__) && !defined(__clang__)
#define RUN_KEEP_DISPATCH_TAILS [[gnu::optimize("no-crossjumping", "no-gcse")]]
#else
#define RUN_KEEP_DISPATCH_TAILS
#endif

template <bool CacheOn, bool Gated, bool SwitchesOff = false>
RUN_KEEP_DISPATCH_TAILS [[gnu::noinline]] uint32_t run_steps(CPUState* ctx, uint32_t start_pc, uint32_t stop_pc,
                                                             uint64_t max_steps, PsxInterpRun* out, bool through)
{
    RunState st;
    // The run's pc is the state's, for what a step runs out of line.
    uint32_t& pc = st.pc_;
    pc = start_pc;
    st.count_base_ = 0 - static_cast<uint64_t>(pc >> 2);
    // A leased transfer at or below this many steps leaves room for a whole
    // page's stretch (none when the budget is smaller: steps are at least 1).
    st.steps_far_ = max_steps >= 1024 ? max_steps - 1024 : 0;
    st.through_ = through || Gated;
    st.cache_run_ = CacheOn;
    st.stretch_end_ = stretch_limit(pc, stop_pc, max_steps);
    st.enter(pc);
    // The steps of the stretches before this one less the words before its
    // start, so that the steps up to pc, the current stretch's included, are
    // steps_base + pc / 4 + 1.
    uint64_t steps_base = 0 - static_cast<uint64_t>(pc >> 2);
    // next is pc + 4 on every straight step, so the hot path keeps pc alone
    // and writes next only where a step may go elsewhere (the full step) or
    // where the run leaves the threaded cases.
    uint32_t insn, next = 0, result = 0, target = 0;
    // A branch's or a call's delay slot is running through the cases (see
    // not_done).
    uint8_t& in_slot = st.in_slot_;
    uint32_t branch_insn = 0;
    bool tags_kept; // the full step was a bus access only
    out->gate = kPsxGateNone;
    RunOutcome own;

    // Threaded dispatch: every instruction's case ends in its own fetch and
    // jump to the next instruction's case, which the host predicts far
    // better than one shared jump. A constant table of code addresses.
    // Unoptimised builds, which would not reduce each copy to its case, take
    // every instruction through one case with the key found at run time; so
    // does the fuzz build (CORVALITH_INTERP_ONE_CASE), where the sanitizers'
    // code in 128 copies per instance made this file take most of the
    // build's time to compile.
#if defined(__OPTIMIZE__) && !defined(CORVALITH_INTERP_ONE_CASE)
    static const void* const kKeyLabels[128] = {
        &&key_0, &&key_1, &&key_2, &&key_3, &&key_4, &&key_5, &&key_6, &&key_7,
        &&key_8, &&key_9, &&key_10, &&key_11, &&key_12, &&key_13, &&key_14, &&key_15,
        &&key_16, &&key_17, &&key_18, &&key_19, &&key_20, &&key_21, &&key_22, &&key_23,
        &&key_24, &&key_25, &&key_26, &&key_27, &&key_28, &&key_29, &&key_30, &&key_31,
        &&key_32, &&key_33, &&key_34, &&key_35, &&key_36, &&key_37, &&key_38, &&key_39,
        &&key_40, &&key_41, &&key_42, &&key_43, &&key_44, &&key_45, &&key_46, &&key_47,
        &&key_48, &&key_49, &&key_50, &&key_51, &&key_52, &&key_53, &&key_54, &&key_55,
        &&key_56, &&key_57, &&key_58, &&key_59, &&key_60, &&key_61, &&key_62, &&key_63,
        &&key_64, &&key_65, &&key_66, &&key_67, &&key_68, &&key_69, &&key_70, &&key_71,
        &&key_72, &&key_73, &&key_74, &&key_75, &&key_76, &&key_77, &&key_78, &&key_79,
        &&key_80, &&key_81, &&key_82, &&key_83, &&key_84, &&key_85, &&key_86, &&key_87,
        &&key_88, &&key_89, &&key_90, &&key_91, &&key_92, &&key_93, &&key_94, &&key_95,
        &&key_96, &&key_97, &&key_98, &&key_99, &&key_100, &&key_101, &&key_102, &&key_103,
        &&key_104, &&key_105, &&key_106, &&key_107, &&key_108, &&key_109, &&key_110, &&key_111,
        &&key_112, &&key_113, &&key_114, &&key_115, &&key_116, &&key_117, &&key_118, &&key_119,
        &&key_120, &&key_121, &&key_122, &&key_123, &&key_124, &&key_125, &&key_126, &&key_127,
    };
    // A delay slot's word goes to the case of its key, a transfer's to
    // kPrimary's, which takes nothing (see kSlotKeys).
#define RUN_SLOT_KEY(k) (kSlotKeys[k] == (k) ? &&key_##k : &&key_64)
    static const void* const kSlotLabels[128] = {
        RUN_SLOT_KEY(0), RUN_SLOT_KEY(1), RUN_SLOT_KEY(2), RUN_SLOT_KEY(3), RUN_SLOT_KEY(4), RUN_SLOT_KEY(5),
        RUN_SLOT_KEY(6), RUN_SLOT_KEY(7), RUN_SLOT_KEY(8), RUN_SLOT_KEY(9), RUN_SLOT_KEY(10), RUN_SLOT_KEY(11),
        RUN_SLOT_KEY(12), RUN_SLOT_KEY(13), RUN_SLOT_KEY(14), RUN_SLOT_KEY(15), RUN_SLOT_KEY(16), RUN_SLOT_KEY(17),
        RUN_SLOT_KEY(18), RUN_SLOT_KEY(19), RUN_SLOT_KEY(20), RUN_SLOT_KEY(21), RUN_SLOT_KEY(22), RUN_SLOT_KEY(23),
        RUN_SLOT_KEY(24), RUN_SLOT_KEY(25), RUN_SLOT_KEY(26), RUN_SLOT_KEY(27), RUN_SLOT_KEY(28), RUN_SLOT_KEY(29),
        RUN_SLOT_KEY(30), RUN_SLOT_KEY(31), RUN_SLOT_KEY(32), RUN_SLOT_KEY(33), RUN_SLOT_KEY(34), RUN_SLOT_KEY(35),
        RUN_SLOT_KEY(36), RUN_SLOT_KEY(37), RUN_SLOT_KEY(38), RUN_SLOT_KEY(39), RUN_SLOT_KEY(40), RUN_SLOT_KEY(41),
        RUN_SLOT_KEY(42), RUN_SLOT_KEY(43), RUN_SLOT_KEY(44), RUN_SLOT_KEY(45), RUN_SLOT_KEY(46), RUN_SLOT_KEY(47),
        RUN_SLOT_KEY(48), RUN_SLOT_KEY(49), RUN_SLOT_KEY(50), RUN_SLOT_KEY(51), RUN_SLOT_KEY(52), RUN_SLOT_KEY(53),
        RUN_SLOT_KEY(54), RUN_SLOT_KEY(55), RUN_SLOT_KEY(56), RUN_SLOT_KEY(57), RUN_SLOT_KEY(58), RUN_SLOT_KEY(59),
        RUN_SLOT_KEY(60), RUN_SLOT_KEY(61), RUN_SLOT_KEY(62), RUN_SLOT_KEY(63), RUN_SLOT_KEY(64), RUN_SLOT_KEY(65),
        RUN_SLOT_KEY(66), RUN_SLOT_KEY(67), RUN_SLOT_KEY(68), RUN_SLOT_KEY(69), RUN_SLOT_KEY(70), RUN_SLOT_KEY(71),
        RUN_SLOT_KEY(72), RUN_SLOT_KEY(73), RUN_SLOT_KEY(74), RUN_SLOT_KEY(75), RUN_SLOT_KEY(76), RUN_SLOT_KEY(77),
        RUN_SLOT_KEY(78), RUN_SLOT_KEY(79), RUN_SLOT_KEY(80), RUN_SLOT_KEY(81), RUN_SLOT_KEY(82), RUN_SLOT_KEY(83),
        RUN_SLOT_KEY(84), RUN_SLOT_KEY(85), RUN_SLOT_KEY(86), RUN_SLOT_KEY(87), RUN_SLOT_KEY(88), RUN_SLOT_KEY(89),
        RUN_SLOT_KEY(90), RUN_SLOT_KEY(91), RUN_SLOT_KEY(92), RUN_SLOT_KEY(93), RUN_SLOT_KEY(94), RUN_SLOT_KEY(95),
        RUN_SLOT_KEY(96), RUN_SLOT_KEY(97), RUN_SLOT_KEY(98), RUN_SLOT_KEY(99), RUN_SLOT_KEY(100),
        RUN_SLOT_KEY(101), RUN_SLOT_KEY(102), RUN_SLOT_KEY(103), RUN_SLOT_KEY(104), RUN_SLOT_KEY(105),
        RUN_SLOT_KEY(106), RUN_SLOT_KEY(107), RUN_SLOT_KEY(108), RUN_SLOT_KEY(109), RUN_SLOT_KEY(110),
        RUN_SLOT_KEY(111), RUN_SLOT_KEY(112), RUN_SLOT_KEY(113), RUN_SLOT_KEY(114), RUN_SLOT_KEY(115),
        RUN_SLOT_KEY(116), RUN_SLOT_KEY(117), RUN_SLOT_KEY(118), RUN_SLOT_KEY(119), RUN_SLOT_KEY(120),
        RUN_SLOT_KEY(121), RUN_SLOT_KEY(122), RUN_SLOT_KEY(123), RUN_SLOT_KEY(124), RUN_SLOT_KEY(125),
        RUN_SLOT_KEY(126), RUN_SLOT_KEY(127),
    };
#undef RUN_SLOT_KEY
// decode_key as two jumps: the opcode's shift already tells SPECIAL apart,
// which spares the select of one key for both kinds.
#define RUN_KEY_DISPATCH(labels)                                                                               \
    do {                                                                                                       \
        const uintptr_t op_ = insn >> 26;                                                                      \
        if (op_ != 0) goto*((labels) + kPrimary)[op_];                                                         \
        goto*(labels)[insn & 63];                                                                              \
    } while (0)
#define RUN_SLOT_DISPATCH() RUN_KEY_DISPATCH(kSlotLabels)
#define RUN_DISPATCH() RUN_KEY_DISPATCH(kKeyLabels)
#else
#define RUN_DISPATCH() goto any_key
#define RUN_SLOT_DISPATCH()                                                                                    \
    do {                                                                                                       \
        if (kSlotKeys[decode_key(insn)] == kPrimary) goto slot_full;                                           \
        goto any_key;                                                                                          \
    } while (0)
#endif

    // Fetch the word at pc and go to its case, or to the full step when the
    // step's bookkeeping has work.
#define RUN_NEXT()                                                                                             \
    do {                                                                                                       \
        insn = st.fetch_in_stretch(pc);                                                                        \
        if (!st.template ready<CacheOn>(pc)) [[unlikely]] goto full_step;                                      \
        RUN_DISPATCH();                                                                                        \
    } while (0)

    RUN_NEXT();

    // One case per key. Every step but the last of a stretch goes straight
    // on, so the steps are counted by the distance covered. A next word below
    // fast_end_ is inside the stretch and ready; anything else (the
    // stretch's end, a word or tag to look up, something run out of line)
    // takes the way round through next_edge.
#define RUN_CASE(label, key)                                                                                   \
    label : own = run_own_step<Gated, SwitchesOff>(st, ctx, pc, insn, target, key);                            \
    if (went_on(own)) [[likely]] {                                                                             \
        pc += 4;                                                                                               \
        if (pc >= st.fast_end_) [[unlikely]] goto next_edge;                                                   \
        insn = st.fetch_in_stretch(pc);                                                                        \
        RUN_DISPATCH();                                                                                        \
    }                                                                                                          \
    if (own == kRunBranched) goto branched;                                                                    \
    if (own == kRunCalled) goto called;                                                                        \
    goto not_done;
#if defined(__OPTIMIZE__) && !defined(CORVALITH_INTERP_ONE_CASE)
#define RUN_KEY(k) RUN_CASE(key_##k, k)
    RUN_KEY(0) RUN_KEY(1) RUN_KEY(2) RUN_KEY(3) RUN_KEY(4) RUN_KEY(5) RUN_KEY(6) RUN_KEY(7)
    RUN_KEY(8) RUN_KEY(9) RUN_KEY(10) RUN_KEY(11) RUN_KEY(12) RUN_KEY(13) RUN_KEY(14) RUN_KEY(15)
    RUN_KEY(16) RUN_KEY(17) RUN_KEY(18) RUN_KEY(19) RUN_KEY(20) RUN_KEY(21) RUN_KEY(22) RUN_KEY(23)
    RUN_KEY(24) RUN_KEY(25) RUN_KEY(26) RUN_KEY(27) RUN_KEY(28) RUN_KEY(29) RUN_KEY(30) RUN_KEY(31)
    RUN_KEY(32) RUN_KEY(33) RUN_KEY(34) RUN_KEY(35) RUN_KEY(36) RUN_KEY(37) RUN_KEY(38) RUN_KEY(39)
    RUN_KEY(40) RUN_KEY(41) RUN_KEY(42) RUN_KEY(43) RUN_KEY(44) RUN_KEY(45) RUN_KEY(46) RUN_KEY(47)
    RUN_KEY(48) RUN_KEY(49) RUN_KEY(50) RUN_KEY(51) RUN_KEY(52) RUN_KEY(53) RUN_KEY(54) RUN_KEY(55)
    RUN_KEY(56) RUN_KEY(57) RUN_KEY(58) RUN_KEY(59) RUN_KEY(60) RUN_KEY(61) RUN_KEY(62) RUN_KEY(63)
    RUN_KEY(64) RUN_KEY(65) RUN_KEY(66) RUN_KEY(67) RUN_KEY(68) RUN_KEY(69) RUN_KEY(70) RUN_KEY(71)
    RUN_KEY(72) RUN_KEY(73) RUN_KEY(74) RUN_KEY(75) RUN_KEY(76) RUN_KEY(77) RUN_KEY(78) RUN_KEY(79)
    RUN_KEY(80) RUN_KEY(81) RUN_KEY(82) RUN_KEY(83) RUN_KEY(84) RUN_KEY(85) RUN_KEY(86) RUN_KEY(87)
    RUN_KEY(88) RUN_KEY(89) RUN_KEY(90) RUN_KEY(91) RUN_KEY(92) RUN_KEY(93) RUN_KEY(94) RUN_KEY(95)
    RUN_KEY(96) RUN_KEY(97) RUN_KEY(98) RUN_KEY(99) RUN_KEY(100) RUN_KEY(101) RUN_KEY(102) RUN_KEY(103)
    RUN_KEY(104) RUN_KEY(105) RUN_KEY(106) RUN_KEY(107) RUN_KEY(108) RUN_KEY(109) RUN_KEY(110) RUN_KEY(111)
    RUN_KEY(112) RUN_KEY(113) RUN_KEY(114) RUN_KEY(115) RUN_KEY(116) RUN_KEY(117) RUN_KEY(118) RUN_KEY(119)
    RUN_KEY(120) RUN_KEY(121) RUN_KEY(122) RUN_KEY(123) RUN_KEY(124) RUN_KEY(125) RUN_KEY(126) RUN_KEY(127)
#undef RUN_KEY
#else
    RUN_CASE(any_key, decode_key(insn))
#endif
#undef RUN_CASE

next_edge: // pc is the word after the step just made
    if (in_slot) goto slot_done;
    next = pc;
    pc -= 4;
    result = 0;
    if (next == st.stretch_end_) {
        st.step_done_here(pc);
        goto finish;
    }
    if (st.serviced_) [[unlikely]] {
        st.refresh_conditions(next);
        if (SwitchesOff && !st.switches_off_) { // a run made for the switches off ends at the first found on
            st.step_done_here(pc);
            goto finish;
        }
    }
    pc = next;
    RUN_NEXT();

not_done:
    if (in_slot) goto slot_full; // the slot's word is not one of the run's own: nothing ran
    next = pc + 4;
    if (own == kRunLeft) [[unlikely]] {
        result = 1;
        if (g_unsupported_seen) goto finish;
        st.step_done_here(pc);
        goto finish;
    }
    // Not one of the run's own: its word was ready, so the full step's
    // bookkeeping has nothing to do.
    tags_kept = bus_access_only(ctx, insn);
    goto full_step_taken;

called: // a call made its own step: its slot is a call's (kBranchSlot added below)
    in_slot = RunState::kCallSlot & ~RunState::kBranchSlot;
branched: // a branch or jump made its own step (never in a slot)
    // The delay slot goes through the cases like any word when it is one of
    // the run's own and nothing ran out of line during the branch's step; its
    // case ends at next_edge (fast_end_ 0), which brings it to slot_done.
    // Else the full slot path takes it, which also refuses a transfer.
    branch_insn = insn;
    pc += 4;
    if (!st.serviced_) {
        insn = st.fetch(pc);
        if (st.template ready<CacheOn>(pc)) {
            in_slot |= RunState::kBranchSlot;
            st.fast_end_ = 0;
            RUN_SLOT_DISPATCH();
        }
    }
    goto slot_full;

slot_done: { // pc is the word after the slot
    // The slot ran as one of the run's own: the branch counts after it, as
    // the full step counts a slot inside its branch's.
    // (A run that ends here reports the branch: slot_end.)
    const bool call = in_slot == RunState::kCallSlot;
    in_slot = 0;
    pc -= 8;
    if (st.mark_from_ != ~0u) [[unlikely]] {
        st.marks_up_to(pc + 8); // through the slot; the target starts anew (keep_marks_for)
        st.mark_from_ = ~0u;
    }
    uint64_t counted = st.count_base_ + (pc >> 2) + 2; // not counted yet, the branch and its slot included
    const uint64_t steps = steps_base + (pc >> 2) + 1;
    if (Gated && call && !call_goes_to_target(target)) [[unlikely]] {
        // A call whose path has more to do takes it as the call's full step
        // would after the slot, which counts before it; the call counts after.
        st.count_base_ = counted - 1 - (pc >> 2);
        insn = branch_insn;
        next = pc + 4;
        st.out_of_line_any([&] {
            uint32_t code = 0;
            result = call_path(ctx, pc, target, true, true, &next, &code);
        });
        st.count_base_ += 1;
        goto finish;
    }
    if (Gated) {
        // The short road of a leased transfer: with the stop address in
        // another page and the budget a page away, the target is not the stop
        // address and the new stretch ends at its page's end. Below
        // lease_near_ the transfer is neither the debugger's poll nor past
        // steps_far_; at or past it the road below asks leased_transfer,
        // which moves the bound.
        // A target in the stretch the road set last goes on in that stretch;
        // in a cached run ready_end_ is marked_end_, so a target among the
        // words learnt last is ready.
        const uint32_t phys = target & 0x1FFFFFFFu;
        const uint32_t end = (target | 0xFFFu) + 1;
        const bool lease_ok = steps < st.lease_near_ && phys != g_psx_gate_lease.latched && st.batch_ == 0 &&
                              st.lease_left_ != 0;
        if (end == st.lease_end_ && lease_ok) [[likely]] {
            --st.lease_left_;
            st.leased_insns_ = counted;
            steps_base = steps - (target >> 2);
            st.count_base_ = counted - (target >> 2);
            pc = target;
            if (CacheOn && target >= st.marked_from_ && target < st.marked_end_) [[likely]] {
                if (st.marking_) st.start_marking(target);
                st.fast_end_ = st.ready_end_ < end ? st.ready_end_ : end;
                insn = st.fetch_in_stretch(pc);
                RUN_DISPATCH();
            }
            st.keep_marks_for(target);
            st.fast_end_ = st.ready_end_ < end ? st.ready_end_ : end;
            RUN_NEXT();
        }
        if ((phys >> 12) == st.lease_page_ && lease_ok) [[likely]] {
            --st.lease_left_;
            st.leased_insns_ = counted;
            st.keep_marks_for(target);
            steps_base = steps - (target >> 2);
            st.count_base_ = counted - (target >> 2);
            pc = target;
            st.set_stretch_end(end);
            st.lease_end_ = end;
            RUN_NEXT();
        }
    }
    // Mostly the new stretch ends at the target page's end: the stop
    // address lies in another page and the budget reaches past it.
    if (!Gated && through && !st.serviced_ && ((stop_pc ^ target) & ~0xFFFu) != 0 &&
        steps + 1024 <= max_steps && (target & 0x1FFF0000u) != 0 &&
        (target & 0x1FF80000u) != 0x1FC00000u) [[likely]] {
        st.keep_marks_for(target);
        steps_base = steps - (target >> 2);
        st.count_base_ = counted - (target >> 2);
        pc = target;
        st.set_stretch_end((pc | 0xFFFu) + 1);
        RUN_NEXT();
    }
    if (!Gated && through && !st.serviced_ && target != stop_pc && steps < max_steps &&
        (target & 0x1FFF0000u) != 0 && (target & 0x1FF80000u) != 0x1FC00000u) {
        st.keep_marks_for(target);
        steps_base = steps - (target >> 2);
        st.count_base_ = counted - (target >> 2);
        pc = target;
        st.set_stretch_end(stretch_limit(pc, stop_pc, max_steps - steps));
        RUN_NEXT();
    }
    if (Gated && target != stop_pc && steps < max_steps) {
        // A transfer the gate leased runs nothing: what the run knows of the
        // clock, the interlock bytes and the shadow stands. Its targets lie
        // in a page of RAM the gate let the run go on in, outside the
        // kernel areas.
        const uint32_t phys = target & 0x1FFFFFFFu;
        bool go_on = st.lease_ && (phys >> 12) == g_psx_gate_lease.page && leased_transfer(st, counted, phys, steps);
        if (!go_on && !st.serviced_ && (target & 0x1FFF0000u) != 0 && (target & 0x1FF80000u) != 0x1FC00000u) {
            // The caller's work at the transfer, with the machine as a run
            // ending here leaves it.
            st.count_base_ = counted - (pc >> 2);
            st.leave(pc);
            counted = 0;
            ctx->pc = target;
            const GatedRun* gated = reinterpret_cast<const GatedRun*>(out);
            const uint32_t verdict = gated->gate(gated->arg, ctx, target, steps);
            st.lease_ = verdict == kPsxGateGoOnLeased;
            if (st.lease_) st.lease_granted();
            st.lease_page_ = st.lease_ && ((stop_pc & 0x1FFFFFFFu) >> 12) != g_psx_gate_lease.page
                                 ? g_psx_gate_lease.page
                                 : ~0u;
            if (verdict == kPsxGateGoOnUntouched || verdict == kPsxGateGoOnLeased) [[likely]] {
                st.after_untouched_gate();
            } else if (verdict == kPsxGateGoOn) {
                st.after_gate();
            } else {
                out->gate = verdict;
                st.load_clock();
                goto slot_end;
            }
            go_on = true;
        }
        if (go_on) {
            // The gate's work may have cleared marks too.
            if (st.marks_cleared_ != g_dirty_ram_exec_marks_cleared) st.forget_marks();
            st.keep_marks_for(target);
            steps_base = steps - (target >> 2);
            st.count_base_ = counted - (target >> 2);
            pc = target;
            st.set_stretch_end(((stop_pc ^ target) & ~0xFFFu) != 0 && steps + 1024 <= max_steps
                                   ? (pc | 0xFFFu) + 1
                                   : stretch_limit(pc, stop_pc, max_steps - steps));
            RUN_NEXT();
        }
    }
    st.count_base_ = counted - (pc >> 2);
    ctx->pc = target;
slot_end:
    insn = branch_insn;
    next = pc + 4;
    result = 1;
    goto finish;
}

slot_full: { // pc is the slot's
    in_slot = 0;
    pc -= 4;
    insn = branch_insn;
    next = pc + 4;
    result = 1;
    st.marks_up_to(pc + 4); // through the branch: the slot's full step marks the slot
    st.mark_from_ = ~0u;
    bool faulted = false;
    const bool call = Gated && (insn >> 26) == 0x03;
    st.out_of_line_any([&] {
        faulted = run_delay_slot(ctx, pc);
        if (faulted) return;
        if (!call) {
            ctx->pc = target;
            return;
        }
        uint32_t code = 0;
        result = call_path(ctx, pc, target, true, true, &next, &code);
    });
    if (g_unsupported_seen) [[unlikely]] goto finish;
    st.count_base_ += 1; // the branch
    goto finish;
}

full_step:
    tags_kept = false;
full_step_taken: {
    st.leave(pc);
    uint32_t step_next;
    result = exec_one_fetched(ctx, pc, insn, &step_next);
    next = step_next;
    st.enter(pc, tags_kept);
    if (g_unsupported_seen) [[unlikely]] goto finish;
    // Straight on after a full step: to the next word only, and not after
    // COP0 (an MTC0 may make an interrupt deliverable). The step counts by
    // the move to the next word, or where the run ends.
    if ((result | (next ^ (pc + 4))) != 0 || next == st.stretch_end_ || (insn >> 26) == 0x10 ||
        (SwitchesOff && !st.switches_off_)) {
        st.count_base_ += 1;
        goto finish;
    }
    pc = next;
    RUN_NEXT();
}
#undef RUN_NEXT
#undef RUN_DISPATCH
#undef RUN_SLOT_DISPATCH
#if defined(__OPTIMIZE__) && !defined(CORVALITH_INTERP_ONE_CASE)
#undef RUN_KEY_DISPATCH
#endif

finish:
    st.leave(pc);
    out->steps = steps_base + (pc >> 2) + 1;
    out->pc = pc;
    out->insn = insn;
    out->next = next;
    return result;
}

} // namespace
} // namespace psx_interp
