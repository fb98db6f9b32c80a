// Internals of the OpenGL backend shared by its files (and read by its
// tests): readiness, the card's objects, the entry points it calls through
// pointers, the upload queue, the batches and the native-wide surfaces. The
// backend's table (GL_BACKEND) and its selection are in gpu.h.
#pragma once

#include <cstdint>

#include <epoxy/gl.h>

#include "runtime/gpu/gl_vk_front.h"

namespace gl {

// ---- readiness and sizes ----
extern bool s_raster_ok;  // context, images and programs exist
extern uint16_t* s_vram;  // the CPU copy (the front end's vram)
extern int s_scale;       // internal resolution factor, 1-4

// ---- the card's objects ----
extern GLuint s_up_tex, s_raw_tex, s_hr_fbo, s_hr_colour, s_hr_stencil;
extern GLuint s_geo_prog, s_tex_prog, s_blit_prog;
extern GLuint s_geo_vao, s_geo_vbo, s_tex_vao, s_tex_vbo, s_blit_vao, s_blit_vbo;
extern GLint s_uBlitSrc, s_uBlitPass, s_uBlitMaskset, s_uBlitSrcDiv, s_uBlitSrcOff;
extern GLint s_uVram, s_uSemipass, s_uSemimode, s_uTwin, s_uMaskset, s_uFilter, s_uScale;
extern GLint s_geo_uXoff, s_geo_uXhalf, s_geo_uXscale, s_geo_uXcenter, s_geo_uScale;
extern GLint s_tex_uXoff, s_tex_uXhalf, s_tex_uXscale, s_tex_uXcenter;

// Entry points beyond OpenGL 1.1, loaded when the context is made.
#define CORVALITH_GL_ENTRY_POINTS(X)                                                          \
    X(PFNGLUSEPROGRAMPROC, glUseProgram)                                                      \
    X(PFNGLUNIFORM1IPROC, glUniform1i)                                                        \
    X(PFNGLUNIFORM1FPROC, glUniform1f)                                                        \
    X(PFNGLUNIFORM2IPROC, glUniform2i)                                                        \
    X(PFNGLUNIFORM4IPROC, glUniform4i)                                                        \
    X(PFNGLBINDVERTEXARRAYPROC, glBindVertexArray)                                            \
    X(PFNGLBINDBUFFERPROC, glBindBuffer)                                                      \
    X(PFNGLBUFFERDATAPROC, glBufferData)                                                      \
    X(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)                                            \
    X(PFNGLBLITFRAMEBUFFERPROC, glBlitFramebuffer)                                            \
    X(PFNGLACTIVETEXTUREPROC, glActiveTexture)                                                \
    X(PFNGLBLENDCOLORPROC, glBlendColor)                                                      \
    X(PFNGLBLENDFUNCSEPARATEPROC, glBlendFuncSeparate)                                        \
    X(PFNGLBLENDEQUATIONSEPARATEPROC, glBlendEquationSeparate)                                \
    X(PFNGLGENVERTEXARRAYSPROC, glGenVertexArrays)                                            \
    X(PFNGLDELETEVERTEXARRAYSPROC, glDeleteVertexArrays)                                      \
    X(PFNGLGENBUFFERSPROC, glGenBuffers)                                                      \
    X(PFNGLDELETEBUFFERSPROC, glDeleteBuffers)                                                \
    X(PFNGLVERTEXATTRIBPOINTERPROC, glVertexAttribPointer)                                    \
    X(PFNGLVERTEXATTRIBIPOINTERPROC, glVertexAttribIPointer)                                  \
    X(PFNGLENABLEVERTEXATTRIBARRAYPROC, glEnableVertexAttribArray)                            \
    X(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers)                                            \
    X(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers)                                      \
    X(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D)                                  \
    X(PFNGLFRAMEBUFFERRENDERBUFFERPROC, glFramebufferRenderbuffer)                            \
    X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, glCheckFramebufferStatus)                              \
    X(PFNGLGENRENDERBUFFERSPROC, glGenRenderbuffers)                                          \
    X(PFNGLDELETERENDERBUFFERSPROC, glDeleteRenderbuffers)                                    \
    X(PFNGLBINDRENDERBUFFERPROC, glBindRenderbuffer)                                          \
    X(PFNGLRENDERBUFFERSTORAGEPROC, glRenderbufferStorage)                                    \
    X(PFNGLCREATESHADERPROC, glCreateShader)                                                  \
    X(PFNGLSHADERSOURCEPROC, glShaderSource)                                                  \
    X(PFNGLCOMPILESHADERPROC, glCompileShader)                                                \
    X(PFNGLGETSHADERIVPROC, glGetShaderiv)                                                    \
    X(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog)                                          \
    X(PFNGLDELETESHADERPROC, glDeleteShader)                                                  \
    X(PFNGLCREATEPROGRAMPROC, glCreateProgram)                                                \
    X(PFNGLATTACHSHADERPROC, glAttachShader)                                                  \
    X(PFNGLLINKPROGRAMPROC, glLinkProgram)                                                    \
    X(PFNGLGETPROGRAMIVPROC, glGetProgramiv)                                                  \
    X(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog)                                        \
    X(PFNGLDELETEPROGRAMPROC, glDeleteProgram)                                                \
    X(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)

