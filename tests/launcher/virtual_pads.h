// SDL2 virtual gamepads for launcher tests: a fixture part that starts SDL's
// game-controller subsystem (no display needed), attaches pads, moves their
// buttons and axes, and takes everything down again. Test-only.
#pragma once

#include <SDL.h>
#include <gtest/gtest.h>

#include <vector>

#include "launcher/platform/launcher_platform.h"

namespace launcher_test {

class VirtualPads {
public:
    void start()
    {
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    }

    void stop()
    {
        launcher_input_shutdown();
        for (SDL_Joystick* j : handles_)
            if (j) SDL_JoystickClose(j);
        handles_.clear();
        while (SDL_NumJoysticks() > 0 && SDL_JoystickIsVirtual(0)) SDL_JoystickDetachVirtual(0);
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    }

    // Attaches a pad at rest (sticks centred, triggers released); returns its
    // number for press() and move().
    int attach(const char* name = "Virtual Pad")
    {
        SDL_VirtualJoystickDesc desc{};
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        desc.naxes = SDL_CONTROLLER_AXIS_MAX;
        desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        desc.name = name;
        const int index = SDL_JoystickAttachVirtualEx(&desc);
        EXPECT_GE(index, 0) << SDL_GetError();
        SDL_Joystick* joystick = SDL_JoystickOpen(index);
        EXPECT_NE(joystick, nullptr) << SDL_GetError();
        handles_.push_back(joystick);
        const int pad = static_cast<int>(handles_.size()) - 1;
        move(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
        move(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
        return pad;
    }

    // Unplugs a pad attached earlier.
    void detach(int pad)
    {
        SDL_Joystick* joystick = handles_[pad];
        const SDL_JoystickID id = SDL_JoystickInstanceID(joystick);
        SDL_JoystickClose(joystick);
        handles_[pad] = nullptr;
        for (int i = 0; i < SDL_NumJoysticks(); ++i)
            if (SDL_JoystickGetDeviceInstanceID(i) == id) SDL_JoystickDetachVirtual(i);
    }

    // The launcher's device id of a pad (SDL instance id + 1).
    int device_id(int pad) const { return launcher_pad_id_from_instance(SDL_JoystickInstanceID(handles_[pad])); }
    SDL_JoystickID instance(int pad) const { return SDL_JoystickInstanceID(handles_[pad]); }

    void press(int pad, int button, bool down = true)
    {
        SDL_JoystickSetVirtualButton(handles_[pad], button, down ? 1 : 0);
        SDL_JoystickUpdate();
    }

    void move(int pad, int axis, int value)
    {
        SDL_JoystickSetVirtualAxis(handles_[pad], axis, static_cast<Sint16>(value));
        SDL_JoystickUpdate();
    }

private:
    std::vector<SDL_Joystick*> handles_;
};

} // namespace launcher_test
