// Differential check of the GPU command front end and the software
// rasteriser. Seeded random GP0 command streams (every command kind,
// environment changes, polylines, VRAM transfers with GPUREAD, GP1 display
// changes and resets between words, state records taken and restored in the
// middle of commands, primitives drawn over the texture page or CLUT they
// read) run through gpu_write_gp0 at internal scale 1 and 2, with the texture
// filter, dirty-row tracking, the guest context and the load/store trace on
// and off. After each stream one line per kind of result gives a CRC-32 of
// what the stream left: VRAM, the hi-res shadow, the GPU state section, the
// dirty rows, the trace ring and census records it appended, the transfer
// histories, the command counters and detection state, the backend's drawing
// environment, the GPUREAD words and the load/store trace.
//
// Two builds behave alike on these streams exactly when they print the same
// lines: build this tool from the old tree and from the new one, run both and
// compare the outputs. `--every N` adds VRAM and ring digests every N
// commands, to find the first command where two builds part.
// `--expect FILE` compares the lines with those recorded in FILE and fails
// on any difference (the tests run it so against the recorded digest, to
// keep speed work from changing a pixel); `--baseline-rows` draws with the
// rasteriser's baseline rows where it would take the AVX2 ones.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/core/bus.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/core/game_host.h"
#include "runtime/core/psx_hash.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_front.h"
#include "runtime/gpu/sw_raster.h"
#include "tests/support/mini_host.h"

namespace {

// splitmix64: the same numbers on every build and library.
struct Rng {
    uint64_t s;
    uint32_t next()
    {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return uint32_t((z ^ (z >> 31)) >> 16);
    }
    int range(int lo, int hi) { return lo + int(next() % uint32_t(hi - lo + 1)); } // inclusive
    bool one_in(int n) { return next() % uint32_t(n) == 0; }
};

struct StreamConfig {
    const char* name;
    uint64_t seed;
    int scale;
    int filter;
    int dirty_tracking;
    bool cpu_context;
    bool ls_record;
    bool road;     // textured triangles only, as a game frame sends them
    bool aliased;  // drawing over the texture pages and CLUTs in use
    int commands;
};

constexpr StreamConfig kStreams[] = {
    {"mixed-s1", 1, 1, 0, 1, true, false, false, false, 20000},
    {"mixed-s2-filter", 2, 2, 1, 0, true, false, false, false, 12000},
    {"mixed-s1-filter-ls-noctx", 3, 1, 1, 1, false, true, false, false, 12000},
    {"aliased-s1", 4, 1, 0, 1, true, false, false, true, 12000},
    {"aliased-s2", 5, 2, 0, 1, true, false, false, true, 6000},
    {"road-s1", 6, 1, 0, 0, true, false, true, false, 6000},
    {"road-s2", 7, 2, 0, 1, true, false, true, false, 3000},
    {"road-s1-filter", 8, 1, 1, 1, true, false, true, false, 3000},
};

uint32_t crc(const void* p, size_t n) { return crc32_update(0, p, n); }

std::vector<std::string> s_lines; // every line printed, for --expect

void line(const char* stream, const char* what, uint32_t value)
{
    char text[80];
    std::snprintf(text, sizeof text, "%-26s %-14s %08x", stream, what, value);
    std::printf("%s\n", text);
    s_lines.emplace_back(text);
}

// 0 when the lines printed are those of the file, in order; else says which
// differ and returns 1.
int compare_with(const char* path)
{
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "gp0_digest: cannot read the recorded digest %s\n", path);
        return 1;
    }
    std::vector<std::string> expected;
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) expected.push_back(l);
    int differing = 0;
    for (size_t i = 0; i < std::max(expected.size(), s_lines.size()); ++i) {
        const std::string want = i < expected.size() ? expected[i] : "(none)";
        const std::string got = i < s_lines.size() ? s_lines[i] : "(none)";
        if (want == got) continue;
        if (++differing <= 20) std::fprintf(stderr, "recorded: %s\n     now: %s\n", want.c_str(), got.c_str());
    }
    if (differing > 0) {
        std::fprintf(stderr, "gp0_digest: %d of %zu lines differ from %s\n", differing, expected.size(), path);
        return 1;
    }
    std::printf("all %zu lines as recorded in %s\n", expected.size(), path);
    return 0;
}

