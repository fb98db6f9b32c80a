// The binding stores of the consoles other than the PlayStation, driven
// through the binding facade with test hosts that claim each console: the
// generic keybinds.ini and the SNES [GamepadMap] order, the N64's input.cfg,
// the NES's keybinds.ini, the Genesis's [input.p1]/[input.p2] lines and the
// Game Boy's runtime_prefs.ini, checked as whole files.
#include <SDL.h>
#include <sys/stat.h>

#include <string>

#include "launcher/binds/binds_consoles.h"
#include "launcher/pages/controller/controller_ui.h"
#include "launcher/binds/launcher_binds.h"
#include "tests/launcher/launcher_test_support.h"

namespace launcher_test {
namespace {

// The whole-file checks compare this text byte for byte. The three \x escapes are the UTF-8 bytes
// of a long dash. The space after them must stay, because a hex escape takes every hex digit that
// follows and the next word starts with "f".
constexpr const char* kGenericHeader =
    "# Controller Keybinds\n"
    "# Edit values to customize. Restart the game to apply.\n"
    "# Use SDL key names. Common: A B C ... Z, 0-9, F1-F12, Up Down Left Right,\n"
    "# Return, Tab, Space, Left Shift, Right Shift, Left Ctrl, Right Ctrl,\n"
    "# Backspace, Escape, Backslash. Use \"None\" to leave a button unbound.\n"
    "#\n"
    "# l2/r2/l3/r3 are only used by systems with a deeper button set than\n"
    "# SNES (e.g. PSX L2/R2 shoulders, L3/R3 stick clicks); harmless if unused.\n"
    "#\n"
    "# Player 2 is unbound by default \xE2\x80\x94 fill in keys to enable a second\n"
    "# keyboard player.\n"
    "\n";
// The lines stand in the order of the store's own key numbers, which the tests pass to
// generic_kb_key: a is 0, b is 1, start is 6, select is 7, l2 is 12 and l3 is 14. Names are padded
// to eight columns, so a search for a written line has to include the padding.
constexpr const char* kGenericPlayer1Defaults = "[player1]\n"
                                                "a       = X\n"
                                                "b       = Z\n"
                                                "x       = S\n"
                                                "y       = A\n"
                                                "l       = C\n"
                                                "r       = V\n"
                                                "start   = Return\n"
                                                "select  = Right Shift\n"
                                                "up      = Up\n"
                                                "down    = Down\n"
                                                "left    = Left\n"
                                                "right   = Right\n"
                                                "l2      = Q\n"
                                                "r2      = E\n"
                                                "l3      = None\n"
                                                "r3      = None\n"
                                                "\n";
// Unbound keys are written out as None and not left out, so a new file lists the same sixteen
// names for both players.
constexpr const char* kGenericPlayer2Unbound = "[player2]\n"
                                               "a       = None\n"
                                               "b       = None\n"
                                               "x       = None\n"
                                               "y       = None\n"
                                               "l       = None\n"
                                               "r       = None\n"
                                               "start   = None\n"
                                               "select  = None\n"
                                               "up      = None\n"
                                               "down    = None\n"
                                               "left    = None\n"
                                               "right   = None\n"
                                               "l2      = None\n"
                                               "r2      = None\n"
                                               "l3      = None\n"
                                               "r3      = None\n"
                                               "\n";

// Fixture for every test here. It gives each test a fresh cfg folder with paths for config.ini and
// binds.ini but creates neither file, so a test starts from a missing file unless it writes one.
class ConsoleBinds : public LauncherSandbox {
protected:
    // The binding stores are reached through free functions and outlive a single test, so they are
    // emptied before each one. Otherwise keys loaded by an earlier test could answer for this one.
    void SetUp() override
    {
        // The base class goes first because the paths below are built from its root_.
        LauncherSandbox::SetUp();
        console_binds_unload_all();
        fs::create_directories(root_ / "cfg");
        config_ = (root_ / "cfg" / "config.ini").string();
        binds_ = (root_ / "cfg" / "binds.ini").string();
    }
    void TearDown() override
    {
        console_binds_unload_all();
        LauncherSandbox::TearDown();
    }

    // A test host that claims the console; the host's binding file is
    // cfg/binds.ini unless the console's store always uses the working folder.
    void claim(const char* name, const char* id)
    {
        // Name and id choose the system profile during init(), so all host fields have to be
        // filled before that call.
        host_.platform_name = name;
        host_.platform_id = id;
        host_.config_ini_path = config_.c_str();
        host_.keybinds_ini_path = binds_.c_str();
        init();
        // A fatal assertion leaves only this helper, not the test that called it. After a mismatch
        // the test goes on and its later checks fail too.
        ASSERT_STREQ(m().profile->id, id);
    }
    // Loads with the paths held by the model and not with the fixture's strings, so it works only
    // after claim().
    void load() { launcher_binds_load(&m(), m().config_ini_path, m().keybinds_ini_path); }
    // The placeholder keeps a file that does not exist apart from one that exists but is empty.
    std::string binds() const { return read_file(binds_).value_or("<missing>"); }
    std::string work(const char* name) const { return read_file(root_ / "work" / name).value_or("<missing>"); }

    // Members and not locals, because claim() hands their c_str() pointers to the host. Changing
    // either string after claim() could leave those pointers dangling.
    std::string config_;
    std::string binds_;
};

// ---- generic keybinds.ini ----

TEST_F(ConsoleBinds, a_missing_generic_file_is_created_with_the_defaults_in_the_working_folder)
{
    claim("SUPER NINTENDO", "snes");
    // The capture has to start before the load, since the store prints its message while it loads.
    // GetCapturedStdout() then ends the capture, and gtest allows only one at a time.
    testing::internal::CaptureStdout();
    load();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Keybinds] Wrote keybinds.ini\n");
    EXPECT_EQ(work("keybinds.ini"), std::string(kGenericHeader) + kGenericPlayer1Defaults + kGenericPlayer2Unbound);
    EXPECT_EQ(binds(), "<missing>") << "the host's binding path is not used";
    // Label rows use another order than the file: the four directions come first, then A at 4 and
    // B at 5, with Start at 10 and Select at 11. Row 0 is therefore Up although the file begins
    // with a.
    EXPECT_STREQ(m().bind_label_kb[0][0], "Up");
    EXPECT_STREQ(m().bind_label_kb[0][4], "X") << "SNES A is the table's a";
    EXPECT_STREQ(m().bind_label_kb[1][4], "(unbound)");
}

TEST_F(ConsoleBinds, the_generic_reader_takes_exact_sections_and_keeps_keys_the_file_lacks)
{
    // One file mixes what the reader must ignore (keys under [Player1] or [other], an unknown
    // name, a line without an equals sign) with odd forms it must accept, such as other letter
    // case, outer blanks and no blanks around the equals sign.
    write_file(root_ / "work" / "keybinds.ini",
               "; comment\nstart = Tab\n[Player1]\nA = Space\n[player1]\n  START=return  \nSelect = rctrl\n"
               "l3 = Nonsense\nbogus = X\nno equals\n[player2]\nb = K\n[other]\nb = J\n");
    claim("SUPER NINTENDO", "snes");
    testing::internal::CaptureStdout();
    load();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Keybinds] Loaded keybinds.ini\n");
    // Comes from "  START=return  ": the key name and the SDL key name both match in any letter
    // case, and blanks around them are dropped. Section names get no such freedom.
    EXPECT_EQ(generic_kb_key(0, 6), SDL_SCANCODE_RETURN);
    EXPECT_EQ(generic_kb_key(0, 7), SDL_SCANCODE_RCTRL) << "aliases after SDL's names";
    EXPECT_EQ(generic_kb_key(0, 0), SDL_SCANCODE_X) << "[Player1] is not a player's section";
    EXPECT_EQ(generic_kb_key(0, 14), 0);
    // K and not J: the later b line stands under [other], which closes player 2's section without
    // opening one of a player.
    EXPECT_EQ(generic_kb_key(1, 1), SDL_SCANCODE_K);
    EXPECT_EQ(generic_kb_key(1, 0), 0);
    EXPECT_EQ(generic_kb_key(0, 12), SDL_SCANCODE_Q) << "a key the file lacks keeps its value";
    EXPECT_STREQ(m().bind_label_kb[0][10], "Return");
    EXPECT_STREQ(m().bind_label_kb[1][5], "K") << "SNES B";
}

