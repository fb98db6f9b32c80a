// The CD-ROM drive's sector stream and audio: sector periods at each speed
// setting, data-ready interrupts deferred and lost while the guest has not
// acknowledged, sector bytes through DMA channel 3 and the data port (byte
// and half-word reads) for every image kind, XA sectors decoded into the
// CD-audio ring (and those the filter or the format keep out, and muted ones
// taken as silence), XA prediction from history carried across sectors,
// the volume matrix on XA and CD-DA, a seek ending a read, mod disc patches
// ahead of everything, CD-DA play with its reports and its end, warm routes,
// and the positions GetlocL and GetlocP report while a stream runs.
#include "runtime/core/mmio.h"
#include "tests/runtime/devices/cdrom_fixture.h"

namespace {

using namespace cdrom_test;

class CdromStream : public CdromTest {
protected:
    // Bytes the guest reads through the data port (request bit set).
    static Bytes data_port(size_t n)
    {
        request_data(true);
        Bytes out;
        for (size_t i = 0; i < n; ++i) out.push_back(port_read(2));
        return out;
    }
    const uint8_t* iso_sector(uint32_t lba) const { return discs().iso_bytes.data() + size_t(lba) * 2048; }
    const uint8_t* raw_sector(uint32_t lba) const { return discs().track1.data() + size_t(lba) * 2352; }
    static std::pair<int16_t, int16_t> ring_frame(uint32_t i) { return {cd_ring[2 * i], cd_ring[2 * i + 1]}; }
};

TEST_F(CdromStream, sectors_arrive_on_the_period_of_their_speed_setting)
{
    struct Case {
        const char* what;
        uint8_t mode;
        int32_t divisor;
        int32_t per_frame;
        uint64_t first, period;
    } cases[] = {
        {"double speed", kModeDouble, 1, 32, 451584, 225792},
        {"single speed", 0, 1, 32, 903168, 451584},
        {"divisor 4", kModeDouble, 4, 32, 112896, 56448},
        {"instant mode, 32 sectors a frame", kModeDouble, 0, 32, 17640, 17640},
        {"instant mode, 2,000 a frame, at the floor", kModeDouble, 0, 2000, 500, 500},
        {"whole sectors are never accelerated", kModeDouble | kModeWhole, 4, 32, 451584, 225792},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_machine();
        insert(discs().set.cue);
        g_disc_speed_divisor = c.divisor;
        g_instant_max_per_frame = c.per_frame;
        start_read(16, c.mode);
        for (uint64_t wait : {c.first, c.period, c.period}) {
            run(wait - 1);
            EXPECT_EQ(irq_type(), 0);
            run(1);
            EXPECT_EQ(irq_type(), 1);
            ack();
        }
    }
}

TEST_F(CdromStream, a_sector_read_before_the_acknowledge_is_deferred_and_a_third_counts_one_lost)
{
    insert(discs().set.cue);
    start_read(16, kModeDouble);
    run(451584);
    ASSERT_EQ(irq_type(), 1);
    EXPECT_EQ(response(), (Bytes{0x20}));
    run(225792); // sector 17, while INT1 of 16 waits
    EXPECT_EQ(drive().pending_dataready, 1);
    EXPECT_EQ(drive().int1_pended, 1u);
    EXPECT_EQ(drive().int1_lost, 0u);
    run(225792); // sector 18 replaces it
    EXPECT_EQ(drive().int1_pended, 2u);
    EXPECT_EQ(drive().int1_lost, 1u);

    ack();
    run(499);
    EXPECT_EQ(irq_type(), 0) << "the deferred one shows 500 cycles after the acknowledge";
    run(1);
    EXPECT_EQ(irq_type(), 1);
    EXPECT_EQ(response(), (Bytes{0x20}));
    const Bytes got = data_port(2048);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), iso_sector(18))) << "the newest sector";
}

// A sector that comes while a deferred data-ready still waits for its time
// after the acknowledge replaces it, as one that comes before the
// acknowledge does: the guest never gets an older sector after a newer one.
TEST_F(CdromStream, a_sector_in_the_wait_after_the_acknowledge_replaces_the_deferred_one_and_order_holds)
{
    insert(discs().set.cue);
    start_read(16, kModeDouble | kModeWhole); // headers name each sector
    run(451584);
    ASSERT_EQ(irq_type(), 1); // sector 16, left waiting
    run(225792);              // sector 17 is deferred
    ASSERT_EQ(drive().pending_dataready, 1);
    run(225792 - 200);
    ack(); // the deferred one may show 500 cycles later, after sector 18
    run(200);
    std::vector<uint32_t> order;
    for (int i = 0; i < 2; ++i) {
        run_until_irq(500000, 16);
        ASSERT_EQ(irq_type(), 1);
        const Bytes header = data_port(3);
        auto bin = [](uint8_t b) { return uint32_t(b >> 4) * 10 + (b & 15u); };
        order.push_back(bin(header[0]) * 4500 + bin(header[1]) * 75 + bin(header[2]) - 150);
        request_data(false);
        ack();
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{18, 19}));
    EXPECT_EQ(drive().int1_lost, 1u) << "sector 17 was replaced";
}

