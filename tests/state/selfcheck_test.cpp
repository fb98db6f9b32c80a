// The self-check's snapshot and reload at safe points, the comparison of
// each replay's start with the first, and its report lines. The test plays
// the game host's boundary step: it starts the window and asks for reloads.
#include "net/onet/onet.h"
#include "tests/state/state_fixture.h"

using namespace state_test;
using namespace state_selfcheck;

namespace {

// Drives psx_selfcheck_poll by writing s_phase by hand and checks the globals, the blob and the
// captured report that each poll leaves. A poll at phase 2 stores the machine in s_blob and moves
// to 3. A poll at phase 4 loads that blob, leaves through the run loop's long jump and ends at 5,
// while a failure drops back to 1. So reload() needs an earlier snapshot poll in the same test.
class Selfcheck : public StateTest {
protected:
    void SetUp() override
    {
        // The base set-up calls selfcheck_reset, so it has to run before the window values below
        // are put in.
        StateTest::SetUp();
        s_window_no = 3;
        s_bios_checksum = kBios;
        s_entry_pc = kEntry;
        s_phase = 2;
    }
    // Phase 4 and one poll inside the run loop; the captured report.
    std::string reload()
    {
        s_phase = 4;
        testing::internal::CaptureStderr();
        // run_poll allows a single step, so 1 means the poll left by the long jump; a poll that
        // merely returned gives 0.
        EXPECT_EQ(run_poll(psx_selfcheck_poll, kResumePc), 1) << "a reload resumes the guest";
        return testing::internal::GetCapturedStderr();
    }
};

// Five places can offer a pc: the hint, the two interrupt globals, r31 and the CPU's own pc. Each
// row fills some of them, and taken names the one that must win.
TEST_F(Selfcheck, the_snapshot_takes_the_first_good_resume_pc)
{
    struct Case {
        const char* what;
        uint32_t hint, check_pc, resume_pc, r31, pc;
        uint32_t taken; // 0: no snapshot yet
    } cases[] = {
        {"the hint", kResumePc, 0, 0, 0, 0, kResumePc},
        {"r31 after vectors", 0x80000080u, 0, 0, 0x80023450u, 0x80000000u, 0x80023450u},
        {"the check pc before the resume pc", 0, 0x80030000u, 0x80040000u, 0, 0, 0x80030000u},
        {"only the first RAM page and scratchpad", 0x80000800u, 0x1F800010u, 0, 0x80000F00u, 0x1F800100u, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this reset the blob and phase 3 of the row before would carry over, and the last
        // row's null check on s_blob would fail.
        selfcheck_reset();
        s_window_no = 3;
        s_phase = 2;
        s_last_interrupt_check_pc = c.check_pc;
        s_compiled_interrupt_resume_pc = c.resume_pc;
        g_mini_cpu.gpr[31] = c.r31;
        g_mini_cpu.pc = c.pc;
        testing::internal::CaptureStderr();
        psx_selfcheck_poll(&g_mini_cpu, c.hint);
        const std::string err = testing::internal::GetCapturedStderr();
        if (!c.taken) {
            EXPECT_EQ(s_phase, 2);
            EXPECT_EQ(s_blob, nullptr);
            continue;
        }
        EXPECT_EQ(s_phase, 3);
        char pc[32];
        std::snprintf(pc, sizeof pc, "pc=0x%08x", c.taken);
        EXPECT_NE(err.find(pc), std::string::npos) << err;
        // The tag must show exactly when the hint lost: row two takes 0x80023450 over the hint
        // 0x80000080 and prints it, row one takes the hint itself and does not.
        EXPECT_EQ(err.find("(picked)") != std::string::npos, c.taken != c.hint) << err;
        uint32_t saved_pc = 0;
        // The image must validate and hold the chosen pc too; the report line alone would not
        // prove what was stored.
        EXPECT_EQ(boot_state_validate_buffer(s_blob, s_blob_len, s_bios_checksum, s_entry_pc, &saved_pc), 1);
        EXPECT_EQ(saved_pc, c.taken);
    }
}

TEST_F(Selfcheck, deterministic_replays_match_and_restore_the_frame_and_vblank_counts)
{
    fill_machine(100);
    s_frame_count = 500;
    // fill_machine overwrites this counter as well, so the value at the snapshot is kept here for
    // the comparison after each load.
    const uint32_t csv = cycles_since_vblank;
    psx_selfcheck_poll(&g_mini_cpu, kResumePc);
    ASSERT_EQ(s_phase, 3);

    for (int pass = 1; pass <= 2; ++pass) {
        // Seeds 201 and 202 give each pass a different machine, so equal starts can only come from
        // the load.
        fill_machine(200 + uint32_t(pass)); // the window ran on
        s_frame_count = 532;
        s_lazy_miss_cache[9].pc = 1;
        cd_frame_count = 77;
        g_sio_apply_n = 9;
        const std::string err = reload();
        EXPECT_EQ(g_sio_apply_n, 0u) << "the netplay driver keeps the pad continuous after the load";
        EXPECT_EQ(s_phase, 5);
        EXPECT_EQ(s_pass, uint32_t(pass));
        EXPECT_EQ(s_frame_count, 500u);
        EXPECT_EQ(cycles_since_vblank, csv);
        EXPECT_EQ(cd_frame_count, 0u);
        EXPECT_EQ(s_cpu, &g_mini_cpu);
        EXPECT_NE(err.find("load ambient pre pass=" + std::to_string(pass) + " via=poll"), std::string::npos) << err;
        // The first replay has nothing to be compared with, so its line gives a digest; the second
        // is held against it and must report MATCH with an empty part list.
        if (pass == 1) {
            EXPECT_NE(err.find("corvalith: selfcheck win#3 replay#1 begin pc=0x80012340 span=32 post_load core="),
                      std::string::npos)
                << err;
        } else {
            EXPECT_NE(err.find("replay#2 begin pc=0x80012340 span=32 post_load MATCH parts=-"), std::string::npos)
                << err;
            EXPECT_EQ(err.find("gpr_diff"), std::string::npos);
        }
    }
}

TEST_F(Selfcheck, an_injected_difference_is_reported_by_part_and_register)
{
    fill_machine(300);
    psx_selfcheck_poll(&g_mini_cpu, kResumePc);
    // This first reload sets the reference start. The blob survives it, which lets the edits below
    // reach the second reload.
    reload();
    // Between the passes the saved window changes in RAM and in r5.
    Image img = split(Bytes(s_blob, s_blob + s_blob_len));
    find(img, 2)->payload[0x1234] ^= 0x5A;
    // Registers are stored as 4-byte words from the start of section 1, so r5 sits at byte 20.
    wr32(&find(img, 1)->payload[5 * 4], 0xDEADBEEFu);
    const Bytes changed = join(img);
    // The edited image goes back into the same allocation, so a different size has to stop the
    // test before the copy.
    ASSERT_EQ(changed.size(), s_blob_len);
    std::memcpy(s_blob, changed.data(), changed.size());

    const std::string err = reload();
    EXPECT_NE(err.find("replay#2 begin pc=0x80012340 span=32 post_load MISMATCH parts=cpu,ram core="),
              std::string::npos)
        << err;
    // One register differs, with the reference value before the slash and the current one after
    // it, hence the ending /deadbeef.
    EXPECT_NE(err.find("corvalith: selfcheck win#3 post_load gpr_diff n=1 r5="), std::string::npos) << err;
    EXPECT_NE(err.find("/deadbeef\n"), std::string::npos) << err;
}

TEST_F(Selfcheck, nothing_moves_while_a_netplay_session_runs)
{
    ONetSession* session = static_cast<ONetSession*>(std::calloc(1, sizeof(ONetSession)));
    g_np.session = session;
    g_np.active = 1;
    psx_selfcheck_poll(&g_mini_cpu, kResumePc);
    EXPECT_EQ(s_phase, 2);
    // No snapshot exists here, so a poll that tried to load would abort to phase 1. Staying at 4
    // shows that it held back before looking at the blob.
    s_phase = 4;
    EXPECT_EQ(run_poll(psx_selfcheck_poll, kResumePc), 0);
    EXPECT_EQ(s_phase, 4);
    // The global pointer is cleared before the free, so that nothing can reach the released
    // session through it.
    g_np.session = nullptr;
    g_np.active = 0;
    std::free(session);
}

// Three ways a reload does not happen: no blob, a blob the loader refuses, and a reload reserved
// for another path. The first two abort the window, the third leaves it waiting.
TEST_F(Selfcheck, failures_abort_the_window_until_the_next)
{
    s_boundary = 40;
    s_load_freeze = 1;
    s_phase = 4;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_poll(psx_selfcheck_poll, kResumePc), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("corvalith: selfcheck win#3 aborted (no snap blob)"),
              std::string::npos);
    EXPECT_EQ(s_phase, 1);
    // The next window is set 600 boundaries after the current one: 40 + 600 = 640.
    EXPECT_EQ(s_next_window, 640u);
    EXPECT_EQ(s_load_freeze, 0);

    // An image that no longer loads: the machine stays as it is.
    psx_selfcheck_poll(&g_mini_cpu, kResumePc); // phase 1: nothing
    s_phase = 2;
    psx_selfcheck_poll(&g_mini_cpu, kResumePc);
    ASSERT_NE(s_blob, nullptr);
    // Byte 28 is the low byte of header word 7, the section count that split() reads.
    s_blob[28] = 0; // no sections
    // The machine is changed after the snapshot, so even a partly applied load would show up in
    // the fingerprint.
    fill_machine(5);
    const Fingerprint before = fingerprint();
    s_phase = 4;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_poll(psx_selfcheck_poll, kResumePc), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("aborted (snap load failed)"), std::string::npos);
    EXPECT_TRUE(fingerprint() == before);
    EXPECT_EQ(s_blob, nullptr);

