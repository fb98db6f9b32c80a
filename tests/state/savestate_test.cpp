// Savestate slots: file names, saves and loads at a safe point through the
// poll, deferral without a safe resume pc, refusals that leave the machine
// and the previous save as they were, the netplay barrier's slot entry
// points, thumbnails and the on-screen note.
#include "tests/state/state_fixture.h"

#include "net/onet/onet.h"

#include <sys/stat.h>

#include "tests/config/config_test_support.h"
#include "tests/support/resource_counts.h"

using namespace state_test;
using namespace state_savestate;

namespace {

class Savestate : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        g_state_services.mono_ms = fake_ms;
        ASSERT_EQ(savestate_configure(dir.c_str(), kEntry, kBios), 1);
    }
    std::string slot_file(int slot, int kind = 0)
    {
        char p[600];
        savestate_slot_path(slot, kind, p, sizeof p);
        return p;
    }
    // Saves the current machine into slot at kResumePc.
    void save(int slot)
    {
        savestate_request_save(slot);
        savestate_poll(&g_mini_cpu, kResumePc);
        ASSERT_EQ(s_save_failed, 0);
    }
};

TEST_F(Savestate, slot_files_are_named_by_folder_entry_pc_and_slot)
{
    struct Case {
        const char* dir;
        int slot;
        int kind;
        const char* want;
    } cases[] = {
        {"saves", 0, 0, "saves/state_80010000_slot00.pst"},
        {"", 0, 0, "state_80010000_slot00.pst"},
        {"saves/", 11, 1, "saves//state_80010000_slot11.thumb"},
    };
    for (const Case& c : cases) {
        savestate_configure(c.dir, 0x80010000u, kBios);
        char p[600];
        savestate_slot_path(c.slot, c.kind, p, sizeof p);
        EXPECT_STREQ(p, c.want);
    }
}

TEST_F(Savestate, a_save_and_a_load_resume_the_game_at_the_saved_pc)
{
    fill_machine(51);
    const Bytes saved = memory_image();
    save(3);
    EXPECT_EQ(s_last_save_pc, kResumePc);
    EXPECT_EQ(s_status_last_ok, 1);
    EXPECT_EQ(savestate_slot_exists(3), 1);
    EXPECT_EQ(read_bytes(slot_file(3, 1)).size(), size_t(kThumbFileBytes));
    EXPECT_STREQ(state_osd::s_msg, "Saved slot 4");

    fill_machine(52);
    ASSERT_EQ(savestate_request_load(3), 1);
    g_stub.calls.clear();
    EXPECT_EQ(run_poll(savestate_poll, kResumePc + 8), 1) << "the load resumes through the run loop";
    EXPECT_EQ(first_difference(memory_image(), saved), "");
    EXPECT_EQ(g_sched_escape.request, 2u);
    EXPECT_EQ(g_sched_escape.pc, kResumePc);
    EXPECT_EQ(s_load_completed, 1);
    EXPECT_EQ(stub_call_names({"mod_runtime_on_savestate_loaded"}),
              (std::vector<std::string>{"mod_runtime_on_savestate_loaded"}))
        << "the host's frontend hears of the load";
    EXPECT_STREQ(state_osd::s_msg, "Loaded slot 4");
}

TEST_F(Savestate, a_load_leaves_no_drive_delay_longer_than_4096_cycles)
{
    fill_machine(53);
    cdrom_write(0x1F801800u, 1);
    cdrom_write(0x1F801803u, 0x1F); // acknowledged, and the queued command it released
    cdrom_write(0x1F801803u, 0x1F);
    cdrom_write(0x1F801800u, 0);
    cdrom_write(0x1F801801u, 0x1E); // ReadTOC: its second response is 30,000,000 cycles away
    save(4);
    ASSERT_EQ(savestate_request_load(4), 1);
    EXPECT_EQ(run_poll(savestate_poll, kResumePc + 8), 1);
    cdrom_debug_record drive;
    cdrom_debug_snapshot(&drive);
    EXPECT_EQ(drive.pending_cmd, 0x1E);
    EXPECT_EQ(drive.pending_active, 1);
    EXPECT_EQ(drive.pending_delta, 4096);
    EXPECT_LE(drive.irq_present_delta, 4096);
}