uint32_t vertex(int x, int y) { return uint32_t(y & 0x7FF) << 16 | uint32_t(x & 0x7FF); }

class Generator {
public:
    Generator(const StreamConfig& c) : m_cfg(c), m_rng{c.seed * 0x1234567ull + 99} {}

    // One command (or a GP1 write, a state save or load) into the machine.
    void step()
    {
        if (m_cfg.road) {
            road_triangle();
            return;
        }
        const int pick = m_rng.range(0, 999);
        if (pick < 440) polygon();
        else if (pick < 590) rectangle();
        else if (pick < 640) line_cmd();
        else if (pick < 670) polyline();
        else if (pick < 820) environment();
        else if (pick < 840) fill();
        else if (pick < 870) copy();
        else if (pick < 900) cpu_to_vram();
        else if (pick < 920) vram_to_cpu();
        else if (pick < 950) misc();
        else if (pick < 965) gp1();
        else if (pick < 980) state_roundtrip();
        else context();
    }

    uint32_t gpuread_crc() const { return m_gpuread_crc; }

private:
    const StreamConfig& m_cfg;
    Rng m_rng;
    uint32_t m_gpuread_crc = 0;
    std::vector<uint8_t> m_saved;

    void send(uint32_t w)
    {
        // Where each word comes from: RAM mostly, sometimes the port.
        gp0_next_source_addr = m_rng.one_in(8) ? 0x1F801810u : 0x80000000u | (m_rng.next() & 0x1FFFFCu);
        // A stream knocked out of step (by a reset or a restored record) may
        // offer any word as a command: never one that halts the machine.
        if (gp0_state == kGp0Idle && (w >> 24) >= 0xF0u && (w >> 24) <= 0xFEu) w ^= 0x80000000u;
        gpu_write_gp0(w);
        // A reset between the words of a command, now and then.
        if (m_rng.one_in(3000)) gpu_write_gp1(0x01000000u);
    }
    void send(std::initializer_list<uint32_t> ws)
    {
        for (uint32_t w : ws) send(w);
    }

    int coord_x()
    {
        if (m_cfg.aliased) return m_rng.range(-16, 1040);
        return m_rng.range(-48, 380);
    }
    int coord_y()
    {
        if (m_cfg.aliased) return m_rng.range(-16, 528);
        return m_rng.range(-48, 290);
    }
    int spread()
    {
        static constexpr int kSpreads[] = {3, 8, 20, 60, 200, 700};
        return kSpreads[m_rng.range(0, 5)];
    }
    uint32_t raw_vertex()
    {
        // Now and then anywhere in the 11-bit range: oversized primitives.
        if (m_rng.one_in(40)) return m_rng.next();
        // Every draw of the generator is sequenced: the recorded digests must
        // not depend on the order a compiler picks for arguments or operands.
        const int y = coord_y();
        const int x = coord_x();
        return vertex(x, y);
    }
    uint32_t clut_bits()
    {
        const int cx = m_cfg.aliased ? m_rng.range(0, 63) : m_rng.range(0, 15);
        const int cy = m_cfg.aliased ? m_rng.range(0, 511) : 480 + m_rng.range(0, 31);
        return uint32_t(cy) << 6 | uint32_t(cx);
    }
    uint32_t page_bits()
    {
        uint32_t tp = m_rng.next() & 0x1FFu;
        if (!m_cfg.aliased && !m_rng.one_in(10)) tp = (tp & ~0x0Fu) | uint32_t(m_rng.range(8, 15)); // pages right of x = 512
        return tp;
    }
    uint32_t colour() { return m_rng.next() & 0xFFFFFFu; }

