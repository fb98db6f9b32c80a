// Shared fixture of the state tests: a machine reset through the mini game
// host (the real execution core, GPU, DMA, MDEC, SPU, CD-ROM drive and
// serial port, stand-ins for the parts not built yet), the state modules
// back at their initial values, a temporary folder for slot files, and
// helpers to fill the machine with a recognisable pattern, take its image,
// take an image apart into sections and put one together again.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/core/bus.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/hle_bios.h"
#include "runtime/core/timing/irq.h"
#include "runtime/core/interp/dirty_ram.h"
#include "runtime/core/game_host.h"
#include "runtime/core/machine_links.h"
#include "runtime/core/timing/timers.h"
#include "runtime/core/timing/timing.h"
#include "runtime/gpu/gpu.h"
#include "runtime/devices/devices.h"
#include "runtime/gpu/gpu_front.h"
#include "state/state.h"
#include "state/state_links.h"
#include "state/state_modules.h"
#include "state/state_sections.h"
#include "tests/support/mini_host.h"
#include "tests/support/pending_stubs.h"
#include "tests/support/sio_record.h"

namespace state_test {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBios = 0x1234ABCDu;
constexpr uint32_t kEntry = 0x80010000u;
constexpr uint32_t kResumePc = 0x80012340u; // in RAM above the first page: safe and good

inline uint32_t rd32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline void wr32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint64_t rd64(const uint8_t* p) { return uint64_t(rd32(p)) | uint64_t(rd32(p + 4)) << 32; }

// One section of an image as stored.
struct Section {
    uint32_t id;
    uint32_t flags;
    Bytes payload;
};

struct Image {
    uint32_t header[9];
    std::vector<Section> sections;
};

inline Image split(const Bytes& b)
{
    Image img{};
    for (int i = 0; i < 9; ++i) img.header[i] = rd32(b.data() + 4 * i);
    size_t off = 36;
    for (uint32_t i = 0; i < img.header[7] && off + 16 <= b.size(); ++i) {
        Section s{rd32(&b[off]), rd32(&b[off + 4]), {}};
        const uint64_t n = rd64(&b[off + 8]);
        s.payload.assign(b.begin() + long(off + 16), b.begin() + long(off + 16 + n));
        img.sections.push_back(std::move(s));
        off += 16 + n;
    }
    return img;
}

// Puts an image together; the header's section count is left as given.
inline Bytes join(const Image& img)
{
    Bytes b(36);
    for (int i = 0; i < 9; ++i) wr32(&b[4 * i], img.header[i]);
    for (const Section& s : img.sections) {
        uint8_t h[16];
        wr32(h, s.id);
        wr32(h + 4, s.flags);
        const uint64_t n = s.payload.size();
        wr32(h + 8, uint32_t(n));
        wr32(h + 12, uint32_t(n >> 32));
        b.insert(b.end(), h, h + 16);
        b.insert(b.end(), s.payload.begin(), s.payload.end());
    }
    return b;
}

inline Section* find(Image& img, uint32_t id)
{
    for (Section& s : img.sections) {
        if (s.id == id) return &s;
    }
    return nullptr;
}

// Where two images first differ, by section, or "" when they are equal.
inline std::string first_difference(const Bytes& a, const Bytes& b)
{
    if (a == b) return "";
    const Image x = split(a), y = split(b);
    for (size_t i = 0; i < x.sections.size() && i < y.sections.size(); ++i) {
        const Section &s = x.sections[i], &t = y.sections[i];
        if (s.id != t.id || s.flags != t.flags || s.payload.size() != t.payload.size())
            return "section #" + std::to_string(i) + " header (id " + std::to_string(s.id) + ")";
        for (size_t k = 0; k < s.payload.size(); ++k) {
            if (s.payload[k] != t.payload[k])
                return "section " + std::to_string(s.id) + " byte " + std::to_string(k);
        }
    }
    return "header or section count";
}

inline Bytes memory_image(const CPUState& cpu = g_mini_cpu)
{
    void* buf = nullptr;
    uint64_t len = 0;
    EXPECT_EQ(boot_state_save_buffer_raw(&cpu, kBios, kEntry, &buf, &len), 1);
    Bytes out(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
    std::free(buf);
    return out;
}

// A file image, made in memory.
inline Bytes file_image(const CPUState& cpu = g_mini_cpu)
{
    BootStateWriter w{nullptr, nullptr, 0, 0, 0};
    EXPECT_EQ(boot_state_save_to(&w, &cpu, kBios, kEntry), 1);
    Bytes out(w.buf, w.buf + w.len);
    std::free(w.buf);
    return out;
}

// Everything a load could touch: the machine image plus the whole CPU record.
struct Fingerprint {
    Bytes image;
    Bytes cpu;
    bool operator==(const Fingerprint&) const = default;
};
inline Fingerprint fingerprint()
{
    const auto* c = reinterpret_cast<const uint8_t*>(&g_mini_cpu);
    return Fingerprint{memory_image(), Bytes(c, c + sizeof g_mini_cpu)};
}

inline uint32_t lcg(uint32_t& s)
{
    s = s * 1664525u + 1013904223u;
    return s;
}

// The DMA controller, the SPU, the MDEC and the CD-ROM drive from records of
// random bytes, with the fields their readers check held to what the devices
// can reach.
inline void fill_devices(uint32_t& s)
{
    auto random_bytes = [&](size_t n) {
        Bytes b(n);
        for (uint8_t& v : b) v = uint8_t(lcg(s) >> 24);
        return b;
    };
    Bytes dma = random_bytes(kDmaSnapshotBytes);
    for (size_t at : {92u, 110u, 128u}) { // the paced transfers
        dma[at] = uint8_t(lcg(s) & 1u);
        dma[at + 1] = uint8_t(lcg(s) & 1u);
        const uint32_t total = lcg(s) % 0x80001u;
        wr32(&dma[at + 2], total);
        wr32(&dma[at + 6], lcg(s) % (total + 1u));
        wr32(&dma[at + 14], lcg(s) & 0x1FFFFCu);
    }
    for (size_t ch = 0; ch < 7; ++ch) dma[146 + 9 * ch] = uint8_t(lcg(s) & 1u);
    if (!dma_snapshot_read(dma.data(), uint32_t(dma.size()))) ADD_FAILURE() << "DMA record refused";

    Bytes spu = random_bytes(kSpuSnapshotBytes);
    for (size_t v = 0; v < 24; ++v) {
        uint8_t* voice = &spu[512 + 106 * v];
        wr32(voice + 4, lcg(s) & 0x7FFFFu);
        wr32(voice + 8, lcg(s) & 0x7FFFFu);
        wr32(voice + 74, lcg(s) % 29u);
    }
    wr32(&spu[3056], lcg(s) & 0x7FFFFu);
    spu[3076] = uint8_t(lcg(s) & 1u);
    wr32(&spu[3083], lcg(s) & 0x7FFFFu);
    if (!spu_snapshot_read(spu.data(), uint32_t(spu.size()))) ADD_FAILURE() << "SPU record refused";

    Bytes mdec = random_bytes(340 + 2 * 3 + 5);
    wr32(&mdec[0], 1);
    wr32(&mdec[8], 3 + lcg(s) % 100u); // parameters expected
    wr32(&mdec[48], lcg(s) % 6u);      // output read position
    for (size_t i : {60u, 61u, 64u, 66u, 67u}) mdec[i] &= 1u;
    mdec[62] &= 3u; // depth
    mdec[63] &= 7u; // current block
    wr32(&mdec[324], 3);
    wr32(&mdec[328], 5);
    if (!mdec_snapshot_read(mdec.data(), uint32_t(mdec.size()))) ADD_FAILURE() << "MDEC record refused";

    // The CD-ROM drive, with its delays within the 4,096 cycles a load's
    // clamp leaves alone.
    Bytes cd = random_bytes(kCdromSnapshotBytes);
    cd[0] &= 3u;                        // index
    cd[3] &= 0x1Fu;                     // interrupt enable
    cd[4] &= 7u;                        // interrupt flag
    wr32(&cd[5], lcg(s) & 1u);          // presented
    wr32(&cd[17], lcg(s) % 4097u);      // presentation delta
    wr32(&cd[37], lcg(s) % 17u);        // parameters
    const uint32_t responses = lcg(s) % 17u;
    wr32(&cd[61], responses);
    wr32(&cd[57], lcg(s) % (responses + 1u));
    const uint32_t slot_count = lcg(s) % 2341u, slot_read = lcg(s) % (slot_count + 1u);
    wr32(&cd[2405], slot_read);
    wr32(&cd[2409], slot_count >= 1 && slot_read < slot_count ? 1u : 0u);
    wr32(&cd[2413], slot_count);
    wr32(&cd[4777], lcg(s) & 1u);       // subchannel Q kept
    wr32(&cd[4781], 0);                 // written as 0
    wr32(&cd[4799], lcg(s) & 1u);       // far seek
    wr32(&cd[4803], lcg(s) & 1u);       // reading
    wr32(&cd[4807], lcg(s) % 80u);      // read position
    wr32(&cd[4811], lcg(s) % 60u);
    wr32(&cd[4815], lcg(s) % 75u);
    wr32(&cd[4821], uint32_t(int32_t(lcg(s) % 8193u) - 4096)); // sector delay
    wr32(&cd[4828], lcg(s) & 1u);       // CD-DA
    wr32(&cd[4832], lcg(s) % 100u);
    wr32(&cd[4836], lcg(s) % 400000u);
    wr32(&cd[4844], lcg(s) & 1u);
    for (size_t at = 4856; at < 4872; at += 4) wr32(&cd[at], uint32_t(int32_t(int16_t(lcg(s) >> 16))));
    wr32(&cd[4875], lcg(s) & 1u);       // XA stream
    wr32(&cd[4892], lcg(s) & 1u);       // second response
    wr32(&cd[4896], lcg(s) % 4097u);
    wr32(&cd[4921], lcg(s) % 17u);      // queued command
    wr32(&cd[4925], lcg(s) & 1u);
    cd[4929] &= 1u;                     // deferred data-ready
    cd[4931] &= 1u;                     // Setloc pending
    if (!cdrom_snapshot_read(cd.data(), uint32_t(cd.size()))) ADD_FAILURE() << "CD-ROM record refused";
}

// Fills every part of the machine from seed, with values each part can hold.
inline void fill_machine(uint32_t seed)
{
    uint32_t s = seed;
    for (size_t i = 0; i < sizeof ram; i += 4) wr32(ram + i, lcg(s));
    for (size_t i = 0; i < sizeof scratchpad; ++i) scratchpad[i] = uint8_t(lcg(s) >> 24);
    for (uint32_t& w : g_mini_cpu.gpr) w = lcg(s);
    g_mini_cpu.gpr[0] = 0;
    g_mini_cpu.pc = kResumePc;
    g_mini_cpu.hi = lcg(s);
    g_mini_cpu.lo = lcg(s);
    for (uint32_t& w : g_mini_cpu.cop2_data) w = lcg(s);
    for (uint32_t& w : g_mini_cpu.cop2_ctrl) w = lcg(s);
    gte_cpu_canonicalize_backing(&g_mini_cpu); // the GTE's registers hold no other words
    g_mini_cpu.cop0[kCop0Epc] = lcg(s) & ~3u;
    i_stat = lcg(s) & 0x7FFu;
    i_mask = lcg(s) & 0x7FFu;
    psx_irq_cause_update(); // CAUSE bit 10 mirrors a pending interrupt, as the loader restores it
    cycles_since_vblank = lcg(s) % kPsxCyclesPerFrame;
    psx_cycle_count = (uint64_t(lcg(s)) << 8) + lcg(s);
    psx_cycles_resync_after_restore(nullptr); // the devices are at the new time, as a load leaves them
    for (uint32_t i = 0; i < kTimerCount; ++i) {
        timers[i].counter = uint16_t(lcg(s));
        timers[i].target = uint16_t(lcg(s));
        timers[i].mode = kTimerModeIrqOnTarget | kTimerModeRepeat | kTimerModeIrqLine;
        timers[i].irq_toggle = 0;
        timer_frac[i] = 0;
    }
    for (uint32_t& w : g_psx_icache_tv) w = lcg(s) & ~1u;
    for (uint32_t& w : dirty_ram_bitmap) w = lcg(s);
    for (size_t i = 0; i < kVramWidth * kVramHeight; ++i) gpu_vram()[i] = uint16_t(lcg(s) >> 16);
    for (size_t i = 0; i < sizeof spu_ram; i += 4) wr32(spu_ram + i, lcg(s));
    // GPU environment through its own commands.
    gpu_write_gp0(0xE1000000u | (lcg(s) & 0x3FFu));
    gpu_write_gp0(0xE2000000u | (lcg(s) & 0xFFFFFu));
    gpu_write_gp0(0xE5000000u | (lcg(s) & 0x3FFFFFu));
    const Bytes sio = sio_record::random_record(lcg(s));
    if (!sio_snapshot_read(sio.data(), uint32_t(sio.size()))) std::abort();
    fill_devices(s);
}

inline std::string read_text(const std::filesystem::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline Bytes read_bytes(const std::filesystem::path& p)
{
    const std::string t = read_text(p);
    return Bytes(t.begin(), t.end());
}

inline void write_bytes(const std::filesystem::path& p, const Bytes& b)
{
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// The clock the state modules read, moved by the tests.
inline double g_fake_ms = 1000.0;
inline double fake_ms() { return g_fake_ms; }

inline const StateServices kRealServices = g_state_services;

class StateTest : public ::testing::Test {
protected:
    std::filesystem::path dir;

    void SetUp() override
    {
        for (const char* v : {"PSX_REWIND", "PSX_REWIND_INTERVAL", "PSX_REWIND_FMV_INTERVAL", "PSX_REWIND_DEPTH",
                              "PSX_RB_SPU_DIG_REGS_ONLY", "PSX_NET_VRAM_DIRTY_VERIFY", "PSX_HLE_SCHEDULER"})
            unsetenv(v);
        mini_host_reset();
        psx_hle_reset();
        g_b = &SW_BACKEND;
        sw_renderer_set_scale(1);
        gpu_write_gp1(0x00000000u);
        std::memset(gpu_vram(), 0, sizeof(uint16_t) * kVramWidth * kVramHeight);
        g_psx_vram_dirty_tracking = 0;
        std::memset(gpu_vram_dirty_rows(), 0, sizeof(uint64_t) * 8);
        s_all = false;
        s_verify = -1;
        s_present_pending = false;
        s_flushing_present = false;
        std::memset(g_psx_icache_tv, 0, sizeof g_psx_icache_tv);
        kbless_enabled = 0;
        s_kb_lo = s_kb_span = 0;
        psx_bios_kernel_body_count = 0;
        std::memset(kbless_state, 0, sizeof kbless_state);
        s_gen = 1;
        s_suppress = s_deferred_invalidate = 0;
        Corvalith::GTE::s_geom_generation = 1;
        Corvalith::GTE::s_speculative_depth = 0;
        Corvalith::GTE::s_speculative_timeline_invalidated = false;
        s_lazy_loader_gen = 1;
        s_nchecked = 0;
        s_load_freeze = 0;
        g_last_good_bb_pc = 0;
        s_compiled_interrupt_resume_pc = 0;
        s_last_interrupt_check_pc = 0;
        savestate_reset();
        rewind_reset();
        selfcheck_reset();
        state_digest_reset();
        state_vram_mirror_reset();
        g_state_services = kRealServices;
        g_fake_ms = 1000.0;
        // A fresh folder of its own: a name built from the test's would hold a
        // parameterised test's slash, and the tear-down would leave its parent.
        std::string pattern = (std::filesystem::temp_directory_path() / "corvalith-state-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }

    void TearDown() override
    {
        savestate_reset();
        rewind_reset();
        selfcheck_reset();
        g_state_services = kRealServices;
        for (const char* v : {"PSX_REWIND", "PSX_REWIND_INTERVAL", "PSX_REWIND_FMV_INTERVAL", "PSX_REWIND_DEPTH",
                              "PSX_RB_SPU_DIG_REGS_ONLY", "PSX_NET_VRAM_DIRTY_VERIFY", "PSX_HLE_SCHEDULER"})
            unsetenv(v);
        psx_hle_reset();
        std::filesystem::remove_all(dir);
    }
};

// Runs one poll inside the mini host's run loop, as a check point would: a
// load that succeeds resumes through the run loop's long jump. Returns the
// number of such resumes (0 or 1).
struct PollCall {
    void (*poll)(CPUState*, uint32_t);
    uint32_t hint;
};
inline int run_poll(void (*poll)(CPUState*, uint32_t), uint32_t hint)
{
    static PollCall call;
    call = PollCall{poll, hint};
    return mini_host_run_loop(
        [](void* arg) {
            auto* c = static_cast<PollCall*>(arg);
            c->poll(&g_mini_cpu, c->hint);
            return 0;
        },
        &call, 1);
}

} // namespace state_test
