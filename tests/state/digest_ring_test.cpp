// The state digests, the tick-keyed snapshot ring, the input-history rows
// and the good resume pc.
#include "runtime/devices/devices_internal.h"
#include "state/memory_compare.h"
#include "tests/state/state_fixture.h"

#include <map>

#include <zlib.h>

using namespace state_test;

namespace {

class DigestRing : public StateTest {
protected:
    RbeSnapEntry slots[4]{};
    RbeSnapRing ring{slots, 4, 0, 0};

    void TearDown() override
    {
        for (RbeSnapEntry& e : slots) std::free(e.data);
        StateTest::TearDown();
    }

    // A small image whose first byte names its tick.
    static void* blob(uint32_t tick)
    {
        auto* p = static_cast<uint8_t*>(std::malloc(8));
        std::memset(p, 0, 8);
        p[0] = uint8_t(tick);
        return p;
    }
    std::vector<uint32_t> ticks_by_slot() const
    {
        std::vector<uint32_t> out;
        for (const RbeSnapEntry& e : slots) out.push_back(e.valid ? e.tick : 0xFFFFFFFFu);
        return out;
    }
};

constexpr uint32_t kNone = 0xFFFFFFFFu;

TEST_F(DigestRing, a_full_ring_evicts_its_oldest_tick_and_refills_from_the_cursor)
{
    for (uint32_t t : {10u, 20u, 30u, 40u}) ASSERT_EQ(rbe_snap_ring_store(&ring, t, blob(t), 8), 1);
    EXPECT_EQ(ring.count, 4u);
    ASSERT_EQ(rbe_snap_ring_store(&ring, 50, blob(50), 8), 1);
    EXPECT_EQ(ticks_by_slot(), (std::vector<uint32_t>{50, 20, 30, 40}));
    EXPECT_EQ(ring.cursor, 1u);
    EXPECT_EQ(rbe_snap_ring_oldest_tick(&ring), 20u);
    EXPECT_EQ(rbe_snap_ring_newest_tick(&ring), 50u);

    EXPECT_EQ(rbe_snap_ring_drop_after(&ring, 20), 3u);
    EXPECT_EQ(ring.count, 1u);
    EXPECT_EQ(ring.cursor, 1u);
    ASSERT_EQ(rbe_snap_ring_store(&ring, 60, blob(60), 8), 1);
    EXPECT_EQ(ticks_by_slot(), (std::vector<uint32_t>{kNone, 20, 60, kNone}));

    // The same tick again replaces the image in place.
    ASSERT_EQ(rbe_snap_ring_store(&ring, 60, blob(61), 8), 1);
    EXPECT_EQ(ring.count, 2u);
    uint64_t size = 0;
    const auto* p = static_cast<const uint8_t*>(rbe_snap_ring_peek(&ring, 60, &size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 61);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(rbe_snap_ring_peek(&ring, 30, &size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(rbe_snap_ring_has(&ring, 20), 1);
    EXPECT_EQ(rbe_snap_ring_has(&ring, 40), 0);
}

TEST_F(DigestRing, empty_and_refusing_rings)
{
    RbeSnapRing empty{nullptr, 0, 0, 0};
    EXPECT_EQ(rbe_snap_ring_oldest_tick(&empty), 0u);
    EXPECT_EQ(rbe_snap_ring_newest_tick(nullptr), 0u);
    EXPECT_EQ(rbe_snap_ring_drop_after(nullptr, 0), 0u);
    EXPECT_EQ(rbe_snap_ring_has(&empty, 0), 0);
    // A capacity of 0 takes ownership and frees (the sanitizer build would see a leak).
    EXPECT_EQ(rbe_snap_ring_store(&empty, 1, blob(1), 8), 0);
    void* mine = blob(2);
    EXPECT_EQ(rbe_snap_ring_store(&ring, 2, mine, 0), 0) << "size 0 leaves the image with the caller";
    std::free(mine);
    ASSERT_EQ(rbe_snap_ring_store(&ring, 0, blob(0), 8), 1);
    EXPECT_EQ(rbe_snap_ring_oldest_tick(&ring), 0u);
}

TEST_F(DigestRing, the_ring_save_keeps_a_loadable_memory_image)
{
    fill_machine(31);
    const Bytes want = memory_image();
    ASSERT_EQ(netplay_snap_ring_save(&ring, 7, &g_mini_cpu, kBios, kEntry), 1);
    uint64_t size = 0;
    const void* img = rbe_snap_ring_peek(&ring, 7, &size);
    ASSERT_NE(img, nullptr);
    fill_machine(32);
    ASSERT_EQ(boot_state_load_buffer(img, size, kBios, kEntry, &g_mini_cpu), 1);
    EXPECT_EQ(first_difference(memory_image(), want), "");
    EXPECT_EQ(netplay_snap_ring_save(nullptr, 7, &g_mini_cpu, kBios, kEntry), 0);
}

// Ring saves write over the image they replace (the same tick, or the oldest
// of a full ring), including one far smaller than an image: every stored
// image holds the bytes of a fresh save, in the slot a plain store picks.
TEST_F(DigestRing, ring_saves_over_replaced_images_keep_fresh_bytes_and_slots)
{
    ASSERT_EQ(rbe_snap_ring_store(&ring, 1, blob(1), 8), 1);
    struct Step {
        uint32_t tick;
        std::vector<uint32_t> slots; // ticks by slot afterwards
        int reuses_slot;             // whose buffer the image is written over, -1: a fresh one
        bool stays;                  // and that buffer holds it without moving
    };
    const Step steps[] = {
        {2, {1, 2, kNone, kNone}, -1, false}, {3, {1, 2, 3, kNone}, -1, false}, {4, {1, 2, 3, 4}, -1, false},
        {5, {5, 2, 3, 4}, 0, false}, // the 8-byte blob grows in place or moves
        {5, {5, 2, 3, 4}, 0, true},   {6, {5, 6, 3, 4}, 1, true},            {7, {5, 6, 7, 4}, 2, true},
        {3, {5, 6, 7, 3}, 3, true},
    };
    std::map<uint32_t, Bytes> want;
    uint32_t seed = 50;
    for (const Step& s : steps) {
        SCOPED_TRACE("tick " + std::to_string(s.tick) + " seed " + std::to_string(seed));
        fill_machine(seed++);
        want[s.tick] = memory_image();
        const void* before = s.reuses_slot >= 0 ? slots[s.reuses_slot].data : nullptr;
        ASSERT_EQ(netplay_snap_ring_save(&ring, s.tick, &g_mini_cpu, kBios, kEntry), 1);
        EXPECT_EQ(ticks_by_slot(), s.slots);
        if (s.stays) {
            EXPECT_EQ(slots[s.reuses_slot].data, before);
        }
        for (const RbeSnapEntry& e : slots) {
            if (!e.valid || !want.count(e.tick)) continue;
            const Bytes& w = want[e.tick];
            ASSERT_EQ(e.size, w.size()) << "tick " << e.tick;
            EXPECT_EQ(first_difference(Bytes(static_cast<const uint8_t*>(e.data),
                                             static_cast<const uint8_t*>(e.data) + e.size),
                                       w),
                      "")
                << "tick " << e.tick;
        }
    }
    EXPECT_EQ(ring.count, 4u);
}

// ---- page compare ----

constexpr size_t kVramBytes = sizeof(uint16_t) * kVramWidth * kVramHeight;

// What a frame can leave behind, each with a seed. VRAM is drawn with its
// dirty rows marked, as every VRAM writer does; RAM and sound RAM are written
// with no marks at all.
void change_nothing(uint32_t) {}
void change_a_few_bytes(uint32_t seed)
{
    for (uint32_t page : {0u, 7u, 511u}) ram[page * 4096 + seed % 4096] ^= 0x5A;
    spu_ram[(seed * 977) % sizeof spu_ram] ^= 0x5A;
}
void change_a_quarter_and_draw(uint32_t seed)
{
    for (uint32_t page = seed % 4; page < sizeof ram / 4096; page += 4) ram[page * 4096 + seed % 4096] += 1;
    uint64_t* const dirty = gpu_vram_dirty_rows();
    for (uint32_t row = seed % 16; row < 240 + seed % 16; ++row) {
        gpu_vram()[row * kVramWidth + seed % kVramWidth] += 1;
        dirty[row / 64] |= uint64_t{1} << (row % 64);
    }
}
// One, two and three blocks of a page, at either end of it and inside.
void change_some_blocks(uint32_t seed)
{
    const struct {
        uint32_t page;
        std::vector<uint32_t> blocks;
    } pages[] = {{3, {0}}, {4, {15}}, {9, {0, 15}}, {10, {7, 8}}, {200, {1, 2, 3}}, {511, {0, 8, 15}}};
    for (const auto& p : pages) {
        for (uint32_t b : p.blocks) ram[p.page * 4096 + b * 256 + (seed + b) % 256] ^= 0x11;
    }
}
void change_everything(uint32_t seed)
{
    fill_machine(seed);
    for (int w = 0; w < 8; ++w) gpu_vram_dirty_rows()[w] = ~uint64_t{0};
}
void scribble_unmarked(uint32_t seed)
{
    uint32_t s = seed;
    for (int i = 0; i < 300; ++i) {
        ram[lcg(s) % sizeof ram] = uint8_t(lcg(s) >> 24);
        spu_ram[lcg(s) % sizeof spu_ram] = uint8_t(lcg(s) >> 24);
    }
}

Bytes entry_bytes(const RbeSnapEntry& e)
{
    return Bytes(static_cast<const uint8_t*>(e.data), static_cast<const uint8_t*>(e.data) + e.size);
}

// The big memories of an image against the machine's own, so that a fault
// shared by the ring save and the plain memory image still shows.
std::string memories_differ(const Bytes& image)
{
    const Image img = split(image);
    const struct {
        uint32_t id;
        const void* live;
        size_t size;
    } memories[] = {{kSectionRam, ram, sizeof ram}, {kSectionVram, gpu_vram(), kVramBytes},
                    {kSectionSpuRam, spu_ram, sizeof spu_ram}};
    for (const auto& m : memories) {
        const Section* s = find(const_cast<Image&>(img), m.id);
        if (!s || s->payload.size() != m.size || std::memcmp(s->payload.data(), m.live, m.size) != 0)
            return "section " + std::to_string(m.id);
    }
    return "";
}

// Every width of compare kernel the CPU has must name exactly the 256-byte
// blocks that differ, whichever byte of a block it is (the first and last of
// a block, and either side of each vector's piece of it).
TEST_F(DigestRing, every_compare_width_finds_exactly_the_blocks_that_differ)
{
    struct Case {
        const char* what;
        std::vector<uint32_t> flipped; // byte offsets in the page
    } cases[] = {
        {"none", {}},
        {"first byte", {0}},
        {"last byte of the first block", {255}},
        {"first byte of the second block", {256}},
        {"either side of 16, 32 and 64 bytes", {15, 16 + 256, 31 + 512, 32 + 768, 63 + 1024, 64 + 1280}},
        {"the upper half of a block", {128 + 7 * 256, 191 + 8 * 256, 255 + 9 * 256}},
        {"last byte of the page", {4095}},
        {"a byte in every block", {3, 300, 600, 900, 1100, 1300, 1600, 1800, 2100, 2400, 2600, 2800, 3100, 3400,
                                   3600, 3900}},
    };
    alignas(64) uint8_t a[4096 + 64], b[4096 + 64];
    uint32_t seed = 5;
    for (uint8_t& v : a) v = uint8_t(lcg(seed) >> 24);
    int widths_run = 0;
    for (int width : {0, 1, 2, 3}) {
        if (!state_compare_use_width(width)) continue;
        ++widths_run;
        for (const Case& c : cases) {
            for (uint32_t shift : {0u, 1u, 33u}) { // the memories need not be aligned
                SCOPED_TRACE(std::string(c.what) + ", width " + std::to_string(width) + ", shift " +
                             std::to_string(shift));
                std::memcpy(b, a, sizeof b);
                uint32_t want = 0;
                for (uint32_t at : c.flipped) {
                    b[shift + at] ^= 0x40;
                    want |= 1u << (at / 256);
                }
                EXPECT_EQ(state_page_diff(a + shift, b + shift), want);
                EXPECT_EQ(state_page_diff(b + shift, a + shift), want);
                // A VRAM row: the first 2048 bytes.
                const bool row_same = (want & 0xFFu) == 0;
                EXPECT_EQ(state_bytes_same(a + shift, b + shift, 2048), row_same);
                EXPECT_TRUE(state_bytes_same(a + shift, a + shift, 4096));
            }
        }
    }
    state_compare_use_width(-1);
    EXPECT_GE(widths_run, 1);
}

// Ring saves copy only the blocks changed since the image they write over,
// and loads of ring images compare the machine with the baseline instead of
// the image where the ring save's record allows: every image must still hold
// the bytes of a full save, every load must put the machine back byte for
// byte (also an older image's, which leaves the baseline ahead of the
// machine, and after writes nothing marked), and no load prints a line.
TEST_F(DigestRing, page_compared_ring_images_hold_the_bytes_of_full_saves)
{
    g_psx_vram_dirty_tracking = 1;
    struct Step {
        const char* what;
        void (*change)(uint32_t seed);
        uint32_t save;  // tick saved after the change, 0: none
        uint32_t load;  // tick loaded after that, 0: none
    } steps[] = {
        {"everything, first image", change_everything, 1, 0},
        {"a few bytes", change_a_few_bytes, 2, 0},
        {"a quarter of RAM, 240 rows drawn", change_a_quarter_and_draw, 3, 0},
        {"nothing", change_nothing, 4, 0},
        {"a few bytes over tick 1's image", change_a_few_bytes, 5, 0},
        {"a quarter over tick 2's", change_a_quarter_and_draw, 6, 0},
        {"an older image loaded", change_a_quarter_and_draw, 0, 4},
        {"its tick saved again after the load", change_nothing, 4, 0},
        {"the next tick replaced", change_a_few_bytes, 5, 0},
        {"unmarked writes, then a load", scribble_unmarked, 0, 6},
        {"everything over tick 3's image", change_everything, 7, 0},
        {"unmarked writes and drawing, then the newest", scribble_unmarked, 0, 7},
        {"loaded and saved at once", change_nothing, 8, 8},
        {"an older image again, then drawing", change_a_quarter_and_draw, 0, 5},
        {"a quarter over the oldest", change_a_quarter_and_draw, 9, 0},
        {"the same few bytes twice: back as they were", change_a_few_bytes, 0, 0},
        {"", change_a_few_bytes, 10, 0},
    };
    std::map<uint32_t, Bytes> want;
    uint32_t seed = 3;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.change(seed);
        if (std::strcmp(s.what, "the same few bytes twice: back as they were") != 0) ++seed;
        if (s.load == 7) change_a_quarter_and_draw(seed);
        if (s.save) {
            ASSERT_EQ(netplay_snap_ring_save(&ring, s.save, &g_mini_cpu, kBios, kEntry), 1);
            const Bytes full = memory_image();
            want[s.save] = full;
            EXPECT_EQ(memories_differ(full), "") << "tick " << s.save;
            for (const RbeSnapEntry& e : slots) {
                if (!e.valid) continue;
                EXPECT_EQ(first_difference(entry_bytes(e), want[e.tick]), "") << "tick " << e.tick;
            }
        }
        if (s.load) {
            testing::internal::CaptureStderr();
            ASSERT_EQ(netplay_snap_ring_load(&ring, s.load, kBios, kEntry, &g_mini_cpu, nullptr, nullptr),
                      kBootStateLoaded);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            const Bytes now = memory_image();
            EXPECT_EQ(first_difference(now, want[s.load]), "") << "tick " << s.load;
            EXPECT_EQ(memories_differ(now), "") << "tick " << s.load;
        }
    }
    EXPECT_EQ(netplay_snap_ring_load(&ring, 99, kBios, kEntry, &g_mini_cpu, nullptr, nullptr), kBootStateRefused);
}

// An image the ring drops (a rollback drops the ticks after its load) is kept
// as a spare: the saves that fill the free slots again write over it rather
// than fault in a fresh buffer, and hold the bytes of a fresh save; loading
// one puts the machine back byte for byte, though the buffer once held an
// image the page compare had a record of. Spares prepared at a session's
// start are whole-image buffers taken the same way.
TEST_F(DigestRing, dropped_images_are_written_over_by_the_saves_that_follow)
{
    g_psx_vram_dirty_tracking = 1;
    rbe_image_spares_release();
    for (uint32_t tick : {1u, 2u, 3u}) {
        fill_machine(70 + tick);
        ASSERT_EQ(netplay_snap_ring_save(&ring, tick, &g_mini_cpu, kBios, kEntry), 1);
    }
    const void* dropped[] = {slots[1].data, slots[2].data};
    ASSERT_EQ(rbe_snap_ring_drop_after(&ring, 1), 2u);
    for (uint32_t tick : {4u, 5u}) {
        SCOPED_TRACE(tick);
        fill_machine(80 + tick);
        const Bytes want = memory_image();
        ASSERT_EQ(netplay_snap_ring_save(&ring, tick, &g_mini_cpu, kBios, kEntry), 1);
        uint64_t size = 0;
        const void* img = rbe_snap_ring_peek(&ring, tick, &size);
        EXPECT_TRUE(img == dropped[0] || img == dropped[1]);
        ASSERT_EQ(size, want.size());
        EXPECT_EQ(first_difference(Bytes(static_cast<const uint8_t*>(img), static_cast<const uint8_t*>(img) + size),
                                   want),
                  "");
    }
    EXPECT_NE(rbe_snap_ring_peek(&ring, 4, nullptr), rbe_snap_ring_peek(&ring, 5, nullptr));
    EXPECT_EQ(rbe_image_spare_take(0, nullptr), nullptr) << "both spares taken";
    for (uint32_t tick : {4u, 1u, 5u}) {
        SCOPED_TRACE(tick);
        uint64_t size = 0;
        const auto* img = static_cast<const uint8_t*>(rbe_snap_ring_peek(&ring, tick, &size));
        ASSERT_NE(img, nullptr);
        const Bytes want(img, img + size);
        change_a_quarter_and_draw(90 + tick);
        ASSERT_EQ(netplay_snap_ring_load(&ring, tick, kBios, kEntry, &g_mini_cpu, nullptr, nullptr), kBootStateLoaded);
        EXPECT_EQ(first_difference(memory_image(), want), "");
    }

    EXPECT_EQ(rbe_image_spares_prepare(2), 2u);
    uint64_t cap = 0;
    void* spare = rbe_image_spare_take(0, &cap);
    EXPECT_NE(spare, nullptr);
    EXPECT_EQ(cap, uint64_t(kBootStateMemoryInitial));
    rbe_image_spare_give(spare, cap);
    rbe_image_spares_release();
    EXPECT_EQ(rbe_image_spare_take(0, nullptr), nullptr);
}

// The spares a session prepares for its ring's free slots go into the ring
// as it fills; once it is full, an image that enters from elsewhere (a state
// transfer's) and pushes one out leaves no more spares than an episode's
// dropped span needs: whole images are not held for slots the ring no longer has.
TEST_F(DigestRing, spares_prepared_for_the_free_slots_are_not_held_once_the_ring_is_full)
{
    rbe_image_spares_release();
    constexpr uint32_t kSlots = 24;
    RbeSnapEntry big[kSlots]{};
    RbeSnapRing full{big, kSlots, 0, 0};
    ASSERT_EQ(rbe_image_spares_prepare(kSlots + 2), kSlots + 2);
    for (uint32_t tick = 1; tick <= kSlots; ++tick) {
        fill_machine(tick);
        ASSERT_EQ(netplay_snap_ring_save(&full, tick, &g_mini_cpu, kBios, kEntry), 1);
    }
    EXPECT_EQ(full.count, kSlots);
    for (uint32_t i = 0; i < 12; ++i) ASSERT_EQ(rbe_snap_ring_store(&full, 100 + i, blob(i), 8), 1);
    std::vector<std::pair<void*, uint64_t>> kept;
    uint64_t cap = 0;
    while (void* spare = rbe_image_spare_take(0, &cap)) kept.emplace_back(spare, cap);
    EXPECT_EQ(kept.size(), 8u);
    for (const auto& [data, size] : kept) {
        EXPECT_GE(size, 8u);
        std::free(data);
    }
    for (RbeSnapEntry& e : big) std::free(e.data);
    rbe_image_spares_release();
}

// A ring save's record is kept for the buffer it stored; once the ring is
// handed that buffer again (dropped behind its back and allocated anew, here
// written over in place) the record must be gone, or the load would take
// blocks from the baseline that the new image does not hold.
TEST_F(DigestRing, a_buffer_stored_again_is_not_trusted_with_an_old_record)
{
    g_psx_vram_dirty_tracking = 1;
    change_everything(8);
    ASSERT_EQ(netplay_snap_ring_save(&ring, 1, &g_mini_cpu, kBios, kEntry), 1);
    change_a_few_bytes(9);
    ASSERT_EQ(netplay_snap_ring_save(&ring, 2, &g_mini_cpu, kBios, kEntry), 1);

    RbeSnapEntry* first = &slots[0];
    ASSERT_EQ(first->tick, 1u);
    void* const buffer = first->data;
    const uint64_t size = first->size;
    Bytes other = entry_bytes(*first);
    Image img = split(other);
    Bytes& ram_payload = find(img, kSectionRam)->payload;
    for (size_t i = 100; i < ram_payload.size(); i += 4096) ram_payload[i] ^= 0xFF;
    other = join(img);
    ASSERT_EQ(other.size(), size);
    *first = RbeSnapEntry{};
    --ring.count;
    std::memcpy(buffer, other.data(), size);
    ASSERT_EQ(rbe_snap_ring_store(&ring, 3, buffer, size), 1);

    change_everything(10);
    ASSERT_EQ(netplay_snap_ring_load(&ring, 3, kBios, kEntry, &g_mini_cpu, nullptr, nullptr), kBootStateLoaded);
    EXPECT_EQ(first_difference(memory_image(), other), "");
}

// A ring save asked for the core digest takes the CRC of RAM from CRCs it
// keeps by page of its baseline: every answer must be the digest taken just
// after a plain save, whatever the baseline's page CRCs went through before
// (none yet, plain saves that left them stale, a load of an older image, a
// reset of the records, a failed save), and the image it stores must hold
// the bytes of a full save.
TEST_F(DigestRing, a_ring_save_with_its_digest_gives_the_digest_taken_after_it)
{
    g_psx_vram_dirty_tracking = 1;
    enum class Then { plain_save, load_older, reset_records, by_pages, no_ring, other_pc };
    struct Step {
        const char* what;
        void (*change)(uint32_t seed);
        uint32_t tick;
        std::vector<Then> before; // done after the change, before the save with its digest
    } steps[] = {
        {"everything, the first save", change_everything, 1, {}},
        {"nothing changed", change_nothing, 2, {}},
        {"a few bytes", change_a_few_bytes, 3, {}},
        {"one, two and three blocks to a page", change_some_blocks, 3, {}},
        {"the same blocks again", change_some_blocks, 3, {}},
        {"every page changed", change_everything, 4, {}},
        {"a quarter, after a plain save of it", change_a_quarter_and_draw, 5, {Then::plain_save}},
        {"unmarked writes after a plain save", scribble_unmarked, 1, {Then::plain_save}},
        {"after a load of an older image", change_nothing, 6, {Then::load_older}},
        {"a quarter after a load of an older image", change_a_quarter_and_draw, 7, {Then::load_older}},
        {"after the records were reset", change_a_few_bytes, 8, {Then::reset_records}},
        {"while the plain digest hashes by pages", change_a_quarter_and_draw, 9, {Then::by_pages}},
        {"no ring: the save fails, the digest stands", change_a_few_bytes, 10, {Then::no_ring}},
        {"after a failed save", change_a_few_bytes, 10, {}},
        {"a machine whose pc is not the live one", change_nothing, 11, {Then::other_pc}},
        {"every page over the oldest image", change_everything, 12, {Then::plain_save, Then::load_older}},
    };
    uint32_t seed = 120;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.change(++seed);
        RbeSnapRing* target = &ring;
        CPUState cpu = g_mini_cpu;
        for (Then t : s.before) {
            switch (t) {
            case Then::plain_save:
                ASSERT_EQ(netplay_snap_ring_save(&ring, s.tick, &g_mini_cpu, kBios, kEntry), 1);
                change_a_few_bytes(++seed);
                break;
            case Then::load_older:
                ASSERT_EQ(netplay_snap_ring_load(&ring, rbe_snap_ring_oldest_tick(&ring), kBios, kEntry,
                                                 &g_mini_cpu, nullptr, nullptr),
                          kBootStateLoaded);
                cpu = g_mini_cpu;
                break;
            case Then::reset_records: state_vram_mirror_reset(); break;
            case Then::by_pages: state_digest_ram_by_pages(1); break;
            case Then::no_ring: target = nullptr; break;
            case Then::other_pc: cpu.pc += 8; break;
            }
        }
        const Bytes want = memory_image();
        CoreDigestParts got;
        std::memset(&got, 0xAB, sizeof got);
        ASSERT_EQ(netplay_snap_ring_save_digest(target, s.tick, &cpu, kBios, kEntry, &got), target ? 1 : 0);
        CoreDigestParts after;
        netplay_core_digest_parts(&cpu, &after);
        EXPECT_EQ(got.cpu, after.cpu);
        EXPECT_EQ(got.clk, after.clk);
        EXPECT_EQ(got.tim, after.tim);
        EXPECT_EQ(got.ram, after.ram);
        EXPECT_EQ(got.dirty, after.dirty);
        EXPECT_EQ(got.core, after.core);
        EXPECT_EQ(got.ram, uint32_t(::crc32(0, ram, sizeof ram)));
        if (target) {
            const RbeSnapEntry* e = nullptr;
            for (const RbeSnapEntry& x : slots) {
                if (x.valid && x.tick == s.tick) e = &x;
            }
            ASSERT_NE(e, nullptr);
            CPUState live = g_mini_cpu;
            g_mini_cpu = cpu;
            EXPECT_EQ(first_difference(entry_bytes(*e), memory_image()), "");
            g_mini_cpu = live;
            EXPECT_EQ(first_difference(memory_image(), want), "") << "the save changed the machine";
        }
        state_digest_ram_by_pages(-1);
    }
}

// The digest convention is the standard CRC-32: zlib's gives the same.
TEST_F(DigestRing, digests_cover_their_parts_and_nothing_else)
{
    fill_machine(41);
    EXPECT_EQ(netplay_digest_bytes(ram, sizeof ram), uint32_t(::crc32(0, ram, sizeof ram)));
    CoreDigestParts a;
    netplay_core_digest_parts(&g_mini_cpu, &a);
    EXPECT_EQ(a.ram, uint32_t(::crc32(0, ram, sizeof ram)));
    const uint32_t parts[5] = {a.cpu, a.clk, a.tim, a.ram, a.dirty};
    EXPECT_EQ(a.core, uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(parts), sizeof parts)));

