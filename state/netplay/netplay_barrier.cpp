// The save/load barrier between the host and its guest: both peers hold the
// same savestate slot at the same session frame. A save is armed for a
// target frame, written by each peer there, and compared by hash; a load is
// compared by hash and applied from the local file or from the host's
// transferred one; a ready probe then meets both peers in lockstep. Once per
// session the host also hands its memory cards to the guest, which plays on
// them for the session only. Barrier lines go to standard output.
//
// Everything a peer sends is checked whole before any of it is used: a
// state image must pass the loader's whole-image check before it is staged
// or written into a slot, and a card blob must fit both card slots before
// either is replaced.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/onet/onet.h"
#include "runtime/devices/sio.h"
#include "state/netplay/netplay_internal.h"
#include "state/rollback/rollback_engine.h"
#include "state/state_modules.h"

using namespace state_netplay;
namespace ss = state_savestate;

namespace {

// The session state that saves, loads and the card probe require before they start anything.
constexpr uint32_t kOnetRunning = 3;
// These kinds travel as the op of a probe or a transfer and are read back by the other peer from
// probe_op and xfer_op, so both peers must use the same numbers.
constexpr uint8_t kKindSave = 0;
constexpr uint8_t kKindLoad = 1;
constexpr uint8_t kKindCards = 2;
constexpr uint8_t kKindMediaKf = 3;
constexpr uint8_t kKindLoadAlt = 4;
constexpr uint64_t kReasonBytes = 192;
// A card blob starts with four flag bytes, of which the first two say whether port 0 and port 1
// hold a card. The two card images follow at a fixed place, present or not.
constexpr uint32_t kCardFlagBytes = 4;

[[gnu::format(printf, 1, 2)]] void line(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    // Flushed at once, so a barrier line is visible even when standard output is a pipe or a file
    // and would otherwise be buffered.
    std::fflush(stdout);
}

// Reads a completion flag and clears it, so one finished save or load is acted on once and cannot
// be mistaken for the result of the next.
bool take(uint8_t& flag)
{
    const bool was = flag != 0;
    flag = 0;
    return was;
}

bool savestate_busy(void)
{
    // The pending fields hold a slot number, and slot 0 is valid, so a negative value stands for
    // nothing pending.
    return ss::s_save_pending >= 0 || ss::s_load_pending >= 0;
}

void set_state(uint32_t state)
{
    g_np.barrier_state = state;
}

// Entering the load's apply: the local pad and the inputs start over.
void enter_load_apply(uint32_t slot)
{
    g_starv = NetplayInputStarvation{};
    set_state(kNpBarrierLoadApply);
    // Marks left from an earlier load must go before this one is applied: guest_ready_probe()
    // answers yes as soon as load_applied is set, which would tell the host the guest is ready too
    // early.
    g_np.load_applied = g_np.lockstep_noted = g_np.load_sync_done = 0;
    g_np.input_word = 0;
    g_np.local_pad_valid = g_np.host_pad_valid = 0;
    g_np.barrier_slot = slot;
}

void clear_fmv_hold_after_save(void)
{
    if (g_np.rollback) state_rollback::rb_clear_fmv_desync_hold("netplay save complete");
}

bool own_probe_answered(const ONetSession* s)
{
    return np_own_probe_answered(s);
}

bool consume_answer(ONetSession* s)
{
    return np_consume_probe_answer(s);
}

bool probe_in_flight(const ONetSession* s)
{
    // True while our own probe awaits its answer or the peer's probe awaits ours. An own probe
    // that has been answered but not yet consumed does not count.
    return s->probe_active && ((s->probe_sent && !s->probe_replied) || s->probe_reply_due);
}

// A slot file read whole, or null.
struct SlotFile {
    void* data = nullptr;
    uint64_t size = 0;
    ~SlotFile() { std::free(data); }
    // An empty file counts as a failed read, so callers never handle a zero size. The buffer
    // belongs to this object and is freed with it, on early returns as well.
    bool read(int slot) { return savestate_read_slot(slot, &data, &size) && size > 0; }
};

// A state image this game could load: everything the loader checks before
// it applies a single section.
bool loadable_image(const uint8_t* data, uint64_t size)
{
    return data && size && boot_state_validate_buffer(data, size, ss::s_bios_checksum, ss::s_entry_pc, nullptr);
}

// ---- guest ----

void guest_ready_probe(ONetSession* s)
{
    // The load may already have been seen to finish by np_barrier_load_apply_watch(), which sets
    // both of these; then the guest can answer without looking at the savestate flags.
    bool answer = g_np.barrier_state == kNpBarrierLoadReady || g_np.load_applied;
    if (g_np.barrier_state == kNpBarrierLoadApply) {
        // Returning without a reply leaves the probe due, so a later session step comes back here
        // and looks again.
        if (savestate_busy()) return;
        // The apply watch takes the same flag. Whichever runs first consumes it and performs the
        // same reset, and moving to LoadReady keeps the other from repeating it.
        if (take(ss::s_load_completed)) {
            g_np.load_applied = 1;
            g_np.lockstep_noted = g_np.load_sync_done = 0;
            g_np.input_word = 0;
            g_np.local_pad_valid = g_np.host_pad_valid = 0;
            set_state(kNpBarrierLoadReady);
            g_np.barrier_slot = s->probe_slot;
            answer = true;
        }
    }
    // The load is committed on the guest only after the reply was accepted. If the reply fails,
    // nothing has changed and the next step can try again.
    if (!answer || onet_session_state_probe_reply(s, 1) != 0) return;
    np_commit_load_sync();
    if (!g_np.lockstep_noted) {
        g_np.lockstep_noted = 1;
        line("corvalith: netplay load slot=%u — ready acked, waiting lockstep…\n", g_np.barrier_slot);
    }
}

void guest_save_arm(ONetSession* s)
{
    // Reached again on later steps because the probe stays unanswered until the local file is
    // written: the first call arms the save, later calls poll it. An arming probe has size 0 and
    // carries the target frame in its hash field.
    const uint32_t slot = s->probe_slot;
    if (g_np.barrier_state != kNpBarrierSaveArmed) {
        set_state(kNpBarrierSaveArmed);
        g_np.barrier_slot = slot;
        g_np.save_target_tick = s->probe_hash;
        g_np.save_staged = g_np.guest_save_reported = 0;
        line("corvalith: netplay guest save slot=%u — armed target sim=%u\n", slot, s->probe_hash);
    }
    if (savestate_busy()) return;
    if (take(ss::s_save_failed)) {
        onet_session_state_probe_reply(s, 0);
        line("corvalith: netplay guest save slot=%u — local write failed (no safe resume PC) — aborting\n", slot);
        set_state(kNpBarrierIdle);
        g_np.save_staged = g_np.guest_save_reported = 0;
        return;
    }
    // An existing slot file proves little, since it may be an older save. save_staged tells that
    // this barrier requested one, and the nonzero PC that a save recorded where to resume. The
    // barrier stays armed after the reply, until the host's hash probe arrives.
    if (g_np.save_staged && savestate_slot_exists(int(slot)) && ss::s_last_save_pc != 0 &&
        !g_np.guest_save_reported) {
        g_np.guest_save_reported = 1;
        onet_session_state_probe_reply(s, 1);
        line("corvalith: netplay guest save slot=%u — local write done @ target sim pc=0x%08X (frozen until hash "
             "probe)\n",
             slot, ss::s_last_save_pc);
    }
}

void guest_card_probe(ONetSession* s)
{
    // Starts as a miss, so running out of memory also answers no and leads the host to send its
    // cards.
    int match = 0;
    if (auto* blob = static_cast<uint8_t*>(std::malloc(kNpCardBlobBytes))) {
        uint32_t size = 0;
        np_build_mc_blob(blob, &size);
        // The hash covers the flag bytes as well as the card images, so an absent card and a blank
        // one do not compare as equal.
        match = s->probe_size == kNpCardBlobBytes && onet_fnv1a(blob, size) == s->probe_hash;
        std::free(blob);
    }
    onet_session_state_probe_reply(s, match);
    if (match) g_np.mc_synced = 1;
}

// A load the savestate module will not take (it says why) ends the barrier
// here: nothing would ever complete or fail it, and the barrier would stay
// shut to every later save and load.
bool load_requested(int slot)
{
    if (savestate_request_load_protocol(slot)) return true;
    line("corvalith: netplay load slot=%d — apply refused by the savestate module — aborting barrier\n", slot);
    set_state(kNpBarrierIdle);
    g_np.load_applied = g_np.lockstep_noted = g_np.load_sync_done = 0;
    return false;
}

// The answer to the host's load probe: a match only when the load is under
// way, so that a guest that cannot apply its own file is sent the host's.
int guest_apply_matching_load(uint32_t slot)
{
    // The load is already under way or done, so a repeated probe gets the same yes without
    // requesting a second load.
    if (g_np.barrier_state == kNpBarrierLoadApply || g_np.barrier_state == kNpBarrierLoadReady) return 1;
    if (!load_requested(int(slot))) return 0;
    enter_load_apply(slot);
    line("corvalith: netplay guest load slot=%u — hashes match, applying…\n", slot);
    return 1;
}

void guest_wait_for_load_transfer(uint32_t slot)
{
    set_state(kNpBarrierLoadTransfer);
    g_np.barrier_slot = slot;
    line("corvalith: netplay guest load slot=%u — hash miss, waiting for transfer…\n", slot);
}

void guest_file_probe(ONetSession* s)
{
    const uint8_t kind = s->probe_op;
    const uint32_t slot = s->probe_slot;
    SlotFile own;
    // Size is compared before hashing, so a file of another length is rejected without reading
    // through it. A missing or empty slot file is simply a miss.
    const bool match = own.read(int(slot)) && own.size == s->probe_size &&
                       onet_fnv1a(own.data, size_t(own.size)) == s->probe_hash;
    if (kind == kKindLoad && match) {
        char why[kReasonBytes];
        // Equal hashes only prove that both files are the same, not that this peer can load them,
        // so the slot is checked before the guest agrees to apply it.
        if (savestate_slot_compatible(int(slot), why, sizeof why)) {
            // The load is requested first and its outcome becomes the reply. If it is refused, the
            // guest answers 0 and the barrier goes idle; the host's transfer can still be applied,
            // since completed transfers are handled whatever the barrier state.
            onet_session_state_probe_reply(s, guest_apply_matching_load(slot));
            return;
        }
        line("corvalith: netplay guest load slot=%u — hash matched but unloadable (%s); requesting transfer\n", slot,
             why[0] ? why : "incompatible");
        onet_session_state_probe_reply(s, 0);
        guest_wait_for_load_transfer(slot);
        return;
    }
    onet_session_state_probe_reply(s, match ? 1 : 0);
    if (kind == kKindLoad) {
        guest_wait_for_load_transfer(slot);
    } else if (kind == kKindSave && match) {
        // With equal files the guest's save ends here. On a miss the barrier moves to SaveTransfer
        // instead and ends in save_file_received().
        set_state(kNpBarrierIdle);
        line("corvalith: netplay guest save slot=%u — hashes match, skip transfer\n", slot);
        clear_fmv_hold_after_save();
    } else if (kind == kKindSave) {
        set_state(kNpBarrierSaveTransfer);
        g_np.barrier_slot = slot;
    }
}

// ---- completed transfers ----

void finish(ONetSession* s)
{
    onet_session_state_finish(s, 0);
}

void save_file_received(ONetSession* s, uint32_t slot, const uint8_t* data, uint64_t size)
{
    // Checked before the slot is written, so a refused image leaves the guest's existing file
    // untouched.
    if (!loadable_image(data, size)) {
        line("corvalith: netplay guest save slot=%u — refused: not a state image this game can load\n", slot);
        finish(s);
        set_state(kNpBarrierIdle);
        return;
    }
    if (!savestate_write_slot(int(slot), data, size)) {
        line("corvalith: netplay guest save slot=%u — write failed\n", slot);
        finish(s);
        set_state(kNpBarrierIdle);
        return;
    }
    // Reads the slot back and compares it with the received bytes, so that "synced" speaks for
    // what is on disk and not merely for a write call that reported success.
    SlotFile back;
    const bool same = back.read(int(slot)) && back.size == size &&
                      onet_fnv1a(back.data, size_t(size)) == onet_fnv1a(data, size_t(size));
    if (same)
        line("corvalith: netplay guest save slot=%u — synced (%zu bytes)\n", slot, size_t(size));
    else
        line("corvalith: netplay guest save slot=%u — post-CRC mismatch\n", slot);
    finish(s);
    set_state(kNpBarrierIdle);
    // The hold is lifted only when both peers are known to have the same file; after a mismatch
    // the barrier still goes idle but the hold is left alone.
    if (same) clear_fmv_hold_after_save();
}

// Both cards of the blob are taken only when both can be: a card the blob
// names needs a slot with a card file behind it.
bool cards_received(const uint8_t* data, uint64_t size)
{
    if (size < kNpCardBlobBytes) return false;
    for (uint32_t port = 0; port < 2; ++port) {
        if (data[port] && !cards[port].path[0]) return false;
    }
    for (uint32_t port = 0; port < 2; ++port) {
        // Port 0's image starts at byte 4 and port 1's at 4 + kNpCardBytes, the layout
        // np_build_mc_blob() writes. Ports whose flag is 0 keep their card.
        if (data[port] && memcard_import_raw(port, data + kCardFlagBytes + port * kNpCardBytes) != 0) return false;
    }
    return true;
}

void load_file_received(ONetSession* s, uint32_t slot, const uint8_t* data, uint64_t size)
{
    // The guest stages the received bytes straight from memory. The host sent its own file, so it
    // only has to load that slot.
    if (g_np.local_slot != 0) {
        if (!loadable_image(data, size) || !savestate_request_load_blob_protocol(data, size)) {
            line("corvalith: netplay guest load slot=%u — blob stage failed (%zu bytes, sandbox='%s')\n", slot,
                 size_t(size), ss::s_dir);
            finish(s);
            set_state(kNpBarrierIdle);
            return;
        }
        // Written after staging and allowed to fail: the load runs from the staged image, and the
        // slot file is just a copy for later use.
        if (!savestate_write_slot(int(slot), data, size))
            line("corvalith: netplay guest load slot=%u — sandbox mirror failed (in-memory apply continues)\n", slot);
    } else if (!load_requested(int(slot))) {
        // load_requested() has already put the barrier back to idle, so just the transfer is left
        // to close.
        finish(s);
        return;
    }
    finish(s);
    enter_load_apply(slot);
    line("corvalith: netplay load slot=%u — applying after transfer…\n", slot);
}

// ---- host ----

void host_card_probe_answered(ONetSession* s)
{
    // The guest has identical cards, so nothing needs to be sent and the exchange is over for this
    // session.
    if (consume_answer(s)) {
        g_np.mc_synced = 1;
        set_state(kNpBarrierIdle);
        return;
    }
    auto* blob = static_cast<uint8_t*>(std::malloc(kNpCardBlobBytes));
    uint32_t size = 0;
    const bool begun = blob && np_build_mc_blob(blob, &size) == 0 &&
                       onet_session_state_begin(s, kKindCards, 0, blob, kNpCardBlobBytes) == 0;
    std::free(blob); // the session keeps its own copy
    if (begun) {
        // mc_synced stays 0 here; it is set when np_barrier_completed_transfers() sees the cards
        // transfer complete.
        set_state(kNpBarrierCardTransfer);
    } else {
        // No exchange this session: each peer plays on its own cards.
        g_np.mc_synced = 1;
        set_state(kNpBarrierIdle);
    }
}

void host_save_armed(ONetSession* s)
{
    if (savestate_busy()) return;
    const int slot = int(g_np.barrier_slot);
    if (take(ss::s_save_failed)) {
        line("corvalith: netplay save slot=%d — local write failed (no safe resume PC) — aborting\n", slot);
        set_state(kNpBarrierIdle);
        g_np.save_staged = 0;
        return;
    }
    // Four things must hold before hashes are compared: this barrier staged the save, the file
    // exists, a resume PC was recorded, and the guest has answered the arming probe. Until then
    // the step just returns and is tried again.
    if (!g_np.save_staged || !savestate_slot_exists(slot) || ss::s_last_save_pc == 0 || !own_probe_answered(s))
        return;
    // Clears the answered arming probe, so that the answer seen in SaveProbe belongs to the hash
    // probe sent next.
    consume_answer(s);
    uint32_t size = 0, hash = 0;
    if (!np_slot_crc(slot, &size, &hash) || onet_session_state_probe(s, kKindSave, uint8_t(slot), size, hash) != 0) {
        line("corvalith: netplay save slot=%d — hash probe failed\n", slot);
        set_state(kNpBarrierIdle);
        return;
    }
    line("corvalith: netplay save slot=%d — hash probe (%u bytes, pc=0x%08X)\n", slot, size, ss::s_last_save_pc);
    set_state(kNpBarrierSaveProbe);
}

void host_save_probe_answered(ONetSession* s)
{
    const int slot = int(g_np.barrier_slot);
    // A yes means the guest wrote the same bytes by itself. Otherwise the host's file is sent and
    // replaces the guest's.
    if (consume_answer(s)) {
        line("corvalith: netplay save slot=%d — hashes match, skip transfer\n", slot);
        set_state(kNpBarrierIdle);
        clear_fmv_hold_after_save();
        return;
    }
    if (ss::s_last_save_pc == 0) {
        line("corvalith: netplay save slot=%d — refusing null-PC transfer\n", slot);
        set_state(kNpBarrierIdle);
        return;
    }
    SlotFile file;
    // The size limit is tested before the size is narrowed to 32 bits for the transfer.
    if (!file.read(slot) || file.size > kONetMaxStateBytes ||
        onet_session_state_begin(s, kKindSave, uint8_t(slot), file.data, uint32_t(file.size)) != 0) {
        line("corvalith: netplay save slot=%d — transfer begin failed\n", slot);
        set_state(kNpBarrierIdle);
        return;
    }
    line("corvalith: netplay save slot=%d — transferring %zu bytes to guest (pc=0x%08X)\n", slot, size_t(file.size),
         ss::s_last_save_pc);
    set_state(kNpBarrierSaveTransfer);
}

void host_load_probe_answered(ONetSession* s)
{
    const int slot = int(g_np.barrier_slot);
    // A match means the guest has already started its own load, so the host starts too and both
    // sides go through LoadApply. On a miss the host delays its load until the transfer completes,
    // in load_file_received().
    if (consume_answer(s)) {
        if (!load_requested(slot)) return;
        enter_load_apply(uint32_t(slot));
        line("corvalith: netplay load slot=%d — hashes match, applying…\n", slot);
        return;
    }
    SlotFile file;
    if (!file.read(slot) || file.size > kONetMaxStateBytes) {
        set_state(kNpBarrierIdle);
        return;
    }
    // Cleared before the transfer starts, so marks of a previous load cannot be taken for this one
    // while the file is under way.
    g_np.load_applied = g_np.load_sync_done = 0;
    if (onet_session_state_begin(s, kKindLoad, uint8_t(slot), file.data, uint32_t(file.size)) != 0) {
        set_state(kNpBarrierIdle);
        return;
    }
    line("corvalith: netplay load slot=%d — transferring %zu bytes\n", slot, size_t(file.size));
    set_state(kNpBarrierLoadTransfer);
}

} // namespace

