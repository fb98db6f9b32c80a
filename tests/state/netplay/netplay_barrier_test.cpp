// The save/load barrier between the netplay host and its guest, one side
// driven by the session pump and the other played by the test: saves that
// skip or make the transfer, loads applied from the local file or the
// host's, the ready probe that meets both in lockstep, and the memory-card
// exchange. What a peer sends is checked whole before any of it is used.
#include <gtest/gtest.h>

#include <string>

#include "runtime/core/hle_bios.h"
#include "runtime/devices/sio.h"
#include "tests/state/netplay/netplay_fixture.h"

namespace {

using namespace netplay_test;
using namespace state_savestate;

// The expected log lines spell out "slot=2" as text, so changing this number breaks them.
constexpr int kSlot = 2;
// Must differ from kSlot: image_of writes this slot and then deletes its file, which would destroy
// the file under test if the two were the same.
constexpr int kSpareSlot = 9;

// g_np is the side under test and peer is the other end of the session, played by hand.
// start_pair(1) makes g_np the guest, start_pair(0) the host; the host_ helpers serve the first
// kind of test and guest_answers the second. The kind passed to probes and transfers is 0 for a
// save, 1 for a load and 2 for the memory cards.
class NetplayBarrier : public NetplayTest {
protected:
    std::string slot_file(int slot)
    {
        char p[600];
        savestate_slot_path(slot, 0, p, sizeof p);
        return p;
    }
    // The driver's savestate module runs its check point, as the game's
    // code would between two session steps; 1 when a load resumed.
    int check_point() { return run_poll(savestate_poll, kResumePc); }

    // The test peer (the host) asks g_np (the guest); true once answered.
    bool host_probe(uint8_t kind, uint32_t size, uint32_t hash, int slot = kSlot)
    {
        // Size and hash normally describe the host's file. With size 0 the hash field carries
        // something else: the target frame for a save, or kNpLoadTag for the ready probe after a
        // load.
        EXPECT_EQ(onet_session_state_probe(peer->get(), kind, uint8_t(slot), size, hash), 0);
        // True means that an answer arrived, whichever it was; match_answer tells a match from a
        // miss.
        return run_until([&] { return peer_probe_answered(); });
    }
    // The test peer (the host) sends data; true once g_np has taken it in
    // and finished the transfer.
    bool host_sends(uint8_t kind, const Bytes& data, int slot = kSlot)
    {
        EXPECT_EQ(onet_session_state_begin(peer->get(), kind, uint8_t(slot), data.data(), uint32_t(data.size())), 0);
        // Compares transfer ids, so it reports that this transfer ended and not that its content
        // was accepted: the damaged images below also return true here. The peer's own end is
        // closed afterwards in either case.
        const bool taken = run_until([&] { return g_np.session->xfer_finished_id == (*peer)->xfer_id; });
        onet_session_state_finish(peer->get(), 0);
        return taken;
    }
    // The test peer (the guest) answers g_np's probe.
    void guest_answers(bool match)
    {
        // Waits for the probe itself, so callers need no wait before it. A failed ASSERT returns
        // from this helper alone, and the calling test carries on.
        ASSERT_TRUE(run_until([&] { return peer_probe_due(); }));
        ASSERT_EQ(onet_session_state_probe_reply(peer->get(), match ? 1 : 0), 0);
    }
    // Holds the latest reply, so read it after host_probe has returned true and before another
    // probe goes out.
    bool match_answer() const { return (*peer)->probe_match != 0; }

