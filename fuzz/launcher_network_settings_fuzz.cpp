// The launcher's network settings file ("saves/netplay/network settings" in
// the working folder, a file users edit by hand), read into a model that
// holds start-up values, as the netplay page reads it. Every field stays a
// terminated text, the host is handed the URL the model then holds, and what
// the launcher saves from that model reads back to the same values. Each
// input runs in a private folder and the fuzzer's own folder is restored
// before any finding is reported (its corpus and artifact paths are relative).
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "config/atomic_file.h"
#include "fuzz/fuzz_folder.h"
#include "launcher/model/launcher_model.h"
#include "launcher/pages/netplay/netplay_ui.h"

namespace {

LauncherModel s_read;  // large; one of each for the whole run
LauncherModel s_again;
std::string s_url_sent;
int s_url_calls = 0;

void set_lobby_url(void*, const char* url)
{
    s_url_sent = url ? url : "";
    ++s_url_calls;
}

OrbelLauncherCNetplayCallbacks s_table;
int s_fuzzer_folder = -1;

template <size_t N>
bool terminated(const char (&field)[N])
{
    return std::memchr(field, 0, N) != nullptr;
}

// A model as start-up leaves it, then the file read into it; false when a
// field is left unterminated or the host was not handed the model's URL.
bool read_into(LauncherModel* m)
{
    launcher_model_init(m, nullptr, nullptr, nullptr);
    m->netplay = &s_table;
    m->netplay_enabled = 1;
    safe_copy(m->np_lobby_url, sizeof m->np_lobby_url, "ws://seed.test:8765");
    safe_copy(m->np_host_ip, sizeof m->np_host_ip, "192.168.1.4");
    m->np_preferred_ip[0] = '\0';
    safe_copy(m->np_host_port, sizeof m->np_host_port, "7777");
    s_url_calls = 0;
    s_url_sent.clear();
    np_read_network_settings(m);
    return terminated(m->np_lobby_url) && terminated(m->np_host_ip) && terminated(m->np_preferred_ip) &&
           terminated(m->np_host_port) && s_url_calls == 1 && s_url_sent == m->np_lobby_url;
}

bool read_save_and_read_again(const uint8_t* data, size_t size)
{
    std::filesystem::create_directories("saves/netplay");
    if (!CorvalithV4::write_file_atomic(kNpNetworkSettingsPath, std::string(reinterpret_cast<const char*>(data), size)))
        return false;
    if (!read_into(&s_read)) return false;
    np_save_network_settings(&s_read);
    if (!read_into(&s_again)) return false;
    const char* advertised = s_read.np_preferred_ip[0] ? s_read.np_preferred_ip : s_read.np_host_ip;
    return std::strcmp(s_again.np_lobby_url, s_read.np_lobby_url) == 0 &&
           std::strcmp(s_again.np_host_port, s_read.np_host_port) == 0 &&
           std::strcmp(s_again.np_preferred_ip, advertised) == 0 && std::strcmp(s_again.np_host_ip, advertised) == 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    s_table.set_lobby_url = set_lobby_url;
    s_fuzzer_folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (s_fuzzer_folder < 0) __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (chdir(fuzz_folder().c_str()) != 0) __builtin_trap();
    const bool ok = read_save_and_read_again(data, size);
    if (fchdir(s_fuzzer_folder) != 0 || !ok) __builtin_trap();
    return 0;
}
