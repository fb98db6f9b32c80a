// The rollback engine's shared state: the binding the session start hands
// over (a file static here, reached through rb_binding()), every engine
// static with its reset, the helpers all engine files use (session tick,
// clock, the raw sends of the rollback frames, the ring and switch readers),
// the episode record's seal table with the onet episode functions, and the
// export of this peer's sealed rows. The phase machine itself lives in the
// other rollback_*.cpp files.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/onet/onet.h"
#include "runtime/core/env_switch.h"
#include "state/rollback/rollback_engine.h"

namespace state_rollback {

// The list is expanded twice: here into definitions and in reset_engine_statics into assignments
// of the same init values. A static added to the list therefore gets its reset with it, while the
// arrays below stand outside the list and have to be reset by hand.
#define RB_DEFINE_STATIC(type, name, init) type name = init;
RB_ENGINE_STATICS(RB_DEFINE_STATIC)
#undef RB_DEFINE_STATIC

RbStashedSealRows g_stash_seal_rows[kRbStashedSealEntries];
RbMediaCrc g_media_crc[kRbMediaCrcEntries];
uint32_t g_aborted_epochs[kRbAbortedEpochs];
uint32_t g_rb_rtt_samples[kRbRttSamples];

} // namespace state_rollback

using namespace state_rollback;

namespace {

// The binding, under its own name: the GPU front end's backend pointer is g_b.
RbBinding s_rb_binding;
uint8_t s_rb_bound = 0; // bit 0: the binding is valid

constexpr uint32_t kOnetRunning = 3;
constexpr uint32_t kPhaseExtendRefused = 0xC1; // Live, 6 and 7 cannot extend

// The running session to send rollback frames through, else null.
ONetSession* running_session(void)
{
    ONetSession* s = rb_session();
    return s && s->state == kOnetRunning ? s : nullptr;
}

// An encoder result of zero or less means there is no frame, so nothing goes out.
void send_frame(ONetSession* s, const uint8_t* frame, int32_t length)
{
    if (length > 0) onet_transport_send(&s->transport, frame, size_t(length));
}

// Slots a loop of the episode covers: min(slot_count, 8), all 8 outside 1..8.
uint32_t episode_slots(const ONetRbEpisode* ep)
{
    // A count of 2 gives 2 slots; 0 or 9 gives 8.
    return (ep->slot_count < 1 || ep->slot_count > int32_t(kRbSlots)) ? kRbSlots : uint32_t(ep->slot_count);
}

// Zero rows without a table, so callers that size their loops with this never touch a null
// seal_rows. The second cap matters because a row's index is also its bit number in the 64-bit
// sealed_mask.
uint32_t table_rows(const ONetRbEpisode* ep)
{
    return ep->seal_rows ? std::min(ep->row_capacity, uint32_t(kRbSealRowsMax)) : 0;
}

// Seals table row r (tick seal_base + r) for all eight slots: this peer's
// row whenever it is known, another slot's only once it is confirmed.
void seal_row(ONetRbEpisode* ep, uint32_t r, uint32_t tick)
{
    // The table is laid out by row and then by slot, so slot 3 of row 2 is entry 2 * kRbSlots + 3.
    // Mask bits are only set here, never cleared; onet_rb_begin_episode zeroes them for a new
    // episode.
    for (uint32_t s = 0; s < kRbSlots; ++s) {
        RbInputRow& row = ep->seal_rows[r * kRbSlots + s];
        RbInputRow fetched{};
        fetched.tick = tick;
        const bool got = ep->fetch_row && ep->fetch_row(ep->fetch_user, s, tick, &fetched);
        // Cleared before the fetch result is looked at, so a slot that has no input, or only a
        // guess for a remote peer, ends as an invalid row that still carries its tick.
        row = RbInputRow{};
        row.tick = tick;
        if (!got) continue;
        fetched.tick = tick;
        if (s == ep->local_slot) {
            // The local row is stored even when it is predicted, and gets no mask bit: the
            // completeness test skips the local slot.
            row = fetched;
        } else if (fetched.valid && !fetched.predicted) {
            row = fetched;
            ep->sealed_mask[s] |= uint64_t(1) << r;
        }
    }
}

// The range test must come before the shift, as a negative or large phase may not be used as a
// shift count. For phase 6, 0xC1 >> 6 is 3 with its low bit set, so it is refused; for phase 5 the
// shift gives 6, low bit clear, so it may extend.
bool extend_refused(const ONetRbEpisode* ep)
{
    return !ep->sealed || ep->phase < 0 || ep->phase > 7 || ((kPhaseExtendRefused >> ep->phase) & 1u) != 0;
}

} // namespace

