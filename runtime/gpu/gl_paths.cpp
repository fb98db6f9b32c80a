// The OpenGL backend's upload and batch paths: the queue of dirty VRAM
// rectangles and their upload (conversion into two textures, a two-pass
// stencil blit into the scaled framebuffer that carries the mask bit), the
// blend and stencil table, the flat and textured batch flushers with the
// native-wide second draw, the 24-bit scan-out band and the re-upload after
// a state load. Context and objects are in gl_context.cpp.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/gpu/gl_backend.h"
#include "runtime/core/env_switch.h"
#include "runtime/core/game_host.h"
#include "runtime/gpu/gpu_front.h"

extern "C" {
extern int g_ws_bd_stretch_on;
// A percentage: 125 stretches by 1.25. Below 100, wide_second_draw works the factor out from the
// surface width instead.
extern int g_ws_bd_stretch_pct;
// Used in place of the stretch percentage by batches whose gate is 2, if it is at least 100.
extern int g_ws_tex_edge_pct;
}

namespace gl {

UpRect s_up_rects[kUpRects];
int s_up_nrects = 0;
uint32_t* s_conv = nullptr;
// 32 bands of 16 lines and 64 tiles of 16 pixels cover the 1024 x 512 image.
uint64_t s_present_dirty[32];
uint64_t s_probe_dirty_marks = 0;

hw::FlatVertex s_fb[kBatchVertices];
// A negative semi draws opaque, 0 to 3 select a case of apply_blend. While the count is 0 these
// fields are leftovers, and the next push overwrites them.
int s_fb_n = 0, s_fb_semi = -2, s_fb_mask = 0;
bool s_fb_no_wide = false;
GlTexVertex s_tb[kBatchVertices];
// s_tb_semi can also be 4, the one-pass form of mode 0 chosen by push_tex. A gate of 0 keeps the
// batch out of the backdrop stretch.
int s_tb_n = 0, s_tb_semi = -2, s_tb_mask = 0, s_tb_filter = 0, s_tb_gate = 0;
int s_tb_twin[4] = {0, 0, 0, 0};
// One flag serves both batches. That works because each push first flushes the other kind, so at
// most one batch has vertices waiting.
bool s_mask_check = false;
bool s_stencil_valid = false;
// Inclusive corners; a right or bottom edge smaller than its opposite means an empty area, in
// which nothing is drawn.
int s_area_x1 = 0, s_area_y1 = 0, s_area_x2 = kVramWidth - 1, s_area_y2 = kVramHeight - 1;
hw::Hazards s_hazards{};

GLuint g_wide_cur = 0;
int g_wide_w = 0, g_wide_off = 0, g_wide_cur_base = 0;
// Nonzero lets wide_second_draw skip batches that lie inside the 4:3 part; 0 makes it draw every
// batch again.
int s_wide_fast = 1;

SkipRect s_d24_skip_fb = {0, 0, 0, 0, 0};
bool s_depth24_skip_up = false;

// Host-only diagnostics (not saved): the coherence ring of uploads and the
// optional performance counters.
struct CoherenceRecord {
    uint32_t frame;
    uint8_t kind;
    uint16_t x1, y1, x2, y2;
};
// The size must stay a power of two: flush_cpu_upload masks the running sequence number with
// 0xFFFF, so record 65536 overwrites record 0.
static CoherenceRecord s_coherence[65536];
static uint64_t s_coherence_seq = 0;
static int s_perf_diag = -1;
static uint64_t s_perf_flushes = 0, s_perf_rects = 0, s_perf_pixels = 0;
static double s_perf_convert_ms = 0, s_perf_upload_ms = 0, s_perf_blit_ms = 0;
static uint64_t s_tex_flushes = 0, s_tex_flush_total = 0;
static double s_tex_flush_ms = 0;
// Time is added at depth 0 only, so a nested flush would not be counted twice.
static int s_tex_flush_depth = 0;
// The textured batch's vertex x range, for the native-wide skip test.
static float s_fb_xmin = 0, s_fb_xmax = 0, s_tb_xmin = 0, s_tb_xmax = 0;

static bool perf_diag(void)
{
    return psx_env_switch(&s_perf_diag, "PSX_RUNTIME_PERF_DIAG", 0, 1) == 1;
}

static double now_ms(void)
{
    using namespace std::chrono;
    // The steady clock does not jump when the system time is set, so differences stay meaningful.
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// ---- upload queue ----

void up_add(int x1, int y1, int x2, int y2)
{
    hw::queue_add(s_up_rects, s_up_nrects, x1, y1, x2, y2, s_raster_ok, flush_cpu_upload);
}

void convert_rect(const UpRect& r, uint32_t* out)
{
    // Corners are inclusive, so columns 16 to 31 give a width of 16. Source rows lie a full VRAM
    // width apart while output rows are adjacent: the third row starts at out + 32.
    const int w = r.x2 - r.x1 + 1;
    for (int j = r.y1; j <= r.y2; ++j)
        hw::convert_row_gl(s_vram + size_t(j) * kVramWidth + r.x1, out + size_t(j - r.y1) * w, w);
}

// Back to the state every path starts from.
static void restore_state(void)
{
    glDisable(GL_BLEND);
    // This entry point is optional in make_context, so it may be null here.
    if (p_glBlendEquationSeparate) p_glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    p_glBindVertexArray(0);
    p_glUseProgram(0);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

static void mark_present_tiles(const UpRect& r)
{
    // Both ends are inclusive. Columns 10 to 40 touch tiles 0, 1 and 2 and so set bits 0 to 2 of
    // each band the rectangle crosses.
    for (int band = r.y1 / 16; band <= r.y2 / 16; ++band)
        for (int tile = r.x1 / 16; tile <= r.x2 / 16; ++tile) s_present_dirty[band] |= uint64_t{1} << tile;
    ++s_probe_dirty_marks;
}

// Takes the queued rectangles to the card in two stages: each is copied from the CPU copy into
// both textures, then all are blitted into the scaled framebuffer. With nothing queued it returns
// without drawing the batches.
void flush_cpu_upload(void)
{
    if (s_up_nrects == 0 || !s_raster_ok) return;
    make_current();
    // Batches filled earlier must reach the image before the upload covers it, and textured ones
    // must sample the raw texture as it was before the new pixels arrive.
    flush_flat_batch();
    flush_tex_batch();
    UpRect rects[kUpRects];
    const int n = s_up_nrects;
    std::memcpy(rects, s_up_rects, sizeof(UpRect) * size_t(n));
    // The work goes on from the local copy, so the queue is already empty and ready for new
    // rectangles.
    s_up_nrects = 0;
    const bool perf = perf_diag();
    double t0 = perf ? now_ms() : 0, t_convert = 0, t_upload = 0;

    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (int i = 0; i < n; ++i) {
        UpRect& r = rects[i];
        CoherenceRecord& rec = s_coherence[s_coherence_seq++ & 0xFFFF];
        rec = CoherenceRecord{uint32_t(s_frame_count), 1, uint16_t(r.x1), uint16_t(r.y1), uint16_t(r.x2),
                              uint16_t(r.y2)};
        mark_present_tiles(r);
        const int w = r.x2 - r.x1 + 1, h = r.y2 - r.y1 + 1;
        const double c0 = perf ? now_ms() : 0;
        convert_rect(r, s_conv);
        const double c1 = perf ? now_ms() : 0;
        glBindTexture(GL_TEXTURE_2D, s_up_tex);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glTexSubImage2D(GL_TEXTURE_2D, 0, r.x1, r.y1, w, h, GL_RGBA, GL_UNSIGNED_BYTE, s_conv);
        glBindTexture(GL_TEXTURE_2D, s_raw_tex);
        // The raw words are read straight out of the CPU copy, so the row length is that of VRAM;
        // otherwise the second row would be taken from just after the first one's last pixel. It
        // goes back to 0 because s_conv holds adjacent rows.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, kVramWidth);
        glTexSubImage2D(GL_TEXTURE_2D, 0, r.x1, r.y1, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT,
                        s_vram + size_t(r.y1) * kVramWidth + r.x1);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        if (perf) t_convert += c1 - c0, t_upload += now_ms() - c1;
        s_perf_pixels += uint64_t(w) * uint64_t(h);
    }
    glBindTexture(GL_TEXTURE_2D, 0);

    const double b0 = perf ? now_ms() : 0;
    const int s = s_scale;
    p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
    glViewport(0, 0, kVramWidth * s, kVramHeight * s);
    glEnable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    p_glUseProgram(s_blit_prog);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, s_up_tex);
    p_glUniform1i(s_uBlitSrc, 0);
    p_glUniform1i(s_uBlitMaskset, 0);
    p_glUniform1i(s_uBlitSrcDiv, s);
    p_glUniform2i(s_uBlitSrcOff, 0, 0);
    p_glBindVertexArray(s_blit_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, s_blit_vbo);
    // Stencil values are written only while the test is enabled, even though both passes let every
    // fragment through.
    glEnable(GL_STENCIL_TEST);
    glStencilMask(1);
    glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    for (int i = 0; i < n; ++i) {
        const UpRect& r = rects[i];
        // At scale 2, columns 16 to 31 become 32 pixels starting at x = 32.
        glScissor(r.x1 * s, r.y1 * s, (r.x2 - r.x1 + 1) * s, (r.y2 - r.y1 + 1) * s);
        // The far edges are one past the inclusive corner, so two triangles cover the rectangle
        // fully.
        const float x1 = float(r.x1), y1 = float(r.y1), x2 = float(r.x2 + 1), y2 = float(r.y2 + 1);
        const float tri[12] = {x1, y1, x2, y1, x1, y2, x2, y1, x2, y2, x1, y2};
        p_glBufferData(GL_ARRAY_BUFFER, sizeof tri, tri, GL_STREAM_DRAW);
        // Pass 1 writes every pixel with stencil 0; pass 2 only masked
        // pixels, with stencil 1.
        glStencilFunc(GL_ALWAYS, 0, 1);
        p_glUniform1i(s_uBlitPass, 1);
        glDrawArrays(GL_TRIANGLES, 0, 6);
        // The order matters: the first pass clears the old mask bits over the rectangle, and this
        // one sets them again where VRAM has them.
        glStencilFunc(GL_ALWAYS, 1, 1);
        p_glUniform1i(s_uBlitPass, 2);
        glDrawArrays(GL_TRIANGLES, 0, 6);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    restore_state();
    if (perf) {
        ++s_perf_flushes;
        s_perf_rects += uint64_t(n);
        s_perf_convert_ms += t_convert;
        s_perf_upload_ms += t_upload;
        s_perf_blit_ms += now_ms() - b0;
        (void)t0;
    }
}

// ---- blend and mask state ----

static void apply_blend(int m)
{
    glEnable(GL_BLEND);
    if (p_glBlendEquationSeparate)
        p_glBlendEquationSeparate(m == 2 ? GL_FUNC_REVERSE_SUBTRACT : GL_FUNC_ADD, GL_FUNC_ADD);
    // For an old value of 100 and a new one of 40: mode 0 averages to 70, mode 1 adds to 140, mode
    // 2 subtracts to 60, mode 3 adds a quarter to give 110. The framebuffer clamps the result, and
    // alpha is replaced by the source's.
    switch (m) {
    case 0:
        p_glBlendColor(0, 0, 0, 0.5f);
        p_glBlendFuncSeparate(GL_CONSTANT_ALPHA, GL_CONSTANT_ALPHA, GL_ONE, GL_ZERO);
        break;
    case 3:
        p_glBlendColor(0, 0, 0, 0.25f);
        p_glBlendFuncSeparate(GL_CONSTANT_ALPHA, GL_ONE, GL_ONE, GL_ZERO);
        break;
    default: p_glBlendFuncSeparate(GL_ONE, GL_ONE, GL_ONE, GL_ZERO); break;
    }
}

// Stencil bit 0 is the mask bit: with mask check only pixels whose bit is
// clear pass, and setting the bit inverts it; without, every pixel passes
// and takes the primitive's mask-set flag.
static void apply_mask_stencil(int mask_set)
{
    glEnable(GL_STENCIL_TEST);
    glStencilMask(1);
    if (s_mask_check) {
        glStencilFunc(GL_EQUAL, 0, 1);
        // GL_REPLACE would write the reference value, which is 0 for this test. A pixel that
        // passes has a 0 bit, so inverting it yields the 1 that is wanted.
        glStencilOp(GL_KEEP, GL_KEEP, mask_set ? GL_INVERT : GL_KEEP);
    } else {
        glStencilFunc(GL_ALWAYS, mask_set ? 1 : 0, 1);
        glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    }
}

// The stencil for pixels that end up with the mask bit set whatever the
// batch's flag (texels with bit 15).
static void apply_mask_writing(void)
{
    glEnable(GL_STENCIL_TEST);
    glStencilMask(1);
    if (s_mask_check) {
        // Inverting sets the bit here for the same reason as in apply_mask_stencil.
        glStencilFunc(GL_EQUAL, 0, 1);
        glStencilOp(GL_KEEP, GL_KEEP, GL_INVERT);
    } else {
        glStencilFunc(GL_ALWAYS, 1, 1);
        glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    }
}

static void bind_target_with_area(void)
{
    const int s = s_scale;
    p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
    glViewport(0, 0, kVramWidth * s, kVramHeight * s);
    glEnable(GL_SCISSOR_TEST);
    // A negative width or height is an OpenGL error that would leave the previous scissor box in
    // force, so an empty area gets an explicit empty box.
    if (s_area_x2 < s_area_x1 || s_area_y2 < s_area_y1)
        glScissor(0, 0, 0, 0);
    else
        glScissor(s_area_x1 * s, s_area_y1 * s, (s_area_x2 - s_area_x1 + 1) * s, (s_area_y2 - s_area_y1 + 1) * s);
}

// ---- native-wide second draw ----

void wide_target_begin(int x_offset, GLint u_xoff, GLint u_xhalf)
{
    // The draw area limits the rows only; columns span the whole surface so that the batch can
    // reach the margins. Rows are clamped to VRAM, and the program whose uniforms are given must
    // be bound.
    const int s = s_scale;
    p_glBindFramebuffer(GL_FRAMEBUFFER, g_wide_cur);
    glViewport(0, 0, g_wide_w * s, kVramHeight * s);
    const int top = s_area_y1 < 0 ? 0 : s_area_y1;
    const int bottom = s_area_y2 > kVramHeight - 1 ? kVramHeight - 1 : s_area_y2;
    glEnable(GL_SCISSOR_TEST);
    if (bottom < top)
        glScissor(0, 0, 0, 0);
    else
        glScissor(0, top * s, g_wide_w * s, (bottom - top + 1) * s);
    // The caller passes g_wide_off less the base. With offset 53 and base 320 that is -267, which
    // takes VRAM column 320 to surface column 53, just past the left margin.
    p_glUniform1f(u_xoff, float(x_offset));
    p_glUniform1f(u_xhalf, float(g_wide_w) / 2.0f);
}

// Draws the batch again into the current wide surface unless it stays inside
// the 4:3 part and no backdrop stretch applies. draw() repeats the batch's
// draw calls with the program bound.
template <typename Draw>
static void wide_second_draw(float xmin, float xmax, bool textured, GLint u_xoff, GLint u_xhalf,
                             GLint u_xscale, GLint u_xcenter, Draw draw)
{
    if (!g_wide_cur) return;
    const int off = g_wide_off, ww = g_wide_w, base = g_wide_cur_base;
    // The last two tests make sure that the 4:3 part has a positive width, since it is the divisor
    // below.
    const bool stretch = textured && s_tb_gate != 0 && g_ws_bd_stretch_on && ww > 0 && 2 * off < ww;
    // With width 426 and offset 53 the 4:3 part is 320 wide. From base 0, a batch spanning 0 to
    // 320 is skipped, while one reaching 321 is drawn again.
    if (s_wide_fast && !stretch && 2 * off < ww && std::floor(xmin) >= float(base) &&
        std::ceil(xmax) <= float(base + ww - 2 * off))
        return;
    wide_target_begin(off - base, u_xoff, u_xhalf);
    if (stretch) {
        const float frame = float(ww - 2 * off);
        float k = float(g_ws_bd_stretch_pct) / 100.0f;
        // A percentage under 100 makes the 4:3 part fill the surface: 426 / 320 is about 1.33.
        if (k < 1.0f) k = float(ww) / frame;
        if (s_tb_gate == 2) {
            float e = float(g_ws_tex_edge_pct) / 100.0f;
            // The sign tells the program that the gate is 2. An edge percentage of 110 gives -1.1;
            // one below 100 gives the negated k.
            k = -(e < 1.0f ? k : e);
        }
        p_glUniform1f(u_xscale, k == 1.0f ? 1.0f : k);
        // The stretch is centred on the middle of the 4:3 part in VRAM columns: 160 for a 320-wide
        // part at base 0.
        p_glUniform1f(u_xcenter, frame / 2.0f + float(base));
    }
    draw();
    // Uniform values stay with the program, so without this reset the next batch's draw into the
    // VRAM image would be shifted and stretched as well.
    p_glUniform1f(u_xscale, 1.0f);
    p_glUniform1f(u_xcenter, 0.0f);
    p_glUniform1f(u_xoff, 0.0f);
    p_glUniform1f(u_xhalf, 0.0f);
    p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
}

// ---- flat batch ----

void flush_flat_batch(void)
{
    if (s_fb_n == 0 || !s_raster_ok) return;
    make_current();
    const int n = s_fb_n;
    // The count is cleared before drawing and the vertices stay in s_fb; the rest of the function
    // works with n.
    s_fb_n = 0;
    bind_target_with_area();
    if (s_fb_semi < 0)
        glDisable(GL_BLEND);
    else
        apply_blend(s_fb_semi);
    apply_mask_stencil(s_fb_mask);
    p_glUseProgram(s_geo_prog);
    p_glUniform1f(s_geo_uScale, float(s_scale));
    p_glBindVertexArray(s_geo_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, s_geo_vbo);
    // The second draw below reuses this buffer, so the vertices are sent once for both targets.
    p_glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(sizeof(hw::FlatVertex) * size_t(n)), s_fb, GL_STREAM_DRAW);
    glDrawArrays(GL_TRIANGLES, 0, n);
    if (!s_fb_no_wide)
        wide_second_draw(s_fb_xmin, s_fb_xmax, false, s_geo_uXoff, s_geo_uXhalf, s_geo_uXscale, s_geo_uXcenter,
                         [n] { glDrawArrays(GL_TRIANGLES, 0, n); });
    // The suppression holds for one batch and has to be set again for the next.
    s_fb_no_wide = false;
    restore_state();
}

// ---- textured batch ----

void tex_batch_draw_passes(int n, int m)
{
    // m is negative for opaque, 0 to 3 for a blend mode, 4 for mode 0 in one pass. The program,
    // vertex array and target must already be bound, as this also runs a second time for the wide
    // surface.
    p_glUniform1i(s_uSemimode, m < 0 ? 0 : m);
    if (m < 0) {
        glDisable(GL_BLEND);
        apply_mask_stencil(s_tb_mask);
        p_glUniform1i(s_uSemipass, 0);
        glDrawArrays(GL_TRIANGLES, 0, n);
        // Texels with bit 15 write it into the pixel; unless the batch sets
        // the mask bit anyway, a stencil-only draw of those texels marks it.
        if (!s_tb_mask) {
            // With colour writes off, the repeated triangles change nothing but the stencil.
            glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
            apply_mask_writing();
            p_glUniform1i(s_uSemipass, 2);
            glDrawArrays(GL_TRIANGLES, 0, n);
            glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        }
    } else if (m <= 3 || s_mask_check) {
        // Two passes, because one fixed blend setting cannot treat texels differently: the first
        // draws without blending, the second blends the texels with bit 15 and marks their pixels.
        glDisable(GL_BLEND);
        apply_mask_stencil(s_tb_mask);
        p_glUniform1i(s_uSemipass, 1);
        glDrawArrays(GL_TRIANGLES, 0, n);
        // push_tex picks 4 only with mask check off. Should 4 arrive here with the check on, it is
        // blended as the mode 0 it stands for.
        apply_blend(m > 3 ? 0 : m);
        apply_mask_writing();
        p_glUniform1i(s_uSemipass, 2);
        glDrawArrays(GL_TRIANGLES, 0, n);
    } else {
        // Mode 4: mode 0 in one pass, the texel's bit 15 choosing by the
        // second source's alpha between blending and replacing.
        glEnable(GL_BLEND);
        if (p_glBlendEquationSeparate) p_glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
        // The old colour is multiplied by the second output's alpha and the new one is taken
        // whole. Alpha 0 therefore replaces the pixel, while an average needs alpha 0.5 and a
        // colour already halved: 20 + 100 * 0.5 = 70 for a texel of 40.
        p_glBlendFuncSeparate(GL_ONE, GL_SRC1_ALPHA, GL_ONE, GL_ZERO);
        apply_mask_stencil(s_tb_mask);
        p_glUniform1i(s_uSemipass, 0);
        glDrawArrays(GL_TRIANGLES, 0, n);
        if (!s_tb_mask) {
            glDisable(GL_BLEND);
            glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
            apply_mask_writing();
            p_glUniform1i(s_uSemipass, 2);
            glDrawArrays(GL_TRIANGLES, 0, n);
            glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        }
    }
    if ((m < 0 || m == 4) && !s_tb_mask) s_stencil_valid = true;
}

// The raw texture gets what the CPU copy drew since it was last refreshed;
// asked before a textured primitive samples that area, with no batch waiting.
void refresh_raw_texture(void)
{
    if (!s_hazards.raw_stale_valid || !s_raster_ok) return;
    // Waiting textured vertices were queued against the old texture contents, so they are drawn
    // before those change.
    flush_batches();
    make_current();
    hw::Rect r = s_hazards.raw_stale;
    s_hazards.raw_stale_valid = false;
    // The recorded area may reach outside VRAM, and its corner is used to index the CPU copy.
    // Columns -4 to 19 become 0 to 19, a width of 20.
    r.x1 = r.x1 < 0 ? 0 : r.x1;
    r.y1 = r.y1 < 0 ? 0 : r.y1;
    r.x2 = r.x2 > kVramWidth - 1 ? kVramWidth - 1 : r.x2;
    r.y2 = r.y2 > kVramHeight - 1 ? kVramHeight - 1 : r.y2;
    if (r.x2 < r.x1 || r.y2 < r.y1) return;
    glBindTexture(GL_TEXTURE_2D, s_raw_tex);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, kVramWidth);
    glTexSubImage2D(GL_TEXTURE_2D, 0, r.x1, r.y1, r.x2 - r.x1 + 1, r.y2 - r.y1 + 1, GL_RED_INTEGER,
                    GL_UNSIGNED_SHORT, s_vram + size_t(r.y1) * kVramWidth + r.x1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
}

// Colour and stencil (the mask bit) of the scaled framebuffer, from one
// rectangle to another that does not overlap it.
void copy_on_card(int src_x, int src_y, int dst_x, int dst_y, int w, int h)
{
    // Waiting batches are not flushed here, so a caller whose source or target area they touch
    // must flush them first.
    if (!s_raster_ok || w <= 0 || h <= 0) return;
    make_current();
    const int s = s_scale;
    p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
    // A blit is clipped by the scissor box of the framebuffer it writes, so the box has to be off.
    glDisable(GL_SCISSOR_TEST);
    glStencilMask(1);
    // Binding to GL_FRAMEBUFFER made the image both source and target. Stencil can be blitted with
    // nearest filtering only, and the far edges are exclusive: width 16 at x = 8 ends at 24 before
    // scaling.
    p_glBlitFramebuffer(src_x * s, src_y * s, (src_x + w) * s, (src_y + h) * s, dst_x * s, dst_y * s,
                        (dst_x + w) * s, (dst_y + h) * s, GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT, GL_NEAREST);
    restore_state();
}

void flush_tex_batch(void)
{
    if (s_tb_n == 0 || !s_raster_ok) return;
    make_current();
    const bool outer = s_tex_flush_depth++ == 0;
    const double t0 = outer ? now_ms() : 0;
    ++s_tex_flushes;
    ++s_tex_flush_total;
    const int n = s_tb_n;
    s_tb_n = 0;
    // The vertices that sampled the recorded source area are being drawn now, so nothing waiting
    // depends on it any longer.
    s_hazards.tex_src_valid = false;
    bind_target_with_area();
    p_glUseProgram(s_tex_prog);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, s_raw_tex);
    p_glUniform1i(s_uVram, 0);
    p_glUniform4i(s_uTwin, s_tb_twin[0], s_tb_twin[1], s_tb_twin[2], s_tb_twin[3]);
    p_glUniform1i(s_uMaskset, s_tb_mask);
    p_glUniform1i(s_uFilter, s_tb_filter);
    p_glUniform1f(s_uScale, float(s_scale));
    p_glBindVertexArray(s_tex_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, s_tex_vbo);
    p_glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(sizeof(GlTexVertex) * size_t(n)), s_tb, GL_STREAM_DRAW);
    tex_batch_draw_passes(n, s_tb_semi);
    // The draw callback carries its own n because s_tb_n is already 0. It runs every pass again,
    // since the wide surface has a stencil of its own to keep.
    wide_second_draw(s_tb_xmin, s_tb_xmax, true, s_tex_uXoff, s_tex_uXhalf, s_tex_uXscale, s_tex_uXcenter,
                     [n] { tex_batch_draw_passes(n, s_tb_semi); });
    glBindTexture(GL_TEXTURE_2D, 0);
    restore_state();
    if (outer) s_tex_flush_ms += now_ms() - t0;
    --s_tex_flush_depth;
}

