// The OpenGL backend's context and objects: an OpenGL 3.3 core context of its
// own (EGL, surfaceless, so it needs no window), the entry points it calls
// through pointers, the two VRAM textures, the scaled framebuffer with its
// stencil, the programs and vertex arrays, the native-wide surfaces, and
// read-back of the scaled image. Presenting into a window is the game host's;
// it reads the scaled image through render_display_hires.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <epoxy/egl.h>

#include "runtime/gpu/draw_queue.h"
#include "runtime/gpu/gl_backend.h"

#include "gl_blit_frag.h"
#include "gl_blit_vert.h"
#include "gl_geo_frag.h"
#include "gl_geo_vert.h"
#include "gl_tex_frag.h"
#include "gl_tex_vert.h"

namespace gl {

// Each pointer starts null and is filled by make_context, so no p_ call may run before that has
// succeeded. The deletion code in shutdown and free_target tests the object's name first, which
// keeps it off null pointers after a start that failed early.
#define CORVALITH_GL_DEFINE(type, name) type p_##name = nullptr;
CORVALITH_GL_ENTRY_POINTS(CORVALITH_GL_DEFINE)
#undef CORVALITH_GL_DEFINE

bool s_raster_ok = false;
uint16_t* s_vram = vram;
// set_scale may change this before the card is started; make_objects then sizes the first
// framebuffer with it.
int s_scale = 1;
// Zero means "no object" in all these names; shutdown and free_target rely on it to skip what was
// not made.
GLuint s_up_tex = 0, s_raw_tex = 0, s_hr_fbo = 0, s_hr_colour = 0, s_hr_stencil = 0;
GLuint s_geo_prog = 0, s_tex_prog = 0, s_blit_prog = 0;
GLuint s_geo_vao = 0, s_geo_vbo = 0, s_tex_vao = 0, s_tex_vbo = 0, s_blit_vao = 0, s_blit_vbo = 0;
// OpenGL ignores a glUniform call on location -1, so a uniform that the linked program does not
// have is skipped instead of raising an error.
GLint s_uBlitSrc = -1, s_uBlitPass = -1, s_uBlitMaskset = -1, s_uBlitSrcDiv = -1, s_uBlitSrcOff = -1;
GLint s_uVram = -1, s_uSemipass = -1, s_uSemimode = -1, s_uTwin = -1, s_uMaskset = -1, s_uFilter = -1;
GLint s_uScale = -1;
GLint s_geo_uXoff = -1, s_geo_uXhalf = -1, s_geo_uXscale = -1, s_geo_uXcenter = -1, s_geo_uScale = -1;
GLint s_tex_uXoff = -1, s_tex_uXhalf = -1, s_tex_uXscale = -1, s_tex_uXcenter = -1;
// Base -1 marks a free slot because 0 is a valid display x. wide_surface looks for that value when
// it needs a slot, and wide_free_all puts it back.
WideSurface s_wide[kWideSurfaces] = {{0, 0, 0, -1, 1}, {0, 0, 0, -1, 1}, {0, 0, 0, -1, 1}, {0, 0, 0, -1, 1}};

// Host-only: the EGL display and context this backend made (not saved).
static EGLDisplay s_egl_display = EGL_NO_DISPLAY;
static EGLContext s_egl_context = EGL_NO_CONTEXT;
static bool s_start_failed = false;
static char s_start_error[256] = "";

// Keeps the message for start_error, cut to 255 characters, and prints it. The result is false so
// that a caller can leave with "return fail(...)".
static bool fail(const char* what)
{
    std::snprintf(s_start_error, sizeof s_start_error, "%s", what);
    std::fprintf(stdout, "corvalith: opengl: %s\n", what);
    return false;
}

// The pointer refers to a static buffer that the next fail overwrites. shutdown leaves the text
// alone, so the reason can still be read after start has cleaned up.
const char* start_error(void) { return s_start_error; }

void make_current(void)
{
    // Comparing first avoids a needless context switch, since many paths call this on entry. With
    // no context, before start or after shutdown, it does nothing.
    if (s_egl_context != EGL_NO_CONTEXT && eglGetCurrentContext() != s_egl_context)
        eglMakeCurrent(s_egl_display, EGL_NO_SURFACE, EGL_NO_SURFACE, s_egl_context);
}

// Each step needs the one before it: display, extensions, context, then entry points. A failed
// step leaves what was already made in the static handles, where shutdown, called by start, finds
// and releases it.
static bool make_context(void)
{
    if (!epoxy_has_egl()) return fail("no EGL on this machine");
    // Asking with no display queries the client extensions, which have to be known before a
    // surfaceless display can be requested.
    if (!epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless"))
        return fail("EGL cannot make a context without a window");
    s_egl_display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    EGLint major = 0, minor = 0;
    if (s_egl_display == EGL_NO_DISPLAY || !eglInitialize(s_egl_display, &major, &minor))
        return fail("EGL display unavailable");
    if (!epoxy_has_egl_extension(s_egl_display, "EGL_KHR_surfaceless_context") ||
        !epoxy_has_egl_extension(s_egl_display, "EGL_KHR_no_config_context"))
        return fail("EGL cannot make a context without a window");
    // EGL's default API is OpenGL ES; without this call the context request below would not be one
    // for desktop OpenGL.
    eglBindAPI(EGL_OPENGL_API);
    const EGLint attrs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3,
                            EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    // No config is chosen because nothing is drawn to an EGL surface: every draw goes to a
    // framebuffer object. The two display extensions checked above permit this.
    s_egl_context = eglCreateContext(s_egl_display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attrs);
    if (s_egl_context == EGL_NO_CONTEXT) return fail("no OpenGL 3.3 core context");
    if (!eglMakeCurrent(s_egl_display, EGL_NO_SURFACE, EGL_NO_SURFACE, s_egl_context))
        return fail("cannot make the OpenGL context current");
    bool all = true;
// glBlendEquationSeparate alone may be missing, and its callers test the pointer before using it.
// Any other name added to the entry point list becomes required for a start.
#define CORVALITH_GL_LOAD(type, name)                                                  \
    p_##name = reinterpret_cast<type>(eglGetProcAddress(#name));                        \
    if (!p_##name && std::strcmp(#name, "glBlendEquationSeparate") != 0) all = false;
    CORVALITH_GL_ENTRY_POINTS(CORVALITH_GL_LOAD)
#undef CORVALITH_GL_LOAD
    if (!all) return fail("OpenGL entry points missing");
    return true;
}

// The shaders are written for GLSL 3.30. A card with OpenGL 4.0 builds them
// as GLSL 4.00, which gives the triangles' per-fragment arithmetic `precise`
// (gl_precise.glsl): unfused, it truncates where the software rasteriser
// truncates.
static std::string shader_text(const char* source)
{
    std::string text = source;
    GLint major = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    const std::string v330 = "#version 330 core";
    // The version is swapped only when it stands at the very beginning of the source. A shader
    // that opens with anything else, even a comment, is built with the version it states.
    if (major >= 4 && text.compare(0, v330.size(), v330) == 0) text.replace(0, v330.size(), "#version 400 core");
    return text;
}

// Returns 0 after logging the compiler's message, and link takes 0 as "no shader". The context
// must be current, since shader_text asks it for its version.
static GLuint compile(GLenum stage, const char* source)
{
    const std::string text = shader_text(source);
    const char* const sources[1] = {text.c_str()};
    const GLuint sh = p_glCreateShader(stage);
    p_glShaderSource(sh, 1, sources, nullptr);
    p_glCompileShader(sh);
    GLint ok = 0;
    p_glGetShaderiv(sh, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[512] = "";
        p_glGetShaderInfoLog(sh, sizeof log, nullptr, log);
        std::fprintf(stdout, "corvalith: opengl: shader: %s\n", log);
        p_glDeleteShader(sh);
        return 0;
    }
    return sh;
}

static GLuint link(const char* vs_src, const char* fs_src)
{
    // Both stages are compiled before either result is tested, so one run logs the errors of both.
    const GLuint vs = compile(GL_VERTEX_SHADER, vs_src), fs = compile(GL_FRAGMENT_SHADER, fs_src);
    GLuint prog = 0;
    if (vs && fs) {
        prog = p_glCreateProgram();
        p_glAttachShader(prog, vs);
        p_glAttachShader(prog, fs);
        p_glLinkProgram(prog);
        GLint ok = 0;
        p_glGetProgramiv(prog, GL_LINK_STATUS, &ok);
        if (!ok) {
            char log[512] = "";
            p_glGetProgramInfoLog(prog, sizeof log, nullptr, log);
            std::fprintf(stdout, "corvalith: opengl: program: %s\n", log);
            p_glDeleteProgram(prog);
            prog = 0;
        }
    }
    // A shader attached to a linked program is only marked for deletion here and goes away with
    // the program, so shutdown has no shaders to delete.
    if (vs) p_glDeleteShader(vs);
    if (fs) p_glDeleteShader(fs);
    return prog;
}

static GLuint make_texture(GLenum internal, int w, int h, GLenum format, GLenum type)
{
    GLuint t = 0;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    // The default minifying filter reads mipmaps, and a texture with only level 0 would then be
    // incomplete. Integer textures such as s_raw_tex need nearest filtering for the same reason.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, GLint(internal), w, h, 0, format, type, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    return t;
}

// A colour texture with a depth-stencil renderbuffer, cleared to zero.
static bool make_target(int w, int h, GLuint* fbo, GLuint* colour, GLuint* stencil)
{
    *colour = make_texture(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
    p_glGenRenderbuffers(1, stencil);
    p_glBindRenderbuffer(GL_RENDERBUFFER, *stencil);
    p_glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
    p_glBindRenderbuffer(GL_RENDERBUFFER, 0);
    p_glGenFramebuffers(1, fbo);
    p_glBindFramebuffer(GL_FRAMEBUFFER, *fbo);
    p_glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, *colour, 0);
    p_glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, *stencil);
    // An incomplete framebuffer is reported but not deleted here. The names stay in the caller's
    // variables, and set_scale, wide_surface or shutdown frees them.
    const bool ok = p_glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    if (ok) {
        glViewport(0, 0, w, h);
        // glClear obeys the scissor box, so a box left on by earlier drawing would leave part of
        // the new image undefined.
        glDisable(GL_SCISSOR_TEST);
        glClearColor(0, 0, 0, 0);
        glClearStencil(0);
        glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    }
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return ok;
}

// Needs the backend's context current. Zero names are skipped and all three end at zero, so it
// accepts a half-made target and may be called twice.
static void free_target(GLuint* fbo, GLuint* colour, GLuint* stencil)
{
    if (*fbo) p_glDeleteFramebuffers(1, fbo);
    if (*colour) glDeleteTextures(1, colour);
    if (*stencil) p_glDeleteRenderbuffers(1, stencil);
    *fbo = *colour = *stencil = 0;
}

struct Attrib {
    GLuint location;
    GLint size;
    size_t offset;
    bool integer = false; // 32-bit unsigned words, read as such
};

// The vertex array records the buffer that is bound at each pointer call, so the buffer is bound
// first. The array-buffer binding itself is not part of the vertex array, which is why the flushes
// bind the buffer again before filling it.
static void make_vertex_array(GLuint* vao, GLuint* vbo, GLsizei stride, const Attrib* attrs, int n)
{
    p_glGenVertexArrays(1, vao);
    p_glGenBuffers(1, vbo);
    p_glBindVertexArray(*vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, *vbo);
    for (int i = 0; i < n; ++i) {
        p_glEnableVertexAttribArray(attrs[i].location);
        const void* const at = reinterpret_cast<const void*>(attrs[i].offset);
        // The plain call would turn the words into floats, which cannot hold every integer above
        // 2^24 exactly.
        if (attrs[i].integer)
            p_glVertexAttribIPointer(attrs[i].location, attrs[i].size, GL_UNSIGNED_INT, stride, at);
        else
            p_glVertexAttribPointer(attrs[i].location, attrs[i].size, GL_FLOAT, GL_FALSE, stride, at);
    }
    p_glBindVertexArray(0);
    p_glBindBuffer(GL_ARRAY_BUFFER, 0);
}

static bool make_objects(void)
{
    // Room for the largest rectangle, all of VRAM: 1024 x 512 pixels of 4 bytes, 2 MiB.
    // flush_cpu_upload converts one rectangle at a time into it.
    s_conv = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * kVramWidth * kVramHeight));
    if (!s_conv) return fail("out of memory");
    s_up_tex = make_texture(GL_RGBA8, kVramWidth, kVramHeight, GL_RGBA, GL_UNSIGNED_BYTE);
    // The 16-bit VRAM words as they are, for the textured program to sample; s_up_tex holds
    // converted pixels for the blit.
    s_raw_tex = make_texture(GL_R16UI, kVramWidth, kVramHeight, GL_RED_INTEGER, GL_UNSIGNED_SHORT);
    if (!make_target(kVramWidth * s_scale, kVramHeight * s_scale, &s_hr_fbo, &s_hr_colour, &s_hr_stencil))
        return fail("scaled framebuffer incomplete");
    s_geo_prog = link(kGlGeoVert, kGlGeoFrag);
    s_tex_prog = link(kGlTexVert, kGlTexFrag);
    s_blit_prog = link(kGlBlitVert, kGlBlitFrag);
    if (!s_geo_prog || !s_tex_prog || !s_blit_prog) return fail("shader programs did not build");
    s_uBlitSrc = p_glGetUniformLocation(s_blit_prog, "uBlitSrc");
    s_uBlitPass = p_glGetUniformLocation(s_blit_prog, "uBlitPass");
    s_uBlitMaskset = p_glGetUniformLocation(s_blit_prog, "uBlitMaskset");
    s_uBlitSrcDiv = p_glGetUniformLocation(s_blit_prog, "uBlitSrcDiv");
    s_uBlitSrcOff = p_glGetUniformLocation(s_blit_prog, "uBlitSrcOff");
    s_uVram = p_glGetUniformLocation(s_tex_prog, "uVram");
    s_uSemipass = p_glGetUniformLocation(s_tex_prog, "uSemipass");
    s_uSemimode = p_glGetUniformLocation(s_tex_prog, "uSemimode");
    s_uTwin = p_glGetUniformLocation(s_tex_prog, "uTwin");
    s_uMaskset = p_glGetUniformLocation(s_tex_prog, "uMaskset");
    s_uFilter = p_glGetUniformLocation(s_tex_prog, "uFilter");
    s_uScale = p_glGetUniformLocation(s_tex_prog, "uScale");
    s_geo_uXoff = p_glGetUniformLocation(s_geo_prog, "uXoff");
    s_geo_uXhalf = p_glGetUniformLocation(s_geo_prog, "uXhalf");
    s_geo_uXscale = p_glGetUniformLocation(s_geo_prog, "uXscale");
    s_geo_uXcenter = p_glGetUniformLocation(s_geo_prog, "uXcenter");
    s_geo_uScale = p_glGetUniformLocation(s_geo_prog, "uScale");
    s_tex_uXoff = p_glGetUniformLocation(s_tex_prog, "uXoff");
    s_tex_uXhalf = p_glGetUniformLocation(s_tex_prog, "uXhalf");
    s_tex_uXscale = p_glGetUniformLocation(s_tex_prog, "uXscale");
    s_tex_uXcenter = p_glGetUniformLocation(s_tex_prog, "uXcenter");
    // The stretch factor is 1 between native-wide draws.
    p_glUseProgram(s_geo_prog);
    // Uniforms are 0 after linking, so without these calls the first draws would run with a factor
    // of 0. wide_second_draw puts the 1 back after each use.
    p_glUniform1f(s_geo_uXscale, 1.0f);
    p_glUseProgram(s_tex_prog);
    p_glUniform1f(s_tex_uXscale, 1.0f);
    p_glUseProgram(0);

