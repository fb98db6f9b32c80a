// The hardware backends against the machine's VRAM: uploads read back equal
// to VRAM with the stencil carrying the mask bit (at scale 1 and 2), batched
// primitives agreeing with the software rasteriser (mask check, the four
// blend modes, textures), the native-wide second draw, the re-upload after a
// state load, and a run of GP0 commands through the front end.
#include <epoxy/egl.h>

#include "tests/runtime/gpu/gl_vk_fixture.h"
#include "tests/support/resource_counts.h"

namespace hwtest {

namespace {

const HwTarget* const kTargets[] = {&kGlTarget, &kVkTarget};

TEST_P(HwBackend, uploads_read_back_equal_to_vram_with_the_mask_bit_in_the_stencil)
{
    for (int scale : {1, 2}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        g_b->set_scale(scale);
        ASSERT_EQ(t().scale(), scale);
        // The whole VRAM as a state load hands it over, then small uploads
        // and single pixels on top (some merging, some not).
        const std::vector<uint16_t> all = noise(size_t(kVramWidth) * kVramHeight, 7 + scale);
        g_b->vram_transfer_in(0, 0, kVramWidth, kVramHeight, all.data());
        upload(100, 50, 16, 4, noise(64, 1));
        upload(116, 50, 16, 4, noise(64, 2));
        upload(1020, 10, 8, 2, noise(16, 3)); // wraps to columns 0-3
        g_b->vram_write(500, 300, 0x801F);
        g_b->vram_write(501, 300, 0x001F);
        std::string first;
        EXPECT_EQ(mismatches(0, 0, kVramWidth, kVramHeight, 0, &first), 0) << first;
        // The presenter's hi-res read-out: each VRAM pixel as a scale x
        // scale block of 0xAARRGGBB, expanded as the 1x read-out expands it.
        std::vector<uint32_t> hires(size_t(16 * scale) * 8 * scale), one(16 * 8);
        ASSERT_EQ(g_b->render_display_hires(hires.data(), 16 * scale * 4, 496, 296, 16, 8), 16 * 8 * scale * scale);
        ASSERT_EQ(g_b->render_display(one.data(), 16 * 4, 496, 296, 16, 8), 16 * 8);
        for (int j = 0; j < 8 * scale; ++j)
            for (int i = 0; i < 16 * scale; ++i)
                ASSERT_EQ(hires[size_t(j) * 16 * scale + i], one[size_t(j / scale) * 16 + i / scale]) << i << "," << j;
    }
}

TEST_P(HwBackend, a_mask_checked_flat_batch_leaves_masked_pixels_alone)
{
    std::vector<uint16_t> stripes(64 * 16);
    for (size_t i = 0; i < stripes.size(); ++i) stripes[i] = (i % 64) < 32 ? 0x8000 | 0x0010 : 0x0200;
    upload(0, 0, 64, 16, stripes);
    gp0(0xE6000002u); // check the mask bit, do not set it
    gp0({0x60000000u | 0x0000F8u, vertex(0, 0), (16u << 16) | 64u});
    gp0(0xE6000000u);
    std::string first;
    EXPECT_EQ(mismatches(0, 0, 64, 16, 0, &first), 0) << first;
    EXPECT_EQ(gpu_vram()[5], 0x8010) << "masked pixels keep their colour and mask bit";
    EXPECT_EQ(gpu_vram()[40], 0x001F) << "unmasked pixels take the rectangle";
}

TEST_P(HwBackend, the_four_blend_modes_of_a_flat_batch_agree_with_the_software_backend)
{
    // A background with every 5-bit level, then one semi-transparent
    // rectangle per mode (the mode comes from the texture page).
    std::vector<uint16_t> ramp(64 * 8);
    for (size_t i = 0; i < ramp.size(); ++i) {
        const int c = int(i % 32);
        ramp[i] = uint16_t(c | (31 - c) << 5 | ((c * 7) & 31) << 10);
    }
    const uint32_t colours[4] = {0x80F040u, 0x102080u, 0x40F818u, 0xF8F8F8u};
    for (int mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        const int y = mode * 16;
        upload(0, y, 64, 8, ramp);
        gp0(0xE1000000u | uint32_t(mode) << 5);
        gp0({0x62000000u | colours[mode], vertex(0, y), (8u << 16) | 64u});
        std::string first;
        EXPECT_EQ(mismatches(0, y, 64, 8, 1, &first), 0) << first;
    }
}

TEST_P(HwBackend, textured_primitives_agree_with_the_software_backend)
{
    // A 4-bit texture with its CLUT (one entry transparent, one flagged
    // semi-transparent), a 15-bit texture, then sprites and triangles drawn
    // opaque, semi-transparent, modulated and with the mask bit set.
    std::vector<uint16_t> clut(16);
    for (int i = 0; i < 16; ++i) clut[i] = uint16_t(i * 2 | (31 - i) << 5 | (i * 3 & 31) << 10);
    clut[0] = 0;          // transparent
    clut[5] |= 0x8000;    // semi-transparent
    upload(0, 480, 16, 1, clut);
    std::vector<uint16_t> indices(16 * 32); // 64 x 32 texels, 4 per halfword
    for (size_t i = 0; i < indices.size(); ++i) indices[i] = uint16_t(0x3210 + 0x1111 * (i % 4) + i / 16);
    upload(512, 0, 16, 32, indices);
    std::vector<uint16_t> direct = noise(32 * 32, 11);
    upload(640, 0, 32, 32, direct);
    std::vector<uint16_t> bg = noise(128 * 64, 12);
    for (uint16_t& p : bg) p &= 0x7FFF;
    upload(0, 0, 128, 64, bg);

    const uint32_t page4 = 8;                      // x 512, 4-bit
    const uint32_t page15 = 10 | 2u << 7;          // x 640, 15-bit
    const uint32_t clut_word = (480u << 6) | 0u;
    struct Case {
        const char* what;
        uint32_t e1;     // draw mode (texture page, blend mode)
        uint32_t e6;     // mask bits
        uint32_t opcode; // with colour
    };
    const Case cases[] = {
        {"raw opaque sprite", 0xE1000000u | page4, 0xE6000000u, 0x65808080u},
        {"modulated sprite", 0xE1000000u | page4, 0xE6000000u, 0x64406020u},
        {"semi mode 0 sprite", 0xE1000000u | page4, 0xE6000000u, 0x66808080u},
        {"semi mode 1 sprite", 0xE1000000u | page4 | 1u << 5, 0xE6000000u, 0x66808080u},
        {"semi mode 2 sprite, mask set", 0xE1000000u | page4 | 2u << 5, 0xE6000001u, 0x66808080u},
        {"semi mode 3 sprite, mask checked", 0xE1000000u | page4 | 3u << 5, 0xE6000002u, 0x66808080u},
        {"15-bit sprite", 0xE1000000u | page15, 0xE6000000u, 0x65808080u},
    };
    int y = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gp0(c.e1);
        gp0(c.e6);
        gp0({c.opcode, vertex(8, y), clut_word | 0u, (8u << 16) | 32u});
        std::string first;
        EXPECT_EQ(mismatches(0, y, 64, 8, 0, &first), 0) << first;
        y += 8;
    }
    gp0(0xE6000000u);
    // Textured quads (two triangles each) over the 15-bit and 4-bit pages.
    gp0(0xE1000000u | page15);
    gp0({0x2D808080u, vertex(70, 0), 0x00000000u, vertex(102, 0), (page15 << 16) | 0x0020u, vertex(70, 32),
         0x2000u, vertex(102, 32), 0x2020u});
    gp0({0x2E808080u, vertex(70, 32), clut_word << 16, vertex(102, 32), (page4 << 16) | 0x0020u,
         vertex(70, 60), 0x1C00u, vertex(102, 60), 0x1C20u});
    std::string first;
    EXPECT_EQ(mismatches(64, 0, 64, 64, 0, &first), 0) << first;
}

// A sprite waits in its batch for texels the machine drew itself; a CPU
// upload then overwrites them (its stream reaches VRAM before the backend
// hears of it). The card draws the sprite with the texels it was queued
// with, as the software backend did.
TEST_P(HwBackend, a_waiting_sprite_keeps_drawn_texels_that_an_upload_then_overwrites)
{
    const uint32_t page15 = 10 | 2u << 7; // x 640, 15-bit
    for (int scale : {1, 2}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        g_b->set_scale(scale);
        gp0({0x60000000u | 0x0000F8u, vertex(640, 0), (16u << 16) | 16u}); // red into the page
        gp0(0xE1000000u | page15);
        gp0({0x65808080u, vertex(0, 0), 0u, (16u << 16) | 16u}); // a raw sprite of it
        upload(640, 0, 16, 16, std::vector<uint16_t>(256, 0x7C00)); // blue over the page
        gp0({0x65808080u, vertex(16, 0), 0u, (16u << 16) | 16u}); // the same sprite again
        EXPECT_EQ(gpu_vram()[0], 0x001F);
        EXPECT_EQ(gpu_vram()[16], 0x7C00);
        std::string first;
        EXPECT_EQ(mismatches(0, 0, 32, 16, 0, &first), 0) << first;
    }
}

TEST_P(HwBackend, a_state_load_reupload_restores_a_scribbled_card)
{
    upload(0, 0, 64, 64, noise(64 * 64, 5));
    ASSERT_EQ(mismatches(0, 0, 64, 64), 0);
    t().scribble(10, 10, 30, 30, 0x7C00);
    ASSERT_GT(mismatches(0, 0, 64, 64), 0) << "the card was drawn on behind VRAM's back";
    gpu_hw_reupload_after_load();
    EXPECT_EQ(t().queued(), 0);
    EXPECT_EQ(mismatches(0, 0, kVramWidth, kVramHeight), 0);
}

// While another backend drew, the card kept its old image; choosing this
// backend again brings it level with VRAM, and a batch left waiting does
// not land over what was drawn since.
TEST_P(HwBackend, choosing_the_backend_again_after_another_drew_brings_the_card_level_with_vram)
{
    upload(0, 0, 64, 64, noise(64 * 64, 31));
    gp0({0x60000000u | 0x0000F8u, vertex(8, 8), (16u << 16) | 16u}); // waits in its batch
    for (const char* other : {"software", t().name == std::string("opengl") ? "vulkan" : "opengl"}) {
        SCOPED_TRACE(other);
        ASSERT_EQ(gpu_select_renderer(other), 1);
        upload(0, 0, 64, 64, noise(64 * 64, 32));
        gp0({0x60000000u | 0xF80000u, vertex(20, 20), (16u << 16) | 16u});
        ASSERT_EQ(gpu_select_renderer(t().name), 1);
        std::string first;
        EXPECT_EQ(mismatches(0, 0, 64, 64, 0, &first), 0) << first;
    }
}

// Renderer switches, GPU resets, scale changes and read-backs many times
// over, as a user trying settings over a long game does: what each
// synchronisation of the card used is given back, so neither memory nor
// descriptors grow with the rounds.
TEST_P(HwBackend, switching_resetting_rescaling_and_reading_back_many_times_keeps_memory_level)
{
    std::vector<uint32_t> rgba(32 * 32); // 16 x 16 at scale 2
    std::vector<uint8_t> stencil(32 * 32);
    auto round = [&](int i) {
        ASSERT_EQ(gpu_select_renderer("software"), 1);
        gp0({0x60000000u | uint32_t(i & 0xFF), vertex(i % 64, 0), (8u << 16) | 8u});
        ASSERT_EQ(gpu_select_renderer(t().name), 1);
        gpu_write_gp1(0x00000000u);
        g_b->set_scale(1 + i % 2);
        ASSERT_EQ(t().scale(), 1 + i % 2);
        for (int k = 0; k < 8; ++k) {
            t().scribble(k, k, 16, 16, uint16_t(i + k));
            t().read(0, 0, 16, 16, rgba.data(), stencil.data());
        }
    };
    // The driver's own caches fill over the first rounds.
    for (int i = 0; i < 20; ++i) round(i);
    const int fds = resource_test::open_fds();
    const long threads = resource_test::threads();
    const long rss = resource_test::rss_kib();
    for (int i = 20; i < 60; ++i) round(i);
    EXPECT_EQ(resource_test::open_fds(), fds);
    EXPECT_LE(resource_test::threads(), threads);
    EXPECT_LT(resource_test::rss_kib() - rss, 16 * 1024) << "KiB grown over 40 rounds";
}

TEST_P(HwBackend, a_24_bit_display_320_wide_marks_a_band_480_halfwords_wide)
{
    gpu_write_gp1(0x05000000u | (20u << 10) | 64u);       // display at (64, 20)
    gpu_write_gp1(0x08000000u | 0x10u | 0x01u);            // 320 wide, 24-bit
    gpu_write_gp1(0x06000000u | (3168u << 12) | 608u);
    gpu_write_gp1(0x07000000u | (256u << 10) | 16u);
    hw::Rect band{};
    t().mark_band(&band);
    EXPECT_EQ(band.x1, 64);
    EXPECT_EQ(band.x2 - band.x1 + 1, 480);
    EXPECT_EQ(band.y1, 20);
    EXPECT_EQ(band.y2 - band.y1 + 1, gpu_display_height());
}

TEST_P(HwBackend, batches_outside_the_4_3_part_are_drawn_again_into_the_native_wide_surface)
{
    g_b->wide_configure(320 + 2 * 48, 48);
    g_b->wide_set_target(0);
    // Inside the 4:3 part: VRAM gets it (the wide surface only where the
    // backend mirrors every batch). Reaching past the left edge of the
    // frame: the wide surface gets it too, shifted by the margin.
    // (The mask-bit change between them puts them in two batches.)
    gp0({0x60000000u | 0x0000F8u, vertex(100, 100), (10u << 16) | 10u});
    gp0(0xE6000001u);
    gp0({0x60000000u | 0xF80000u, vertex(-20, 200), (10u << 16) | 40u});
    g_b->wide_disable_target();
    std::vector<uint32_t> wide;
    int w = 0, h = 0;
    ASSERT_TRUE(t().read_wide(0, wide, &w, &h));
    ASSERT_EQ(w, 416);
    ASSERT_EQ(h, 512);
    auto at = [&](int x, int y) { return wide[size_t(y) * w + x] & 0xFFFFFF; };
    EXPECT_EQ(at(48 + 105, 105), t().wide_skips_inside_frame ? 0u : 0x0000F8u);
    EXPECT_EQ(at(48 - 20, 205), 0xF80000u) << "surface x = VRAM x + margin - base";
    EXPECT_EQ(at(48 + 19, 205), 0xF80000u);
    EXPECT_EQ(at(48 + 20, 205), 0u);
    EXPECT_EQ(at(48 - 21, 205), 0u);
    // The presenter's read-outs of the surface.
    std::vector<uint32_t> row(416);
    EXPECT_EQ(g_b->render_wide_display(row.data(), 416 * 4, 0, 205, 1), 416);
    EXPECT_EQ(row[48 - 20], 0xFF0000FFu);
    EXPECT_EQ(g_b->render_wide_display(row.data(), 416 * 4, 64, 205, 1), 0) << "no surface for that base";
    uint32_t dims[2] = {7, 7};
    EXPECT_EQ(g_b->wide_dump_full(row.data(), 416, &dims[0], &dims[1], 0), 0) << "too small a buffer";
    EXPECT_EQ(dims[0], 7u);
}

TEST_P(HwBackend, a_run_of_gp0_commands_with_a_state_save_and_load_keeps_card_and_vram_together)
{
    g_b->set_scale(2);
    upload(0, 0, 256, 64, noise(256 * 64, 21));
    gp0({0x02102030u, vertex(300, 10), (40u << 16) | 64u});                     // fill
    gp0({0x80000000u, vertex(0, 0), vertex(400, 100), (32u << 16) | 48u});      // copy
    gp0({0x20FF8040u, vertex(10, 100), vertex(90, 110), vertex(40, 180)});      // flat triangle
    gp0({0x30FF0000u, vertex(100, 100), 0x0000FF00u, vertex(180, 120), 0x000000FFu, vertex(120, 190)});
    gp0({0x40FFFFFFu, vertex(0, 200), vertex(200, 260)});                       // line
    gp0({0x2A402010u, vertex(200, 200), vertex(260, 200), vertex(200, 250), vertex(260, 250)});
    std::vector<uint8_t> record(288);
    gpu_snapshot_write(record.data());
    std::vector<uint16_t> saved(size_t(kVramWidth) * kVramHeight);
    g_b->vram_transfer_out(0, 0, kVramWidth, kVramHeight, saved.data());
    // Draw on, then load the state back as the state file does.
    gp0({0x02FFFFFFu, vertex(0, 0), (512u << 16) | 1024u});
    gp0({0x60FF00FFu, vertex(50, 50), (300u << 16) | 300u});
    ASSERT_EQ(gpu_snapshot_read(record.data(), uint32_t(record.size())), 1);
    g_b->vram_transfer_in(0, 0, kVramWidth, kVramHeight, saved.data());
    gpu_hw_reupload_after_load();
    EXPECT_EQ(std::memcmp(gpu_vram(), saved.data(), sizeof(uint16_t) * kVramWidth * kVramHeight), 0);
    std::string first;
    EXPECT_EQ(mismatches(0, 0, kVramWidth, kVramHeight, 0, &first), 0) << first;
    // Drawing goes on after the load, on card and VRAM alike.
    gp0({0x60F8F8F8u, vertex(600, 300), (20u << 16) | 20u});
    EXPECT_EQ(mismatches(600, 300, 20, 20), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, HwBackend, ::testing::ValuesIn(kTargets), target_name);

// ---- OpenGL only: the backdrop stretch of the native-wide draw ----

class GlWide : public HwBackend {};

TEST_P(GlWide, a_textured_backdrop_is_stretched_about_the_frame_centre_to_the_full_surface)
{
    std::vector<uint16_t> texels(256 * 16, 0x03E0); // a 15-bit page row of green
    upload(640, 0, 256, 16, texels);
    g_b->wide_configure(320 + 2 * 48, 48);
    g_b->wide_set_target(0);
    // A raw sprite over the whole frame, batched as the widescreen
    // classifier marks a backdrop (gate 1).
    hw::TexVertex proto{};
    proto.r = proto.g = proto.b = 16;
    proto.raw = 1;
    proto.q = 1;
    proto.page_x = 640;
    proto.depth = 2;
    proto.lim[2] = proto.lim[3] = 255;
    hw::TexVertex v[6];
    hw::quad(v, proto, 0, 10, 320, 14);
    for (hw::TexVertex& t : v) {
        t.uq = t.x;
        t.vq = t.y - 10;
    }
    gl::flush_cpu_upload(); // the texels reach the card first
    gl::push_tex(v, 6, hw::TexKey{-2, 0, 0, 0, 0, 1});
    g_b->wide_disable_target();
    std::vector<uint32_t> wide;
    int w = 0, h = 0;
    ASSERT_TRUE(t().read_wide(0, wide, &w, &h));
    // Factor 416 / 320 = 1.3 about x = 160: VRAM 0 lands on surface 0 and
    // VRAM 320 on surface 416, so the row is green from edge to edge.
    int green = 0;
    for (int x = 0; x < w; ++x) green += (wide[size_t(11) * w + x] & 0xFFFFFF) == 0x00F800u;
    EXPECT_EQ(green, w);
    EXPECT_EQ(wide[size_t(20) * w + 200] & 0xFFFFFF, 0u) << "rows outside the sprite stay clear";
}

// The presenter draws into a window with a context of its own on the same
// thread; whatever it left current, the backend makes, draws and frees its
// wide surfaces in its own context.
TEST_P(GlWide, wide_surfaces_are_made_and_freed_in_the_backends_own_context_whatever_is_current)
{
    const EGLDisplay display = eglGetCurrentDisplay();
    const EGLContext own = eglGetCurrentContext();
    ASSERT_NE(own, EGL_NO_CONTEXT);
    const EGLint attrs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3,
                            EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    const EGLContext presenter = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attrs);
    ASSERT_NE(presenter, EGL_NO_CONTEXT);
    // The presenter's own texture, which the backend must leave alone.
    ASSERT_TRUE(eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, presenter));
    GLuint shown = 0;
    glGenTextures(1, &shown);
    glBindTexture(GL_TEXTURE_2D, shown);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, presenter));
        g_b->wide_configure(320 + 2 * 48, 48);
        g_b->wide_set_target(0);
        gp0({0x60000000u | 0xF80000u, vertex(-20, 200), (10u << 16) | 40u});
        g_b->wide_disable_target();
        ASSERT_TRUE(eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, presenter));
        std::vector<uint32_t> wide;
        int w = 0, h = 0;
        ASSERT_TRUE(t().read_wide(0, wide, &w, &h));
        ASSERT_EQ(w, 416);
        EXPECT_EQ(wide[size_t(205) * w + 48 - 20] & 0xFFFFFF, 0xF80000u) << "the wide draw reached the surface";
        std::string first;
        EXPECT_EQ(mismatches(0, 0, kVramWidth, kVramHeight, 0, &first), 0) << first;
        // A new width frees the surfaces: in the backend's context, not the presenter's.
        ASSERT_TRUE(eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, presenter));
        g_b->wide_configure(0, 0);
        EXPECT_TRUE(glIsTexture(shown)) << "the presenter's texture survived";
    }
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, presenter);
    glDeleteTextures(1, &shown);
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, own);
    eglDestroyContext(display, presenter);
}

