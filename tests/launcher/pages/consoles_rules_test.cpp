// The rules behind the other consoles' panels, the assist tools page and the
// shader row, checked without a window: the Transfer Pak texts and pictures
// from a slot's verdict, removing a cartridge, the Transfer Pak window that
// closes at once for a slot that does not exist, the solar sensor's saved
// texts and full-sun value, what the assist page shows, the fast-forward
// speed typed into its slider and which capture a click starts, and the
// shader presets read from a temporary assets/shaders tree. Models come from
// the test host with a console's profile claimed.
#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>
#include <string>

#include "launcher/pages/consoles/consoles_ui.h"
#include "launcher/widgets/launcher_ui.h"
#include "tests/launcher/pages/consoles_test_support.h"
#include "tests/launcher/imgui_test_support.h"
#include "tests/launcher/launcher_test_support.h"

namespace launcher_test {
namespace {

// Reports the cartridge a test put into the verdict it is handed: "good"
// paths are read, others fail the check.
struct TpakAnswer {
    std::string title, trainer, id;
    int32_t colour = 0;
};
// verify_tpak is a plain function pointer without a context argument, so the answer travels in
// this global; a test sets it before it gives the model a cartridge.
TpakAnswer s_tpak_answer;

// Writes the texts without a terminator, so the verdict has to arrive zeroed: SILVER written over
// POCKET YELLOW would otherwise read SILVER YELLOW in the table below. Sizes are not checked, so a
// test must keep its texts within the fields. A path without "good" returns 0 with the verdict
// untouched.
int answer_tpak(const char* rom, const char*, void* verdict)
{
    if (!std::strstr(rom, "good")) return 0;
    auto* bytes = static_cast<uint8_t*>(verdict);
    std::memcpy(bytes + kTpakTitleOffset, s_tpak_answer.title.data(), s_tpak_answer.title.size());
    std::memcpy(bytes + kTpakTrainerOffset, s_tpak_answer.trainer.data(), s_tpak_answer.trainer.size());
    std::memcpy(bytes + kTpakTrainerIdOffset, s_tpak_answer.id.data(), s_tpak_answer.id.size());
    std::memcpy(bytes + kTpakColourOffset, &s_tpak_answer.colour, sizeof s_tpak_answer.colour);
    return 1;
}

// The consoles UI keeps state in globals that outlive a test, so they are reset on both sides of
// it, while the base sandbox is still up.
class ConsolesRules : public LauncherSandbox {
protected:
    void SetUp() override
    {
        LauncherSandbox::SetUp();
        reset_globals();
    }
    void TearDown() override
    {
        reset_globals();
        LauncherSandbox::TearDown();
    }
    static void reset_globals()
    {
        reset_consoles_ui_state();
        s_tpak_answer = {};
    }

    void claim(const char* name, const char* id)
    {
        host_.platform_name = name;
        host_.platform_id = id;
    }