TEST_F(CdromStream, sector_bytes_through_dma_channel_3_equal_the_image)
{
    const Bytes& iso = discs().iso_bytes;
    const Bytes user(iso.begin() + 16 * 2048, iso.begin() + 17 * 2048);
    Bytes whole(discs().track1.begin() + 16 * 2352 + 12, discs().track1.begin() + 17 * 2352);
    Bytes made_up{0x00, 0x02, 0x16, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};
    made_up.insert(made_up.end(), user.begin(), user.end());
    Bytes mode1{0x00, 0x02, 0x16, 0x01};
    mode1.insert(mode1.end(), user.begin(), user.end());
    struct Case {
        const char* what;
        fs::path image;
        uint8_t mode;
        uint32_t words;
        const Bytes& expected; // a prefix of what arrives
    } cases[] = {
        {"cooked ISO", discs().set.iso, kModeDouble, 512, user},
        {"raw cue", discs().set.cue, kModeDouble, 512, user},
        {"CHD of the cue", discs().set.chd, kModeDouble, 512, user},
        {"CHD of the ISO (mode 1 sectors)", discs().set.iso_chd, kModeDouble, 512, user},
        {"raw cue, whole sectors from the header on", discs().set.cue, kModeDouble | kModeWhole, 585, whole},
        {"CHD of the cue, whole sectors", discs().set.chd, kModeDouble | kModeWhole, 585, whole},
        {"CHD of the ISO, whole sectors", discs().set.iso_chd, kModeDouble | kModeWhole, 585, mode1},
        {"cooked ISO, whole sectors with a made-up header", discs().set.iso, kModeDouble | kModeWhole, 515, made_up},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_machine();
        insert(c.image);
        start_read(16, c.mode);
        run(451584);
        ASSERT_EQ(irq_type(), 1);
        request_data(true);
        std::memset(ram + 0x10000, 0xEE, 4 * c.words + 64);
        const Bytes got = dma_sector(0x10000, c.words);
        EXPECT_TRUE(std::equal(c.expected.begin(), c.expected.end(), got.begin()));
        EXPECT_EQ(ram[0x10000 + 4 * c.words], 0xEE) << "nothing past the transfer";
        EXPECT_EQ(status() & 0x40, 0) << "the sector is used up";
    }

    // The data port takes the same bytes one at a time.
    reset_machine();
    insert(discs().set.cue);
    start_read(16, kModeDouble);
    run(451584);
    EXPECT_EQ(data_port(2048), user);
    EXPECT_EQ(port_read(2), 0) << "past the sector's end";
}

