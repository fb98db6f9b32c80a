// Who plays with which device, and the state of a binding capture: a
// player's input source (none, keyboard or one gamepad), starting a capture
// of one button, the PlayStation "map all" walk through every pad input in a
// fixed order, and the reset of the host-shortcut bindings. The frame loop
// routes input to a pending capture; the binding stores keep the result.
#include <algorithm>
#include <cstring>

#include "launcher/model/launcher_model.h"

// Indexed by the map-all step; the value is the input that step captures, so step 4 asks for input
// 16. The 24 values listed are the inputs 0 to 23, each once. The first entry has to stay 0,
// because launcher_model_begin_map_all starts with input 0 directly instead of reading the table.
const int32_t kPsxGamepadBindOrder[kLauncherBindInputs] = {0, 1, 2,  3,  16, 17, 18, 19, 6,  5,  7,  4,
                                                           20, 21, 22, 23, 8, 9, 10, 11, 14, 15, 12, 13};

namespace {

enum : int32_t { kSourceNone = 0, kSourceKeyboard = 1, kSourceGamepad = 2 };
enum : int32_t { kPadModeAnalog = 1, kPadModeDigital = 2 };

// The smaller of the profile's button count and kLauncherBindInputs, so a profile cannot open a
// capture past the bind inputs. Without a profile 12 buttons count.
int capturable_buttons(const LauncherModel* m)
{
    const int count = m->profile ? m->profile->pad_button_count : 12;
    return std::min(count, kLauncherBindInputs);
}

bool is_psx(const LauncherModel* m) { return m->profile && m->profile->id && std::strcmp(m->profile->id, "psx") == 0; }

// Starts the capture of button when it is in range; false otherwise.
bool start_capture(LauncherModel* m, int button)
{
    // A refused button leaves the capture fields as they were, so a capture that was already
    // pending goes on.
    if (button < 0 || button >= capturable_buttons(m)) return false;
    m->cap_active = 1;
    m->cap_button = button;
    m->cap_slot = 0;
    m->cap_allow_mouse = 1;
    // A new capture takes over from a camera, host-shortcut or hotkey capture, so these marks are
    // cleared together with the pad-only mark.
    m->camera_capture = 0;
    m->cap_from_pad = 0;
    m->cap_host_shortcut = 0;
    m->hotkey_capture = 0;
    return true;
}

} // namespace

void launcher_model_set_source(LauncherModel* model, int player, int kind, int device_id, const char* display_name,
                               const char* guid)
{
    if (!model) return;
    // An out-of-range player is moved to the nearest slot, not refused: player -1 changes slot 0.
    player = std::clamp(player, 0, kLauncherMaxPlayers - 1);
    kind = std::clamp(kind, 0, 2);
    OrbelLauncherCSettings& s = model->settings;
    s.input_source[player] = kind;
    if (kind == kSourceGamepad) {
        model->pad_device_id[player] = device_id;
        safe_copy(model->pad_display_name[player], sizeof model->pad_display_name[player],
                  display_name ? display_name : "Gamepad");
        // A null guid leaves the device name empty, and the map-all walk then refuses to start for
        // this player.
        safe_copy(s.device_name[player], sizeof s.device_name[player], guid);
    } else {
        model->pad_device_id[player] = 0;
        model->pad_display_name[player][0] = '\0';
        s.device_name[player][0] = '\0';
    }
    const bool has_mode_table = model->profile && model->profile->pad_modes && model->profile->pad_mode_count > 0;
    // The two fixed modes apply only where the profile has no mode table; with a table the ids are
    // the profile's own and the player's choice is kept.
    if (model->pad_mode_setting && model->pad_mode_selectable && !has_mode_table) {
        if (kind == kSourceKeyboard) s.pad_mode[player] = kPadModeDigital;
        if (kind == kSourceGamepad) s.pad_mode[player] = kPadModeAnalog;
    }
}

int launcher_model_begin_capture(LauncherModel* model, int button)
{
    if (!model) return 0;
    start_capture(model, button);
    // The profile's button count is returned whether or not the capture started.
    return model->profile ? model->profile->pad_button_count : 12;
}

void launcher_model_begin_map_all(LauncherModel* model)
{
    if (!model || !is_psx(model)) return;
    const int player = std::clamp(model->config_player, 0, kLauncherMaxPlayers - 1);
    // The walk needs a gamepad with a stored device name; for a keyboard player nothing changes.
    if (model->settings.input_source[player] != kSourceGamepad || !model->settings.device_name[player][0]) return;
    model->map_all_active = 1;
    model->cap_wait_release = 0;
    model->map_all_step = 0;
    if (model->profile->pad_button_count > 0) start_capture(model, 0);
    // start_capture clears cap_from_pad, so the mark has to be set after it.
    if (model->cap_active) model->cap_from_pad = 1;
}

void launcher_model_map_all_advance(LauncherModel* model)
{
    if (!model || !model->map_all_active) return;
    const int finished = model->map_all_step;
    // The step just finished was the last one, so both the walk and its capture end here and the
    // step returns to 0.
    if (finished >= kLauncherBindInputs - 1) {
        model->map_all_active = 0;
        model->cap_wait_release = 0;
        model->map_all_step = 0;
        model->cap_active = 0;
        model->cap_from_pad = 0;
        return;
    }
    model->map_all_step = finished + 1;
    model->cap_wait_release = 1;
    start_capture(model, kPsxGamepadBindOrder[model->map_all_step]);
    if (model->cap_active) model->cap_from_pad = 1;
}

void launcher_model_reset_assist_bindings(LauncherModel* model)
{
    // The bindings come from the host's default settings record, so without that record they stay
    // as they are.
    if (!model || !model->host_shortcuts || !model->has_default_settings) return;
    std::memcpy(model->settings.host_shortcut_key, model->default_settings.host_shortcut_key,
                sizeof model->settings.host_shortcut_key);
    std::memcpy(model->settings.host_shortcut_pad, model->default_settings.host_shortcut_pad,
                sizeof model->settings.host_shortcut_pad);
}