INSTANTIATE_TEST_SUITE_P(Backends, GlWide, ::testing::Values(&kGlTarget), target_name);

// ---- Vulkan only: staging ----

class VkStaging : public HwBackend {};

// Device memory allocation that fails its N-th call after being armed.
PFN_vkAllocateMemory g_real_allocate = nullptr;
int g_allocations = 0;
int g_fail_at = 0;

VKAPI_ATTR VkResult VKAPI_CALL failing_allocate(VkDevice dev, const VkMemoryAllocateInfo* info,
                                                const VkAllocationCallbacks* cb, VkDeviceMemory* mem)
{
    if (++g_allocations == g_fail_at) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    return g_real_allocate(dev, info, cb, mem);
}

TEST_P(VkStaging, an_upload_whose_staging_cannot_be_had_stays_queued_until_the_next_flush)
{
    for (int fail_at : {1, 2}) { // the raw buffer, then the RGBA buffer
        SCOPED_TRACE("failing allocation " + std::to_string(fail_at));
        vk::vk_gpu_sync_internal();
        // Every cached staging buffer busy, so the upload needs new ones.
        bool was_busy[vk::kStagingSlots];
        for (int i = 0; i < vk::kStagingSlots; ++i) {
            was_busy[i] = vk::s_staging_cache[i].in_use;
            vk::s_staging_cache[i].in_use = true;
        }
        g_real_allocate = vk::p_vkAllocateMemory;
        g_allocations = 0;
        g_fail_at = fail_at;
        vk::p_vkAllocateMemory = failing_allocate;
        upload(200, 100, 32, 16, noise(32 * 16, 40 + fail_at));
        vk::flush_cpu_upload();
        vk::p_vkAllocateMemory = g_real_allocate;
        for (int i = 0; i < vk::kStagingSlots; ++i) vk::s_staging_cache[i].in_use = was_busy[i];
        EXPECT_EQ(g_allocations, fail_at) << "the upload stopped at the failed allocation";
        ASSERT_EQ(vk::s_up_nrects, 1) << "the rectangle waits for the next flush";
        EXPECT_EQ(vk::s_up_rects[0].x1, 200);
        EXPECT_EQ(vk::s_up_rects[0].y2, 115);
        // The next flush (here the read-back's) brings the card level with VRAM.
        std::string first;
        EXPECT_EQ(mismatches(0, 0, 256, 128, 0, &first), 0) << first;
        EXPECT_EQ(vk::s_up_nrects, 0);
    }
}