// The folder of the source path decides where the file goes. The two long folders lie on either
// side of the limit: 400 characters of chain plus 97 make 497, and plus 98 make 498. With the
// twelve characters of keybinds.ini the longer path that is still used has 509.
TEST_F(ConsoleBinds, the_generic_file_sits_beside_a_source_unless_its_folder_is_too_long)
{
    // Folder parts (with their last slash) of 497 and 498 characters.
    const std::string chain = std::string(99, 'd') + "/" + std::string(99, 'd') + "/" + std::string(99, 'd') + "/" +
                              std::string(99, 'd') + "/";
    // The length is spread over several folders because common file systems allow only about 255
    // characters in one name.
    const std::string at_limit = chain + std::string(96, 'e') + "/";
    const std::string too_long = chain + std::string(97, 'f') + "/";
    fs::create_directories(root_ / "work" / at_limit);
    // The folder over the limit is created as well, so falling back to the working folder can only
    // be due to its length and not to a folder that is missing.
    fs::create_directories(root_ / "work" / too_long);
    fs::create_directories(root_ / "work" / "src");
    // The backslash case needs no folder: the reader of the source path takes a backslash as a
    // separator, but on a POSIX system "sub\keybinds.ini" is a single file name inside the working
    // folder.
    const struct {
        std::string source;
        std::string path;
    } cases[] = {
        {"src/game.sfc", "src/keybinds.ini"},
        {"sub\\game.sfc", "sub\\keybinds.ini"},
        {"game.sfc", "keybinds.ini"},
        {"", "keybinds.ini"},
        {at_limit + "g.sfc", at_limit + "keybinds.ini"},
        {too_long + "g.sfc", "keybinds.ini"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        orbelui_keybinds_init(c.source.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Keybinds] Wrote " + c.path + "\n") << c.source;
        EXPECT_TRUE(fs::is_regular_file(root_ / "work" / c.path)) << c.source;
        // Three of the cases end at the same keybinds.ini. A file left by one of them would make
        // the next print "Loaded" in place of "Wrote".
        fs::remove(root_ / "work" / c.path);
    }
    // The same source path as the first case, now with a file in place: it is read and not written
    // over.
    write_file(root_ / "work" / "src" / "keybinds.ini", "[player1]\na = K\n");
    testing::internal::CaptureStdout();
    orbelui_keybinds_init("src/game.sfc");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Keybinds] Loaded src/keybinds.ini\n");
    EXPECT_EQ(generic_kb_key(0, 0), SDL_SCANCODE_K);
}

TEST_F(ConsoleBinds, snes_and_gba_keys_go_through_their_index_tables_and_player_resets_rewrite_the_file)
{
    claim("SUPER NINTENDO", "snes");
    testing::internal::CaptureStdout();
    load();
    // Players are counted from 1 in the facade's calls but from 0 in the label arrays, so this
    // change shows in bind_label_kb[0]. Row 10 is turned into the table's start key, number 6.
    launcher_binds_set_button(&m(), 1, 10, SDL_SCANCODE_TAB);   // Start
    launcher_binds_set_button(&m(), 2, 11, SDL_SCANCODE_SPACE); // Select
    // J belongs to no default and is used only for changes that must be refused, so the absence of
    // " = J" in the file proves that both were dropped.
    launcher_binds_set_button(&m(), 3, 0, SDL_SCANCODE_J);      // no third player
    launcher_binds_set_button(&m(), 1, 12, SDL_SCANCODE_J);     // no thirteenth input
    std::string text = work("keybinds.ini");
    EXPECT_NE(text.find("[player1]\n"), std::string::npos);
    EXPECT_NE(text.find("start   = Tab\n"), std::string::npos);
    // The search starts at [player2], so a select line of player 1 cannot satisfy it.
    EXPECT_NE(text.find("select  = Space\n", text.find("[player2]")), std::string::npos);
    EXPECT_EQ(text.find(" = J\n"), std::string::npos);
    EXPECT_STREQ(m().bind_label_kb[0][10], "Tab");
    EXPECT_STREQ(m().bind_label_kb[1][11], "Space");

    // Each reset restores one player and writes the whole file. Only after both does the text
    // equal that of a newly created file.
    launcher_binds_reset_player(&m(), 2);
    launcher_binds_reset_player(&m(), 1);
    EXPECT_EQ(work("keybinds.ini"), std::string(kGenericHeader) + kGenericPlayer1Defaults + kGenericPlayer2Unbound);
    EXPECT_STREQ(m().bind_label_kb[1][11], "(unbound)");

    // Only the profile changes; the store stays loaded. The same row numbers now pass through
    // another table: row 6 is X on the SNES but the l key here.
    m().profile = &kSystemProfileGba;
    launcher_binds_set_button(&m(), 1, 6, SDL_SCANCODE_K);  // GBA L
    launcher_binds_set_button(&m(), 1, 10, SDL_SCANCODE_J); // refused
    launcher_binds_set_button(&m(), 1, 11, SDL_SCANCODE_J); // refused
    // Ends the capture begun before the load and drops the text, as the messages are not the
    // subject of this test.
    testing::internal::GetCapturedStdout();
    text = work("keybinds.ini");
    EXPECT_NE(text.find("l       = K\n"), std::string::npos);
    EXPECT_EQ(text.find(" = J\n"), std::string::npos);
    EXPECT_STREQ(m().bind_label_kb[0][6], "K");
}

// ---- SNES gamepad order ----

