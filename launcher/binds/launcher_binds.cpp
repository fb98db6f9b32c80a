// The binding facade (see launcher_binds.h) and the PlayStation's pad
// assignment: gamepad players are tied to pads by GUID (two pads of one
// model, which share it, by device id as well), connected pads are
// handed to players that have none, names follow the pads' profiles, and at
// the hand-over to the game every gamepad player gets a complete profile in
// input.ini, which is what the game host applies.
#include "launcher/binds/launcher_binds.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/binds/binds_consoles.h"
#include "launcher/binds/launcher_hotkeys.h"
#include "launcher/binds/psx_keybinds.h"
#include "launcher/binds/psx_pad_binds.h"

// Kept as the caller's pointers: the host's record outlives the launcher run.
const char* g_launcher_config_path;
// Read through keybinds_path(), which puts a default name in place of null or empty. The
// PlayStation's input.ini is placed in the same folder.
const char* g_launcher_keybinds_path;

namespace {

// The values kept in settings.input_source for each player.
enum : int32_t { kSourceKeyboard = 1, kSourceGamepad = 2 };
constexpr const char* kUnbound = "(unbound)";
// The labels of codes 513 to 517, in that order.
constexpr const char* kMouseLabels[5] = {"Mouse1", "Mouse2", "Mouse3", "Mouse4", "Mouse5"};

void copy_str(char* destination, const char* text) { safe_copy(destination, kLauncherLabelSize, text); }

bool is_psx(const LauncherModel* m) { return m->profile && m->profile->id && std::strcmp(m->profile->id, "psx") == 0; }
bool is_nes(const LauncherModel* m) { return m->profile && m->profile->id && std::strcmp(m->profile->id, "nes") == 0; }

const char* keybinds_path()
{
    return g_launcher_keybinds_path && g_launcher_keybinds_path[0] ? g_launcher_keybinds_path : "keybinds.ini";
}

const char* config_path()
{
    return g_launcher_config_path && g_launcher_config_path[0] ? g_launcher_config_path : "config.ini";
}

// Worked out again on each call, so it follows a change of the keybinds path.
std::string input_ini()
{
    char path[1024];
    psx_input_ini_path(path, sizeof path);
    return path;
}

// The keyboard keys can be asked for before launcher_binds_load has run; this loads them on first
// use.
void ensure_keyboard_store()
{
    if (!psx_kb_loaded()) oui_psx_binds_init(keybinds_path());
}

// The player's (0..7) pad GUID; the settings field may fill all 40 bytes.
std::string guid_of(const LauncherModel* m, int p)
{
    const char* field = m->settings.device_name[p];
    // A GUID that fills the field has no terminating NUL, so the length is bounded by the field
    // size.
    return std::string(field, strnlen(field, sizeof m->settings.device_name[p]));
}

bool is_gamepad(const LauncherModel* m, int p) { return m->settings.input_source[p] == kSourceGamepad; }

// An empty name and the plain "Gamepad" say nothing about the pad, so any better name may replace
// them.
bool is_placeholder_name(const char* name) { return !name[0] || std::strcmp(name, "Gamepad") == 0; }

// Only the last eight characters of a long GUID are shown: one ending in "00001234" appears with
// just those.
std::string fallback_pad_name(const std::string& guid)
{
    if (guid.size() < 8) return "Controller " + guid;
    return "Controller \xE2\x80\xA6" + guid.substr(guid.size() - 8);
}

void set_display_name(LauncherModel* m, int p, const std::string& name)
{
    safe_copy(m->pad_display_name[p], sizeof m->pad_display_name[p], name.c_str());
}

// Looks at GUIDs alone, for when no pad is connected and device ids cannot tell two players apart.
bool psx_guid_claimed_by_other(const LauncherModel* m, int player, const std::string& guid)
{
    if (guid.empty()) return false;
    for (int q = 0; q < kLauncherMaxPlayers; ++q)
        if (q != player && is_gamepad(m, q) && guid_of(m, q) == guid) return true;
    return false;
}

// The connected pad player p plays with (see launcher_binds_pad_assignment).
const LauncherPadInfo* players_pad(const LauncherModel* m, int p, const LauncherPadInfo* pads, int count)
{
    // One player's pad depends on what the others hold, so the whole assignment is worked out each
    // time. The pointer returned points into the caller's pads array.
    int held[kLauncherMaxPlayers];
    launcher_binds_pad_assignment(m, pads, count, held);
    return held[p] >= 0 ? &pads[held[p]] : nullptr;
}

// Whether a player other than p, or below p when below_only, plays with
// pad i.
bool pad_held_by_other(const LauncherModel* m, int p, int i, const LauncherPadInfo* pads, int count,
                       bool below_only = false)
{
    int held[kLauncherMaxPlayers];
    launcher_binds_pad_assignment(m, pads, count, held);
    for (int q = 0; q < (below_only ? p : kLauncherMaxPlayers); ++q)
        if (q != p && held[q] == i) return true;
    return false;
}

void take_pad(LauncherModel* m, int p, const LauncherPadInfo& pad)
{
    launcher_model_set_source(m, p, kSourceGamepad, pad.device_id, pad.name, pad.guid);
}

// Brings one gamepad player up to date: gives a pad or a remembered profile to a player without a
// GUID, then settles the device id and the name to show. Expects a player whose source is already
// a gamepad.
void sync_player(LauncherModel* m, int p, const LauncherPadInfo* pads, int count, const char* ini)
{
    if (guid_of(m, p).empty() && count > 0) {
        // The first pad is the fallback when the search finds no free one, so the player then
        // shares it.
        const LauncherPadInfo* chosen = &pads[0];
        for (int i = 0; i < count; ++i) {
            // A pad without a GUID is passed over here, since profiles and later matches go by
            // GUID.
            if (pads[i].guid[0] && !pad_held_by_other(m, p, i, pads, count)) {
                chosen = &pads[i];
                break;
            }
        }
        take_pad(m, p, *chosen);
    } else if (guid_of(m, p).empty()) {
        char guid[40];
        char name[64];
        // With nothing connected the player gets the first profile in input.ini that no other
        // gamepad player has. Device id 0 records that no real pad is behind it yet.
        for (int i = 0; oui_psx_pad_binds_known_at(ini, i, guid, sizeof guid, name, sizeof name); ++i) {
            if (psx_guid_claimed_by_other(m, p, guid)) continue;
            launcher_model_set_source(m, p, kSourceGamepad, 0, name, guid);
            break;
        }
    }
    const std::string guid = guid_of(m, p);
    // Neither a pad nor a free profile was found; the player stays without one until a later sync.
    if (guid.empty()) return;
    PsxPadProfileInfo profile{};
    const bool has_profile = psx_pad_binds_profile(ini, guid.c_str(), &profile);
    const LauncherPadInfo* pad = players_pad(m, p, pads, count);
    // The player's pad is not connected. The profile's name comes first, then the name already
    // shown, and the shortened GUID only when both are placeholders.
    if (!pad) {
        if (has_profile && !is_placeholder_name(profile.name)) set_display_name(m, p, profile.name);
        else if (is_placeholder_name(m->pad_display_name[p])) set_display_name(m, p, fallback_pad_name(guid));
        // Forgets the old device id, so the player is matched by GUID alone when the pad comes
        // back.
        m->pad_device_id[p] = 0;
        return;
    }
    m->pad_device_id[p] = pad->device_id;
    // A name the user chose wins over the one the pad reports, and input.ini is left alone.
    if (has_profile && profile.name_custom) {
        if (profile.name[0]) set_display_name(m, p, profile.name);
        return;
    }
    if (is_placeholder_name(pad->name)) return;
    // The same cut text is compared, shown and stored.
    char name[64];
    safe_copy(name, sizeof name, pad->name);
    // The name is already shown, so a repeated sync does not write input.ini again.
    if (std::strcmp(name, m->pad_display_name[p]) == 0) return;
    set_display_name(m, p, name);
    oui_psx_pad_binds_remember(ini, guid.c_str(), name, -1);
}

} // namespace

