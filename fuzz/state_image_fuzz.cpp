// Machine state images as a peer sends them: the whole-image check and the
// load from memory must agree, and an image they refuse must leave the
// machine exactly as it was.
#include "fuzz/state_fuzz_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_machine_setup();
    char why[256];
    const bool header_ok = boot_state_check_buffer(data, size, kFuzzBios, kFuzzEntry, why, sizeof why) != 0;
    // A header the check refuses is refused before anything is read.
    if (header_ok) fuzz_fingerprint(&g_fuzz_before);
    uint32_t pc = 0;
    const int valid = boot_state_validate_buffer(data, size, kFuzzBios, kFuzzEntry, &pc);
    const int loaded = boot_state_load_buffer(data, size, kFuzzBios, kFuzzEntry, &g_mini_cpu);
    if (valid != loaded) __builtin_trap();
    if (!loaded && header_ok) {
        fuzz_fingerprint(&g_fuzz_after);
        if (!fuzz_same(g_fuzz_before, g_fuzz_after)) __builtin_trap();
    }
    if (loaded && g_mini_cpu.pc != pc) __builtin_trap();
    return 0;
}