TEST_F(ConsoleBinds, the_snes_gamepad_order_reads_its_line_and_defaults_the_rest)
{
    // Names are taken by position, so four names replace the first four entries and the other
    // eight keep their defaults. Names past the twelfth are dropped, an empty name stays empty,
    // and of two Controls lines the first one counts. Names are not checked against a list, as the
    // plain numbers in the second case show.
    const struct {
        const char* file;
        // Counted from 0: player 0 reads Controls and player 1 reads ControlsP2.
        int player;
        const char* expected; // the twelve names joined by "|"
    } cases[] = {
        {"[GamepadMap]\nControls = A, B, X, Y\n", 0, "A|B|X|Y|Back|Start|B|A|Y|X|Lb|Rb"},
        {"[gamepadmap\n  controls=1,2,3,4,5,6,7,8,9,10,11,12,13,14 # note\n", 0, "1|2|3|4|5|6|7|8|9|10|11|12"},
        {"[GamepadMap]\nControls = A\nControls = B\n", 0, "A|DpadDown|DpadLeft|DpadRight|Back|Start|B|A|Y|X|Lb|Rb"},
        {"[GamepadMap]\nControls = A\nControlsP2 = Start ,  Back\t\r\n", 1,
         "Start|Back|DpadLeft|DpadRight|Back|Start|B|A|Y|X|Lb|Rb"},
        {"[Other]\nControls = A\n[GamepadMap]\n# Controls = B\n", 0,
         "DpadUp|DpadDown|DpadLeft|DpadRight|Back|Start|B|A|Y|X|Lb|Rb"},
        {"[GamepadMap]\nControls = , Guide\n", 0, "|Guide|DpadLeft|DpadRight|Back|Start|B|A|Y|X|Lb|Rb"},
        // Only spaces and tabs lead a key or a name; any white space ends a line.
        {"[GamepadMap]\n\vControls = A\n", 0, "DpadUp|DpadDown|DpadLeft|DpadRight|Back|Start|B|A|Y|X|Lb|Rb"},
        {"[GamepadMap]\nControls = A,\fB\v\n", 0, "A|\fB|DpadLeft|DpadRight|Back|Start|B|A|Y|X|Lb|Rb"},
    };
    for (const auto& c : cases) {
        write_file(config_, c.file);
        SnesGamepadOrder order;
        snes_gamepad_read_config_order(config_.c_str(), c.player, &order);
        std::string joined;
        // The separator goes before each name but the first, so an empty first name shows as a
        // leading "|".
        for (int i = 0; i < kSnesPadInputs; ++i) joined += (i ? "|" : "") + std::string(order.name[i]);
        EXPECT_EQ(joined, c.expected) << c.file;
    }
}