TEST_P(VkStaging, the_1025th_deferred_release_synchronises_first)
{
    vk::vk_gpu_sync_internal();
    const uint64_t syncs = vk::s_sync_count;
    for (int i = 0; i < vk::kPendingReleases; ++i) vk::staging_defer(VK_NULL_HANDLE, VK_NULL_HANDLE);
    EXPECT_EQ(vk::s_sync_count, syncs);
    EXPECT_EQ(vk::s_pending_n, vk::kPendingReleases);
    vk::staging_defer(VK_NULL_HANDLE, VK_NULL_HANDLE);
    EXPECT_EQ(vk::s_sync_count, syncs + 1);
    EXPECT_EQ(vk::s_pending_n, 1);
    vk::vk_gpu_sync_internal();
}

// A scale whose image cannot be had leaves the card at 1x, level with VRAM,
// and says so.
TEST_P(VkStaging, a_scale_whose_image_cannot_be_had_stays_at_1x_and_says_why)
{
    upload(0, 0, 64, 64, noise(64 * 64, 51));
    g_real_allocate = vk::p_vkAllocateMemory;
    g_allocations = 0;
    g_fail_at = 1; // the new colour image
    vk::p_vkAllocateMemory = failing_allocate;
    ::testing::internal::CaptureStdout();
    g_b->set_scale(2);
    const std::string said = ::testing::internal::GetCapturedStdout();
    vk::p_vkAllocateMemory = g_real_allocate;
    EXPECT_TRUE(t().up());
    EXPECT_EQ(t().scale(), 1);
    EXPECT_NE(said.find("2x"), std::string::npos) << said;
    std::string first;
    EXPECT_EQ(mismatches(0, 0, kVramWidth, kVramHeight, 0, &first), 0) << first;
}

