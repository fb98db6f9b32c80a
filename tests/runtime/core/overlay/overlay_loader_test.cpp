// Loading one shard: the services table it receives, the refusals of a
// library and manifest that were not published together or that lack a
// function, the recognition of one pair published twice, the ranking of the
// gcc tree, the state a candidate starts in, and the loader's switches.
#include "tests/runtime/core/overlay/overlay_fixture.h"

#include "runtime/core/interp/call_contract.h"
#include "runtime/core/interp/dirty_ram.h"
#include "runtime/core/hle_bios.h"
#include "runtime/core/interp/interp_links.h"
#include "runtime/core/timing/timing.h"

namespace overlay_test {
namespace {

// Most tests here follow one order: `both_functions` puts the guest code in RAM so that the
// manifest CRCs match it, `place` writes the library and its `.ranges` file into the cache tree,
// `init_loader` starts the loader on that tree, and `load_one_dll` returns the number of
// candidates it added. The results are read from the loader's own globals, which the fixture
// resets before and after a test.
class OverlayLoader : public OverlayTest {};

// The services table in slot order, as the shard ABI fixes it.
std::vector<const void*> expected_table()
{
    // A function pointer does not convert implicitly to `const void*`, so function slots need this
    // cast. The slots that hold the address of a variable do not.
    auto f = [](auto fn) { return reinterpret_cast<const void*>(fn); };
    // Position is the slot number, counted from 0, so an entry added or moved shifts what shards
    // call: the test shard uses slots 0, 3, 5 and 16 by number. Slot 7 is expected to be null.
    // Slot 3 is read back from `s_callbacks`, so comparing it proves nothing, and the test checks
    // separately that it is not null.
    return {f(overlay_dispatch_call_probed),
            f(overlay_ci_wrapper),
            f(overlay_ci_at_wrapper),
            s_callbacks.advance_cycles ? f(s_callbacks.advance_cycles) : nullptr, // an inline: its own copy
            f(gte_execute),
            f(psx_syscall),
            f(psx_unknown_dispatch),
            nullptr,
            f(psx_restore_state_escape),
            &g_psx_call_bail,
            &g_psx_bail_first,
            &g_psx_bail_resolved,
            f(psx_ws_backdrop_x),
            f(psx_ws_x_margin),
            f(psx_ws_sprite_tag),
            f(psx_ws_backdrop_value),
            f(psx_native_bad_entry),
            f(psx_cyc_load_word_slow),
            f(psx_cyc_load_half_slow),
            f(psx_cyc_load_byte),
            f(psx_cyc_lwc2_read),
            f(psx_icache_fetch_fn),
            f(psx_muldiv_set),
            f(psx_muldiv_stall),
            f(psx_mult_latency_s),
            f(psx_mult_latency_u),
            f(psx_gte_stall),
            f(psx_gte_read),
            f(psx_slice_block_impl),
            f(gte_read_data),
            f(gte_read_ctrl),
            f(gte_write_data),
            f(gte_write_ctrl),
            f(psx_rfe_mark_escape),
            f(psx_ws_player_x_bound),
            f(gte_precision_store_word),
            f(psx_ws_depth_bound),
            f(psx_ws_plane_nx),
            f(psx_ws_xclip_bound),
            f(psx_ws_cull_keep_result),
            f(psx_ws_aspect_cone_result),
            f(psx_ws_angle_widen),
            &pgxp_hooks_table};
}

TEST_F(OverlayLoader, a_valid_shard_loads_with_the_services_table_in_slot_order)
{
    // `both_functions` runs while the arguments are built, so the code is in RAM before the load
    // and both candidates can start out valid.
    const fs::path so = place(OVERLAY_SHARD_OK, tree(), "000A0000_00000001.so", manifest_text(both_functions(), &kPairId));
    init_loader();
    ASSERT_EQ(load_one_dll(so.c_str()), 2) << overlay_loader_last_message();
    char expected[1024];
    std::snprintf(expected, sizeof expected, "loaded %s -> 2 manifest candidates", so.c_str());
    EXPECT_STREQ(overlay_loader_last_message(), expected);

    // `shard_global` returns null for a library that is not loaded, so these dereferences rely on
    // the load assertion above.
    ASSERT_EQ(*shard_global<int>(so, "shard_init_calls"), 1);
    const void* const* table = *shard_global<const void* const*>(so, "shard_table");
    // The shard must hold the address of `s_callbacks` itself, not of a copy.
    ASSERT_EQ(static_cast<const void*>(table), static_cast<const void*>(&s_callbacks));
    const std::vector<const void*> want = expected_table();
    // This has to stop the test on a mismatch, because the loop below indexes the live table by
    // the length of the expected one.
    ASSERT_EQ(want.size(), size_t(kOverlayCallbackSlots));
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(table[i], want[i]) << "slot " << i;
    EXPECT_NE(table[3], nullptr);

    ASSERT_EQ(s_cand_n, 2);
    // Entries are kept without the segment bits: 0x800A0000 becomes 0x000A0000.
    EXPECT_EQ(s_cand[0].entry, kFnA & 0x1FFFFFFFu);
    EXPECT_EQ(s_cand[0].state, kOvlValid);
    EXPECT_EQ(s_valid_count, 2u);
    EXPECT_EQ(s_cand[0].kind, kOvlKindGcc);
    // One bit per page, 32 pages to a word. The entry 0x000A0000 shifted right by 12 gives page
    // 0xA0, which is word 5, bit 0.
    EXPECT_TRUE((overlay_watch_bitmap[0xA0 >> 5] >> (0xA0 & 31)) & 1u);
}

TEST_F(OverlayLoader, a_library_and_manifest_not_published_together_are_refused_without_deleting)
{
    const std::vector<ManifestFn> fns = both_functions();
    const uint64_t other_pair = kPairId + 1;
    // `pair` is used only when `p_line` is true; otherwise the manifest is written without a P
    // line.
    struct Case {
        const char* what;
        const char* built;
        bool p_line;
        const uint64_t* pair;
    } const cases[] = {
        {"P line without the export", OVERLAY_SHARD_NOPAIR, true, &kPairId},
        {"the export without a P line", OVERLAY_SHARD_OK, false, nullptr},
        {"another pair id", OVERLAY_SHARD_OK, true, &other_pair},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path so = place(c.built, tree(), "000A0000_0000000" + std::to_string(++n) + ".so",
                                  manifest_text(fns, c.p_line ? c.pair : nullptr));
        // Clears what the previous case left, so the candidate count and the message below belong
        // to this case alone.
        overlay_loader_reset();
        init_loader();
        EXPECT_EQ(load_one_dll(so.c_str()), 0) << c.what;
        char expected[1024];
        std::snprintf(expected, sizeof expected,
                      "DLL/manifest pair mismatch in %s -- rejecting without deleting (publication may be in progress)",
                      so.c_str());
        EXPECT_STREQ(overlay_loader_last_message(), expected) << c.what;
        EXPECT_EQ(s_cand_n, 0) << c.what;
        EXPECT_TRUE(fs::exists(so)) << c.what;
        // Takes this case's library out of the tree before the next `init_loader` call.
        fs::remove(so);
    }
}

TEST_F(OverlayLoader, one_missing_function_refuses_the_whole_shard)
{
    // The manifest lists both functions while the library exports only the first, so a loader that
    // accepted partial shards would return 1 here.
    const fs::path so =
        place(OVERLAY_SHARD_MISSING, tree(), "000A0000_00000001.so", manifest_text(both_functions(), &kPairId));
    init_loader();
    EXPECT_EQ(load_one_dll(so.c_str()), 0);
    char expected[1024];
    std::snprintf(expected, sizeof expected,
                  "manifest/export mismatch in %s: missing func_800A1000 -- rejecting whole DLL", so.c_str());
    EXPECT_STREQ(overlay_loader_last_message(), expected);
    EXPECT_EQ(s_cand_n, 0);
    // The lookup opens with RTLD_NOLOAD, so null shows that the refused library is no longer
    // mapped.
    EXPECT_EQ(shard_global<int>(so, "shard_init_calls"), nullptr) << "the library was closed again";
}

// A shard cut short (a publication interrupted by a crash or a full disk)
// still has its ELF and program headers, but its segments reach past the end
// of the file: mapping them would fault inside dlopen. The preflight and the
// loader refuse it by name and leave it on disk.
TEST_F(OverlayLoader, a_truncated_shard_is_refused_by_the_preflight_and_the_loader)
{
    const std::string manifest = manifest_text(both_functions(), &kPairId);
    const fs::path whole = place(OVERLAY_SHARD_OK, tree(), "000A0000_00000001.so", manifest);
    const std::string bytes = read_file(whole);
    // Makes sure that keeping 2048 bytes really shortens the file.
    ASSERT_GT(bytes.size(), 2048u);
    // The complete library must go, or the index would still count it and the check for 0 entries
    // would fail.
    fs::remove(whole);
    const fs::path cut = tree() / "000A0000_00000002.so";
    write_file(cut, bytes.substr(0, 2048));
    // The manifest is complete, which leaves the library as the only reason for a refusal.
    write_file(tree() / "000A0000_00000002.ranges", manifest);

    init_loader();
    EXPECT_EQ(s_cache_idx_count, 0) << "the preflight took it out of the index";
    // 00000015 is hexadecimal for 21, the ABI version the test shard reports by default.
    EXPECT_FALSE(fs::exists(tree() / ".abi_00000015.ok"));
    EXPECT_TRUE(fs::exists(cut));

    // The loader on its own (the preflight may have been skipped by a marker).
    overlay_loader_reset();
    EXPECT_EQ(load_one_dll(cut.c_str()), 0);
    const std::string message = overlay_loader_last_message();
    // `rfind` with position 0 can match only at the start, so this is a prefix test; the rest of
    // the message is the dynamic loader's own wording.
    EXPECT_EQ(message.rfind("dlopen(" + cut.string() + ") failed: ", 0), 0u) << message;
    EXPECT_NE(message.find("truncated"), std::string::npos) << message;
    EXPECT_EQ(s_cand_n, 0);
    EXPECT_TRUE(fs::exists(cut));
}

TEST_F(OverlayLoader, the_same_pair_under_a_second_path_loads_once)
{
    const std::string manifest = manifest_text(both_functions(), &kPairId);
    const fs::path first = place(OVERLAY_SHARD_OK, tree(), "000A0000_00000001.so", manifest);
    const fs::path second = place(OVERLAY_SHARD_OK, tree(), "000A0000_00000002.so", manifest);
    init_loader();
    ASSERT_EQ(load_one_dll(first.c_str()), 2);
    // Taken after the first load, so the increase of one checked below comes from the duplicate
    // alone.
    const uint32_t gen = s_lazy_loader_gen;
    // -1 tells a recognised duplicate apart from a refusal, which returns 0.
    EXPECT_EQ(load_one_dll(second.c_str()), -1);
    EXPECT_EQ(s_cand_n, 2) << "no candidates added";
    EXPECT_EQ(s_pair_aliases, 1u);
    EXPECT_EQ(s_ndlls, 1);
    EXPECT_EQ(s_nloaded_paths, 2) << "never opened again";
    EXPECT_EQ(s_lazy_loader_gen, gen + 1);
    char expected[1024];
    std::snprintf(expected, sizeof expected,
                  "validated duplicate overlay pair in %s -- reusing canonical candidate bundle", second.c_str());
    EXPECT_STREQ(overlay_loader_last_message(), expected);
}

TEST_F(OverlayLoader, the_gcc_candidate_heads_the_chain_whichever_loads_first)
{
    // Both copies use the variant without a pair id and a manifest without a P line; with a shared
    // id the second load would count as a duplicate and add no candidates.
    const std::vector<ManifestFn> fns = both_functions();
    for (bool tcc_first : {true, false}) {
        SCOPED_TRACE(tcc_first ? "tcc first" : "gcc first");
        overlay_loader_reset();
        const fs::path tcc = place(OVERLAY_SHARD_NOPAIR, tree("tcc"), "000A0000_00000001.so", manifest_text(fns));
        const fs::path gcc = place(OVERLAY_SHARD_NOPAIR, tree("gcc"), "000A0000_00000002.so", manifest_text(fns));
        init_loader();
        ASSERT_EQ(load_one_dll((tcc_first ? tcc : gcc).c_str()), 2);
        ASSERT_EQ(load_one_dll((tcc_first ? gcc : tcc).c_str()), 2);
        int slot = -1;
        // Scans the whole index for the masked entry address, so the test does not depend on how
        // the loader picks a slot.
        for (uint32_t i = 0; i < kOvlIdxSlots; ++i) {
            if (s_idx[i].key == (kFnA & 0x1FFFFFFFu)) slot = int(i);
        }
        ASSERT_GE(slot, 0);
        // Chains link candidates by their index in `s_cand`, and -1 ends them. The checks below
        // require exactly two links, gcc and then tcc, in both load orders.
        const int head = s_idx[slot].head;
        EXPECT_EQ(s_cand[head].kind, kOvlKindGcc);
        ASSERT_GE(s_cand[head].next, 0);
        EXPECT_EQ(s_cand[s_cand[head].next].kind, kOvlKindTcc);
        EXPECT_EQ(s_cand[s_cand[head].next].next, -1);
        // Empties the tree so that the second pass starts without the first pass's shards.
        fs::remove_all(root_ / kGame);
    }
}

TEST_F(OverlayLoader, a_candidate_is_valid_only_when_its_code_and_every_delay_slot_are_covered)
{
    // A manifest written for code that is not in RAM yet, and one whose last
    // range ends on a branch whose delay slot no range covers.
    const uint32_t crc_a = [] {
        // The CRC has to be taken while the code is in RAM, since the bytes are zeroed again
        // before the load.
        put_words(kFnA, guest_fn_a());
        return ram_crc(kFnA, 12);
    }();
    // Two words cover 0x800A1000 to 0x800A1007. The `jr` sits at 0x800A1004, so its delay slot at
    // 0x800A1008 lies just outside the 8-byte range.
    put_words(kFnB, {addiu(kV0, 0, 1), jr(kRa)});
    const uint32_t crc_b = ram_crc(kFnB, 8);
    std::memset(ram + 0xA0000, 0, 12); // A's code is not loaded yet
    const std::vector<ManifestFn> fns = {ManifestFn{kFnA, crc_a, {{kFnA, 12}}}, ManifestFn{kFnB, crc_b, {{kFnB, 8}}}};
    const fs::path so = place(OVERLAY_SHARD_NOPAIR, tree(), "000A0000_00000001.so", manifest_text(fns));
    init_loader();
    // Stale candidates are still registered and counted; validity shows only in their state and in
    // `s_valid_count`.
    ASSERT_EQ(load_one_dll(so.c_str()), 2);
    EXPECT_EQ(s_cand[0].state, kOvlStale) << "code not loaded";
    EXPECT_EQ(s_cand[1].state, kOvlStale) << "CRC matches, delay slot unhashed";
    EXPECT_EQ(ovl_ranges_crc(s_cand[1].starts, s_cand[1].lengths, 1), crc_b);
    EXPECT_EQ(s_valid_count, 0u);

    // Written through the bus rather than with `put_words`, so the page generation moves as it
    // would for the game's own stores.
    store_words(kFnA, guest_fn_a()); // the game loads the code
    // The dispatch checks A again and runs it. B stays stale, so the valid count goes from 0 to 1.
    EXPECT_EQ(overlay_loader_dispatch(&g_mini_cpu, kFnA), 1);
    EXPECT_EQ(s_valid_count, 1u);
}

TEST_F(OverlayLoader, switches_are_read_at_initialisation)
{
    // The values cover parsing edges: commas and spaces both separate, a repeated address counts
    // once, a zero entry is skipped, a rate limit of 0 becomes every 1 call, 0x100 reads as 256,
    // and "0" leaves the diff off with no message.
    struct Case {
        const char* name;
        const char* value;
        const char* message;
    } const cases[] = {
        {"PSX_NATIVE_BLOCK", "0x80010000,0x80010000 123",
         "PSX_NATIVE_BLOCK seeded 2 native-block entries from '0x80010000,0x80010000 123'"},
        {"PSX_NATIVE_BLOCK", "0 0x800A0000", "PSX_NATIVE_BLOCK seeded 1 native-block entry from '0 0x800A0000'"},
        {"PSX_OVERLAY_NATIVE_OFF", "1", "PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot"},
        {"PSX_OVERLAY_IRQ_RATELIMIT", "0", "PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every 1 call(s)"},
        {"PSX_OVERLAY_IRQ_BUDGET", "0x100", "PSX_OVERLAY_IRQ_BUDGET set: native overlay IRQ checks every 256 guest cycle(s)"},
        {"PSX_OVERLAY_DIFF", "yes", "PSX_OVERLAY_DIFF set: native/interp shadow diff ON from boot"},
        {"PSX_OVERLAY_DIFF", "0", ""},
    };
    for (const Case& c : cases) {
        // Must come before `setenv`, because it unsets these variables, including the one set by
        // the previous case.
        reset_all();
        setenv(c.name, c.value, 1);
        init_loader();
        EXPECT_STREQ(overlay_loader_last_message(), c.message) << c.name << "=" << c.value;
        EXPECT_EQ(s_active, 1);
    }
    reset_all();
    setenv("PSX_NATIVE_BLOCK", "0x80010000,0x80010000 123", 1);
    init_loader();
    ASSERT_EQ(s_native_block_n, 2);
    // Addresses are stored without segment bits, yet the query below passes the full 0x80010000
    // and still matches.
    EXPECT_EQ(s_native_block[0], 0x00010000u);
    EXPECT_EQ(s_native_block[1], 123u);
    EXPECT_EQ(overlay_native_blocked(0x80010000u), 1);
}

} // namespace
} // namespace overlay_test