    // Only the pc word differs: cpu and core change, the rest do not.
    CPUState other = g_mini_cpu;
    other.pc += 4;
    CoreDigestParts b;
    netplay_core_digest_parts(&other, &b);
    EXPECT_NE(a.cpu, b.cpu);
    EXPECT_NE(a.core, b.core);
    EXPECT_EQ(a.ram, b.ram);
    EXPECT_EQ(a.clk, b.clk);
    EXPECT_EQ(a.tim, b.tim);
    // A COP0 register outside status, cause and EPC is not covered.
    other = g_mini_cpu;
    other.cop0[kCop0BadVaddr] ^= 1;
    netplay_core_digest_parts(&other, &b);
    EXPECT_EQ(a.cpu, b.cpu);

    // Hashed by pages, those the digest has seen before are hashed again only
    // when they changed; the result is still the CRC of all of RAM, as it is
    // hashed in one run.
    for (int by_pages : {1, 0}) {
        state_digest_ram_by_pages(by_pages);
        for (uint32_t off : {0u, 4095u, 4096u, 0x1FFFFFu}) {
            ram[off] ^= 0x81;
            netplay_core_digest_parts(&g_mini_cpu, &b);
            EXPECT_EQ(b.ram, uint32_t(::crc32(0, ram, sizeof ram))) << off << " by pages " << by_pages;
        }
        std::memset(ram + 0x10000, 0x3C + by_pages, 0x30000);
        netplay_core_digest_parts(&g_mini_cpu, &b);
        EXPECT_EQ(b.ram, uint32_t(::crc32(0, ram, sizeof ram))) << "by pages " << by_pages;
    }
    state_digest_ram_by_pages(-1);