    void polygon()
    {
        const uint32_t op = 0x20u | (m_rng.next() & 0x1Fu);
        const bool shaded = op & 0x10u, quad = op & 0x08u, textured = op & 0x04u;
        const int n = quad ? 4 : 3;
        const int cx = coord_x(), cy = coord_y(), r = spread();
        int xs[4], ys[4], us[4], vs[4];
        const int u0 = m_rng.range(0, 255), v0 = m_rng.range(0, 255), tr = m_rng.range(1, 40);
        for (int k = 0; k < n; ++k) {
            xs[k] = cx + m_rng.range(-r, r);
            ys[k] = cy + m_rng.range(-r, r);
            us[k] = (u0 + m_rng.range(-tr, tr)) & 0xFF;
            vs[k] = (v0 + m_rng.range(-tr, tr)) & 0xFF;
        }
        if (quad && m_rng.one_in(3)) {
            // Axis-aligned: sprites, mirrored sprites and rectangles.
            const int w = m_rng.range(-40, 40), h = m_rng.range(-40, 40);
            xs[1] = xs[3] = xs[0] + w;
            xs[2] = xs[0];
            ys[1] = ys[0];
            ys[2] = ys[3] = ys[0] + h;
            const int tw = m_rng.one_in(2) ? w : m_rng.range(-40, 40);
            const int th = m_rng.one_in(2) ? h : m_rng.range(-40, 40);
            us[1] = us[3] = (us[0] + tw) & 0xFF;
            us[2] = us[0];
            vs[1] = vs[0];
            vs[2] = vs[3] = (vs[0] + th) & 0xFF;
            if (!textured && !shaded && m_rng.one_in(4)) { // covering the display
                xs[0] = xs[2] = -m_rng.range(0, 4);
                ys[0] = ys[1] = -m_rng.range(0, 4);
                xs[1] = xs[3] = 320 + m_rng.range(0, 400);
                ys[2] = ys[3] = 240 + m_rng.range(0, 300);
            }
        }
        uint32_t w0 = op << 24 | colour();
        if (textured && m_rng.one_in(5)) w0 |= 1u << 24; // raw texture
        std::vector<uint32_t> words{w0};
        for (int k = 0; k < n; ++k) {
            if (shaded && k > 0) words.push_back(colour());
            words.push_back(m_rng.one_in(60) ? m_rng.next() : vertex(xs[k], ys[k]));
            if (textured) {
                const uint32_t attr = k == 0 ? clut_bits() : k == 1 ? page_bits() : m_rng.next() & 0xFFFFu;
                words.push_back(attr << 16 | uint32_t(vs[k]) << 8 | uint32_t(us[k]));
            }
        }
        for (uint32_t w : words) send(w);
    }

    void road_triangle()
    {
        const int cx = m_rng.range(0, 319), cy = m_rng.range(0, 239);
        const bool semi = m_rng.one_in(10);
        const uint32_t r = uint32_t(m_rng.range(0x50, 0xB0));
        const uint32_t g = uint32_t(m_rng.range(0x50, 0xB0));
        const uint32_t b = uint32_t(m_rng.range(0x50, 0xB0));
        uint32_t w0 = (semi ? 0x26000000u : 0x24000000u) | r | g << 8 | b << 16;
        if (m_rng.one_in(20)) w0 = (w0 & 0xFF000000u) | 0x808080u;
        send(w0);
        const int depth = m_rng.range(0, 2);
        const uint32_t page_x = uint32_t(10 + 2 * depth + m_rng.range(0, 1));
        const uint32_t blend = uint32_t(m_rng.range(0, 3));
        const uint32_t tp = page_x | 1u << 4 | blend << 5 | uint32_t(depth) << 7;
        const int u0 = m_rng.range(0, 200), v0 = m_rng.range(0, 200);
        for (int k = 0; k < 3; ++k) {
            const int y = cy + m_rng.range(-9, 9);
            const int x = cx + m_rng.range(-9, 9);
            send(vertex(x, y));
            const uint32_t attr = k == 0 ? clut_bits() : k == 1 ? tp : 0;
            const uint32_t v = uint32_t(v0 + m_rng.range(0, 16));
            const uint32_t u = uint32_t(u0 + m_rng.range(0, 16));
            send(attr << 16 | v << 8 | u);
        }
    }

