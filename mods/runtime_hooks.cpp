// The active plan at run time: its guest-memory writes (through the guest
// store path, with the code caches told what changed) after a boot or a
// state load, its disc writes and overlays on every sector the drive reads,
// its plugins' calls, and the two queries plugins read their settings with.
// Every hook does nothing until a commit installed an ok plan, and a guard
// that fails never stops the game: the bytes stay as they were. This file is
// linked whole into every program with the mod runtime, since the machine
// calls these hooks by name and finds nothing else to call.
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "mods/mod_runtime.h"
#include "mods/plugin_registry.h"
#include "mods/runtime_messages.h"
#include "mods/runtime_state.h"
#include "runtime/core/bus.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/core/interp/dirty_ram.h"

// The game host's on-screen note, when the program has one.
extern "C" void host_osd_push(const char* text, int ms) __attribute__((weak));

namespace CorvalithV4 {

namespace {

constexpr uint32_t kRamMask = 0x1FFFFFFFu;
constexpr uint32_t kRamLast = kPsxRamSize - 1;
constexpr uint32_t kMaxKernelBodies = 4096;

// Tells the code caches that [address, address + length) of RAM changed.
void mark_written(uint32_t address, uint64_t length)
{
    const uint32_t a = address & kRamMask;
    if (a > kRamLast || length == 0) return;
    const uint64_t end = uint64_t(a) + length; // one past the last byte
    if (kbless_enabled > 0 && psx_bios_kernel_body_count >= 1 && psx_bios_kernel_body_count <= kMaxKernelBodies) {
        const uint64_t capped_end = std::min<uint64_t>(end, 0xFFFFFFFFu);
        const uint64_t kb_end = uint64_t(s_kb_lo) + s_kb_span;
        if (a < kb_end && capped_end > s_kb_lo) {
            for (uint32_t j = 0; j < psx_bios_kernel_body_count; ++j) {
                if (!kbless_state[j]) continue;
                kbless_state[j] = 0;
                ++kbless_invalidations;
            }
        }
    }
    const uint32_t first = a >> 12;
    const uint32_t last = end - 1 > 0xFFFFFFFFu ? kPsxRamPages - 1
                                                : static_cast<uint32_t>(std::min<uint64_t>(end - 1, kRamLast) >> 12);
    for (uint32_t page = first; page <= last; ++page) dirty_ram_bitmap[page >> 5] |= 1u << (page & 31);
    ++g_dirty_ram_code_gen;
}

bool plan_in_force(const RuntimeMods& mods)
{
    return mods.initialized && mods.active.ok;
}

// The byte each main_exe write leaves at each address it stores to, the
// plan's later writes winning.
std::unordered_map<uint32_t, uint8_t> final_bytes(const ModResolution& plan)
{
    std::unordered_map<uint32_t, uint8_t> bytes;
    for (const ModResolution::Write& write : plan.writes) {
        if (write.target != ModPatchTarget::main_exe) continue;
        const uint32_t base = static_cast<uint32_t>(write.address);
        if (write.fields.empty()) {
            for (size_t i = 0; i < write.replacement.size(); ++i) bytes[base + uint32_t(i)] = write.replacement[i];
            continue;
        }
        for (const ModResolution::Write::Field& field : write.fields) {
            for (size_t i = 0; i < field.bytes.size(); ++i)
                bytes[base + uint32_t(field.offset + i)] = field.bytes[i];
        }
    }
    return bytes;
}

// The first guarded RAM byte that holds neither the expected byte nor the
// plan's own; false when every one passes.
bool find_guard_failure(const ModResolution& plan, uint32_t& failed_at)
{
    const std::unordered_map<uint32_t, uint8_t> finals = final_bytes(plan);
    for (const ModResolution::Write& write : plan.writes) {
        if (write.target != ModPatchTarget::main_exe) continue;
        for (size_t i = 0; i < write.expected.size(); ++i) {
            const uint32_t address = static_cast<uint32_t>(write.address) + uint32_t(i);
            const uint8_t value = psx_read_byte(address);
            if (value == write.expected[i]) continue;
            const auto final_byte = finals.find(address);
            if (final_byte != finals.end() && final_byte->second == value) continue;
            failed_at = address;
            return true;
        }
    }
    return false;
}

// Writes every main_exe write of the plan in plan order; how many there were.
size_t write_main_plan(const ModResolution& plan)
{
    size_t written = 0;
    for (const ModResolution::Write& write : plan.writes) {
        if (write.target != ModPatchTarget::main_exe) continue;
        apply_main_write(write);
        ++written;
    }
    return written;
}

// The player looks at the game, not at the log: a plan that does not take
// is said on screen too (when the game host shows notes).
void tell_player(const char* note)
{
    if (host_osd_push) host_osd_push(note, 0); // 0: the note's usual time
}

// Whether RAM may take the active plan: it holds the plan already, or each
// guarded byte holds the expected byte or the plan's own. A refusal is
// printed with rejected_line.
bool ram_accepts_plan(const RuntimeMods& mods, const char* rejected_line)
{
    if (!mods.main_plan_applied) {
        uint32_t failed_at = 0;
        if (find_guard_failure(mods.active, failed_at)) {
            std::fprintf(stderr, rejected_line, mods.active.fingerprint.c_str(), failed_at);
            tell_player(kNoteModsNotApplied);
            return false;
        }
    }
    return true;
}

// One pass of the sector hook over a buffer of one kind (raw or user
// sectors). False when a guard failed: patching is then off for the run.
bool patch_pass(RuntimeMods& mods, bool raw, uint32_t lba, uint8_t* buffer, uint32_t size)
{
    const SectorIndex& write_index = raw ? mods.raw_write_index : mods.user_write_index;
    const SectorIndex& overlay_index = raw ? mods.raw_overlay_index : mods.user_overlay_index;
    const auto writes = write_index.find(lba);
    const auto overlays = overlay_index.find(lba);
    const bool has_writes = writes != write_index.end();
    const bool has_overlays = overlays != overlay_index.end();
    if (!has_writes && !has_overlays) return true;

    const ModPatchTarget kind = raw ? ModPatchTarget::disc_raw : ModPatchTarget::disc_user;
    const uint64_t pos = uint64_t(lba) * size;
    const uint64_t end = pos + size;
    const ModResolution& plan = mods.active;
    const auto inside = [&](const ModResolution::Write& write) {
        return write.target == kind && write.address >= pos && write.address + write.expected.size() <= end;
    };
    if (has_writes) {
        // Every guard of the sector is checked before anything is written, so
        // a refused sector reaches the game exactly as it was read.
        for (size_t index : writes->second) {
            const ModResolution::Write& write = plan.writes[index];
            if (!inside(write)) continue;
            const size_t at = static_cast<size_t>(write.address - pos);
            if (std::memcmp(buffer + at, write.expected.data(), write.expected.size()) != 0) {
                std::fprintf(stderr, kLineDiscRejected, plan.fingerprint.c_str(), lba, at);
                tell_player(kNoteDiscModsOff);
                mods.disc_patching_disabled = true;
                return false;
            }
        }
        for (size_t index : writes->second) {
            const ModResolution::Write& write = plan.writes[index];
            if (!inside(write)) continue;
            const size_t at = static_cast<size_t>(write.address - pos);
            if (write.fields.empty()) {
                std::memcpy(buffer + at, write.replacement.data(), write.replacement.size());
                continue;
            }
            for (const ModResolution::Write::Field& field : write.fields)
                std::memcpy(buffer + at + field.offset, field.bytes.data(), field.bytes.size());
        }
    }
    if (has_overlays) {
        // Overlays carry no guard here: their stock bytes were checked at commit.
        for (size_t index : overlays->second) {
            const ModResolution::Overlay& overlay = plan.overlays[index];
            const uint64_t first = std::max(overlay.offset, pos);
            const uint64_t last = std::min(overlay.offset + overlay.payload.size(), end);
            if (first >= last) continue;
            std::memcpy(buffer + (first - pos), overlay.payload.data() + (first - overlay.offset), last - first);
        }
    }
    return true;
}

void call_plugins(void (*invoke)(const std::string&))
{
    RuntimeMods& mods = runtime_mods();
    if (!plan_in_force(mods)) return;
    for (const ModResolution::Plugin& plugin : mods.active.plugins) {
        mods.current_plugin = &plugin;
        invoke(plugin.id);
        mods.current_plugin = nullptr;
    }
}

// Copies text with its NUL when it is not empty and fits; the buffer holds
// the empty text otherwise.
int copy_query_result(const std::string& text, char* buffer, int size)
{
    if (text.empty() || text.size() + 1 > static_cast<size_t>(size)) return 0;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 1;
}

} // namespace

void apply_main_write(const ModResolution::Write& write)
{
    const uint32_t base = static_cast<uint32_t>(write.address);
    if (write.fields.empty()) {
        for (size_t i = 0; i < write.replacement.size(); ++i) psx_write_byte(base + uint32_t(i), write.replacement[i]);
        mark_written(base, write.replacement.size());
        return;
    }
    for (const ModResolution::Write::Field& field : write.fields) {
        const uint32_t at = base + static_cast<uint32_t>(field.offset);
        for (size_t i = 0; i < field.bytes.size(); ++i) psx_write_byte(at + uint32_t(i), field.bytes[i]);
        mark_written(at, field.bytes.size());
    }
}

} // namespace CorvalithV4