VKAPI_ATTR VkResult VKAPI_CALL lost_submit(VkQueue, uint32_t, const VkSubmitInfo*, VkFence)
{
    return VK_ERROR_DEVICE_LOST;
}

// A device lost while drawing hands the run to the software renderer at the
// card's scale and says why; the frame the presenter asked for then, and
// every later one, is the machine's picture, not the card's last one.
TEST_P(VkStaging, a_lost_device_hands_the_run_to_the_software_renderer_and_says_why)
{
    g_b->set_scale(2);
    upload(0, 0, 64, 64, noise(64 * 64, 61));
    gp0({0x60000000u | 0x0000F8u, vertex(8, 8), (16u << 16) | 16u});
    vk::vk_gpu_sync_internal();
    const PFN_vkQueueSubmit real_submit = vk::p_vkQueueSubmit;
    vk::p_vkQueueSubmit = lost_submit;
    ::testing::internal::CaptureStdout();
    gp0({0x60000000u | 0xF80000u, vertex(20, 20), (16u << 16) | 16u});
    std::vector<uint32_t> hires(64 * 2 * 64 * 2), one(64 * 64);
    const int shown = g_b->render_display_hires(hires.data(), 64 * 2 * 4, 0, 0, 64, 64);
    const std::string said = ::testing::internal::GetCapturedStdout();
    vk::p_vkQueueSubmit = real_submit;
    EXPECT_NE(said.find("lost"), std::string::npos) << said;
    EXPECT_EQ(g_b, &SW_BACKEND);
    EXPECT_EQ(sw_renderer_scale(), 2);
    // The frame shown and one drawn after the hand-over, each VRAM pixel a
    // 2 x 2 block.
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame == 0 ? "the frame asked for at the loss" : "a later frame");
        if (frame == 1) {
            gp0({0x6000F800u, vertex(30, 4), (16u << 16) | 16u});
            ASSERT_EQ(g_b->render_display_hires(hires.data(), 64 * 2 * 4, 0, 0, 64, 64), 64 * 64 * 4);
        } else {
            ASSERT_EQ(shown, 64 * 64 * 4);
        }
        ASSERT_EQ(g_b->render_display(one.data(), 64 * 4, 0, 0, 64, 64), 64 * 64);
        int bad = 0;
        for (int j = 0; j < 128; ++j)
            for (int i = 0; i < 128; ++i) bad += hires[size_t(j) * 128 + i] != one[size_t(j / 2) * 64 + i / 2];
        EXPECT_EQ(bad, 0);
    }
    EXPECT_EQ(gpu_vram()[24 * kVramWidth + 24], 0x7C00);
    vk::shutdown(); // the next test brings the device up again
}