// ---- helpers ----

bool state_netplay::np_own_probe_answered(const ONetSession* s)
{
    // All three are needed: active with sent marks a probe of our own rather than the peer's, and
    // replied says that its answer is in.
    return s->probe_active && s->probe_sent && s->probe_replied;
}

bool state_netplay::np_consume_probe_answer(ONetSession* s)
{
    // The answer is read out before the fields are cleared, because the next line resets it
    // together with the rest of the probe.
    const bool match = s->probe_match != 0;
    s->probe_active = s->probe_sent = s->probe_replied = s->probe_reply_due = s->probe_match = 0;
    s->probe_op = s->probe_slot = 0;
    s->probe_size = s->probe_hash = 0;
    s->last_probe_ms = 0;
    // Inputs resume once the probe is settled, unless a transfer is active, which keeps them
    // paused.
    if (!s->xfer_active) s->inputs_paused = 0;
    return match;
}

int state_netplay::np_slot_crc(int slot, uint32_t* size, uint32_t* hash)
{
    SlotFile file;
    // A probe carries a 32-bit size, so larger files are refused. Empty files fail as well, which
    // matters: the guest reads a probe of size 0 as an arming or ready probe, not as a file to
    // compare.
    if (!file.read(slot) || file.size > 0xFFFFFFFFu) return 0;
    if (size) *size = uint32_t(file.size);
    if (hash) *hash = onet_fnv1a(file.data, size_t(file.size));
    return 1;
}

