// Scripts of the launcher's scripted mode (LNG_SCRIPT, a text from the
// environment): loaded, every command decoded, and the script run step by
// step against a model without a window, as the frame loop would.
#include <cstring>
#include <string>

#include "launcher/app/launcher_debug.h"
#include "launcher/model/launcher_model.h"

namespace {

LauncherModel s_model; // large; one for the whole run
constexpr int kMaxSteps = 300; // a script may wait far longer than a fuzz input should run

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string script(reinterpret_cast<const char*>(data), size);
    launcher_debug_load(script.c_str());
    const int count = launcher_debug_command_count();
    if (count < 0 || count > kDebugMaxCommands) __builtin_trap();
    for (int i = 0; i < count; ++i) {
        const char* command = launcher_debug_command(i);
        if (!command || !command[0] || command[0] == ' ' || std::strchr(command, ';')) __builtin_trap();
        const DebugCommand decoded = launcher_debug_decode(command);
        const int most = decoded.kind == DebugCommandKind::Drag ? 4 : 2;
        if (decoded.read < 0 || decoded.read > most) __builtin_trap();
    }

    launcher_model_init(&s_model, nullptr, nullptr, nullptr);
    LauncherPlatform platform{};
    for (int step = 0; step < kMaxSteps && s_model.run_result == kRunResultRunning; ++step)
        launcher_debug_step(&platform, &s_model);
    if (s_model.config_player < 0 || s_model.config_player > 7) __builtin_trap();
    if (s_model.page < 0 || s_model.page > 6) __builtin_trap();
    return 0;
}