// The order of the two calls does not matter: the pushes leave vertices in one batch at most.
void flush_batches(void)
{
    flush_flat_batch();
    flush_tex_batch();
}

// ---- batch filling ----

static void grow_x(const float* x, size_t stride, int n, bool first, float& lo, float& hi)
{
    for (int i = 0; i < n; ++i) {
        // Steps through the x fields by bytes, so one function serves both vertex types. The first
        // vertex of an empty batch resets the range: 10, 300, -5 gives -5 to 300.
        const float v = *reinterpret_cast<const float*>(reinterpret_cast<const char*>(x) + stride * size_t(i));
        if (first && i == 0) lo = hi = v;
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
}

// n must be a multiple of 3, as the batch is drawn as separate triangles, and no larger than
// kBatchVertices, because a flush can free no more than the whole array.
void push_flat(const hw::FlatVertex* v, int n, const hw::FlatKey& key)
{
    if (!s_raster_ok || n <= 0) return;
    if (s_tb_n) flush_tex_batch(); // batches draw in the order they were filled
    // A batch has one set of state, so a differing key ends it, and so does lack of room: 8187
    // waiting plus 6 new would exceed 8190.
    if (s_fb_n && (s_fb_semi != key.semi || s_fb_mask != key.mask_set || s_mask_check != bool(key.mask_check) ||
                   s_fb_n + n > kBatchVertices))
        flush_flat_batch();
    if (s_fb_n == 0) {
        s_fb_semi = key.semi;
        s_fb_mask = key.mask_set;
        s_mask_check = key.mask_check;
    }
    std::memcpy(s_fb + s_fb_n, v, sizeof(hw::FlatVertex) * size_t(n));
    // This must come before the count is raised, since a count of 0 is what starts a new range.
    grow_x(&v[0].x, sizeof(hw::FlatVertex), n, s_fb_n == 0, s_fb_xmin, s_fb_xmax);
    s_fb_n += n;
}

void push_tex(const hw::TexVertex* v, int n, const hw::TexKey& key)
{
    if (!s_raster_ok || n <= 0) return;
    // The mirror of the test in push_flat: it keeps the drawing order and leaves s_mask_check free
    // to change.
    if (s_fb_n) flush_flat_batch();
    // Mode 0 without mask check blends in one pass by dual-source blending.
    const int semi = key.semi == 0 && !key.mask_check ? 4 : key.semi;
    // Four 5-bit fields, lowest first: 0x8421 unpacks to 1, 1, 1, 1. They are compared unpacked
    // below, so bits above the twentieth do not split a batch.
    const int twin[4] = {int(key.twin & 0x1F), int((key.twin >> 5) & 0x1F), int((key.twin >> 10) & 0x1F),
                         int((key.twin >> 15) & 0x1F)};
    if (s_tb_n && (s_tb_semi != semi || s_tb_mask != key.mask_set || s_mask_check != bool(key.mask_check) ||
                   std::memcmp(s_tb_twin, twin, sizeof twin) != 0 || s_tb_filter != key.filter ||
                   s_tb_gate != key.gate || s_tb_n + n > kBatchVertices))
        flush_tex_batch();
    if (s_tb_n == 0) {
        s_tb_semi = semi;
        s_tb_mask = key.mask_set;
        s_mask_check = key.mask_check;
        std::memcpy(s_tb_twin, twin, sizeof twin);
        s_tb_filter = key.filter;
        s_tb_gate = key.gate;
    }
    // Copied one by one because the card's vertex is 4 bytes longer than the shared one; a single
    // memcpy would misplace every vertex after the first.
    for (int i = 0; i < n; ++i) s_tb[s_tb_n + i] = GlTexVertex{v[i], 0.0f};
    grow_x(&v[0].x, sizeof(hw::TexVertex), n, s_tb_n == 0, s_tb_xmin, s_tb_xmax);
    s_tb_n += n;
}

void set_draw_area(int left, int top, int right, int bottom)
{
    // An unchanged area returns early so that repeated settings do not break up a batch.
    if (left == s_area_x1 && top == s_area_y1 && right == s_area_x2 && bottom == s_area_y2) return;
    // The flushes read the area when they draw, so vertices queued under the old one must go out
    // before it changes.
    flush_batches();
    s_area_x1 = left, s_area_y1 = top, s_area_x2 = right, s_area_y2 = bottom;
}

// ---- 24-bit band and state loads ----

void depth24_mark_scanout_band(void)
{
    hw::depth24_mark(s_d24_skip_fb);
}

void reupload_after_load(void)
{
    // Before the card is up there is nothing to refresh.
    if (!s_raster_ok || !s_vram) return;
    // Rectangles queued before the load are covered by the full one added below.
    s_up_nrects = 0;
    s_d24_skip_fb = SkipRect{0, 0, 0, 0, 0};
    s_depth24_skip_up = false;
    up_add(0, 0, kVramWidth - 1, kVramHeight - 1);
    flush_cpu_upload();
    std::memset(s_present_dirty, 0xFF, sizeof s_present_dirty);
    // The skip state was cleared above, so it is built again from the loaded display mode, after
    // the whole image has been uploaded.
    if (display_depth) {
        s_depth24_skip_up = true;
        depth24_mark_scanout_band();
    }
}

} // namespace gl