int state_netplay::np_build_mc_blob(uint8_t* buffer, uint32_t* size)
{
    if (!size) return -1;
    if (!buffer) return -1;
    // Zeroed first, so the bytes of an absent card are the same on both peers and the blobs hash
    // alike when the cards do.
    std::memset(buffer, 0, kNpCardBlobBytes);
    for (uint32_t port = 0; port < 2; ++port) {
        if (!cards[port].loaded) continue;
        buffer[port] = 1;
        std::memcpy(buffer + kCardFlagBytes + port * kNpCardBytes, cards[port].data, kNpCardBytes);
    }
    *size = kNpCardBlobBytes;
    return 0;
}

// ---- the steps of a session step ----

void state_netplay::np_barrier_guest_answers(void)
{
    ONetSession* s = g_np.session;
    // Continues only for a probe from the peer that still needs a reply; one of our own has
    // probe_sent set and is left alone.
    if (!s || !s->probe_active || s->probe_sent || !s->probe_reply_due) return;
    // The order of these tests matters. Size 0 with the load kind and kNpLoadTag is the ready
    // probe; any other size 0 arms a save, with the target frame in the hash; a nonzero size is a
    // real comparison, sorted by kind.
    if (s->probe_op == kKindLoad && s->probe_size == 0 && s->probe_hash == kNpLoadTag)
        guest_ready_probe(s);
    else if (s->probe_size == 0)
        guest_save_arm(s);
    else if (s->probe_op == kKindMediaKf) {
        const int match = psx_netplay_rb_media_kf_probe_match(s->probe_size, s->probe_hash);
        // Copied before the reply, so the line below reports what was asked whatever the reply
        // does to the probe's fields.
        const uint32_t size = s->probe_size, hash = s->probe_hash;
        onet_session_state_probe_reply(s, match);
        line("corvalith: netplay MEDIA-KF probe — %s (size=%u crc=%08x)\n", match ? "match" : "miss", size, hash);
    } else if (s->probe_op == kKindCards)
        guest_card_probe(s);
    else
        guest_file_probe(s);
}

