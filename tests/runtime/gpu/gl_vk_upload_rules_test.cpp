// Rules both hardware backends share, without a graphics card: the upload
// queue (merging, dropping, replacing, clamping, collapsing while not ready)
// at each backend's capacity, the two RGBA8 conversions, and the staging an
// upload takes.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/gpu/gl_backend.h"
#include "runtime/gpu/vk_backend.h"
#include "runtime/gpu/gpu_front.h"
#include "tests/support/mini_host.h"

namespace {

struct Step {
    int x1, y1, x2, y2;
};

struct QueueCase {
    const char* what;
    std::vector<Step> adds;
    std::vector<Step> expect; // the queue afterwards, in order
};

const QueueCase kQueueCases[] = {
    {"touching rows merge", {{0, 0, 9, 9}, {10, 0, 19, 9}}, {{0, 0, 19, 9}}},
    {"a gap between rows keeps two", {{0, 0, 9, 9}, {0, 11, 9, 19}}, {{0, 0, 9, 9}, {0, 11, 9, 19}}},
    {"touching columns merge", {{0, 0, 9, 9}, {0, 10, 9, 19}}, {{0, 0, 9, 19}}},
    {"a rectangle inside an entry is dropped", {{0, 0, 99, 99}, {10, 10, 20, 20}}, {{0, 0, 99, 99}}},
    {"an entry inside a new rectangle is replaced", {{10, 10, 20, 20}, {5, 0, 50, 60}}, {{5, 0, 50, 60}}},
    {"empty rectangles are ignored", {{10, 0, 9, 5}, {0, 7, 5, 6}}, {}},
    {"edges are clamped to VRAM on every side", {{-5, -3, 2000, 600}}, {{0, 0, 1023, 511}}},
};

template <typename Entry, int N>
std::vector<Step> run_queue(const std::vector<Step>& adds)
{
    Entry rects[N] = {};
    int n = 0;
    for (const Step& a : adds) hw::queue_add(rects, n, a.x1, a.y1, a.x2, a.y2, false, +[] {});
    std::vector<Step> out;
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(rects[i].flag, 1);
        out.push_back({rects[i].x1, rects[i].y1, rects[i].x2, rects[i].y2});
    }
    return out;
}

bool operator==(const Step& a, const Step& b) { return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2; }

TEST(HwUploadQueue, both_backends_merge_drop_replace_and_clamp_alike)
{
    for (const QueueCase& c : kQueueCases) {
        EXPECT_EQ((run_queue<gl::UpRect, gl::kUpRects>(c.adds)), c.expect) << "opengl: " << c.what;
        EXPECT_EQ((run_queue<vk::UpRect, vk::kUpRects>(c.adds)), c.expect) << "vulkan: " << c.what;
    }
}

// N distinct rectangles fill the queue; one more while the backend is not
// ready collapses everything into one bounding rectangle.
template <typename Entry, int N>
void expect_collapse_after(int capacity)
{
    ASSERT_EQ(N, capacity);
    Entry rects[N] = {};
    int n = 0;
    for (int i = 0; i < N; ++i) hw::queue_add(rects, n, 4 * i, 2 * i, 4 * i + 1, 2 * i, false, +[] {});
    ASSERT_EQ(n, N);
    hw::queue_add(rects, n, 900, 400, 901, 401, false, +[] {});
    ASSERT_EQ(n, 1);
    EXPECT_EQ(rects[0].x1, 0);
    EXPECT_EQ(rects[0].y1, 0);
    EXPECT_EQ(rects[0].x2, 901);
    EXPECT_EQ(rects[0].y2, 401);
}

TEST(HwUploadQueue, the_17th_or_65th_distinct_rectangle_while_not_ready_collapses_the_queue)
{
    expect_collapse_after<gl::UpRect, gl::kUpRects>(16);
    expect_collapse_after<vk::UpRect, vk::kUpRects>(64);
}

