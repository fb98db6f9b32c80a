// The user's savestates: twelve slots per game, each a compressed state
// image with a 128 x 96 thumbnail beside it, saved and loaded only at a CPU
// safe point (savestate_poll, the first of the check point's polls). Slot
// files and thumbnails are replaced through a temporary file, so a failed
// save never costs the previous save of that slot. A load is refused whole,
// before anything is applied, when the image or its resume pc would not do;
// a load that succeeds resumes the guest and does not return. The user's
// load is refused while a netplay session runs. Also the entry
// points the netplay save/load barrier uses on slot files and received
// images, and the on-screen note. Hotkeys, menus and drawing the note are the
// game host's.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "runtime/core/timing/clock.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/hle_bios.h"
#include "runtime/gpu/gpu_front.h"
#include "state/state.h"
#include "state/state_links.h"
#include "state/state_modules.h"
#include "state/state_sections.h"

namespace state_osd {
char s_msg[64];
uint32_t s_expire_ms = 0;
uint8_t s_active = 0;
uint8_t s_needs_clear = 0;
uint8_t s_img_dirty = 0;
} // namespace state_osd

namespace state_savestate {
uint8_t s_configured = 0;
char s_dir[520];
uint32_t s_entry_pc = 0;
uint32_t s_bios_checksum = 0;
int32_t s_save_pending = -1;
int32_t s_load_pending = -1;
int32_t s_save_defer_slot = -1;
double s_save_defer_t0 = 0;
uint8_t* s_load_blob = nullptr;
uint64_t s_load_blob_len = 0;
uint8_t s_save_failed = 0;
uint32_t s_last_save_pc = 0;
uint8_t s_load_failed = 0;
uint8_t s_load_completed = 0;
uint8_t s_status_pending = 0;
int32_t s_status_last_ok = 0;
uint8_t s_status_last_load = 0;
int32_t s_status_last_slot = -1;
uint32_t s_status_generation = 0;
} // namespace state_savestate

using namespace state_savestate;

