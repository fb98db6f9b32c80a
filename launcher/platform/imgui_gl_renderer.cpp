// ImGui's OpenGL 3.3 renderer for the launcher (see the header for how it
// differs from the stock backend): two programs over one vertex layout, the
// textured one as ImGui's own and a flat one that only passes the vertex
// colour on, and the split of each draw command into runs for them. The
// launcher's context has no other user, so no OpenGL state is saved or
// restored around a frame; only the scissor test is left off, as the clear
// of the next frame needs it.
#include "launcher/platform/imgui_gl_renderer.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>

namespace {

// Below this many square pixels a flat stretch is drawn textured: every run
// is a draw of its own, which costs more than the texels of a button's frame
// or a divider would.
constexpr float kMinFlatArea = 8192.0f;

// Both programs link this one stage, and its attribute locations 0, 1 and 2 are the indices
// ui_renderer_init gives to position, UV and colour, so the two must change together.
constexpr const char* kVertexShader = R"(#version 330 core
uniform mat4 ProjMtx;
layout (location = 0) in vec2 Position;
layout (location = 1) in vec2 UV;
layout (location = 2) in vec4 Color;
out vec2 Frag_UV;
out vec4 Frag_Color;
void main()
{
    Frag_UV = UV;
    Frag_Color = Color;
    gl_Position = ProjMtx * vec4(Position.xy, 0.0, 1.0);
}
)";

constexpr const char* kTexturedShader = R"(#version 330 core
uniform sampler2D Texture;
in vec2 Frag_UV;
in vec4 Frag_Color;
out vec4 Out_Color;
void main()
{
    Out_Color = Frag_Color * texture(Texture, Frag_UV.st);
}
)";

// It has no sampler, so it reads no texel at all; link finds no Texture uniform in it and skips
// that step.
constexpr const char* kFlatShader = R"(#version 330 core
in vec2 Frag_UV;
in vec4 Frag_Color;
out vec4 Out_Color;
void main()
{
    Out_Color = Frag_Color;
}
)";

struct Program {
    // 0 means the program failed to build; ui_renderer_init tests this.
    GLuint name = 0;
    GLint projection = -1;
};

struct Renderer {
    Program textured;
    Program flat;
    GLuint vertex_array = 0;
    GLuint vertex_buffer = 0;
    GLuint index_buffer = 0;
    // Bytes of storage the buffer holds now; upload grows it when a draw list needs more and it
    // never shrinks.
    GLsizeiptr vertex_capacity = 0;
    GLsizeiptr index_capacity = 0;
    GLuint font_texture = 0;
    ImVector<UiDrawRun> runs; // reused from command to command
};

// Null until ui_renderer_init has fully succeeded and again after shutdown; the other entry points
// that use it return early on null.
Renderer* s_renderer = nullptr;

// Returns 0 on failure, after printing the log and deleting the shader, so the caller has nothing
// to release.
GLuint compile(GLenum stage, const char* source)
{
    const GLuint shader = glCreateShader(stage);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok) return shader;
    char log[512] = "";
    glGetShaderInfoLog(shader, sizeof log, nullptr, log);
    std::fprintf(stderr, "[launcher] shader failed: %s\n", log);
    glDeleteShader(shader);
    return 0;
}

// The vertex shader stays the caller's, as it serves two programs; the fragment shader is compiled
// and deleted here. On failure the returned name is 0.
Program link(GLuint vertex, const char* fragment_source)
{
    Program program;
    const GLuint fragment = compile(GL_FRAGMENT_SHADER, fragment_source);
    if (!vertex || !fragment) {
        if (fragment) glDeleteShader(fragment);
        return program;
    }
    const GLuint name = glCreateProgram();
    glAttachShader(name, vertex);
    glAttachShader(name, fragment);
    glLinkProgram(name);
    // A deleted shader lives on while it is attached to a program, so detaching is what lets the
    // deletes here and in ui_renderer_init take effect at once.
    glDetachShader(name, vertex);
    glDetachShader(name, fragment);
    glDeleteShader(fragment);
    GLint ok = GL_FALSE;
    glGetProgramiv(name, GL_LINK_STATUS, &ok);
    if (!ok) {
        glDeleteProgram(name);
        return program;
    }
    program.name = name;
    program.projection = glGetUniformLocation(name, "ProjMtx");
    const GLint texture = glGetUniformLocation(name, "Texture");
    // The location is -1 for the flat program. The sampler is set to unit 0, the unit setup_state
    // makes active.
    if (texture >= 0) {
        glUseProgram(name);
        glUniform1i(texture, 0);
    }
    return program;
}

