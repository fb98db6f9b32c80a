// The tick-keyed snapshot ring: in-memory state images kept by simulation
// tick for rollback and rewind, each owned by the ring from the moment it is
// stored. A full ring evicts its oldest tick. Creating the ring and freeing
// what remains in it is its owner's; the ring save adds a memory image of the
// live machine (written over the image it replaces, copying only what changed
// since that image was made) and its telemetry line, and the ring load puts
// one back.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "state/state.h"
#include "state/state_sections.h"

namespace {

// Ring-save telemetry, reported every 64th save.
uint32_t s_tele_n = 0;
double s_tele_ms_sum = 0;
double s_tele_bytes_sum = 0;
double s_tele_dirty_sum = 0;
uint32_t s_tele_incr_n = 0;

// The spare image buffers, the most recently used last.
struct Spare {
    void* data;
    uint64_t cap;
};
constexpr uint32_t kSpareMax = 160;
constexpr uint32_t kSpareKeepDefault = 8; // an episode's dropped span and its pin
constexpr uint32_t kSparePinAndCopy = 2;  // kept beyond a ring's free slots: the pin and a replay's copy of it
constexpr uint64_t kPage = 4096;
Spare s_spares[kSpareMax];
uint32_t s_spare_n = 0;
uint32_t s_spare_keep = kSpareKeepDefault;

void free_entry(RbeSnapEntry& e)
{
    rbe_image_spare_give(e.data, e.size);
    e = RbeSnapEntry{};
}

void fill_entry(RbeSnapEntry& e, uint32_t tick, void* data, uint64_t size)
{
    e.valid = 1;
    e.tick = tick;
    e.data = data;
    e.size = size;
}

RbeSnapEntry* find(const RbeSnapRing* ring, uint32_t tick)
{
    if (!ring || !ring->entries) return nullptr;
    for (uint32_t i = 0; i < ring->capacity; ++i) {
        RbeSnapEntry& e = ring->entries[i];
        if (e.valid && e.tick == tick) return &e;
    }
    return nullptr;
}

// The slot a full ring gives up: the lowest tick, among equal ticks the
// highest slot; -1 when none holds an image.
int64_t victim_slot(const RbeSnapRing* ring)
{
    int64_t victim = -1;
    for (uint32_t i = 0; i < ring->capacity; ++i) {
        const RbeSnapEntry& e = ring->entries[i];
        if (e.valid && (victim < 0 || e.tick <= ring->entries[victim].tick)) victim = i;
    }
    return victim;
}

// The entry whose image a store of tick would free (the same tick, or the
// victim of a full ring), or null when the store takes a free slot.
RbeSnapEntry* replaced_by_store(const RbeSnapRing* ring, uint32_t tick)
{
    if (RbeSnapEntry* same = find(ring, tick)) return same;
    if (!ring->entries || ring->capacity == 0) return nullptr;
    if (ring->count < ring->capacity) {
        for (uint32_t i = 0; i < ring->capacity; ++i) {
            if (!ring->entries[i].valid) return nullptr;
        }
    }
    const int64_t victim = victim_slot(ring);
    return victim < 0 ? nullptr : &ring->entries[victim];
}

// Spares prepared for a ring's free slots are needed only while it has them:
// after a store the limit comes down to the slots still free (and the pin's),
// never below the default, and spares beyond it are freed, the longest unused
// first.
void fit_spares_to(const RbeSnapRing* ring)
{
    if (s_spare_keep <= kSpareKeepDefault) return;
    const uint32_t free_slots = ring->capacity - std::min(ring->count, ring->capacity);
    s_spare_keep = std::max(kSpareKeepDefault, std::min(s_spare_keep, free_slots + kSparePinAndCopy));
    if (s_spare_n <= s_spare_keep) return;
    const uint32_t excess = s_spare_n - s_spare_keep;
    for (uint32_t i = 0; i < excess; ++i) std::free(s_spares[i].data);
    std::copy(s_spares + excess, s_spares + s_spare_n, s_spares);
    s_spare_n = s_spare_keep;
}

// The ring save; with ram_crcs it also takes the baseline's RAM page CRCs,
// and *ram_in_base (when given) tells whether it left the baseline's RAM
// equal to the machine's.
int ring_save(RbeSnapRing* ring, uint32_t tick, const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc,
              bool ram_crcs, bool* ram_in_base)
{
    if (ram_in_base) *ram_in_base = false;
    if (!ring || !cpu) return 0;
    const double t0 = g_state_services.mono_ms();
    // The image the store would free is written over instead: a fresh buffer
    // of an image's size is faulted in page by page on every save. The entry
    // keeps its tick (and so its place) until the store; if the save fails,
    // its image is already spent and the entry goes.
    // What the ring save made it from, the image it replaces holds outside the
    // blocks changed since: only those are copied.
    RbeSnapEntry* const replaced = replaced_by_store(ring, tick);
    void* reuse = nullptr;
    uint64_t reuse_cap = 0;
    StateImageKnown over{};
    bool over_known = false;
    if (replaced) {
        reuse = replaced->data;
        reuse_cap = replaced->size;
        if (const StateImageKnown* k = state_known_image_lookup(reuse, reuse_cap)) {
            over = *k;
            over_known = true;
        }
        state_known_image_forget(reuse);
        replaced->data = nullptr;
        replaced->size = 0;
    } else {
        reuse = rbe_image_spare_take(0, &reuse_cap);
    }
    void* image = nullptr;
    uint64_t size = 0;
    StateImageDelta delta{over_known ? &over : nullptr, 0, {}, ram_crcs};
    if (!state_save_memory_image(cpu, bios_checksum, entry_pc, reuse, reuse_cap, &delta, &image, &size)) {
        if (replaced) {
            free_entry(*replaced);
            if (ring->count > 0) --ring->count;
        }
        return 0;
    }
    if (ram_in_base) *ram_in_base = delta.made.ram_at != 0;
    const double ms = g_state_services.mono_ms() - t0;
    if (!rbe_snap_ring_store(ring, tick, image, size)) return 0;
    state_known_image_remember(&delta.made);

    ++s_tele_n;
    s_tele_ms_sum += ms;
    s_tele_bytes_sum += double(size);
    s_tele_dirty_sum += s_last_vram_dirty_rows;
    if (s_last_vram_incremental) ++s_tele_incr_n;
    if (s_tele_n % 64 == 0) {
        const double n = s_tele_n;
        std::fprintf(stderr,
                     "corvalith: rb snap tele n=%u last=%.2fms avg=%.2fms bytes=%zu avg_bytes=%.0f dirty_rows=%u "
                     "incr=%d (avg_dirty=%.1f incr%%=%.0f)\n",
                     s_tele_n, ms, s_tele_ms_sum / n, size_t(size), s_tele_bytes_sum / n, s_last_vram_dirty_rows,
                     int(s_last_vram_incremental), s_tele_dirty_sum / n, 100.0 * s_tele_incr_n / n);
        std::fflush(stderr);
    }
    return 1;
}

} // namespace

