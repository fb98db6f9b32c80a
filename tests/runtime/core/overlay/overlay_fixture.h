// Test support for the overlay area: a shard cache tree in a temporary
// folder, the test shards (overlay_shards/test_shard.c, built as MODULE
// libraries) copied into it under shard names, `.ranges` manifests written
// with the CRCs of the guest code the fixture puts in RAM, access to a loaded
// shard's globals, and a reset of every global the overlay area touches.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#include "runtime/core/timing/clock.h"
#include "runtime/core/game_host.h"
#include "runtime/core/timing/idle_skip.h"
#include "runtime/core/overlay/overlay.h"
#include "runtime/core/overlay/overlay_internal.h"
#include "runtime/core/psx_hash.h"
#include "runtime/core/diag/trace.h"
#include "tests/runtime/core/guest/interp_harness.h"

namespace overlay_test {

namespace fs = std::filesystem;
using namespace interp_asm;

constexpr uint32_t kDigest = 0x0BADC0DEu;
constexpr char kGame[] = "SKRN00001";
constexpr uint32_t kFnA = 0x800A0000u; // func_800A0000
constexpr uint32_t kFnB = 0x800A1000u; // func_800A1000
constexpr uint64_t kPairId = 0x1122334455667788ull;
constexpr uint32_t kReturn = 0x80020000u; // clean static code the functions return to
constexpr uint32_t kV0 = 2, kV1 = 3, kRa = 31;

// The guest code the shard functions were "compiled from": v0 and v1 set,
// return through r31.
inline std::vector<uint32_t> guest_fn_a() { return {addiu(kV0, 0, 0x55), jr(kRa), addiu(kV1, 0, 0x66)}; }
inline std::vector<uint32_t> guest_fn_b() { return {addiu(kV0, 0, 0x77), jr(kRa), addiu(kV1, 0, 0x88)}; }

inline void put_words(uint32_t address, const std::vector<uint32_t>& words)
{
    std::memcpy(ram + (address & 0x1FFFFFu), words.data(), words.size() * 4);
}

// The same through the bus, as the game's own stores: page generations move.
inline void store_words(uint32_t address, const std::vector<uint32_t>& words)
{
    for (size_t i = 0; i < words.size(); ++i) psx_write_word(address + uint32_t(4 * i), words[i]);
}

inline uint32_t ram_crc(uint32_t address, uint32_t length)
{
    return psx_crc32(ram + (address & 0x1FFFFFu), length);
}

// One F line and its R lines.
struct ManifestFn {
    uint32_t entry;
    uint32_t crc;
    std::vector<std::pair<uint32_t, uint32_t>> ranges; // start (as written), length
};

inline std::string manifest_text(const std::vector<ManifestFn>& fns, const uint64_t* pair = nullptr,
                                 const char* header = nullptr)
{
    std::string out;
    char line[96];
    if (header) out += std::string(header) + "\n";
    if (pair) {
        std::snprintf(line, sizeof line, "P %llx\n", static_cast<unsigned long long>(*pair));
        out += line;
    }
    for (const ManifestFn& f : fns) {
        std::snprintf(line, sizeof line, "F %08X %08X\n", f.entry, f.crc);
        out += line;
        for (const auto& r : f.ranges) {
            std::snprintf(line, sizeof line, "R %08X %x\n", r.first, r.second);
            out += line;
        }
    }
    return out;
}

inline void write_file(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A loaded shard's exported global, or null when the shard is not loaded.
template <typename T>
T* shard_global(const fs::path& shard, const char* name)
{
    void* h = dlopen(shard.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return nullptr;
    T* p = static_cast<T*>(dlsym(h, name));
    dlclose(h); // the loader still holds it
    return p;
}

// Functions A and B of the test shard, their guest code in RAM and manifest
// lines with the CRCs of that code.
inline std::vector<ManifestFn> both_functions()
{
    put_words(kFnA, guest_fn_a());
    put_words(kFnB, guest_fn_b());
    return {ManifestFn{kFnA, ram_crc(kFnA, 12), {{kFnA, 12}}}, ManifestFn{kFnB, ram_crc(kFnB, 12), {{kFnB, 12}}}};
}

class OverlayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A second set-up without a tear-down would leave the first folder behind.
        ASSERT_TRUE(root_.empty()) << "set up twice: tear the fixture down first";
        char pattern[] = "/tmp/corvalith_overlay_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        reset_all();
    }

    void TearDown() override
    {
        reset_all();
        std::error_code ec;
        fs::remove_all(root_, ec);
        root_.clear();
    }

    static void reset_all()
    {
        for (const char* v :
             {"PSX_OVERLAY_DIFF", "PSX_OVERLAY_DIFF_ADDR", "PSX_NATIVE_BLOCK", "PSX_OVERLAY_NATIVE_OFF",
              "PSX_OVERLAY_IRQ_SUPPRESS", "PSX_OVERLAY_IRQ_RATELIMIT", "PSX_OVERLAY_IRQ_BUDGET",
              "PSX_OVERLAY_IRQ_NO_CDROM", "PSX_OVERLAY_IRQ_DEFER_CDROM", "PSX_OVERLAY_IRQ_POST_PUMP",
              "PSX_OVERLAY_UNIT_DEFER", "PSX_OVERLAY_FP_LOG", "PSX_OVERLAY_CACHE_INVENTORY", "PSX_RUNTIME_PERF_DIAG",
              "PSX_IDLE_SKIP", "PSX_OVERLAY_BACKEND"}) {
            unsetenv(v);
        }
        overlay_capture_reset();
        overlay_loader_reset();
        fntrace_reset();
        interp_reset_machine();
        dirty_ram_switches_reset();
        interrupts_resync_after_restore();
        g_text_image_lo = 0x10000u;
        g_overlay_region_floor = 0x98000u;
        g_idle_skip_enabled = -1;
        g_exec_phase = 0;
        g_psx_dispatch_depth = 0;
        g_dirty_interp_active = 0;
        g_idle_note_suppress = 0;
        exception_nest_depth = 0;
        g_mini_cpu.gpr[29] = 0x801FFF00u;
        g_mini_cpu.gpr[kRa] = kReturn;
        // The caches the loader keys its answers on start from scratch.
        std::memset(s_lazy_miss_cache, 0, sizeof s_lazy_miss_cache);
    }

    // The backend tree of this runtime's cache tag.
    fs::path tree(const char* backend = "gcc") const
    {
        char tag[64];
        std::snprintf(tag, sizeof tag, "cg10_c5974900_gc%08x_f0", kDigest);
        return root_ / kGame / backend / "linux-x64" / tag;
    }

    // Copies a built test shard into dir under name and writes its manifest.
    fs::path place(const char* built, const fs::path& dir, const std::string& name, const std::string& manifest)
    {
        fs::create_directories(dir);
        const fs::path so = dir / name;
        fs::copy_file(built, so, fs::copy_options::overwrite_existing);
        std::string ranges = so.string();
        ranges.replace(ranges.size() - 3, 3, ".ranges");
        write_file(ranges, manifest);
        return so;
    }

    void init_loader() { overlay_loader_init(root_.c_str(), kGame, kDigest); }

    fs::path root_;
};

} // namespace overlay_test