    // The offsets must follow hw::FlatVertex: floats at 0 and 8, unsigned words at 24, 36 and 48.
    // A field moved there has to be moved here too.
    const Attrib geo[] = {{0, 2, 0}, {1, 4, 8}, {2, 3, 24, true}, {3, 3, 36, true}, {4, 1, 48, true}};
    make_vertex_array(&s_geo_vao, &s_geo_vbo, sizeof(hw::FlatVertex), geo, 5);
    // The last entry starts at byte 100 and takes three floats, so it ends at 112, the size of
    // hw::TexVertex. The stride of 116 then steps over the pad.
    const Attrib tex[] = {{0, 2, 0},  {1, 2, 8},  {2, 4, 16}, {3, 2, 32},        {4, 2, 40},         {5, 1, 48},
                          {6, 1, 52}, {7, 4, 56}, {8, 1, 72}, {9, 3, 76, true}, {10, 3, 88, true}, {11, 3, 100}};
    make_vertex_array(&s_tex_vao, &s_tex_vbo, sizeof(GlTexVertex), tex, 12);
    const Attrib blit[] = {{0, 2, 0}};
    make_vertex_array(&s_blit_vao, &s_blit_vbo, 2 * sizeof(float), blit, 1);
    // Pixels are exact 5-bit steps; nothing may dither them.
    glDisable(GL_DITHER);
    // An OpenGL error stays recorded until it is read, so this one check covers all the calls
    // above.
    return glGetError() == GL_NO_ERROR || fail("OpenGL error while making objects");
}