TEST_F(Savestate, a_save_without_a_safe_pc_waits_two_seconds_then_fails)
{
    g_mini_cpu.pc = 0x80000080u;
    g_mini_cpu.gpr[31] = 0x80000000u;
    savestate_request_save(2);
    testing::internal::CaptureStderr();
    savestate_poll(&g_mini_cpu, 0xBFC00180u);
    g_fake_ms += 1999;
    savestate_poll(&g_mini_cpu, 0xBFC00180u);
    EXPECT_EQ(s_save_pending, 2) << "still waiting";
    g_fake_ms += 1;
    savestate_poll(&g_mini_cpu, 0xBFC00180u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("deferring slot 2"), err.rfind("deferring slot 2")) << "one deferring line";
    EXPECT_NE(err.find("savestate: SAVE FAILED slot 2 \xe2\x80\x94 no safe resume PC (hint=0xBFC00180)"),
              std::string::npos);
    EXPECT_EQ(s_save_pending, -1);
    EXPECT_EQ(s_save_failed, 1);
    EXPECT_STREQ(state_osd::s_msg, "Save failed slot 3");
    EXPECT_EQ(state_osd::s_active, 1);
    EXPECT_EQ(state_osd::s_expire_ms, 3000u + 2000u);
    EXPECT_FALSE(std::filesystem::exists(slot_file(2)));
}

TEST_F(Savestate, a_hint_of_zero_defers_even_with_a_safe_cpu_pc)
{
    g_mini_cpu.pc = kResumePc;
    savestate_request_save(0);
    savestate_poll(&g_mini_cpu, 0);
    EXPECT_EQ(s_save_pending, 0);
    EXPECT_EQ(s_save_defer_slot, 0);
    // Any safe candidate will do once the hint is not 0.
    savestate_poll(&g_mini_cpu, 0x80000080u);
    EXPECT_EQ(s_save_pending, -1);
    EXPECT_EQ(s_last_save_pc, kResumePc);
}

TEST_F(Savestate, slot_twelve_is_refused_without_a_file)
{
    savestate_request_save(12);
    savestate_poll(&g_mini_cpu, kResumePc);
    EXPECT_EQ(s_save_failed, 1);
    EXPECT_STREQ(state_osd::s_msg, "Save failed slot 13");
    EXPECT_EQ(savestate_slot_exists(12), 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST_F(Savestate, a_failed_save_keeps_the_previous_save_of_that_slot)
{
    fill_machine(61);
    save(4);
    const Bytes first = read_bytes(slot_file(4));
    const Bytes first_thumb = read_bytes(slot_file(4, 1));
    static int calls;
    calls = 0;
    g_state_services.replace_file = [](const char*, const void*, uint64_t, char* err, uint64_t n) {
        ++calls;
        if (err && n) std::snprintf(err, n, "disk full");
        return 0;
    };
    fill_machine(62);
    savestate_request_save(4);
    testing::internal::CaptureStderr();
    savestate_poll(&g_mini_cpu, kResumePc);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s_save_failed, 1);
    // The user is told why, on screen and in the log.
    EXPECT_STREQ(state_osd::s_msg, "Save failed slot 5: disk full");
    EXPECT_NE(err.find("SAVE FAILED slot 4"), std::string::npos) << err;
    EXPECT_NE(err.find("disk full"), std::string::npos) << err;
    EXPECT_EQ(read_bytes(slot_file(4)), first);
    EXPECT_EQ(read_bytes(slot_file(4, 1)), first_thumb) << "no thumbnail is taken for a failed save";
    EXPECT_EQ(calls, 1);

    // A received image that cannot be written leaves the slot as it was too.
    EXPECT_EQ(savestate_write_slot(4, first_thumb.data(), first_thumb.size()), 0);
    EXPECT_EQ(read_bytes(slot_file(4)), first);
}

TEST_F(Savestate, a_save_into_a_vanished_or_unusable_folder)
{
    // A folder removed while the game runs is made again.
    std::filesystem::remove_all(dir);
    fill_machine(63);
    save(2);
    EXPECT_STREQ(state_osd::s_msg, "Saved slot 3");
    EXPECT_GT(std::filesystem::file_size(slot_file(2)), 0u);

    // A folder that a file has taken the place of: the save fails and the
    // note names the system's reason.
    std::filesystem::remove_all(dir);
    write_bytes(dir, Bytes{1, 2, 3});
    savestate_request_save(2);
    testing::internal::CaptureStderr();
    savestate_poll(&g_mini_cpu, kResumePc);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s_save_failed, 1);
    EXPECT_EQ(s_status_last_ok, 0);
    EXPECT_STREQ(state_osd::s_msg, "Save failed slot 3: Not a directory");
    EXPECT_NE(err.find("Not a directory"), std::string::npos) << err;
    std::filesystem::remove(dir);
    std::filesystem::create_directory(dir);
}