// Records the outcome of the latest write in the model. A failed write to "cfg/input.ini" leaves
// "input.ini" there, a successful one empties the field, so a later success clears an earlier
// failure.
void launcher_binds_note_write(LauncherModel* model, int written, const char* path)
{
    if (!model) return;
    const std::string name = written || !path ? "" : std::filesystem::path(path).filename().string();
    safe_copy(model->bind_file_not_saved, sizeof model->bind_file_not_saved, name.c_str());
}

// Gives the text for a stored key code: 0 is unbound, 513 to 517 are mouse buttons (515 is
// "Mouse3"), the rest are SDL scancodes.
const char* scancode_label(int code)
{
    if (code == 0) return kUnbound;
    // Has to come before the range test, since the mouse codes lie above SDL's scancodes and would
    // be turned away there.
    if (code >= 513 && code <= 517) return kMouseLabels[code - 513];
    if (code < 0 || code >= SDL_NUM_SCANCODES) return kUnbound;
    const char* name = SDL_GetScancodeName(static_cast<SDL_Scancode>(code));
    return name && name[0] ? name : kUnbound;
}

// Swaps the file name and keeps the folder: "cfg/keybinds.ini" gives "cfg/input.ini", and a path
// without a slash gives plain "input.ini".
void psx_input_ini_path(char* out, size_t size)
{
    const std::string keybinds = keybinds_path();
    const size_t slash = keybinds.rfind('/');
    const std::string path = (slash == std::string::npos ? "" : keybinds.substr(0, slash + 1)) + "input.ini";
    safe_copy(out, size, path.c_str());
}