void state_netplay::np_barrier_keyframe_steps(void)
{
    const ONetSession* s = g_np.session;
    if (!s) return;
    // Handles media keyframes alone, so that save, load and card exchanges are not advanced from
    // here.
    if (g_np.local_slot != 0 && s->probe_active && s->probe_op == kKindMediaKf) np_barrier_guest_answers();
    if (s->xfer_active && s->xfer_op == kKindMediaKf) np_barrier_completed_transfers();
}

void state_netplay::np_maybe_stage_target_save(void)
{
    const ONetSession* s = g_np.session;
    // Frames at or past the target qualify, so a peer that first gets here late still saves. With
    // a target of 600, frame 599 returns and 600 or 603 stages the save.
    if (!s || g_np.barrier_state != kNpBarrierSaveArmed || g_np.save_staged || s->state != kOnetRunning ||
        s->current_frame < g_np.save_target_tick)
        return;
    if (!ss::s_configured) {
        std::fputs("savestate: not configured\n", stderr);
        return;
    }
    if (g_np.barrier_slot > kNpMaxSlotIndex) return;
    savestate_request_save(int(g_np.barrier_slot));
    // Marks the request as made, so later steps do not ask again. Both peers' armed steps wait for
    // this mark before they trust the slot file.
    g_np.save_staged = 1;
    line("corvalith: netplay %s save slot=%d — staging @ sim=%u (target=%u)\n", g_np.local_slot == 0 ? "host" : "guest",
         int(g_np.barrier_slot), s->current_frame, g_np.save_target_tick);
}