bool start(void)
{
    if (s_raster_ok) return true;
    if (s_start_failed) return false; // asked once per run
    s_vram = vram;
    if (!make_context() || !make_objects()) {
        s_start_failed = true;
        shutdown();
        // shutdown has just cleared the flag. Without setting it again, the next call would go
        // through the whole failed start once more.
        s_start_failed = true;
        return false;
    }
    s_raster_ok = true;
    return true;
}

// The surfaces are made and freed in the backend's context, whichever one
// the presenter left current.
void wide_free_all(void)
{
    make_current();
    for (WideSurface& s : s_wide) {
        if (s.fbo || s.colour || s.stencil) free_target(&s.fbo, &s.colour, &s.stencil);
        s.base = -1;
    }
    // The current target may be one of the framebuffers just deleted; 0 stops the second draws
    // until wide_set_target picks a surface again.
    g_wide_cur = 0;
}

// Finds the surface by its base x or, when asked to, makes one in the first free slot. If other
// bases hold all four slots the result is null; none is evicted. The pointer leads into s_wide,
// and the objects behind it last until wide_free_all.
WideSurface* wide_surface(int base_x, bool create)
{
    if (!s_raster_ok || g_wide_w <= 0) return nullptr;
    for (WideSurface& s : s_wide)
        if (s.base == base_x && s.fbo) return &s;
    if (!create) return nullptr;
    make_current();
    for (WideSurface& s : s_wide) {
        if (s.base != -1) continue;
        // A width of 426 at scale 2 gives 852 x 1024 pixels. The base is set only after success,
        // so a slot that failed stays free.
        if (!make_target(g_wide_w * s_scale, kVramHeight * s_scale, &s.fbo, &s.colour, &s.stencil)) {
            free_target(&s.fbo, &s.colour, &s.stencil);
            return nullptr;
        }
        s.base = base_x;
        s.scale = s_scale;
        return &s;
    }
    return nullptr;
}