// Fills the player's labels again from the stores. Players count from 1 here, as in most calls of
// the facade; p is the index from 0 used in the arrays.
void reload_player_display(LauncherModel* model, int player)
{
    if (!model || player < 1 || player > kLauncherMaxPlayers) return;
    if (!is_psx(model)) {
        console_binds_reload_player(model, player);
        return;
    }
    const int p = player - 1;
    if (p < kPsxKbPlayers) ensure_keyboard_store();
    const std::string ini = input_ini();
    const std::string guid = guid_of(model, p);
    for (int b = 0; b < kPsxButtons; ++b) {
        // Players from kPsxKbPlayers on have no keyboard table, so both of their key columns show
        // as unbound.
        copy_str(model->bind_label_kb[p][b], p < kPsxKbPlayers ? scancode_label(psx_kb_key(p, b, 0)) : kUnbound);
        copy_str(model->bind_label_kb_alt[p][b], p < kPsxKbPlayers ? scancode_label(psx_kb_key(p, b, 1)) : kUnbound);
        oui_psx_pad_binds_label(ini.c_str(), guid.c_str(), b, model->bind_label_pad[p][b], kLauncherLabelSize);
    }
}

// Reads the stores of the model's console and fills every label. The two path pointers are kept
// rather than copied, so they have to stay valid as long as bindings are used.
void launcher_binds_load(LauncherModel* model, const char* config_ini_path, const char* keybinds_ini_path)
{
    if (!model) return;
    // Set before anything is read: keybinds_path(), config_path() and input_ini() all depend on
    // them.
    g_launcher_config_path = config_ini_path;
    g_launcher_keybinds_path = keybinds_ini_path;
    if (is_psx(model)) {
        oui_psx_binds_init(keybinds_path());
        psx_pad_binds_unload();
        psx_pad_binds_ensure_init(input_ini().c_str());
        // Needs the profiles loaded just above, since the names come from them.
        launcher_binds_hydrate_psx_pad_names(model);
    } else {
        console_binds_load(model);
    }
    // Comes after the stores are loaded, because the labels are taken from them.
    for (int player = 1; player <= kLauncherMaxPlayers; ++player) reload_player_display(model, player);
    launcher_binds_refresh_camera(model);
    launcher_hotkeys_read(config_path(), model->hotkey_label);
}