    // The slots and the verify callback have to be in host_ before init(), which is why a test
    // calls this instead of init() and not after it.
    void init_n64(int slots)
    {
        claim("NINTENDO 64", "n64");
        host_.tpak_slots = slots;
        host_.verify_tpak = answer_tpak;
        init();
    }
};

// ---- Transfer Pak ----

TEST_F(ConsolesRules, a_transfer_pak_slot_shows_its_verdict_only_when_the_cartridge_was_verified)
{
    struct Case {
        const char* what;
        const char* rom;
        TpakAnswer answer;
        int picture;
        std::string title, trainer;
    };
    const std::string long_title(kTpakTrainerOffset - kTpakTitleOffset, 'T'); // fills its field, no terminator
    const Case cases[] = {
        {"unverified: the file name and the empty cartridge", "/carts/red.gb", {"RED", "ASH", "01234", 1}, 0, "red.gb",
         "No save data"},
        {"verified with trainer and id", "/carts/good.gbc", {"POCKET YELLOW", "ASH", "25565", 3}, 3, "POCKET YELLOW",
         "Trainer ASH  \xC2\xB7  ID 25565"},
        {"a trainer without an id", "C:\\carts\\good.gb", {"SILVER", "GOLD", "", 4}, 4, "SILVER", "Trainer GOLD"},
        {"no trainer: no save data; no title: the file name", "C:\\carts\\good.gb", {"", "", "777", 2}, 2, "good.gb",
         "No save data"},
        {"a colour outside 1..4", "/good.gb", {"BLUE", "", "", 5}, 0, "BLUE", "No save data"},
        {"a title that fills its field", "/good.gb", {long_title, "RED", "1", 1}, 1, long_title, "Trainer RED  \xC2\xB7  ID 1"},
    };
    init_n64(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The answer has to be in place first, as setting the path is what runs the check. Slot 1
        // is used again for each case, so nothing of the last verdict may stay.
        s_tpak_answer = c.answer;
        launcher_model_set_tpak_rom(&m(), 1, c.rom);
        EXPECT_TRUE(tpak_inserted(&m(), 1));
        EXPECT_EQ(tpak_cart_index(&m(), 1), c.picture);
        EXPECT_EQ(tpak_title(&m(), 1), c.title);
        EXPECT_EQ(tpak_trainer_line(&m(), 1), c.trainer);
    }
    EXPECT_FALSE(tpak_inserted(&m(), 0));
    EXPECT_EQ(tpak_cart_index(&m(), 0), 0);
    EXPECT_FALSE(tpak_inserted(&m(), 2)) << "only two slots";
}

TEST_F(ConsolesRules, removing_a_cartridge_empties_the_slot_and_its_save_and_keeps_the_other_slot)
{
    init_n64(2);
    s_tpak_answer = {"POCKET RED", "ASH", "1", 1};
    launcher_model_set_tpak_rom(&m(), 0, "/carts/good.gb");
    launcher_model_set_tpak_save(&m(), 0, "/saves/deep/good.sav");
    launcher_model_set_tpak_rom(&m(), 1, "/carts/good2.gb");
    // Without this check the zeros expected after the removal could come from a cartridge that was
    // not verified in the first place.
    ASSERT_EQ(m().tpak_verified[0], 1);
    EXPECT_EQ(tpak_save_name(&m(), 0), "good.sav");
    EXPECT_EQ(tpak_save_name(&m(), 1), "Default (runtime chooses)");

    tpak_remove_cartridge(&m(), 0);
    EXPECT_FALSE(tpak_inserted(&m(), 0));
    EXPECT_STREQ(m().settings.tpak_save_path[0], "");
    EXPECT_EQ(m().settings.tpak_inserted[0], 0);
    EXPECT_EQ(m().tpak_verified[0], 0);
    EXPECT_EQ(tpak_cart_index(&m(), 0), 0);
    // The whole verdict must be zero and not just the flag, or the old title and trainer would
    // still lie in the slot.
    const uint8_t zero[kTpakVerdictSize] = {};
    EXPECT_EQ(std::memcmp(m().tpak_verdict[0], zero, sizeof zero), 0);
    EXPECT_EQ(tpak_save_name(&m(), 0), "Default (runtime chooses)");
    EXPECT_TRUE(tpak_inserted(&m(), 1)) << "the other slot keeps its cartridge";
    EXPECT_EQ(m().tpak_verified[1], 1);
}

// The Transfer Pak window on a context without a window, drawn the way the
// page frame draws its modals.
class TpakWindow : public ConsolesRules {
protected:
    void SetUp() override
    {
        ConsolesRules::SetUp();
        create_headless_imgui(1100.0f, 880.0f);
        theme_ = launcher_theme(kThemeN64);
        // g_th points at a member of this fixture, so TearDown has to clear it before the fixture
        // dies.
        g_th = &theme_;
    }
    void TearDown() override
    {
        g_th = nullptr;
        ImGui::DestroyContext();
        ConsolesRules::TearDown();
    }
    // Draws one frame; true when the window is open at its end.
    bool frame()
    {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
        ImGui::SetNextWindowSize(ImVec2(1100.0f, 880.0f));
        ImGui::Begin("frame", nullptr, ImGuiWindowFlags_NoDecoration);
        draw_tpak_modal(&m(), &theme_);
        // Asked before End(), because ImGui derives a popup's id from the window being drawn;
        // outside this window the same name would mean another popup.
        const bool open = ImGui::IsPopupOpen("Transfer Pak");
        ImGui::End();
        ImGui::EndFrame();
        return open;
    }
    LauncherTheme theme_{};
};

TEST_F(TpakWindow, a_request_for_a_slot_that_does_not_exist_opens_and_closes_in_the_same_frame)
{
    init_n64(2);
    EXPECT_FALSE(frame()) << "nothing asked";
    // Two slots are 0 and 1, so 3 is out of range. The request must still be used up, or it would
    // come back in the next frame.
    g_tpak_open_req = 3;
    EXPECT_FALSE(frame());
    EXPECT_EQ(g_tpak_open_req, -1) << "the request was taken";
    EXPECT_EQ(g_tpak_modal_slot, 3);

    g_tpak_open_req = 1;
    EXPECT_TRUE(frame());
    EXPECT_TRUE(frame()) << "it stays open";
    EXPECT_EQ(g_tpak_modal_slot, 1);
    // The open slot 1 is now out of range, so the slot has to be checked while the window is open
    // and not just on opening.
    m().tpak_slots = 1;
    EXPECT_FALSE(frame()) << "closed once its slot is gone";
}

// ---- solar sensor ----

TEST_F(ConsolesRules, a_saved_solar_text_loses_its_leading_blanks_and_is_cut_to_its_field)
{
    struct Case {
        const char* typed;
        const char* postal;  // 15 characters at most
        const char* country; // 7 at most
    };
    // Blanks go before the cut: " \t 90210" is 8 characters, and cutting it to 7 first would leave
    // 9021. Trailing blanks stay. A field of 16 keeps 15 characters and one of 8 keeps 7, the last
    // place being the terminator.
    const Case cases[] = {
        {" \t 90210", "90210", "90210"},
        {"12345678901234567890", "123456789012345", "1234567"},
        {"SW1A 1AA ", "SW1A 1AA ", "SW1A 1A"},
        {" \t ", "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        char postal[16], country[8];
        // The fields start full of x without a terminator, so an empty text that stored nothing
        // would fail, and so would a cut text left open.
        std::memset(postal, 'x', sizeof postal);
        std::memset(country, 'x', sizeof country);
        solar_store_text(postal, sizeof postal, c.typed);
        solar_store_text(country, sizeof country, c.typed);
        EXPECT_STREQ(postal, c.postal);
        EXPECT_STREQ(country, c.country);
    }
    // 0 and negative numbers count as not set and show 900; the positive values pass unchanged,
    // even those below 900.
    const std::pair<int32_t, int> shown[] = {{0, 900}, {-40, 900}, {300, 300}, {1200, 1200}, {450, 450}};
    for (auto [stored, value] : shown) EXPECT_EQ(solar_full_sun_shown(stored), value) << stored;
}

// ---- assist tools page ----

TEST_F(ConsolesRules, the_assist_page_shows_the_slider_and_the_shortcut_table_only_when_they_have_content)
{
    static const char* const kLabels[] = {"Rewind", "Fast-forward"};
    struct Case {
        const char* what;
        int assist, ff_min, ff_max, shortcuts, count;
        const char* const* labels;
        const char* description;
        bool fast_forward, gap, table;
        const char* caption;
        const char* reset;
    };
    // Slider, gap and table hang on different things: the slider needs ff_min below ff_max, the
    // gap needs shortcuts offered, and the table needs rows and labels as well. Caption and reset
    // label follow assist alone.
    const Case cases[] = {
        {"assist game, a speed range, two shortcuts", 1, 2, 8, 1, 2, kLabels, "Cheats for this game.", true, true,
         true, "ASSIST CONTROLS", "Reset Assist Controls"},
        {"min equal to max: no slider", 1, 4, 4, 1, 2, kLabels, "", false, true, true, "ASSIST CONTROLS",
         "Reset Assist Controls"},
        {"min above max: no slider", 0, 8, 2, 1, 2, kLabels, nullptr, false, true, true, "HOST SHORTCUTS",
         "Reset Host Shortcuts"},
        {"shortcuts without rows: only the gap", 1, 1, 4, 1, 0, kLabels, nullptr, true, true, false, "ASSIST CONTROLS",
         "Reset Assist Controls"},
        {"rows without labels", 0, 1, 4, 1, 2, nullptr, nullptr, true, true, false, "HOST SHORTCUTS",
         "Reset Host Shortcuts"},
        {"no shortcuts offered", 0, 1, 4, 0, 2, kLabels, nullptr, true, false, false, "HOST SHORTCUTS",
         "Reset Host Shortcuts"},
    };
    claim("SUPER NINTENDO", "snes");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host_.assist_available = c.assist;
        host_.fast_forward_min = c.ff_min;
        host_.fast_forward_max = c.ff_max;
        host_.host_shortcuts = c.shortcuts;
        host_.host_shortcut_count = c.count;
        host_.host_shortcut_labels = c.labels;
        host_.assist_description = c.description;
        init();
        const AssistPagePlan plan = assist_page_plan(&m());
        EXPECT_EQ(plan.fast_forward, c.fast_forward);
        EXPECT_EQ(plan.shortcuts_gap, c.gap);
        EXPECT_EQ(plan.shortcuts_table, c.table);
        EXPECT_STREQ(plan.caption, c.caption);
        EXPECT_STREQ(plan.reset_label, c.reset);
        EXPECT_STREQ(plan.note, c.assist ? "Global controls; they only operate while Assist Tools is enabled."
                                         : "Press a controller button or chord.");
        // A null description and an empty one both fall back to the stock text.
        EXPECT_STREQ(plan.description, c.description && c.description[0]
                                           ? c.description
                                           : "This optional host mode enables game-specific convenience features. "
                                             "The game window should disclose when it is active.");
    }
}

// The assist page on a context without a window. Tab turns its first
// slider into a text field, as Ctrl+click does, so numbers can be typed.
class AssistTyping : public ConsolesRules {
protected:
    void SetUp() override
    {
        ConsolesRules::SetUp();
        create_headless_imgui(1100.0f, 880.0f);
        // KeyMap names the KeysDown index that stands for Tab; type_into_slider() sets and clears
        // that same index.
        ImGui::GetIO().KeyMap[ImGuiKey_Tab] = kTab;
        theme_ = launcher_theme(launcher_theme_kind("snes"));
        g_th = &theme_;
    }
    void TearDown() override
    {
        g_th = nullptr;
        ImGui::DestroyContext();
        ConsolesRules::TearDown();
    }
    // With focus_page set, looks for the page's window by a part of its name, since ImGui puts the
    // parent's name into a child's. The window is in the list once a frame has drawn it, so
    // type_into_slider() draws one frame before it asks for focus.
    void frame(bool focus_page = false)
    {
        ImGui::NewFrame();
        // Tab moves among the items of the focused window: the page's own.
        if (focus_page)
            for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
                if (std::strstr(w->Name, "assist_tools_page")) ImGui::FocusWindow(w);
        ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
        ImGui::SetNextWindowSize(ImVec2(1100.0f, 880.0f));
        ImGui::Begin("frame", nullptr, ImGuiWindowFlags_NoDecoration);
        draw_assist_page(&m(), &theme_, 1100.0f);
        ImGui::End();
        ImGui::EndFrame();
    }
    // Tabs into the slider and types text over its value.
    void type_into_slider(const char* text)
    {
        frame();
        frame(true);
        ImGuiIO& io = ImGui::GetIO();
        // Tab is held for one frame and then released, because a key still down would not count as
        // a new press in the next case.
        io.KeysDown[kTab] = true;
        frame();
        io.KeysDown[kTab] = false;
        frame();
        // ASSERT leaves this helper but not its caller, which goes on to compare the speed.
        ASSERT_NE(ImGui::GetActiveID(), 0u) << "the slider takes typing";
        for (const char* c = text; *c; ++c) io.AddInputCharacter(static_cast<unsigned>(*c));
        frame();
        frame();
    }
    static constexpr int kTab = 1;
    LauncherTheme theme_{};
};

TEST_F(AssistTyping, a_typed_fast_forward_speed_stays_within_the_hosts_range)
{
    claim("SUPER NINTENDO", "snes");
    host_.assist_available = 1;
    host_.fast_forward_min = 2;
    host_.fast_forward_max = 8;
    init();
    const std::pair<const char*, int32_t> cases[] = {{"5", 5}, {"40", 8}, {"0", 2}, {"-3", 2}};
    for (auto [typed, kept] : cases) {
        SCOPED_TRACE(typed);
        // 4 is in range and none of the expected results, so typing without effect is caught.
        // Typed text also has to replace the value: 5 added behind it would read 45 and be held to
        // 8.
        m().settings.fast_forward_speed = 4;
        type_into_slider(typed);
        EXPECT_EQ(m().settings.fast_forward_speed, kept);
        // Closes the text field, so that the next case can tab into the slider afresh.
        ImGui::ClearActiveID();
    }
}

TEST_F(ConsolesRules, a_shortcut_key_reads_as_its_sdl_name_and_unbound_codes_as_unbound)
{
    // The bounds are tried from both sides: -3 lies below the first scancode and SDL_NUM_SCANCODES
    // is one past the last. 0 is SDL's own code for no key.
    const std::pair<int32_t, std::string> cases[] = {
        {SDL_SCANCODE_A, "A"},
        {SDL_SCANCODE_F5, "F5"},
        {SDL_SCANCODE_RETURN, "Return"},
        {0, "(unbound)"},
        {-3, "(unbound)"},
        {1, "(unbound)"}, // a scancode SDL has no name for
        {SDL_NUM_SCANCODES, "(unbound)"},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(assist_key_name(code), name) << code;
}

TEST_F(ConsolesRules, a_click_on_a_binding_starts_its_capture_and_a_click_on_another_row_moves_it)
{
    static const char* const kLabels[] = {"Rewind", "Fast-forward"};
    claim("SUPER NINTENDO", "snes");
    host_.assist_available = 1;
    host_.host_shortcuts = 1;
    host_.host_shortcut_count = 2;
    host_.host_shortcut_labels = kLabels;
    init();
    // Left-over state of another capture, which starting one for a host shortcut has to clear:
    // both fields are expected to be 0 below.
    m().hotkey_capture = 1;
    m().cap_slot = 3;

    assist_begin_capture(&m(), 0, false);
    EXPECT_EQ(m().cap_active, 1);
    EXPECT_EQ(m().cap_host_shortcut, 1);
    EXPECT_EQ(m().hotkey_capture, 0);
    EXPECT_EQ(m().cap_from_pad, 0);
    EXPECT_EQ(m().cap_button, 0);
    EXPECT_EQ(m().cap_slot, 0);
    // A cell is known by row and device together: cap_button holds the row, and cap_from_pad tells
    // the pad cell from the keyboard cell.
    EXPECT_TRUE(assist_row_capturing(&m(), 0, false));
    EXPECT_FALSE(assist_row_capturing(&m(), 0, true)) << "the pad cell of the same row";

    assist_begin_capture(&m(), 1, true);
    EXPECT_EQ(m().cap_from_pad, 1);
    EXPECT_EQ(m().cap_button, 1);
    EXPECT_FALSE(assist_row_capturing(&m(), 0, false));
    EXPECT_TRUE(assist_row_capturing(&m(), 1, true));

    // A row past the table, or a host that offers no shortcuts, starts nothing.
    assist_begin_capture(&m(), 2, false);
    // The rows are 0 and 1, so row 2 changes nothing and the pad capture of row 1 stays.
    EXPECT_EQ(m().cap_button, 1);
    EXPECT_EQ(m().cap_from_pad, 1);
    // Cleared by hand, since cap_active is still 1 from row 1 and would hide whether the last call
    // did anything.
    m().cap_active = 0;
    m().host_shortcuts = 0;
    assist_begin_capture(&m(), 0, false);
    EXPECT_EQ(m().cap_active, 0);
}

// ---- shader presets ----

TEST_F(ConsolesRules, shader_presets_skip_hidden_and_parked_files_and_sort_their_labels_by_bytes)
{
    refresh_shader_presets();
    EXPECT_TRUE(g_shader_presets.empty()) << "no folder, no presets";

    const fs::path shaders = fs::path("assets") / "shaders";
    // A leading dot or underscore hides a file, and on a folder it hides what is inside, also
    // further down as in deep/.cache. readme.txt fails on its extension, whose case does not
    // matter, as CRT_Sharp.GLSLP is taken.
    for (const char* name : {"crt/lottes-fast.glslp", "_old/x.glsl", ".hidden.glsl", "CRT_Sharp.GLSLP", "crt-a.glsl",
                             "Crt-b.glsl", "readme.txt", ".git/y.glsl", "crt/_parked.glsl", "deep/.cache/z.glslp"})
        write_file(shaders / name, "void main() {}");
    fs::create_directories(shaders / "folder.glsl"); // a folder is no preset

    refresh_shader_presets();
    std::vector<std::pair<std::string, std::string>> found;
    for (const ShaderPresetEntry& e : g_shader_presets) found.emplace_back(e.label, e.path);
    // Byte order puts CRT Sharp before Crt A, because R (0x52) is below r (0x72). The label is
    // sorted and not the path, or Crt-b.glsl would come before crt-a.glsl.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"CRT Sharp", "assets/shaders/CRT_Sharp.GLSLP"},
        {"Crt A", "assets/shaders/crt-a.glsl"},
        {"Crt B", "assets/shaders/Crt-b.glsl"},
        {"Crt Lottes Fast", "assets/shaders/crt/lottes-fast.glslp"},
    };
    EXPECT_EQ(found, expected);

    // A file copied in shows at the next scan.
    write_file(shaders / "aa.glsl", "");
    refresh_shader_presets();
    // A scan replaces the list, so one new file makes 4 into 5; adding to the old list would give
    // 9.
    ASSERT_EQ(g_shader_presets.size(), 5u);
    EXPECT_EQ(g_shader_presets[0].label, "Aa");

    // A slash, dash or underscore becomes one space, so -- gives two, and the letter after it is
    // made a capital. Just the last extension goes: x.y.glsl keeps its .y, with the y left small.
    const std::pair<std::string, std::string> labels[] = {
        {"crt/lottes-fast.glslp", "Crt Lottes Fast"}, {"a--b.glsl", "A  B"}, {"x.y.glsl", "X.y"},
        {"lcd_grid_v2.glsl", "Lcd Grid V2"},          {"1st-pass.glsl", "1st Pass"},
    };
    for (const auto& [path, label] : labels) EXPECT_EQ(shader_preset_label(path), label) << path;
}

TEST_F(ConsolesRules, choosing_a_shader_switches_to_opengl_and_clearing_it_keeps_the_renderer)
{
    claim("SUPER NINTENDO", "snes");
    host_.offer_shader = 1;
    // Both start at values other than the 1 and 2 that choosing a shader sets, so the switch is
    // visible.
    settings_.renderer = 0;
    settings_.output_kind = 0;
    init();
    write_file(fs::path("assets") / "shaders" / "crt-a.glsl", "");
    refresh_shader_presets();
    EXPECT_EQ(shader_preview(&m()), "None");

    shader_choose(&m(), "assets/shaders/crt-a.glsl");
    EXPECT_STREQ(m().settings.shader_path, "assets/shaders/crt-a.glsl");
    EXPECT_EQ(m().settings.output_kind, 2);
    EXPECT_EQ(m().settings.renderer, 1);
    EXPECT_EQ(shader_preview(&m()), "Crt A");

    // The same file picked by its absolute path is no preset.
    const std::string absolute = fs::absolute("assets/shaders/crt-a.glsl").string();
    shader_choose(&m(), absolute.c_str());
    // Presets are matched by the text of their relative path, without asking whether two paths
    // name the same file.
    EXPECT_EQ(shader_preview(&m()), "Custom");

    const std::string long_path(700, 'p');
    shader_choose(&m(), long_path.c_str());
    // 511 characters and the terminator make 512 bytes; a longer path is cut and not refused.
    EXPECT_EQ(std::strlen(m().settings.shader_path), 511u);

    // Put back to 0 first, because the earlier choices left 2 and 1, and an unwanted switch would
    // not show.
    m().settings.output_kind = 0;
    m().settings.renderer = 0;
    shader_choose(&m(), "");
    EXPECT_STREQ(m().settings.shader_path, "");
    EXPECT_EQ(m().settings.output_kind, 0) << "an empty path switches nothing";
    EXPECT_EQ(m().settings.renderer, 0);
    EXPECT_EQ(shader_preview(&m()), "None");
}

} // namespace
} // namespace launcher_test