    CoreDigestParts zero;
    std::memset(&zero, 0xAB, sizeof zero);
    netplay_core_digest_parts(nullptr, &zero);
    EXPECT_EQ(zero.core, 0u);
    EXPECT_EQ(netplay_master_digest(nullptr), 0u);

    // Each device part moves its own digest.
    const uint32_t av = netplay_av_digest(), aux = netplay_aux_digest(), dma = netplay_dma_digest();
    const uint32_t base = netplay_baseline_ext_digest();
    gpu_vram()[1000] ^= 1;
    EXPECT_NE(netplay_av_digest(), av);
    EXPECT_EQ(netplay_aux_digest(), aux);
    mdec.stat_blocks ^= 1;
    EXPECT_NE(netplay_aux_digest(), aux);
    dma_write_masked(0x1F801080u, dma_read(0x1F801080u) ^ 0x100u, 0xFFFFFFFFu); // channel 0's MADR
    EXPECT_NE(netplay_dma_digest(), dma);
    EXPECT_NE(netplay_baseline_ext_digest(), base);
}

TEST_F(DigestRing, spu_digests_skip_sound_ram_only_for_exactly_one)
{
    struct Case {
        const char* value;
        bool ram_counts;
    } cases[] = {{nullptr, true}, {"1", false}, {"11", true}, {"0", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        state_digest_reset();
        if (c.value) {
            setenv("PSX_RB_SPU_DIG_REGS_ONLY", c.value, 1);
        } else {
            unsetenv("PSX_RB_SPU_DIG_REGS_ONLY");
        }
        testing::internal::CaptureStderr();
        const uint32_t spu = netplay_spu_digest(), aux = netplay_aux_digest(), base = netplay_baseline_ext_digest();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("REGS-ONLY") != std::string::npos, !c.ram_counts) << err;
        spu_ram[4000] ^= 0x10;
        EXPECT_EQ(netplay_spu_digest() != spu, c.ram_counts);
        EXPECT_EQ(netplay_aux_digest() != aux, c.ram_counts);
        EXPECT_EQ(netplay_baseline_ext_digest() != base, c.ram_counts);
    }
}