// The PlayStation has two keys per button, and this call sets the first; the other consoles go to
// their own stores.
void launcher_binds_set_button(LauncherModel* model, int player, int input, int key)
{
    if (!model) return;
    if (is_psx(model)) launcher_binds_set_button_slot(model, player, input, 0, key);
    else console_binds_set_button(model, player, input, key);
}

void launcher_binds_set_button_slot(LauncherModel* model, int player, int input, int slot, int key)
{
    if (!model || !is_psx(model) || player < 1 || player > kLauncherMaxPlayers || input < 0 || input >= kPsxButtons)
        return;
    const int p = player - 1;
    if (p < kPsxKbPlayers) {
        ensure_keyboard_store();
        // Any slot other than 1 is taken as the first.
        psx_kb_store(p, input, slot == 1 ? 1 : 0, key);
        launcher_binds_note_write(model, psx_kb_write_ini(keybinds_path()), keybinds_path());
    }
    copy_str(slot == 1 ? model->bind_label_kb_alt[p][input] : model->bind_label_kb[p][input], scancode_label(key));
}

void launcher_binds_set_field(LauncherModel* model, int player, int row, int slot, int kind, int value)
{
    console_binds_set_field(model, player, row, slot, kind, value);
}

// Binds a pad input. On the PlayStation the binding belongs to the pad's GUID, not to the player,
// so it also holds for every other player with that GUID.
void launcher_binds_set_pad_button(LauncherModel* model, int player, int input, int kind, int code, int sign)
{
    if (model && !is_psx(model)) console_binds_set_pad_button(model, player, input, kind, code, sign);
    if (!model || !is_psx(model) || player < 1 || player > kLauncherMaxPlayers || input < 0 || input >= kPsxButtons)
        return;
    const int p = player - 1;
    const std::string guid = guid_of(model, p);
    // Without a GUID there is no profile to put the binding in.
    if (guid.empty()) return;
    const std::string ini = input_ini();
    const int bound = oui_psx_pad_binds_set(ini.c_str(), guid.c_str(), input, kind, code, sign);
    const int named = oui_psx_pad_binds_remember(ini.c_str(), guid.c_str(), model->pad_display_name[p], -1);
    // Two separate writes to input.ini; the file is reported as not saved if either failed.
    launcher_binds_note_write(model, bound && named, ini.c_str());
    // The label is read back from the store, so it shows what is bound there rather than what was
    // asked for.
    oui_psx_pad_binds_label(ini.c_str(), guid.c_str(), input, model->bind_label_pad[p][input], kLauncherLabelSize);
}

// Resets one device: the pad's profile when the player has a GUID, otherwise the keyboard keys. A
// reset of the pad leaves the keyboard keys as they are.
void launcher_binds_reset_player(LauncherModel* model, int player)
{
    if (model && !is_psx(model)) console_binds_reset_player(model, player);
    if (!model || !is_psx(model) || player < 1 || player > kLauncherMaxPlayers) return;
    const int p = player - 1;
    const std::string guid = guid_of(model, p);
    const std::string ini = input_ini();
    if (!guid.empty())
        launcher_binds_note_write(model, oui_psx_pad_binds_reset(ini.c_str(), guid.c_str()), ini.c_str());
    else if (p < kPsxKbPlayers)
        launcher_binds_note_write(model, oui_psx_binds_reset(keybinds_path(), p), keybinds_path());
    // A reset touches every button, so all of the player's labels are filled again.
    reload_player_display(model, player);
}

// Turns the key and its modifiers into text, writes it under [KeyMap] in the config file and shows
// the same text.
void launcher_binds_set_hotkey(LauncherModel* model, int index, int key, int modifiers)
{
    if (!model || index < 0 || index >= kLauncherHotkeys) return;
    char value[64];
    launcher_hotkey_value(key, modifiers, value, sizeof value);
    launcher_binds_note_write(model, launcher_ini_kv_write(config_path(), "KeyMap", kHotkeyKey[index], value),
                              config_path());
    // An empty value is written as it is but shown as unbound.
    copy_str(model->hotkey_label[index], value[0] ? value : kUnbound);
}

