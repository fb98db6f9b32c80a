// A Dear ImGui context without a window, for drawing code checked frame by
// frame: a display of the given size, the default font built (so texts are
// measured), no settings file. Test-only.
#pragma once

#include <imgui.h>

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

} // namespace launcher_test