    void rectangle()
    {
        const uint32_t op = 0x60u | (m_rng.next() & 0x1Fu);
        const bool textured = op & 0x04u;
        const bool variable = (op & 0x18u) == 0;
        const uint32_t rgb = colour();
        const uint32_t raw = textured && m_rng.one_in(5) ? 1u << 24 : 0u;
        std::vector<uint32_t> words{op << 24 | rgb | raw};
        words.push_back(raw_vertex());
        if (textured) words.push_back(clut_bits() << 16 | (m_rng.next() & 0xFFFFu));
        if (variable) {
            const uint32_t w = m_rng.one_in(20) ? m_rng.next() & 0xFFFFu : uint32_t(m_rng.range(0, 80));
            const uint32_t h = m_rng.one_in(20) ? m_rng.next() & 0xFFFFu : uint32_t(m_rng.range(0, 80));
            words.push_back(h << 16 | w);
        }
        for (uint32_t w : words) send(w);
    }

    void line_cmd()
    {
        const bool shaded = m_rng.one_in(2);
        const uint32_t op = (shaded ? 0x50u : 0x40u) | (m_rng.next() & 0x07u);
        if (shaded) {
            send({op << 24 | colour(), raw_vertex(), colour(), raw_vertex()});
        } else {
            send({op << 24 | colour(), raw_vertex(), raw_vertex()});
        }
    }

    void polyline()
    {
        const bool shaded = m_rng.one_in(2);
        const uint32_t op = (shaded ? 0x58u : 0x48u) | (m_rng.next() & 0x07u);
        send(op << 24 | colour());
        const int n = m_rng.range(0, 6);
        for (int k = 0; k < n; ++k) {
            if (shaded && k > 0) send(colour());
            send(raw_vertex() & 0x0FFF0FFFu); // never the end marker by chance
        }
        send(m_rng.one_in(2) ? 0x55555555u : 0x50005000u);
    }

    void environment()
    {
        switch (m_rng.range(0, 5)) {
        case 0: send(0xE1000000u | (m_rng.next() & 0x3FFFu)); break;
        case 1: send(0xE2000000u | (m_rng.one_in(2) ? 0u : m_rng.next() & 0xFFFFFu)); break;
        case 2:
        case 3: {
            int l = 0, t = 0, r = 1023, b = 511;
            if (m_rng.one_in(3)) {
                r = 319;
                b = 239;
            } else if (m_rng.one_in(2)) {
                l = m_rng.range(0, 400);
                t = m_rng.range(0, 300);
                r = l + m_rng.range(-20, 600);
                b = t + m_rng.range(-20, 300);
            }
            send(0xE3000000u | uint32_t(t & 0x3FF) << 10 | uint32_t(l & 0x3FF));
            send(0xE4000000u | uint32_t(b & 0x3FF) << 10 | uint32_t(r & 0x3FF));
            break;
        }
        case 4: {
            const int x = m_rng.one_in(3) ? 0 : m_rng.range(-64, 64);
            const int y = m_rng.one_in(3) ? 0 : m_rng.range(-64, 64);
            send(0xE5000000u | uint32_t(y & 0x7FF) << 11 | uint32_t(x & 0x7FF));
            break;
        }
        default: send(0xE6000000u | (m_rng.one_in(3) ? m_rng.next() & 3u : 0u)); break;
        }
    }

    void fill()
    {
        const uint32_t x = m_rng.next() & 0x3FFu, y = m_rng.next() & 0x1FFu;
        const uint32_t w = uint32_t(m_rng.range(0, 120)), h = uint32_t(m_rng.range(0, 80));
        send({0x02000000u | colour(), y << 16 | x, h << 16 | w});
    }