// ---- the NES camera keys (kept by the NES store) ----

static_assert(kLauncherCameraKeys == kNesCameraKeys);

void launcher_binds_set_camera(LauncherModel* model, int index, int scancode)
{
    // When the call reports nothing done, the label stays as it was; otherwise it is taken from
    // the NES store.
    if (!console_binds_set_camera(model, index, scancode)) return;
    copy_str(model->nes_camera_label[index], scancode_label(nes_camera_key(index)));
}

void launcher_binds_reset_camera(LauncherModel* model)
{
    if (console_binds_reset_camera(model)) launcher_binds_refresh_camera(model);
}

void launcher_binds_refresh_camera(LauncherModel* model)
{
    if (!model || !is_nes(model)) return;
    // The labels come from the NES store, so it has to be loaded first.
    if (!nes_binds_loaded()) console_binds_load(model);
    for (int i = 0; i < kLauncherCameraKeys; ++i) copy_str(model->nes_camera_label[i], scancode_label(nes_camera_key(i)));
}

// Works out which connected pad each player has, without changing the model; out gets an index
// into pads, or -1. Exact device ids go first, then free pads by GUID, then shared ones. Two pads
// with GUID G have ids 5 and 7: player 0 with id 7 gets index 1, and player 1 with G but no id
// gets index 0.
void launcher_binds_pad_assignment(const LauncherModel* model, const LauncherPadInfo* pads, int count,
                                   int out[kLauncherMaxPlayers])
{
    // Filled before the early return, so callers can read out even when there are no pads.
    for (int p = 0; p < kLauncherMaxPlayers; ++p) out[p] = -1;
    if (!model || !pads || count < 1) return;
    std::vector<char> taken(static_cast<size_t>(count));
    for (int p = 0; p < kLauncherMaxPlayers; ++p) {
        // Id 0 means the player has no connected pad on record; the GUID passes below deal with
        // that.
        if (!is_gamepad(model, p) || model->pad_device_id[p] == 0) continue;
        const std::string guid = guid_of(model, p);
        // The GUID is compared too when the player has one, so an id that now belongs to a
        // different model does not match.
        for (int i = 0; i < count && out[p] < 0; ++i)
            if (pads[i].device_id == model->pad_device_id[p] && !taken[i] && (guid.empty() || guid == pads[i].guid)) {
                out[p] = i;
                taken[i] = true;
            }
    }
    // The first round hands out free pads only, so two players with one GUID get two pads where
    // there are two. The second lets those left over share: with a single such pad both get the
    // same index.
    for (bool share : {false, true}) {
        for (int p = 0; p < kLauncherMaxPlayers; ++p) {
            const std::string guid = guid_of(model, p);
            if (!is_gamepad(model, p) || guid.empty() || out[p] >= 0) continue;
            for (int i = 0; i < count && out[p] < 0; ++i)
                if (guid == pads[i].guid && (share || !taken[i])) {
                    out[p] = i;
                    taken[i] = true;
                }
        }
    }
}

// Brings the active gamepad players up to date with the connected pads; players beyond the count
// are left alone.
void launcher_binds_sync_psx_pad_sources(LauncherModel* model, const LauncherPadInfo* pads, int count)
{
    if (!model || !is_psx(model)) return;
    if (!pads) count = 0;
    int players = std::clamp(model->player_count, 1, kLauncherMaxPlayers);
    // Without the multitap only two players can take part, whatever the player count says.
    if (players > 2 && !model->settings.multitap) players = 2;
    const std::string ini = input_ini();
    // Goes in player order, and each change is in the model before the next player's turn, so a
    // pad just taken is no longer free for the next one.
    for (int p = 0; p < players; ++p)
        if (is_gamepad(model, p)) sync_player(model, p, pads, count, ini.c_str());
}

