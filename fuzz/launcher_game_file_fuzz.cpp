// Game files as a user picks them in the launcher: the model sizes the file
// and hashes a cartridge image against the host's tables, skipping a copier
// or iNES header. The NES profile takes both header paths.
#include <cstring>

#include "fuzz/fuzz_file.h"
#include "launcher/model/launcher_model.h"

namespace {

LauncherModel s_model; // large; one for the whole run

const char* const kKnownSha1[] = {"da39a3ee5e6b4b0d3255bfef95601890afd80709", "not a digest"};
const uint8_t kKnownSha256[1][32] = {{0xe3, 0xb0, 0xc4, 0x42}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto& path = fuzz_write_input(data, size, ".nes");
    OrbelLauncherCHostConfig host{};
    host.platform_name = "NINTENDO ENTERTAINMENT SYSTEM";
    host.expected_crc32 = 0x12345678u;
    host.has_expected_crc32 = 1;
    host.known_sha1 = kKnownSha1;
    host.known_sha1_count = 2;
    host.known_sha256 = kKnownSha256;
    host.known_sha256_count = 1;
    launcher_model_init(&s_model, nullptr, &host, path.c_str());
    if (!s_model.game_selected) __builtin_trap();
    if (size > 0 && std::strlen(s_model.game_sha1_text) != 40) __builtin_trap();
    if (size == 0 && std::strcmp(s_model.game_size_text, "--") != 0) __builtin_trap();
    return 0;
}
