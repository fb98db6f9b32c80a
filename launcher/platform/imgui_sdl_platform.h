// Dear ImGui's platform side over SDL2 for the launcher window: display
// size, time, mouse, keyboard, text, cursors, clipboard and gamepad
// navigation. Unlike the stock SDL2 backend of ImGui 1.86 it takes the mouse
// position from events rather than from the pointer's global state, and it
// keeps a press that is released within the same frame down for that one
// frame, so synthetic input (the scripted mode's clicks and keys, arriving
// press and release together) reaches the UI as a click or key press even on
// an X server without a window manager. Losing the keyboard focus releases
// what is held without dropping a press the UI has not seen yet. It also
// reports which gamepad buttons went down this frame, which 1.86's key table
// cannot name.
#pragma once

#include "launcher/platform/launcher_platform.h"

union SDL_Event;

bool ui_platform_init(SDL_Window* window);
void ui_platform_shutdown();
// Hands one SDL event to the UI.
void ui_platform_process_event(const SDL_Event* event);
// Fills ImGui's input state for the frame about to begin.
void ui_platform_new_frame(const LauncherPlatform* platform);
// True when the SDL gamepad button went down (no repeat) since the previous frame.
bool ui_gamepad_pressed(int sdl_button);