// Gives a name to gamepad players who have a GUID but only a placeholder to show. A name already
// set is kept.
void launcher_binds_hydrate_psx_pad_names(LauncherModel* model)
{
    if (!model || !is_psx(model)) return;
    const std::string ini = input_ini();
    for (int p = 0; p < kLauncherMaxPlayers; ++p) {
        const std::string guid = guid_of(model, p);
        if (!is_gamepad(model, p) || guid.empty() || !is_placeholder_name(model->pad_display_name[p])) continue;
        PsxPadProfileInfo profile{};
        // A profile whose own name is a placeholder does not count as named, and the shortened
        // GUID is used.
        const bool named = psx_pad_binds_profile(ini.c_str(), guid.c_str(), &profile) && !is_placeholder_name(profile.name);
        set_display_name(model, p, named ? profile.name : fallback_pad_name(guid));
    }
}

// Takes over the name and deadzone of the profile for the player's GUID. The player number counts
// from 0 here and is clamped into range, unlike the calls that count from 1.
void launcher_binds_apply_psx_pad_profile(LauncherModel* model, int player)
{
    if (!model || !is_psx(model)) return;
    const int p = std::clamp(player, 0, kLauncherMaxPlayers - 1);
    const std::string guid = guid_of(model, p);
    if (!is_gamepad(model, p) || guid.empty()) return;
    PsxPadProfileInfo profile{};
    if (psx_pad_binds_profile(input_ini().c_str(), guid.c_str(), &profile)) {
        if (!is_placeholder_name(profile.name)) set_display_name(model, p, profile.name);
        model->settings.deadzone[p] = std::clamp(profile.deadzone, 0, 100);
    } else {
        // A pad without a profile starts with a deadzone of 10, so the value of the pad chosen
        // before does not stay.
        model->settings.deadzone[p] = 10;
    }
    // reload_player_display counts from 1.
    reload_player_display(model, p + 1);
}

// Stores a name chosen by the user. An empty name is ignored, so the old one stays.
void launcher_binds_rename_psx_gamepad(LauncherModel* model, int player, const char* name)
{
    if (!model || !is_psx(model) || player < 1 || player > kLauncherMaxPlayers || !name || !name[0]) return;
    const int p = player - 1;
    const std::string guid = guid_of(model, p);
    if (guid.empty()) return;
    char cut[64];
    safe_copy(cut, sizeof cut, name);
    const std::string ini = input_ini();
    // The 1 marks the name as custom, which keeps sync_player from replacing it with the pad's
    // own. The -1 stands where the save passes a deadzone of 0 to 100.
    launcher_binds_note_write(model, psx_pad_binds_store_profile(ini.c_str(), guid.c_str(), cut, 1, -1), ini.c_str());
    set_display_name(model, p, cut);
}

// Writes the player's current name and deadzone into the pad's profile, with the shortened GUID in
// place of a placeholder name.
void launcher_binds_save_psx_gamepad(LauncherModel* model, int player)
{
    if (!model || !is_psx(model) || player < 1 || player > kLauncherMaxPlayers) return;
    const int p = player - 1;
    const std::string guid = guid_of(model, p);
    if (!is_gamepad(model, p) || guid.empty()) return;
    const std::string ini = input_ini();
    const std::string name =
        is_placeholder_name(model->pad_display_name[p]) ? fallback_pad_name(guid) : model->pad_display_name[p];
    PsxPadProfileInfo profile{};
    // Carries the custom mark over from the stored profile; a plain save neither sets nor clears
    // it.
    const int custom = psx_pad_binds_profile(ini.c_str(), guid.c_str(), &profile) ? profile.name_custom : 0;
    const int written = psx_pad_binds_store_profile(ini.c_str(), guid.c_str(), name.c_str(), custom,
                                                    std::clamp(model->settings.deadzone[p], 0, 100));
    launcher_binds_note_write(model, written, ini.c_str());
    set_display_name(model, p, name);
    reload_player_display(model, player);
}