    void copy()
    {
        const auto pos = [&] {
            const uint32_t y = m_rng.next() & 0x1FFu;
            return y << 16 | (m_rng.next() & 0x3FFu);
        };
        const uint32_t w = m_rng.one_in(50) ? 0u : uint32_t(m_rng.range(1, 64));
        const uint32_t h = m_rng.one_in(50) ? 0u : uint32_t(m_rng.range(1, 64));
        send({0x80000000u, pos(), pos(), h << 16 | w});
    }

    void cpu_to_vram()
    {
        const uint32_t x = m_rng.next() & 0x3FFu, y = m_rng.next() & 0x1FFu;
        const uint32_t w = uint32_t(m_rng.range(1, 40)), h = uint32_t(m_rng.range(1, 24));
        send({0xA0000000u, y << 16 | x, h << 16 | w});
        // Sometimes cut short by a reset, sometimes a word too many.
        const uint32_t words = (w * h + 1) / 2 + (m_rng.one_in(10) ? 1u : 0u);
        for (uint32_t i = 0; i < words; ++i) {
            if (m_rng.one_in(2000)) {
                gpu_write_gp1(0x01000000u);
                break;
            }
            send(m_rng.next());
        }
    }

    void vram_to_cpu()
    {
        const uint32_t x = m_rng.next() & 0x3FFu, y = m_rng.next() & 0x1FFu;
        const uint32_t w = uint32_t(m_rng.range(1, 40)), h = uint32_t(m_rng.range(1, 24));
        send({0xC0000000u, y << 16 | x, h << 16 | w});
        const uint32_t words = (w * h + 1) / 2 + 1;
        for (uint32_t i = 0; i < words; ++i) {
            const uint32_t v = gpu_read_gpuread();
            m_gpuread_crc = crc32_update(m_gpuread_crc, &v, sizeof v);
        }
    }

    void misc()
    {
        static constexpr uint8_t kOps[] = {0x00, 0x01, 0x03, 0x10, 0x1E, 0xE0, 0xE7, 0xEF, 0xFF, 0x1F};
        const uint8_t op = kOps[m_rng.range(0, m_rng.one_in(20) ? 9 : 8)];
        send(uint32_t(op) << 24 | (m_rng.next() & 0xFFFFFFu));
    }

    void gp1()
    {
        switch (m_rng.range(0, 5)) {
        case 0: {
            const uint32_t x1 = uint32_t(m_rng.range(0x200, 0x300));
            const uint32_t x2 = uint32_t(m_rng.range(0x900, 0xC60));
            gpu_write_gp1(0x06000000u | x1 | x2 << 12);
            break;
        }
        case 1: gpu_write_gp1(0x08000000u | (m_rng.next() & 0x7Fu)); break;
        case 2: gpu_write_gp1(0x05000000u | (m_rng.next() & 0x7FFFFu)); break;
        case 3: gpu_write_gp1(0x02000000u); break;
        case 4: gpu_write_gp1(0x01000000u); break;
        default:
            if (m_rng.one_in(10)) gpu_write_gp1(0x00000000u);
            break;
        }
    }

    // A state record taken now and put back later, also between the words
    // of a command.
    void state_roundtrip()
    {
        if (m_saved.empty() || m_rng.one_in(2)) {
            m_saved.assign(kGpuSnapshotBytes, 0);
            gpu_snapshot_write(m_saved.data());
            send(0x24000000u | colour()); // left in the middle of a command
            return;
        }
        (void)gpu_snapshot_read(m_saved.data(), uint32_t(m_saved.size()));
    }

