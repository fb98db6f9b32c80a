// The machine state image: round trips through files and memory, the
// header check's reasons, the whole-image check that refuses a bad image
// before anything of it is applied, the section rules a load accepts, and
// the incremental VRAM mirror of memory images.
#include "tests/state/state_fixture.h"

#include "runtime/core/mmio.h"

#include <algorithm>

#include <zlib.h>

using namespace state_test;

namespace {

class BootState : public StateTest {};

// A payload stored compressed, as file images store it.
Section compressed(uint32_t id, const Bytes& raw, uint32_t prefix)
{
    uLongf n = compressBound(uLong(raw.size()));
    Bytes packed(n + 4);
    EXPECT_EQ(compress2(packed.data() + 4, &n, raw.data(), uLong(raw.size()), 1), Z_OK);
    packed.resize(n + 4);
    wr32(packed.data(), prefix);
    return Section{id, 1, packed};
}

TEST_F(BootState, file_and_memory_images_round_trip_byte_for_byte)
{
    fill_machine(7);
    const Bytes original = memory_image();
    const std::string path = (dir / "machine.pst").string();
    ASSERT_EQ(boot_state_save(&g_mini_cpu, kBios, kEntry, path.c_str()), 1);

    fill_machine(99);
    ASSERT_EQ(boot_state_load(path.c_str(), kBios, kEntry, &g_mini_cpu), 1);
    EXPECT_EQ(first_difference(memory_image(), original), "") << "from the file";

    fill_machine(1234);
    ASSERT_EQ(boot_state_load_buffer(original.data(), original.size(), kBios, kEntry, &g_mini_cpu), 1);
    EXPECT_EQ(first_difference(memory_image(), original), "") << "from memory";
    EXPECT_EQ(g_mini_cpu.pc, kResumePc);
}

// Devices are brought up to the clock lazily, at the next service or device
// access; an image holds the clock's present, so it must hold the devices
// there too, or a loaded run has lost the time between.
TEST_F(BootState, a_loaded_image_has_the_devices_at_the_time_it_was_saved)
{
    const std::string path = (dir / "clock.pst").string();
    for (const bool file : {false, true}) {
        SCOPED_TRACE(file ? "file image" : "memory image");
        timers_write(0x1F801104u, 0); // counter 0 counts the system clock from 0
        psx_devices_mmio_sync();
        psx_advance_cycles(1000); // short of the next service: the devices stay behind
        Bytes img;
        if (file)
            ASSERT_EQ(boot_state_save(&g_mini_cpu, kBios, kEntry, path.c_str()), 1);
        else
            img = memory_image();
        const uint32_t counter = mmio_read32(0x1F801100u);
        const uint32_t since_vblank = cycles_since_vblank;
        EXPECT_EQ(counter, 1000u);

        psx_advance_cycles(5000);
        if (file)
            ASSERT_EQ(boot_state_load(path.c_str(), kBios, kEntry, &g_mini_cpu), 1);
        else
            ASSERT_EQ(boot_state_load_buffer(img.data(), img.size(), kBios, kEntry, &g_mini_cpu), 1);
        psx_cycles_resync_after_restore(&g_mini_cpu);
        interrupts_resync_after_restore();
        EXPECT_EQ(mmio_read32(0x1F801100u), counter);
        EXPECT_EQ(cycles_since_vblank, since_vblank);
        psx_advance_cycles(500);
        EXPECT_EQ(mmio_read32(0x1F801100u), counter + 500) << "the loaded run goes on from there";
    }
}

TEST_F(BootState, file_images_compress_the_large_sections_and_memory_images_none)
{
    fill_machine(3);
    const Image file = split(read_bytes([&] {
        const std::string path = (dir / "m.pst").string();
        EXPECT_EQ(boot_state_save(&g_mini_cpu, kBios, kEntry, path.c_str()), 1);
        return dir / "m.pst";
    }()));
    const uint32_t order[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 14};
    const uint32_t flags[17] = {0, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1};
    const uint32_t header[9] = {0x50535842u, 5, kBios, kEntry, 0xC5974900u, 21, 10, 16, 0};
    ASSERT_EQ(file.sections.size(), 16u);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(file.header[i], header[i]) << "header word " << i;
    for (size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(file.sections[i].id, order[i]);
        EXPECT_EQ(file.sections[i].flags, flags[order[i]]) << "section " << order[i];
    }
    const Image memory = split(memory_image());
    ASSERT_EQ(memory.sections.size(), 16u);
    for (size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(memory.sections[i].id, order[i]);
        EXPECT_EQ(memory.sections[i].flags, 0u) << "section " << order[i];
    }
    EXPECT_EQ(find(const_cast<Image&>(memory), 8)->payload.size(), 0x100000u);
}

TEST_F(BootState, the_header_check_names_every_reason_in_order)
{
    const Bytes good = memory_image();
    struct Case {
        const char* what;
        size_t len; // 0 = the whole image
        int word;   // header word to change, -1 none
        uint32_t value;
        uint64_t why_len;
        const char* why;
    } cases[] = {
        {"null", 0, -2, 0, 256, "missing_or_truncated"},
        {"35 bytes", 35, -1, 0, 256, "missing_or_truncated"},
        {"magic", 0, 0, 0x11111111u, 256, "magic=11111111(want 50535842)"},
        {"version", 0, 1, 4, 256, "version=4(want 5..5)"},
        {"bios", 0, 2, 7, 256, "bios=00000007(want 1234ABCD)"},
        {"entry", 0, 3, 0x80020000u, 256, "entry=80020000(want 80010000)"},
        {"codegen hash", 0, 4, 1, 256, "codegen_hash=00000001(want C5974900)"},
        {"abi", 0, 5, 20, 256, "abi_tag=20(want 21)"},
        {"codegen version", 0, 6, 9, 256, "codegen_ver=9(want 10)"},
        {"cut to the buffer", 0, 0, 0x11111111u, 8, "magic=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes img = good;
        if (c.word >= 0) wr32(&img[4 * c.word], c.value);
        const size_t len = c.len ? c.len : img.size();
        char why[256];
        std::memset(why, 'x', sizeof why);
        EXPECT_EQ(boot_state_check_buffer(c.word == -2 ? nullptr : img.data(), len, kBios, kEntry, why, c.why_len), 0);
        EXPECT_STREQ(why, c.why);
    }
    char why[256];
    EXPECT_EQ(boot_state_check_buffer(good.data(), good.size(), kBios, kEntry, why, sizeof why), 1);
    EXPECT_STREQ(why, "");
    Bytes huge(0x4000001u);
    EXPECT_EQ(boot_state_check_buffer(huge.data(), huge.size(), kBios, kEntry, why, sizeof why), 0);
    EXPECT_STREQ(why, "too_large");
}

TEST_F(BootState, several_reasons_are_joined_by_commas_within_the_buffer)
{
    Bytes img = memory_image();
    wr32(&img[0], 0);          // magic
    wr32(&img[12], 0x1000u);   // entry
    char why[256];
    EXPECT_EQ(boot_state_check_buffer(img.data(), img.size(), kBios, kEntry, why, sizeof why), 0);
    EXPECT_STREQ(why, "magic=00000000(want 50535842),entry=00001000(want 80010000)");
    // The first reason is 29 characters: a buffer of 30 holds it alone, one
    // of 31 adds only the comma, one of 32 the first letter of the next.
    const std::string full = why;
    for (uint64_t n : {8u, 30u, 31u, 32u}) {
        char small[64];
        boot_state_check_buffer(img.data(), img.size(), kBios, kEntry, small, n);
        EXPECT_EQ(std::string(small), full.substr(0, n - 1)) << n;
    }
}

// The image's later sections are checked before its first is applied: each
// corruption must leave the whole machine as it was.
TEST_F(BootState, a_refused_image_leaves_the_machine_as_it_was)
{
    fill_machine(11);
    const Bytes good = memory_image();
    const Bytes good_file = file_image();
    fill_machine(22);
    const Fingerprint before = fingerprint();

    struct Case {
        const char* what;
        Bytes (*make)(const Bytes& memory, const Bytes& file);
    } cases[] = {
        {"CD-ROM record with a parameter count past its FIFO",
         [](const Bytes& m, const Bytes&) {
             Image i = split(m);
             wr32(&find(i, 11)->payload[37], 17);
             return join(i);
         }},
        {"root counter mode with bits no counter holds",
         [](const Bytes& m, const Bytes&) {
             Image i = split(m);
             wr32(&find(i, 5)->payload[6], 0xFFFF0000u);
             return join(i);
         }},
        {"GPU record in an impossible GP0 state",
         [](const Bytes& m, const Bytes&) {
             Image i = split(m);
             wr32(&find(i, 7)->payload[140], 9);
             return join(i);
         }},
        {"DMA record one byte short",
         [](const Bytes& m, const Bytes&) {
             Image i = split(m);
             find(i, 12)->payload.pop_back();
             return join(i);
         }},
        {"MDEC record with counts the length does not hold",
         [](const Bytes& m, const Bytes&) {
             Image i = split(m);
             wr32(&find(i, 15)->payload[328], 6);
             return join(i);
         }},
        {"interrupt section of 10 bytes",
         [](const Bytes& m, const Bytes&) {
             Image i = split(m);
             find(i, 4)->payload.resize(10);
             return join(i);
         }},
        {"dirty-page section of 6 bytes",
         [](const Bytes& m, const Bytes&) {
             Image i = split(m);
             find(i, 14)->payload.resize(6);
             return join(i);
         }},
        {"flags 2",
         [](const Bytes& m, const Bytes&) {
             Image i = split(m);
             find(i, 11)->flags = 2;
             return join(i);
         }},
        {"section 9 missing",
         [](const Bytes& m, const Bytes&) {
             Image i = split(m);
             i.sections.erase(i.sections.begin() + 8);
             i.header[7] = 15;
             return join(i);
         }},
        {"RAM twice, the second other bytes",
         [](const Bytes& m, const Bytes&) {
             Image i = split(m);
             Section again = *find(i, 2);
             again.payload[100] ^= 0xFF;
             i.sections.push_back(again);
             i.header[7] = 17;
             return join(i);
         }},
        {"the CPU section twice, alike",
         [](const Bytes& m, const Bytes&) {
             Image i = split(m);
             i.sections.insert(i.sections.begin() + 1, i.sections[0]);
             i.header[7] = 17;
             return join(i);
         }},
        {"section count 0",
         [](const Bytes& m, const Bytes&) {
             Bytes b = m;
             wr32(&b[28], 0);
             return b;
         }},
        {"one section more than the image holds",
         [](const Bytes& m, const Bytes&) {
             Bytes b = m;
             wr32(&b[28], 17);
             return b;
         }},
        {"image cut inside the last section",
         [](const Bytes& m, const Bytes&) { return Bytes(m.begin(), m.end() - 10); }},
        {"compressed prefix 0",
         [](const Bytes&, const Bytes& f) {
             Image i = split(f);
             wr32(find(i, 11)->payload.data(), 0);
             return join(i);
         }},
        {"stream shorter than its prefix",
         [](const Bytes&, const Bytes& f) {
             Image i = split(f);
             Section* s = find(i, 11);
             wr32(s->payload.data(), rd32(s->payload.data()) + 1);
             return join(i);
         }},
        {"corrupt stream",
         [](const Bytes&, const Bytes& f) {
             Image i = split(f);
             Section* s = find(i, 13);
             s->payload[s->payload.size() / 2] ^= 0xFF;
             return join(i);
         }},
        {"compressed section of 3 bytes",
         [](const Bytes&, const Bytes& f) {
             Image i = split(f);
             find(i, 16)->payload.resize(3);
             return join(i);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes bad = c.make(good, good_file);
        EXPECT_EQ(boot_state_validate_buffer(bad.data(), bad.size(), kBios, kEntry, nullptr), 0);
        EXPECT_EQ(boot_state_load_buffer(bad.data(), bad.size(), kBios, kEntry, &g_mini_cpu), 0);
        EXPECT_TRUE(fingerprint() == before);
    }
    // The untouched images still load.
    EXPECT_EQ(boot_state_load_buffer(good_file.data(), good_file.size(), kBios, kEntry, &g_mini_cpu), 1);
    EXPECT_EQ(first_difference(memory_image(), good), "");
}

// Sections stored in another order load as the writer's order would: the
// drive and the decoder count their pending times from the loaded clock.
TEST_F(BootState, sections_in_another_order_load_as_in_the_writers)
{
    fill_machine(31);
    const Bytes good = memory_image();
    const Image base = split(good);
    Image reversed = base;
    std::reverse(reversed.sections.begin(), reversed.sections.end());
    Image clock_last = base;
    const auto clock = std::find_if(clock_last.sections.begin(), clock_last.sections.end(),
                                    [](const Section& s) { return s.id == 6; });
    ASSERT_NE(clock, clock_last.sections.end());
    std::rotate(clock, clock + 1, clock_last.sections.end());
    for (const Image* img : {&reversed, &clock_last}) {
        SCOPED_TRACE(img == &reversed ? "reversed" : "clock last");
        fill_machine(32);
        psx_cycle_count += 5000000; // far from the image's clock
        const Bytes b = join(*img);
        ASSERT_EQ(boot_state_load_buffer(b.data(), b.size(), kBios, kEntry, &g_mini_cpu), 1);
        EXPECT_EQ(first_difference(memory_image(), good), "");
    }
}

TEST_F(BootState, a_resume_pc_the_caller_turns_down_applies_nothing)
{
    fill_machine(5);
    g_mini_cpu.pc = 0xBFC00180u;
    const Bytes vector_pc = memory_image();
    fill_machine(6);
    const Fingerprint before = fingerprint();
    uint32_t pc = 0;
    EXPECT_EQ(boot_state_load_buffer_at(vector_pc.data(), vector_pc.size(), kBios, kEntry, &g_mini_cpu,
                                        psx_resume_pc_safe, &pc),
              kBootStatePcRefused);
    EXPECT_EQ(pc, 0xBFC00180u);
    EXPECT_TRUE(fingerprint() == before);
}

TEST_F(BootState, older_and_optional_section_forms_load)
{
    fill_machine(8);
    const Bytes good = memory_image();
    const Image base = split(good);
    const uint32_t icache_before = 0x5A5A5A58u;

    // Interrupts without the vblank count.
    Image short_irq = base;
    find(short_irq, 4)->payload.resize(8);
    Bytes b = join(short_irq);
    cycles_since_vblank = 1234;
    ASSERT_EQ(boot_state_load_buffer(b.data(), b.size(), kBios, kEntry, &g_mini_cpu), 1);
    EXPECT_EQ(cycles_since_vblank, 0u);

    // A dirty-page section of 20 words: the first 16 count.
    Image long_dirty = base;
    Section* d = find(long_dirty, 14);
    const Bytes first64 = d->payload;
    d->payload.resize(80, 0xEE);
    b = join(long_dirty);
    std::memset(dirty_ram_bitmap, 0, sizeof dirty_ram_bitmap);
    const uint32_t gen = g_dirty_ram_code_gen;
    ASSERT_EQ(boot_state_load_buffer(b.data(), b.size(), kBios, kEntry, &g_mini_cpu), 1);
    EXPECT_EQ(std::memcmp(dirty_ram_bitmap, first64.data(), 64), 0);
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);

    // Without instruction-cache tags: the live tags stay.
    Image no_icache = base;
    no_icache.sections.erase(no_icache.sections.begin() + 14);
    no_icache.header[7] = 15;
    b = join(no_icache);
    for (uint32_t& w : g_psx_icache_tv) w = icache_before;
    ASSERT_EQ(boot_state_load_buffer(b.data(), b.size(), kBios, kEntry, &g_mini_cpu), 1);
    EXPECT_EQ(g_psx_icache_tv[17], icache_before);

    // Sections of unknown ids are skipped, compressed or not.
    Image extra = base;
    extra.sections.push_back(Section{40, 0, Bytes(12, 1)});
    extra.sections.push_back(compressed(17, Bytes(300, 2), 300));
    extra.header[7] = 18;
    b = join(extra);
    EXPECT_EQ(boot_state_load_buffer(b.data(), b.size(), kBios, kEntry, &g_mini_cpu), 1);
    EXPECT_EQ(first_difference(memory_image(), good), "");
}

// A compressed section of an id without a rule is skipped unread: even one
// whose stream would not inflate, or would inflate to 64 MiB, costs nothing.
TEST_F(BootState, compressed_sections_of_unknown_ids_are_not_inflated)
{
    fill_machine(13);
    const Bytes good = memory_image();
    Image img = split(good);
    Section unreadable = compressed(17, Bytes(300, 2), kBootStateMaxBytes);
    unreadable.payload.resize(unreadable.payload.size() / 2);
    for (uint32_t id : {0u, 17u, 40u, 0xFFFFFFFFu}) {
        img.sections.push_back(unreadable);
        img.sections.back().id = id;
    }
    img.header[7] = uint32_t(img.sections.size());
    const Bytes b = join(img);
    fill_machine(14);
    EXPECT_EQ(boot_state_validate_buffer(b.data(), b.size(), kBios, kEntry, nullptr), 1);
    ASSERT_EQ(boot_state_load_buffer(b.data(), b.size(), kBios, kEntry, &g_mini_cpu), 1);
    EXPECT_EQ(first_difference(memory_image(), good), "");
}

// What one image inflates is held to the largest image there can be: repeated
// sections that would inflate past it refuse the image before it is applied.
TEST_F(BootState, the_inflated_bytes_of_one_image_are_capped_at_the_largest_image)
{
    const Image base = split(file_image());
    const Section ram = compressed(2, Bytes(kPsxRamSize, 0), kPsxRamSize);
    uint64_t inflated = 0;
    for (const Section& s : base.sections) {
        if (s.flags == 1) inflated += rd32(s.payload.data());
    }
    // Copies of a RAM section of zeros up to the cap and one past it: the
    // second RAM section is refused before it is inflated.
    const uint64_t fit = (kBootStateMaxBytes - inflated) / kPsxRamSize;
    auto with_copies = [&](uint64_t copies) {
        Image img = base;
        img.sections.insert(img.sections.begin() + 2, copies, ram);
        img.header[7] = uint32_t(img.sections.size());
        return join(img);
    };
    psx_cycle_count = 12345; // the image's clock is 0
    const Fingerprint before = fingerprint();
    for (const uint64_t copies : {fit, fit + 1}) {
        SCOPED_TRACE(copies);
        const Bytes b = with_copies(copies);
        EXPECT_EQ(boot_state_validate_buffer(b.data(), b.size(), kBios, kEntry, nullptr), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(boot_state_load_buffer(b.data(), b.size(), kBios, kEntry, &g_mini_cpu), 0);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("section 2 twice"), std::string::npos);
        EXPECT_TRUE(fingerprint() == before);
    }
    const Bytes alone = with_copies(0);
    EXPECT_EQ(boot_state_validate_buffer(alone.data(), alone.size(), kBios, kEntry, nullptr), 1);
}

TEST_F(BootState, a_load_forgets_precise_geometry_and_withdraws_blessed_kernel_bodies)
{
    fill_machine(9);
    // A CPU section whose SXYP word differs from SXY2 (CPU-section words 67
    // and up are the GTE's): the load puts the block in canonical form.
    Image parts = split(memory_image());
    wr32(find(parts, 1)->payload.data() + 4 * (67 + 15), 0x12345678u);
    const Bytes img = join(parts);
    kbless_enabled = 1;
    s_kb_lo = 0x1000;
    s_kb_span = 0x100;
    psx_bios_kernel_body_count = 3;
    kbless_state[0] = 1;
    kbless_state[2] = 2;
    const uint64_t invalidations = kbless_invalidations;
    s_gen = 0xFFFFFFFFu;
    s_scratch[7].tag = 9;
    Corvalith::GTE::s_speculative_depth = 1;
    const uint32_t geom = Corvalith::GTE::s_geom_generation;

    ASSERT_EQ(boot_state_load_buffer(img.data(), img.size(), kBios, kEntry, &g_mini_cpu), 1);
    EXPECT_EQ(kbless_invalidations, invalidations + 2);
    EXPECT_EQ(kbless_state[0] | kbless_state[2], 0);
    EXPECT_EQ(s_gen, 1u) << "a wrap restarts the generation";
    EXPECT_EQ(s_scratch[7].tag, 0u) << "and clears the precise records";
    EXPECT_TRUE(Corvalith::GTE::s_speculative_timeline_invalidated);
    EXPECT_EQ(Corvalith::GTE::s_geom_generation, geom) << "a speculative run defers the cache's turn";
    EXPECT_EQ(g_mini_cpu.cop2_data[15], g_mini_cpu.cop2_data[14]) << "SXYP mirrors SXY2 after the load";
}

TEST_F(BootState, memory_saves_copy_only_the_vram_rows_drawn_since)
{
    g_psx_vram_dirty_tracking = 1;
    fill_machine(4);
    memory_image();
    EXPECT_EQ(s_last_vram_incremental, 0) << "the first save fills the mirror";
    EXPECT_EQ(s_last_vram_dirty_rows, 512u);

    const Bytes second = memory_image();
    EXPECT_EQ(s_last_vram_dirty_rows, 0u);
    EXPECT_EQ(s_last_vram_incremental, 1);

    // Three pixels on two rows through the GPU: the next image has them.
    gpu_write_gp0(0xE5000000u);
    gpu_write_gp0(0xE3000000u);
    gpu_write_gp0(0xE4000000u | (511u << 10) | 1023u);
    gpu_write_gp0(0x68123456u);
    gpu_write_gp0((40u << 16) | 10u);
    gpu_write_gp0(0x68123456u);
    gpu_write_gp0((41u << 16) | 20u);
    gpu_write_gp0(0x68123456u);
    gpu_write_gp0((41u << 16) | 21u);
    const Bytes third = memory_image();
    EXPECT_EQ(s_last_vram_dirty_rows, 2u);
    EXPECT_EQ(s_last_vram_incremental, 1);
    const Image t = split(third);
    EXPECT_EQ(std::memcmp(t.sections[7].payload.data(), gpu_vram(), sizeof(uint16_t) * kVramWidth * kVramHeight), 0);

    // After a load the mirror is the loaded VRAM: the next save is incremental.
    ASSERT_EQ(boot_state_load_buffer(second.data(), second.size(), kBios, kEntry, &g_mini_cpu), 1);
    const Bytes after_load = memory_image();
    EXPECT_EQ(s_last_vram_incremental, 1);
    EXPECT_EQ(s_last_vram_dirty_rows, 0u);
    EXPECT_EQ(first_difference(after_load, second), "");
}

// The big memories are streamed into memory images line by line with the
// odd bytes before the first line and after the last copied apart: wherever
// the image starts in its buffer, every byte of them arrives and nothing
// before the image is touched.
TEST_F(BootState, memory_images_hold_ram_vram_and_sound_ram_wherever_the_image_starts)
{
    g_psx_vram_dirty_tracking = 1;
    fill_machine(21);
    uint32_t s = 5;
    for (size_t i = 0; i < sizeof spu_ram; ++i) spu_ram[i] = uint8_t(lcg(s) >> 24);
    for (size_t i = 0; i < size_t(kVramWidth) * kVramHeight; ++i) gpu_vram()[i] = uint16_t(lcg(s) >> 16);
    struct Memory {
        uint32_t id;
        const void* live;
        size_t size;
    } const memories[] = {
        {2, ram, sizeof ram},
        {8, gpu_vram(), sizeof(uint16_t) * kVramWidth * kVramHeight},
        {10, spu_ram, sizeof spu_ram},
    };
    constexpr uint8_t kBefore = 0xA5;
    for (uint64_t start : {0u, 1u, 15u, 16u, 33u, 63u, 64u, 100u}) {
        SCOPED_TRACE("image at byte " + std::to_string(start));
        const uint64_t cap = start + 0x400000u;
        auto* buf = static_cast<uint8_t*>(std::malloc(cap));
        ASSERT_NE(buf, nullptr);
        std::memset(buf, kBefore, cap);
        BootStateWriter w{nullptr, buf, start, cap, 1};
        ASSERT_EQ(boot_state_save_to(&w, &g_mini_cpu, kBios, kEntry), 1);
        ASSERT_EQ(w.buf, buf) << "the image fits the buffer";
        EXPECT_EQ(std::count(buf, buf + start, kBefore), std::ptrdiff_t(start)) << "the bytes before the image";
        Image img = split(Bytes(buf + start, buf + w.len));
        std::free(buf);
        for (const Memory& m : memories) {
            const Section* sec = find(img, m.id);
            ASSERT_NE(sec, nullptr) << "section " << m.id;
            ASSERT_EQ(sec->payload.size(), m.size) << "section " << m.id;
            EXPECT_EQ(std::memcmp(sec->payload.data(), m.live, m.size), 0) << "section " << m.id;
        }
    }
}

TEST_F(BootState, the_verification_catches_vram_changed_behind_the_dirty_rows)
{
    setenv("PSX_NET_VRAM_DIRTY_VERIFY", "1", 1);
    g_psx_vram_dirty_tracking = 1;
    fill_machine(12);
    memory_image();
    gpu_vram()[300 * kVramWidth + 5] ^= 0x7FFF; // no dirty mark
    testing::internal::CaptureStderr();
    const Image img = split(memory_image());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("corvalith: VRAM dirty VERIFY FAIL dirty_rows=0 incr=1"), std::string::npos) << err;
    EXPECT_EQ(s_last_vram_incremental, 0);
    EXPECT_EQ(s_last_vram_dirty_rows, 512u);
    EXPECT_EQ(std::memcmp(img.sections[7].payload.data(), gpu_vram(), sizeof(uint16_t) * kVramWidth * kVramHeight), 0);
}

TEST_F(BootState, a_failed_file_save_keeps_the_previous_file)
{
    const std::string path = (dir / "keep.pst").string();
    fill_machine(1);
    ASSERT_EQ(boot_state_save(&g_mini_cpu, kBios, kEntry, path.c_str()), 1);
    const Bytes first = read_bytes(path);
    g_state_services.replace_file = [](const char*, const void*, uint64_t, char*, uint64_t) { return 0; };
    fill_machine(2);
    EXPECT_EQ(boot_state_save(&g_mini_cpu, kBios, kEntry, path.c_str()), 0);
    EXPECT_EQ(read_bytes(path), first);
    g_state_services = kRealServices;
    const std::string missing_folder = (dir / "no" / "such" / "x.pst").string();
    EXPECT_EQ(boot_state_save(&g_mini_cpu, kBios, kEntry, missing_folder.c_str()), 0);
}

TEST_F(BootState, file_loads_refuse_missing_and_out_of_size_files)
{
    struct Case {
        const char* what;
        size_t size; // SIZE_MAX: no file
        const char* line;
    } cases[] = {
        {"missing", SIZE_MAX, "boot_state: reject \xe2\x80\x94 missing "},
        {"35 bytes", 35, "boot_state: reject \xe2\x80\x94 bad size 35 for "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir / "f.pst";
        std::filesystem::remove(path);
        if (c.size != SIZE_MAX) write_bytes(path, Bytes(c.size, 0));
        testing::internal::CaptureStderr();
        EXPECT_EQ(boot_state_load(path.c_str(), kBios, kEntry, &g_mini_cpu), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
    }
}


// ---- save, load, save ----

// Every digest a peer or the self-check compares.
std::vector<uint32_t> all_digests()
{
    CoreDigestParts core{};
    netplay_core_digest_parts(&g_mini_cpu, &core);
    return {core.cpu,           core.clk,           core.tim,          core.ram,
            core.dirty,         core.core,          netplay_master_digest(&g_mini_cpu),
            netplay_av_digest(), netplay_spu_digest(), netplay_aux_digest(), netplay_cdrom_digest(),
            netplay_dma_digest(), netplay_sio_digest(), netplay_baseline_ext_digest()};
}

// One 24-bit macroblock of flat blocks through the data port, at the clock
// as it is: the decode is the MDEC's last colour decode and its 768 bytes
// stay pending.
void decode_one_colour_macroblock()
{
    constexpr uint32_t kData = 0x1F801820u;
    mdec_write(kData, 0x30000006u);
    for (int block = 0; block < 6; ++block) mdec_write(kData, 0xFE000400u); // DC 0, then the end code
}

struct RoundTripCase {
    const char* what;
    void (*make)();
};

class RoundTrip : public StateTest, public ::testing::WithParamInterface<RoundTripCase> {};

// An image saved, loaded into a machine that differs in every part, and saved
// again is the same image, and the loaded machine has the saved machine's
// digests: a section that does not come back byte for byte shows here.
TEST_P(RoundTrip, save_load_save_gives_the_same_image_and_digests)
{
    GetParam().make();
    const std::vector<uint32_t> digests = all_digests();
    const Bytes memory = memory_image();
    const Bytes file = file_image();

    for (const bool from_file : {false, true}) {
        SCOPED_TRACE(from_file ? "file image" : "memory image");
        const Bytes& saved = from_file ? file : memory;
        fill_machine(0xD1FF);
        ASSERT_EQ(boot_state_load_buffer(saved.data(), saved.size(), kBios, kEntry, &g_mini_cpu), 1);
        EXPECT_EQ(first_difference(from_file ? file_image() : memory_image(), saved), "");
        EXPECT_EQ(all_digests(), digests);
    }
}

// The fixture's folder is one new folder right under the temporary folder,
// whatever the test's name holds (a parameterised test's has a slash): the
// tear-down removes it whole and leaves nothing behind.
TEST_P(RoundTrip, works_in_one_folder_that_the_tear_down_removes_whole)
{
    EXPECT_EQ(dir.parent_path(), std::filesystem::temp_directory_path());
    EXPECT_TRUE(std::filesystem::is_directory(dir));
}

INSTANTIATE_TEST_SUITE_P(
    Machines, RoundTrip,
    ::testing::Values(
        RoundTripCase{"just reset: no colour decode yet, clock 0", [] {}},
        RoundTripCase{"no colour decode yet, clock below the start value's distance",
                      [] { psx_cycle_count = 400; }},
        RoundTripCase{"no colour decode yet, clock running", [] { psx_cycle_count = 98765432; }},
        RoundTripCase{"filled", [] { fill_machine(41); }},
        RoundTripCase{"filled, a colour decode 5,000 cycles ago",
                      [] {
                          fill_machine(42);
                          decode_one_colour_macroblock();
                          psx_cycle_count += 5000;
                      }},
        RoundTripCase{"GPU half-way through a polygon",
                      [] {
                          fill_machine(43);
                          gpu_write_gp0(0x28FF8040u); // flat quad: two of its four vertices
                          gpu_write_gp0(0x00100010u);
                          gpu_write_gp0(0x00100080u);
                      }},
        RoundTripCase{"GPU half-way through an upload to VRAM",
                      [] {
                          fill_machine(44);
                          gpu_write_gp0(0xA0000000u);
                          gpu_write_gp0(0x00200030u);
                          gpu_write_gp0(0x00040008u); // 8 x 4 pixels: three words of sixteen
                          for (uint32_t w : {0x11112222u, 0x33334444u, 0x55556666u}) gpu_write_gp0(w);
                      }},
        RoundTripCase{"a colour decode at clock 0, clock since moved on",
                      [] {
                          decode_one_colour_macroblock();
                          psx_cycle_count = 77;
                      }}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return "case" + std::to_string(info.index); });

} // namespace