int g_flushes = 0;
vk::UpRect g_full[vk::kUpRects];
int g_full_n = 0;

TEST(HwUploadQueue, a_full_queue_of_a_ready_backend_is_flushed_first_and_kept_whole_when_the_flush_keeps_it)
{
    // A flush that empties the queue: the new rectangle starts a fresh one.
    g_flushes = 0;
    g_full_n = 0;
    for (int i = 0; i < vk::kUpRects; ++i)
        hw::queue_add(g_full, g_full_n, 4 * i, 0, 4 * i + 1, 0, true, +[] { ++g_flushes; g_full_n = 0; });
    hw::queue_add(g_full, g_full_n, 500, 300, 501, 301, true, +[] { ++g_flushes; g_full_n = 0; });
    EXPECT_EQ(g_flushes, 1);
    ASSERT_EQ(g_full_n, 1);
    EXPECT_EQ(g_full[0].x1, 500);
    // A flush that could not upload keeps its rectangles: nothing is lost,
    // they collapse with the new one.
    g_full_n = 0;
    for (int i = 0; i < vk::kUpRects; ++i) hw::queue_add(g_full, g_full_n, 4 * i, 0, 4 * i + 1, 0, true, +[] {});
    hw::queue_add(g_full, g_full_n, 500, 300, 501, 301, true, +[] { ++g_flushes; });
    EXPECT_EQ(g_flushes, 2);
    ASSERT_EQ(g_full_n, 1);
    EXPECT_EQ(g_full[0].x1, 0);
    EXPECT_EQ(g_full[0].x2, 501);
    EXPECT_EQ(g_full[0].y2, 301);
}

TEST(HwConversion, both_formulas_move_five_bit_channels_to_the_top_and_bit_15_to_alpha)
{
    struct Case {
        uint16_t pixel;
        uint32_t rgba; // bytes R, G, B, A as a little-endian word
    };
    const Case cases[] = {
        {0x801F, 0xFF0000F8u}, // red 0xF8, alpha 0xFF
        {0x001F, 0x000000F8u}, // no bit 15: alpha 0
        {0x03E0, 0x0000F800u},
        {0x7C00, 0x00F80000u},
        {0xFFFF, 0xFFF8F8F8u},
        {0x0421, 0x00080808u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hw::rgba_gl(c.pixel), c.rgba) << std::hex << c.pixel;
        EXPECT_EQ(hw::rgba_vk(c.pixel), c.rgba) << std::hex << c.pixel;
    }
    // Every pixel value, through the row converters (eight per step, then
    // the tail), agrees between the formulas.
    std::vector<uint16_t> all(65536 + 5);
    for (size_t i = 0; i < all.size(); ++i) all[i] = uint16_t(i);
    std::vector<uint32_t> a(all.size()), b(all.size());
    hw::convert_row_gl(all.data(), a.data(), int(all.size()));
    hw::convert_row_vk(all.data(), b.data(), int(all.size()));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a[65536 + 4], hw::rgba_gl(4));
}

TEST(HwStaging, each_rectangle_takes_its_pixels_rounded_up_to_even)
{
    const vk::UpRect two[2] = {{1, 0, 0, 2, 0}, {1, 10, 5, 12, 5}}; // two 3 x 1 rectangles
    size_t offsets[2];
    EXPECT_EQ(hw::staging_pixels(two, 2, offsets), 8u);
    EXPECT_EQ(offsets[0], 0u);
    EXPECT_EQ(offsets[1], 4u) << "the second starts 4-byte aligned in the raw buffer";
    const vk::UpRect whole[1] = {{1, 0, 0, 1023, 511}};
    EXPECT_EQ(hw::staging_pixels(whole, 1, nullptr), size_t(1024) * 512);
}

} // namespace