    // What the inspection records take from the guest.
    void context()
    {
        g_debug_last_store_pc = 0x80000000u | (m_rng.next() & 0x1FFFFCu);
        g_debug_current_func_addr = 0x80010000u | (m_rng.next() & 0xFFFFCu);
        gp0_ot_rank = m_rng.one_in(3) ? int16_t(-1) : int16_t(m_rng.range(0, 4000));
        if (m_rng.one_in(3)) ++s_frame_count;
        static constexpr uint32_t kStacks[] = {0x801FFE00u, 0x801FFFF8u, 0x1F8003F0u, 0x80100000u, 0x001FFE40u};
        g_mini_cpu.gpr[29] = kStacks[m_rng.range(0, 4)];
        for (int r : {4, 5, 17, 18, 31}) g_mini_cpu.gpr[r] = m_rng.next();
        scratchpad[0x176 + m_rng.range(0, 1)] = uint8_t(m_rng.next());
        scratchpad[0x186 + m_rng.range(0, 1)] = uint8_t(m_rng.next());
    }
};

void fill_memory(Rng& rng)
{
    for (uint32_t i = 0; i < kVramWidth * kVramHeight; ++i) {
        const uint32_t r = rng.next();
        gpu_vram()[i] = (r & 7u) == 0 ? 0 : uint16_t(r >> 8);
    }
    for (uint32_t i = 0; i < kPsxRamSize; i += 4) {
        uint32_t v = rng.next();
        // Return addresses into the code range, some behind a call.
        if (rng.one_in(6)) v = 0x80010000u + (rng.next() % 0x48000u) * 4u;
        if (rng.one_in(5)) v = 0x0C000000u | (rng.next() & 0x3FFFFFFu);
        std::memcpy(&ram[i], &v, 4);
    }
    for (uint32_t i = 0; i < kPsxScratchpadSize; ++i) scratchpad[i] = uint8_t(rng.next());
}