namespace {

constexpr int kPathBytes = 600;
constexpr uint64_t kErrBytes = 256;

// The on-screen texts, with slot + 1.
constexpr char kMsgSaveFailed[] = "Save failed slot %d";
constexpr char kMsgLoadFailed[] = "Load failed slot %d";

bool slot_in_range(int slot) { return slot >= 0 && slot < kSavestateSlots; }

void finish_status(int ok)
{
    ++s_status_generation;
    s_status_pending = 0;
    s_status_last_ok = ok;
}

void note(const char* format, int slot)
{
    char text[64];
    std::snprintf(text, sizeof text, format, slot + 1);
    host_osd_push(text, kOsdNoteMs);
}

// The note with the system's reason after the slot ("Save failed slot 5:
// No space left on device"). A writer's reason names the path first; only
// its last part fits the screen.
void note_failure(const char* format, int slot, const char* why)
{
    char text[64];
    const char* tail = std::strrchr(why, ':');
    const char* reason = tail && tail[1] == ' ' ? tail + 2 : why;
    const int n = std::snprintf(text, sizeof text, format, slot + 1);
    if (reason[0] && n > 0 && size_t(n) < sizeof text)
        std::snprintf(text + n, sizeof text - size_t(n), ": %s", reason);
    host_osd_push(text, kOsdNoteMs);
}

// Writes the slot's image through the file writer, keeping its reason.
int save_slot_image(const CPUState* cpu, const char* path, char* err, uint64_t err_len)
{
    BootStateWriter w{nullptr, nullptr, 0, 0, 0};
    int ok = boot_state_save_to(&w, cpu, s_bios_checksum, s_entry_pc);
    if (!ok) {
        std::snprintf(err, err_len, "out of memory");
    } else {
        ok = g_state_services.replace_file(path, w.buf, w.len, err, err_len);
        if (!ok && !err[0]) std::snprintf(err, err_len, "could not write");
    }
    std::free(w.buf);
    return ok;
}

void drop_staged_blob(void)
{
    std::free(s_load_blob);
    s_load_blob = nullptr;
    s_load_blob_len = 0;
}

// The first safe pc among the candidates the check point left behind.
uint32_t save_resume_pc(const CPUState* cpu, uint32_t hint)
{
    if (psx_resume_pc_safe(hint)) return hint;
    if (hint == 0) return 0;
    const uint32_t candidates[] = {cpu->pc, s_compiled_interrupt_resume_pc, s_last_interrupt_check_pc,
                                   g_last_good_bb_pc, cpu->gpr[31]};
    for (uint32_t pc : candidates) {
        if (psx_resume_pc_safe(pc)) return pc;
    }
    return 0;
}

// Returns 1 when the save finished (well or not), 0 while it waits for a
// safe pc.
int poll_save(CPUState* cpu, uint32_t hint)
{
    const int slot = s_save_pending;
    const uint32_t pc = save_resume_pc(cpu, hint);
    if (pc == 0) {
        const double now = g_state_services.mono_ms();
        if (slot != s_save_defer_slot) {
            s_save_defer_slot = slot;
            s_save_defer_t0 = now;
            std::fprintf(stderr, "savestate: deferring slot %d \xe2\x80\x94 no safe resume PC (hint=0x%08X)\n", slot,
                         hint);
        }
        if (now - s_save_defer_t0 < double(kSavestateSaveDeferMs)) return 0;
        s_save_pending = -1;
        s_save_defer_slot = -1;
        s_last_save_pc = 0;
        s_save_failed = 1;
        finish_status(0);
        std::fprintf(stderr, "savestate: SAVE FAILED slot %d \xe2\x80\x94 no safe resume PC (hint=0x%08X)\n", slot,
                     hint);
        note(kMsgSaveFailed, slot);
        return 1;
    }
    s_save_pending = -1;
    s_save_defer_slot = -1;
    if (!slot_in_range(slot) || !s_configured) {
        s_last_save_pc = 0;
        s_save_failed = 1;
        finish_status(0);
        psx_frontend_on_savestate_notify(0, slot, 0);
        return 1;
    }
    char path[kPathBytes];
    savestate_slot_path(slot, 0, path, sizeof path);
    CPUState copy;
    std::memcpy(&copy, cpu, sizeof copy);
    copy.pc = pc;
    ensure_dir(s_dir);
    char err[kErrBytes] = "";
    const int ok = save_slot_image(&copy, path, err, sizeof err);
    if (ok) {
        s_last_save_pc = pc;
        s_save_failed = 0;
        savestate_capture_thumb(slot);
    } else {
        s_last_save_pc = 0;
        s_save_failed = 1;
    }
    finish_status(ok);
    std::fprintf(stderr, "savestate: %s slot %d @ pc=0x%08X -> %s%s%s\n", ok ? "SAVED" : "SAVE FAILED", slot, pc, path,
                 ok ? "" : ": ", ok ? "" : err);
    psx_frontend_on_savestate_notify(0, slot, ok);
    // The frontend's note says only that the save failed; the user, who
    // looks at the screen and not at the log, also needs to know why.
    if (!ok) note_failure(kMsgSaveFailed, slot, err);
    return 1;
}

// Why an image would not load, in the user's words: the header's first
// reason by what the user can do about it, else the image is damaged.
const char* refusal_words(const void* image, uint64_t len)
{
    char why[kErrBytes];
    if (boot_state_check_buffer(image, len, s_bios_checksum, s_entry_pc, why, sizeof why)) return "damaged state";
    if (std::strncmp(why, "magic=", 6) == 0 || std::strncmp(why, "missing_or_truncated", 20) == 0 ||
        std::strncmp(why, "too_large", 9) == 0)
        return "damaged state";
    if (std::strstr(why, "entry=")) return "another game's state";
    if (std::strstr(why, "version=") || std::strstr(why, "codegen_hash=") || std::strstr(why, "abi_tag=") ||
        std::strstr(why, "codegen_ver="))
        return "made by another build";
    return "made with another BIOS";
}

void poll_load(CPUState* cpu)
{
    const int slot = s_load_pending;
    s_load_pending = -1;
    const double t0 = g_state_services.mono_ms();
    const bool blob = s_load_blob && s_load_blob_len;
    const char* suffix = blob ? " [blob]" : "";
    uint32_t pc = 0;
    int result = kBootStateRefused;
    const char* words = "damaged state";
    if (blob) {
        result = boot_state_load_buffer_at(s_load_blob, s_load_blob_len, s_bios_checksum, s_entry_pc, cpu,
                                           psx_resume_pc_safe, &pc);
        if (result == kBootStateRefused) {
            std::fprintf(stderr, "savestate: LOAD FAILED blob (%zu bytes, entry=%08X)\n", size_t(s_load_blob_len),
                         s_entry_pc);
            words = refusal_words(s_load_blob, s_load_blob_len);
        }
        drop_staged_blob();
    } else if (slot_in_range(slot) && s_configured) {
        char path[kPathBytes];
        savestate_slot_path(slot, 0, path, sizeof path);
        void* image = nullptr;
        uint64_t len = 0;
        struct stat st;
        if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) words = "empty slot";
        if (boot_state_read_file(path, &image, &len)) {
            result = boot_state_load_buffer_at(image, len, s_bios_checksum, s_entry_pc, cpu, psx_resume_pc_safe, &pc);
            if (result == kBootStateRefused) words = refusal_words(image, len);
        }
        std::free(image);
        if (result == kBootStateRefused) std::fprintf(stderr, "savestate: LOAD FAILED slot %d %s\n", slot, path);
    } else {
        std::fprintf(stderr, "savestate: LOAD FAILED slot %d (no path)\n", slot);
    }
    // An image that would resume at an exception vector or nowhere is refused
    // before anything of it is applied: the game goes on as it was.
    if (result == kBootStatePcRefused)
        std::fprintf(stderr, "savestate: LOAD FAILED slot %d \xe2\x80\x94 resume pc=0x%08X (null/undispatchable)%s\n",
                     slot, pc, suffix);
    if (result != kBootStateLoaded) {
        s_load_failed = 1;
        note_failure(kMsgLoadFailed, slot, words);
        finish_status(0);
        return;
    }
    const double t_loaded = g_state_services.mono_ms();
    psx_cycles_resync_after_restore(cpu);
    interrupts_resync_after_restore();
    cdrom_accelerate_after_savestate();
    s_load_completed = 1;
    finish_status(1);
    psx_frontend_on_savestate_loaded();
    const double t_front = g_state_services.mono_ms();
    std::fprintf(stderr,
                 "savestate: LOADED slot %d -> resuming pc=0x%08X (boot=%.1f frontend=%.1f poll_total=%.1f ms)%s\n",
                 slot, pc, t_loaded - t0, t_front - t_loaded, t_front - t0, suffix);
    psx_frontend_on_savestate_notify(1, slot, 1);
    psx_scheduler_resume_at(pc);
}