TEST_F(DigestRing, serial_port_parts_follow_the_records_own_section_ends)
{
    const Bytes rec = sio_record::random_record(7);
    ASSERT_EQ(sio_snapshot_read(rec.data(), uint32_t(rec.size())), 1);
    SioDigestParts p;
    netplay_sio_digest_parts(&p);
    const uint8_t* r = rec.data();
    EXPECT_EQ(p.regs, netplay_digest_bytes(r, 10));
    EXPECT_EQ(p.pads, netplay_digest_bytes(r + 10, 28));
    EXPECT_EQ(p.mc, netplay_digest_bytes(r + 38, 437));
    EXPECT_EQ(p.fsm_pace, netplay_digest_bytes(r + 475, 58));
    EXPECT_EQ(p.fsm_meta, netplay_digest_bytes(r + 533, kSioRecordBytes - 533));
    EXPECT_EQ(netplay_sio_digest(), netplay_digest_bytes(r, 533)) << "up to the pacing part";
}

TEST_F(DigestRing, pad_records_become_input_history_rows)
{
    struct Case {
        const char* what;
        bool pad;
        uint8_t bytes[8];
        uint8_t flag;
        NetplayIhFrame want;
    } cases[] = {
        {"no pad", false, {}, 0, {9, 0xFFFF, 0, 0, 0, 1, 0, 0}},
        {"analog, centre and full down", true, {0x34, 0x12, 0x80, 0xFF, 0, 0, 1, 0}, 5, {9, 0x1234, 0, 127, 1, 1, 1, 0}},
        {"analog, dead zone edges", true, {0xFF, 0xFF, 105, 152, 0, 0, 1, 0}, 0, {9, 0xFFFF, 0, 24, 0, 1, 1, 0}},
        {"analog, left", true, {0xFF, 0xFF, 0, 104, 0, 0, 2, 0}, 0, {9, 0xFFFF, -128, -24, 0, 1, 1, 0}},
        {"digital pad ignores the sticks", true, {0xF7, 0xFF, 0, 0xFF, 0, 0, 0, 0}, 0, {9, 0xFFF7, 0, 0, 0, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t pad;
        std::memcpy(&pad, c.bytes, 8);
        NetplayIhFrame f;
        std::memset(&f, 0xCC, sizeof f);
        netplay_ih_pad_to_frame(c.pad ? &pad : nullptr, 9, c.flag, &f);
        EXPECT_EQ(std::memcmp(&f, &c.want, sizeof f), 0)
            << "buttons " << f.buttons << " x " << int(f.axis_x) << " y " << int(f.axis_y) << " flag " << int(f.flag)
            << " analog " << int(f.analog);
    }
    netplay_ih_pad_to_frame(nullptr, 1, 0, nullptr);
}

TEST_F(DigestRing, only_good_resume_pcs_are_recorded)
{
    struct Case {
        uint32_t pc;
        uint32_t recorded; // 0: unchanged
    } cases[] = {
        {0x80000080u, 0},          {0x80000048u, 0},          {0xBFC00180u, 0},
        {0x80000800u, 0},          {0x1F800000u, 0},          {0x80012342u, 0},
        {0x80200000u, 0},          {0x80012340u, 0x80012340u}, {0xBFC01000u, 0xBFC01000u},
        {0x001FF000u, 0x001FF000u}, {0x8006CD54u, 0x8006CDA0u}, {0x800768C8u, 0x80076880u},
    };
    for (const Case& c : cases) {
        g_last_good_bb_pc = 0x80055550u;
        note_good_bb_pc(c.pc);
        EXPECT_EQ(g_last_good_bb_pc, c.recorded ? c.recorded : 0x80055550u) << std::hex << c.pc;
    }
}

} // namespace