void run_stream(const StreamConfig& c, int every)
{
    mini_host_reset();
    g_b = &SW_BACKEND;
    sw_renderer_set_scale(c.scale);
    sw_set_texture_filter(c.filter);
    gpu_write_gp1(0x00000000u);
    Rng mem{c.seed};
    fill_memory(mem);
    g_psx_vram_dirty_tracking = c.dirty_tracking;
    vblank_callback = nullptr;
    g_b->vram_transfer_in(0, 0, int(kVramWidth), int(kVramHeight), gpu_vram()); // the shadow too
    std::memset(gpu_vram_dirty_rows(), 0, sizeof(uint64_t) * 8);
    s_all = false;
    if (!c.cpu_context) debug_cpu_ptr = nullptr;
    g_ls_mode = c.ls_record ? 1 : 0;
    for (uint32_t w : {0xE3000000u, 0xE4000000u | (511u << 10) | 1023u}) gpu_write_gp0(w);
    if (c.road) {
        for (uint32_t w : {0xE4000000u | (239u << 10) | 319u, 0x02000000u, 0u, (240u << 16) | 320u}) gpu_write_gp0(w);
    }

    const uint64_t ring_start = gp0_ring_seq, census_start = ws_census_seq;
    Generator gen(c);
    for (int i = 0; i < c.commands; ++i) {
        gen.step();
        if (every > 0 && (i + 1) % every == 0) {
            char what[32];
            std::snprintf(what, sizeof what, "vram@%d", i + 1);
            line(c.name, what, crc(gpu_vram(), sizeof(uint16_t) * kVramWidth * kVramHeight));
            std::snprintf(what, sizeof what, "ring@%d", i + 1);
            line(c.name, what, uint32_t(gp0_ring_seq) ^ (gp0_ring ? crc(gp0_ring, size_t(gp0_ring_head) * sizeof(Gp0RingRecord)) : 0));
        }
    }
    g_ls_mode = 0;

    line(c.name, "vram", crc(gpu_vram(), sizeof(uint16_t) * kVramWidth * kVramHeight));
    line(c.name, "hires", g_hr ? crc(g_hr, size_t(g_hr_w) * size_t(g_hr_h) * 2) : 0);
    uint8_t record[kGpuSnapshotBytes];
    gpu_snapshot_write(record);
    line(c.name, "state", crc(record, sizeof record));
    uint32_t dirty = crc(gpu_vram_dirty_rows(), sizeof(uint64_t) * 8);
    dirty = crc32_update(dirty, &s_all, sizeof s_all);
    line(c.name, "dirty", dirty);

    uint32_t ring = 0;
    for (uint64_t s = ring_start; s < gp0_ring_seq && gp0_ring; ++s) {
        ring = crc32_update(ring, &gp0_ring[s & (kGp0RingRecords - 1)], sizeof(Gp0RingRecord));
    }
    ring = crc32_update(ring, &gp0_ring_head, sizeof gp0_ring_head);
    line(c.name, "ring", ring);
    uint32_t census = 0;
    for (uint64_t s = census_start; s < ws_census_seq && ws_census; ++s) {
        census = crc32_update(census, &ws_census[s & (kGp0CensusRecords - 1)], sizeof(Gp0CensusRecord));
    }
    census = crc32_update(census, &ws_census_on, sizeof ws_census_on);
    line(c.name, "census", census);
    uint32_t hist = crc(a0_history, sizeof a0_history);
    hist = crc32_update(hist, c0_history_fwd, sizeof c0_history_fwd);
    const int slots[4] = {a0_history_count, a0_capture_slot, c0_history_count_fwd, c0_capture_slot_fwd};
    line(c.name, "histories", crc32_update(hist, slots, sizeof slots));

    uint32_t counters = crc(gp0_opcode_count, sizeof gp0_opcode_count);
    const uint64_t counts[6] = {gp0_nop_count, gp0_fill_count, gp0_draw_count, gp0_copy_count, gp0_env_count,
                                gp0_write_count};
    counters = crc32_update(counters, counts, sizeof counts);
    const int detect[14] = {g_doff_min_this, g_doff_max_this, int(g_doff_cnt_this), int(s_bg_phase_frame),
                            int(s_bg_phase_over), ws_last_3d_stamp, ws_ovh_frame, ws_ovh_count, ws_ovh_prev,
                            ws_last_ovh_stamp, ws_sust_ovh_stamp, texrect_flip_x, texrect_flip_y, irq1_flag};
    line(c.name, "counters", crc32_update(counters, detect, sizeof detect));

    const int env[] = {g_clip_x1, g_clip_y1, g_clip_x2, g_clip_y2, g_semi_trans_enabled, g_semi_trans_mode,
                       g_mask_set_bit, g_mask_check_bit, g_tw_mask_x, g_tw_mask_y, g_tw_off_x, g_tw_off_y,
                       g_mod_r, g_mod_g, g_mod_b, g_raw_texture, g_texture_filter, g_scale, g_precise_valid,
                       g_perspective_valid, g_perspective_triangles, g_uv_lim[0], g_uv_lim[1], g_uv_lim[2],
                       g_uv_lim[3], s_d24_upload_x1};
    line(c.name, "backend", crc(env, sizeof env));
    line(c.name, "gpuread", gen.gpuread_crc());
    // Field by field: the entries have padding.
    uint32_t ls = crc(&s_ls_trace_n, sizeof s_ls_trace_n);
    for (uint32_t i = 0; i < s_ls_trace_n; ++i) {
        const PsxLsTraceEntry& t = s_ls_trace[i];
        const uint32_t fields[4] = {t.is_write, t.size, t.address, t.value};
        ls = crc32_update(ls, fields, sizeof fields);
    }
    line(c.name, "ls-trace", ls);
    sw_set_texture_filter(0);
    sw_renderer_set_scale(1);
}

} // namespace

int main(int argc, char** argv)
{
    int every = 0;
    const char* expect = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--every") == 0 && i + 1 < argc) {
            every = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--expect") == 0 && i + 1 < argc) {
            expect = argv[++i];
        } else if (std::strcmp(argv[i], "--baseline-rows") == 0) {
            g_sw_wide_fetch = 0;
        } else {
            std::fprintf(stderr, "usage: %s [--every N] [--expect FILE] [--baseline-rows]\n", argv[0]);
            return 2;
        }
    }
    for (const StreamConfig& c : kStreams) run_stream(c, every);
    return expect ? compare_with(expect) : 0;
}