// ImGui's orthographic projection: DisplayPos at the top left,
// DisplayPos + DisplaySize at the bottom right.
void set_projection(const Program& program, const ImDrawData* data)
{
    const float l = data->DisplayPos.x;
    const float r = data->DisplayPos.x + data->DisplaySize.x;
    const float t = data->DisplayPos.y;
    const float b = data->DisplayPos.y + data->DisplaySize.y;
    // Each inner row is one column of the matrix, hence no transpose on upload. For a display of
    // 1280 by 720 at 0,0, x becomes x / 640 - 1 and y becomes 1 - y / 360, so the top left lands
    // on -1,1 and the bottom right on 1,-1.
    const float projection[4][4] = {
        {2.0f / (r - l), 0.0f, 0.0f, 0.0f},
        {0.0f, 2.0f / (t - b), 0.0f, 0.0f},
        {0.0f, 0.0f, -1.0f, 0.0f},
        {(r + l) / (l - r), (t + b) / (b - t), 0.0f, 1.0f},
    };
    // glUniform writes to the program in use, so the program has to be selected first; it is still
    // selected on return.
    glUseProgram(program.name);
    glUniformMatrix4fv(program.projection, 1, GL_FALSE, &projection[0][0]);
}

// Run at the start of a frame and again when a draw list asks for a reset. It leaves blending on,
// which ui_renderer_render's own record of the state relies on.
void setup_state(const ImDrawData* data, int fb_width, int fb_height)
{
    glEnable(GL_BLEND);
    glBlendEquation(GL_FUNC_ADD);
    // Alpha has its own factors so that coverage adds up: half-transparent over an empty target
    // gives alpha 0.5, where the colour factors would give 0.25.
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glDisable(GL_CULL_FACE);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_PRIMITIVE_RESTART);
    glEnable(GL_SCISSOR_TEST);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    glViewport(0, 0, fb_width, fb_height);
    glActiveTexture(GL_TEXTURE0);
    glBindSampler(0, 0);
    set_projection(s_renderer->flat, data);
    set_projection(s_renderer->textured, data);
    // The index buffer binding is part of the vertex array's state, so the array must be bound
    // before the index buffer is.
    glBindVertexArray(s_renderer->vertex_array);
    glBindBuffer(GL_ARRAY_BUFFER, s_renderer->vertex_buffer);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, s_renderer->index_buffer);
}

// Fills the buffer bound to target from its start; capacity must be the one kept for that buffer.
// After a list of 60000 bytes, one of 40000 reuses the storage and one of 80000 replaces it.
void upload(GLenum target, GLsizeiptr* capacity, GLsizeiptr size, const void* bytes)
{
    if (*capacity < size) {
        *capacity = size;
        glBufferData(target, size, nullptr, GL_STREAM_DRAW);
    }
    glBufferSubData(target, 0, size, bytes);
}

// Half the cross product of two edges; the absolute value makes it independent of winding. Corners
// 0,0 and 100,0 and 0,50 give 2500.
float triangle_area(const ImDrawVert& a, const ImDrawVert& b, const ImDrawVert& c)
{
    return 0.5f * std::fabs((b.pos.x - a.pos.x) * (c.pos.y - a.pos.y) - (c.pos.x - a.pos.x) * (b.pos.y - a.pos.y));
}

} // namespace