// Removes the pad's profile and puts every gamepad player who used that GUID back on the keyboard,
// not just the one given.
void launcher_binds_delete_psx_gamepad(LauncherModel* model, int player)
{
    if (!model || !is_psx(model) || player < 1 || player > kLauncherMaxPlayers) return;
    const std::string guid = guid_of(model, player - 1);
    if (guid.empty()) return;
    const std::string ini = input_ini();
    launcher_binds_note_write(model, psx_pad_binds_forget(ini.c_str(), guid.c_str()), ini.c_str());
    bool holds[kLauncherMaxPlayers] = {};
    // All holders are noted before the first one is changed, so the test sees the model as it was.
    for (int q = 0; q < kLauncherMaxPlayers; ++q) holds[q] = is_gamepad(model, q) && guid_of(model, q) == guid;
    for (int q = 0; q < kLauncherMaxPlayers; ++q)
        if (holds[q]) launcher_model_set_source(model, q, kSourceKeyboard, 0, nullptr, nullptr);
    // The profile may have fed the labels of several players, so all of them are filled again.
    for (int q = 1; q <= kLauncherMaxPlayers; ++q) reload_player_display(model, q);
}

// The last step before the game starts: gives each gamepad player without a GUID a connected pad
// and writes a profile for each one that then has a GUID. It covers all player positions, whatever
// the player count or multitap.
void launcher_binds_prepare_psx_launch(LauncherModel* model, const LauncherPadInfo* pads, int count)
{
    if (!model || !is_psx(model)) return;
    if (!pads) count = 0;
    const std::string ini = input_ini();
    for (int p = 0; p < kLauncherMaxPlayers; ++p) {
        if (!is_gamepad(model, p)) continue;
        if (guid_of(model, p).empty() && count > 0) {
            const LauncherPadInfo* chosen = &pads[0];
            // Player 0 takes the first pad without a search. Later players look for one not held
            // by a lower player: if player 0 has pads[0], player 1 takes pads[1]. If all are held,
            // pads[0] is shared.
            for (int i = 0; p > 0 && i < count; ++i) {
                if (!pad_held_by_other(model, p, i, pads, count, true)) {
                    chosen = &pads[i];
                    break;
                }
            }
            take_pad(model, p, *chosen);
        }
        const std::string guid = guid_of(model, p);
        // No GUID and no pad to take one from, so there is no profile to write.
        if (guid.empty()) continue;
        PsxPadProfileInfo profile{};
        std::string name;
        int custom = 0;
        if (psx_pad_binds_profile(ini.c_str(), guid.c_str(), &profile) && profile.name_custom) {
            // A custom profile can have an empty name; the shortened GUID then fills it, and the
            // custom mark stays.
            name = profile.name[0] ? profile.name : fallback_pad_name(guid);
            custom = 1;
        } else {
            name = is_placeholder_name(model->pad_display_name[p]) ? fallback_pad_name(guid) : model->pad_display_name[p];
            // The name the connected pad reports comes first, then the one shown, then the
            // shortened GUID. The device id is brought up to date along with the name.
            const LauncherPadInfo* pad = players_pad(model, p, pads, count);
            if (pad && pad->name[0]) {
                name = pad->name;
                set_display_name(model, p, name);
                model->pad_device_id[p] = pad->device_id;
            }
        }
        // Written even if nothing changed, so the profile holds the deadzone from the settings,
        // clamped to 0 to 100.
        psx_pad_binds_store_profile(ini.c_str(), guid.c_str(), name.c_str(), custom,
                                    std::clamp(model->settings.deadzone[p], 0, 100));
    }
}

int launcher_binds_psx_known_count() { return psx_pad_binds_known_count(input_ini().c_str()); }

// The index counts from 0, as in the search of sync_player, which stops at the first index that
// gives nothing.
int launcher_binds_psx_known_at(int index, char* guid, int guid_size, char* name, int name_size)
{
    return oui_psx_pad_binds_known_at(input_ini().c_str(), index, guid, guid_size, name, name_size);
}

// Returns 1 only for a GUID with a stored profile marked custom; a null or empty GUID gives 0
// before the store is asked.
int launcher_binds_psx_name_is_custom(const char* guid)
{
    PsxPadProfileInfo profile{};
    return guid && guid[0] && psx_pad_binds_profile(input_ini().c_str(), guid, &profile) && profile.name_custom ? 1 : 0;
}