void state_netplay::np_barrier_completed_transfers(void)
{
    ONetSession* s = g_np.session;
    if (!s || !s->xfer_active || !s->xfer_complete || !s->xfer_buffer) return;
    const uint8_t kind = s->xfer_op;
    const uint32_t slot = s->xfer_slot;
    // This points into the session's own transfer buffer, so each case below is done with the data
    // before it calls finish().
    const uint8_t* data = s->xfer_buffer;
    const uint64_t size = s->xfer_size;
    const bool host = g_np.local_slot == 0;
    // An empty transfer has nothing to apply; it is closed and the barrier released so that it
    // does not stay shut.
    if (size == 0) {
        finish(s);
        set_state(kNpBarrierIdle);
        return;
    }
    switch (kind) {
    case kKindSave:
        if (!host) {
            save_file_received(s, slot, data, size);
            return;
        }
        // On the host, completion means its file has been delivered. There is nothing to write, so
        // it closes the transfer and lifts the hold.
        line("corvalith: netplay save slot=%u — transfer complete\n", slot);
        finish(s);
        set_state(kNpBarrierIdle);
        clear_fmv_hold_after_save();
        return;
    case kKindMediaKf:
        psx_netplay_rb_media_kf_on_ready(data, size);
        finish(s);
        set_state(kNpBarrierIdle);
        return;
    case kKindCards: {
        // The host's cards are the source, so completion is enough there. The guest has to import
        // them first, and mc_synced stays unset if it could not.
        const bool taken = host || cards_received(data, size);
        finish(s);
        set_state(kNpBarrierIdle);
        if (taken) {
            g_np.mc_synced = 1;
            g_np.input_word = 0;
        }
        return;
    }
    case kKindLoad:
    case kKindLoadAlt: load_file_received(s, slot, data, size); return;
    default:
        finish(s);
        set_state(kNpBarrierIdle);
        return;
    }
}