#define CORVALITH_GL_DECLARE(type, name) extern type p_##name;
CORVALITH_GL_ENTRY_POINTS(CORVALITH_GL_DECLARE)
#undef CORVALITH_GL_DECLARE

// ---- upload queue ----
struct UpRect {
    int32_t x1, y1, x2, y2; // inclusive
    int32_t flag;           // 1
};
constexpr int kUpRects = 16;
extern UpRect s_up_rects[kUpRects];
extern int s_up_nrects;
extern uint32_t* s_conv;            // 1024 x 512 converted pixels
extern uint64_t s_present_dirty[32]; // per 16-line band, one bit per 16-pixel tile
extern uint64_t s_probe_dirty_marks;

// ---- batches ----
constexpr int kBatchVertices = 8190;
// The textured vertex as the card reads it: the shared 112 bytes, padded.
struct GlTexVertex {
    hw::TexVertex v;
    float pad;
};
static_assert(sizeof(GlTexVertex) == 116);
extern hw::FlatVertex s_fb[kBatchVertices];
extern int s_fb_n, s_fb_semi, s_fb_mask;
extern bool s_fb_no_wide; // the native-wide draw is suppressed for this batch
extern GlTexVertex s_tb[kBatchVertices];
extern int s_tb_n, s_tb_semi, s_tb_mask, s_tb_filter, s_tb_gate;
extern int s_tb_twin[4];
extern bool s_mask_check;
extern bool s_stencil_valid;
extern int s_area_x1, s_area_y1, s_area_x2, s_area_y2;

// ---- native-wide surfaces ----
constexpr int kWideSurfaces = 4;
struct WideSurface {
    GLuint fbo, colour, stencil;
    int base; // display base x, -1 when free
    int scale;
};
extern WideSurface s_wide[kWideSurfaces];
extern GLuint g_wide_cur;     // framebuffer of the current wide surface, 0 = none
extern int g_wide_w, g_wide_off, g_wide_cur_base;
extern int s_wide_fast;

// ---- 24-bit band ----
struct SkipRect {
    int x1, y1, x2, y2, valid;
};
extern SkipRect s_d24_skip_fb;
extern bool s_depth24_skip_up;

// ---- paths (gl_paths.cpp) ----
void up_add(int x1, int y1, int x2, int y2);
void flush_cpu_upload(void);
// The rectangle's pixels from the CPU copy as RGBA8, rows adjacent.
void convert_rect(const UpRect& r, uint32_t* out);
void flush_flat_batch(void);
void flush_tex_batch(void);
void tex_batch_draw_passes(int n, int mode);
void wide_target_begin(int x_offset, GLint u_xoff, GLint u_xhalf);
void depth24_mark_scanout_band(void);
void reupload_after_load(void);
void push_flat(const hw::FlatVertex* v, int n, const hw::FlatKey& key);
void push_tex(const hw::TexVertex* v, int n, const hw::TexKey& key);
void flush_batches(void);
void refresh_raw_texture(void);
void copy_on_card(int src_x, int src_y, int dst_x, int dst_y, int w, int h);
void set_draw_area(int left, int top, int right, int bottom);
extern hw::Hazards s_hazards;

// ---- the card (gl_context.cpp) ----
// Makes the context (an EGL surfaceless one) and every object; false when
// this machine offers no OpenGL 3.3 core context. Idempotent.
bool start(void);
// Deletes every object and the context; the backend is not ready after it.
void shutdown(void);
// Why start() failed, for messages.
const char* start_error(void);
// Makes the backend's context current on this thread.
void make_current(void);
void set_scale(int scale);
// The scaled image's raw RGBA8 bytes and stencil bits over a VRAM rectangle
// (w * scale x h * scale each, rows top first); for tests and the presenter.
void read_image(int x, int y, int w, int h, uint32_t* rgba, uint8_t* stencil);
// The wide surface of base_x (created when needed); null when none.
WideSurface* wide_surface(int base_x, bool create);
void wide_free_all(void);
void wide_read(const WideSurface& s, int y, int h, uint32_t* rgba);

} // namespace gl