// ---- reset, binding and helpers ----

namespace {

// Every engine static back to its value at start (the pin's image is the
// caller's to free first).
void reset_engine_statics(void)
{
#define RB_RESET_STATIC(type, name, init) name = init;
    RB_ENGINE_STATICS(RB_RESET_STATIC)
#undef RB_RESET_STATIC
    std::memset(g_stash_seal_rows, 0, sizeof g_stash_seal_rows);
    std::memset(g_media_crc, 0, sizeof g_media_crc);
    // Not zeroed like the other arrays: the mark of an empty entry is kRbNoTick, which
    // rb_epoch_aborted refuses to match.
    for (uint32_t& e : g_aborted_epochs) e = kRbNoTick;
    std::memset(g_rb_rtt_samples, 0, sizeof g_rb_rtt_samples);
}

} // namespace

void state_rollback::rollback_reset(void)
{
    // The pin has to be freed while g_pin_data still points to it, since the reset below
    // overwrites the pointer. It is freed directly rather than given to the spares, as those are
    // released next. The snapshot ring and the episode record are not freed here.
    std::free(g_pin_data);
    rbe_image_spares_release();
    reset_engine_statics();
    s_rb_binding = RbBinding{};
    s_rb_bound = 0;
}

// Restarts the engine inside the same session. The binding stays, and the ring, the episode
// record, the epoch counter and the aborted list are carried across the reset in locals; the other
// engine statics go back to their start values.
void state_rollback::rollback_restart_after_load(void)
{
    RbeSnapRing* ring = g_snaps;
    ONetRbEpisode* ep = g_rb;
    const uint32_t epoch = g_epoch;
    if (ring && ring->entries) {
        for (uint32_t i = 0; i < ring->capacity; ++i) {
            RbeSnapEntry& e = ring->entries[i];
            if (!e.valid) continue;
            // The image is handed over before the entry is cleared, because clearing the entry
            // drops its pointer and size.
            rbe_image_spare_give(e.data, e.size);
            e = RbeSnapEntry{};
        }
        ring->count = 0;
        ring->cursor = 0;
    }
    rbe_image_spare_give(g_pin_data, g_pin_size);
    // Epochs count on, and the episodes of the run before stay over: a
    // message still on its way from before the load must not open one.
    uint32_t aborted[kRbAbortedEpochs];
    std::memcpy(aborted, g_aborted_epochs, sizeof aborted);
    const uint32_t aborted_next = g_aborted_epoch_next;
    // Both epochs are read before the reset, which wipes the episode pointer and the stash flags
    // they are derived from.
    const uint32_t open_epoch = rb_episode_open() ? g_rb->epoch : kRbNoTick;
    const uint32_t stashed_epoch = g_stash_begin_valid ? g_stash_begin_epoch : kRbNoTick;
    reset_engine_statics();
    g_snaps = ring;
    g_rb = ep;
    g_epoch = epoch;
    std::memcpy(g_aborted_epochs, aborted, sizeof aborted);
    g_aborted_epoch_next = aborted_next;
    // Noted only after the saved list is back in place; done earlier, the memcpy above would
    // overwrite the new entries.
    if (open_epoch != kRbNoTick) rb_note_aborted_epoch(open_epoch);
    if (stashed_epoch != kRbNoTick) rb_note_aborted_epoch(stashed_epoch);
    if (ep) {
        rb_reset_episode_record(ep);
        // rb_reset_episode_record leaves this field alone, so it is cleared separately. At 0,
        // onet_rb_begin_episode judges a light episode by its span until something is resolved
        // again.
        ep->resolved_through = 0;
    }
}