void state_netplay::np_barrier_load_apply_watch(void)
{
    ONetSession* s = g_np.session;
    if (!s || g_np.barrier_state != kNpBarrierLoadApply || savestate_busy()) return;
    const int slot = int(g_np.barrier_slot);
    // Failure is looked at before completion. Besides releasing the barrier it drops the load
    // marks and the pending resync, so nothing keeps waiting for a load that did not happen.
    if (take(ss::s_load_failed)) {
        line("corvalith: netplay load slot=%d — apply failed (incompatible or missing .pst) — aborting barrier\n", slot);
        if (s->xfer_active) finish(s);
        set_state(kNpBarrierIdle);
        g_np.load_applied = g_np.lockstep_noted = g_np.load_sync_done = 0;
        s->resync_pending = 0;
        return;
    }
    const bool completed = take(ss::s_load_completed);
    // Neither flag set means the savestate module has not reported a result yet, so the watch
    // waits for a later step.
    if (!g_np.load_applied && !completed) return;
    g_np.load_applied = 1;
    g_np.lockstep_noted = g_np.load_sync_done = 0;
    g_np.input_word = 0;
    g_np.local_pad_valid = g_np.host_pad_valid = 0;
    set_state(kNpBarrierLoadReady);
    // The guest stops here and waits for the host's ready probe, which guest_ready_probe()
    // answers.
    if (g_np.local_slot != 0) {
        line("corvalith: netplay guest load slot=%d — applied, waiting for host…\n", slot);
        return;
    }
    // Size 0 together with kNpLoadTag is what sets this ready probe apart from a file comparison.
    // If it cannot be sent, the host gives up the barrier instead of waiting for an answer.
    if (onet_session_state_probe(s, kKindLoad, uint8_t(slot), 0, kNpLoadTag) != 0) {
        line("corvalith: netplay load slot=%d — ready probe failed\n", slot);
        set_state(kNpBarrierIdle);
        g_np.load_applied = 0;
        s->resync_pending = 0;
        return;
    }
    line("corvalith: netplay load slot=%d — applied, waiting for guest…\n", slot);
}