void shutdown(void)
{
    if (s_egl_context != EGL_NO_CONTEXT) {
        // Deleting objects needs their context current, so they go first, then the context, then
        // the display.
        make_current();
        wide_free_all();
        free_target(&s_hr_fbo, &s_hr_colour, &s_hr_stencil);
        if (s_up_tex) glDeleteTextures(1, &s_up_tex);
        if (s_raw_tex) glDeleteTextures(1, &s_raw_tex);
        for (GLuint* p : {&s_geo_prog, &s_tex_prog, &s_blit_prog})
            if (*p) p_glDeleteProgram(*p);
        for (GLuint* vao : {&s_geo_vao, &s_tex_vao, &s_blit_vao})
            if (*vao) p_glDeleteVertexArrays(1, vao);
        for (GLuint* vbo : {&s_geo_vbo, &s_tex_vbo, &s_blit_vbo})
            if (*vbo) p_glDeleteBuffers(1, vbo);
        // EGL keeps a destroyed context alive while it is current, so it is released first.
        eglMakeCurrent(s_egl_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroyContext(s_egl_display, s_egl_context);
    }
    s_egl_context = EGL_NO_CONTEXT;
    if (s_egl_display != EGL_NO_DISPLAY) eglTerminate(s_egl_display);
    s_egl_display = EGL_NO_DISPLAY;
    s_up_tex = s_raw_tex = 0;
    s_geo_prog = s_tex_prog = s_blit_prog = 0;
    s_geo_vao = s_geo_vbo = s_tex_vao = s_tex_vbo = s_blit_vao = s_blit_vbo = 0;
    std::free(s_conv);
    s_conv = nullptr;
    s_raster_ok = false;
    s_start_failed = false;
    // Rectangles and vertices still waiting were meant for the deleted objects, so they are
    // dropped.
    s_up_nrects = 0;
    s_fb_n = s_tb_n = 0;
}

void set_scale(int scale)
{
    // Out-of-range values are clamped: 0 becomes 1 and 7 becomes 4.
    scale = scale < 1 ? 1 : scale > 4 ? 4 : scale;
    if (!s_raster_ok) {
        s_scale = scale;
        return;
    }
    if (scale == s_scale) return;
    // Waiting vertices are drawn while s_scale still matches the framebuffer; the flush takes its
    // viewport and scissor from it.
    flush_batches();
    make_current();
    // The new target is built in locals, so the old one is untouched if the card refuses the size.
    GLuint fbo = 0, colour = 0, stencil = 0;
    if (!make_target(kVramWidth * scale, kVramHeight * scale, &fbo, &colour, &stencil)) {
        free_target(&fbo, &colour, &stencil);
        std::fprintf(stdout, "corvalith: opengl: cannot make the %dx framebuffer; staying at %dx\n", scale, s_scale);
        return; // the card stays at the old scale
    }
    free_target(&s_hr_fbo, &s_hr_colour, &s_hr_stencil);
    s_hr_fbo = fbo, s_hr_colour = colour, s_hr_stencil = stencil;
    // This must precede the upload below, which sizes its blit from s_scale. The wide surfaces
    // were made at the old scale, so they are freed and wide_surface makes them again on demand.
    s_scale = scale;
    wide_free_all();
    // The new image starts from VRAM.
    s_up_nrects = 0;
    // Corners are inclusive, so this is the whole of VRAM and covers whatever the emptied queue
    // held.
    up_add(0, 0, kVramWidth - 1, kVramHeight - 1);
    flush_cpu_upload();
}

void read_image(int x, int y, int w, int h, uint32_t* rgba, uint8_t* stencil)
{
    if (!s_raster_ok) return;
    make_current();
    flush_batches();
    // flush_cpu_upload returns early when no rectangle is queued, so it cannot be relied on to
    // draw the batches; hence both calls.
    flush_cpu_upload();
    const int s = s_scale;
    p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
    // Stencil rows have one byte per pixel. With the default alignment of 4, a 3-pixel row would
    // be padded to 4 bytes and the rows would no longer be adjacent.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // Either output may be null to skip it. At scale 2, a 320 x 240 rectangle at (10, 20) is read
    // as 640 x 480 pixels from (20, 40).
    if (rgba) glReadPixels(x * s, y * s, w * s, h * s, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    if (stencil) glReadPixels(x * s, y * s, w * s, h * s, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, stencil);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void wide_read(const WideSurface& s, int y, int h, uint32_t* rgba)
{
    make_current();
    flush_batches();
    flush_cpu_upload();
    p_glBindFramebuffer(GL_FRAMEBUFFER, s.fbo);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // Reads whole rows, margins included, so rgba must hold the full width: 240 rows of a 426-wide
    // surface at scale 2 take 852 x 480 = 408,960 entries.
    glReadPixels(0, y * s.scale, g_wide_w * s.scale, h * s.scale, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}


} // namespace gl