// The published round trip is the minimum over the ring of recent samples, not an average. Samples
// of 40, 25 and 60 give 25, and the value can rise again only when the 25 is overwritten.
void state_rollback::rb_note_rtt_sample(uint32_t ms)
{
    ms = std::max(ms, 1u); // 0 marks an empty sample
    g_rb_rtt_samples[g_rb_rtt_sample_next % kRbRttSamples] = ms;
    g_rb_rtt_sample_next = (g_rb_rtt_sample_next + 1) % kRbRttSamples;
    uint32_t quickest = ms;
    for (uint32_t s : g_rb_rtt_samples)
        if (s != 0) quickest = std::min(quickest, s);
    g_rb_rtt_ms = quickest;
}

void state_rollback::rb_note_aborted_epoch(uint32_t epoch)
{
    // Stashes are dropped even when the epoch is on the list already, as one may have been stored
    // since. The duplicate test then keeps a repeated abort from using up a second entry and
    // pushing out an older epoch.
    rb_drop_stashes_of_epoch(epoch);
    if (rb_epoch_aborted(epoch)) return;
    g_aborted_epochs[g_aborted_epoch_next % kRbAbortedEpochs] = epoch;
    g_aborted_epoch_next = (g_aborted_epoch_next + 1) % kRbAbortedEpochs;
}

bool state_rollback::rb_epoch_aborted(uint32_t epoch)
{
    for (uint32_t e : g_aborted_epochs)
        if (e == epoch && e != kRbNoTick) return true;
    return false;
}

void state_rollback::rb_drop_stashes_of_epoch(uint32_t epoch)
{
    if (g_stash_begin_valid && g_stash_begin_epoch == epoch) g_stash_begin_valid = g_stash_begin_logged = 0;
    if (g_stash_bl_valid && g_stash_bl_epoch == epoch) g_stash_bl_valid = 0;
    for (RbStashedSealRows& e : g_stash_seal_rows)
        if (e.valid && e.epoch == epoch) e = RbStashedSealRows{};
}

const RbBinding* state_rollback::rb_binding(void)
{
    // A missing session_ref counts as unbound, which is why rb_session can dereference it without
    // a test. The other references may be null in a valid binding, and their readers check them.
    return (s_rb_bound & 1u) && s_rb_binding.session_ref ? &s_rb_binding : nullptr;
}

// The binding holds the address of the session pointer and it is read on each call, so a change of
// the pointer is seen at once. The result can be null although a binding exists.
ONetSession* state_rollback::rb_session(void)
{
    const RbBinding* b = rb_binding();
    return b ? *b->session_ref : nullptr;
}

CPUState* state_rollback::rb_cpu(void)
{
    const RbBinding* b = rb_binding();
    return b && b->cpu_ref ? *b->cpu_ref : nullptr;
}

RbeHashConfirm* state_rollback::rb_hc(void)
{
    const RbBinding* b = rb_binding();
    return b ? b->hc_ref : nullptr;
}

// Returns 0 both for slot 0 and for no slot at all; callers that must tell these apart ask
// rb_has_local_slot.
uint32_t state_rollback::rb_local_slot(void)
{
    const RbBinding* b = rb_binding();
    return b && b->local_slot_ref ? *b->local_slot_ref : 0;
}

int state_rollback::rb_has_local_slot(void)
{
    const RbBinding* b = rb_binding();
    return b && b->local_slot_ref ? 1 : 0;
}

// The snapshot ring is not part of this test, so code that uses g_snaps after it still has to
// check that pointer.
int state_rollback::rb_engine_ready(void)
{
    return rb_session() && g_rb ? 1 : 0;
}

uint32_t state_rollback::rb_sim_tick(void)
{
    const ONetSession* s = rb_session();
    return s ? s->current_frame : 0;
}

void state_rollback::rb_set_sim_tick(uint32_t tick)
{
    ONetSession* s = rb_session();
    if (!s) return;
    s->current_frame = tick;
    // A pending delay change takes effect on the first tick at or past its frame, so a jump over
    // that frame applies it too. Setting the tick back later does not undo it.
    if (s->delay_change_pending && tick >= s->pending_delay_frame) {
        s->delay = s->input_delay = s->pending_delay;
        s->delay_change_pending = 0;
    }
}

uint64_t state_rollback::rb_now_ms(void)
{
    const double ms = g_state_services.mono_ms();
    const uint64_t now = ms > 0 ? uint64_t(ms) : 0;
    return now ? now : 1;
}