TEST_F(Savestate, a_refused_load_leaves_the_game_running_as_it_was)
{
    // Each refusal says why on screen, in the user's words.
    struct Case {
        const char* what;
        void (*prepare)(const std::string& slot_path);
        const char* line;
        const char* note;
    } cases[] = {
        {"resume pc at the exception vector",
         [](const std::string& p) {
             g_mini_cpu.pc = 0xBFC00180u;
             ASSERT_EQ(boot_state_save(&g_mini_cpu, kBios, kEntry, p.c_str()), 1);
         },
         "resume pc=0xBFC00180 (null/undispatchable)", "Load failed slot 6: damaged state"},
        {"another game's image",
         [](const std::string& p) { ASSERT_EQ(boot_state_save(&g_mini_cpu, kBios, 0x80020000u, p.c_str()), 1); },
         "boot_state: reject \xe2\x80\x94 entry=80020000(want 80010000)", "Load failed slot 6: another game's state"},
        {"another BIOS",
         [](const std::string& p) { ASSERT_EQ(boot_state_save(&g_mini_cpu, kBios + 1, kEntry, p.c_str()), 1); },
         "boot_state: reject \xe2\x80\x94 bios=", "Load failed slot 6: made with another BIOS"},
        {"a newer build",
         [](const std::string& p) {
             Bytes b = file_image();
             wr32(&b[4], rd32(&b[4]) + 1);
             write_bytes(p, b);
         },
         "boot_state: reject \xe2\x80\x94 version=", "Load failed slot 6: made by another build"},
        {"another build of the game and another BIOS",
         [](const std::string& p) {
             Bytes b = file_image();
             wr32(&b[8], kBios + 1);
             wr32(&b[16], rd32(&b[16]) ^ 1u);
             write_bytes(p, b);
         },
         "codegen_hash=", "Load failed slot 6: made by another build"},
        {"a corrupt device record",
         [](const std::string& p) {
             Image img = split(file_image());
             find(img, 12)->payload[92] = 2; // DMA: a paced transfer neither active nor idle
             write_bytes(p, join(img));
         },
         "savestate: LOAD FAILED slot 5 ", "Load failed slot 6: damaged state"},
        {"a truncated file",
         [](const std::string& p) {
             Bytes b = file_image();
             b.resize(b.size() / 2);
             write_bytes(p, b);
         },
         "savestate: LOAD FAILED slot 5 ", "Load failed slot 6: damaged state"},
        {"not a state file",
         [](const std::string& p) { write_bytes(p, Bytes(64, 'x')); }, "magic=", "Load failed slot 6: damaged state"},
        {"no file", [](const std::string&) {}, "boot_state: reject \xe2\x80\x94 missing ", "Load failed slot 6: empty slot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(slot_file(5));
        fill_machine(71);
        c.prepare(slot_file(5));
        fill_machine(72);
        const Fingerprint before = fingerprint();
        ASSERT_EQ(savestate_request_load(5), 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(run_poll(savestate_poll, kResumePc), 0) << "nothing resumes";
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        EXPECT_TRUE(fingerprint() == before);
        EXPECT_EQ(s_load_failed, 1);
        EXPECT_EQ(s_status_last_ok, 0);
        EXPECT_STREQ(state_osd::s_msg, c.note);
    }
}

TEST_F(Savestate, slot_files_are_read_only_between_one_byte_and_eight_mebibytes)
{
    struct Case {
        const char* what;
        size_t size;
        int exists;
        int readable;
    } cases[] = {
        {"empty", 0, 0, 0},
        {"small", 40, 1, 1},
        {"9 MiB", 9u << 20, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_bytes(slot_file(1), Bytes(c.size, 0x42));
        EXPECT_EQ(savestate_slot_exists(1), c.exists);
        void* out = reinterpret_cast<void*>(1);
        uint64_t len = 77;
        EXPECT_EQ(savestate_read_slot(1, &out, &len), c.readable);
        if (c.readable) {
            EXPECT_EQ(len, c.size);
        } else {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(len, 0u);
        }
        std::free(out);
    }
}

// Only a regular file is ever opened as a slot: a FIFO (or a folder) in a
// slot's place reads as no save, and the emulation thread goes on.
TEST_F(Savestate, a_slot_that_is_not_a_regular_file_reads_as_missing_without_blocking)
{
    ASSERT_EQ(mkfifo(slot_file(2).c_str(), 0600), 0);
    std::filesystem::create_directories(slot_file(3));
    for (int slot : {2, 3}) {
        SCOPED_TRACE(slot);
        const std::string path = slot_file(slot);
        EXPECT_TRUE(config_test::finishes_within(5, [&] {
            void* image = nullptr;
            uint64_t len = 0;
            char why[64];
            bool ok = savestate_slot_exists(slot) == 0 && savestate_read_slot(slot, &image, &len) == 0 &&
                      savestate_slot_compatible(slot, why, sizeof why) == 0 && std::strcmp(why, "missing") == 0;
            ok = ok && boot_state_read_file(path.c_str(), &image, &len) == 0 && image == nullptr;
            ok = ok && boot_state_load(path.c_str(), kBios, kEntry, &g_mini_cpu) == 0;
            // The load the user asked for, at the check point.
            ok = ok && savestate_request_load(slot) == 1 && run_poll(savestate_poll, kResumePc) == 0 &&
                 s_load_failed == 1 && state_osd::s_msg == "Load failed slot " + std::to_string(slot + 1) + ": empty slot";
            return ok;
        }));
    }
}

TEST_F(Savestate, compatibility_answers_with_the_header_reasons)
{
    char why[192];
    EXPECT_EQ(savestate_slot_compatible(6, why, sizeof why), 0);
    EXPECT_STREQ(why, "missing");

    ASSERT_EQ(boot_state_save(&g_mini_cpu, 0x11, 0x80020000u, slot_file(6).c_str()), 1);
    EXPECT_EQ(savestate_slot_compatible(6, why, sizeof why), 0);
    EXPECT_STREQ(why, "bios=00000011(want 1234ABCD),entry=80020000(want 80010000)");

    save(7);
    EXPECT_EQ(savestate_slot_compatible(7, why, sizeof why), 1);
    EXPECT_STREQ(why, "");

    savestate_reset();
    EXPECT_EQ(savestate_slot_compatible(7, why, sizeof why), 0);
    EXPECT_STREQ(why, "not_configured");
}

TEST_F(Savestate, a_received_image_is_written_to_its_slot_and_loads_from_memory)
{
    fill_machine(81);
    const Bytes image = file_image();
    ASSERT_EQ(savestate_write_slot(8, image.data(), image.size()), 1);
    EXPECT_EQ(read_bytes(slot_file(8)), image);
    testing::internal::CaptureStderr();
    EXPECT_EQ(savestate_write_slot(12, image.data(), image.size()), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("write_slot=12 failed (not configured / bad slot)"),
              std::string::npos);

    // The same image staged from memory.
    const Bytes want = memory_image();
    fill_machine(82);
    ASSERT_EQ(savestate_request_load_blob_protocol(image.data(), image.size()), 1);
    EXPECT_EQ(run_poll(savestate_poll, kResumePc), 1);
    EXPECT_EQ(first_difference(memory_image(), want), "");
    EXPECT_EQ(s_load_blob, nullptr);

    // A slot request drops a staged image.
    ASSERT_EQ(savestate_request_load_blob_protocol(image.data(), image.size()), 1);
    ASSERT_EQ(savestate_request_load_protocol(8), 1);
    EXPECT_EQ(s_load_blob, nullptr);
    EXPECT_EQ(s_load_pending, 8);
}

TEST_F(Savestate, a_users_load_during_a_netplay_session_is_refused_and_a_save_is_not)
{
    fill_machine(81);
    save(1);
    fill_machine(82);
    const Fingerprint before = fingerprint();
    ONetSession* session = static_cast<ONetSession*>(std::calloc(1, sizeof(ONetSession)));
    g_np.session = session;
    g_np.active = 1;
    // Loading alone would leave the peers apart; the session's own load
    // (through the barrier) is the way.
    testing::internal::CaptureStderr();
    EXPECT_EQ(savestate_request_load(1), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(run_poll(savestate_poll, kResumePc), 0);
    EXPECT_STREQ(state_osd::s_msg, "Load failed slot 2: not during netplay");
    EXPECT_NE(err.find("netplay"), std::string::npos) << err;
    EXPECT_TRUE(fingerprint() == before);
    EXPECT_EQ(savestate_request_load_protocol(1), 1) << "the barrier still stages its loads";
    s_load_pending = -1;
    // A save changes nothing the peers share.
    save(1);
    EXPECT_STREQ(state_osd::s_msg, "Saved slot 2");
    g_np.session = nullptr;
    g_np.active = 0;
    std::free(session);
}

TEST_F(Savestate, loads_need_the_hle_scheduler)
{
    setenv("PSX_HLE_SCHEDULER", "0", 1);
    psx_hle_reset();
    const Bytes image = file_image();
    testing::internal::CaptureStderr();
    EXPECT_EQ(savestate_request_load_protocol(1), 0);
    EXPECT_EQ(savestate_request_load_blob_protocol(image.data(), image.size()), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("load requires the HLE scheduler"), std::string::npos);
    EXPECT_NE(err.find("load_blob requires the HLE scheduler"), std::string::npos);
    EXPECT_EQ(s_load_pending, -1);
}

TEST_F(Savestate, thumbnails_sample_the_displayed_picture)
{
    // A 320 x 240 display at (0, 0) of 15-bit pixels whose colour names their position.
    gpu_write_gp1(0x03000000u); // display on
    gpu_write_gp1(0x08000001u); // 320 wide
    gpu_write_gp1(0x05000000u);
    for (int y = 0; y < 240; ++y) {
        for (int x = 0; x < 320; ++x) gpu_vram()[y * kVramWidth + x] = uint16_t((x / 16) | ((y / 16) << 5));
    }
    GPUDisplayInfo info{};
    gpu_get_display_info(&info);
    ASSERT_EQ(info.width, 320);
    savestate_capture_thumb(9);
    const Bytes t = read_bytes(slot_file(9, 1));
    ASSERT_EQ(t.size(), size_t(kThumbFileBytes));
    EXPECT_EQ(rd32(&t[0]), 0x48545350u);
    EXPECT_EQ(rd32(&t[4]), 128u);
    EXPECT_EQ(rd32(&t[8]), 96u);
    const auto pixel = [&](int i, int j) { return rd32(&t[12 + 4 * (j * 128 + i)]); };
    const auto expect_at = [&](int i, int j) {
        const int x = (i * info.width) >> 7, y = info.height * j / 96;
        uint8_t r, g, b;
        gpu_display_pixel_rgb(&info, x, y, &r, &g, &b);
        EXPECT_EQ(pixel(i, j), 0xFF000000u | uint32_t(r) << 16 | uint32_t(g) << 8 | b) << i << "," << j;
    };
    for (int k : {0, 1, 37, 95}) expect_at(k, k);
    expect_at(127, 95);
    EXPECT_NE(pixel(127, 95), pixel(0, 0));

    // A disabled display gives opaque black.
    gpu_write_gp1(0x03000001u);
    savestate_capture_thumb(9);
    const Bytes dark = read_bytes(slot_file(9, 1));
    for (int k = 0; k < 128 * 96; k += 517) EXPECT_EQ(rd32(&dark[12 + 4 * k]), 0xFF000000u);
}

TEST_F(Savestate, the_note_is_cut_to_63_characters_and_shows_two_seconds_by_default)
{
    host_osd_push(std::string(80, 'a').c_str(), 0);
    EXPECT_EQ(std::strlen(state_osd::s_msg), 63u);
    EXPECT_EQ(state_osd::s_expire_ms, 1000u + 2000u);
    state_osd::s_needs_clear = state_osd::s_img_dirty = 1;
    host_osd_push("Rewind loaded", 1200);
    EXPECT_STREQ(state_osd::s_msg, "Rewind loaded");
    EXPECT_EQ(state_osd::s_expire_ms, 2200u);
    EXPECT_EQ(state_osd::s_needs_clear | state_osd::s_img_dirty, 0);
    host_osd_push("", 100);
    EXPECT_STREQ(state_osd::s_msg, "Rewind loaded");
}

TEST_F(Savestate, ensure_dir_creates_every_level)
{
    const std::string deep = (dir / "a" / "b" / "c").string() + "//";
    ensure_dir(deep.c_str());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "b" / "c"));
    // Saving into a folder that does not exist yet creates it.
    savestate_configure((dir / "new" / "saves").c_str(), kEntry, kBios);
    save(0);
    EXPECT_TRUE(std::filesystem::exists(slot_file(0)));
}

} // namespace

namespace {

// Saving to every slot and loading back many times, as a player who saves
// often does: every round gives back its descriptors and memory and leaves
// only the slot files and their thumbnails in the folder.
TEST_F(Savestate, saving_and_loading_many_times_holds_no_descriptor_and_leaves_only_the_slots)
{
    save(0); // the first save sets up what every later one reuses
    const int fds = resource_test::open_fds();
    const long rss = resource_test::rss_kib();
    for (int i = 0; i < 2 * kSavestateSlots; ++i) {
        SCOPED_TRACE(i);
        const int slot = i % kSavestateSlots;
        fill_machine(uint32_t(60 + i));
        const Bytes saved = memory_image();
        save(slot);
        fill_machine(uint32_t(1000 + i));
        ASSERT_EQ(savestate_request_load(slot), 1);
        ASSERT_EQ(run_poll(savestate_poll, kResumePc + 8), 1);
        ASSERT_EQ(first_difference(memory_image(), saved), "");
    }
    EXPECT_EQ(resource_test::open_fds(), fds);
    EXPECT_LT(resource_test::rss_kib() - rss, 16 * 1024) << "KiB grown over the rounds";
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        EXPECT_TRUE(name.ends_with(".pst") || name.ends_with(".thumb")) << name;
        ++files;
    }
    EXPECT_EQ(files, size_t(2 * kSavestateSlots));
}

} // namespace