void state_netplay::np_barrier_host_states(void)
{
    ONetSession* s = g_np.session;
    if (!s) return;
    switch (g_np.barrier_state) {
    case kNpBarrierCardProbe:
        if (own_probe_answered(s)) host_card_probe_answered(s);
        return;
    case kNpBarrierSaveArmed: host_save_armed(s); return;
    case kNpBarrierSaveProbe:
        if (own_probe_answered(s)) host_save_probe_answered(s);
        return;
    case kNpBarrierLoadProbe:
        if (own_probe_answered(s)) host_load_probe_answered(s);
        return;
    case kNpBarrierLoadReady:
        if (!own_probe_answered(s)) return;
        // Consuming the answer also makes this run once: the state stays LoadReady, but the next
        // step finds no answered probe and returns above.
        consume_answer(s);
        np_commit_load_sync();
        g_np.lockstep_noted = 1;
        line("corvalith: netplay load slot=%d — mutual ready, waiting lockstep…\n", int(g_np.barrier_slot));
        return;
    default: return; // the other states wait for their transfer or their load
    }
}

void state_netplay::np_barrier_card_probe(void)
{
    ONetSession* s = g_np.session;
    // The card exchange starts at most once, from the host, and only when the barrier is idle, no
    // probe is awaiting an answer, and no transfer is active apart from a completed one without a
    // buffer.
    if (!s || s->state != kOnetRunning || g_np.local_slot != 0 || g_np.mc_probe_sent || g_np.mc_synced ||
        g_np.barrier_state != kNpBarrierIdle || probe_in_flight(s) ||
        (s->xfer_active && !(s->xfer_complete && !s->xfer_buffer)))
        return;
    auto* blob = static_cast<uint8_t*>(std::malloc(kNpCardBlobBytes));
    uint32_t size = 0;
    if (!blob || np_build_mc_blob(blob, &size) != 0 ||
        onet_session_state_probe(s, kKindCards, 0, kNpCardBlobBytes, onet_fnv1a(blob, size)) != 0) {
        std::free(blob);
        // A failure here counts as synced, so the probe is not retried on each step and both peers
        // go on with their own cards.
        g_np.mc_synced = 1;
        return;
    }
    std::free(blob);
    g_np.mc_probe_sent = 1;
    set_state(kNpBarrierCardProbe);
}

