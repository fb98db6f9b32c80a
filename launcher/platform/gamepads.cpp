// Gamepad polling: up to eight connected pads kept open in fixed slots so the
// pages can list them, binding captures can ask whether a pad is at rest or
// which buttons it holds, and the controller view can show a gyro reading.
// Polled once per frame by the frame loop on the UI thread; the state queries
// read SDL's current button and axis states and never pump events.
//
// Not every pad rests at the centre: many report a released trigger at one
// end of its range, some a stick off centre. Each open pad keeps where its
// axes rested, and "at rest" is measured from there.
#include <SDL.h>

#include <cstring>

#include "launcher/model/launcher_model.h"
#include "launcher/platform/launcher_platform.h"

namespace {

constexpr int kRestLimit = 7999;
constexpr int kRestAxes = 6;

struct OpenPad {
    int32_t device_id;
    SDL_GameController* controller; // null: slot free
    int gyro_on;
    int rest_read;
    int rest[kRestAxes]; // 0 for an axis that rests within kRestLimit of the centre
};

OpenPad s_open[kLauncherMaxPads];

OpenPad* slot_of(int device_id)
{
    for (OpenPad& pad : s_open)
        if (pad.controller && pad.device_id == device_id) return &pad;
    return nullptr;
}

void close_slot(OpenPad& pad)
{
    if (!pad.controller) return;
    if (pad.gyro_on) SDL_GameControllerSetSensorEnabled(pad.controller, SDL_SENSOR_GYRO, SDL_FALSE);
    SDL_GameControllerClose(pad.controller);
    pad = OpenPad{};
}

OpenPad* open_into_free_slot(int joystick_index, int32_t device_id)
{
    for (OpenPad& pad : s_open) {
        if (pad.controller) continue;
        SDL_GameController* controller = SDL_GameControllerOpen(joystick_index);
        if (!controller) return nullptr; // tried again on the next poll
        pad = OpenPad{};
        pad.device_id = device_id;
        pad.controller = controller;
        return &pad;
    }
    return nullptr; // all eight slots taken: reported, not opened
}

// Read on the poll after the one that opened the pad: opening sets a
// trigger to SDL's first reading of it, which need not be the pad's own yet;
// by the next poll the frame loop has pumped the pad's reports.
void read_rest(OpenPad& pad)
{
    for (int axis = 0; axis < kRestAxes; ++axis) {
        const int value = SDL_GameControllerGetAxis(pad.controller, static_cast<SDL_GameControllerAxis>(axis));
        pad.rest[axis] = value < -kRestLimit || value > kRestLimit ? value : 0;
    }
    pad.rest_read = 1;
}

void serve_gyro(OpenPad& pad, LauncherPadInfo& record, bool want_gyro)
{
    if (!want_gyro) {
        if (pad.gyro_on) {
            SDL_GameControllerSetSensorEnabled(pad.controller, SDL_SENSOR_GYRO, SDL_FALSE);
            pad.gyro_on = 0;
        }
        return;
    }
    if (!pad.gyro_on) {
        if (SDL_GameControllerHasSensor(pad.controller, SDL_SENSOR_GYRO) &&
            SDL_GameControllerSetSensorEnabled(pad.controller, SDL_SENSOR_GYRO, SDL_TRUE) == 0)
            pad.gyro_on = 1;
        return;
    }
    float values[3] = {};
    if (SDL_GameControllerGetSensorData(pad.controller, SDL_SENSOR_GYRO, values, 3) == 0) {
        record.gyro_valid = 1;
        record.gyro = values[2];
    }
}

} // namespace

int launcher_input_poll(LauncherPadInfo* records, int capacity, int want_gyro)
{
    if (!records || capacity < 1) return 0;
    if (capacity > kLauncherMaxPads) capacity = kLauncherMaxPads;
    std::memset(records, 0, sizeof(LauncherPadInfo) * static_cast<size_t>(capacity));

    int filled = 0;
    const int joysticks = SDL_NumJoysticks();
    for (int index = 0; index < joysticks && filled < capacity; ++index) {
        if (!SDL_IsGameController(index)) continue;
        LauncherPadInfo& record = records[filled++];
        record.device_id = launcher_pad_id_from_instance(SDL_JoystickGetDeviceInstanceID(index));
        const char* name = SDL_GameControllerNameForIndex(index);
        safe_copy(record.name, sizeof record.name, name ? name : "Gamepad");
        SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(index), record.guid, sizeof record.guid);

        OpenPad* pad = slot_of(record.device_id);
        if (pad && !pad->rest_read) read_rest(*pad);
        if (!pad) pad = open_into_free_slot(index, record.device_id);
        if (pad) serve_gyro(*pad, record, want_gyro != 0);
    }

    for (OpenPad& pad : s_open) {
        if (!pad.controller) continue;
        bool listed = false;
        for (int i = 0; i < filled && !listed; ++i) listed = records[i].device_id == pad.device_id;
        if (!listed) close_slot(pad);
    }
    return filled;
}

int launcher_input_gamepad_at_rest(int device_id)
{
    const OpenPad* pad = slot_of(device_id);
    if (!pad) return 1;
    if (launcher_input_gamepad_button_mask(device_id) != 0) return 0;
    for (int axis = 0; axis < kRestAxes; ++axis) {
        const int value = SDL_GameControllerGetAxis(pad->controller, static_cast<SDL_GameControllerAxis>(axis));
        const int moved = value - pad->rest[axis];
        if (moved < -kRestLimit || moved > kRestLimit) return 0;
    }
    return 1;
}

int launcher_input_gamepad_axis_rest(int device_id, int axis)
{
    const OpenPad* pad = slot_of(device_id);
    return pad && axis >= 0 && axis < kRestAxes ? pad->rest[axis] : 0;
}

uint32_t launcher_input_gamepad_button_mask(int device_id)
{
    const OpenPad* pad = slot_of(device_id);
    if (!pad) return 0;
    uint32_t mask = 0;
    for (int button = 0; button < SDL_CONTROLLER_BUTTON_MAX; ++button)
        if (SDL_GameControllerGetButton(pad->controller, static_cast<SDL_GameControllerButton>(button)))
            mask |= 1u << button;
    return mask;
}

void launcher_input_shutdown()
{
    for (OpenPad& pad : s_open) close_slot(pad);
}

SDL_GameController* launcher_input_first_open_pad()
{
    for (const OpenPad& pad : s_open)
        if (pad.controller) return pad.controller;
    return nullptr;
}
