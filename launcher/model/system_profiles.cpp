// The constant system profiles: one table per console the launcher can serve
// (pad buttons, players, save kind, panels, file patterns, pictures), and the
// lookup by the host's console display name. This build's host asks for the
// PlayStation profile; the others are carried so that a host for another
// console gets its pages. The reserved values are kept as the tables give them.
#include "launcher/model/launcher_model.h"

namespace {

// Builds one constant profile per console and finds it by name. The panel, pattern and button
// tables live as long as the program, and a profile only points at them, so it owns nothing. Every
// console but the PlayStation starts from cartridge_profile and overwrites what differs. The
// results are constant objects whose addresses kProfileNames ties to the accepted names. The
// lookup at the end walks that list and returns one of those addresses, which callers share and
// must not free.
const char* const kPanelsGameControllerSave[] = {"game", "controller", "save", nullptr};
// The panel lists end in a null pointer because the profiles are given no count for them; a list
// without it would be read past its end.
const char* const kPanelsGameController[] = {"game", "controller", nullptr};
const char* const kPanelsGameControllerTpak[] = {"game", "controller", "tpak", nullptr};
const char* const kPanelsGameControllerIdentity[] = {"game", "controller", "identity", nullptr};
const char* const kPanelsPsxSettings[] = {"video", "audio", "input", "system", "hotkeys", nullptr};
const char* const kPanelsVideoAudio[] = {"video", "audio", nullptr};
const char* const kPanelsVideoAudioHotkeys[] = {"video", "audio", "hotkeys", nullptr};
const char* const kPanelsGbaSettings[] = {"video", "audio", "system", "solar", "hotkeys", nullptr};
const char* const kPanelsController[] = {"controller_config", nullptr};

// Pattern lists have no null at the end and must be read by file_pattern_count. "*.bin" is also in
// the Genesis and Game Boy Advance lists, so that extension alone does not tell the console.
const char* const kPsxDiscPatterns[] = {"*.cue", "*.bin", "*.car"};
const char* const kSnesPatterns[] = {"*.sfc", "*.smc", "*.fig", "*.swc"};
const char* const kN64Patterns[] = {"*.z64", "*.n64", "*.v64"};
const char* const kGenesisPatterns[] = {"*.bin", "*.md", "*.gen", "*.smd"};
const char* const kGbaPatterns[] = {"*.gba", "*.agb", "*.bin"};
const char* const kNesPatterns[] = {"*.nes"};
const char* const kGbPatterns[] = {"*.gb", "*.gbc", "*.sgb"};
const char* const kNdsPatterns[] = {"*.nds", "*.srl"};

// The screen_model setting is a position in the console's list, so inserting or reordering names
// changes what an already stored setting selects.
const char* const kGbaScreenKinds[] = {"Raw", "Unlit", "Frontlit", "Backlit", "Classic"};
// Shared by the Game Boy and Game Boy Color profiles, which pass its length as a plain 7; adding
// or removing a name means changing both calls.
const char* const kGbScreenKinds[] = {"DMG",           "Game Boy Pocket", "Game Boy Light",
                                      "Black & White", "Amber (Phosphor)", "Super Game Boy",
                                      "Super Game Boy (No Border)"};
// launcher_model_renderer_label reads entry 0 for renderer 0 and entry 1 for any other value, so
// there must be exactly two names in this order.
const char* const kNesRendererPair[] = {"Accelerated", "Software"};

// In each button table the number equals the entry's position. The numbers hold for one console
// only: Start is 10 here, 3 on the Nintendo 64 and 8 on the Game Boy Advance, so a button number
// means nothing without its profile.
const LauncherPadButton kSnesPadButtons[] = {{"Up", 0}, {"Down", 1}, {"Left", 2},  {"Right", 3},
                                             {"A", 4},  {"B", 5},    {"X", 6},     {"Y", 7},
                                             {"L", 8},  {"R", 9},    {"Start", 10}, {"Select", 11}};
const LauncherPadButton kN64PadButtons[] = {
    {"A", 0},        {"B", 1},          {"Z", 2},           {"Start", 3},       {"D-Up", 4},       {"D-Down", 5},
    {"D-Left", 6},   {"D-Right", 7},    {"L", 8},           {"R", 9},           {"C-Up", 10},      {"C-Down", 11},
    {"C-Left", 12},  {"C-Right", 13},   {"Stick Up", 14},   {"Stick Down", 15}, {"Stick Left", 16}, {"Stick Right", 17}};
const LauncherPadButton kGenesisPadButtons[] = {{"Up", 0}, {"Down", 1}, {"Left", 2},  {"Right", 3},
                                                {"A", 4},  {"B", 5},    {"C", 6},     {"X", 7},
                                                {"Y", 8},  {"Z", 9},    {"Start", 10}, {"Mode", 11}};
const LauncherPadButton kGbaPadButtons[] = {{"Up", 0}, {"Down", 1}, {"Left", 2}, {"Right", 3}, {"A", 4},
                                            {"B", 5},  {"L", 6},    {"R", 7},    {"Start", 8}, {"Select", 9}};
// Used by the NES and by both Game Boy profiles, so an edit here changes three consoles.
const LauncherPadButton kEightButtons[] = {{"Up", 0}, {"Down", 1}, {"Left", 2},  {"Right", 3},
                                           {"A", 4},  {"B", 5},    {"Start", 6}, {"Select", 7}};
// Has the same entries as the SNES table but is kept apart, so either can change without the
// other.
const LauncherPadButton kNdsPadButtons[] = {{"Up", 0}, {"Down", 1}, {"Left", 2},  {"Right", 3},
                                            {"A", 4},  {"B", 5},    {"X", 6},     {"Y", 7},
                                            {"L", 8},  {"R", 9},    {"Start", 10}, {"Select", 11}};

const LauncherPadMode kGenesisPadModes[] = {{0, "3-Button", 8}, {1, "6-Button", 12}};

// Taking the array by reference makes N its real length, and a pointer does not compile. Counts
// taken this way follow the tables when an entry is added.
template <typename T, int N>
constexpr int32_t count_of(const T (&)[N])
{
    return N;
}

// The fields every cartridge profile shares; each table below changes what
// makes its console different.
constexpr LauncherSystemProfile cartridge_profile()
{
    // The braces value-initialise the profile, so a pointer, count or flag that no table sets is
    // null or zero unless the struct itself gives a default. With screen_kind_names null, for
    // example, the settings page uses its own four names.
    LauncherSystemProfile p{};
    p.media_noun = "ROM";
    p.max_players = 2;
    p.kb_slots = 1;
    p.save_kind = 1;
    p.save_slots = 1;
    p.controller_panels = kPanelsController;
    p.dashboard_panels = kPanelsGameController;
    p.settings_panels = kPanelsVideoAudio;
    return p;
}

// Does not start from cartridge_profile, so a change to the shared fields there does not reach the
// PlayStation and has to be repeated here if it is meant for every console.
constexpr LauncherSystemProfile make_psx()
{
    LauncherSystemProfile p{};
    p.id = "psx";
    p.display_name = "PLAYSTATION";
    p.family_id = "psx";
    p.media_noun = "Disc";
    // The table is defined further down. Only its address is needed here, and that is a constant
    // even before the definition.
    p.pad_buttons = kPsxPadButtons;
    // Written out by hand, so it has to stay equal to the bound of kPsxPadButtons.
    p.pad_button_count = 24;
    p.pad_image = "pad.tga";
    p.pad_image_analog = "pad_analog.tga";
    p.pad_image_digital = "pad_digital.tga";
    p.max_players = 8;
    p.reserved_a = 1;
    p.kb_slots = 2;
    p.reserved_b = 0;
    p.key_pad_cells = 0;
    p.save_kind = 2;
    p.save_slots = 2;
    // An array member cannot be assigned as a whole, so the values are copied one by one, and the
    // loop's 18 has to match the bound here. Entries 3 and 6 to 17 are set; 0 to 2, 4 and 5 are
    // clear.
    constexpr int32_t flags[18] = {0, 0, 0, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    for (int i = 0; i < 18; ++i) p.reserved_flags[i] = flags[i];
    p.uses_profile_count = 0;
    p.reserved_flag = 1;
    p.disc_media = 1;
    p.hotkey_mask = 0xC391;
    p.dashboard_panels = kPanelsGameControllerSave;
    p.settings_panels = kPanelsPsxSettings;
    p.controller_panels = kPanelsController;
    p.file_patterns = kPsxDiscPatterns;
    p.file_pattern_count = count_of(kPsxDiscPatterns);
    // The extensions in this text are typed by hand, not taken from the pattern list, so a new
    // pattern has to be added in both places. The same holds for the other consoles.
    p.file_type_label = "PlayStation disc (.cue/.bin/.car)";
    p.brand_image = "brand_psx.tga";
    return p;
}

constexpr LauncherSystemProfile make_snes()
{
    // No family_id is set here or in make_borrowed, unlike in the other profiles, so code that
    // reads the field must allow for that.
    LauncherSystemProfile p = cartridge_profile();
    p.id = "snes";
    p.display_name = "SUPER NINTENDO";
    p.pad_buttons = kSnesPadButtons;
    p.pad_button_count = count_of(kSnesPadButtons);
    p.key_pad_cells = 1;
    p.hotkey_mask = 0x7FF;
    p.settings_panels = kPanelsVideoAudioHotkeys;
    p.file_patterns = kSnesPatterns;
    p.file_pattern_count = count_of(kSnesPatterns);
    p.file_type_label = "SNES ROM (.sfc/.smc/.fig/.swc)";
    return p;
}

constexpr LauncherSystemProfile make_n64()
{
    LauncherSystemProfile p = cartridge_profile();
    p.id = "n64";
    p.display_name = "NINTENDO 64";
    p.family_id = "n64";
    p.pad_buttons = kN64PadButtons;
    p.pad_button_count = count_of(kN64PadButtons);
    // Overrides have to follow the cartridge_profile call, which fills the whole profile; made
    // earlier, they would be replaced by the shared 2 players and single kb_slots.
    p.max_players = 4;
    p.kb_slots = 2;
    p.dashboard_panels = kPanelsGameControllerTpak;
    p.file_patterns = kN64Patterns;
    p.file_pattern_count = count_of(kN64Patterns);
    p.file_type_label = "N64 ROM (.z64/.n64/.v64)";
    p.wordmark_image = "wordmark_n64.tga";
    return p;
}

constexpr LauncherSystemProfile make_genesis()
{
    LauncherSystemProfile p = cartridge_profile();
    p.id = "genesis";
    p.display_name = "SEGA GENESIS";
    p.family_id = "genesis";
    p.pad_buttons = kGenesisPadButtons;
    p.pad_button_count = count_of(kGenesisPadButtons);
    p.key_pad_cells = 1;
    // No other profile here sets pad modes, so code that reads them must also work without any.
    p.pad_modes = kGenesisPadModes;
    p.pad_mode_count = count_of(kGenesisPadModes);
    p.uses_profile_count = 1;
    p.file_patterns = kGenesisPatterns;
    p.file_pattern_count = count_of(kGenesisPatterns);
    p.file_type_label = "Genesis ROM (.bin/.md/.gen/.smd)";
    return p;
}

constexpr LauncherSystemProfile make_gba()
{
    LauncherSystemProfile p = cartridge_profile();
    p.id = "gba";
    p.display_name = "GAME BOY ADVANCE";
    p.family_id = "gba";
    p.pad_buttons = kGbaPadButtons;
    p.pad_button_count = count_of(kGbaPadButtons);
    p.max_players = 1;
    p.settings_panels = kPanelsGbaSettings;
    p.screen_kind_names = kGbaScreenKinds;
    // The settings page clamps the stored screen model to this count: with five names, 4 is the
    // highest index and a click on it goes back to 0.
    p.screen_kind_count = count_of(kGbaScreenKinds);
    p.hotkey_mask = 0x3F5;
    p.file_patterns = kGbaPatterns;
    p.file_pattern_count = count_of(kGbaPatterns);
    p.file_type_label = "Game Boy Advance ROM (.gba/.agb/.bin)";
    return p;
}

constexpr LauncherSystemProfile make_nes()
{
    LauncherSystemProfile p = cartridge_profile();
    p.id = "nes";
    p.display_name = "NINTENDO ENTERTAINMENT SYSTEM";
    p.family_id = "nes";
    p.pad_buttons = kEightButtons;
    p.pad_button_count = count_of(kEightButtons);
    // Replaces the built-in "Software" and "OpenGL" texts, but only while the host passes no
    // renderer list of its own.
    p.renderer_pair = kNesRendererPair;
    // Makes audio_panel_plan leave out the sample rate row, so the volume row comes first.
    p.hide_sample_rate = 1;
    p.file_patterns = kNesPatterns;
    p.file_pattern_count = count_of(kNesPatterns);
    p.file_type_label = "NES ROM (.nes)";
    return p;
}

// Serves two consoles that differ only in id and display name. kinds arrives as a pointer, so
// count_of cannot measure it; kind_count must not exceed the real length, because the settings
// page reads entries up to kind_count - 1.
constexpr LauncherSystemProfile make_game_boy(const char* id, const char* display, const char* const* kinds,
                                              int32_t kind_count)
{
    LauncherSystemProfile p = cartridge_profile();
    p.id = id;
    p.display_name = display;
    // The id doubles as the family id, so the Game Boy and the Game Boy Color have different ones.
    p.family_id = id;
    p.pad_buttons = kEightButtons;
    p.pad_button_count = count_of(kEightButtons);
    p.max_players = 1;
    p.screen_kind_names = kinds;
    p.screen_kind_count = kind_count;
    p.file_patterns = kGbPatterns;
    p.file_pattern_count = count_of(kGbPatterns);
    p.file_type_label = "Game Boy ROM (.gb/.gbc/.sgb)";
    return p;
}

constexpr LauncherSystemProfile make_nds()
{
    LauncherSystemProfile p = cartridge_profile();
    p.id = "nds";
    p.display_name = "NINTENDO DS";
    p.family_id = "nds";
    p.pad_buttons = kNdsPadButtons;
    p.pad_button_count = count_of(kNdsPadButtons);
    p.max_players = 1;
    // Replaces the shared save_kind of 1, while save_slots keeps its shared value of 1.
    p.save_kind = 0;
    p.dashboard_panels = kPanelsGameControllerIdentity;
    p.hide_sample_rate = 1;
    p.file_patterns = kNdsPatterns;
    p.file_pattern_count = count_of(kNdsPatterns);
    p.file_type_label = "Nintendo DS ROM (.nds/.srl)";
    return p;
}

// Master System and Virtual Boy borrow the SNES buttons and have no file patterns.
constexpr LauncherSystemProfile make_borrowed(const char* id, const char* display)
{
    LauncherSystemProfile p = cartridge_profile();
    p.id = id;
    p.display_name = display;
    p.pad_buttons = kSnesPadButtons;
    p.pad_button_count = count_of(kSnesPadButtons);
    // As for the Nintendo DS, this replaces the shared save_kind and leaves save_slots at 1.
    p.save_kind = 0;
    p.hotkey_mask = 0x7FF;
    p.settings_panels = kPanelsVideoAudioHotkeys;
    return p;
}

} // namespace

// With the bound written out, too many entries do not compile, but too few would leave entries
// without a name at the end, which pad_button_count would still include.
constinit const LauncherPadButton kPsxPadButtons[24] = {
    {"Up", 0},           {"Down", 1},          {"Left", 2},          {"Right", 3},         {"Triangle", 4},
    {"Circle", 5},       {"Cross", 6},         {"Square", 7},        {"L1", 8},            {"L2", 9},
    {"R1", 10},          {"R2", 11},           {"L3", 12},           {"R3", 13},           {"Start", 14},
    {"Select", 15},      {"L-Stick Up", 16},   {"L-Stick Down", 17}, {"L-Stick Left", 18}, {"L-Stick Right", 19},
    {"R-Stick Up", 20},  {"R-Stick Down", 21}, {"R-Stick Left", 22}, {"R-Stick Right", 23}};

// constinit makes the compiler reject a profile that would need code at startup, so static
// initialisers in other files can use these objects whatever order they run in.
constinit const LauncherSystemProfile kSystemProfilePsx = make_psx();
constinit const LauncherSystemProfile kSystemProfileSnes = make_snes();
constinit const LauncherSystemProfile kSystemProfileN64 = make_n64();
constinit const LauncherSystemProfile kSystemProfileGenesis = make_genesis();
constinit const LauncherSystemProfile kSystemProfileGba = make_gba();
constinit const LauncherSystemProfile kSystemProfileNes = make_nes();
constinit const LauncherSystemProfile kSystemProfileGbc = make_game_boy("gbc", "GAME BOY COLOR", kGbScreenKinds, 7);
constinit const LauncherSystemProfile kSystemProfileGb = make_game_boy("gb", "GAME BOY", kGbScreenKinds, 7);
constinit const LauncherSystemProfile kSystemProfileNds = make_nds();
constinit const LauncherSystemProfile kSystemProfile_smsgg = make_borrowed("smsgg", "MASTER SYSTEM");
constinit const LauncherSystemProfile kSystemProfile_vb = make_borrowed("vb", "VIRTUAL BOY");

namespace {

// Accepted names are kept apart from display_name so that one profile can have several. Changing a
// profile's display_name does not change what the lookup accepts; that takes an edit in the list
// below.
struct ProfileName {
    const char* name;
    const LauncherSystemProfile* profile;
};

// Matched in this order; the second names of the Genesis and the NES are
// what some hosts pass.
const ProfileName kProfileNames[] = {
    {"SUPER NINTENDO", &kSystemProfileSnes},
    {"NINTENDO 64", &kSystemProfileN64},
    {"SEGA GENESIS", &kSystemProfileGenesis},
    {"GENESIS", &kSystemProfileGenesis},
    {"GAME BOY ADVANCE", &kSystemProfileGba},
    {"NINTENDO ENTERTAINMENT SYSTEM", &kSystemProfileNes},
    {"NINTENDO", &kSystemProfileNes},
    {"GAME BOY COLOR", &kSystemProfileGbc},
    {"PLAYSTATION", &kSystemProfilePsx},
    {"GAME BOY", &kSystemProfileGb},
    {"NINTENDO DS", &kSystemProfileNds},
    {"MASTER SYSTEM", &kSystemProfile_smsgg},
    {"VIRTUAL BOY", &kSystemProfile_vb},
};

} // namespace

const LauncherSystemProfile* launcher_profile_by_display_name(const char* name)
{
    // A null or empty name is turned away before any comparison. An unknown name also ends in
    // null, so callers must test the result, as the settings page does with its profile.
    if (!name || !*name) return nullptr;
    // The first accepted entry wins. "SEGA GENESIS" and "GENESIS" return the same address, so two
    // results can be compared as pointers to tell whether the console is the same.
    for (const ProfileName& entry : kProfileNames)
        if (lps_streq_ci(name, entry.name)) return entry.profile;
    return nullptr;
}
