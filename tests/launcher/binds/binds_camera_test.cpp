// The NES camera keys through the binding facade: loading the [camera]
// section the way the game host reads it (exact section names, keys folded
// to lower case, SDL names and short spellings), adding the keys a file
// lacks, one-line edits that keep the rest of the file, the reset, the
// labels, a missing file given the NES template, and other consoles left
// alone.
#include <SDL.h>

#include <string>

#include "launcher/binds/launcher_binds.h"
#include "launcher/binds/binds_consoles.h"
#include "tests/launcher/launcher_test_support.h"

namespace launcher_test {
namespace {

// Puts the NES profile on the launcher model and points it at a key file inside the sandbox, so
// each test drives the facade and then compares the file's exact text. The stores are unloaded
// without naming a model, so they live outside it and are dropped both before and after a test;
// otherwise keys read by one test could still be there in the next.
class BindsCamera : public LauncherSandbox {
protected:
    void SetUp() override
    {
        LauncherSandbox::SetUp();
        console_binds_unload_all();
        init();
        // Set after init(), which prepares the model. The camera calls go by this profile, as the
        // last test shows with other consoles. Below, the folder is created but not the file, so a
        // test that writes nothing first starts from a missing file.
        m().profile = &kSystemProfileNes;
        keybinds_ = (root_ / "cfg" / "nes_keys.ini").string();
        fs::create_directories(root_ / "cfg");
    }
    void TearDown() override
    {
        console_binds_unload_all();
        LauncherSandbox::TearDown();
    }

    void load() { launcher_binds_load(&m(), nullptr, keybinds_.c_str()); }
    std::string keys() const { return read_file(keybinds_).value_or("<missing>"); }
    // Each label is followed by a bar, the last one too, so one comparison checks the texts and
    // their order, and an expected string has to end in a bar.
    std::string labels() const
    {
        std::string all;
        for (const auto& label : model_->nes_camera_label) all += std::string(label) + "|";
        return all;
    }