// A transfer asking for more words than the sector holds gets the sector and
// then what an empty data port gives (zeros), and completes. The next sector
// comes only with its own data-ready interrupt and a fresh request, from its
// first byte, as if the long transfer had never been; one due while a
// transfer still runs waits for it to end.
TEST_F(CdromStream, a_dma_longer_than_the_sector_ends_in_zeros_and_leaves_the_next_sector_whole)
{
    const Bytes& iso = discs().iso_bytes;
    const Bytes user16(iso.begin() + 16 * 2048, iso.begin() + 17 * 2048);
    const Bytes user17(iso.begin() + 17 * 2048, iso.begin() + 18 * 2048);
    const Bytes whole16(discs().track1.begin() + 16 * 2352 + 12, discs().track1.begin() + 17 * 2352);
    const Bytes whole17(discs().track1.begin() + 17 * 2352 + 12, discs().track1.begin() + 18 * 2352);
    constexpr uint64_t kPeriod = 225792;
    struct Case {
        const char* what;
        uint8_t mode;
        uint32_t sector_words, asked_words;
        bool ack_first;   // the data-ready is acknowledged before the transfer
        uint64_t started; // cycles after the data-ready
    } cases[] = {
        {"user data, 0x800 bytes and a header asked, acknowledged first", kModeDouble, 512, 515, true, 0},
        {"user data, twice the sector asked, acknowledged after", kModeDouble, 512, 1024, false, 0},
        {"whole sectors, 600 words asked, acknowledged first", kModeDouble | kModeWhole, 585, 600, true, 0},
        {"whole sectors, 600 words asked, acknowledged after", kModeDouble | kModeWhole, 585, 600, false, 0},
        {"the next sector is due among the zeros, acknowledged first", kModeDouble, 512, 1024, true, kPeriod - 700},
        {"the next sector is due among the zeros, acknowledged after", kModeDouble, 512, 1024, false, kPeriod - 700},
        {"the next sector is due inside the sector, acknowledged first", kModeDouble, 512, 515, true, kPeriod - 100},
        {"the next sector is due inside the sector, acknowledged after", kModeDouble, 512, 515, false, kPeriod - 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_machine();
        insert(discs().set.cue);
        start_read(16, c.mode);
        run(451584);
        ASSERT_EQ(irq_type(), 1);
        if (c.ack_first) ack();
        request_data(true);
        run(c.started);
        std::memset(ram + 0x10000, 0xEE, 4 * c.asked_words + 64);
        const uint32_t sector_bytes = 4 * c.sector_words;
        const Bytes& expected16 = (c.mode & kModeWhole) ? whole16 : user16;

        // The transfer moves a word a cycle: its words' worth of cycles and a
        // little more see it through.
        psx_write_word(0x1F8010F0u, psx_read_word(0x1F8010F0u) | 0x8000u);
        psx_write_word(0x1F8010B0u, 0x10000);
        psx_write_word(0x1F8010B4u, c.asked_words);
        psx_write_word(0x1F8010B8u, 0x11000000u);
        run(c.asked_words + 64);
        EXPECT_EQ(psx_read_word(0x1F8010B8u) & 0x01000000u, 0u) << "the transfer completed";
        EXPECT_TRUE(std::equal(expected16.begin(), expected16.end(), ram + 0x10000));
        EXPECT_EQ(Bytes(ram + 0x10000 + sector_bytes, ram + 0x10000 + 4 * c.asked_words),
                  Bytes(4 * (c.asked_words - c.sector_words), 0))
            << "past the sector's end: zeros, nothing of the next sector";
        EXPECT_EQ(ram[0x10000 + 4 * c.asked_words], 0xEE) << "nothing past the transfer";

        if (!c.ack_first) ack();
        const uint64_t waited = run_until_irq(500000, 16);
        ASSERT_EQ(irq_type(), 1) << "sector 17 has its own data-ready";
        EXPECT_LE(c.started + c.asked_words + 64 + waited, kPeriod + c.asked_words + 5500 + 16);
        request_data(false);
        request_data(true);
        const Bytes got = dma_sector(0x20000, c.sector_words);
        const Bytes& expected17 = (c.mode & kModeWhole) ? whole17 : user17;
        EXPECT_TRUE(std::equal(expected17.begin(), expected17.end(), got.begin())) << "sector 17 from its first byte";
        EXPECT_EQ(drive().int1_lost, 0u);
    }
}

TEST_F(CdromStream, a_half_word_read_of_the_data_port_takes_two_bytes_low_byte_first)
{
    const Bytes& iso = discs().iso_bytes;
    const Bytes user(iso.begin() + 16 * 2048, iso.begin() + 17 * 2048);
    const auto half = [] { return psx_read_half(kPort0 + 2); };
    const auto pair_at = [&](size_t i) { return uint16_t(user[i] | user[i + 1] << 8); };
    insert(discs().set.cue);
    start_read(16, kModeDouble);
    run(451584);
    ASSERT_EQ(irq_type(), 1);
    g_io_openbus_reads = 0;

    // Without the request bit the port hands out nothing and keeps its place.
    request_data(false);
    EXPECT_EQ(half(), 0u);
    request_data(true);
    EXPECT_EQ(half(), pair_at(0));
    // Byte and half-word reads share one position, odd or even.
    EXPECT_EQ(port_read(2), user[2]);
    size_t at = 3;
    for (; at + 1 < user.size(); at += 2) {
        ASSERT_EQ(half(), pair_at(at)) << "at byte " << at;
    }
    // The last byte comes with what an empty port gives a byte read.
    ASSERT_EQ(at, user.size() - 1);
    const uint16_t last = half();
    EXPECT_EQ(last & 0xFFu, user[at]);
    EXPECT_EQ(status() & 0x40, 0) << "the sector is used up";
    const uint8_t empty_byte = port_read(2);
    EXPECT_EQ(last >> 8, empty_byte);
    EXPECT_EQ(half(), uint16_t(empty_byte | empty_byte << 8));
    EXPECT_EQ(g_io_openbus_reads, 0u);
}

TEST_F(CdromStream, xa_sectors_are_decoded_into_the_cd_audio_ring)
{
    // Hand-decoded first frames: left nibbles 0, 1, 2 at range 8 give 0, 16,
    // 32; right nibble 1 through filter 1 gives 16, 31, 45. At 37,800 Hz the
    // output interpolates 6/7 of a step per frame (truncating), at 18,900 Hz
    // 3/7, mono in both channels.
    struct Case {
        const char* what;
        uint32_t lba;
        uint32_t frames;
        std::vector<std::pair<int16_t, int16_t>> first;
    } cases[] = {
        {"37,800 Hz stereo", kXaStereoLba, 2352, {{0, 16}, {13, 28}, {27, 41}}},
        {"18,900 Hz mono", kXaMonoLba, 9408, {{0, 0}, {6, 6}, {13, 13}, {20, 20}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_machine();
        insert(discs().xa);
        start_read(c.lba, kModeDouble | kModeXa, kReadS);
        run(451584);
        EXPECT_EQ(cd_frame_count, c.frames);
        for (size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(ring_frame(uint32_t(i)), c.first[i]) << "frame " << i;
        EXPECT_EQ(irq_type(), 0) << "audio is not delivered";
    }
}

// An XA stream whose sectors each test one prediction on their first sample,
// from the history the sector before left in its last two samples. Every
// other sound unit uses filter 0, so its samples are its nibbles shifted.
struct XaProbeSector {
    uint8_t channel;
    uint8_t head_param[2];  // parameter of the first left and right unit
    int8_t head_nibble[2];  // their first sample's nibble
    int8_t tail_nibble[2][2]; // left, right: nibbles of the last two samples, at range 0
};

void make_xa_probe_sector(uint8_t* sector, uint32_t lba, const XaProbeSector& p)
{
    std::memset(sector, 0, PS1::kCdRawSectorBytes);
    const uint8_t sub[4] = {0x01, p.channel, 0x64, 0x01}; // audio, form 2, real time; stereo 37,800 Hz
    std::memcpy(sector + 16, sub, 4);
    std::memcpy(sector + 20, sub, 4);
    auto put = [](uint8_t* grp, int unit, int sample, int8_t nibble) {
        uint8_t& b = grp[16 + sample * 4 + unit / 2];
        b = (unit & 1) ? uint8_t((b & 0x0F) | (nibble & 15) << 4) : uint8_t((b & 0xF0) | (nibble & 15));
    };
    uint8_t* first = sector + 24;
    uint8_t* last = sector + 24 + 17 * 128;
    for (int side = 0; side < 2; ++side) {
        first[4 + side] = p.head_param[side];
        first[side] = p.head_param[side]; // the copy of the parameters
        put(first, side, 0, p.head_nibble[side]);
        put(last, 6 + side, 26, p.tail_nibble[side][0]);
        put(last, 6 + side, 27, p.tail_nibble[side][1]);
    }
    PS1::cd_sector_finish_mode2(sector, lba);
}

// A raw mode 2 track of probe sectors from LBA 0.
fs::path build_xa_probe_image(const fs::path& dir, const std::vector<XaProbeSector>& sectors)
{
    std::vector<uint8_t> bin(sectors.size() * PS1::kCdRawSectorBytes);
    for (uint32_t i = 0; i < sectors.size(); ++i) make_xa_probe_sector(&bin[i * PS1::kCdRawSectorBytes], i, sectors[i]);
    disc_fixture::write_file(dir / "probe.bin", bin.data(), bin.size());
    disc_fixture::write_text(dir / "probe.cue",
                             "FILE \"probe.bin\" BINARY\r\n  TRACK 01 MODE2/2352\r\n    INDEX 01 00:00:00\r\n");
    return dir / "probe.cue";
}

TEST_F(CdromStream, xa_prediction_carries_its_history_across_sectors_and_clamps)
{
    // Range 12 is shift 0; range 0 is shift 12. Expected first samples are
    // hand-worked from the history the previous row left (its tail, x 4,096):
    // (older x K1 + newer x K0 + 32) >> 6, rounding down, clamped.
    struct Row {
        const char* what;
        XaProbeSector sector;
        std::pair<int16_t, int16_t> first, last; // output frames 0 and 2,351
    } rows[] = {
        {"filter 0 at shift 12: 7 and -8 at full scale",
         {1, {0x00, 0x00}, {7, -8}, {{0, 7}, {0, -8}}}, {28672, -32768}, {28672, -32768}},
        {"filter 1 from 28,672 and -32,768 (rounding down)",
         {1, {0x1C, 0x1C}, {0, 0}, {{1, 7}, {7, 1}}}, {26880, -30720}, {28672, 4096}},
        {"filter 2: 115 x newer - 52 x older, the left clamped",
         {1, {0x2C, 0x2C}, {0, 0}, {{3, -4}, {1, 2}}}, {32767, -15936}, {-16384, 8192}},
        {"filter 3: 98 x newer - 55 x older, the left clamped, the right plus 3 << 4",
         {1, {0x3C, 0x38}, {0, 3}, {{7, 7}, {7, 7}}}, {-32768, 9072}, {28672, 28672}},
        {"another channel starts from silence",
         {2, {0x1C, 0x1C}, {0, 0}, {{0, 5}, {0, -3}}}, {0, 0}, {20480, -12288}},
    };
    disc_fixture::TempDir dir;
    std::vector<XaProbeSector> sectors;
    for (const Row& r : rows) sectors.push_back(r.sector);
    insert(build_xa_probe_image(dir.path(), sectors));
    start_read(0, kModeDouble | kModeXa, kReadS);
    run(451584 + (std::size(rows) - 1) * 225792);
    ASSERT_EQ(cd_frame_count, std::size(rows) * 2352);
    for (uint32_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].what);
        EXPECT_EQ(ring_frame(i * 2352), rows[i].first);
        EXPECT_EQ(ring_frame(i * 2352 + 2351), rows[i].last) << "the last frame holds the last sample";
    }
}

TEST_F(CdromStream, the_volume_matrix_routes_and_scales_cd_audio_once_applied)
{
    // An XA frame of 28,672 left and -32,768 right, and CD-DA from the disc.
    struct Case {
        const char* what;
        uint8_t ll, lr, rl, rr;
        bool apply, mute;
        std::pair<int16_t, int16_t> xa; // the XA frame out
    } cases[] = {
        {"power-on identity", 0x80, 0x00, 0x00, 0x80, false, false, {28672, -32768}},
        {"written but not applied", 0x00, 0x80, 0x80, 0x00, false, false, {28672, -32768}},
        {"channels swapped", 0x00, 0x80, 0x80, 0x00, true, false, {-32768, 28672}},
        {"left to both sides", 0x80, 0x80, 0x00, 0x00, true, false, {28672, 28672}},
        {"half of each side to each", 0x40, 0x40, 0x40, 0x40, true, false, {-2048, -2048}},
        {"boosted past full scale, clamped", 0xFF, 0x00, 0x00, 0xFF, true, false, {32767, -32768}},
        {"muted after the matrix was set", 0x00, 0x80, 0x80, 0x00, true, true, {0, 0}},
    };
    disc_fixture::TempDir dir;
    const fs::path probe = build_xa_probe_image(dir.path(), {{1, {0x00, 0x00}, {7, -8}, {{0, 0}, {0, 0}}}});
    const Bytes track2 = disc_fixture::read_file(discs().set.cue.parent_path() / "track02.bin");
    const size_t first_tone = size_t(disc_fixture::kTrack2PregapFrames) * 2352;
    auto sample = [&](size_t i) {
        return int16_t(uint16_t(track2[first_tone + 2 * i] | track2[first_tone + 2 * i + 1] << 8));
    };
    auto clamp16 = [](int32_t v) { return int16_t(std::clamp(v, -32768, 32767)); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_machine();
        set_cd_volume(c.ll, c.lr, c.rl, c.rr, c.apply);
        if (c.mute) answer(kMute);
        insert(probe);
        start_read(0, kModeDouble | kModeXa, kReadS);
        run(451584);
        ASSERT_EQ(cd_frame_count, 2352u);
        EXPECT_EQ(ring_frame(0), c.xa);

        // CD-DA goes through the same matrix.
        answer(kPause);
        insert(discs().set.cue);
        answer(kSetmode, {0x01});
        answer(kPlay, {0x02});
        run(451584);
        ASSERT_EQ(cd_frame_count, 588u);
        const uint8_t v[4] = {c.apply ? c.ll : uint8_t(0x80), c.apply ? c.lr : uint8_t(0), c.apply ? c.rl : uint8_t(0),
                              c.apply ? c.rr : uint8_t(0x80)};
        for (uint32_t i = 0; i < 588; ++i) {
            const int32_t l = c.mute ? 0 : sample(2 * i), r = c.mute ? 0 : sample(2 * i + 1);
            const std::pair<int16_t, int16_t> expected{clamp16((v[0] * l >> 7) + (v[2] * r >> 7)),
                                                       clamp16((v[1] * l >> 7) + (v[3] * r >> 7))};
            ASSERT_EQ(ring_frame(i), expected) << "frame " << i;
        }
    }
}

TEST_F(CdromStream, xa_sectors_the_filter_or_their_format_keep_out_are_neither_played_nor_delivered)
{
    struct Case {
        const char* what;
        uint8_t mode;
        Bytes filter; // Setfilter's parameters, or none
        uint32_t lba;
        uint32_t first_data_lba; // the first sector that raises INT1
        uint32_t frames;         // in the CD-audio ring by then
    } cases[] = {
        {"filter on, another channel", kModeDouble | kModeXa | kModeFilter, {0x01, 0x09}, kXaStereoLba,
         kXaDataAfterLba, 0},
        {"8-bit sound groups", kModeDouble | kModeXa, {}, kXaWideLba, kXaDataAfterLba, 0},
        {"filter on, its channel", kModeDouble | kModeXa | kModeFilter, {0x01, 0x01}, kXaStereoLba, kXaDataAfterLba,
         4 * 2352},
        {"ADPCM off: delivered as data", kModeDouble, {}, kXaStereoLba, kXaStereoLba, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_machine();
        insert(discs().xa);
        if (!c.filter.empty()) answer(kSetfilter, c.filter);
        start_read(c.lba, c.mode, kReadS);
        run(451584 + uint64_t(c.first_data_lba - c.lba) * 225792 - 1);
        EXPECT_EQ(irq_type(), 0);
        run(1);
        ASSERT_EQ(irq_type(), 1);
        EXPECT_EQ(cd_frame_count, c.frames);
        // The data sector itself: an XA sector delivered as data gives its
        // first 2,048 bytes after the sub-header.
        Bytes expected = xa_user_bytes(c.first_data_lba);
        if (c.first_data_lba < kXaDataAfterLba) {
            uint8_t raw[2352];
            make_xa_sector(raw, c.first_data_lba, 1, 0x01);
            expected.assign(raw + 24, raw + 24 + 2048);
        }
        expected.resize(2048);
        EXPECT_EQ(data_port(2048), expected);
    }
}

// Mute silences the output only: the drive still takes the XA sectors for
// the decoder, so the guest never gets them as data.
TEST_F(CdromStream, muted_xa_sectors_are_taken_as_silence_and_never_delivered)
{
    struct Case {
        const char* what;
        uint8_t mode;
        Bytes filter;    // Setfilter's parameters, or none
        uint32_t frames; // silent frames in the CD-audio ring by the first data sector
    } cases[] = {
        {"no filter", kModeDouble | kModeXa, {}, 4 * 2352 + 4 * 9408},
        {"filter on, the stereo channel", kModeDouble | kModeXa | kModeFilter, {0x01, 0x01}, 4 * 2352},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_machine();
        insert(discs().xa);
        EXPECT_EQ(answer(kMute), (Bytes{0x00}));
        if (!c.filter.empty()) answer(kSetfilter, c.filter);
        start_read(kXaStereoLba, c.mode, kReadS);
        run(451584 + uint64_t(kXaDataAfterLba - kXaStereoLba) * 225792 - 1);
        EXPECT_EQ(irq_type(), 0) << "no audio sector is delivered";
        run(1);
        ASSERT_EQ(irq_type(), 1);
        Bytes expected = xa_user_bytes(kXaDataAfterLba);
        expected.resize(2048);
        EXPECT_EQ(data_port(2048), expected);
        ASSERT_EQ(cd_frame_count, c.frames);
        uint32_t loud = 0;
        for (uint32_t i = 0; i < cd_frame_count; ++i) loud += ring_frame(i) != std::pair<int16_t, int16_t>(0, 0);
        EXPECT_EQ(loud, 0u);
    }
}

// A seek moves the head away from the sectors a read was taking: the read
// ends, no sector arrives during the seek, and the next read starts at the
// seek's target.
TEST_F(CdromStream, a_seek_ends_a_running_read_and_the_next_read_starts_at_its_target)
{
    insert(discs().set.cue);
    ASSERT_GT(discs().set.data_sectors, 40u);
    start_read(16, kModeDouble);
    run(451584);
    ASSERT_EQ(irq_type(), 1);
    ack();
    setloc(40);
    uint8_t type = 0;
    EXPECT_EQ(answer(kSeekL, {}, &type), (Bytes{0x40})) << "seeking, not reading";
    EXPECT_EQ(type, 3);
    run(1806336 + 5000); // the far seek and the interrupt's presentation
    EXPECT_EQ(irq_type(), 2) << "the seek's completion is the next interrupt";
    EXPECT_EQ(response(), (Bytes{0x00}));
    EXPECT_EQ(drive().reading, 0);
    ack();
    EXPECT_EQ(answer(kReadN), (Bytes{0x20}));
    run(451584);
    ASSERT_EQ(irq_type(), 1);
    const Bytes got = data_port(2048);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), iso_sector(40))) << "sector " << drive().last_sector_lba;
}