int state_rollback::rb_episode_open(void)
{
    return g_rb && g_rb->phase != kRbPhaseLive ? 1 : 0;
}

int state_rollback::rb_phase(void)
{
    return g_rb ? g_rb->phase : kRbPhaseLive;
}

// The outputs are written only when 1 is returned, so they may not be read after a 0.
int state_rollback::rb_image_ids(uint32_t* bios_checksum, uint32_t* entry_pc)
{
    const RbBinding* b = rb_binding();
    if (!b || !b->bios_checksum_ref || !b->entry_pc_ref) return 0;
    *bios_checksum = *b->bios_checksum_ref;
    *entry_pc = *b->entry_pc_ref;
    return 1;
}

// Like the other raw sends, this drops the frame silently when no session is running; there is no
// retry, so a caller that needs the frame to arrive has to send it repeatedly.
void state_rollback::rb_send_sync_raw(uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t target,
                                      uint8_t edge_slot, uint8_t kind, uint8_t flags)
{
    ONetSession* s = running_session();
    if (!s) return;
    uint8_t frame[kONetMaxDatagram];
    send_frame(s, frame,
               onet_proto_encode_rb_sync(frame, sizeof frame, s->magic, s->session_word, s->local_slot, epoch, mismatch,
                                         load, target, edge_slot, kind, flags));
}

void state_rollback::rb_send_baseline(uint32_t epoch, uint32_t load, uint32_t core, uint32_t ready, uint32_t av,
                                      uint32_t aux)
{
    ONetSession* s = running_session();
    if (!s) return;
    uint8_t frame[kONetMaxDatagram];
    send_frame(s, frame,
               onet_proto_encode_rb_baseline(frame, sizeof frame, s->magic, s->session_word, s->local_slot, epoch, load,
                                             core, ready, av, aux));
}

void state_rollback::rb_send_post(uint32_t epoch, uint32_t tip, uint32_t core, uint32_t av)
{
    ONetSession* s = running_session();
    if (!s) return;
    uint8_t frame[kONetMaxDatagram];
    send_frame(s, frame,
               onet_proto_encode_rb_post(frame, sizeof frame, s->magic, s->session_word, s->local_slot, epoch, tip, core,
                                         av, 1));
}

void state_rollback::rb_send_resolved(uint32_t tick)
{
    ONetSession* s = running_session();
    if (!s) return;
    uint8_t frame[kONetMaxDatagram];
    send_frame(s, frame,
               onet_proto_encode_rb_resolved(frame, sizeof frame, s->magic, s->session_word, s->local_slot, tick));
}

int32_t state_rollback::rb_slot_count(int32_t fallback)
{
    const RbBinding* b = rb_binding();
    return b && b->slot_count_ref && *b->slot_count_ref >= 1 ? *b->slot_count_ref : fallback;
}

bool state_rollback::rb_slot_in_mask(const ONetSession* s, uint32_t slot)
{
    if (!s || slot >= s->slot_count) return false;
    // A mask of 0 admits every slot below slot_count. Slots from 32 up have no bit and count as
    // present; testing that first also keeps the shift within the width of the mask.
    return s->slot_mask == 0 || slot >= 32 || ((s->slot_mask >> slot) & 1u) != 0;
}

// A value outside lo..hi yields the default rather than the nearer bound: with 1..10 and a default
// of 4, the text "12" gives 4. Text after the number is ignored.
uint32_t state_rollback::rb_env_u32(const char* name, uint32_t lo, uint32_t hi, uint32_t dflt)
{
    const char* text = psx_env_text(name);
    unsigned v = 0;
    if (!text || std::sscanf(text, "%u", &v) != 1 || v < lo || v > hi) return dflt;
    return v;
}

// Scans every entry, as no order of the ring is assumed. Both bounds are inclusive, and a step
// above 1 admits only its multiples: with ticks 30, 44 and 48, the range 0..47 gives 44 at step 1
// and 30 at step 10. *out is left as it was when nothing fits.
bool state_rollback::rb_ring_highest(uint32_t lo, uint32_t hi, uint32_t step, uint32_t* out)
{
    if (!g_snaps || !g_snaps->entries || lo > hi) return false;
    bool found = false;
    for (uint32_t i = 0; i < g_snaps->capacity; ++i) {
        const RbeSnapEntry& e = g_snaps->entries[i];
        if (!e.valid || e.tick < lo || e.tick > hi || (step > 1 && e.tick % step != 0)) continue;
        if (!found || e.tick > *out) *out = e.tick;
        found = true;
    }
    return found;
}

