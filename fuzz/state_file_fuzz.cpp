// Machine state images as a user hands them over in a savestate slot: the
// slot's load at a safe point either resumes the guest at the image's safe
// resume pc or refuses it and leaves the machine exactly as it was.
#include <csetjmp>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_file.h"
#include "fuzz/state_fuzz_machine.h"
#include "state/state_modules.h"

namespace {

int poll_once(void*)
{
    savestate_poll(&g_mini_cpu, 0x80012340u);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_machine_setup();
    static std::string folder;
    if (folder.empty()) {
        folder = fuzz_input_path(".d").string();
        std::filesystem::create_directories(folder);
        std::atexit([] { std::filesystem::remove_all(folder); });
        savestate_configure(folder.c_str(), kFuzzEntry, kFuzzBios);
    }
    char path[600];
    savestate_slot_path(0, 0, path, sizeof path);
    FILE* f = std::fopen(path, "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);

    fuzz_fingerprint(&g_fuzz_before);
    if (!savestate_request_load(0)) std::abort();
    const int resumed = mini_host_run_loop(poll_once, nullptr, 1);
    if (resumed) {
        if (!psx_resume_pc_safe(g_mini_cpu.pc)) __builtin_trap();
    } else {
        fuzz_fingerprint(&g_fuzz_after);
        if (!fuzz_same(g_fuzz_before, g_fuzz_after)) __builtin_trap();
        if (!state_savestate::s_load_failed) __builtin_trap();
    }
    return 0;
}
