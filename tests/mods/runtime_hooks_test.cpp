// The active plan while the game runs, on the mini game host: disc writes and
// overlays on synthetic sectors (raw, the user data of Mode 2 Form 1 and
// Mode 1 sectors, cooked), the guard that switches disc patching off, guest-memory writes
// after a state load or at boot into the machine's 2 MiB of RAM, the plugin
// calls with the queries plugins read their settings with; and end to end, a
// committed plan's patch reaching guest RAM through the CD-ROM drive and DMA.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mods/runtime_messages.h"
#include "runtime/core/bus.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/core/interp/dirty_ram.h"
#include "tests/mods/runtime_test_support.h"
#include "tests/runtime/devices/cdrom_fixture.h"
#include "tests/support/mini_host.h"

// What the game's screen was told (the game host's on-screen note).
std::vector<std::string> g_notes;
// The runtime calls this by its C name, so it needs C linkage and must stay outside the unnamed
// namespace below. It only records the text, which tests compare; the second argument is ignored.
extern "C" void host_osd_push(const char* text, int) { g_notes.emplace_back(text); }

namespace {

using namespace runtime_test;
using Write = ModResolution::Write;
using Bytes = std::vector<uint8_t>;

Write write_at(ModPatchTarget target, uint64_t address, Bytes expected, Bytes replacement)
{
    Write write;
    write.target = target;
    write.address = address;
    write.expected = std::move(expected);
    write.replacement = std::move(replacement);
    write.package = "p";
    write.feature = "f";
    return write;
}

// The replacement stays empty and the fields carry the new bytes, each at an offset from address.
// expected still guards the whole span, so bytes between the fields are checked but not changed.
Write sparse_at(ModPatchTarget target, uint64_t address, Bytes expected, std::vector<Write::Field> fields)
{
    Write write = write_at(target, address, std::move(expected), {});
    write.fields = std::move(fields);
    return write;
}

ModResolution::Overlay overlay_at(ModPatchTarget target, uint64_t offset, Bytes payload)
{
    ModResolution::Overlay overlay;
    overlay.target = target;
    overlay.offset = offset;
    overlay.payload = std::move(payload);
    return overlay;
}

// A raw Mode 2 sector of LBA lba with recognisable bytes; Form 2 when form2.
Bytes raw_sector(uint32_t lba, bool form2 = false)
{
    Bytes sector(kRawSectorBytes);
    // Neighbouring bytes differ by 7 and neighbouring sectors by 1 (mod 256), so data placed at a
    // wrong offset or taken from the next sector shows up.
    for (size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<uint8_t>(i * 7 + lba);
    // Byte 15 is the sector's mode and byte 18 the submode, where bit 0x20 marks Form 2. They are
    // set after the fill, which would overwrite them.
    sector[15] = 2;
    sector[18] = form2 ? 0x20 : 0x08;
    return sector;
}

Bytes bytes_at(const Bytes& sector, size_t at, size_t count)
{
    return Bytes(sector.begin() + static_cast<std::ptrdiff_t>(at), sector.begin() + static_cast<std::ptrdiff_t>(at + count));
}

// An initialised runtime whose active plan a test sets, with disc patching armed.
class Hooks : public ::testing::Test {
protected:
    // The runtime state is one global object, so it is replaced before and after each test. The
    // two flags are set by hand in place of a real initialisation and boot; tests that need
    // another state change them afterwards.
    void SetUp() override
    {
        mini_host_reset();
        runtime_mods() = RuntimeMods{};
        state().initialized = true;
        state().disc_plan_armed = true;
        g_notes.clear();
    }
    void TearDown() override { runtime_mods() = RuntimeMods{}; }

    static RuntimeMods& state() { return runtime_mods(); }

    // Takes the plan by value, so a test can change its own copy and install it again. The sector
    // indexes are built from the runtime state and so must come after the plan has been moved in.
    static void install(ModResolution plan)
    {
        plan.ok = true;
        plan.fingerprint = "fp";
        state().active = std::move(plan);
        build_sector_indexes(state());
    }

    // The sector after the hook, and what it printed on standard error.
    static Bytes patched(uint32_t lba, int raw, Bytes sector, std::string* err = nullptr)
    {
        testing::internal::CaptureStderr();
        mod_runtime_patch_disc_sector(lba, raw, sector.data(), static_cast<uint32_t>(sector.size()));
        const std::string printed = testing::internal::GetCapturedStderr();
        if (err) *err = printed;
        return sector;
    }
};

TEST_F(Hooks, disc_writes_land_in_raw_sectors_and_in_the_user_data_of_form_1_sectors)
{
    const uint32_t lba = 5;
    const Bytes raw = raw_sector(lba);
    const Bytes user = bytes_at(raw, kForm1UserOffset, kUserSectorBytes);
    // Raw offsets count 2352 bytes a sector and user offsets 2048, so for LBA 5 the first two
    // writes are at 11760 + 100 and 10240 + 300.
    const uint64_t raw_base = lba * kRawSectorBytes;
    const uint64_t user_base = lba * kUserSectorBytes;
    ModResolution plan;
    plan.writes = {
        write_at(ModPatchTarget::disc_raw, raw_base + 100, bytes_at(raw, 100, 2), {0xA1, 0xA2}),
        write_at(ModPatchTarget::disc_user, user_base + 300, bytes_at(user, 300, 2), {0xB1, 0xB2}),
        sparse_at(ModPatchTarget::disc_user, user_base + 2040, bytes_at(user, 2040, 8), {{1, {0xC1}}, {6, {0xC6, 0xC7}}}),
        write_at(ModPatchTarget::main_exe, 0x80010000u, {0}, {1}),
    };
    install(plan);

    // What each read should give: the bytes with the listed changes.
    auto with = [](Bytes sector, std::vector<std::pair<size_t, Bytes>> changes) {
        for (const auto& [at, bytes] : changes) std::copy(bytes.begin(), bytes.end(), sector.begin() + static_cast<std::ptrdiff_t>(at));
        return sector;
    };
    // User byte 300 is byte 324 of a raw Mode 2 sector. The sparse guard covers user bytes 2040 to
    // 2047, the last eight; its fields at 1 and 6 land at 2041 and 2046.
    const size_t u = kForm1UserOffset;
    Bytes short_raw = raw;
    short_raw.resize(kForm1UserOffset + kUserSectorBytes - 1);
    const Bytes form2 = raw_sector(lba, true);
    struct Case {
        const char* what;
        uint32_t lba;
        int raw_flag;
        Bytes sector;
        Bytes expected;
    } cases[] = {
        {"a raw Form 1 sector: both passes", lba, 1, raw,
         with(raw, {{100, {0xA1, 0xA2}}, {u + 300, {0xB1, 0xB2}}, {u + 2041, {0xC1}}, {u + 2046, {0xC6, 0xC7}}})},
        {"a raw Form 2 sector: no user pass", lba, 1, form2, with(form2, {{100, {0xA1, 0xA2}}})},
        {"a user-data read", lba, 0, user, with(user, {{300, {0xB1, 0xB2}}, {2041, {0xC1}}, {2046, {0xC6, 0xC7}}})},
        {"another sector", lba + 1, 1, raw_sector(lba + 1), raw_sector(lba + 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string err;
        EXPECT_EQ(patched(c.lba, c.raw_flag, c.sector, &err), c.expected);
        EXPECT_EQ(err, "");
    }
    EXPECT_EQ(ram[0x10000], 0) << "guest-memory writes wait for a boot or a state load";

    // A raw buffer too short for a user sector gets no user pass.
    plan.writes.erase(plan.writes.begin());
    // The raw write has been erased, so a sector that comes back unchanged and without a message
    // means that the user pass did not run, not that a guard failed.
    install(plan);
    std::string err;
    EXPECT_EQ(patched(lba, 1, short_raw, &err), short_raw);
    EXPECT_EQ(err, "");
}

TEST_F(Hooks, a_mode_1_sector_takes_user_writes_in_the_user_data_the_drive_hands_the_game)
{
    // An ISO made into a CHD, or a MODE1/2352 dump, reads back as raw Mode 1
    // sectors, whose user data the drive takes from byte 16. The user pass
    // went only to Mode 2 Form 1 sectors, so the same mod that changed the
    // ISO's files left the CHD's as they were, and said nothing.
    const uint32_t lba = 7;
    Bytes mode1 = raw_sector(lba);
    mode1[15] = 1;
    // In a Mode 2 sector 0x20 here would mean Form 2 and no user pass, so the mode has to be
    // looked at before this byte.
    mode1[18] = 0x20; // user data in Mode 1, no submode
    // Twelve sync bytes and a 4-byte header come first; Mode 1 has no subheader, which in Mode 2
    // moves the user data to byte 24.
    const size_t u = 16;
    const Bytes user = bytes_at(mode1, u, kUserSectorBytes);
    const uint64_t base = lba * kUserSectorBytes;
    ModResolution plan;
    plan.writes = {write_at(ModPatchTarget::disc_user, base + 300, bytes_at(user, 300, 2), {0xB1, 0xB2})};
    plan.overlays = {overlay_at(ModPatchTarget::disc_user, base + 2044, {0xE1, 0xE2, 0xE3, 0xE4})};
    install(plan);

    Bytes expected = mode1;
    expected[u + 300] = 0xB1;
    expected[u + 301] = 0xB2;
    std::copy_n(Bytes{0xE1, 0xE2, 0xE3, 0xE4}.begin(), 4, expected.begin() + u + 2044);
    std::string err;
    EXPECT_EQ(patched(lba, 1, mode1, &err), expected);
    EXPECT_EQ(err, "");
    EXPECT_FALSE(state().disc_patching_disabled);

    // The user bytes still match the guard, so only the mode byte can keep the write out.
    Bytes audio = mode1;
    audio[15] = 0; // neither data mode: no user data to patch
    EXPECT_EQ(patched(lba, 1, audio, &err), audio);
    EXPECT_EQ(err, "");
}

TEST_F(Hooks, nothing_is_patched_before_the_runtime_is_ready_and_armed)
{
    const Bytes raw = raw_sector(2);
    ModResolution plan;
    plan.writes = {write_at(ModPatchTarget::disc_raw, 2 * kRawSectorBytes, bytes_at(raw, 0, 1), {0xFF})};
    install(plan);
    state().disc_plan_armed = false;
    EXPECT_EQ(patched(2, 1, raw), raw) << "not armed";
    state().disc_plan_armed = true;
    state().initialized = false;
    EXPECT_EQ(patched(2, 1, raw), raw) << "not initialised";
    state().initialized = true;
    // A null buffer and an empty one must be left alone even when armed. The last check patches
    // with the same plan, which shows that the flags, and not a faulty plan, held the earlier
    // reads back.
    mod_runtime_patch_disc_sector(2, 1, nullptr, kRawSectorBytes);
    Bytes empty;
    EXPECT_EQ(patched(2, 1, empty), empty);
    EXPECT_NE(patched(2, 1, raw), raw);
}

// All raw guards of a sector are checked before its first raw byte is written: the write at byte
// 10 has a matching guard and still must not land when the one at byte 100 fails. Sector 6 is read
// before that, because after the failure even sectors whose own guards match are no longer
// patched.
TEST_F(Hooks, a_failing_raw_guard_leaves_the_sector_as_read_and_switches_disc_patching_off)
{
    const Bytes five = raw_sector(5);
    const Bytes six = raw_sector(6);
    const Bytes user5 = bytes_at(five, kForm1UserOffset, kUserSectorBytes);
    ModResolution plan;
    plan.writes = {
        write_at(ModPatchTarget::disc_raw, 5 * kRawSectorBytes + 10, bytes_at(five, 10, 1), {0x11}),
        write_at(ModPatchTarget::disc_raw, 5 * kRawSectorBytes + 100, {uint8_t(five[100] ^ 1)}, {0x22}),
        write_at(ModPatchTarget::disc_user, 5 * kUserSectorBytes + 7, bytes_at(user5, 7, 1), {0x33}),
        write_at(ModPatchTarget::disc_raw, 6 * kRawSectorBytes + 10, bytes_at(six, 10, 1), {0x44}),
    };
    install(plan);

    EXPECT_EQ(patched(6, 1, six)[10], 0x44) << "sector 6's own guard passes";
    std::string err;
    EXPECT_EQ(patched(5, 1, five, &err), five) << "neither the raw writes before the failing guard nor the user pass";
    EXPECT_EQ(err, "corvalith: disc mod plan fp rejected at LBA 5+100 (expected-byte guard failed; disc overlay "
                   "disabled)\n");
    EXPECT_EQ(g_notes, std::vector<std::string>{kNoteDiscModsOff}) << "the player, who sees no log, is told";
    EXPECT_TRUE(state().disc_patching_disabled);
    EXPECT_EQ(patched(6, 1, six), six) << "every later sector comes unpatched";
    EXPECT_EQ(g_notes.size(), 1u) << "once";
}

// The raw pass has finished when the user guards are checked, and it is not undone. The message
// counts from the start of the user data, 5+7, although that byte is at 24 + 7 = 31 in the raw
// sector.
TEST_F(Hooks, a_failing_user_guard_keeps_the_raw_pass_of_the_same_read)
{
    const Bytes five = raw_sector(5);
    ModResolution plan;
    plan.writes = {
        write_at(ModPatchTarget::disc_raw, 5 * kRawSectorBytes + 10, bytes_at(five, 10, 1), {0x11}),
        write_at(ModPatchTarget::disc_user, 5 * kUserSectorBytes + 7, {uint8_t(five[kForm1UserOffset + 7] ^ 1)}, {0x33}),
    };
    install(plan);
    std::string err;
    Bytes expected = five;
    expected[10] = 0x11;
    EXPECT_EQ(patched(5, 1, five, &err), expected);
    EXPECT_EQ(err, "corvalith: disc mod plan fp rejected at LBA 5+7 (expected-byte guard failed; disc overlay disabled)\n");
    EXPECT_TRUE(state().disc_patching_disabled);
}

TEST_F(Hooks, an_overlay_across_two_sectors_is_copied_in_part_into_each)
{
    Bytes payload(16);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(0xD0 + i);
    ModResolution plan;
    // Sixteen bytes from user byte 2040 split at 2048 into 8 for sector 3 and 8 for sector 4; from
    // raw byte 2350 they split at 2352 into 2 and 14. The second sector must continue within the
    // payload, not start it again.
    plan.overlays = {overlay_at(ModPatchTarget::disc_user, 3 * kUserSectorBytes + 2040, payload),
                     overlay_at(ModPatchTarget::disc_raw, 9 * kRawSectorBytes + 2350, payload)};
    install(plan);
    const Bytes head = bytes_at(payload, 0, 8), tail = bytes_at(payload, 8, 8);

    // One half is read raw and the other as user data, so both placements of a user overlay are
    // covered.
    const Bytes three = patched(3, 1, raw_sector(3));
    const Bytes four = patched(4, 0, bytes_at(raw_sector(4), kForm1UserOffset, kUserSectorBytes));
    EXPECT_EQ(bytes_at(three, kForm1UserOffset + 2040, 8), head);
    EXPECT_EQ(bytes_at(three, 0, kForm1UserOffset + 2040), bytes_at(raw_sector(3), 0, kForm1UserOffset + 2040));
    EXPECT_EQ(bytes_at(four, 0, 8), tail);
    EXPECT_EQ(bytes_at(four, 8, 100), bytes_at(raw_sector(4), kForm1UserOffset + 8, 100));

    EXPECT_EQ(bytes_at(patched(9, 1, raw_sector(9, true)), 2350, 2), bytes_at(payload, 0, 2));
    EXPECT_EQ(bytes_at(patched(10, 1, raw_sector(10, true)), 0, 14), bytes_at(payload, 2, 14));
}

// ---- guest memory ----

class MainWrites : public Hooks {
protected:
    void SetUp() override
    {
        // The base has to run first, since it throws away the runtime state with any plan in it.
        // The second guard covers 0x80013FFE to 0x80014001 and so crosses from page 0x13 into page
        // 0x14, with one field in each.
        Hooks::SetUp();
        ModResolution plan;
        plan.writes = {
            write_at(ModPatchTarget::main_exe, 0x80011000u, {0x10, 0x11}, {0xA0, 0xA1}),
            sparse_at(ModPatchTarget::main_exe, 0x80013FFEu, {0x20, 0x21, 0x22, 0x23}, {{0, {0xB0}}, {3, {0xB3}}}),
        };
        install(plan);
    }
    static void put(uint32_t address, Bytes bytes)
    {
        // The mask drops the segment bits and keeps the offset within 2 MiB of RAM: 0x80011000
        // becomes 0x11000.
        std::copy(bytes.begin(), bytes.end(), ram + (address & 0x1FFFFF));
    }
    static Bytes guest(uint32_t address, size_t count)
    {
        return Bytes(ram + (address & 0x1FFFFF), ram + (address & 0x1FFFFF) + count);
    }
    // The stock bytes of every guard in RAM.
    static void stock()
    {
        put(0x80011000u, {0x10, 0x11});
        put(0x80013FFEu, {0x20, 0x21, 0x22, 0x23});
    }
    static bool page_dirty(uint32_t page) { return dirty_ram_bitmap[page >> 5] & (1u << (page & 31)); }

    static std::string restore()
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        mod_runtime_on_savestate_loaded();
        std::string printed = testing::internal::GetCapturedStdout();
        return printed + testing::internal::GetCapturedStderr();
    }
};

// While main_plan_applied is false, a guarded byte may be the expected one or the one the plan
// writes there, so a state saved after patching is accepted too. Once the flag is set, a mismatch
// no longer stops the plan from being written. In the rejected row 0x99 lies at offset 2 of the
// sparse guard, which no field covers, hence the address 0x80014000 in the message.
TEST_F(MainWrites, a_state_load_writes_the_plan_again_when_ram_holds_its_guards)
{
    struct Case {
        const char* what;
        void (*ram_before)();
        bool applied_before;
        std::string printed;
        bool written;
    } cases[] = {
        {"the stock bytes", [] { stock(); }, false, "corvalith: reapplied mod plan fp after savestate restore\n", true},
        {"the plan's own bytes", [] { put(0x80011000u, {0xA0, 0xA1}); put(0x80013FFEu, {0xB0, 0x21, 0x22, 0xB3}); },
         false, "corvalith: reapplied mod plan fp after savestate restore\n", true},
        {"a byte of neither",
         [] {
             stock();
             put(0x80014000u, {0x99});
         },
         false,
         "corvalith: mod plan fp rejected after savestate restore at 0x80014000 (expected-byte guard failed)\n", false},
        {"anything, once the plan is in RAM", [] { put(0x80011000u, {0x55, 0x55}); }, true,
         "corvalith: reapplied mod plan fp after savestate restore\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mini_host_reset();
        // Set for each row, because the restore in the row before leaves its own result in the
        // flag.
        state().main_plan_applied = c.applied_before;
        c.ram_before();
        const Bytes first_before = guest(0x80011000u, 2), second_before = guest(0x80013FFEu, 4);
        g_notes.clear();
        EXPECT_EQ(restore(), c.printed);
        EXPECT_EQ(g_notes, c.written ? std::vector<std::string>{} : std::vector<std::string>{kNoteModsNotApplied});
        EXPECT_EQ(state().main_plan_applied, c.written);
        if (c.written) {
            EXPECT_EQ(guest(0x80011000u, 2), (Bytes{0xA0, 0xA1}));
            // Bytes 1 and 2 lie in the guard but in no field, so they keep what RAM held.
            EXPECT_EQ(guest(0x80013FFEu, 4), (Bytes{0xB0, second_before[1], second_before[2], 0xB3}));
            // The sparse write marks two pages: 0xB0 goes to 0x13FFE in page 0x13 and 0xB3 to
            // 0x14001 in page 0x14.
            EXPECT_TRUE(page_dirty(0x11) && page_dirty(0x13) && page_dirty(0x14));
            EXPECT_FALSE(page_dirty(0x12));
        } else {
            EXPECT_EQ(guest(0x80011000u, 2), first_before);
            EXPECT_EQ(guest(0x80013FFEu, 4), second_before);
            EXPECT_FALSE(page_dirty(0x11));
        }
    }
}

TEST_F(MainWrites, a_plan_without_guest_writes_counts_as_applied_and_prints_nothing)
{
    // install sets ok, so this is a valid plan that merely has nothing to write.
    install(ModResolution{});
    EXPECT_EQ(restore(), "");
    EXPECT_TRUE(state().main_plan_applied);

    state().main_plan_applied = false;
    state().active.ok = false;
    EXPECT_EQ(restore(), "");
    EXPECT_FALSE(state().main_plan_applied) << "a plan that is not ok is never applied";
}

// The kernel range set here is 0x13000 to 0x13FFF, and the only byte the plan writes into it is
// 0xB0 at 0x13FFE. That is enough to clear the marks of all bodies within the count; entry 3 is
// past the count and must survive.
TEST_F(MainWrites, a_write_over_blessed_kernel_code_withdraws_the_blessing)
{
    stock();
    // These globals outlive the test and are put back by hand at its end. The checks in between
    // are EXPECT, not ASSERT, so a failing one does not return early and leave them changed for
    // later tests.
    const int enabled = kbless_enabled;
    const uint32_t lo = s_kb_lo, span = s_kb_span, count = psx_bios_kernel_body_count;
    kbless_enabled = 1;
    s_kb_lo = 0x13000;
    s_kb_span = 0x1000;
    psx_bios_kernel_body_count = 3;
    uint8_t blessed[4];
    std::memcpy(blessed, kbless_state, sizeof blessed);
    kbless_state[0] = kbless_state[2] = 1;
    kbless_state[1] = 0;
    kbless_state[3] = 1; // past the count
    const uint64_t invalidations = kbless_invalidations;
    const uint32_t generation = g_dirty_ram_code_gen;
    restore();
    EXPECT_EQ(kbless_state[0] | kbless_state[1] | kbless_state[2], 0);
    EXPECT_EQ(kbless_state[3], 1);
    EXPECT_EQ(kbless_invalidations, invalidations + 2) << "bodies 0 and 2, once each";
    EXPECT_GT(g_dirty_ram_code_gen, generation);
    kbless_enabled = enabled;
    s_kb_lo = lo;
    s_kb_span = span;
    psx_bios_kernel_body_count = count;
    std::memcpy(kbless_state, blessed, sizeof blessed);
    kbless_invalidations = invalidations;
}

// The boot entry is called twice. On RAM without the guarded bytes it rejects the plan and writes
// nothing; once stock has put them there it writes the plan, without the line on standard output
// that a state load prints. A rejected boot does not bar a later one.
TEST_F(MainWrites, the_boot_entry_writes_the_plan_and_arms_disc_patching)
{
    state().disc_plan_armed = false;
    testing::internal::CaptureStderr();
    mod_runtime_on_game_boot();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "corvalith: mod plan fp rejected at boot at 0x80011000 (expected-byte guard failed)\n");
    EXPECT_EQ(g_notes, std::vector<std::string>{kNoteModsNotApplied});
    EXPECT_TRUE(state().disc_plan_armed) << "disc writes keep guards of their own";
    EXPECT_FALSE(state().main_plan_applied);
    EXPECT_EQ(guest(0x80011000u, 2), (Bytes{0, 0}));

    stock();
    testing::internal::CaptureStdout();
    mod_runtime_on_game_boot();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(state().main_plan_applied);
    EXPECT_EQ(guest(0x80011000u, 2), (Bytes{0xA0, 0xA1}));
}

// ---- plugin calls and queries ----

std::vector<std::string> g_plugin_log;

// A plugin callback gets no arguments, so the package it runs for has to come from current_plugin,
// which is set only during the call. The log line holds the callback, that package and the path
// found for it.
void log_plugin(const char* name)
{
    char path[64];
    const int found = psx_mod_current_resource_path("artwork", path, sizeof path);
    const ModResolution::Plugin* current = runtime_mods().current_plugin;
    g_plugin_log.push_back(std::string(name) + " " + (current ? current->package : "-") + " " +
                           (found ? path : "(none)"));
}

class PluginCalls : public Hooks {
protected:
    void SetUp() override
    {
        Hooks::SetUp();
        g_plugin_log.clear();
        EXPECT_TRUE(mod_register_activation_plugin("test.first", [] { log_plugin("first"); }));
        EXPECT_TRUE(mod_register_activation_plugin("test.second", [] { log_plugin("second"); }));
        registered_plugins()["test.second"].vblank = [] { log_plugin("second-vblank"); };

        ModPackage package;
        package.id = "p";
        package.version = "1.0.0";
        package.features = {ModFeature{"f", "F", "", "", "General", true, false}};
        ModOption name;
        name.feature = "f";
        name.id = "name";
        name.type = ModOptionType::choice;
        // No selection is made for the package, so the query has to fall back on this default. Its
        // five characters are what the buffer sizes in the option test are measured against.
        name.default_value = "abcde";
        package.options = {name};
        state().manager.packages["p"]["1.0.0"] = package;

        ModResolution plan;
        // The reverse of the order of registration, so the log shows that the plan decides. Only
        // test.second has a vblank callback, so a vblank has to pass over test.first.
        plan.plugins = {{"test.second", "q", "g"}, {"test.first", "p", "f"}};
        // Package q has another resource before its artwork, so a lookup has to match the package
        // and the resource id together.
        plan.resources = {{"p", "f", "artwork", "/art/first.png"}, {"q", "g", "other", "/art/other.png"},
                          {"q", "g", "artwork", "/art/second.png"}};
        install(plan);
    }
    void TearDown() override
    {
        registered_plugins().erase("test.first");
        registered_plugins().erase("test.second");
        g_plugin_log.clear();
        Hooks::TearDown();
    }
};

TEST_F(PluginCalls, plugins_run_in_plan_order_and_see_their_own_resources)
{
    mod_runtime_activate_plugins();
    mod_runtime_on_vblank();
    EXPECT_EQ(g_plugin_log, (std::vector<std::string>{"second q /art/second.png", "first p /art/first.png",
                                                      "second-vblank q /art/second.png"}));
    EXPECT_EQ(state().current_plugin, nullptr);

    char path[64] = "stale";
    // Without a current plugin the query fails and empties the buffer, so a caller that ignores
    // the result does not read stale text.
    EXPECT_EQ(psx_mod_current_resource_path("artwork", path, sizeof path), 0) << "outside a plugin call";
    EXPECT_STREQ(path, "");

    g_plugin_log.clear();
    state().active.ok = false;
    mod_runtime_activate_plugins();
    EXPECT_THAT(g_plugin_log, ::testing::IsEmpty());
}

// A value that does not fit is refused whole, not cut short: five characters and the NUL need 6
// bytes. A failed query still stores an empty string, except at size 0, where there is no room
// even for the terminator and the buffer stays as it was.
TEST_F(PluginCalls, an_option_value_is_copied_only_with_room_for_its_terminator)
{
    struct Case {
        const char* what;
        const char* option;
        int size;
        int result;
        std::string text;
    } cases[] = {
        {"room for five characters and the NUL", "name", 6, 1, "abcde"},
        {"one byte short", "name", 5, 0, ""},
        {"an option the package does not have", "other", 32, 0, ""},
        {"no room at all", "name", 0, 0, "stale"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char buffer[32] = "stale";
        EXPECT_EQ(psx_mod_option_value("p", "f", c.option, buffer, c.size), c.result);
        EXPECT_EQ(std::string(buffer), c.text);
    }
    char buffer[32] = "stale";
    EXPECT_EQ(psx_mod_option_value(nullptr, "f", "name", buffer, 32), 0);
    EXPECT_STREQ(buffer, "");
    state().active.ok = false;
    EXPECT_EQ(psx_mod_option_value("p", "f", "name", buffer, 32), 0) << "no plan in force";
}

// ---- end to end: the CD-ROM drive reads a patched sector into RAM ----

class PatchedDrive : public cdrom_test::CdromTest {
protected:
    void TearDown() override
    {
        cdrom_test::CdromTest::TearDown();
        runtime_mods() = RuntimeMods{};
    }
    TempDir dir_;
};

TEST_F(PatchedDrive, a_sector_read_through_dma_carries_the_committed_plan)
{
    const uint32_t lba = 16; // the volume descriptor: "\x01CD001" at user byte 0
    const Bytes stock(discs().iso_bytes.begin() + lba * kUserSectorBytes,
                      discs().iso_bytes.begin() + (lba + 1) * kUserSectorBytes);
    // The guard of the raw patch below, 4344303031, is this text in hex. Checking it first tells
    // an unexpected disc image apart from a patch that failed.
    ASSERT_EQ(bytes_at(stock, 1, 5), (Bytes{'C', 'D', '0', '0', '1'}));
    // The dump's Mode 2 sectors keep their user data at byte 24; the ISO
    // made into a CHD reads back as Mode 1 sectors, which keep it at 16.
    struct Case {
        const char* what;
        fs::path disc;
        uint64_t user_in_raw;
    } cases[] = {
        {"a cue sheet of Mode 2 sectors", discs().set.cue, kForm1UserOffset},
        {"an ISO made into a CHD", discs().set.iso_chd, kMode1UserOffset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The machine and the runtime state both start anew, so the second disc cannot be patched
        // by the plan of the first.
        reset_machine();
        runtime_mods() = RuntimeMods{};
        std::string disc_sha, error;
        ASSERT_TRUE(sha256_file(c.disc, disc_sha, &error)) << error;
        const fs::path mods = dir_.path() / c.disc.filename() / "mods";
        // Both patches aim at user data, but the raw one has to count the bytes before it: 16 *
        // 2352 + 24 + 1 = 37657 for the cue sheet and 16 * 2352 + 16 + 1 = 37649 for the CHD. The
        // user patch is at 16 * 2048 + 40 = 32808 for both. The manifest is bound to one disc by
        // its hash, so each disc gets a mods folder of its own.
        write_package(mods, "p", "1.0.0",
                      manifest("p",
                               patch("legacy", "disc_raw", lba * kRawSectorBytes + c.user_in_raw + 1, "4344303031",
                                     "5a5a5a5a5a") +
                                   patch("legacy", "disc_user", lba * kUserSectorBytes + 40, hex_bytes({stock[40]}),
                                         hex_bytes({uint8_t(stock[40] ^ 0xFF)})),
                               "1.0.0", "", disc_target(disc_sha)));
        ASSERT_TRUE(mod_runtime_initialize(mods, kGame, kEntry, "", &error)) << error;
        runtime_mods().manager.selections["p"].enabled = true;
        ASSERT_TRUE(mod_runtime_commit(c.disc, &error)) << error;
        // The commit alone is not enough: this call arms disc patching, and sectors read before it
        // come unpatched.
        mod_runtime_on_game_boot();

        insert(c.disc);
        start_read(lba, cdrom_test::kModeDouble);
        run(451584);
        ASSERT_EQ(irq_type(), 1);
        request_data(true);
        // 512 words of 4 bytes are the 2048 bytes of user data, which must come out the same for
        // both discs although they lie at different raw offsets.
        const Bytes got = dma_sector(0x10000, 512);
        Bytes expected = stock;
        std::fill(expected.begin() + 1, expected.begin() + 6, 0x5a);
        expected[40] ^= 0xFF;
        EXPECT_EQ(got, expected);
    }
}

} // namespace