// Remembers only the latest value, so the sequence 5, 5, 6, 5 returns true, false, true, true,
// provided the key did not start at 5.
bool state_rollback::rb_once(uint32_t& key, uint32_t value)
{
    if (key == value) return false;
    key = value;
    return true;
}

// Leaves the table's rows, its capacity, the fetch callback, resolved_through and the hold
// settings in place. Clearing sealed is what makes the old rows count as absent. An edge slot of
// -1 means none.
void state_rollback::rb_reset_episode_record(ONetRbEpisode* ep)
{
    if (!ep) return;
    ep->phase = kRbPhaseLive;
    ep->epoch = ep->mismatch = ep->load = ep->target = 0;
    ep->edge_slot = -1;
    ep->initiator = ep->follower = ep->flags = 0;
    ep->sealed_count = 0;
    ep->seal_base = 0;
    ep->sealed = 0;
    std::memset(ep->sealed_mask, 0, sizeof ep->sealed_mask);
}

// Forgets this peer's POST, the other's and the start of the verify wait together. A caller that
// still needs one of them must copy it first, as enter_tip_hold does.
void state_rollback::rb_clear_post_state(void)
{
    g_local_post_sent = 0;
    g_peer_post_ok = 0;
    g_peer_post_digest = g_peer_post_av = 0;
    g_post_target = 0;
    g_post_rexmit_logged = 0;
    g_verify_wait_ms = 0;
    g_post_digest = g_post_av = 0;
}

void state_rollback::rb_restart_cushion_rebuild(void)
{
    g_ts_pegged_streak = 0;
    // The start time is set only when no rebuild is under way, so repeated calls do not push it
    // forward; the streak restarts on each call.
    if (!g_cushion_rebuild) g_cushion_rebuild_since_ms = rb_now_ms();
    g_cushion_rebuild = 1;
}

// ---- this peer's sealed rows on the wire ----

void state_rollback::export_local_seals(void)
{
    ONetSession* s = rb_session();
    ONetRbEpisode* ep = g_rb;
    if (!s || !ep) return;
    const uint32_t slot = rb_local_slot();
    if (slot >= kRbSlots) return;
    uint32_t exported = 0, valid = 0;
    // Sends the rows in pieces of at most kONetMaxSealRows. If a frame took 16 rows, 40 sealed
    // rows would go as 16, 16 and 8 with first at 0, 16 and 32. Each frame carries the epoch, the
    // seal base, the target and its own first row, so it can be placed without the others.
    for (uint32_t first = 0; ep->sealed && first < ep->sealed_count;) {
        const uint32_t n = std::min<uint32_t>(ep->sealed_count - first, kONetMaxSealRows);
        uint8_t wire[kONetMaxSealRows][8] = {};
        for (uint32_t i = 0; i < n; ++i) {
            const RbInputRow& row = ep->seal_rows[(first + i) * kRbSlots + slot];
            // Buttons go low byte first. The eighth byte is not written and stays 0 from the
            // initializer.
            wire[i][0] = uint8_t(row.buttons);
            wire[i][1] = uint8_t(row.buttons >> 8);
            wire[i][2] = uint8_t(row.axis_x);
            wire[i][3] = uint8_t(row.axis_y);
            wire[i][4] = row.analog ? 1 : 0;
            wire[i][5] = row.predicted;
            wire[i][6] = row.valid;
            if (row.valid) ++valid;
        }
        if (s->state == kOnetRunning) {
            uint8_t frame[kONetMaxDatagram];
            const int32_t len = onet_proto_encode_rb_seal_rows(frame, sizeof frame, s->magic, s->session_word,
                                                               s->local_slot, ep->epoch, ep->seal_base, ep->target,
                                                               uint8_t(slot), first, &wire[0][0], uint16_t(n));
            if (len > 0) onet_transport_send(&s->transport, frame, size_t(len));
        }
        exported += n;
        first += n;
        if (n < kONetMaxSealRows) break;
    }
    if (exported && !g_seal_export_logged) {
        g_seal_export_logged = 1;
        std::fprintf(stderr, "corvalith: rb seal export slot=%d rows=%u valid=%u span=%u\n", int(slot), exported, valid,
                     ep->sealed_count);
    }
}