using namespace CorvalithV4;

extern "C" {

void mod_runtime_on_savestate_loaded(void)
{
    RuntimeMods& mods = runtime_mods();
    if (!plan_in_force(mods)) return;
    if (!ram_accepts_plan(mods, kLineRestoreRejected)) return;
    const size_t written = write_main_plan(mods.active);
    mods.main_plan_applied = true;
    if (written) {
        std::printf(kLineRestoreReapplied, mods.active.fingerprint.c_str());
        std::fflush(stdout);
    }
}

void mod_runtime_on_game_boot(void)
{
    RuntimeMods& mods = runtime_mods();
    if (!plan_in_force(mods)) return;
    // Disc writes carry guards of their own, so a refused executable does not
    // keep them off.
    mods.disc_plan_armed = true;
    mods.main_plan_applied = false;
    if (!ram_accepts_plan(mods, kLineBootRejected)) return;
    write_main_plan(mods.active);
    mods.main_plan_applied = true;
}

void mod_runtime_patch_disc_sector(uint32_t lba, int raw, uint8_t* buffer, uint32_t size)
{
    RuntimeMods& mods = runtime_mods();
    if (!mods.initialized || !mods.disc_plan_armed || mods.disc_patching_disabled || size == 0 || !buffer) return;
    // A raw Mode 2 Form 1 sector carries a user sector at byte 24, and a
    // Mode 1 sector (an ISO made into a CHD) at byte 16, where the drive
    // takes the game's user data from: the disc_user writes and overlays of
    // the same LBA apply there too.
    size_t user_at = 0;
    if (raw && size >= kForm1UserOffset + kUserSectorBytes && buffer[15] == 2 && (buffer[18] & 0x20) == 0)
        user_at = kForm1UserOffset;
    if (raw && size >= kMode1UserOffset + kUserSectorBytes && buffer[15] == 1) user_at = kMode1UserOffset;
    const bool user_pass = user_at != 0;
    if (!patch_pass(mods, raw != 0, lba, buffer, size)) return;
    if (user_pass) patch_pass(mods, false, lba, buffer + user_at, kUserSectorBytes);
}

void mod_runtime_activate_plugins(void)
{
    call_plugins(mod_invoke_activation_plugin);
}

void mod_runtime_on_vblank(void)
{
    call_plugins(mod_invoke_vblank_plugin);
}

int psx_mod_option_value(const char* package_id, const char* feature_id, const char* option_id, char* buffer,
                         int size)
{
    if (buffer && size > 0) buffer[0] = '\0';
    const RuntimeMods& mods = runtime_mods();
    if (!package_id || !feature_id || !option_id || !buffer || size <= 0 || !plan_in_force(mods)) return 0;
    return copy_query_result(mods.manager.feature_option_value(package_id, feature_id, option_id), buffer, size);
}

int psx_mod_current_resource_path(const char* resource_id, char* buffer, int size)
{
    if (buffer && size > 0) buffer[0] = '\0';
    const RuntimeMods& mods = runtime_mods();
    if (!resource_id || !*resource_id || !buffer || size <= 0 || !mods.current_plugin || !plan_in_force(mods)) {
        return 0;
    }
    const ModResolution::Plugin& plugin = *mods.current_plugin;
    for (const ModResolution::Resource& resource : mods.active.resources) {
        if (resource.package == plugin.package && resource.feature == plugin.feature && resource.id == resource_id) {
            return copy_query_result(resource.path, buffer, size);
        }
    }
    return 0;
}

} // extern "C"
