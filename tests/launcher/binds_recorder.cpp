// The binding-facade recorder (see binds_recorder.h).
#include "tests/launcher/binds_recorder.h"

#include "launcher/launcher_binds.h"

namespace launcher_test {

namespace {

std::vector<std::string> s_calls;

void record(std::string line, std::initializer_list<int> numbers)
{
    for (int n : numbers) line += " " + std::to_string(n);
    s_calls.push_back(std::move(line));
}

} // namespace

std::vector<std::string>& binds_calls() { return s_calls; }
void reset_binds_calls() { s_calls.clear(); }

} // namespace launcher_test

using launcher_test::record;

void launcher_binds_load(LauncherModel*, const char*, const char*) { record("load", {}); }
void launcher_binds_set_button(LauncherModel*, int player, int input, int key)
{
    record("set_button", {player, input, key});
}
void launcher_binds_set_button_slot(LauncherModel*, int player, int input, int slot, int key)
{
    record("set_button_slot", {player, input, slot, key});
}
void launcher_binds_set_field(LauncherModel*, int player, int row, int slot, int kind, int value)
{
    record("set_field", {player, row, slot, kind, value});
}
void launcher_binds_set_pad_button(LauncherModel*, int player, int input, int kind, int code, int sign)
{
    record("set_pad_button", {player, input, kind, code, sign});
}
void launcher_binds_set_hotkey(LauncherModel*, int index, int key, int modifiers)
{
    record("set_hotkey", {index, key, modifiers});
}
void launcher_binds_set_camera(LauncherModel*, int index, int scancode) { record("set_camera", {index, scancode}); }
void launcher_binds_sync_psx_pad_sources(LauncherModel*, const LauncherPadInfo*, int) {}
void launcher_binds_prepare_psx_launch(LauncherModel*, const LauncherPadInfo*, int count)
{
    record("prepare_psx_launch", {count});
}
