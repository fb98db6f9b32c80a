// settings.toml as it lies beside the executable: loading never throws, every
// name and path that loads is written back exactly (whatever its bytes), and
// the written form is stable: after one reload, saving gives the same text.
// (One reload may still change a record: a lone player 1 deadzone is also
// written as the bare deadzone, which then reaches the other players.)
// Saving over the file itself, which carries over its comments and the keys
// and tables of other programs, gives a file that reads as the same settings
// and that a second save leaves as it is.
#include "config/user_settings.h"
#include "fuzz/fuzz_file.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

using CorvalithV4::UserSettings;

std::string text_of(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string save_and_read(const std::filesystem::path& path, const UserSettings& s)
{
    if (!CorvalithV4::save_user_settings(path, s)) __builtin_trap();
    return text_of(path);
}

bool same_texts(const UserSettings& a, const UserSettings& b)
{
    bool same = a.player_name == b.player_name && a.lobby_url == b.lobby_url && a.bios_path == b.bios_path &&
                a.disc_path == b.disc_path && a.memcard_dir == b.memcard_dir && a.card1 == b.card1 &&
                a.card2 == b.card2 && a.language == b.language && a.timing_mode == b.timing_mode;
    for (int k = 0; k < 5; ++k) same = same && a.device[k] == b.device[k];
    return same;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::filesystem::path& input = fuzz_write_input(data, size, ".toml");
    const UserSettings first = CorvalithV4::load_user_settings(input);
    if (first.syntax_error) return 0;

    const std::filesystem::path saved = input.string() + ".saved";
    save_and_read(saved, first);
    const UserSettings second = CorvalithV4::load_user_settings(saved);
    if (second.syntax_error) __builtin_trap(); // what the writer writes must read back
    if (!same_texts(first, second)) __builtin_trap();
    const std::string text = save_and_read(saved, second);
    const UserSettings third = CorvalithV4::load_user_settings(saved);
    if (third.syntax_error || save_and_read(saved, third) != text) __builtin_trap();
    std::remove(saved.c_str());

    // Saved over the user's own file: what it keeps of the file reads back.
    // The first save may settle values (players without a deadzone of their
    // own take the shared one it writes), so the text is fixed from the
    // second save on.
    if (!CorvalithV4::save_user_settings(input, first)) __builtin_trap();
    const UserSettings kept = CorvalithV4::load_user_settings(input);
    if (kept.syntax_error || !same_texts(first, kept)) __builtin_trap();
    const std::string over = save_and_read(input, kept);
    const UserSettings again = CorvalithV4::load_user_settings(input);
    if (again.syntax_error || save_and_read(input, again) != over) __builtin_trap();
    return 0;
}