    std::string keybinds_;
};

// Listed by camera index, the number launcher_binds_set_camera takes: 0 is look_up, 1 look_down, 6
// zoom_in and 11 toggle.
constexpr const char* kDefaultLabels = "Keypad 8|Keypad 2|Keypad 4|Keypad 6|Keypad 7|Keypad 9|Keypad +|Keypad -|"
                                       "Keypad 1|Keypad 3|Keypad 5|Keypad 0|";

TEST_F(BindsCamera, loading_reads_the_camera_section_and_adds_the_keys_it_lacks)
{
    // In the second row the two Q lines stand outside [camera] and do not count. "Nonsense" leaves
    // reset unbound but its line stays, because the key is present. "look_left" without an equals
    // sign counts as lacking, so a default line is added as well. The commented toggle comes back
    // with its default, Keypad 0, not with the T of the comment. Added lines go below "unknown =
    // E", before the empty line that ends the section.
    const struct {
        const char* what;
        const char* file;
        const char* labels;
        const char* after; // the file after the load
    } cases[] = {
        {"no camera section: all twelve keys appended",
         "# keys\n[player1]\na = Z\n\n[gamepad1]\na = a,b\n", kDefaultLabels,
         "# keys\n[player1]\na = Z\n\n[gamepad1]\na = a,b\n\n[camera]\nlook_up = Keypad 8\nlook_down = Keypad 2\n"
         "look_left = Keypad 4\nlook_right = Keypad 6\nroll_left = Keypad 7\nroll_right = Keypad 9\n"
         "zoom_in = Keypad +\nzoom_out = Keypad -\nsprite_smaller = Keypad 1\nsprite_larger = Keypad 3\n"
         "reset = Keypad 5\ntoggle = Keypad 0\n"},
        {"keys read as the game reads them; a commented key becomes its line, the others go below the last line",
         "look_up = Q\n[cameras]\nlook_down = Q\n[camera]\n  LOOK_UP\t= W  \r\nzoom_in=space\nroll_left = rctrl\n"
         "# toggle = T\nreset = Nonsense\nlook_left\nunknown = E\n\n[gamepad1]\nup = dpup\n",
         "W|Keypad 2|Keypad 4|Keypad 6|Right Ctrl|Keypad 9|Space|Keypad -|Keypad 1|Keypad 3|(unbound)|Keypad 0|",
         "look_up = Q\n[cameras]\nlook_down = Q\n[camera]\n  LOOK_UP\t= W  \nzoom_in=space\nroll_left = rctrl\n"
         "toggle = Keypad 0\nreset = Nonsense\nlook_left\nunknown = E\nlook_down = Keypad 2\nlook_left = Keypad 4\n"
         "look_right = Keypad 6\nroll_right = Keypad 9\nzoom_out = Keypad -\nsprite_smaller = Keypad 1\n"
         "sprite_larger = Keypad 3\n\n[gamepad1]\nup = dpup\n"},
    };
    for (const auto& c : cases) {
        write_file(keybinds_, c.file);
        load();
        EXPECT_EQ(labels(), c.labels) << c.what;
        EXPECT_EQ(keys(), c.after) << c.what;
        load();
        EXPECT_EQ(labels(), c.labels) << c.what << ": the second load reads the same keys";
        EXPECT_EQ(keys(), c.after) << c.what << ": and has nothing to add";
    }
}

TEST_F(BindsCamera, a_missing_file_gets_the_template_whose_camera_line_a_key_then_edits)
{
    load();
    EXPECT_EQ(labels(), kDefaultLabels);
    const std::string written = keys();
    ASSERT_NE(written.find("[camera]\n"), std::string::npos) << written;
    launcher_binds_set_camera(&m(), 6, SDL_SCANCODE_PAGEUP);
    std::string expected = written;
    // 18 is the length of "zoom_in = Keypad +". Replacing just that stretch of the template makes
    // the comparison fail if the edit touches another byte.
    expected.replace(expected.find("zoom_in = Keypad +"), 18, "zoom_in = PageUp");
    EXPECT_EQ(keys(), expected);
    EXPECT_STREQ(m().nes_camera_label[6], "PageUp");
}

TEST_F(BindsCamera, setting_a_key_edits_its_line_and_reset_restores_all_twelve)
{
    const std::string file = "# mine\n[camera]\n# Optional camera keys.\nlook_up = W\nlook_down = S\n"
                             "look_left = A\nlook_right = D\nroll_left = Q\nroll_right = E\nzoom_in = R\n"
                             "zoom_out = F\nsprite_smaller = Z\nsprite_larger = X\nreset = C\ntoggle = V\n\n"
                             "[zapper]\nmouse = true\n";
    write_file(keybinds_, file);
    load();
    // The file already holds the twelve keys, so loading has nothing to add and must not rewrite
    // the spelling or the comments.
    EXPECT_EQ(keys(), file);

    launcher_binds_set_camera(&m(), 1, SDL_SCANCODE_RCTRL);
    std::string expected = file;
    expected.replace(expected.find("look_down = S"), 13, "look_down = Right Ctrl");
    EXPECT_EQ(keys(), expected);
    EXPECT_STREQ(m().nes_camera_label[1], "Right Ctrl");
    // Scancode 0 clears a key. The file gets the word None, so the key still has a line and the
    // next load does not add the default again.
    launcher_binds_set_camera(&m(), 11, 0);
    expected.replace(expected.find("toggle = V"), 10, "toggle = None");
    EXPECT_EQ(keys(), expected);
    EXPECT_STREQ(m().nes_camera_label[11], "(unbound)");

    for (const int index : {-1, 12}) launcher_binds_set_camera(&m(), index, SDL_SCANCODE_B);
    EXPECT_EQ(keys(), expected) << "indices outside 0..11 change nothing";

    // The reset rewrites values in their own lines: both comments, the order and the [zapper]
    // section below must come through unchanged.
    launcher_binds_reset_camera(&m());
    EXPECT_EQ(labels(), kDefaultLabels);
    EXPECT_EQ(keys(), "# mine\n[camera]\n# Optional camera keys.\nlook_up = Keypad 8\nlook_down = Keypad 2\n"
                      "look_left = Keypad 4\nlook_right = Keypad 6\nroll_left = Keypad 7\nroll_right = Keypad 9\n"
                      "zoom_in = Keypad +\nzoom_out = Keypad -\nsprite_smaller = Keypad 1\nsprite_larger = Keypad 3\n"
                      "reset = Keypad 5\ntoggle = Keypad 0\n\n[zapper]\nmouse = true\n");
    load();
    EXPECT_EQ(labels(), kDefaultLabels) << "the file holds what the labels show";
}

TEST_F(BindsCamera, other_consoles_keep_their_files_and_labels)
{
    const std::string file = "[camera]\nlook_up = W\n";
    write_file(keybinds_, file);
    for (const LauncherSystemProfile* profile : {&kSystemProfilePsx, &kSystemProfileSnes}) {
        m().profile = profile;
        // Emptied by hand so that a refresh, edit or reset which wrongly filled the label would
        // show up as text here.
        m().nes_camera_label[0][0] = '\0';
        launcher_binds_refresh_camera(&m());
        launcher_binds_set_camera(&m(), 0, SDL_SCANCODE_B);
        launcher_binds_reset_camera(&m());
        EXPECT_STREQ(m().nes_camera_label[0], "") << profile->id;
        EXPECT_EQ(keys(), file) << profile->id;
    }
    m().profile = nullptr;
    // Neither a model without a profile nor a null model may crash the call or reach the file.
    launcher_binds_set_camera(&m(), 0, SDL_SCANCODE_B);
    launcher_binds_set_camera(nullptr, 0, SDL_SCANCODE_B);
    EXPECT_EQ(keys(), file);
}

} // namespace
} // namespace launcher_test
