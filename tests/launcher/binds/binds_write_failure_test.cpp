// Binding changes whose file cannot be written, for every store behind the
// binding facade: the file and its folder stay exactly as they were, the
// labels keep the binding (it holds for this run), and the model names the
// file that was not written until a later change is written.
#include <SDL.h>

#include <map>
#include <string>

#include "launcher/binds/binds_consoles.h"
#include "launcher/binds/launcher_binds.h"
#include "launcher/binds/psx_keybinds.h"
#include "launcher/binds/psx_pad_binds.h"
#include "launcher/pages/controller/controller_ui.h"
#include "tests/launcher/launcher_test_support.h"
#include "tests/launcher/pad_records.h"
#include "tests/support/file_size_limit.h"

namespace launcher_test {
namespace {

using Step = void (*)(LauncherModel*);
using Label = const char* (*)(const LauncherModel&);

// One binding change to be tried first with no room to write and then with room. A row names the
// console to start, the file the change is expected to write, and how to read the label that
// should show the new binding. The steps are plain function pointers, so their lambdas cannot
// capture anything and work on the model they are given.
struct FailedWrite {
    const char* what;
    const char* platform;
    // Also compared with the id of the profile the model ends up with, which catches a row that
    // starts the wrong console.
    const char* id;
    const char* host_file; // the binding file the host names, in cfg/
    // Not always the host's file: the SNES keys go to keybinds.ini in the working folder although
    // the host names one in cfg, and hotkeys go to config.ini.
    const char* written;   // the file the change writes, from the sandbox's root
    // Runs with writing allowed, before the files are recorded, and runs again after the reload.
    Step setup;            // null: none
    // Called twice for a row, once failing and once succeeding, so it has to work from the same
    // starting point both times.
    Step change;
    Label label; // null: the change has no label of its own
    const char* shown;
};

// Gives player 1 a pad by GUID alone. Pad captures need one, since a player without a GUID has no
// profile to write to.
void pad_player(LauncherModel* m) { launcher_model_set_source(m, 0, 2, 0, "Pad A", kGuidA); }

// The names count players from 1 while the arrays count from 0, so kb_1_6 reads row 0, input 6.
// What an input number stands for depends on the console.
const char* kb_1_6(const LauncherModel& m) { return m.bind_label_kb[0][6]; }
const char* kb_1_4(const LauncherModel& m) { return m.bind_label_kb[0][4]; }
const char* kb_1_0(const LauncherModel& m) { return m.bind_label_kb[0][0]; }
const char* pad_1_9(const LauncherModel& m) { return m.bind_label_pad[0][9]; }
const char* pad_1_4(const LauncherModel& m) { return m.bind_label_pad[0][4]; }

// Rows that reset something first bind another key or button in their setup. In "psx keyboard
// reset" the setup writes K for cross and the change brings back X; without the setup the file
// would have nothing to restore, and the later check that the file took the change would mean
// little.
const FailedWrite kFailedWrites[] = {
    {"psx key", "PLAYSTATION", "psx", "keybinds.ini", "cfg/keybinds.ini", nullptr,
     [](LauncherModel* m) { launcher_binds_set_button(m, 1, 6, SDL_SCANCODE_K); }, kb_1_6, "K"},
    {"psx alternate key", "PLAYSTATION", "psx", "keybinds.ini", "cfg/keybinds.ini", nullptr,
     [](LauncherModel* m) { launcher_binds_set_button_slot(m, 2, 7, 1, 515); },
     [](const LauncherModel& m) -> const char* { return m.bind_label_kb_alt[1][7]; }, "Mouse3"},
    {"psx keyboard reset", "PLAYSTATION", "psx", "keybinds.ini", "cfg/keybinds.ini",
     [](LauncherModel* m) { launcher_binds_set_button(m, 1, 6, SDL_SCANCODE_K); },
     [](LauncherModel* m) { launcher_binds_reset_player(m, 1); }, kb_1_6, "X"},
    {"psx pad button", "PLAYSTATION", "psx", "keybinds.ini", "cfg/input.ini", pad_player,
     [](LauncherModel* m) { launcher_binds_set_pad_button(m, 1, 9, 2, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 1); }, pad_1_9,
     "lefttrigger+"},
    {"psx pad reset", "PLAYSTATION", "psx", "keybinds.ini", "cfg/input.ini",
     [](LauncherModel* m) {
         // The pad comes first: the capture in the next line is stored under its GUID.
         pad_player(m);
         launcher_binds_set_pad_button(m, 1, 9, 2, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 1);
     },
     [](LauncherModel* m) { launcher_binds_reset_player(m, 1); }, pad_1_9, "lefttrigger"},
    {"psx profile saved", "PLAYSTATION", "psx", "keybinds.ini", "cfg/input.ini", pad_player,
     [](LauncherModel* m) { launcher_binds_save_psx_gamepad(m, 1); }, nullptr, nullptr},
    {"psx pad renamed", "PLAYSTATION", "psx", "keybinds.ini", "cfg/input.ini", pad_player,
     [](LauncherModel* m) { launcher_binds_rename_psx_gamepad(m, 1, "Stick"); },
     [](const LauncherModel& m) -> const char* { return m.pad_display_name[0]; }, "Stick"},
    {"psx pad deleted", "PLAYSTATION", "psx", "keybinds.ini", "cfg/input.ini",
     [](LauncherModel* m) {
         // The profile is saved first so that there is something on disk to delete.
         pad_player(m);
         launcher_binds_save_psx_gamepad(m, 1);
     },
     [](LauncherModel* m) { launcher_binds_delete_psx_gamepad(m, 1); }, nullptr, nullptr},
    {"hotkey", "PLAYSTATION", "psx", "keybinds.ini", "cfg/config.ini", nullptr,
     [](LauncherModel* m) { launcher_binds_set_hotkey(m, 1, SDLK_F5, 0); },
     [](const LauncherModel& m) -> const char* { return m.hotkey_label[1]; }, "F5"},
    {"snes key", "SUPER NINTENDO", "snes", "keybinds.ini", "work/keybinds.ini", nullptr,
     [](LauncherModel* m) { launcher_binds_set_button(m, 1, 4, SDL_SCANCODE_K); }, kb_1_4, "K"},
    {"snes reset", "SUPER NINTENDO", "snes", "keybinds.ini", "work/keybinds.ini",
     [](LauncherModel* m) { launcher_binds_set_button(m, 1, 4, SDL_SCANCODE_K); },
     [](LauncherModel* m) { launcher_binds_reset_player(m, 1); }, kb_1_4, "X"},
    {"snes pad button", "SUPER NINTENDO", "snes", "keybinds.ini", "cfg/config.ini", nullptr,
     [](LauncherModel* m) { launcher_binds_set_pad_button(m, 1, 4, 1, SDL_CONTROLLER_BUTTON_Y, 0); }, pad_1_4, "Y"},
    {"n64 field", "NINTENDO 64", "n64", "input.cfg", "cfg/input.cfg", nullptr,
     [](LauncherModel* m) { launcher_binds_set_field(m, 1, 0, 1, 1, SDL_SCANCODE_K); },
     [](const LauncherModel& m) -> const char* { return m.bind_label_kb_alt[0][0]; }, "K"},
    {"n64 reset", "NINTENDO 64", "n64", "input.cfg", "cfg/input.cfg",
     [](LauncherModel* m) { launcher_binds_set_button(m, 1, 0, SDL_SCANCODE_K); },
     [](LauncherModel* m) { launcher_binds_reset_player(m, 1); }, kb_1_0, "X"},
    {"nes key", "NINTENDO ENTERTAINMENT SYSTEM", "nes", "keybinds.ini", "cfg/keybinds.ini", nullptr,
     [](LauncherModel* m) { launcher_binds_set_button(m, 1, 4, SDL_SCANCODE_K); }, kb_1_4, "K"},
    {"nes reset", "NINTENDO ENTERTAINMENT SYSTEM", "nes", "keybinds.ini", "cfg/keybinds.ini",
     [](LauncherModel* m) { launcher_binds_set_button(m, 1, 0, SDL_SCANCODE_K); },
     [](LauncherModel* m) { launcher_binds_reset_player(m, 1); }, kb_1_0, "Up"},
    {"nes camera key", "NINTENDO ENTERTAINMENT SYSTEM", "nes", "keybinds.ini", "cfg/keybinds.ini", nullptr,
     [](LauncherModel* m) { launcher_binds_set_camera(m, 0, SDL_SCANCODE_K); },
     [](const LauncherModel& m) -> const char* { return m.nes_camera_label[0]; }, "K"},
    {"nes camera reset", "NINTENDO ENTERTAINMENT SYSTEM", "nes", "keybinds.ini", "cfg/keybinds.ini",
     [](LauncherModel* m) { launcher_binds_set_camera(m, 0, SDL_SCANCODE_K); },
     [](LauncherModel* m) { launcher_binds_reset_camera(m); },
     [](const LauncherModel& m) -> const char* { return m.nes_camera_label[0]; }, "Keypad 8"},
    {"genesis key", "SEGA GENESIS", "genesis", "settings.ini", "cfg/settings.ini", nullptr,
     [](LauncherModel* m) { launcher_binds_set_button(m, 1, 4, SDL_SCANCODE_K); }, kb_1_4, "K"},
    {"genesis pad button", "SEGA GENESIS", "genesis", "settings.ini", "cfg/settings.ini", nullptr,
     [](LauncherModel* m) { launcher_binds_set_pad_button(m, 1, 4, 1, SDL_CONTROLLER_BUTTON_Y, 0); }, pad_1_4,
     "y"},
    {"genesis reset", "SEGA GENESIS", "genesis", "settings.ini", "cfg/settings.ini",
     [](LauncherModel* m) { launcher_binds_set_button(m, 1, 0, SDL_SCANCODE_K); },
     [](LauncherModel* m) { launcher_binds_reset_player(m, 1); }, kb_1_0, "Up"},
    {"game boy key", "GAME BOY", "gb", "runtime_prefs.ini", "cfg/runtime_prefs.ini", nullptr,
     [](LauncherModel* m) { launcher_binds_set_button(m, 1, 4, SDL_SCANCODE_K); }, kb_1_4, "K"},
    {"game boy reset", "GAME BOY", "gb", "runtime_prefs.ini", "cfg/runtime_prefs.ini",
     [](LauncherModel* m) { launcher_binds_set_button(m, 1, 0, SDL_SCANCODE_K); },
     [](LauncherModel* m) { launcher_binds_reset_player(m, 1); }, kb_1_0, "Up"},
};

// Starts the console of a row over empty folders, takes a snapshot of the sandbox, and lets a test
// make a change while files cannot grow past a limit. The stores are kept apart from the model, so
// reload() can drop them and read the files again while the model and its message stay. That is
// how a later launcher start is played through within one test.
class BindsWriteFailure : public LauncherSandbox {
protected:
    void SetUp() override
    {
        LauncherSandbox::SetUp();
        unload();
        config_ = (root_ / "cfg" / "config.ini").string();
    }
    void TearDown() override
    {
        unload();
        LauncherSandbox::TearDown();
    }

