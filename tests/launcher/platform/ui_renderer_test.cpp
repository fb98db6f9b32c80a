// The launcher's ImGui renderer: how a draw command is split into textured,
// flat and opaque runs, and that a scene with every kind of run (gradients,
// translucent and rounded shapes with their soft edges, text, a picture,
// clipping, hairlines) comes out pixel for pixel as ImGui's own OpenGL 3
// backend draws it. The pixel check needs an OpenGL context without a window
// and skips, saying why, where there is none.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "launcher/platform/imgui_gl_renderer.h"
#include "tests/launcher/offscreen_gl.h"

namespace {

// Mesa's EGL vendor library and its software driver keep some blocks only in
// their own globals; unloaded at exit, the leak checker would find them
// unreferenced in an unknown module. They stay loaded; nothing of ours is
// exempted.
[[maybe_unused]] const bool s_driver_resident = [] {
    for (const char* library : {"libEGL_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
        dlopen(library, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    return true;
}();

const ImTextureID kAtlas = reinterpret_cast<ImTextureID>(static_cast<intptr_t>(7));
const ImTextureID kPicture = reinterpret_cast<ImTextureID>(static_cast<intptr_t>(8));
const ImVec2 kWhite(0.25f, 0.75f);
constexpr float kMinArea = 100.0f;

// A hand-built draw list: each triangle given by its kind and size.
struct Tri {
    char kind;   // 't' textured, 'f' flat translucent, 'o' flat opaque, 'h' half: one textured vertex
    float side;  // a right triangle with this side length: area side * side / 2
};

struct Built {
    ImDrawList list{nullptr};
    ImDrawCmd command;
};

void build(Built* b, const std::vector<Tri>& tris, ImTextureID texture, unsigned skip_vertices = 0,
           unsigned skip_indices = 0)
{
    for (unsigned i = 0; i < skip_vertices; ++i) b->list.VtxBuffer.push_back(ImDrawVert{});
    for (unsigned i = 0; i < skip_indices; ++i) b->list.IdxBuffer.push_back(0);
    unsigned vertex = 0;
    for (const Tri& t : tris) {
        const ImVec2 corners[3] = {{0.0f, 0.0f}, {t.side, 0.0f}, {0.0f, t.side}};
        for (int k = 0; k < 3; ++k) {
            ImDrawVert v{};
            v.pos = corners[k];
            v.uv = (t.kind == 't' || (t.kind == 'h' && k == 2)) ? ImVec2(0.5f, 0.5f) : kWhite;
            v.col = t.kind == 'f' ? IM_COL32(10, 20, 30, 254) : IM_COL32(10, 20, 30, 255);
            b->list.VtxBuffer.push_back(v);
            b->list.IdxBuffer.push_back(static_cast<ImDrawIdx>(vertex++));
        }
    }
    b->command = ImDrawCmd();
    b->command.TextureId = texture;
    b->command.VtxOffset = skip_vertices;
    b->command.IdxOffset = skip_indices;
    b->command.ElemCount = static_cast<unsigned>(tris.size() * 3);
}

std::string describe(const ImVector<UiDrawRun>& runs)
{
    std::string text;
    for (const UiDrawRun& r : runs) {
        const char kind = r.kind == UiRunKind::Textured ? 't' : r.kind == UiRunKind::Flat ? 'f' : 'o';
        text += std::string(text.empty() ? "" : " ") + kind + std::to_string(r.first) + "+" + std::to_string(r.count);
    }
    return text;
}

TEST(UiDrawRuns, triangles_are_grouped_by_kind_and_small_stretches_are_drawn_textured)
{
    struct Case {
        const char* name;
        std::vector<Tri> tris;
        ImTextureID texture;
        const char* runs;
    };
    const Case cases[] = {
        {"a background: opaque gradient then a translucent band",
         {{'o', 20}, {'o', 20}, {'f', 20}, {'f', 20}}, kAtlas, "o0+6 f6+6"},
        {"text, a large panel, text", {{'t', 5}, {'o', 30}, {'t', 5}}, kAtlas, "t0+3 o3+3 t6+3"},
        {"a small opaque shape between texts joins them", {{'t', 5}, {'o', 10}, {'t', 5}}, kAtlas, "t0+9"},
        {"a small translucent shape joins them too", {{'t', 5}, {'f', 14}, {'t', 5}}, kAtlas, "t0+9"},
        {"small opaque pieces are counted together", {{'o', 8}, {'o', 8}, {'o', 8}, {'o', 8}}, kAtlas, "o0+12"},
        {"one translucent vertex makes the triangle translucent", {{'o', 30}, {'f', 30}, {'o', 30}}, kAtlas,
         "o0+3 f3+3 o6+3"},
        {"one textured vertex makes the triangle textured", {{'o', 30}, {'h', 30}}, kAtlas, "o0+3 t3+3"},
        {"a small stretch after a large one of another kind", {{'o', 30}, {'f', 5}}, kAtlas, "o0+3 t3+3"},
        {"a picture's texture is always textured", {{'o', 30}, {'f', 30}}, kPicture, "t0+6"},
    };
    for (const Case& c : cases) {
        Built b;
        build(&b, c.tris, c.texture);
        ImVector<UiDrawRun> runs;
        ui_split_draw_runs(&b.list, b.command, kAtlas, kWhite, kMinArea, &runs);
        EXPECT_EQ(describe(runs), c.runs) << c.name;
    }
}

TEST(UiDrawRuns, a_command_reads_its_own_vertices_and_indices_and_an_empty_one_has_no_run)
{
    // The command's stretch begins after other commands' vertices and indices,
    // which would read as textured triangles if they were counted.
    Built b;
    build(&b, {{'o', 30}, {'f', 30}}, kAtlas, 9, 6);
    ImVector<UiDrawRun> runs;
    ui_split_draw_runs(&b.list, b.command, kAtlas, kWhite, kMinArea, &runs);
    EXPECT_EQ(describe(runs), "o0+3 f3+3");

    b.command.ElemCount = 0;
    ui_split_draw_runs(&b.list, b.command, kAtlas, kWhite, kMinArea, &runs);
    EXPECT_EQ(runs.Size, 0);
}

// ---- pixels against ImGui's own backend ----

constexpr int kWidth = 320;
constexpr int kHeight = 240;

// A small picture in a texture of its own.
GLuint make_picture()
{
    const uint32_t texels[4] = {0xFF0000FFu, 0x8000FF00u, 0xFFFF0000u, 0x40FFFFFFu};
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
    glBindTexture(GL_TEXTURE_2D, 0);
    return name;
}

// One frame of a scene with every kind of run; the same on every call.
void draw_scene(GLuint picture)
{
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(kWidth, kHeight);
    io.DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();

    ImDrawList* back = ImGui::GetBackgroundDrawList();
    const ImU32 top = IM_COL32(10, 12, 20, 255), deep = IM_COL32(16, 20, 31, 255);
    back->AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(kWidth, 100), top, top, deep, deep);
    back->AddRectFilledMultiColor(ImVec2(0, 100), ImVec2(kWidth, kHeight), deep, deep, top, top);
    back->AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(kWidth, 40), IM_COL32(46, 125, 255, 26),
                                  IM_COL32(46, 125, 255, 26), IM_COL32(46, 125, 255, 0), IM_COL32(46, 125, 255, 0));

    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(kWidth, kHeight));
    ImGui::Begin("scene", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
    ImGui::TextUnformatted("Launcher 0123 PLAY");
    ImGui::Button("Settings", ImVec2(110, 34));
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(ImVec2(20, 90), ImVec2(200, 200), IM_COL32(18, 24, 38, 255), 14.0f);
    list->AddRectFilled(ImVec2(120, 60), ImVec2(300, 170), IM_COL32(46, 125, 255, 90), 6.0f);
    list->AddCircleFilled(ImVec2(250, 200), 30.0f, IM_COL32(230, 236, 245, 200));
    list->AddLine(ImVec2(10, 230), ImVec2(310, 215), IM_COL32(255, 255, 255, 255), 2.5f);
    list->AddText(ImVec2(40, 120), IM_COL32(255, 255, 255, 255), "inside a panel");
    list->AddImage(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(picture)), ImVec2(210, 20), ImVec2(300, 80));
    list->PushClipRect(ImVec2(0, 180), ImVec2(160, 240));
    list->AddRectFilled(ImVec2(5, 170), ImVec2(180, 238), IM_COL32(200, 60, 40, 255));
    list->PopClipRect();
    ImGui::End();

    ImDrawList* front = ImGui::GetForegroundDrawList();
    for (float y = 0; y < kHeight; y += 3.0f)
        front->AddRectFilled(ImVec2(0, y), ImVec2(kWidth, y + 1.0f), IM_COL32(0, 0, 0, 30));
    ImGui::Render();
}

std::vector<uint8_t> read_frame()
{
    std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

void clear()
{
    glDisable(GL_SCISSOR_TEST);
    glViewport(0, 0, kWidth, kHeight);
    glClearColor(0.04f, 0.05f, 0.08f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
}

// Every kind the scene's commands split into.
std::string kinds_drawn(const ImDrawData* data)
{
    bool seen[3] = {};
    ImVector<UiDrawRun> runs;
    for (int n = 0; n < data->CmdListsCount; ++n)
        for (const ImDrawCmd& command : data->CmdLists[n]->CmdBuffer) {
            ui_split_draw_runs(data->CmdLists[n], command, ImGui::GetIO().Fonts->TexID,
                               ImGui::GetIO().Fonts->TexUvWhitePixel, 8192.0f, &runs);
            for (const UiDrawRun& r : runs) seen[static_cast<int>(r.kind)] = true;
        }
    return std::string(seen[0] ? "t" : "") + (seen[1] ? "f" : "") + (seen[2] ? "o" : "");
}

TEST(UiRenderer, a_scene_of_every_kind_of_run_matches_imgui_s_own_backend_pixel_for_pixel)
{
    OffscreenGl gl;
    const char* why = "";
    if (!gl.open(kWidth, kHeight, &why)) GTEST_SKIP() << why;
    const GLuint picture = make_picture();

    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::GetIO().Fonts->AddFontDefault();
    ASSERT_TRUE(ui_renderer_init());
    ui_renderer_build_fonts();
    // Twice: the second frame has the button's settled state.
    draw_scene(picture);
    draw_scene(picture);
    EXPECT_EQ(kinds_drawn(ImGui::GetDrawData()), "tfo") << "the scene exercises every kind of run";
    clear();
    ui_renderer_render(ImGui::GetDrawData());
    const std::vector<uint8_t> ours = read_frame();
    ui_renderer_shutdown();
    ImGui::DestroyContext();

    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::GetIO().Fonts->AddFontDefault();
    ASSERT_TRUE(ImGui_ImplOpenGL3_Init("#version 330"));
    ImGui_ImplOpenGL3_NewFrame();
    draw_scene(picture);
    draw_scene(picture);
    clear();
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    const std::vector<uint8_t> theirs = read_frame();
    ImGui_ImplOpenGL3_Shutdown();
    ImGui::DestroyContext();
    glDeleteTextures(1, &picture);

    size_t differing = 0;
    size_t first = 0;
    for (size_t i = 0; i < ours.size(); ++i)
        if (ours[i] != theirs[i] && differing++ == 0) first = i;
    EXPECT_EQ(differing, 0u) << "first difference at pixel (" << (first / 4) % kWidth << ", "
                             << kHeight - 1 - (first / 4) / kWidth << ") channel " << first % 4 << ": "
                             << int(ours[first]) << " against " << int(theirs[first]);
}

} // namespace