// A read sent before a seek, a pause or a stop has given its second answer
// takes the drive over: from its first answer on, every status (the late
// second answer's too) shows reading and the motor on, never seeking and
// reading at once, and its first sector is the Setloc target.
TEST_F(CdromStream, a_read_sent_before_the_second_answer_of_seek_pause_or_stop_shows_reading)
{
    for (uint8_t before : {kSeekL, kPause, kStop}) {
        SCOPED_TRACE(before == kSeekL ? "SeekL" : before == kPause ? "Pause" : "Stop");
        reset_machine();
        insert(discs().set.cue);
        answer(kGetStat);
        if (before == kSeekL) {
            answer(kSetmode, {kModeDouble});
            setloc(40);
        } else {
            start_read(16, kModeDouble);
            run_until_irq(1000000, 256);
            ack();
        }
        answer(before);
        if (before != kSeekL) setloc(40);
        EXPECT_EQ(answer(kReadN), (Bytes{0x22}));
        bool first = true;
        for (uint64_t passed = 0; passed < 4000000;) {
            passed += run_until_irq(4000000 - passed, 256);
            const uint8_t type = irq_type();
            if (type == 0) break;
            const Bytes r = response();
            ASSERT_FALSE(r.empty());
            EXPECT_EQ(r[0], 0x22) << "INT" << int(type) << " after " << passed << " cycles";
            if (type == 1 && first) {
                EXPECT_TRUE(std::equal(iso_sector(40), iso_sector(40) + 2048, data_port(2048).begin()));
                request_data(false);
                first = false;
            }
            ack();
        }
        EXPECT_FALSE(first) << "sectors came";
        EXPECT_EQ(answer(kGetStat), (Bytes{0x22}));
    }
}