// A thumbnail file: header, then 128 x 96 pixels 0xFFRRGGBB from the top.
void put_u32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

} // namespace

void savestate_reset(void)
{
    drop_staged_blob();
    s_configured = 0;
    s_dir[0] = '\0';
    s_entry_pc = s_bios_checksum = 0;
    s_save_pending = s_load_pending = s_save_defer_slot = -1;
    s_save_defer_t0 = 0;
    s_save_failed = s_load_failed = s_load_completed = 0;
    s_last_save_pc = 0;
    s_status_pending = 0;
    s_status_last_ok = 0;
    s_status_last_load = 0;
    s_status_last_slot = -1;
    s_status_generation = 0;
    state_osd::s_msg[0] = '\0';
    state_osd::s_expire_ms = 0;
    state_osd::s_active = state_osd::s_needs_clear = state_osd::s_img_dirty = 0;
}

extern "C" {

void savestate_slot_path(int slot, int kind, char* out, uint64_t out_len)
{
    if (!out || out_len == 0) return;
    std::snprintf(out, out_len, "%s%sstate_%08X_slot%02d.%s", s_dir, s_dir[0] ? "/" : "", s_entry_pc, slot,
                  kind ? "thumb" : "pst");
}

int savestate_configure(const char* dir, uint32_t entry_pc, uint32_t bios_checksum)
{
    if (!dir || std::strlen(dir) >= sizeof s_dir) return 0;
    std::snprintf(s_dir, sizeof s_dir, "%s", dir);
    s_entry_pc = entry_pc;
    s_bios_checksum = bios_checksum;
    s_configured = 1;
    return 1;
}

int savestate_request_save(int slot)
{
    s_save_failed = 0;
    s_last_save_pc = 0;
    s_save_defer_slot = -1;
    s_save_pending = slot;
    s_status_pending = 1;
    s_status_last_load = 0;
    s_status_last_slot = slot;
    return 1;
}

// The user's load. While a netplay session runs only the session's own load
// (the barrier, through the protocol entry) keeps the players in step.
int savestate_request_load(int slot)
{
    if (psx_netplay_session_live()) {
        std::fprintf(stderr,
                     "savestate: load slot %d refused \xe2\x80\x94 a netplay session is running; the session's own "
                     "load keeps the players in step\n",
                     slot);
        if (slot_in_range(slot)) note_failure(kMsgLoadFailed, slot, "not during netplay");
        return 0;
    }
    return savestate_request_load_protocol(slot);
}

void savestate_poll(CPUState* cpu, uint32_t pc_hint)
{
    if (!cpu || (s_save_pending < 0 && s_load_pending < 0)) return;
    if (s_save_pending >= 0 && !poll_save(cpu, pc_hint)) return;
    if (s_load_pending >= 0) poll_load(cpu);
}

int savestate_slot_exists(int slot)
{
    if (!s_configured || !slot_in_range(slot)) return 0;
    char path[kPathBytes];
    savestate_slot_path(slot, 0, path, sizeof path);
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

int savestate_read_slot(int slot, void** out, uint64_t* out_len)
{
    if (!out || !out_len) return 0;
    *out = nullptr;
    *out_len = 0;
    if (!slot_in_range(slot) || !s_configured) return 0;
    char path[kPathBytes];
    savestate_slot_path(slot, 0, path, sizeof path);
    int64_t size = -1;
    return state_read_file(path, 1, kSavestateSlotMaxBytes, out, out_len, &size) == StateFileRead::ok;
}

int savestate_slot_compatible(int slot, char* why, uint64_t why_len)
{
    const bool has_why = why && why_len > 0;
    if (has_why) why[0] = '\0';
    if (!s_configured) {
        if (has_why) std::snprintf(why, why_len, "not_configured");
        return 0;
    }
    void* image = nullptr;
    uint64_t len = 0;
    if (!savestate_read_slot(slot, &image, &len)) {
        if (has_why) std::snprintf(why, why_len, "missing");
        return 0;
    }
    const int ok = boot_state_check_buffer(image, len, s_bios_checksum, s_entry_pc, why, why_len);
    std::free(image);
    return ok;
}

int savestate_write_slot(int slot, const void* data, uint64_t len)
{
    if (!data || len == 0) return 0;
    if (!s_configured || !slot_in_range(slot)) {
        std::fprintf(stderr, "savestate: write_slot=%d failed (not configured / bad slot) dir='%s' configured=%d\n",
                     slot, s_dir, int(s_configured));
        return 0;
    }
    ensure_dir(s_dir);
    char path[kPathBytes];
    savestate_slot_path(slot, 0, path, sizeof path);
    char err[kErrBytes];
    if (!g_state_services.replace_file(path, data, len, err, sizeof err)) {
        std::fprintf(stderr, "savestate: write_slot('%s') failed: %s\n", path, err);
        return 0;
    }
    return 1;
}

int savestate_request_load_protocol(int slot)
{
    drop_staged_blob();
    if (!s_configured) {
        std::fprintf(stderr, "savestate: not configured\n");
        return 0;
    }
    if (!slot_in_range(slot)) return 0;
    if (!psx_hle_scheduler_enabled()) {
        std::fprintf(stderr, "savestate: load requires the HLE scheduler (default); PSX_HLE_SCHEDULER=0 run cannot "
                             "load states.\n");
        return 0;
    }
    s_load_failed = 0;
    s_load_completed = 0;
    s_load_pending = slot;
    s_status_pending = 1;
    s_status_last_load = 1;
    s_status_last_slot = slot;
    return 1;
}

int savestate_request_load_blob_protocol(const void* data, uint64_t len)
{
    if (!s_configured) {
        std::fprintf(stderr, "savestate: load_blob \xe2\x80\x94 not configured\n");
        return 0;
    }
    if (!data || len < 1 || len > kBootStateMaxBytes) return 0;
    if (!psx_hle_scheduler_enabled()) {
        std::fprintf(stderr, "savestate: load_blob requires the HLE scheduler\n");
        return 0;
    }
    auto* copy = static_cast<uint8_t*>(std::malloc(size_t(len)));
    if (!copy) {
        std::fprintf(stderr, "savestate: load_blob malloc(%zu) failed\n", size_t(len));
        return 0;
    }
    std::memcpy(copy, data, size_t(len));
    drop_staged_blob();
    s_load_blob = copy;
    s_load_blob_len = len;
    s_load_failed = 0;
    s_load_completed = 0;
    s_load_pending = 0;
    return 1;
}

// A failed write leaves no thumbnail at all: an older one would show the
// picture of another save.
void savestate_capture_thumb(int slot)
{
    if (!s_configured) return;
    auto* file = static_cast<uint8_t*>(std::malloc(kThumbFileBytes));
    if (!file) return;
    put_u32(file, uint32_t(kThumbMagic));
    put_u32(file + 4, kThumbWidth);
    put_u32(file + 8, kThumbHeight);
    GPUDisplayInfo info{};
    gpu_get_display_info(&info);
    uint8_t* px = file + 12;
    for (uint32_t j = 0; j < uint32_t(kThumbHeight); ++j) {
        const int y = int(uint32_t(info.height) * j / uint32_t(kThumbHeight));
        uint32_t acc = 0;
        for (int i = 0; i < kThumbWidth; ++i, acc += uint32_t(info.width), px += 4) {
            uint32_t argb = 0xFF000000u;
            if (!info.disabled) {
                uint8_t r = 0, g = 0, b = 0;
                gpu_display_pixel_rgb(&info, int(acc >> 7), y, &r, &g, &b);
                argb |= uint32_t(r) << 16 | uint32_t(g) << 8 | b;
            }
            put_u32(px, argb);
        }
    }
    char path[kPathBytes];
    savestate_slot_path(slot, 1, path, sizeof path);
    if (!g_state_services.replace_file(path, file, kThumbFileBytes, nullptr, 0)) std::remove(path);
    std::free(file);
}

void ensure_dir(const char* path)
{
    if (!path || !path[0]) return;
    char buf[512];
    std::snprintf(buf, sizeof buf, "%s", path);
    size_t n = std::strlen(buf);
    while (n > 1 && (buf[n - 1] == '/' || buf[n - 1] == '\\')) buf[--n] = '\0';
    for (size_t i = 1; i < n; ++i) {
        if (buf[i] != '/' && buf[i] != '\\') continue;
        buf[i] = '\0';
        ::mkdir(buf, 0755);
        buf[i] = '/';
    }
    ::mkdir(buf, 0755);
}

void host_osd_push(const char* text, int ms)
{
    if (!text || !text[0]) return;
    std::snprintf(state_osd::s_msg, sizeof state_osd::s_msg, "%s", text);
    const uint32_t now = uint32_t(uint64_t(g_state_services.mono_ms()));
    state_osd::s_expire_ms = now + uint32_t(ms < 1 ? kOsdNoteMs : ms);
    state_osd::s_active = 1;
    state_osd::s_needs_clear = 0;
    state_osd::s_img_dirty = 0;
}

} // extern "C"