namespace {

TEST(RendererChoice, the_three_renderer_names_select_their_backend_and_others_change_nothing)
{
    const struct {
        const char* name;
        int result;
        const GPUBackend* backend;
    } cases[] = {
        {"opengl", 1, &GL_BACKEND}, {"vulkan", 1, &VK_BACKEND}, {"software", 1, &SW_BACKEND},
        {"metal", 0, &SW_BACKEND},  {"OpenGL", 0, &SW_BACKEND}, {"", 0, &SW_BACKEND},
    };
    for (const auto& c : cases) {
        g_b = &SW_BACKEND;
        EXPECT_EQ(gpu_select_renderer(c.name), c.result) << c.name;
        EXPECT_EQ(g_b, c.backend) << c.name;
        EXPECT_STREQ(g_b->name, c.backend->name);
    }
    EXPECT_EQ(gpu_select_renderer(nullptr), 0);
    g_b = &SW_BACKEND;
}

} // namespace

namespace {

// A hardware backend whose card never comes up, asked for internal scale 3.
hw::Hazards g_no_card_hazards{};
bool no(void) { return false; }
void nothing(void) {}
void no_rect(int, int, int, int) {}
void no_scale(int) {}
int no_card_scale(void) { return 3; }
const char* no_card_why(void) { return "no device here"; }
constinit const hw::HwOps kNoCard = {
    &g_no_card_hazards, no, no, no_rect, no, nothing, nothing, no,
    [](const hw::FlatVertex*, int, const hw::FlatKey&) {}, [](const hw::TexVertex*, int, const hw::TexKey&) {},
    no_rect, no_scale, no_card_scale, [](int, int, int, int, uint32_t*, uint8_t*) {}, [] { return 0; },
    [](int, uint32_t*, int*, int*) { return false; }, no_card_why, nothing,
    [](int, int, int, int, int, int) {}};
constinit const GPUBackend kNoCardTable =
    hw::backend_table<kNoCard>("nocard", nullptr, nullptr, nullptr, nullptr, nullptr);

TEST(RendererChoice, a_hardware_backend_that_cannot_start_hands_over_to_the_software_renderer_and_says_why)
{
    mini_host_reset();
    g_b = &kNoCardTable;
    sw_renderer_set_scale(1);
    // A reset keeps VRAM: what the game drew before it stays on screen.
    for (int i = 0; i < 8; ++i) gpu_vram()[(4 + i) * kVramWidth + 2 + i] = uint16_t(0x7C1F - i);
    ::testing::internal::CaptureStdout();
    gpu_write_gp1(0x00000000u); // the reset brings the card up, or fails to
    const std::string said = ::testing::internal::GetCapturedStdout();
    const bool handed_over = g_b == &SW_BACKEND;
    EXPECT_TRUE(handed_over);
    g_b = &SW_BACKEND;
    EXPECT_NE(said.find("nocard"), std::string::npos) << said;
    EXPECT_NE(said.find("no device here"), std::string::npos) << said;
    EXPECT_NE(said.find("software"), std::string::npos) << said;
    EXPECT_EQ(sw_renderer_scale(), 3) << "the software renderer draws at the scale asked of the card";
    std::vector<uint32_t> hires(16 * 3 * 16 * 3), one(16 * 16);
    ASSERT_EQ(g_b->render_display_hires(hires.data(), 16 * 3 * 4, 0, 0, 16, 16), 16 * 16 * 9);
    ASSERT_EQ(g_b->render_display(one.data(), 16 * 4, 0, 0, 16, 16), 16 * 16);
    int bad = 0;
    for (int j = 0; j < 48; ++j)
        for (int i = 0; i < 48; ++i) bad += hires[size_t(j) * 48 + i] != one[size_t(j / 3) * 16 + i / 3];
    EXPECT_EQ(bad, 0) << "the hi-res picture starts from VRAM";
    // It draws from then on: native-wide surfaces and the hi-res read-out
    // exist as the software renderer has them.
    sw_wide_configure(416, 48);
    EXPECT_NE(g_b->wide_set_target(0), nullptr);
    sw_wide_configure(0, 0);
    sw_renderer_set_scale(1);
}

} // namespace