extern "C" {

// ---- hash-confirm window ----

void rbe_hc_reset(RbeHashConfirm* hc, uint32_t confirmed_through)
{
    // Starts the window over: earlier contents are lost, and it is active with the given tick as
    // its only confirmed point.
    if (!hc) return;
    std::memset(hc, 0, sizeof *hc);
    hc->confirmed_through = confirmed_through;
    hc->active = 1;
}

// ---- binding ----

void psx_netplay_rb_bind(const RbBinding* binding, RbeSnapRing* ring, ONetRbEpisode* episode)
{
    if (!binding) return;
    if (!(s_rb_bound & 1u)) {
        // A new session: its ticks count from 0 again, and nothing the last
        // one left (cooldowns, fork caps, watermarks, epochs, the pin) names
        // one of them.
        rbe_image_spare_give(g_pin_data, g_pin_size);
        reset_engine_statics();
    }
    // Assigned after the reset above, which would otherwise wipe the new ring and episode
    // pointers. Binding again while still bound only replaces these pointers and keeps the
    // engine's progress.
    s_rb_binding = *binding;
    g_snaps = ring;
    g_rb = episode;
    s_rb_bound |= 1u;
}

// With a capacity of 32 and 10 entries in use this asks for 22 + 2 = 24 images. The min keeps the
// unsigned subtraction from wrapping.
void psx_netplay_rb_prepare_images(void)
{
    // The ring's free slots, the pin and the copy a replay takes of it.
    if (g_snaps) rbe_image_spares_prepare(g_snaps->capacity - std::min(g_snaps->count, g_snaps->capacity) + 2);
}

// The engine statics and the pin stay as they are; clearing the bound bit makes the next bind
// return the pin and reset them.
void psx_netplay_rb_unbind(void)
{
    s_rb_bound = 0;
    s_rb_binding = RbBinding{};
    g_snaps = nullptr;
    g_rb = nullptr;
}

// Tests a range, so it depends on the numeric order of the phase constants.
int psx_rollback_resimulating(void)
{
    const int phase = rb_phase();
    return phase >= kRbPhaseAwaitingBaseline && phase <= kRbPhaseVerify ? 1 : 0;
}

// ---- onet episode functions ----

void onet_rb_begin_episode(ONetRbEpisode* ep, const RbBeginRecord* begin)
{
    if (!ep || !begin) return;
    ep->epoch = begin->epoch;
    ep->mismatch = begin->mismatch;
    ep->load = begin->load;
    ep->target = begin->target;
    ep->edge_slot = begin->edge_slot;
    ep->initiator = begin->initiator;
    ep->follower = begin->follower;
    ep->flags = begin->flags;
    const uint32_t span = ep->target - ep->load;
    // The follower does not judge this itself but takes the flag from the begin record. The load
    // <= target test must hold before span means anything, as the subtraction wraps otherwise.
    // With resolved_through at 100, a load of 100 is light and 99 is not; with nothing resolved,
    // load 5 and target 7 span 2 and are light.
    if (!begin->follower && ep->load <= ep->target && span <= ep->light_span_max) {
        // Light: nothing unresolved lies below the load (or the span is tiny
        // when nothing is resolved yet), so the peers need not wait for each
        // other's ready flag.
        const bool light = ep->resolved_through != 0 ? ep->load >= ep->resolved_through : span <= 2;
        if (light) ep->flags |= kRbFlagLight;
    }
    ep->sealed = 0;
    ep->sealed_count = 0;
    std::memset(ep->sealed_mask, 0, sizeof ep->sealed_mask);
    ep->phase = kRbPhaseSeal;
}

void onet_rb_seal_inputs(ONetRbEpisode* ep, uint32_t first, uint32_t last)
{
    if (!ep || last < first) return;
    // Counted in 64 bits, since the full range 0..0xFFFFFFFF would wrap to 0 rows. With a table of
    // 64 rows, 100..199 is cut to 64 rows and the target becomes 163.
    const uint32_t n = uint32_t(std::min<uint64_t>(uint64_t(last) - first + 1, table_rows(ep)));
    ep->seal_base = first;
    ep->sealed_count = 0;
    for (uint32_t r = 0; r < n; ++r) seal_row(ep, r, first + r);
    ep->sealed_count = n;
    ep->sealed = 1;
    // A span longer than the table shortens the target.
    ep->target = first + n - 1;
}

// Changes nothing, so a caller can ask before it promotes inputs for the longer span. With a seal
// base of 100, tick 163 needs 64 rows. A tick inside the present span needs no new rows and is
// accepted.
bool onet_rb_can_extend_target(const ONetRbEpisode* ep, uint32_t tick)
{
    if (!ep || extend_refused(ep)) return false;
    if (tick <= ep->target) return true;
    if (tick < ep->seal_base) return false;
    const uint64_t rows = uint64_t(tick) - ep->seal_base + 1;
    return rows <= ep->row_capacity && rows <= kRbSealRowsMax;
}

bool onet_rb_extend_target(ONetRbEpisode* ep, uint32_t tick)
{
    if (!ep || extend_refused(ep)) return false;
    if (tick > ep->target) {
        if (tick < ep->seal_base) return false;
        const uint64_t rows = uint64_t(tick) - ep->seal_base + 1;
        if (rows > kRbSealRowsMax || rows > table_rows(ep)) return false;
        // Only rows past the present count are sealed; those already in the table keep their
        // contents. A tick at or below the target therefore changes no row.
        for (uint32_t r = ep->sealed_count; r < uint32_t(rows); ++r) seal_row(ep, r, ep->seal_base + r);
        ep->sealed_count = uint32_t(rows);
        ep->target = tick;
    }
    // A tip under verification is given up even if the target did not grow, so the episode has to
    // replay and verify again.
    if (ep->phase == kRbPhaseVerify) ep->phase = kRbPhaseReplay;
    return true;
}

bool onet_rb_resign_slot_range(ONetRbEpisode* ep, uint32_t slot, uint32_t first, uint32_t last)
{
    if (!ep || !ep->sealed || slot >= kRbSlots || last < first) return false;
    if (ep->sealed_count == 0) return true;
    const uint32_t span_last = ep->seal_base + (ep->sealed_count - 1);
    // The request is clipped to the sealed span: with base 100 and 10 rows, 95..104 touches only
    // 100..104. A range wholly outside it changes nothing and still returns true.
    const uint32_t from = std::max(first, ep->seal_base);
    const uint32_t to = std::min(last, span_last);
    for (uint64_t tick = from; tick <= to; ++tick) {
        const uint32_t r = uint32_t(tick - ep->seal_base);
        RbInputRow fetched{};
        fetched.tick = uint32_t(tick);
        // A failed fetch leaves the row sealed earlier in place.
        if (!ep->fetch_row || !ep->fetch_row(ep->fetch_user, slot, uint32_t(tick), &fetched)) continue;
        fetched.tick = uint32_t(tick);
        // For the local slot a valid row counts as confirmed even when it is marked predicted; a
        // remote row must be both valid and not predicted.
        const bool confirmed = fetched.valid && (slot == ep->local_slot || !fetched.predicted);
        // A sealed row is what both peers replay: a guess never replaces it.
        if (!confirmed && (ep->sealed_mask[slot] >> r & 1)) continue;
        ep->seal_rows[r * kRbSlots + slot] = fetched;
        if (confirmed) ep->sealed_mask[slot] |= uint64_t(1) << r;
    }
    return true;
}

bool onet_rb_all_peer_seal_rows_complete(const ONetRbEpisode* ep)
{
    if (!ep || !ep->sealed) return false;
    // One bit for each sealed row: 5 rows give 0x1F. A count of 64 is handled apart because
    // shifting a 64-bit value by 64 is undefined. With no rows the mask is 0 and the test passes.
    const uint64_t want = ep->sealed_count >= 64 ? ~uint64_t(0) : (uint64_t(1) << ep->sealed_count) - 1;
    const uint32_t slots = episode_slots(ep);
    for (uint32_t s = 0; s < slots; ++s) {
        if (s != ep->local_slot && (ep->sealed_mask[s] & want) != want) return false;
    }
    return true;
}

} // extern "C"
