// The shard cache as the runtime reads it: which file names are shards, what
// a `.ranges` manifest must look like to be accepted, the ABI preflight that
// throws out a stale shard without deleting it, and the ranking of the gcc
// tree over the tcc tree.
#include "tests/runtime/core/overlay/overlay_fixture.h"

#include <sys/stat.h>

#include "tests/config/config_test_support.h"

namespace overlay_test {
namespace {

// Checks the overlay shard cache from the disk side. The tests write shard libraries and side
// files under root_, run the name parser, the manifest parser or the whole loader start, and then
// read the results back. Shard trees must be in place before init_loader, because that call scans
// them and fills the global index (s_cache_idx) and the lazy lists (s_lazy_man,
// s_lazy_range_links) that the later checks walk. The loader reports through one last-message text
// which a later report replaces, so each message is compared right after the call that produced
// it.
class OverlayCache : public OverlayTest {};

TEST_F(OverlayCache, shard_names_follow_the_grammar_and_only_regular_files_count)
{
    // An accepted name is eight hex digits, an underscore, eight more, an optional underscore with
    // another eight, then `.so`; either letter case will do. The first field is the region, so
    // "0009a000_deadbeef_00000001.so" gives 0x0009A000. Each rejected name breaks one rule: wrong
    // extension, five digits, a dash as separator, a G among the digits, or a seven-digit third
    // field.
    struct Case {
        const char* name;
        bool shard;
        uint32_t region;
    } const cases[] = {
        {"0009A000_DEADBEEF.so", true, 0x0009A000u},
        {"0009a000_deadbeef_00000001.so", true, 0x0009A000u},
        {"0009A000_DEADBEEF.dylib", false, 0},
        {"9A000_DEADBEEF.so", false, 0},
        {"0009A000-DEADBEEF.so", false, 0},
        {"0009A000_DEADBEEG.so", false, 0},
        {"0009A000_DEADBEEF_0000001.so", false, 0},
    };
    for (const Case& c : cases) {
        uint32_t region = 0;
        EXPECT_EQ(psx_overlay_cache_name_parse(c.name, &region, nullptr), c.shard ? 1 : 0) << c.name;
        if (c.shard) {
            EXPECT_EQ(region, c.region) << c.name;
        }
    }

    const fs::path dir = root_ / "scan";
    write_file(dir / "0009A000_DEADBEEF.so", "x");
    write_file(dir / "0009A000_DEADBEEF_00000001.so", "x");
    write_file(dir / "0009A000_DEADBEEF.dylib", "x");
    fs::create_directories(dir / "000A0000_00000000.so"); // a directory with a shard name
    // Five names were not written, only four, and two of them count: the `.dylib` fails on its
    // name and the directory on its file type, although its name is valid.
    EXPECT_EQ(psx_overlay_posix_scan_cache_dir(dir.c_str(), nullptr, nullptr), 2);
    // A missing directory counts as an empty one, not as an error value.
    EXPECT_EQ(psx_overlay_posix_scan_cache_dir((root_ / "absent").c_str(), nullptr, nullptr), 0);
}

TEST_F(OverlayCache, manifests_are_accepted_only_when_every_line_and_function_checks_out)
{
    const std::string f1 = "F 80010000 1234\nR 80010000 10\n";
    const std::string f2 = "F 80011000 1234\nR 80011000 8\n";
    // Numbers in a manifest are hexadecimal, so "R 80010000 10" covers 16 bytes. 80010000 and
    // A0010000 are the same RAM address seen through two segments, hence a duplicate entry.
    // 801FFFF0 plus 20 ends at 80200010, past the 2 MiB of RAM. A length of 3 fails the whole
    // manifest only when it belongs to the last function.
    struct Case {
        const char* what;
        std::string text;
        int functions; // 0: invalid
    } const cases[] = {
        {"two functions", f1 + f2, 2},
        {"CRLF line ends", "F 80010000 1234\r\nR 80010000 10\r\n", 1},
        {"comments, blank lines and a lower-case f are ignored", "# note\n\n  f 80020000 1\n" + f1, 1},
        {"an R line before any F line is ignored", "R 80030000 4\n" + f1, 1},
        {"a pair line", "P 0123456789abcdef\n" + f1, 1},
        {"F without R", "F 80010000 1234\n", 0},
        {"only an R line", "R 80010000 10\n", 0},
        {"a 17-digit pair id", "P 10123456789abcdef\n" + f1, 0},
        {"a second P line", "P 1\nP 2\n" + f1, 0},
        {"a 129-character line", f1 + "#" + std::string(128, 'x') + "\n", 0},
        {"a 128-character line", f1 + "#" + std::string(127, 'x') + "\n", 1},
        {"a byte of 128 or above", f1 + "# \xC3\xA9\n", 0},
        {"a length of 3 in the last function", f2 + "F 80010000 1234\nR 80010000 3\n", 0},
        {"a length of 3 in an earlier function", "F 80010000 1234\nR 80010000 3\n" + f2, 2},
        {"one entry under two segments", f1 + "F A0010000 1\nR A0010000 10\n", 0},
        {"a range that misses its entry", "F 80010000 1\nR 80010010 10\n", 0},
        {"a range beyond RAM", "F 801FFFF0 1\nR 801FFFF0 20\n", 0},
        {"a zero length", f1 + "R 80010010 0\n", 0},
        {"a seventeenth range", [] {
             std::string t = "F 80010000 1\n";
             // The sum is a decimal number whose digits are then read as hex: i = 1 gives
             // "80010010" and i = 16 gives "80010160". The ranges therefore stay 16 or more bytes
             // apart and do not overlap, which leaves their number, 17, as the thing under test.
             for (int i = 0; i < 17; ++i) t += "R " + std::to_string(80010000 + i * 10) + " 4\n";
             return t;
         }(), 0},
        {"a number of nine digits", "F 080010000 1\nR 80010000 10\n", 0},
    };
    for (const Case& c : cases) {
        const fs::path path = root_ / "m.ranges";
        write_file(path, c.text);
        // Starting from -1 shows that a rejected manifest has its count set to 0 by the parser
        // rather than left untouched.
        int n = -1;
        OverlayManifestFunction* fns = parse_manifest(path.c_str(), &n, nullptr, nullptr, nullptr);
        EXPECT_EQ(fns != nullptr, c.functions > 0) << c.what;
        EXPECT_EQ(n, c.functions) << c.what;
        // The caller owns the returned array. A rejected manifest returns null, which free
        // accepts.
        std::free(fns);
    }
}

TEST_F(OverlayCache, a_manifest_reports_its_pair_id_and_provenance_header)
{
    // The variant is 0 without a header, 1 for hosted-v1, 2 for orphan-v1 and -1 for a provenance
    // line of unknown version. An unknown version does not reject the manifest: its functions and
    // pair id are still returned. The orphan line ends in a carriage return to show that it is
    // dropped before the comparison.
    struct Case {
        const char* header;
        int variant;
    } const cases[] = {
        {nullptr, 0},
        {"# corvalith overlay provenance hosted-v1", 1},
        {"# corvalith overlay provenance orphan-v1\r", 2},
        {"# corvalith overlay provenance hosted-v2", -1},
    };
    for (const Case& c : cases) {
        const fs::path path = root_ / "h.ranges";
        std::string text = c.header ? std::string(c.header) + "\n" : "";
        write_file(path, text + "P 00000000DEADBEEF\nF 800A0000 7\nR 800A0000 c\n");
        // 9 is not among the expected variants, so a header value the parser failed to write would
        // show up, even in the case that expects 0.
        int n = 0, has_pair = 0, header = 9;
        uint64_t pair = 0;
        OverlayManifestFunction* fns = parse_manifest(path.c_str(), &n, &pair, &has_pair, &header);
        // Has to be an ASSERT, since fns[0] is read below.
        ASSERT_NE(fns, nullptr) << (c.header ? c.header : "none");
        EXPECT_EQ(header, c.variant);
        EXPECT_EQ(has_pair, 1);
        EXPECT_EQ(pair, 0xDEADBEEFull);
        EXPECT_EQ(fns[0].entry, 0x800A0000u);
        EXPECT_EQ(fns[0].lengths[0], 12u);
        std::free(fns);
    }
    // Two header lines make the variant unusable for pairing.
    write_file(root_ / "h2.ranges", "# corvalith overlay provenance hosted-v1\n# corvalith overlay provenance "
                                    "hosted-v1\nF 800A0000 7\nR 800A0000 c\n");
    int header = 0, n = 0;
    std::free(parse_manifest((root_ / "h2.ranges").c_str(), &n, nullptr, nullptr, &header));
    EXPECT_EQ(header, -1);
}

TEST_F(OverlayCache, a_stale_abi_shard_is_refused_kept_on_disk_and_blocks_the_marker)
{
    const std::vector<ManifestFn> fns = both_functions();
    const fs::path stale = place(OVERLAY_SHARD_ABI20, tree(), "000A0000_00000001.so", manifest_text(fns, &kPairId));
    SweepCounters counters{0, 0};
    // Runs the sweep callback alone first. Its message names the single file; init_loader ends
    // with a summary that would hide it. ABI 20 is printed as 0x14 against the runtime's 0x15.
    psx_overlay_posix_scan_cache_dir(tree().c_str(), posix_abi_sweep_file, &counters);
    char expected[1024];
    std::snprintf(expected, sizeof expected, "ABI preflight rejecting %s: dll=0x14 runtime=0x15", stale.c_str());
    EXPECT_STREQ(overlay_loader_last_message(), expected);
    EXPECT_EQ(counters.rejected, 1);

    init_loader();
    std::snprintf(expected, sizeof expected, "abi preflight: rejected 1 stale DLL(s), kept 0 in %s", tree().c_str());
    EXPECT_STREQ(overlay_loader_last_message(), expected);
    EXPECT_EQ(s_cache_idx_count, 0);
    EXPECT_TRUE(fs::exists(stale));
    // The marker carries the runtime ABI in hex in its name. It must not appear while a stale
    // shard remains in the folder.
    EXPECT_FALSE(fs::exists(tree() / ".abi_00000015.ok"));
    EXPECT_EQ(overlay_loader_dispatch(&g_mini_cpu, kFnA), 0) << "its code runs in the interpreter";

    // Once the stale file is gone the folder earns its marker.
    fs::remove(stale);
    place(OVERLAY_SHARD_OK, tree(), "000A0000_00000002.so", manifest_text(fns, &kPairId));
    // Drops the state of the first start so that the second one scans the changed folder afresh.
    overlay_loader_reset();
    init_loader();
    EXPECT_EQ(s_cache_idx_count, 1);
    EXPECT_TRUE(fs::exists(tree() / ".abi_00000015.ok"));
}

TEST_F(OverlayCache, the_scan_indexes_gcc_shards_first_and_links_their_functions_by_entry_and_page)
{
    const std::vector<ManifestFn> fns = both_functions();
    // The tcc shard is written first and has the lower number, so neither creation order nor file
    // name order would put the gcc shard at index 0.
    place(OVERLAY_SHARD_OK, tree("tcc"), "000A0000_00000001.so", manifest_text(fns, &kPairId));
    place(OVERLAY_SHARD_OK, tree("gcc"), "000A0000_00000002.so", manifest_text(fns, &kPairId));
    write_file(tree("gcc") / "000A0000_00000002.resident", "# corvalith bios resident shard v1\n");
    setenv("PSX_OVERLAY_CACHE_INVENTORY", "1", 1);
    // The capture has to be open before the scan runs and is closed before the first ASSERT below,
    // so an early return cannot leave stderr redirected.
    testing::internal::CaptureStderr();
    overlay_loader_reset();
    g_overlay_region_floor = 0x98000u;
    // Resident shards load at once: clear RAM first so none of them is valid.
    std::memset(ram + 0xA0000, 0, 0x2000);
    init_loader();
    const std::string inventory = testing::internal::GetCapturedStderr();
    ASSERT_EQ(s_cache_idx_count, 2);
    EXPECT_EQ(s_cache_idx[0].kind, kOvlKindGcc);
    EXPECT_EQ(s_cache_idx[1].kind, kOvlKindTcc);
    EXPECT_EQ(s_cache_idx[0].resident, 1);
    EXPECT_EQ(s_cache_idx[0].nfuncs, 2);
    EXPECT_EQ(s_cache_idx[0].nindexed, 2);
    EXPECT_NE(inventory.find("overlay cache scan: 2 shared library file(s) indexed [arch=linux-x64]"),
              std::string::npos)
        << inventory;
    EXPECT_NE(inventory.find("000A0000_00000002.so (region=0x000A0000, functions=2, BIOS-resident)"),
              std::string::npos)
        << inventory;
    // One bit stands for one 4-byte word, 32 words to an element, so an element covers 128 bytes.
    // Address 0xA0000 lands in element 0x1400, bit 0. The index uses the RAM address without its
    // segment bits.
    EXPECT_TRUE((s_exact_entry_bitmap[0xA0000 >> 7] >> ((0xA0000 >> 2) & 31)) & 1u);
    // Here one bit stands for a 4 KiB page: page 0xA0 is element 5, bit 0.
    EXPECT_TRUE((overlay_watch_bitmap[0xA0 >> 5] >> (0xA0 & 31)) & 1u) << "stores into the code bump its page";
    // Both shards' copies of function A sit in one bucket; page 0xA1 links B twice.
    int in_bucket = 0;
    // The walk counts whatever hangs in the bucket without comparing entries, so a result of 2
    // also means that function B hashes elsewhere. A negative index ends the chain.
    for (int l = s_lazy_entry_head[ovl_lazy_bucket(kFnA)]; l >= 0; l = s_lazy_man[l].next_in_bucket) ++in_bucket;
    EXPECT_EQ(in_bucket, 2);
    int on_page = 0;
    for (int l = s_lazy_page_head[0xA1]; l >= 0; l = s_lazy_range_links[l].next) ++on_page;
    EXPECT_EQ(on_page, 2);
}

TEST_F(OverlayCache, side_files_that_are_not_regular_files_read_as_no_manifest_and_not_resident)
{
    // A FIFO once blocked the scan (and with it the whole start) until a
    // writer came along; a manifest linked to /dev/zero was read for ever.
    const std::vector<ManifestFn> fns = both_functions();
    const fs::path fifo = place(OVERLAY_SHARD_OK, tree(), "000A0000_00000001.so", "");
    const fs::path zero = place(OVERLAY_SHARD_OK, tree(), "000A0000_00000002.so", "");
    const fs::path folder = place(OVERLAY_SHARD_OK, tree(), "000A0000_00000003.so", "");
    const fs::path good = place(OVERLAY_SHARD_OK, tree(), "000A0000_00000004.so", manifest_text(fns, &kPairId));
    // Takes a copy of the path first, because replace_extension changes the object it is called
    // on.
    auto side = [](const fs::path& so, const char* ext) { return fs::path(so).replace_extension(ext); };
    for (const char* ext : {".ranges", ".resident"}) {
        // The name must be free before mkfifo, which fails on an existing path. Removing a file
        // that does not exist is no error.
        fs::remove(side(fifo, ext));
        ASSERT_EQ(mkfifo(side(fifo, ext).c_str(), 0600), 0);
        fs::remove(side(zero, ext));
        fs::create_symlink("/dev/zero", side(zero, ext));
        fs::remove(side(folder, ext));
        fs::create_directories(side(folder, ext));
    }
    // The time limit turns a blocked open or an endless read into a test failure instead of a hung
    // run.
    ASSERT_TRUE(config_test::finishes_within(5, [&] {
        int n = 0;
        init_loader();
        return s_cache_idx_count == 4 && !parse_manifest(side(fifo, ".ranges").c_str(), &n, nullptr, nullptr, nullptr) &&
               !parse_manifest(side(zero, ".ranges").c_str(), &n, nullptr, nullptr, nullptr) &&
               cache_path_is_bios_resident(fifo.c_str()) == 0;
    })) << "the scan blocked or read without end";

    init_loader();
    ASSERT_EQ(s_cache_idx_count, 4);
    for (int i = 0; i < s_cache_idx_count; ++i) {
        const OverlayCacheEntry& e = s_cache_idx[i];
        // Entries are matched by path, so the test does not depend on the scan order. The three
        // shards with unusable side files stay in the index, just with no manifest and no
        // functions.
        const bool is_good = e.path == good.string();
        EXPECT_EQ(e.manifest_ok, is_good ? 1 : 0) << e.path;
        EXPECT_EQ(e.nfuncs, is_good ? 2 : 0) << e.path;
        EXPECT_EQ(e.resident, 0) << e.path;
    }
}

TEST_F(OverlayCache, each_page_lists_the_functions_touching_it_once_each_in_manifest_order)
{
    // Two ranges on one page, a range over three pages, and later ranges
    // returning to a page the function reached before.
    const std::vector<ManifestFn> fns = {
        {0x800A0000u, 1, {{0x800A0000u, 8}, {0x800A0100u, 8}}},
        {0x800A1000u, 2, {{0x800A1000u, 8}, {0x800A2F00u, 0x1200}, {0x800A0200u, 8}}},
        {0x800A2000u, 3, {{0x800A3800u, 0x1000}, {0x800A2000u, 8}, {0x800A3000u, 8}}},
        {0x800A5000u, 4, {{0x800A5000u, 4}}},
        {0x800A0300u, 5, {{0x800A0300u, 4}, {0x800A4800u, 8}}},
    };
    // The order is that of the manifest, not of the addresses: on page A0 the function at 800A0300
    // comes last because it is the fifth one listed.
    const std::vector<std::pair<uint32_t, std::vector<uint32_t>>> pages = {
        {0xA0, {0x800A0000u, 0x800A1000u, 0x800A0300u}},
        {0xA1, {0x800A1000u}},
        {0xA2, {0x800A1000u, 0x800A2000u}},
        {0xA3, {0x800A1000u, 0x800A2000u}},
        {0xA4, {0x800A1000u, 0x800A2000u, 0x800A0300u}},
        {0xA5, {0x800A5000u}},
        {0xA6, {}},
    };
    place(OVERLAY_SHARD_OK, tree(), "000A0000_00000001.so", manifest_text(fns));
    init_loader();
    ASSERT_EQ(s_lazy_man_n, 5);
    size_t links = 0;
    for (const auto& [page, entries] : pages) {
        std::vector<uint32_t> linked;
        // A page link holds no function itself; its item is the index into s_lazy_man, where the
        // entry address is found.
        for (int l = s_lazy_page_head[page]; l >= 0; l = s_lazy_range_links[l].next) {
            linked.push_back(s_lazy_man[s_lazy_range_links[l].item].fn.entry);
        }
        EXPECT_EQ(linked, entries) << "page " << std::hex << page;
        if (entries.empty()) {
            EXPECT_EQ(s_lazy_page_tail[page], -1);
        } else {
            // The tail has to name the last link of the chain, since appending there is what keeps
            // manifest order.
            EXPECT_EQ(s_lazy_man[s_lazy_range_links[s_lazy_page_tail[page]].item].fn.entry, entries.back());
        }
        links += entries.size();
    }
    // The lists add up to 12 links. One link per range and page would give 14, with the first
    // function twice on A0 and the third twice on A3. The total also exposes links on pages not
    // listed above.
    EXPECT_EQ(size_t(s_lazy_range_link_n), links);
}

TEST_F(OverlayCache, shards_under_another_cache_tag_are_reported_as_a_hash_mismatch)
{
    // Same game, backend and architecture as the tree the loader reads, but a different tag in the
    // last folder. Such a shard must not be indexed, and the message has to name both tags.
    const fs::path other = root_ / kGame / "gcc" / "linux-x64" / "cg10_c5974900_gc00000001_f0";
    place(OVERLAY_SHARD_OK, other, "000A0000_00000001.so", "");
    init_loader();
    EXPECT_EQ(s_cache_idx_count, 0);
    EXPECT_NE(std::string(overlay_loader_last_message())
                  .find("*** OVERLAY CACHE HASH MISMATCH: this build reads gcc/cg10_c5974900_gc0badc0de_f0 but shards "
                        "exist under gcc/cg10_c5974900_gc00000001_f0."),
              std::string::npos)
        << overlay_loader_last_message();
}

TEST_F(OverlayCache, the_compile_backend_follows_the_configuration_then_the_environment)
{
    // The environment wins over the configured value, and a missing value counts as auto. An
    // unknown name such as "clang" is ignored, so the configured tcc stands. Auto picks gcc (1)
    // only when a toolchain is present and tcc (3) otherwise, while an explicit gcc is kept even
    // without one.
    struct Case {
        const char* configured;
        const char* env; // null: unset
        int toolchain;
        int backend;
        const char* message;
    } const cases[] = {
        {"gcc", nullptr, 0, 1, "backend resolved: want=gcc effective=gcc (gcc_toolchain=0)"},
        {"auto", nullptr, 1, 1, "backend resolved: want=auto effective=gcc (gcc_toolchain=1)"},
        {nullptr, nullptr, 0, 3, "backend resolved: want=auto effective=tcc (gcc_toolchain=0)"},
        {"gcc", "auto-no-gcc", 1, 3, "backend resolved: want=auto-no-gcc effective=tcc (gcc_toolchain=1)"},
        {"tcc", "gcc", 0, 1, "backend resolved: want=gcc effective=gcc (gcc_toolchain=0)"},
        {"tcc", "clang", 1, 3, "backend resolved: want=tcc effective=tcc (gcc_toolchain=1)"},
    };
    for (const Case& c : cases) {
        if (c.env) {
            setenv("PSX_OVERLAY_BACKEND", c.env, 1);
        } else {
            // Clears a value inherited from the shell or set by another case, which would
            // otherwise override the configured one.
            unsetenv("PSX_OVERLAY_BACKEND");
        }
        EXPECT_EQ(overlay_backend_resolve(c.configured, c.toolchain), c.backend) << c.message;
        EXPECT_STREQ(s_backend_msg, c.message);
    }
}

} // namespace
} // namespace overlay_test