    // The reload left to another path does not happen at the poll.
    s_phase = 4;
    // s_blob is null by now, so an attempted load would abort to phase 1; phase 4 below proves
    // that none was tried.
    s_load_after_present = 1;
    EXPECT_EQ(run_poll(psx_selfcheck_poll, kResumePc), 0);
    EXPECT_EQ(s_phase, 4);
}

TEST_F(Selfcheck, report_helpers_list_parts_and_at_most_twelve_registers)
{
    SelfcheckDigestRecord a{}, b{};
    EXPECT_EQ(sc_diff_parts(&a, &b, nullptr), 0);
    b.w[21] = b.w[31] = 1; // core and the serial port's meta part are not compared
    char names[128];
    EXPECT_EQ(sc_diff_parts(&a, &b, names), 0);
    EXPECT_STREQ(names, "");
    // All sixteen words from 16 to 31 differ now; without the two that are skipped, 14 are counted
    // and named.
    for (int w = 16; w < 32; ++w) b.w[w] = 1;
    EXPECT_EQ(sc_diff_parts(&a, &b, names), 14);
    EXPECT_STREQ(names, "cpu,clk,tim,ram,dirty,av,aux,cd,spad,dma,sioR,sioP,sioM,sioT");

    uint32_t ref[32] = {}, now[32] = {};
    // Thirteen registers differ, one more than the list holds: n reports the 12 printed, and the
    // dots stand for r13.
    for (int r = 1; r <= 13; ++r) now[r] = uint32_t(r);
    testing::internal::CaptureStderr();
    sc_dump_gpr_diff(ref, now, "t");
    sc_dump_gpr_diff(ref, ref, "same");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("corvalith: selfcheck t gpr_diff n=12 r1=00000000/00000001 r2="), std::string::npos) << err;
    EXPECT_NE(err.find("r12=00000000/0000000c ...\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("r13="), std::string::npos);
    EXPECT_NE(err.find("corvalith: selfcheck same gpr_diff n=0 (none)\n"), std::string::npos) << err;
}

} // namespace