namespace {

// Appends a finished stretch; one too small to pay for a draw of its own is
// drawn textured. Merged into the last run when that is of the same kind.
void close_stretch(ImVector<UiDrawRun>* runs, UiDrawRun stretch, float area, float min_area)
{
    // The split starts with an empty stretch, which is closed here unused when the first triangle
    // is flat.
    if (stretch.count == 0) return;
    // Turning the kind to textured comes before the merge, so a small flat stretch between two
    // textured ones joins both into one run. The picture stays the same, since its UVs point at
    // the atlas's white pixel. Adding up counts is enough because stretches arrive in order and
    // without gaps.
    if (stretch.kind != UiRunKind::Textured && area < min_area) stretch.kind = UiRunKind::Textured;
    if (!runs->empty() && runs->back().kind == stretch.kind)
        runs->back().count += stretch.count;
    else
        runs->push_back(stretch);
}

// The exact comparison works because ImGui gives untextured shapes the white pixel's UV unchanged.
// A vertex is opaque only at alpha 255.
UiRunKind vertex_kind(const ImDrawVert& v, ImVec2 white)
{
    if (v.uv.x != white.x || v.uv.y != white.y) return UiRunKind::Textured;
    return (v.col & IM_COL32_A_MASK) == IM_COL32_A_MASK ? UiRunKind::FlatOpaque : UiRunKind::Flat;
}

// The kind all three vertices allow: textured before flat before opaque.
UiRunKind triangle_kind(const ImDrawVert& a, const ImDrawVert& b, const ImDrawVert& c, ImVec2 white)
{
    // This depends on the enumerators' order in UiRunKind. One corner with alpha below 255 is
    // enough to need blending, as colour is interpolated over the whole triangle.
    return std::min({vertex_kind(a, white), vertex_kind(b, white), vertex_kind(c, white)});
}

} // namespace

// Runs come out in drawing order, with first counted from the command's own IdxOffset. With 18
// indices, two textured triangles, three flat ones of 9000 in total area and a textured one, a
// min_area of 8192 gives runs of 6, 9 and 3 indices; were the flat area 900, one textured run of
// 18 would remain.
void ui_split_draw_runs(const ImDrawList* list, const ImDrawCmd& command, ImTextureID font_texture, ImVec2 white_uv,
                        float min_area, ImVector<UiDrawRun>* runs)
{
    runs->resize(0);
    if (command.ElemCount == 0) return;
    // In another texture the texel at the white pixel's UV can be any colour, so such a command is
    // never drawn flat.
    if (command.TextureId != font_texture) {
        runs->push_back(UiDrawRun{0, command.ElemCount, UiRunKind::Textured});
        return;
    }
    // Indices count from the command's VtxOffset, just as the draw call adds it as base vertex.
    const ImDrawIdx* indices = list->IdxBuffer.Data + command.IdxOffset;
    const ImDrawVert* vertices = list->VtxBuffer.Data + command.VtxOffset;
    UiDrawRun stretch{0, 0, UiRunKind::Textured};
    float area = 0.0f;
    for (unsigned i = 0; i + 3 <= command.ElemCount; i += 3) {
        const ImDrawVert& a = vertices[indices[i]];
        const ImDrawVert& b = vertices[indices[i + 1]];
        const ImDrawVert& c = vertices[indices[i + 2]];
        const UiRunKind kind = triangle_kind(a, b, c, white_uv);
        if (kind != stretch.kind) {
            close_stretch(runs, stretch, area, min_area);
            stretch = UiDrawRun{i, 0, kind};
            area = 0.0f;
        }
        stretch.count += 3;
        if (kind != UiRunKind::Textured) area += triangle_area(a, b, c);
    }
    // The loop closes a stretch only when the kind changes, so the last one is still open here.
    close_stretch(runs, stretch, area, min_area);
}

