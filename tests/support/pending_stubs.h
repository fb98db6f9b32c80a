// Controls of the test doubles (the probes beside pending_stubs.cpp): what
// they answer and a log of the calls they receive, so tests can prove
// ordering (every device is caught up before a register access, the service
// order) without the real devices; stub_note lets a test's own hook on a real
// device join that log. Test-only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct StubCall {
    std::string what;        // entry point name
    uint32_t arg0;           // address, cycles or mask
    uint32_t arg1;           // value written, when any
    uint64_t clock;          // psx_cycle_count at the call
    uint32_t since_vblank;   // cycles_since_vblank at the call
    uint16_t timer0;         // root counter 0 at the call
    uint32_t sio_seq;        // the serial port's progress count at the call
};

// A sector the CD-ROM drive handed to the mod runtime's disc patches.
struct StubDiscPatch {
    uint32_t lba;
    int raw;
    uint32_t size;
    bool operator==(const StubDiscPatch&) const = default;
};

struct StubControls {
    bool log_enabled = true;
    std::vector<StubCall> calls;
    // Answers of the stand-in devices.
    uint32_t read_value = 0;                   // every stand-in register read
    uint32_t cdrom_to_irq = 0xFFFFFFFFu;
    // The mod runtime's option values, keyed "package/feature/option".
    std::map<std::string, std::string> mod_options;
    // State and rollback facts.
    int netplay_live = 0;
    int netplay_rollback = 0;
    int netplay_pumps = 0; // counted even while logging is off
    uint32_t netplay_sim_tick = 0;
    // The bytes the last overlay capture after a DMA transfer was handed.
    std::vector<uint8_t> captured;
    // Sectors passed through the mod runtime's disc patches, and an optional
    // patch a test applies to them.
    std::vector<StubDiscPatch> disc_patches;
    std::function<void(uint32_t lba, int raw, uint8_t* buffer, uint32_t size)> disc_patch;
};

extern StubControls g_stub;

// Clears the log and restores every answer to its default.
void stub_reset();
// Names of the logged calls, in order, optionally only those in `only`.
std::vector<std::string> stub_call_names(const std::vector<std::string>& only = {});
int stub_count(const std::string& what);
// Appends an entry to the same log from a hook a test installs on a real
// device (the presenter the GPU's vblank tick calls, say), so that the real
// device's steps can be ordered against the stand-ins' calls.
void stub_note(const char* what, uint32_t arg0 = 0, uint32_t arg1 = 0);