TEST_F(ConsoleBinds, snes_pad_captures_write_the_players_gamepadmap_line)
{
    // The [Video] lines must survive each write, and the short Controls line shows that a change
    // writes out all twelve names.
    write_file(config_, "[Video]\nScale = 2\n\n[GamepadMap]\nControls = DpadUp\n");
    claim("SUPER NINTENDO", "snes");
    testing::internal::CaptureStdout();
    load();
    testing::internal::GetCapturedStdout();
    // Rows are turned into positions in the list. Row 7 is Y, which is the tenth name of the list,
    // and that name is X by default.
    EXPECT_STREQ(m().bind_label_pad[0][7], "X") << "Y's default position holds the pad's X";
    EXPECT_STREQ(m().bind_label_pad[0][8], "L1");
    EXPECT_STREQ(m().bind_label_pad[0][0], "D-Pad Up");

    // The last three arguments are the kind (1 button, 2 axis), its number and the direction. Row
    // 8 is L and goes to the eleventh name, so the written line has L2 where the default has Lb.
    launcher_binds_set_pad_button(&m(), 1, 8, 2, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 1); // L: left trigger
    launcher_binds_set_pad_button(&m(), 1, 9, 2, SDL_CONTROLLER_AXIS_LEFTX, 1);       // a stick: nothing
    launcher_binds_set_pad_button(&m(), 1, 9, 2, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -1); // negative: nothing
    launcher_binds_set_pad_button(&m(), 1, 9, 1, 15, 0);                              // beyond the table
    // Shows the one accepted change together with the three refused ones: R still holds Rb, and
    // DpadUp alone has grown into the full list.
    EXPECT_EQ(read_file(config_).value_or(""),
              "[Video]\nScale = 2\n\n[GamepadMap]\nControls = DpadUp, DpadDown, DpadLeft, DpadRight, Back, Start, B, "
              "A, Y, X, L2, Rb\n");
    EXPECT_STREQ(m().bind_label_pad[0][8], "L2");

    // Player 2 has no line yet. One is added right below player 1's and filled from the defaults,
    // so it has Lb and not player 1's L2. Row 4 is A, the seventh name.
    launcher_binds_set_pad_button(&m(), 2, 4, 1, SDL_CONTROLLER_BUTTON_GUIDE, 0); // player 2's A
    const std::string text = read_file(config_).value_or("");
    EXPECT_NE(text.find("Controls = DpadUp, DpadDown, DpadLeft, DpadRight, Back, Start, B, A, Y, X, L2, Rb\n"
                        "ControlsP2 = DpadUp, DpadDown, DpadLeft, DpadRight, Back, Start, Guide, A, Y, X, Lb, Rb\n"),
              std::string::npos)
        << text;
    EXPECT_STREQ(m().bind_label_pad[1][4], "Guide");

    // The reset touches two files: it writes the keys to keybinds.ini, which prints the message,
    // and restores the player's line in config.ini.
    testing::internal::CaptureStdout();
    launcher_binds_reset_player(&m(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Keybinds] Wrote keybinds.ini\n") << "the keys are reset too";
    // The search text runs on into "ControlsP2 = ", so it also shows that player 2's line is still
    // there after player 1's reset.
    EXPECT_NE(read_file(config_).value_or("").find(
                  "Controls = DpadUp, DpadDown, DpadLeft, DpadRight, Back, Start, B, A, Y, X, Lb, Rb\nControlsP2 = "),
              std::string::npos);
    EXPECT_STREQ(m().bind_label_pad[0][8], "L1");
}

TEST_F(ConsoleBinds, snes_gamepad_labels)
{
    // Known names match in any letter case and turn into labels. A name without a label of its
    // own, such as Paddle1, is shown as it stands, and a null or empty name counts as unbound.
    const struct {
        const char* name;
        const char* label;
    } cases[] = {{"", "(unbound)"},   {nullptr, "(unbound)"}, {"dpadleft", "D-Pad Left"}, {"RB", "R1"},
                 {"l1", "L1"},        {"r2", "R2"},           {"Back", "Back"},            {"Paddle1", "Paddle1"}};
    for (const auto& c : cases) {
        char out[kLauncherLabelSize];
        snes_gamepad_label(c.name, out, sizeof out);
        // The message picks a text for the null case because the name is streamed as a C string,
        // which must not be null.
        EXPECT_STREQ(out, c.label) << (c.name ? c.name : "(null)");
    }
}

// ---- N64 input.cfg ----

// Every row of both tables bound explicitly, in the writer's order.
std::string n64_full_file()
{
    // The position in this list is the row number that the other N64 tests pass: A is 0, Z is 2,
    // START is 3, C_UP is 10 and STICK_RIGHT is 17, the last one.
    const char* rows[] = {"A",       "B",       "Z",          "START",    "DPAD_UP",    "DPAD_DOWN",
                          "DPAD_LEFT", "DPAD_RIGHT", "L",     "R",        "C_UP",       "C_DOWN",
                          "C_LEFT",  "C_RIGHT", "STICK_UP",   "STICK_DOWN", "STICK_LEFT", "STICK_RIGHT"};
    // These comment lines are part of what the writer produces. They have to match exactly, or the
    // comparison after saving fails.
    std::string out = "# input bindings - managed by the launcher's\n"
                      "# per-controller rebinding menu. Format: <dev>.<input>.<idx>=<field>\n"
                      "#   dev:   kb (keyboard) | pad (controller, shared by all gamepads)\n"
                      "#   field: key:<scancode> | button:<n> | axis+:<n> | axis-:<n> | none\n";
    int n = 0;
    for (const char* row : rows) {
        // The scancodes differ from row to row, so two swapped rows would show. A gets key:4, B
        // gets key:5 and STICK_RIGHT gets key:21.
        out += std::string("kb.") + row + ".0=key:" + std::to_string(4 + n) + "\n";
        // Each third row gets a second slot, so the file holds rows with one line as well as rows
        // with two. A has key:4 and key:60.
        if (n % 3 == 0) out += std::string("kb.") + row + ".1=key:" + std::to_string(60 + n) + "\n";
        ++n;
    }
    // Six forms over eighteen rows, so each form appears three times. Row 2 gets the third one,
    // which makes its line pad.Z.0=axis-:2.
    const char* forms[] = {"button:%d", "axis+:%d", "axis-:%d", "joybtn:%d", "joyaxis+:%d", "joyaxis-:%d"};
    n = 0;
    for (const char* row : rows) {
        char field[32];
        std::snprintf(field, sizeof field, forms[n % 6], n);
        out += std::string("pad.") + row + ".0=" + field + "\n";
        if (n % 4 == 1) out += std::string("pad.") + row + ".1=button:" + std::to_string(n) + "\n";
        ++n;
    }
    return out;
}

TEST_F(ConsoleBinds, n64_input_cfg_round_trips_byte_for_byte)
{
    const std::string file = n64_full_file();
    write_file(binds_, file);
    n64_binds_load_file(binds_.c_str());
    // Kind 4 is the axis- form and 2 is its number, as built for row 2 (Z) of table 1, the pad.
    EXPECT_EQ(n64_binds_slot(1, 2, 0).kind, 4);
    EXPECT_EQ(n64_binds_slot(1, 2, 0).value, 2);
    // The save goes over the file just read. If it failed, the old text would still be there and
    // the comparison would pass without proving anything, so a failure stops the test here.
    ASSERT_EQ(n64_binds_save_file(binds_.c_str()), 1);
    EXPECT_EQ(binds(), file);
}

TEST_F(ConsoleBinds, n64_lines_fill_slots_and_a_first_slot_empties_the_second)
{
    // Writing slot 0 clears slot 1, so the order of lines matters: "kb.A.1=key:4" followed by
    // "kb.A.0=key:5" leaves slot 1 empty, while slot 0 first would keep both. A line for slot 1
    // alone leaves the default in slot 0.
    const struct {
        // Lines that do not match exactly leave the row's defaults alone: lower-case names, blanks
        // around the equals sign or before the number, a slot other than 0 and 1, an unknown
        // device, text after the number or a number that is too large. A negative number is taken
        // as it is.
        const char* file;
        int table, row;
        // A slot is a kind and a value. Kind 1 is a key, 3 and 4 are axis+ and axis-, 7 is
        // joyaxis-, and {0, -1} is an empty slot.
        N64Slot first, second;
    } cases[] = {
        {"kb.A.1=key:4\n", 0, 0, {1, 27}, {1, 4}},
        {"kb.A.1=key:4\nkb.A.0=key:5\n", 0, 0, {1, 5}, {0, -1}},
        {"pad.Z.0=axis+:4\n", 1, 2, {3, 4}, {0, -1}},
        {"pad.Z.1=joyaxis-:7\n", 1, 2, {3, 4}, {7, 7}},
        {"kb.START.0=none\r\n", 0, 3, {0, -1}, {0, -1}},
        {"kb.start.0=key:9\n", 0, 3, {1, 40}, {1, 88}},
        {"kb.START.0 = key:9\n", 0, 3, {1, 40}, {1, 88}},
        {"kb.START.0=key: 9\n", 0, 3, {1, 40}, {1, 88}},
        {"kb.START.2=key:9\nkb.START=key:9\nmouse.START.0=key:9\nkb.START.0=Key:9\n", 0, 3, {1, 40}, {1, 88}},
        {"kb.START.0=key:9x\nkb.START.0=key:99999999999\n# kb.START.0=key:9\n", 0, 3, {1, 40}, {1, 88}},
        {"kb.C.UP.0=key:9\n", 0, 10, {1, 12}, {0, -1}},
        {"kb.C_UP.0=key:-3\n", 0, 10, {1, -3}, {0, -1}},
    };
    for (const auto& c : cases) {
        write_file(binds_, c.file);
        // A load starts again from the defaults and keeps nothing of the case before. START is
        // emptied by one case and has 40 and 88 again in the next, whose line is ignored.
        n64_binds_load_file(binds_.c_str());
        const N64Slot first = n64_binds_slot(c.table, c.row, 0);
        const N64Slot second = n64_binds_slot(c.table, c.row, 1);
        EXPECT_EQ(first.kind, c.first.kind) << c.file;
        EXPECT_EQ(first.value, c.first.value) << c.file;
        EXPECT_EQ(second.kind, c.second.kind) << c.file;
        EXPECT_EQ(second.value, c.second.value) << c.file;
    }
}

TEST_F(ConsoleBinds, an_emptied_n64_first_slot_stays_empty_after_a_write)
{
    // The default of this row is key:27, so a saved file without a line for it would bring that
    // key back at the next load. An empty first slot is therefore written as none.
    write_file(binds_, "kb.A.0=none\n");
    n64_binds_load_file(binds_.c_str());
    n64_binds_save_file(binds_.c_str());
    EXPECT_NE(binds().find("kb.A.0=none\nkb.B.0=key:29\n"), std::string::npos);
    n64_binds_load_file(binds_.c_str());
    EXPECT_EQ(n64_binds_slot(0, 0, 0).kind, 0);
}

TEST_F(ConsoleBinds, n64_changes_go_to_the_players_device_table_and_refresh_every_player)
{
    claim("NINTENDO 64", "n64");
    load();
    EXPECT_EQ(binds(), "<missing>") << "loading does not create input.cfg";
    // Row 2 is Z, which has two default keys. The main label shows slot 0 and the alternate label
    // slot 1.
    EXPECT_STREQ(m().bind_label_kb[5][2], "Left Shift");
    EXPECT_STREQ(m().bind_label_kb_alt[5][2], "Space");
    // An empty slot is shown as a long dash here, not as "(unbound)" like on the other consoles.
    EXPECT_STREQ(m().bind_label_kb_alt[5][0], "\xE2\x80\x94");
    // Source 2 makes player 2 show the pad table, while the other players keep the keyboard's. The
    // label arrays stay the same and now hold pad names for that player.
    m().settings.input_source[1] = 2;
    reload_player_display(&m(), 2);
    EXPECT_STREQ(m().bind_label_kb[1][2], "LT");
    EXPECT_STREQ(m().bind_label_kb_alt[1][2], "RT");

    // There is one keyboard table for all players, so a change made through player 7 shows for
    // each player who uses the keyboard.
    launcher_binds_set_button(&m(), 7, 0, SDL_SCANCODE_K);      // keyboard table, slot 0
    // After player, row and slot come the kind and the value: kind 3 with 5 is written as axis+:5
    // and shown as RT.
    launcher_binds_set_field(&m(), 2, 10, 1, 3, 5);             // pad table, C_UP slot 1
    // F12 has scancode 69 and is used only in the two refused calls, so "key:69" must not turn up
    // in the file.
    launcher_binds_set_field(&m(), 1, 18, 0, 1, SDL_SCANCODE_F12); // no row 18
    launcher_binds_set_field(&m(), 1, 17, 2, 1, SDL_SCANCODE_F12); // no slot 2
    const std::string text = binds();
    EXPECT_NE(text.find("\nkb.A.0=key:14\nkb.B.0=key:29\nkb.Z.0=key:225\nkb.Z.1=key:44\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\npad.C_UP.0=axis-:3\npad.C_UP.1=axis+:5\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("key:69"), std::string::npos);
    // Index 1 is player 2, the only one who shows the pad. Its row 0 reads A, and its alternate
    // label of row 10 shows the change just made.
    for (int p = 0; p < kLauncherMaxPlayers; ++p) {
        EXPECT_STREQ(m().bind_label_kb[p][0], p == 1 ? "A" : "K") << "shared tables: player " << p + 1;
        EXPECT_STREQ(m().bind_label_kb_alt[p][10], p == 1 ? "RT" : "\xE2\x80\x94") << p + 1;
    }

    // A reset acts on the table the player's device uses. Player 2 resets the pad, so the K
    // written through player 7 stays until a keyboard player resets.
    launcher_binds_reset_player(&m(), 2); // the pad table
    EXPECT_EQ(binds().find("pad.C_UP.1"), std::string::npos);
    EXPECT_NE(binds().find("kb.A.0=key:14\n"), std::string::npos) << "the keyboard table stays";
    // Any keyboard player resets the shared table. A returns to key:27, which is X, and player 4's
    // label follows.
    launcher_binds_reset_player(&m(), 8);
    EXPECT_NE(binds().find("kb.A.0=key:27\n"), std::string::npos);
    EXPECT_STREQ(m().bind_label_kb[3][0], "X");
}

TEST_F(ConsoleBinds, n64_labels)
{
    // Numbers without a name get a fallback: a key shows its scancode, while a button or axis
    // shows only its type. The joystick kinds 5 to 7 show the bare number, and an unknown kind
    // such as 8 looks like an empty slot.
    const struct {
        int kind, value;
        const char* label;
    } cases[] = {{1, SDL_SCANCODE_RSHIFT, "Right Shift"}, {1, 0, "Key 0"}, {1, 600, "Key 600"},
                 {2, 9, "LB"},  {2, 14, "D-Pad Right"}, {2, 15, "Button"},   {3, 1, "L-Stick Down"},
                 {3, 6, "Axis+"}, {4, 3, "R-Stick Up"}, {4, 5, "RT"},        {4, 6, "Axis-"},
                 {5, 12, "Btn 12"}, {6, 3, "Axis 3+"},  {7, 3, "Axis 3-"},   {0, -1, "\xE2\x80\x94"},
                 {8, 0, "\xE2\x80\x94"}};
    for (const auto& c : cases) {
        char out[kLauncherLabelSize];
        oui_n64_binds_label(c.kind, c.value, out, sizeof out);
        EXPECT_STREQ(out, c.label) << c.kind << ":" << c.value;
    }
    // A small buffer gets a shortened label with its ending zero: four bytes hold "L-S".
    char small[4] = "xyz";
    oui_n64_binds_label(3, 0, small, sizeof small);
    EXPECT_STREQ(small, "L-S");
    // With a size of zero nothing may be written, not even the ending zero, so the earlier text
    // remains.
    oui_n64_binds_label(3, 0, small, 0);
    EXPECT_STREQ(small, "L-S");
}

// ---- NES keybinds.ini ----

constexpr const char* kNesTemplate =
    "# NES Controller Keybinds\n"
    "# Edit key names to customize. Use SDL key names.\n"
    "# Common keys: Z, X, Tab, Return, Up, Down, Left, Right\n"
    "# A, B, C, ..., W, S, D, K, L, Space, Left Shift, Right Shift\n"
    "\n"
    "[player1]\na = Z\nb = X\nselect = \\\nstart = Return\nup = Up\ndown = Down\nleft = Left\nright = Right\n\n"
    "[player2]\na = K\nb = L\nselect = Right Shift\nstart = \\\nup = W\ndown = S\nleft = A\nright = D\n\n"
    "[zapper]\n"
    "# Mouse as the Zapper light gun (default on for Zapper games):\n"
    "# left click = trigger, mouse position = aim.  Set false to disable.\n"
    "mouse = true\n"
    "# Show a crosshair at the aim point (and hide the OS cursor).\n"
    "crosshair = true\n"
    "\n"
    "[camera]\n"
    "# Optional Voxel/3D camera keys. Gamepad look defaults to the right stick.\n"
    "look_up = Keypad 8\nlook_down = Keypad 2\nlook_left = Keypad 4\nlook_right = Keypad 6\n"
    "roll_left = Keypad 7\nroll_right = Keypad 9\nzoom_in = Keypad +\nzoom_out = Keypad -\n"
    "sprite_smaller = Keypad 1\nsprite_larger = Keypad 3\nreset = Keypad 5\ntoggle = Keypad 0\n"
    "\n"
    "# Gamepad bindings (SDL game-controller button names).\n"
    "# Values may list multiple buttons separated by commas, e.g. \"a, b\".\n"
    "# Valid names: a b x y back start guide leftshoulder rightshoulder\n"
    "#   leftstick rightstick dpup dpdown dpleft dpright (use \"none\" to unbind).\n"
    "# deadzone: left-stick threshold 0-32767.  analog: stick also moves the d-pad.\n"
    "# Names are positional (a=bottom, b=right, x=left, y=top on an Xbox pad).\n"
    "\n"
    "[gamepad1]\na = a,b\nb = x,y\nselect = back\nstart = start\nup = dpup\ndown = dpdown\nleft = dpleft\n"
    "right = dpright\ndeadzone = 16000\nanalog = true\n\n"
    "[gamepad2]\na = a,b\nb = x,y\nselect = back\nstart = start\nup = dpup\ndown = dpdown\nleft = dpleft\n"
    "right = dpright\ndeadzone = 16000\nanalog = true\n\n";

TEST_F(ConsoleBinds, a_missing_nes_file_gets_the_template_which_reads_back_the_same)
{
    claim("NINTENDO ENTERTAINMENT SYSTEM", "nes");
    load();
    EXPECT_EQ(binds(), kNesTemplate);
    // Row 6 is Start and row 7 is Select, although the file lists select first. Player 2's start
    // is the backslash key.
    EXPECT_STREQ(m().bind_label_kb[1][6], "\\") << "SDL's name of Backslash";
    EXPECT_STREQ(m().bind_label_kb[2][0], "(unbound)") << "players 3 to 8 have no keys";
    // Keeps the keys the store holds after creating the file, to compare them with what a reader
    // gets from the file's text.
    int keys[kNesPlayers][kNesInputs];
    for (int p = 0; p < kNesPlayers; ++p)
        for (int i = 0; i < kNesInputs; ++i) keys[p][i] = nes_binds_key(p, i);
    // Emptied first, so the keys compared below come from the file and not from the load before.
    nes_binds_unload();
    oui_nes_binds_init(binds_.c_str());
    for (int p = 0; p < kNesPlayers; ++p)
        for (int i = 0; i < kNesInputs; ++i) EXPECT_EQ(nes_binds_key(p, i), keys[p][i]) << p << ":" << i;
    // Rows begin with the four directions, so a is row 4.
    EXPECT_EQ(nes_binds_key(0, 4), SDL_SCANCODE_Z);
    EXPECT_EQ(nes_binds_key(1, 7), SDL_SCANCODE_RSHIFT);
    // Camera keys are numbered in the order of the [camera] section, from look_up at 0 to toggle
    // at 11.
    EXPECT_EQ(nes_camera_key(11), SDL_SCANCODE_KP_0);
    EXPECT_EQ(nes_zapper_mouse(), 1);
    EXPECT_EQ(nes_zapper_crosshair(), 1);
    EXPECT_EQ(binds(), kNesTemplate) << "a complete file is not edited at load";
}

TEST_F(ConsoleBinds, the_nes_reader_takes_exact_sections_and_zapper_words)
{
    // Only yes, true and 1 switch the mouse on, in any letter case. Other values, also an empty
    // one or "on", switch it off and do not keep the default.
    const struct {
        const char* value;
        int on;
    } words[] = {{"Yes", 1}, {"TRUE", 1}, {"1", 1}, {"on", 0}, {"enabled", 0}, {"2", 0}, {"", 0}};
    for (const auto& w : words) {
        // A complete camera section, so the load edits nothing.
        const std::string text = kNesTemplate;
        // The copied part runs from the header through the blank line that ends the section. The
        // added 2 takes in both line breaks.
        const size_t camera = text.find("[camera]");
        write_file(binds_, std::string("[zapper]\nmouse = ") + w.value + "\n" +
                               text.substr(camera, text.find("\n\n", camera) + 2 - camera));
        oui_nes_binds_init(binds_.c_str());
        EXPECT_EQ(nes_zapper_mouse(), w.on) << w.value;
        // The file has no crosshair line, so that switch keeps its default and stays on.
        EXPECT_EQ(nes_zapper_crosshair(), 1) << w.value;
    }
    // The first two a lines bind nothing, as one stands before any section and the other under
    // [Player1]. The one under [player1] counts, with its outer blanks dropped and rshift taken as
    // another name of Right Shift.
    write_file(binds_, "a = K\n[Player1]\na = J\n[player1]\n  A  =  rshift \nStart = None\n[player2]\nb=Tab\n"
                       "[camera]\nLOOK_UP = L\nzoom_in =\n");
    oui_nes_binds_init(binds_.c_str());
    EXPECT_EQ(nes_binds_key(0, 4), SDL_SCANCODE_RSHIFT);
    EXPECT_EQ(nes_binds_key(0, 6), 0);
    EXPECT_EQ(nes_binds_key(0, 5), SDL_SCANCODE_X);
    EXPECT_EQ(nes_binds_key(1, 5), SDL_SCANCODE_TAB);
    EXPECT_EQ(nes_camera_key(0), SDL_SCANCODE_L);
    // An empty value unbinds the key. The line still counts as present, so zoom_in is not among
    // the lines added below.
    EXPECT_EQ(nes_camera_key(6), 0);
    // The ten camera keys the file lacked were added to its section.
    EXPECT_EQ(binds(), "a = K\n[Player1]\na = J\n[player1]\n  A  =  rshift \nStart = None\n[player2]\nb=Tab\n"
                       "[camera]\nLOOK_UP = L\nzoom_in =\nlook_down = Keypad 2\nlook_left = Keypad 4\n"
                       "look_right = Keypad 6\nroll_left = Keypad 7\nroll_right = Keypad 9\nzoom_out = Keypad -\n"
                       "sprite_smaller = Keypad 1\nsprite_larger = Keypad 3\nreset = Keypad 5\ntoggle = Keypad 0\n");
}

TEST_F(ConsoleBinds, nes_changes_edit_one_line_of_the_players_section)
{
    std::string file = kNesTemplate;
    // A comment placed among the bindings, to show that the changes leave lines alone that they do
    // not own.
    file.insert(file.find("[player2]"), "# my note\n");
    write_file(binds_, file);
    claim("NINTENDO ENTERTAINMENT SYSTEM", "nes");
    load();
    launcher_binds_set_button(&m(), 2, 5, SDL_SCANCODE_RCTRL);
    // Both calls must change nothing: player 3 has no keys in this store, and row 8 lies past the
    // last of the eight inputs.
    launcher_binds_set_button(&m(), 3, 5, SDL_SCANCODE_J);
    launcher_binds_set_button(&m(), 1, 8, SDL_SCANCODE_J);
    std::string expected = file;
    // Only player 2 has "b = L", so the first match is the right line. The 6 counts its line break
    // too.
    expected.replace(expected.find("b = L\n"), 6, "b = Right Ctrl\n");
    EXPECT_EQ(binds(), expected);
    EXPECT_STREQ(m().bind_label_kb[1][5], "Right Ctrl");

    // The changed Up key makes the reset do real work: it must put "up = Up" back and leave the
    // rest, also player 2's Right Ctrl, alone.
    launcher_binds_set_button(&m(), 1, 0, SDL_SCANCODE_W);
    launcher_binds_reset_player(&m(), 1);
    EXPECT_EQ(binds(), expected) << "the reset rewrites player 1's lines as they were";
    EXPECT_STREQ(m().bind_label_kb[0][0], "Up");

    // The camera and Zapper setters return 1 when the change was made and 0 when it was refused.
    // Number 2 is look_left, and 12 is one past the last camera key.
    EXPECT_EQ(console_binds_set_camera(&m(), 2, SDL_SCANCODE_F1), 1);
    EXPECT_EQ(console_binds_set_camera(&m(), 12, SDL_SCANCODE_F2), 0);
    EXPECT_EQ(console_binds_set_zapper(&m(), 0, 1), 1);
    std::string camera = expected;
    camera.replace(camera.find("look_left = Keypad 4"), 20, "look_left = F1");
    camera.replace(camera.find("mouse = true"), 12, "mouse = false");
    EXPECT_EQ(binds(), camera);
    EXPECT_EQ(nes_camera_key(2), SDL_SCANCODE_F1);
    // The camera reset covers only the camera keys; the expected text keeps "mouse = false" from
    // the call before.
    EXPECT_EQ(console_binds_reset_camera(&m()), 1);
    camera.replace(camera.find("look_left = F1"), 14, "look_left = Keypad 4");
    EXPECT_EQ(binds(), camera);

    // The store is still loaded and its file is still there, so the zeros below come from the
    // profile alone.
    m().profile = &kSystemProfileSnes; // the camera and the Zapper are the NES's
    EXPECT_EQ(console_binds_set_camera(&m(), 2, SDL_SCANCODE_F1), 0);
    EXPECT_EQ(console_binds_reset_camera(&m()), 0);
    EXPECT_EQ(console_binds_set_zapper(&m(), 1, 1), 0);
    EXPECT_EQ(binds(), camera);
}

TEST_F(ConsoleBinds, a_nes_change_never_lands_in_a_section_the_reader_ignores)
{
    // The reader takes only exactly spelled headers; a change written under
    // [Player1] would show in the launcher but bind nothing.
    write_file(binds_, "[Player1]\na = J\n[ZAPPER]\nmouse = true\n[camera]\nlook_up = K\n");
    claim("NINTENDO ENTERTAINMENT SYSTEM", "nes");
    load();
    launcher_binds_set_button(&m(), 1, 4, SDL_SCANCODE_L);
    oui_nes_zapper_set(binds_.c_str(), 0, 0);
    // Emptied and read again, so the checks show what the file holds and not what the setters left
    // in memory.
    nes_binds_unload();
    oui_nes_binds_init(binds_.c_str());
    EXPECT_EQ(nes_binds_key(0, 4), SDL_SCANCODE_L);
    EXPECT_EQ(nes_zapper_mouse(), 0);
    const std::string text = binds();
    // Position 0 means that the two ignored sections are still the untouched start of the file.
    // The changes went into new sections with exact headers.
    EXPECT_EQ(text.find("[Player1]\na = J\n[ZAPPER]\nmouse = true\n"), 0u) << text;
    EXPECT_NE(text.find("\n[player1]\na = L\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n[zapper]\nmouse = false\ncrosshair = false\n"), std::string::npos) << text;
}

TEST_F(ConsoleBinds, the_zapper_section_shows_and_sets_the_nes_stores_switches)
{
    // The two switches have opposite values, so taking one for the other would show in the checks.
    write_file(binds_, "[zapper]\nmouse = no\ncrosshair = yes\n");
    claim("NINTENDO ENTERTAINMENT SYSTEM", "nes");
    load();
    EXPECT_EQ(m().nes_zapper_mouse, 0);
    EXPECT_EQ(m().nes_zapper_crosshair, 1);

    // Mouse comes first, then crosshair. Both values are turned round from what the file had.
    controller_zapper_set(&m(), true, false);
    EXPECT_EQ(nes_zapper_mouse(), 1) << "the store keeps what the section set";
    EXPECT_EQ(nes_zapper_crosshair(), 0);
    EXPECT_NE(binds().find("[zapper]\nmouse = true\ncrosshair = false\n"), std::string::npos) << binds();
    // Without this the load could show the values still held in memory and not those written to
    // the file.
    nes_binds_unload();
    load();
    EXPECT_EQ(m().nes_zapper_mouse, 1);
    EXPECT_EQ(m().nes_zapper_crosshair, 0);
}

// ---- Genesis settings.ini ----

std::string genesis_player_lines(int player)
{
    // This order gives the row numbers for both keys and pads: A is 4, C is 6, Start is 7 and Mode
    // is 11.
    const char* names[] = {"Up", "Down", "Left", "Right", "A", "B", "C", "Start", "X", "Y", "Z", "Mode"};
    // These are SDL scancodes, one row for each player: 82 is Up and 40 is Return. Both players
    // share the one list of pad buttons below.
    const int keys[2][12] = {{82, 81, 80, 79, 29, 27, 6, 40, 4, 22, 7, 42},
                             {12, 14, 13, 15, 17, 16, 54, 229, 24, 18, 19, 56}};
    const int pads[12] = {11, 12, 13, 14, 1, 0, 2, 6, 3, 9, 10, 4};
    // The player is counted from 0 here, but the section names count from 1.
    std::string out = "[input.p" + std::to_string(player + 1) + "]\n";
    for (int i = 0; i < 12; ++i) out += std::string("key.") + names[i] + " = " + std::to_string(keys[player][i]) + "\n";
    for (int i = 0; i < 12; ++i) out += std::string("pad.") + names[i] + " = button:" + std::to_string(pads[i]) + "\n";
    return out;
}

TEST_F(ConsoleBinds, genesis_changes_touch_only_the_players_own_lines)
{
    // [video] has a key.A line of its own, which must be neither read nor changed, as it lies
    // outside the players' sections.
    const std::string other = "[video]\nscale = 3\nkey.A = 5\n\n";
    std::string p1 = genesis_player_lines(0);
    p1.insert(p1.find("key.B"), "  # players keys\n");
    // Both texts are ten characters long. The new one has leading blanks and none around the
    // equals sign, a form the reader has to accept.
    p1.replace(p1.find("key.A = 29"), 10, "  key.A=30");
    write_file(binds_, other + p1 + "\n[audio]\nrate = 48000\n");
    claim("SEGA GENESIS", "genesis");
    load();
    EXPECT_STREQ(m().bind_label_kb[0][4], "1") << "scancode 30 is the key 1";

    launcher_binds_set_button(&m(), 1, 4, SDL_SCANCODE_Q);
    std::string expected_p1 = p1;
    // The changed line is written in the plain form, so its blanks are gone. The comment beside it
    // and the other lines stay as they were.
    expected_p1.replace(expected_p1.find("  key.A=30"), 10, "key.A = 20");
    EXPECT_EQ(binds(), other + expected_p1 + "\n[audio]\nrate = 48000\n");
    EXPECT_STREQ(m().bind_label_kb[0][4], "Q");

    launcher_binds_set_button(&m(), 3, 4, SDL_SCANCODE_Q); // no third player
    // Player 2 has no section yet. The reset appends a complete one at the end of the file, with a
    // blank line before it.
    launcher_binds_reset_player(&m(), 2);
    EXPECT_EQ(binds(), other + expected_p1 + "\n[audio]\nrate = 48000\n\n" + genesis_player_lines(1));
}

TEST_F(ConsoleBinds, genesis_pad_lines_read_and_write_buttons_axes_and_none)
{
    // "[input.p2" has no closing bracket, so the reader stays in player 1's section and gives
    // player 1 the pad.C line below it. The small "up" in key.up matches no input.
    write_file(binds_, "[input.p1]\npad.Mode = axis:2:-\npad.Z = axis:5\npad.Y = none\npad.X = button:x\n"
                       "key.up = 9\n[input.p2\npad.C = button:8\n");
    claim("SEGA GENESIS", "genesis");
    load();
    // Kind 0 is none, 1 a button and 2 an axis. "axis:2:-" becomes kind 2, index 2 and direction
    // -1, shown as "rightx-".
    const GenesisPadBind mode = genesis_binds_pad(0, 11);
    EXPECT_EQ(mode.kind, 2);
    EXPECT_EQ(mode.index, 2);
    EXPECT_EQ(mode.direction, -1);
    EXPECT_EQ(genesis_binds_pad(0, 10).direction, 1) << "no direction reads as +";
    EXPECT_EQ(genesis_binds_pad(0, 9).kind, 0);
    EXPECT_EQ(genesis_binds_pad(0, 8).kind, 0) << "a bad value empties the binding";
    EXPECT_EQ(genesis_binds_pad(0, 6).index, 8) << "a [ line without ] changes no section";
    EXPECT_EQ(genesis_binds_key(0, 0), SDL_SCANCODE_UP) << "input names are case-sensitive";
    EXPECT_STREQ(m().bind_label_pad[0][11], "rightx-");
    EXPECT_STREQ(m().bind_label_pad[0][10], "righttrigger+");
    EXPECT_STREQ(m().bind_label_pad[0][9], "(unbound)");
    EXPECT_STREQ(m().bind_label_pad[0][0], "dpup");

    launcher_binds_set_pad_button(&m(), 1, 0, 2, SDL_CONTROLLER_AXIS_LEFTY, -1);
    launcher_binds_set_pad_button(&m(), 1, 1, 1, SDL_CONTROLLER_BUTTON_Y, 0);
    launcher_binds_set_button(&m(), 1, 0, SDL_SCANCODE_K);
    const std::string text = binds();
    // Lines for known inputs are written again from the store: axis:5 gains its ":+", and the bad
    // button:x, read as none, is saved as none. The unknown key.up line stays, and inputs that had
    // no line are added after it.
    EXPECT_EQ(text.find("[input.p1]\npad.Mode = axis:2:-\npad.Z = axis:5:+\npad.Y = none\npad.X = none\n"
                        "key.up = 9\nkey.Up = 14\nkey.Down = 81\n"),
              0u)
        << text;
    // Start is the last input added to the section, because X, Y, Z and Mode had lines already.
    // The new lines stop before the bracket line.
    const std::string tail = "pad.Start = button:6\n[input.p2\npad.C = button:8\n";
    // Without this check a text shorter than the tail would make the unsigned subtraction below
    // wrap round, and substr() would throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << "a [ line without ] still ends the section";
    EXPECT_NE(text.find("pad.Up = axis:1:-\npad.Down = button:3\n"), std::string::npos) << text;
    EXPECT_STREQ(m().bind_label_pad[0][0], "lefty-");
    EXPECT_STREQ(m().bind_label_pad[0][1], "y");
}

// ---- Game Boy runtime_prefs.ini ----

TEST_F(ConsoleBinds, game_boy_changes_rewrite_only_their_own_lines)
{
    // Mixes forms of a line: blanks at its start and on either side of the equals sign, a CRLF
    // ending, a comment that looks like a binding and a last line without a line break.
    const std::string before = "volume=3\r\n  keyboard.a.0 =key:4\nkeyboard.b.0=  key:5  \n"
                               "keyboard.start.0=None\nkeyboard.select.0=none\n# keyboard.up.0=key:9\nlast=1";
    write_file(binds_, before);
    claim("GAME BOY", "gb");
    load();
    EXPECT_EQ(gb_binds_key(4), 4) << "blanks before = are allowed";
    EXPECT_EQ(gb_binds_key(5), 5) << "and after it";
    EXPECT_EQ(gb_binds_key(6), SDL_SCANCODE_RETURN) << "None is not none";
    EXPECT_EQ(gb_binds_key(7), 0);
    EXPECT_EQ(gb_binds_key(0), SDL_SCANCODE_UP) << "a comment binds nothing";
    EXPECT_STREQ(m().bind_label_kb[0][7], "(unbound)");

    launcher_binds_set_button(&m(), 1, 4, SDL_SCANCODE_K);
    launcher_binds_set_button(&m(), 2, 4, SDL_SCANCODE_J); // one player only
    launcher_binds_set_button(&m(), 1, 8, SDL_SCANCODE_J);
    // A change writes all eight inputs. Lines that exist stay in place in plain form, and missing
    // ones go to the end. Start was not understood and so is saved with its default, key:40. The
    // CR is gone, and the last line now has its line break.
    EXPECT_EQ(binds(), "volume=3\nkeyboard.a.0=key:14\nkeyboard.b.0=key:5\nkeyboard.start.0=key:40\n"
                       "keyboard.select.0=none\n# keyboard.up.0=key:9\nlast=1\nkeyboard.up.0=key:82\n"
                       "keyboard.down.0=key:81\nkeyboard.left.0=key:80\nkeyboard.right.0=key:79\n");
    EXPECT_STREQ(m().bind_label_kb[0][4], "K");
}

TEST_F(ConsoleBinds, a_game_boy_file_without_keys_gets_them_appended_and_a_change_moves_one_line)
{
    write_file(binds_, "[prefs]\nscale=2\n");
    claim("GAME BOY COLOR", "gbc");
    load();
    // The keys were at their defaults already, yet the reset still writes the file and adds all
    // eight lines.
    launcher_binds_reset_player(&m(), 1);
    const std::string appended = "[prefs]\nscale=2\nkeyboard.up.0=key:82\nkeyboard.down.0=key:81\n"
                                 "keyboard.left.0=key:80\nkeyboard.right.0=key:79\nkeyboard.a.0=key:29\n"
                                 "keyboard.b.0=key:27\nkeyboard.start.0=key:40\nkeyboard.select.0=key:42\n";
    EXPECT_EQ(binds(), appended);
    // Scancode 0 means no key and is written as none. Row 7 is Select.
    launcher_binds_set_button(&m(), 1, 7, 0);
    std::string expected = appended;
    expected.replace(expected.find("keyboard.select.0=key:42"), 24, "keyboard.select.0=none");
    EXPECT_EQ(binds(), expected);
}

TEST_F(ConsoleBinds, a_change_reaches_every_line_the_readers_take_for_the_input)
{
    // The readers let a later line win; a change written only into the first
    // line would be shown but never read.
    write_file(binds_, "[input.p1]\nkey.A = 4\n  key.A=5\n[x]\nkey.A = 1\n[input.p1]\nkey.A = 6\n");
    oui_genesis_binds_set_key(binds_.c_str(), 0, 4, SDL_SCANCODE_Q);
    // Makes the next init read the file, so a line left unchanged would show as the wrong key.
    genesis_binds_unload();
    oui_genesis_binds_init(binds_.c_str());
    EXPECT_EQ(genesis_binds_key(0, 4), SDL_SCANCODE_Q);
    const std::string genesis = binds();
    EXPECT_EQ(genesis.find("[input.p1]\nkey.A = 20\nkey.A = 20\n"), 0u) << genesis;
    EXPECT_NE(genesis.find("[x]\nkey.A = 1\n[input.p1]\nkey.A = 20\n"), std::string::npos) << genesis;

    write_file(binds_, "keyboard.a.0=key:4\nx=1\n keyboard.a.0 = key:5\n");
    // The Game Boy store takes the change in memory first, and gb_write_prefs() then writes the
    // file. Both are called directly, past the facade.
    gb_binds_store(4, SDL_SCANCODE_Q);
    gb_write_prefs(binds_.c_str());
    oui_gb_binds_init(binds_.c_str());
    EXPECT_EQ(gb_binds_key(4), SDL_SCANCODE_Q);
    EXPECT_EQ(binds().find("keyboard.a.0=key:20\nx=1\nkeyboard.a.0=key:20\n"), 0u) << binds();
}

// ---- unreadable files ----

TEST_F(ConsoleBinds, a_shared_file_that_cannot_be_read_is_never_replaced)
{
    const struct {
        const char* name;
        const char* id;
    } consoles[] = {{"SEGA GENESIS", "genesis"}, {"GAME BOY", "gb"}, {"NINTENDO ENTERTAINMENT SYSTEM", "nes"}};
    for (const auto& c : consoles) {
        console_binds_unload_all();
        fs::remove_all(binds_);
        // A folder can be neither read as a file nor replaced by renaming a file over it, so the
        // load and each save must fail.
        fs::create_directories(binds_); // a folder where the file should be
        claim(c.name, c.id);
        load();
        launcher_binds_set_button(&m(), 1, 0, SDL_SCANCODE_K);
        // The model keeps the bare file name without its folder, for the launcher to show. It is
        // checked after the change and again after the reset.
        EXPECT_STREQ(m().bind_file_not_saved, "binds.ini") << c.id;
        launcher_binds_reset_player(&m(), 1);
        EXPECT_STREQ(m().bind_file_not_saved, "binds.ini") << c.id;
        EXPECT_TRUE(fs::is_directory(binds_)) << c.id;
        EXPECT_STREQ(m().bind_label_kb[0][0], "Up") << c.id;
    }
    fs::remove_all(binds_);
}

TEST_F(ConsoleBinds, a_store_written_whole_never_replaces_a_file_it_cannot_read)
{
    // A FIFO stands for a file the launcher may not read: it is refused, not
    // waited on, and a rename would put the defaults in its place.
    const struct {
        const char* name;
        const char* id;
        // Each entry names the file its store really uses: the SNES keys go to keybinds.ini in the
        // working folder, not to the host's binding path.
        fs::path file;
    } consoles[] = {{"SUPER NINTENDO", "snes", root_ / "work" / "keybinds.ini"},
                    {"NINTENDO 64", "n64", root_ / "cfg" / "binds.ini"}};
    for (const auto& c : consoles) {
        console_binds_unload_all();
        // Opening a FIFO for reading normally waits until something opens it for writing, so a
        // store that did not refuse it would hang the test and not just fail it.
        ASSERT_EQ(mkfifo(c.file.c_str(), 0600), 0) << c.id;
        claim(c.name, c.id);
        testing::internal::CaptureStdout();
        load();
        testing::internal::GetCapturedStdout();
        // The load is checked on its own, because for a missing generic file it writes the
        // defaults, and here it must not take the unreadable file for a missing one.
        EXPECT_TRUE(fs::is_fifo(c.file)) << c.id << ": not replaced at load";
        launcher_binds_set_button(&m(), 1, 0, SDL_SCANCODE_K);
        // filename() returns a temporary path, whose c_str() is valid only while this comparison
        // runs. Do not keep the pointer in a variable.
        EXPECT_STREQ(m().bind_file_not_saved, c.file.filename().c_str()) << c.id;
        launcher_binds_reset_player(&m(), 1);
        EXPECT_STREQ(m().bind_file_not_saved, c.file.filename().c_str()) << c.id;
        EXPECT_TRUE(fs::is_fifo(c.file)) << c.id;
        fs::remove(c.file);
    }
}

} // namespace
} // namespace launcher_test