// Needs a current OpenGL context and an ImGui context. A repeated call changes nothing; a failed
// one releases what it made and leaves s_renderer null, so it can be tried again.
bool ui_renderer_init()
{
    if (s_renderer) return true;
    Renderer* r = new Renderer();
    const GLuint vertex = compile(GL_VERTEX_SHADER, kVertexShader);
    r->textured = link(vertex, kTexturedShader);
    r->flat = link(vertex, kFlatShader);
    if (vertex) glDeleteShader(vertex);
    if (!r->textured.name || !r->flat.name) {
        if (r->textured.name) glDeleteProgram(r->textured.name);
        if (r->flat.name) glDeleteProgram(r->flat.name);
        delete r;
        return false;
    }
    glGenVertexArrays(1, &r->vertex_array);
    glGenBuffers(1, &r->vertex_buffer);
    glGenBuffers(1, &r->index_buffer);
    glBindVertexArray(r->vertex_array);
    // glVertexAttribPointer records the buffer bound at the time of the call, so this bind must
    // come before the three pointers. They stay valid when upload replaces the storage, as the
    // buffer's name is kept.
    glBindBuffer(GL_ARRAY_BUFFER, r->vertex_buffer);
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    glEnableVertexAttribArray(2);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(ImDrawVert),
                          reinterpret_cast<void*>(offsetof(ImDrawVert, pos)));
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, sizeof(ImDrawVert),
                          reinterpret_cast<void*>(offsetof(ImDrawVert, uv)));
    // Normalised bytes: 0 to 255 reaches the shader as 0.0 to 1.0.
    glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(ImDrawVert),
                          reinterpret_cast<void*>(offsetof(ImDrawVert, col)));
    glBindVertexArray(0);
    s_renderer = r;

    ImGuiIO& io = ImGui::GetIO();
    io.BackendRendererName = "corvalith_launcher_gl3";
    // Lets ImGui exceed 65536 vertices in a list with 16-bit indices by setting VtxOffset on its
    // commands, which the split and the draw call both apply.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    return true;
}

// Both the OpenGL and the ImGui context must still exist here.
void ui_renderer_shutdown()
{
    if (!s_renderer) return;
    Renderer* r = s_renderer;
    if (r->font_texture) {
        glDeleteTextures(1, &r->font_texture);
        // The atlas must not keep the name of a deleted texture.
        ImGui::GetIO().Fonts->SetTexID(nullptr);
    }
    glDeleteBuffers(1, &r->vertex_buffer);
    glDeleteBuffers(1, &r->index_buffer);
    glDeleteVertexArrays(1, &r->vertex_array);
    glDeleteProgram(r->textured.name);
    glDeleteProgram(r->flat.name);
    ImGuiIO& io = ImGui::GetIO();
    io.BackendRendererName = nullptr;
    io.BackendFlags &= ~ImGuiBackendFlags_RendererHasVtxOffset;
    delete r;
    s_renderer = nullptr;
}

// May be called again after the atlas changes; the former texture is then replaced. Draw commands
// carry the texture id they were recorded with, so a rebuild belongs before a frame is built, not
// between building and rendering it.
void ui_renderer_build_fonts()
{
    if (!s_renderer) return;
    ImGuiIO& io = ImGui::GetIO();
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    if (s_renderer->font_texture) glDeleteTextures(1, &s_renderer->font_texture);
    glGenTextures(1, &s_renderer->font_texture);
    glBindTexture(GL_TEXTURE_2D, s_renderer->font_texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    glBindTexture(GL_TEXTURE_2D, 0);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(s_renderer->font_texture)));
}