extern "C" {

void* rbe_image_spare_take(uint64_t min_cap, uint64_t* cap_out)
{
    if (cap_out) *cap_out = 0;
    for (uint32_t i = s_spare_n; i-- > 0;) {
        if (s_spares[i].cap < min_cap) continue;
        const Spare got = s_spares[i];
        std::copy(s_spares + i + 1, s_spares + s_spare_n, s_spares + i);
        --s_spare_n;
        if (cap_out) *cap_out = got.cap;
        return got.data;
    }
    return nullptr;
}

void rbe_image_spare_give(void* data, uint64_t cap)
{
    if (!data) return;
    // Whoever takes the spare writes its own bytes: no record of what the
    // buffer held may outlive the image.
    state_known_image_forget(data);
    if (cap == 0 || s_spare_n >= s_spare_keep) {
        std::free(data);
        return;
    }
    s_spares[s_spare_n++] = Spare{data, cap};
}

uint32_t rbe_image_spares_prepare(uint32_t count)
{
    count = std::min(count, kSpareMax);
    s_spare_keep = std::max(s_spare_keep, count);
    while (s_spare_n < count) {
        auto* p = static_cast<uint8_t*>(std::malloc(kBootStateMemoryInitial));
        if (!p) break;
        // One write a page: the page faults are taken now. Volatile, so that
        // the compiler does not turn the allocation into a calloc.
        auto* v = static_cast<volatile uint8_t*>(p);
        for (uint64_t at = 0; at < kBootStateMemoryInitial; at += kPage) v[at] = 0;
        s_spares[s_spare_n++] = Spare{p, kBootStateMemoryInitial};
    }
    return s_spare_n;
}

void rbe_image_spares_release(void)
{
    for (uint32_t i = 0; i < s_spare_n; ++i) std::free(s_spares[i].data);
    s_spare_n = 0;
    s_spare_keep = kSpareKeepDefault;
}

int rbe_snap_ring_store(RbeSnapRing* ring, uint32_t tick, void* data, uint64_t size)
{
    if (!ring || !data || size == 0) return 0;
    // Whatever a buffer held before, it holds a new image now: a ring save
    // records what it made after storing it.
    state_known_image_forget(data);
    if (RbeSnapEntry* same = find(ring, tick)) {
        rbe_image_spare_give(same->data, same->size);
        fill_entry(*same, tick, data, size);
        fit_spares_to(ring);
        return 1;
    }
    if (ring->capacity == 0 || !ring->entries) {
        std::free(data);
        return 0;
    }
    if (ring->count < ring->capacity) {
        for (uint32_t k = 0; k < ring->capacity; ++k) {
            const uint32_t i = (ring->cursor + k) % ring->capacity;
            if (ring->entries[i].valid) continue;
            fill_entry(ring->entries[i], tick, data, size);
            ++ring->count;
            ring->cursor = (i + 1) % ring->capacity;
            fit_spares_to(ring);
            return 1;
        }
    }
    const int64_t victim = victim_slot(ring);
    if (victim < 0) {
        std::free(data);
        return 0;
    }
    rbe_image_spare_give(ring->entries[victim].data, ring->entries[victim].size);
    fill_entry(ring->entries[victim], tick, data, size);
    ring->cursor = uint32_t((victim + 1) % ring->capacity);
    fit_spares_to(ring);
    return 1;
}

int rbe_snap_ring_has(const RbeSnapRing* ring, uint32_t tick)
{
    return find(ring, tick) != nullptr;
}

const void* rbe_snap_ring_peek(const RbeSnapRing* ring, uint32_t tick, uint64_t* size_out)
{
    const RbeSnapEntry* e = find(ring, tick);
    if (size_out) *size_out = e ? e->size : 0;
    return e ? e->data : nullptr;
}

uint32_t rbe_snap_ring_drop_after(RbeSnapRing* ring, uint32_t tick)
{
    if (!ring || !ring->entries) return 0;
    uint32_t dropped = 0;
    for (uint32_t i = 0; i < ring->capacity; ++i) {
        RbeSnapEntry& e = ring->entries[i];
        if (!e.valid || e.tick <= tick) continue;
        free_entry(e);
        ++dropped;
        if (ring->count > 0) --ring->count;
    }
    return dropped;
}

uint32_t rbe_snap_ring_oldest_tick(const RbeSnapRing* ring)
{
    if (!ring || !ring->entries) return 0;
    bool any = false;
    uint32_t best = 0;
    for (uint32_t i = 0; i < ring->capacity; ++i) {
        const RbeSnapEntry& e = ring->entries[i];
        if (e.valid && (!any || e.tick < best)) best = e.tick, any = true;
    }
    return best;
}

uint32_t rbe_snap_ring_newest_tick(const RbeSnapRing* ring)
{
    if (!ring || !ring->entries) return 0;
    uint32_t best = 0;
    for (uint32_t i = 0; i < ring->capacity; ++i) {
        const RbeSnapEntry& e = ring->entries[i];
        if (e.valid && e.tick > best) best = e.tick;
    }
    return best;
}

int netplay_snap_ring_save(RbeSnapRing* ring, uint32_t tick, const CPUState* cpu, uint32_t bios_checksum,
                           uint32_t entry_pc)
{
    return ring_save(ring, tick, cpu, bios_checksum, entry_pc, false, nullptr);
}

int netplay_snap_ring_save_digest(RbeSnapRing* ring, uint32_t tick, const CPUState* cpu, uint32_t bios_checksum,
                                  uint32_t entry_pc, CoreDigestParts* out)
{
    // The save brings the devices to the clock's present before its first
    // section and nothing after its RAM section writes RAM, so the digest's
    // own bringing them there changes nothing and RAM is the baseline's.
    bool ram_in_base = false;
    const int saved = ring_save(ring, tick, cpu, bios_checksum, entry_pc, true, &ram_in_base);
    state_core_digest_parts(cpu, ram_in_base ? state_baseline_ram_crc : nullptr, out);
    return saved;
}

int netplay_snap_ring_load(const RbeSnapRing* ring, uint32_t tick, uint32_t bios_checksum, uint32_t entry_pc,
                           CPUState* cpu, int (*accept_pc)(uint32_t pc), uint32_t* pc_out)
{
    const RbeSnapEntry* e = find(ring, tick);
    if (!e || !e->data) return kBootStateRefused;
    // Only a buffer the ring holds is trusted with its record: a buffer freed
    // behind the ring's back and allocated again may hold anything.
    state_load_known_image(state_known_image_lookup(e->data, e->size));
    const int result = boot_state_load_buffer_at(e->data, e->size, bios_checksum, entry_pc, cpu, accept_pc, pc_out);
    state_load_known_image(nullptr);
    return result;
}

} // extern "C"
