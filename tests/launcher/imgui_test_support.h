// A Dear ImGui context without a window, for drawing code checked frame by
// frame: a display of the given size, the default font built (so texts are
// measured), no settings file. Test-only.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <string>

namespace launcher_test {

inline void create_headless_imgui(float width, float height)
{
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(width, height);
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* pixels = nullptr;
    int atlas_width = 0, atlas_height = 0;
    io.Fonts->AddFontDefault();
    io.Fonts->GetTexDataAsRGBA32(&pixels, &atlas_width, &atlas_height);
}

// One frame of draw inside a window that fills the display; returns the
// text drawn.
template <typename Draw>
std::string frame_text(Draw draw)
{
    ImGuiContext& g = *GImGui;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("##launcher", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::LogToBuffer(0); // 0: logging opens no tree node by itself
    draw();
    const std::string text = g.LogBuffer.c_str();
    ImGui::LogFinish();
    g.LogBuffer.clear();
    ImGui::End();
    ImGui::EndFrame();
    return text;
}

} // namespace launcher_test
