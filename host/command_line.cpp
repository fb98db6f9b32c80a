// The setup host's command line and launch decision (see startup.h). The
// parser is a pure function of the arguments: what it cannot use it ignores,
// and the one thing worth telling the user (a second BIOS path) comes back as
// a warning line for the caller to print.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/command_line_options.h"
#include "host/launch_paths.h"
#include "host/startup.h"

namespace fs = std::filesystem;

namespace {

using namespace host_command_line;

constexpr const char* kSecondPositional =
    "corvalith: ignoring unexpected positional argument after BIOS selection: %s\n";

// Reads up to the first character that is no digit: "12x" gives 12 and "x" gives 0, so a mistyped
// number is not reported.
int32_t decimal(const char* text)
{
    return static_cast<int32_t>(std::strtol(text, nullptr, 10));
}

// field must be a 64-byte array: 63 characters and the terminator. Longer text is cut.
void copy_endpoint(char* field, const char* text)
{
    std::snprintf(field, 64, "%.63s", text);
}

// value is null for options the table marks as taking none, so a case that reads it needs
// takes_value set there. Repeated options overwrite, so the last one wins. Every --net- option
// also enables netplay by itself.
void apply(HostCommandLine& cli, OptionKind kind, const char* value)
{
    NetplayConfig& net = cli.net;
    switch (kind) {
    case OptionKind::Bios:
        cli.bios = value;
        cli.bios_from_cli = true;
        break;
    case OptionKind::Game:
        cli.has_game = true;
        cli.game = value;
        break;
    case OptionKind::Disc:
        cli.has_disc = true;
        cli.disc = value;
        break;
    // The value is consumed though nothing keeps it; otherwise the port would be read as a bare
    // BIOS path.
    case OptionKind::DebugPort: break;
    case OptionKind::MemcardDir:
        cli.has_memcard_dir = true;
        cli.memcard_dir = value;
        break;
    case OptionKind::Renderer:
        // The index of the matching name is stored; an unknown name leaves the renderer as it was.
        for (int i = 0; i < 3; ++i)
            if (std::strcmp(value, kHostRendererNames[i]) == 0) cli.renderer = i;
        break;
    case OptionKind::WindowTitle:
        cli.has_window_title = true;
        cli.window_title = value;
        break;
    case OptionKind::Launcher: cli.force_launcher = true; break;
    case OptionKind::NoLauncher: cli.no_launcher = true; break;
    case OptionKind::Netplay: net.enabled = 1; break;
    case OptionKind::NetSlot:
        net.enabled = 1;
        net.slot = decimal(value);
        break;
    case OptionKind::NetInputPlayer:
        net.enabled = 1;
        net.input_player = decimal(value);
        break;
    case OptionKind::NetBind:
        net.enabled = 1;
        copy_endpoint(net.bind, value);
        break;
    case OptionKind::NetPeer:
        net.enabled = 1;
        copy_endpoint(net.peer, value);
        break;
    case OptionKind::NetDelay:
        net.enabled = 1;
        net.input_delay = decimal(value);
        break;
    case OptionKind::NetSessionId:
        net.enabled = 1;
        // Read as unsigned because an id may use all 32 bits, beyond what decimal() can hold.
        net.session_id = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
        break;
    }
}

} // namespace

NetplayConfig host_netplay_defaults()
{
    return netplay_config_defaults();
}

// Options are applied on top of the caller's netplay settings. path_positions walks the arguments
// by the same rules, so a change here must be made there too.
HostCommandLine host_parse_command_line(int argc, const char* const* argv, const NetplayConfig& net)
{
    HostCommandLine cli;
    cli.net = net;
    for (int i = 1; i < argc && argv && argv[i]; ++i) {
        const char* arg = argv[i];
        const Option* option = find_option(arg);
        const bool value_follows = i + 1 < argc && argv[i + 1];
        // The next word is the value whatever it looks like: in "--bios --netplay" the BIOS
        // becomes "--netplay" and netplay stays off.
        if (option && (!option->takes_value || value_follows)) {
            apply(cli, option->kind, option->takes_value ? argv[++i] : nullptr);
            continue;
        }
        // An option without its value, and any other word beginning with
        // '-', falls through here and is ignored.
        if (arg[0] == '-') continue;
        // --bios fills this place too, so a bare word after it only earns a warning. In the other
        // order, --bios replaces the bare word silently.
        if (!cli.bios_from_cli) {
            cli.bios = arg;
            cli.bios_from_cli = true;
            continue;
        }
        char line[4200];
        std::snprintf(line, sizeof line, kSecondPositional, arg);
        cli.warnings.emplace_back(line);
    }
    return cli;
}

// Only the first character counts: null, "" and "0" mean no, while "1" and "no" both mean yes.
bool host_headless_requested(const char* value)
{
    return value && value[0] && value[0] != '0';
}

bool host_launcher_wanted(const HostCommandLine& cli, bool psx_no_launcher_set, bool headless_env,
                          bool skip_launcher)
{
    // Tested first, so --launcher beats --no-launcher, the environment and the saved skip setting.
    if (cli.force_launcher) return true;
    return !(psx_no_launcher_set || cli.no_launcher || headless_env || skip_launcher);
}

fs::path host_find_game_config(const HostCommandLine& cli, const char* argv0)
{
    if (!cli.has_game) return resolve_existing_runtime_path("game.toml", argv0);
    const fs::path given = cli.game;
    if (given.is_absolute()) return given;
    const fs::path found = resolve_existing_runtime_path(cli.game, argv0);
    // When the lookup finds nothing, the path as typed goes back, so the caller still has the name
    // the user gave.
    return found.empty() ? given : found;
}