    // Covers the PlayStation stores and those of the other consoles, because the rows switch
    // between them within a single test.
    static void unload()
    {
        console_binds_unload_all();
        psx_kb_unload();
        psx_pad_binds_unload();
    }

    // A fresh run of the row's console over empty folders, its setup done.
    void start(const FailedWrite& c)
    {
        // The stores are dropped before their files are deleted, so that nothing read for the
        // previous row is left when the next console loads.
        unload();
        fs::remove_all(root_ / "cfg");
        fs::create_directories(root_ / "cfg");
        // The entries are removed one by one and the folder itself stays, because relative paths
        // such as the SNES key file resolve in it.
        for (const auto& entry : fs::directory_iterator(root_ / "work")) fs::remove_all(entry.path()); // the working folder
        // Assigned before c_str() is taken below; assigning it afterwards could move the text and
        // leave the host with a dangling pointer.
        keybinds_ = (root_ / "cfg" / c.host_file).string();
        host_.platform_name = c.platform;
        host_.platform_id = c.id;
        host_.config_ini_path = config_.c_str();
        host_.keybinds_ini_path = keybinds_.c_str();
        init();
        // An ASSERT can stand only in a function returning void, so start() has to stay void. On
        // failure it returns before any file is loaded for the wrong console.
        ASSERT_STREQ(m().profile->id, c.id);
        reload(c);
    }