    // Writes the machine into slot through the savestate module.
    void save_here(int slot, uint32_t seed)
    {
        // The machine stays filled from this seed afterwards. Tests that need to see a later load
        // take effect fill it again from another seed.
        fill_machine(seed);
        savestate_request_save(slot);
        // The request alone writes nothing; the poll does the save, and its failure shows in
        // s_save_failed, not in a return value.
        savestate_poll(&g_mini_cpu, kResumePc);
        ASSERT_EQ(s_save_failed, 0);
    }
    // A slot file of the machine filled from seed, as another peer would
    // have it (written through a spare slot), and that machine's image.
    Bytes image_of(uint32_t seed, Bytes* machine = nullptr)
    {
        // Overwrites the running machine, so callers take any fingerprint they want to compare
        // after this call and not before it.
        save_here(kSpareSlot, seed);
        // Taken while the machine still holds what was saved, so a test can check a later load
        // against memory and not just against file bytes.
        if (machine) *machine = memory_image();
        const Bytes file = read_bytes(slot_file(kSpareSlot));
        std::filesystem::remove(slot_file(kSpareSlot));
        return file;
    }
};

// A run whose savestate module cannot load at all (no HLE scheduler).
struct LoadsRefused {
    // Stays in force for the object's lifetime, so tests create it after their save_here calls and
    // hold it in a named local until the end of the scope. The destructor sets -1 outright instead
    // of restoring an earlier value.
    LoadsRefused() { s_hle_sched_mode = 0; }
    ~LoadsRefused() { s_hle_sched_mode = -1; }
};

// ---- the guest's side ----

TEST_F(NetplayBarrier, a_guest_save_skips_the_transfer_when_its_file_equals_the_hosts)
{
    ASSERT_TRUE(start_pair(1));
    fill_machine(11);
    const uint32_t target = g_np.session->current_frame;
    std::string out = out_of([&] {
        // Sent directly and not through host_probe, which would wait for an answer at once: the
        // guest answers this probe after its file is written, and that needs the check_point call
        // below.
        ASSERT_EQ(onet_session_state_probe(peer->get(), 0, kSlot, 0, target), 0);
        ASSERT_TRUE(run_until([&] { return g_np.save_staged == 1; }));
        check_point();
        ASSERT_TRUE(run_until([&] { return peer_probe_answered(); }));
    });
    EXPECT_NE(out.find("corvalith: netplay guest save slot=2 — armed target sim=" + std::to_string(target)),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("corvalith: netplay guest save slot=2 — staging @ sim="), std::string::npos) << out;
    EXPECT_NE(out.find("— local write done @ target sim pc=0x80012340 (frozen until hash probe)"), std::string::npos)
        << out;
    // With size 0 there was no file to compare, so this match says that the guest has written its
    // own save.
    EXPECT_TRUE(match_answer());
    // The barrier stays armed between the two probes; the second one, carrying the real size and
    // hash, decides whether a transfer is needed.
    EXPECT_EQ(g_np.barrier_state, uint32_t(kNpBarrierSaveArmed));

    const Bytes own = read_bytes(slot_file(kSlot));
    ASSERT_FALSE(own.empty());
    out = out_of([&] { ASSERT_TRUE(host_probe(0, uint32_t(own.size()), onet_fnv1a(own.data(), own.size()))); });
    EXPECT_TRUE(match_answer());
    // Compares the whole output, so an extra line, such as one about a transfer, would fail the
    // test too.
    EXPECT_EQ(out, "corvalith: netplay guest save slot=2 — hashes match, skip transfer\n");
    EXPECT_EQ(g_np.barrier_state, uint32_t(kNpBarrierIdle));
}

// Runs the refusal first and the good file second in the same session, which also shows that a
// refused transfer leaves the barrier able to take another.
TEST_F(NetplayBarrier, a_guest_save_that_differs_takes_the_hosts_file_and_refuses_a_broken_one)
{
    ASSERT_TRUE(start_pair(1));
    save_here(kSlot, 12);
    const Bytes own = read_bytes(slot_file(kSlot));
    const Bytes host_file = image_of(13);
    ASSERT_NE(own, host_file);

    // A damaged image is never written into the slot.
    Bytes broken = host_file;
    // The probe's hash is computed over the damaged bytes, so announcement and transfer agree with
    // each other. The refusal has to come from checking the image itself.
    broken[40] ^= 0xFF;
    std::string out = out_of([&] {
        ASSERT_TRUE(host_probe(0, uint32_t(broken.size()), onet_fnv1a(broken.data(), broken.size())));
        EXPECT_FALSE(match_answer());
        EXPECT_EQ(g_np.barrier_state, uint32_t(kNpBarrierSaveTransfer));
        // The transfer completes normally even though its content is then refused.
        ASSERT_TRUE(host_sends(0, broken));
    });
    EXPECT_NE(out.find("corvalith: netplay guest save slot=2 — refused"), std::string::npos) << out;
    EXPECT_EQ(read_bytes(slot_file(kSlot)), own);
    EXPECT_EQ(g_np.barrier_state, uint32_t(kNpBarrierIdle));

    out = out_of([&] {
        ASSERT_TRUE(host_probe(0, uint32_t(host_file.size()), onet_fnv1a(host_file.data(), host_file.size())));
        EXPECT_FALSE(match_answer());
        ASSERT_TRUE(host_sends(0, host_file));
    });
    EXPECT_NE(out.find("corvalith: netplay guest save slot=2 — synced (" + std::to_string(host_file.size()) +
                       " bytes)"),
              std::string::npos)
        << out;
    EXPECT_EQ(read_bytes(slot_file(kSlot)), host_file);
    EXPECT_EQ(g_np.barrier_state, uint32_t(kNpBarrierIdle));
}

// The image sent here is intact and the write reports success, so the fault can be found only by
// reading the slot file again after writing it.
TEST_F(NetplayBarrier, a_guest_save_whose_file_reads_back_otherwise_says_so)
{
    ASSERT_TRUE(start_pair(1));
    save_here(kSlot, 12);
    const Bytes host_file = image_of(13);
    // A disk that keeps other bytes than it was given, and says it wrote them.
    g_state_services.replace_file = [](const char* path, const void* data, uint64_t len, char*, uint64_t) {
        Bytes kept(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + len);
        // The length stays the same and one byte in the middle changes, so comparing sizes would
        // not notice it.
        kept[len / 2] ^= 0x5A;
        std::FILE* f = std::fopen(path, "wb");
        const bool ok = f && std::fwrite(kept.data(), 1, kept.size(), f) == kept.size();
        if (f) std::fclose(f);
        return ok ? 1 : 0;
    };
    const std::string out = out_of([&] {
        ASSERT_TRUE(host_probe(0, uint32_t(host_file.size()), onet_fnv1a(host_file.data(), host_file.size())));
        ASSERT_TRUE(host_sends(0, host_file));
    });
    EXPECT_NE(out.find("corvalith: netplay guest save slot=2 — post-CRC mismatch\n"), std::string::npos) << out;
    // The success message must be absent as well, since the mismatch line alone would not rule out
    // that both were printed.
    EXPECT_EQ(out.find("synced"), std::string::npos) << out;
    EXPECT_EQ(g_np.barrier_state, uint32_t(kNpBarrierIdle));
}

// Follows a load through its stages: the matching probe stages it, the check point applies it, the
// next session step reports it, and the ready probe then completes the meeting with the host.
TEST_F(NetplayBarrier, a_guest_load_applies_its_own_equal_file_and_then_meets_the_host_in_lockstep)
{
    ASSERT_TRUE(start_pair(1));
    save_here(kSlot, 21);
    const Bytes saved = memory_image();
    const Bytes own = read_bytes(slot_file(kSlot));
    // Moves the machine away from the saved state, so equality after the check point proves that
    // the load really happened.
    fill_machine(22);
    // A non-zero word, so that the zero expected below shows the barrier cleared it.
    g_np.input_word = 0xABCD;
    std::string out = out_of([&] {
        ASSERT_TRUE(host_probe(1, uint32_t(own.size()), onet_fnv1a(own.data(), own.size())));
    });
    EXPECT_TRUE(match_answer());
    EXPECT_EQ(out, "corvalith: netplay guest load slot=2 — hashes match, applying…\n");
    EXPECT_EQ(g_np.barrier_state, uint32_t(kNpBarrierLoadApply));
    EXPECT_EQ(g_np.input_word, 0u);

    // Until this point the load is only staged; the answer to the host's probe was sent before the
    // machine changed.
    EXPECT_EQ(check_point(), 1) << "the load resumes the game";
    EXPECT_EQ(first_difference(memory_image(), saved), "");
    out = out_of([&] { step(); });
    EXPECT_EQ(out, "corvalith: netplay guest load slot=2 — applied, waiting for host…\n");
    EXPECT_EQ(g_np.barrier_state, uint32_t(kNpBarrierLoadReady));

    // Size 0 with the tag asks whether the guest has finished loading, and compares no file.
    out = out_of([&] { ASSERT_TRUE(host_probe(1, 0, kNpLoadTag)); });
    EXPECT_TRUE(match_answer());
    EXPECT_EQ(out, "corvalith: netplay load slot=2 — ready acked, waiting lockstep…\n");
    EXPECT_EQ(g_np.load_sync_done, 1);
    EXPECT_EQ(g_np.local_pad_valid, 1);
    EXPECT_EQ(g_np.hash_confirm.active, 0);
}

// Sends a damaged image and then a good one for the same slot, and checks machine, slot file and
// barrier after the first.
TEST_F(NetplayBarrier, a_guest_load_that_differs_is_transferred_and_a_broken_image_leaves_the_machine_alone)
{
    ASSERT_TRUE(start_pair(1));
    save_here(kSlot, 31);
    const Bytes own = read_bytes(slot_file(kSlot));
    Bytes host_machine_at_32;
    const Bytes host_file = image_of(32, &host_machine_at_32);
    fill_machine(33);
    // Taken after image_of and the refill, both of which change the machine, so it describes the
    // state that the refused image must leave in place.
    const Fingerprint before = fingerprint();

    Bytes broken = host_file;
    // Damages the middle of the image, where the save test damages byte 40. As there, the hash is
    // that of the damaged bytes, so the transfer itself succeeds.
    broken[broken.size() / 2] ^= 0x5A;
    std::string out = out_of([&] {
        ASSERT_TRUE(host_probe(1, uint32_t(broken.size()), onet_fnv1a(broken.data(), broken.size())));
        EXPECT_FALSE(match_answer());
        ASSERT_TRUE(host_sends(1, broken));
    });
    EXPECT_NE(out.find("corvalith: netplay guest load slot=2 — hash miss, waiting for transfer…"), std::string::npos)
        << out;
    EXPECT_NE(out.find("corvalith: netplay guest load slot=2 — blob stage failed (" + std::to_string(broken.size()) +
                       " bytes"),
              std::string::npos)
        << out;
    // Returns 0 because no load resumed: the failed staging left nothing for the savestate module
    // to apply.
    EXPECT_EQ(check_point(), 0) << "nothing is staged";
    EXPECT_TRUE(fingerprint() == before) << "a refused image leaves the machine as it was";
    EXPECT_EQ(read_bytes(slot_file(kSlot)), own);
    EXPECT_EQ(g_np.barrier_state, uint32_t(kNpBarrierIdle));

    out = out_of([&] {
        ASSERT_TRUE(host_probe(1, uint32_t(host_file.size()), onet_fnv1a(host_file.data(), host_file.size())));
        ASSERT_TRUE(host_sends(1, host_file));
    });
    EXPECT_NE(out.find("corvalith: netplay load slot=2 — applying after transfer…"), std::string::npos) << out;
    EXPECT_EQ(g_np.barrier_state, uint32_t(kNpBarrierLoadApply));
    EXPECT_EQ(read_bytes(slot_file(kSlot)), host_file) << "the slot mirrors the host's file";
    EXPECT_EQ(check_point(), 1);
    // The expected image is the one captured when the host's file was made from seed 32, so this
    // checks the loaded memory independently of the file.
    EXPECT_EQ(first_difference(memory_image(), host_machine_at_32), "");
}

// Covers a blob of the wrong size, a good one, a repeat of the same cards and the end of the
// session, with the guest's card file on disk checked along the way.
TEST_F(NetplayBarrier, the_guest_plays_on_the_hosts_cards_while_its_own_files_stay_as_they_were)
{
    const Bytes own_card(kMemcardBytes, 0x11);
    const std::string card_path = (dir / "own.mcd").string();
    write_bytes(card_path, own_card);
    ASSERT_EQ(memcard_load_file(0, card_path.c_str()), 0);
    ASSERT_TRUE(start_pair(1));

    Bytes blob(kNpCardBlobBytes, 0);
    // The blob starts with four header bytes, the first two telling whether each card is present,
    // and then holds the two cards one after the other. Here card 0 is present and card 1 is left
    // absent and zero.
    blob[0] = 1;
    // A changing pattern shows up bytes copied to the wrong offset: i = 1 gives 7, and i = 37
    // gives 259, kept as 3.
    for (size_t i = 0; i < kMemcardBytes; ++i) blob[4 + i] = uint8_t(i * 7);

    // One byte short: refused whole, the guest's card as it was.
    const Bytes short_blob(blob.begin(), blob.end() - 1);
    // The slot argument is 0 for card probes and transfers, in place of the default kSlot.
    ASSERT_TRUE(host_probe(2, uint32_t(short_blob.size()), onet_fnv1a(short_blob.data(), short_blob.size()), 0));
    EXPECT_FALSE(match_answer());
    ASSERT_TRUE(host_sends(2, short_blob, 0));
    EXPECT_EQ(g_np.mc_synced, 0);
    // The cards in memory are checked as well as the flag, since a partial copy could leave
    // mc_synced at 0 and still have changed them.
    EXPECT_EQ(Bytes(cards[0].data, cards[0].data + kMemcardBytes), own_card);

    ASSERT_TRUE(host_probe(2, kNpCardBlobBytes, onet_fnv1a(blob.data(), blob.size()), 0));
    EXPECT_FALSE(match_answer());
    ASSERT_TRUE(host_sends(2, blob, 0));
    EXPECT_EQ(g_np.mc_synced, 1);
    EXPECT_EQ(Bytes(cards[0].data, cards[0].data + kMemcardBytes), Bytes(blob.begin() + 4, blob.begin() + 4 + kMemcardBytes));
    EXPECT_EQ(read_bytes(card_path), own_card) << "the user's card file never holds the peer's bytes";

    // Equal cards answer a match without a transfer.
    ASSERT_TRUE(host_probe(2, kNpCardBlobBytes, onet_fnv1a(blob.data(), blob.size()), 0));
    EXPECT_TRUE(match_answer());

    // The peer goes first and its pointer is cleared, so nothing dangling is left when the session
    // is stopped.
    delete peer;
    peer = nullptr;
    psx_netplay_session_stop();
    EXPECT_EQ(Bytes(cards[0].data, cards[0].data + kMemcardBytes), own_card) << "the session's end gives the card back";
    EXPECT_EQ(read_bytes(card_path), own_card);
}

// ---- the host's side ----

TEST_F(NetplayBarrier, a_host_save_probes_the_guests_file_and_transfers_only_when_it_differs)
{
    // Each pass builds its own pair and takes it down again; only the guest's answer to the hash
    // probe differs between them.
    for (bool equal : {true, false}) {
        SCOPED_TRACE(equal ? "equal" : "different");
        ASSERT_TRUE(start_pair(0));
        fill_machine(41);
        const uint32_t target = g_np.session->current_frame;
        ASSERT_EQ(psx_netplay_request_save(kSlot, target), 1);
        // The first request has already taken the barrier, even though nothing has been staged
        // yet, so a second one is turned down and not queued.
        EXPECT_EQ(psx_netplay_request_save(kSlot, target), 0) << "the barrier is busy";
        std::string out = out_of([&] {
            ASSERT_TRUE(run_until([&] { return g_np.save_staged == 1; }));
            check_point();
            // The first of two answers in this exchange. It confirms that the guest's write is
            // done, and the host moves on to the hash probe only after it.
            guest_answers(true); // the guest wrote its file too
            ASSERT_TRUE(run_until([&] { return g_np.barrier_state == kNpBarrierSaveProbe; }));
        });
        EXPECT_NE(out.find("corvalith: netplay host save slot=2 — staging @ sim="), std::string::npos) << out;
        const Bytes file = read_bytes(slot_file(kSlot));
        EXPECT_NE(out.find("corvalith: netplay save slot=2 — hash probe (" + std::to_string(file.size()) +
                           " bytes, pc=0x80012340)"),
                  std::string::npos)
            << out;
        // The second probe carries the size and hash of the file just written, which the two
        // checks below compute again from the disk.
        ASSERT_TRUE(run_until([&] { return peer_probe_due(); }));
        EXPECT_EQ((*peer)->probe_size, file.size());
        EXPECT_EQ((*peer)->probe_hash, onet_fnv1a(file.data(), file.size()));

        out = out_of([&] {
            // The second answer picks the path: a match goes straight to idle, and a miss sends
            // the file first.
            guest_answers(equal);
            ASSERT_TRUE(run_until([&] { return g_np.barrier_state == kNpBarrierIdle; }));
        });
        if (equal) {
            EXPECT_EQ(out, "corvalith: netplay save slot=2 — hashes match, skip transfer\n");
        } else {
            EXPECT_NE(out.find("corvalith: netplay save slot=2 — transferring " + std::to_string(file.size()) +
                               " bytes to guest (pc=0x80012340)"),
                      std::string::npos)
                << out;
            EXPECT_NE(out.find("corvalith: netplay save slot=2 — transfer complete"), std::string::npos) << out;
            ASSERT_NE((*peer)->xfer_buffer, nullptr);
            // Compares the bytes that reached the peer with the host's file, not just the size
            // that the log line reports.
            EXPECT_EQ(Bytes((*peer)->xfer_buffer, (*peer)->xfer_buffer + (*peer)->xfer_size), file);
        }
        delete peer;
        peer = nullptr;
        psx_netplay_session_stop();
        // Removes the slot file so that the next pass cannot pass its checks on the file left by
        // this one.
        std::filesystem::remove(slot_file(kSlot));
    }
}

// The host's counterpart of the guest's equal-file load. The host asks twice: first whether the
// guest has the same file, then, once its own load is applied, whether the guest is ready.
TEST_F(NetplayBarrier, a_host_load_applied_on_both_sides_ends_in_mutual_ready)
{
    ASSERT_TRUE(start_pair(0));
    save_here(kSlot, 51);
    const Bytes saved = memory_image();
    const Bytes file = read_bytes(slot_file(kSlot));
    fill_machine(52);
    // The refusal must leave the barrier free, which the accepted request on the next line
    // confirms.
    EXPECT_EQ(psx_netplay_request_load(7), 0) << "no file in slot 7";
    ASSERT_EQ(psx_netplay_request_load(kSlot), 1);
    ASSERT_TRUE(run_until([&] { return peer_probe_due(); }));
    EXPECT_EQ((*peer)->probe_op, 1);
    EXPECT_EQ((*peer)->probe_size, file.size());
    std::string out = out_of([&] {
        guest_answers(true);
        ASSERT_TRUE(run_until([&] { return g_np.barrier_state == kNpBarrierLoadApply; }));
    });
    EXPECT_EQ(out, "corvalith: netplay load slot=2 — hashes match, applying…\n");
    EXPECT_EQ(check_point(), 1);
    EXPECT_EQ(first_difference(memory_image(), saved), "");
    out = out_of([&] { step(); });
    EXPECT_EQ(out, "corvalith: netplay load slot=2 — applied, waiting for guest…\n");
    ASSERT_TRUE(run_until([&] { return peer_probe_due(); }));
    // The same probe call now carries the tag instead of a file hash, which tells this second
    // question from the first.
    EXPECT_EQ((*peer)->probe_hash, kNpLoadTag) << "the ready probe";
    out = out_of([&] {
        guest_answers(true);
        // Waits for the flag and not for a barrier state, because the final log line is expected
        // by the time it is set.
        ASSERT_TRUE(run_until([&] { return g_np.lockstep_noted == 1; }));
    });
    EXPECT_EQ(out, "corvalith: netplay load slot=2 — mutual ready, waiting lockstep…\n");
    EXPECT_EQ(g_np.load_sync_done, 1);
}

// The guest's miss makes the host send its file, and the host stages its own load only after that,
// so both sides have the same image to apply.
TEST_F(NetplayBarrier, a_host_load_the_guest_lacks_is_sent_before_the_host_applies_it)
{
    ASSERT_TRUE(start_pair(0));
    save_here(kSlot, 61);
    const Bytes file = read_bytes(slot_file(kSlot));
    ASSERT_EQ(psx_netplay_request_load(kSlot), 1);
    const std::string out = out_of([&] {
        guest_answers(false);
        ASSERT_TRUE(run_until([&] { return g_np.barrier_state == kNpBarrierLoadApply; }));
    });
    EXPECT_NE(out.find("corvalith: netplay load slot=2 — transferring " + std::to_string(file.size()) + " bytes"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("corvalith: netplay load slot=2 — applying after transfer…"), std::string::npos) << out;
    ASSERT_NE((*peer)->xfer_buffer, nullptr);
    // By the time the host reaches the apply state, the peer already holds the complete file.
    EXPECT_EQ(Bytes((*peer)->xfer_buffer, (*peer)->xfer_buffer + (*peer)->xfer_size), file);
}

// Both routes to applying a load, the match and the transfer, have to end in idle when the module
// refuses, or the session would stay held at the barrier.
TEST_F(NetplayBarrier, a_load_the_savestate_module_refuses_ends_the_hosts_barrier_and_says_so)
{
    ASSERT_TRUE(start_pair(0));
    save_here(kSlot, 71);
    fill_machine(72);
    const Fingerprint before = fingerprint();
    // Created after the save and kept for the whole loop, so both passes meet the refusal.
    const LoadsRefused refused;
    // No new pair is started between passes, so the second request also proves that the first
    // refusal released the barrier.
    for (const bool guest_has_it : {true, false}) {
        SCOPED_TRACE(guest_has_it ? "applied from the local file" : "applied after the transfer");
        ASSERT_EQ(psx_netplay_request_load(kSlot), 1) << "the barrier is open for the next request";
        const std::string out = out_of([&] {
            guest_answers(guest_has_it);
            EXPECT_TRUE(run_until([&] { return g_np.barrier_state == kNpBarrierIdle; }))
                << "state " << g_np.barrier_state;
        });
        EXPECT_NE(out.find("corvalith: netplay load slot=2 — apply refused by the savestate module — aborting "
                           "barrier\n"),
                  std::string::npos)
            << out;
        // The message about applying must not appear on either route, since the load was not
        // accepted.
        EXPECT_EQ(out.find("applying"), std::string::npos) << out;
        EXPECT_EQ(g_np.session->inputs_paused, 0) << "inputs flow again";
        // Returns 0 and leaves the fingerprint unchanged: the refusal left no load staged to run
        // at a later check point.
        EXPECT_EQ(check_point(), 0);
        EXPECT_TRUE(fingerprint() == before);
    }
}

// The file equals the host's, and in the earlier load test that is answered with a match. Here the
// reply also depends on the local load being accepted, because a match makes the host go on to
// apply its own.
TEST_F(NetplayBarrier, a_guest_that_cannot_load_its_equal_file_answers_no_match)
{
    ASSERT_TRUE(start_pair(1));
    save_here(kSlot, 81);
    const Bytes own = read_bytes(slot_file(kSlot));
    fill_machine(82);
    const LoadsRefused refused;
    const std::string out = out_of([&] {
        ASSERT_TRUE(host_probe(1, uint32_t(own.size()), onet_fnv1a(own.data(), own.size())));
    });
    EXPECT_FALSE(match_answer()) << "the host is not told the guest is loading";
    EXPECT_EQ(out, "corvalith: netplay load slot=2 — apply refused by the savestate module — aborting barrier\n");
    EXPECT_EQ(g_np.barrier_state, uint32_t(kNpBarrierIdle));
    EXPECT_EQ(check_point(), 0);
}

TEST_F(NetplayBarrier, the_host_offers_its_cards_once_and_sends_them_when_the_guests_differ)
{
    const Bytes card(kMemcardBytes, 0x42);
    const std::string card_path = (dir / "host.mcd").string();
    write_bytes(card_path, card);
    // Loaded as card 1 with card 0 left out, so the blob must show the right flag and the right
    // position for each.
    ASSERT_EQ(memcard_load_file(1, card_path.c_str()), 0);
    // The third argument is set only in this test, where the host then sends a card probe without
    // any request from the test.
    ASSERT_TRUE(start_pair(0, 0, true));
    ASSERT_TRUE(run_until([&] { return peer_probe_due(); }));
    EXPECT_EQ((*peer)->probe_op, 2);
    EXPECT_EQ((*peer)->probe_size, kNpCardBlobBytes);
    EXPECT_EQ(g_np.barrier_state, uint32_t(kNpBarrierCardProbe));
    guest_answers(false);
    ASSERT_TRUE(run_until([&] { return g_np.mc_synced == 1; }));
    EXPECT_EQ(g_np.barrier_state, uint32_t(kNpBarrierIdle));
    ASSERT_NE((*peer)->xfer_buffer, nullptr);
    ASSERT_EQ((*peer)->xfer_size, kNpCardBlobBytes);
    const uint8_t* blob = (*peer)->xfer_buffer;
    EXPECT_EQ(blob[0], 0);
    EXPECT_EQ(blob[1], 1);
    // Card 1 starts after the four header bytes and the whole of card 0, which keeps its space in
    // the blob even when absent.
    EXPECT_EQ(Bytes(blob + 4 + kMemcardBytes, blob + 4 + 2 * kMemcardBytes), card);
    EXPECT_EQ(Bytes(blob + 4, blob + 4 + kMemcardBytes), Bytes(kMemcardBytes, 0)) << "an absent card is zero";
    // Gives the host fifty more steps in which a repeated offer would show up as a new probe.
    for (int i = 0; i < 50; ++i) step();
    EXPECT_FALSE(peer_probe_due()) << "once per session";
}

} // namespace
