// The setup host's command-line options: their names, what each sets and
// whether a value follows. The parser (command_line.cpp) and the forwarding
// to a product build (codegen_host.cpp), which must know which arguments are
// paths, read the same table.
#pragma once

#include <cstring>
#include <vector>

namespace host_command_line {

enum class OptionKind {
    Bios, Game, Disc, DebugPort, MemcardDir, Renderer, WindowTitle, Launcher, NoLauncher, Netplay,
    NetSlot, NetInputPlayer, NetBind, NetPeer, NetDelay, NetSessionId,
};

struct Option {
    const char* name;
    OptionKind kind;
    bool takes_value;
};

inline constexpr Option kOptions[] = {
    {"--bios", OptionKind::Bios, true},
    {"--game", OptionKind::Game, true},
    {"--disc", OptionKind::Disc, true},
    {"--debug-port", OptionKind::DebugPort, true},
    {"--memcard-dir", OptionKind::MemcardDir, true},
    {"--renderer", OptionKind::Renderer, true},
    {"--window-title", OptionKind::WindowTitle, true},
    {"--launcher", OptionKind::Launcher, false},
    {"--no-launcher", OptionKind::NoLauncher, false},
    {"--headless", OptionKind::NoLauncher, false},
    {"--netplay", OptionKind::Netplay, false},
    {"--net-slot", OptionKind::NetSlot, true},
    {"--net-input-player", OptionKind::NetInputPlayer, true},
    {"--net-bind", OptionKind::NetBind, true},
    {"--net-peer", OptionKind::NetPeer, true},
    {"--net-delay", OptionKind::NetDelay, true},
    {"--net-session-id", OptionKind::NetSessionId, true},
};

inline const Option* find_option(const char* arg)
{
    for (const Option& option : kOptions)
        if (std::strcmp(option.name, arg) == 0) return &option;
    return nullptr;
}

// The indexes into argv of the arguments the command line reads as paths of
// files (the values of "--bios", "--game" and "--disc", and bare arguments),
// by the same reading as the parser.
inline std::vector<int> path_positions(int argc, const char* const* argv)
{
    std::vector<int> positions;
    for (int i = 1; i < argc && argv && argv[i]; ++i) {
        const char* arg = argv[i];
        const Option* option = find_option(arg);
        const bool value_follows = i + 1 < argc && argv[i + 1];
        if (option && (!option->takes_value || value_follows)) {
            if (!option->takes_value) continue;
            ++i;
            const OptionKind kind = option->kind;
            if (kind == OptionKind::Bios || kind == OptionKind::Game || kind == OptionKind::Disc) positions.push_back(i);
            continue;
        }
        if (arg[0] != '-') positions.push_back(i);
    }
    return positions;
}

} // namespace host_command_line