// ---- the host's netplay save and load requests ----

extern "C" {

int psx_netplay_request_save(int slot, uint32_t target_tick)
{
    ONetSession* s = g_np.session;
    // LoadReady is accepted as well as idle, because the barrier rests in that state after a load
    // has been agreed.
    if (!s || s->state != kOnetRunning || g_np.local_slot != 0 || slot < 0 || slot > int(kNpMaxSlotIndex) ||
        (g_np.barrier_state != kNpBarrierIdle && g_np.barrier_state != kNpBarrierLoadReady))
        return 0;
    // Sends the target frame in the hash field with size 0, which the guest takes as an order to
    // arm. The barrier fields change only after the probe was accepted, so a failed request leaves
    // the barrier as it was.
    if (onet_session_state_probe(s, kKindSave, uint8_t(slot), 0, target_tick) != 0) return 0;
    g_np.barrier_slot = uint32_t(slot);
    g_np.save_target_tick = target_tick;
    g_np.save_staged = g_np.guest_save_reported = 0;
    set_state(kNpBarrierSaveArmed);
    return 1;
}

int psx_netplay_request_load(int slot)
{
    ONetSession* s = g_np.session;
    uint32_t size = 0, hash = 0;
    if (!s || s->state != kOnetRunning || g_np.local_slot != 0 || slot < 0 || slot > int(kNpMaxSlotIndex) ||
        (g_np.barrier_state != kNpBarrierIdle && g_np.barrier_state != kNpBarrierLoadReady) ||
        !np_slot_crc(slot, &size, &hash))
        return 0;
    // np_slot_crc() guarantees a nonzero size, so the guest takes this as a file comparison and
    // not as the ready probe, which has the same kind.
    if (onet_session_state_probe(s, kKindLoad, uint8_t(slot), size, hash) != 0) return 0;
    g_np.barrier_slot = uint32_t(slot);
    set_state(kNpBarrierLoadProbe);
    return 1;
}

} // extern "C"