// The wide read-outs that meet the loss show no surface (the software
// renderer has made none yet) rather than what the lost device left.
TEST_P(VkStaging, a_lost_device_leaves_no_stale_wide_surface_to_show)
{
    for (int readout = 0; readout < 2; ++readout) {
        SCOPED_TRACE(readout == 0 ? "render_wide_display" : "wide_dump_full");
        if (readout == 1) { // a reset brings a new device up in place of the lost one
            ASSERT_EQ(gpu_select_renderer("vulkan"), 1);
            gpu_write_gp1(0x00000000u);
            ASSERT_TRUE(t().up());
        }
        g_b->set_scale(2);
        g_b->wide_configure(416, 48);
        g_b->wide_set_target(0);
        gp0({0x60000000u | 0x0000F8u, vertex(-20, 8), (16u << 16) | 60u});
        vk::vk_gpu_sync_internal();
        const PFN_vkQueueSubmit real_submit = vk::p_vkQueueSubmit;
        vk::p_vkQueueSubmit = lost_submit;
        ::testing::internal::CaptureStdout();
        gp0({0x60000000u | 0xF80000u, vertex(-20, 30), (16u << 16) | 60u});
        std::vector<uint32_t> out(size_t(416) * 2 * 512 * 2, 0x12345678u);
        uint32_t w = 0, h = 0;
        const int shown = readout == 0 ? g_b->render_wide_display(out.data(), 416 * 2 * 4, 0, 0, 512)
                                       : g_b->wide_dump_full(out.data(), int(out.size()), &w, &h, 0);
        const std::string said = ::testing::internal::GetCapturedStdout();
        vk::p_vkQueueSubmit = real_submit;
        EXPECT_NE(said.find("lost"), std::string::npos) << said;
        EXPECT_EQ(g_b, &SW_BACKEND);
        EXPECT_EQ(shown, 0);
    }
    vk::shutdown();
}

INSTANTIATE_TEST_SUITE_P(Backends, VkStaging, ::testing::Values(&kVkTarget), target_name);

} // namespace
} // namespace hwtest