// Pause leaves the head where the stream stopped: a ReadN or Play with no
// Setloc since goes on from there (a game resuming its movie or its music
// after a pause screen), and one after a new Setloc starts at its target.
TEST_F(CdromStream, a_read_or_play_after_pause_goes_on_from_the_head_unless_a_setloc_came_between)
{
    insert(discs().set.cue);
    ASSERT_GT(discs().set.data_sectors, 40u);
    auto pause = [] {
        EXPECT_EQ(answer(kPause).size(), 1u);
        run_until_irq(20000000, 4096);
        EXPECT_EQ(irq_type(), 2);
        response();
        ack();
    };
    auto next_sector = [this](uint32_t want) {
        run_until_irq(1000000, 256);
        ASSERT_EQ(irq_type(), 1);
        const Bytes got = data_port(2048);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), iso_sector(want)))
            << "want " << want << ", read " << drive().last_sector_lba;
        request_data(false);
        ack();
    };
    answer(kGetStat);
    start_read(16, kModeDouble);
    for (uint32_t lba : {16u, 17u, 18u}) next_sector(lba);
    pause();
    EXPECT_EQ(answer(kReadN), (Bytes{0x22}));
    next_sector(19);
    pause();
    setloc(30);
    answer(kReadN);
    next_sector(30);
    pause();

    // CD-DA: ten sectors of track 2, a pause, and Play without a track.
    const uint32_t start = discs().set.data_sectors + disc_fixture::kTrack2PregapFrames;
    answer(kSetmode, {0x01});
    answer(kPlay, {0x02});
    run(10 * 451584);
    ASSERT_EQ(cd_push_frames, 10u * 588);
    pause();
    EXPECT_EQ(answer(kPlay), (Bytes{0x82}));
    uint8_t abs[3];
    PS1::cd_lba_to_bcd_msf(start + 10, abs);
    EXPECT_EQ(answer(kGetlocP), (Bytes{0x02, 0x01, 0x00, 0x00, 0x10, abs[0], abs[1], abs[2]})) << "ten sectors in";
    run(451584);
    EXPECT_EQ(cd_push_frames, 11u * 588) << "playing again";
}