    // The stores read their files again, as at the next start; the model stays.
    void reload(const FailedWrite& c)
    {
        unload();
        // The paths come from the model, as init() received them from the host, and not from the
        // fixture's own strings.
        launcher_binds_load(&m(), m().config_ini_path, m().keybinds_ini_path);
        // The setup belongs to the reload, so the second attempt starts from the same binding as
        // the first even though the stores were dropped in between.
        if (c.setup) c.setup(&m());
    }

    // Every file and folder under the sandbox with its bytes.
    std::map<std::string, std::string> tree() const
    {
        // Keyed by path relative to the sandbox, so two snapshots compare equal whatever order the
        // folders are walked in. A leftover temporary file shows as an extra key, a half-written
        // one as different bytes.
        std::map<std::string, std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(root_)) {
            const std::string name = fs::relative(entry.path(), root_).string();
            out[name] = entry.is_regular_file() ? read_file(entry.path()).value_or("<unreadable>") : "<folder>";
        }
        return out;
    }

    std::string config_;
    std::string keybinds_;
};

TEST_F(BindsWriteFailure, a_change_that_cannot_be_written_names_its_file_and_changes_nothing_on_disk)
{
    for (const FailedWrite& c : kFailedWrites) {
        SCOPED_TRACE(c.what);
        start(c);
        // The message must be empty before the change; otherwise a failure in the setup could pass
        // for the one tested.
        ASSERT_STREQ(m().bind_file_not_saved, "");
        // Taken after the setup, so files that the load or the setup wrote count as the state to
        // be kept.
        const auto before = tree();
        {
            // The limit holds to the end of this block. The checks and the second attempt come
            // after it, when files can be written again.
            FileSizeLimit limit(16); // every binding file is longer
            c.change(&m());
        }
        // The model gives the bare file name without its folder: cfg/input.ini is shown as
        // input.ini.
        EXPECT_STREQ(m().bind_file_not_saved, fs::path(c.written).filename().c_str());
        EXPECT_EQ(tree(), before) << "no file replaced, none half-written, no temporary left";
        if (c.label) {
            EXPECT_STREQ(c.label(m()), c.shown) << "the binding holds for this run";
        }

        // The same change at the next start, with room to write it.
        reload(c);
        c.change(&m());
        EXPECT_STREQ(m().bind_file_not_saved, "");
        // A file that did not exist before the change is compared with an empty text, so creating
        // it with content counts as taking the change.
        EXPECT_NE(read_file(root_ / c.written), before.count(c.written) ? before.at(c.written) : "")
            << "the file took the change";
        if (c.label) {
            EXPECT_STREQ(c.label(m()), c.shown);
        }
    }
}

TEST_F(BindsWriteFailure, the_file_stays_named_until_a_change_is_written)
{
    // The first row is a plain PlayStation key change without a setup, used here just to start
    // that console.
    start(kFailedWrites[0]);
    const fs::path input = root_ / "cfg" / "input.ini";
    {
        FileSizeLimit limit(16);
        launcher_binds_set_button(&m(), 1, 6, SDL_SCANCODE_K);
        EXPECT_STREQ(m().bind_file_not_saved, "keybinds.ini");
        // A call that writes nothing is neither a success nor a failure, so it must not clear the
        // message.
        launcher_binds_set_button_slot(&m(), 1, 24, 0, SDL_SCANCODE_J); // no such input: nothing written
        EXPECT_STREQ(m().bind_file_not_saved, "keybinds.ini");
        pad_player(&m());
        // This one goes to the pad store, so the message moves from keybinds.ini to input.ini: it
        // holds one name, not a list.
        launcher_binds_set_pad_button(&m(), 1, 6, 1, SDL_CONTROLLER_BUTTON_B, 0);
        EXPECT_STREQ(m().bind_file_not_saved, "input.ini") << "the latest failure";
    }
    const std::string keybinds = read_file(root_ / "cfg" / "keybinds.ini").value_or("<missing>");
    EXPECT_EQ(keybinds.find("cross     = K\n"), std::string::npos);

    // A folder standing where config.ini goes: the line editor cannot read it.
    fs::create_directory(config_);
    // The size limit is gone by now, so this failure comes from the folder alone, which must also
    // survive the attempt.
    launcher_binds_set_hotkey(&m(), 2, SDLK_F2, 0);
    EXPECT_STREQ(m().bind_file_not_saved, "config.ini");
    EXPECT_TRUE(fs::is_directory(config_));

    // Any change that gets written clears the message, even when it went to another file than the
    // one named.
    launcher_binds_set_button(&m(), 2, 6, SDL_SCANCODE_L);
    EXPECT_STREQ(m().bind_file_not_saved, "");
    // Player 1's K failed to reach the disk under the limit but stayed in the store, so writing
    // player 2's L carries it along.
    EXPECT_NE(read_file(root_ / "cfg" / "keybinds.ini").value_or("").find("cross     = K\n"), std::string::npos)
        << "the whole store is written, the earlier key too";

    // A new run starts without the message.
    launcher_binds_set_hotkey(&m(), 2, SDLK_F2, 0);
    ASSERT_STREQ(m().bind_file_not_saved, "config.ini");
    // The message belongs to the model, and init() starts that afresh.
    init();
    EXPECT_STREQ(m().bind_file_not_saved, "");
}

// The NES changes that edit several lines of keybinds.ini: a file that
// already holds some of them grows line by line, so a file-size limit a few
// bytes above its size stops the change after its first line or two.
TEST_F(BindsWriteFailure, a_nes_change_of_several_lines_is_written_whole_or_not_at_all)
{
    const struct {
        const char* what;
        const char* file;
        // Chosen so that a first edit fits and the whole change does not. In the camera reset each
        // None becomes a Keypad name of eight characters, four more per line: twelve lines need 48
        // bytes and have 12. In the zapper row true becomes false twice, needing 2 bytes with room
        // for 1.
        size_t room; // bytes the file may grow by
        Step change;
    } cases[] = {
        {"player reset", "[player1]\nup = None\ndown = None\nleft = None\nright = None\n", 12,
         [](LauncherModel* m) { launcher_binds_reset_player(m, 1); }},
        {"camera reset",
         "[camera]\nlook_up = None\nlook_down = None\nlook_left = None\nlook_right = None\nroll_left = None\n"
         "roll_right = None\nzoom_in = None\nzoom_out = None\nsprite_smaller = None\nsprite_larger = None\n"
         "reset = None\ntoggle = None\n",
         12, [](LauncherModel* m) { launcher_binds_reset_camera(m); }},
        {"zapper", "[zapper]\nmouse = true\ncrosshair = true\n", 1,
         [](LauncherModel* m) { controller_zapper_set(m, false, false); }},
    };
    // Stands in for a table row because start() and reload() take one. The null setup is skipped,
    // and the remaining null fields are not read in this test.
    const FailedWrite nes = {"nes", "NINTENDO ENTERTAINMENT SYSTEM", "nes", "keybinds.ini", "cfg/keybinds.ini",
                             nullptr, nullptr, nullptr, nullptr};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start(nes);
        // Written over whatever start() left there; the reload that follows makes the store read
        // this text instead.
        write_file(keybinds_, c.file);
        reload(nes);
        // Read after the reload, because loading may add the camera keys the file lacks. The size
        // limit has to be counted from that longer text.
        const std::string before = read_file(keybinds_).value_or("<missing>");
        {
            FileSizeLimit limit(before.size() + c.room);
            c.change(&m());
        }
        EXPECT_EQ(read_file(keybinds_).value_or("<missing>"), before);
        EXPECT_STREQ(m().bind_file_not_saved, "keybinds.ini");
        // Repeated without a reload in between: the failed attempt must not leave the store
        // believing that the change is already on disk.
        c.change(&m());
        EXPECT_STREQ(m().bind_file_not_saved, "");
        EXPECT_NE(read_file(keybinds_).value_or("<missing>"), before);
    }
}

} // namespace
} // namespace launcher_test