void ui_renderer_render(const ImDrawData* data)
{
    if (!s_renderer || !data) return;
    const int fb_width = static_cast<int>(data->DisplaySize.x * data->FramebufferScale.x);
    const int fb_height = static_cast<int>(data->DisplaySize.y * data->FramebufferScale.y);
    // A window without area, such as a minimised one, has nothing to draw.
    if (fb_width <= 0 || fb_height <= 0) return;
    setup_state(data, fb_width, fb_height);

    const ImTextureID font_texture = ImGui::GetIO().Fonts->TexID;
    const ImVec2 white_uv = ImGui::GetIO().Fonts->TexUvWhitePixel;
    const ImVec2 clip_off = data->DisplayPos;
    const ImVec2 clip_scale = data->FramebufferScale;
    const GLenum index_type = sizeof(ImDrawIdx) == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT;
    // These two mirror the OpenGL state so that unchanged state is not set again. 0 matches no
    // linked program, so the first run always selects its own.
    GLuint bound_program = 0;
    bool blending = true;
    for (int n = 0; n < data->CmdListsCount; ++n) {
        const ImDrawList* list = data->CmdLists[n];
        upload(GL_ARRAY_BUFFER, &s_renderer->vertex_capacity,
               static_cast<GLsizeiptr>(list->VtxBuffer.Size) * static_cast<GLsizeiptr>(sizeof(ImDrawVert)),
               list->VtxBuffer.Data);
        upload(GL_ELEMENT_ARRAY_BUFFER, &s_renderer->index_capacity,
               static_cast<GLsizeiptr>(list->IdxBuffer.Size) * static_cast<GLsizeiptr>(sizeof(ImDrawIdx)),
               list->IdxBuffer.Data);
        for (const ImDrawCmd& command : list->CmdBuffer) {
            if (command.UserCallback) {
                if (command.UserCallback == ImDrawCallback_ResetRenderState) {
                    setup_state(data, fb_width, fb_height);
                    // setup_state has changed the program and blending behind the mirrored values;
                    // left stale, they could skip a switch the next run needs.
                    bound_program = 0;
                    blending = true;
                } else {
                    command.UserCallback(list, &command);
                }
                continue;
            }
            const ImVec2 clip_min((command.ClipRect.x - clip_off.x) * clip_scale.x,
                                  (command.ClipRect.y - clip_off.y) * clip_scale.y);
            const ImVec2 clip_max((command.ClipRect.z - clip_off.x) * clip_scale.x,
                                  (command.ClipRect.w - clip_off.y) * clip_scale.y);
            if (clip_max.x <= clip_min.x || clip_max.y <= clip_min.y) continue;
            // OpenGL counts scissor rows from the bottom, so y is flipped. At scale 2 and a
            // framebuffer height of 1440, a clip from 10,20 to 110,70 becomes x 20, y 1300, width
            // 200, height 100.
            glScissor(static_cast<int>(clip_min.x), static_cast<int>(static_cast<float>(fb_height) - clip_max.y),
                      static_cast<int>(clip_max.x - clip_min.x), static_cast<int>(clip_max.y - clip_min.y));
            glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<intptr_t>(command.TextureId)));

            ui_split_draw_runs(list, command, font_texture, white_uv, kMinFlatArea, &s_renderer->runs);
            for (const UiDrawRun& run : s_renderer->runs) {
                const GLuint program =
                    run.kind == UiRunKind::Textured ? s_renderer->textured.name : s_renderer->flat.name;
                if (program != bound_program) {
                    glUseProgram(program);
                    bound_program = program;
                }
                // At full alpha blending would just replace the target's colour, so opaque runs do
                // without it.
                const bool blend = run.kind != UiRunKind::FlatOpaque;
                if (blend != blending) {
                    if (blend)
                        glEnable(GL_BLEND);
                    else
                        glDisable(GL_BLEND);
                    blending = blend;
                }
                // A byte offset into the index buffer: IdxOffset 300 and first 6 with 2-byte
                // indices give 612.
                const size_t offset = (command.IdxOffset + run.first) * sizeof(ImDrawIdx);
                glDrawElementsBaseVertex(GL_TRIANGLES, static_cast<GLsizei>(run.count), index_type,
                                         reinterpret_cast<void*>(offset), static_cast<GLint>(command.VtxOffset));
            }
        }
    }
    // The next frame's clear must reach the whole framebuffer.
    glDisable(GL_SCISSOR_TEST);
}