TEST_F(CdromStream, mod_disc_patches_reach_every_sector_before_delivery_and_decoding)
{
    const uint32_t track2 = discs().set.data_sectors + disc_fixture::kTrack2PregapFrames;
    struct Case {
        const char* what;
        fs::path image;
        uint8_t cmd;
        uint8_t mode;
        uint32_t lba;
        StubDiscPatch call;
    } cases[] = {
        {"raw data sector", discs().set.cue, kReadN, kModeDouble, 16, {16, 1, 2352}},
        {"cooked data sector", discs().set.iso, kReadN, kModeDouble, 16, {16, 0, 2048}},
        {"XA sector", discs().xa, kReadS, kModeDouble | kModeXa, kXaStereoLba, {kXaStereoLba, 1, 2352}},
        {"CD-DA sector", discs().set.cue, kPlay, 0x01, track2, {track2, 1, 2352}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_machine();
        g_stub.disc_patch = [](uint32_t, int raw, uint8_t* buffer, uint32_t) { buffer[raw ? 40 : 16] = 0xA5; };
        insert(c.image);
        if (c.cmd == kPlay) {
            answer(kSetmode, {c.mode});
            answer(kPlay, {0x02});
        } else {
            start_read(c.lba, c.mode, c.cmd);
        }
        run(451584);
        ASSERT_FALSE(g_stub.disc_patches.empty());
        EXPECT_EQ(g_stub.disc_patches.front(), c.call);
        if (c.cmd == kReadN) {
            EXPECT_EQ(data_port(17)[16], 0xA5);
        } else if (c.cmd == kReadS) {
            // Nibbles 5 and 0xA at the first sample: 5 << 4 and -6 << 4.
            EXPECT_EQ(ring_frame(0), (std::pair<int16_t, int16_t>{80, -96}));
        } else {
            EXPECT_EQ(uint16_t(cd_ring[20]) & 0xFF, 0xA5) << "byte 40 is frame 10's left low byte";
        }
    }
}

TEST_F(CdromStream, cd_da_reports_its_position_at_every_tenth_frame_of_a_second)
{
    insert(discs().set.cue);
    const uint32_t start = discs().set.data_sectors + disc_fixture::kTrack2PregapFrames;
    answer(kSetmode, {kModeReport | 0x01});
    EXPECT_EQ(answer(kPlay, {0x02}), (Bytes{0x82})) << "playing, motor on";
    std::vector<uint32_t> reported, expected;
    for (uint32_t k = 0; k < 160; ++k) {
        const uint32_t lba = start + k;
        if ((lba + 150) % 75 % 10 == 0) expected.push_back(lba);
        run(451584);
        if (irq_type() != 1) continue;
        const Bytes r = response();
        ack();
        ASSERT_EQ(r.size(), 8u);
        EXPECT_EQ(r[1], 0x02) << "track";
        EXPECT_EQ(r[2], 0x01) << "index";
        auto dec = [](uint8_t b) { return uint32_t(b >> 4) * 10 + (b & 15); };
        const uint32_t frames = dec(r[3]) * 4500 + dec(r[4] & 0x7F) * 75 + dec(r[5]);
        const bool relative = r[4] & 0x80;
        const uint32_t at = relative ? start + frames : frames - 150;
        EXPECT_EQ(relative, (at + 150) % 75 / 10 % 2 == 1) << "odd tens give the time within the track";
        reported.push_back(at);
    }
    EXPECT_EQ(reported, expected);
}

TEST_F(CdromStream, cd_da_stops_at_the_next_pregap_with_auto_pause_and_at_the_lead_out_without)
{
    const uint32_t track3 = discs().set.data_sectors + disc_fixture::kTrack2PregapFrames + discs().set.track2_frames;
    struct Case {
        const char* what;
        uint8_t mode;
        uint32_t sectors; // played before the data end
    } cases[] = {
        {"auto-pause", 0x03, 5},
        {"into the next audio track, then the lead-out", 0x01, 5 + disc_fixture::kTrack3Frames},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_machine();
        insert(discs().set.cue);
        answer(kSetmode, {c.mode});
        setloc(track3 - 5);
        answer(kPlay); // the track that holds the Setloc target
        for (uint32_t k = 1; k < c.sectors; ++k) {
            run(451584);
            ASSERT_EQ(irq_type(), 0) << "sector " << k;
            if (k == 6) {
                EXPECT_EQ(answer(kGetlocP)[0], 0x03) << "in track 3";
            }
        }
        run(451584);
        EXPECT_EQ(irq_type(), 4);
        EXPECT_EQ(response(), (Bytes{0x02})) << "no longer playing";
        EXPECT_EQ(cd_push_frames, uint64_t(c.sectors) * 588);
        ack();
        run(451584 * 4);
        EXPECT_EQ(cd_push_frames, uint64_t(c.sectors) * 588) << "stopped";
    }
}

TEST_F(CdromStream, cd_da_behind_by_more_than_16_sectors_drops_the_rest)
{
    insert(discs().set.cue);
    answer(kSetmode, {0x01});
    answer(kPlay, {0x02});
    cdrom_advance(20 * 451584);
    EXPECT_EQ(cd_push_frames, 16u * 588);
    cdrom_advance(451583);
    EXPECT_EQ(cd_push_frames, 16u * 588) << "the backlog is gone";
    cdrom_advance(1);
    EXPECT_EQ(cd_push_frames, 17u * 588);
}

TEST_F(CdromStream, an_accelerated_stream_holds_a_sector_for_a_slow_consumer_at_most_a_normal_period)
{
    insert(discs().set.cue);
    g_disc_speed_divisor = 4;
    start_read(16, kModeDouble);
    run(112896);
    ASSERT_EQ(irq_type(), 1); // not acknowledged
    run(225792 + 56448 - 1);
    EXPECT_EQ(drive().int1_pended, 0u) << "held back";
    run(56448);
    EXPECT_EQ(drive().int1_pended, 1u) << "but not longer than a normal period";
    EXPECT_GT(drive().accel_consumer_waits, 0u);
}

TEST_F(CdromStream, a_warm_route_streams_its_sequence_at_its_own_budget)
{
    s_warm_routes[0].arm_lba = 100;
    s_warm_routes[0].lbas[0] = 200;
    s_warm_routes[0].lbas[1] = 300;
    s_warm_routes[0].lba_count = 2;
    s_warm_routes[0].instant_max_per_frame = 64;
    s_warm_routes_count = 1;
    struct Case {
        const char* what;
        std::vector<uint32_t> setlocs;
        uint64_t first; // to the first sector of the read that follows
    } cases[] = {
        {"armed, then the route's first target", {100, 200}, 564480 / 64},
        {"the route followed to its second target", {100, 200, 300}, 564480 / 64},
        {"a target off the route drops it", {100, 200, 999}, 451584},
        {"without the arming Setloc", {200}, 451584},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CdWarmRoute route = s_warm_routes[0];
        reset_machine();
        s_warm_routes[0] = route;
        s_warm_routes_count = 1;
        s_warm_route_configured = 1;
        s_warm_route_enabled = 1;
        insert(discs().big_iso);
        answer(kSetmode, {kModeDouble});
        for (uint32_t lba : c.setlocs) setloc(lba);
        answer(kReadN);
        run(c.first - 1);
        EXPECT_EQ(irq_type(), 0);
        run(1);
        EXPECT_EQ(irq_type(), 1);
    }
}

TEST_F(CdromStream, getloc_reports_the_last_sector_header_and_the_head_with_sbi_replacements_kept_out)
{
    insert(discs().set.cue);
    start_read(16, kModeDouble);
    run(451584);
    ack();
    EXPECT_EQ(answer(kGetlocL), (Bytes{0x00, 0x02, 0x16, 0x02, 0x01, 0x00, 0x08, 0x00})) << "sector 16's header";
    EXPECT_EQ(answer(kGetlocP), (Bytes{0x01, 0x01, 0x00, 0x00, 0x17, 0x00, 0x02, 0x17})) << "the head at 17";

    // LBAs 20 and 21 carry .sbi replacements: the drive keeps reporting the
    // last record with a good CRC.
    reset_machine();
    insert(discs().set.cue);
    subq_replacements_active = 1;
    start_read(18, kModeDouble);
    const Bytes at19{0x01, 0x01, 0x00, 0x00, 0x19, 0x00, 0x02, 0x19};
    const Bytes at22{0x01, 0x01, 0x00, 0x00, 0x22, 0x00, 0x02, 0x22};
    run(451584); // sector 18
    ack();
    for (const Bytes& want : {at19, at19, at22}) { // the head at 20, 21, 22
        run(225792);
        ack();
        EXPECT_EQ(answer(kGetlocP), want);
    }
}

// Where the head stands once nothing streams: GetlocP answers the position
// CD audio was paused at (a game stores it to resume the music later) and
// the target of a seek, with the track that holds it.
TEST_F(CdromStream, getloc_p_of_an_idle_drive_reports_where_audio_or_a_seek_left_the_head)
{
    const uint32_t track2 = discs().set.data_sectors + disc_fixture::kTrack2PregapFrames;
    const uint32_t track3 = track2 + discs().set.track2_frames;
    auto bcd = [](uint32_t v) { return uint8_t(v / 10 * 16 + v % 10); };
    auto position = [&](uint8_t track, uint32_t lba, uint32_t start) {
        const uint32_t rel = lba - start, abs = lba + 150;
        return Bytes{track, 0x01, bcd(rel / 4500), bcd(rel / 75 % 60), bcd(rel % 75),
                     bcd(abs / 4500), bcd(abs / 75 % 60), bcd(abs % 75)};
    };
    auto finish_second_answer = [&] {
        ASSERT_LT(run_until_irq(40000000, 1000), 40000000u);
        EXPECT_EQ(irq_type(), 2);
        response();
        ack();
    };

    insert(discs().set.cue);
    answer(kPlay, {0x02});
    run(7 * 451584 + 1000); // seven sectors played
    const Bytes playing = answer(kGetlocP);
    EXPECT_EQ(playing, position(0x02, track2 + 7, track2)) << "while playing";
    answer(kPause);
    finish_second_answer();
    EXPECT_EQ(answer(kGetlocP), playing) << "paused where it played";

    // A seek moves the head into track 3.
    setloc(track3 + 4);
    answer(kSeekL);
    finish_second_answer();
    EXPECT_EQ(answer(kGetlocP), position(0x03, track3 + 4, track3)) << "at the seek's target";

    // A paused data read still reports its last sector.
    start_read(16, kModeDouble);
    run(451584);
    ack();
    answer(kPause);
    finish_second_answer();
    EXPECT_EQ(answer(kGetlocP), position(0x01, 16, 0)) << "the last sector read";
}

} // namespace
