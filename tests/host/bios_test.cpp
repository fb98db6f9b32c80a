// BIOS resolution and verification: the launcher's verdicts on forged images
// (the validated dump cannot be shipped; a file with its size and CRC-32
// checks the same), the model-token rule, the same-model and upward searches,
// and the retail search's order.
#include <gtest/gtest.h>

#include <cstring>

#include "host/bios.h"
#include "tests/host/host_sandbox.h"

namespace {

using host_test::forge_crc_file;
using host_test::HostSandbox;
using host_test::write_file;
namespace fs = std::filesystem;

// Fixture for the BIOS tests. Images are forged under root_ with a chosen size and CRC-32, so each
// test decides which of the two the code can object to. The code under test reads the globals
// s_openbios_allowed and g_lnch_argv0, which tests change freely, so both are put back before and
// after each test.
class Bios : public HostSandbox {
protected:
    void SetUp() override
    {
        HostSandbox::SetUp();
        s_openbios_allowed = true;
        g_lnch_argv0 = nullptr;
    }
    void TearDown() override
    {
        s_openbios_allowed = true;
        g_lnch_argv0 = nullptr;
        HostSandbox::TearDown();
    }

    // A field the callback forgot would still hold 0x5A bytes, which match neither the 0 or 1 nor
    // the text that the tests expect.
    OrbelLauncherCBiosVerify verify(const std::string& path)
    {
        OrbelLauncherCBiosVerify out;
        std::memset(&out, 0x5A, sizeof out); // every field must be written
        EXPECT_EQ(ae_bios_verify(path.c_str(), &out), 1);
        return out;
    }
};

TEST_F(Bios, verdicts_name_the_size_or_the_crc_of_what_was_picked)
{
    // 524288 is 512 * 1024, the one accepted size. The short and long files miss it by a single
    // byte and carry the right CRC, so only the size can refuse them.
    forge_crc_file(root_ / "good.bin", 524288, kValidatedBiosCrc);
    forge_crc_file(root_ / "other.bin", 524288, 0x1234ABCDu);
    forge_crc_file(root_ / "short.bin", 524287, kValidatedBiosCrc);
    forge_crc_file(root_ / "long.bin", 524289, kValidatedBiosCrc);
    // A folder exists under its name but is no regular file, so it gets the same verdict as a
    // missing one.
    make_dir("folder.bin");
    struct Case {
        const char* file;
        int ok;
        int warn;
        const char* message;
    } cases[] = {
        {"good.bin", 1, 0, "SCPH1001.BIN (CRC OK)."},
        {"other.bin", 1, 1, "CRC32 1234ABCD (validated dump is SCPH1001 CRC32 37157331)."},
        {"short.bin", 0, 0, "BIOS must be exactly 512 KiB (got 524287). Use SCPH1001.BIN."},
        {"long.bin", 0, 0, "BIOS must be exactly 512 KiB (got 524289). Use SCPH1001.BIN."},
        {"missing.bin", 0, 0, "BIOS file not found."},
        {"folder.bin", 0, 0, "BIOS file not found."},
    };
    // A wrong CRC is only a warning (ok 1, warn 1), while a wrong size is a refusal (ok 0).
    for (const Case& c : cases) {
        const OrbelLauncherCBiosVerify v = verify((root_ / c.file).string());
        EXPECT_EQ(v.ok, c.ok) << c.file;
        EXPECT_EQ(v.warn, c.warn) << c.file;
        EXPECT_STREQ(v.message, c.message) << c.file;
        EXPECT_EQ(v.needs_rebuild, 0) << c.file;
    }
    // Without a record to fill there is no verdict, which is what the return value 0 says.
    EXPECT_EQ(ae_bios_verify("x", nullptr), 0);
}

TEST_F(Bios, an_empty_choice_means_openbios_only_where_the_game_allows_it)
{
    const OrbelLauncherCBiosVerify allowed = verify("");
    EXPECT_EQ(allowed.ok, 1);
    EXPECT_STREQ(allowed.message, "OpenBIOS will be emitted on Generate & rebuild (optional: pick SCPH1001). Play uses "
                                  "build-release/ after rebuild.");
    s_openbios_allowed = false;
    OrbelLauncherCBiosVerify refused;
    // A null path counts as an empty choice. The return value 1 says only that a verdict was
    // written; the refusal itself is in ok.
    ASSERT_EQ(ae_bios_verify(nullptr, &refused), 1);
    EXPECT_EQ(refused.ok, 0);
    EXPECT_STREQ(refused.message, "PlayStation BIOS required (SCPH1001.BIN).");
}

TEST_F(Bios, the_model_token_ignores_prefixes_up_to_the_last_dash_and_the_case)
{
    // The last extension goes first, then all up to the last dash, and the rest is upper-cased:
    // "scph-1001.bin" gives "scph-1001", then "1001". Only one extension is cut, so "a.b.c" keeps
    // "A.B".
    struct Case {
        const char* name;
        const char* token;
    } tokens[] = {
        {"SCPH1001.BIN", "SCPH1001"}, {"scph-1001.bin", "1001"}, {"PSX-SCPH1001.rom", "SCPH1001"}, {"a.b.c", "A.B"},
    };
    for (const Case& c : tokens) EXPECT_EQ(CorvalithV4::bios_model_token(c.name), c.token) << c.name;

    // Whole tokens must be equal: SCPH1001 does not match 1001 although it ends with it.
    // SCPH-1001.img has the token 1001, so it is the extension that rules it out. An empty token
    // matches nothing.
    struct Match {
        const char* name;
        const char* token;
        bool matches;
    } matches[] = {
        {"PSX-1001.rom", "1001", true}, {"psx-1001.ROM", "1001", true}, {"SCPH1001.BIN", "1001", false},
        {"SCPH-1001.img", "1001", false}, {"SCPH1001.BIN", "", false},
    };
    for (const Match& m : matches)
        EXPECT_EQ(CorvalithV4::bios_name_matches(m.name, m.token), m.matches) << m.name << " " << m.token;

    // The request SCPH-1001.BIN (token 1001) finds PSX-1001.rom beside it, never SCPH1001.BIN.
    write_file(root_ / "roms/SCPH1001.BIN", "x");
    write_file(root_ / "roms/PSX-1001.rom", "x");
    EXPECT_EQ(CorvalithV4::resolve_bios_rom(root_ / "roms/SCPH-1001.BIN"), root_ / "roms/PSX-1001.rom");
    fs::remove(root_ / "roms/PSX-1001.rom");
    // With no match left the request comes back unchanged, although no such file exists, so a
    // returned path is no proof of a file.
    EXPECT_EQ(CorvalithV4::resolve_bios_rom(root_ / "roms/SCPH-1001.BIN"), root_ / "roms/SCPH-1001.BIN");
    // The "bios" folder beside the request is searched too.
    write_file(root_ / "roms/bios/scph-1001.BIN", "x");
    EXPECT_EQ(CorvalithV4::resolve_bios_rom(root_ / "roms/SCPH-1001.BIN"), root_ / "roms/bios/scph-1001.BIN");
}

TEST_F(Bios, a_relative_request_is_found_in_a_bios_folder_above_the_executable)
{
    // The working folder lies outside app, so the file can only be found by way of argv0.
    make_dir("work");
    fs::current_path(root_ / "work");
    const std::string argv0 = (root_ / "app/bin/corvalith").string();
    write_file(root_ / "app/bin/corvalith", "");
    write_file(root_ / "app/bios/scph1001.bin", "x");
    EXPECT_EQ(resolve_bios_path("bios/SCPH1001.BIN", argv0.c_str()), root_ / "app/bios/scph1001.bin");
    EXPECT_EQ(resolve_bios_path("", argv0.c_str()), fs::path());
    EXPECT_EQ(resolve_bios_path(nullptr, argv0.c_str()), fs::path());
    // An unresolved request is handed back as given, still relative.
    EXPECT_EQ(resolve_bios_path("nowhere/x.zip", argv0.c_str()), fs::path("nowhere/x.zip"));
    // The verify callback resolves a relative pick the same way.
    forge_crc_file(root_ / "app/bios/scph1001.bin", 524288, kValidatedBiosCrc);
    // The global borrows the buffer of the local argv0, which ends with the test body; TearDown
    // clears the pointer.
    g_lnch_argv0 = argv0.c_str();
    EXPECT_STREQ(verify("bios/SCPH1001.BIN").message, "SCPH1001.BIN (CRC OK).");
}

TEST_F(Bios, the_retail_search_takes_the_nearest_level_first_and_only_the_validated_dump)
{
    const std::string argv0 = (root_ / "app/bin/corvalith").string();
    write_file(root_ / "app/bin/corvalith", "");
    EXPECT_EQ(discover_retail_bios_near(argv0.c_str()), fs::path());

    forge_crc_file(root_ / "app/bios/SCPH1001.BIN", 524288, kValidatedBiosCrc);         // beside the parent
    forge_crc_file(root_ / "app/bin/bios/SCPH1001.BIN", 524288, 0x0BADC0DEu);           // beside it, wrong dump
    forge_crc_file(root_ / "app/bin/system/scph1001.bin", 524287, kValidatedBiosCrc);   // beside it, short
    // Both candidates at the nearer level fail, one by CRC and one by a single byte, so the search
    // must go on to the parent.
    EXPECT_EQ(discover_retail_bios_near(argv0.c_str()), root_ / "app/bios/SCPH1001.BIN");

    forge_crc_file(root_ / "app/bin/firmware/SCPH1001.BIN", 524288, kValidatedBiosCrc, 7);
    EXPECT_EQ(discover_retail_bios_near(argv0.c_str()), root_ / "app/bin/firmware/SCPH1001.BIN");
}

TEST_F(Bios, measuring_reports_size_and_crc_and_the_mismatch_notice_names_them)
{
    // 3145733 bytes is an odd size, so reading in even-sized blocks ends on a partial one. It also
    // shows that measuring is not tied to 512 KiB.
    forge_crc_file(root_ / "big.bin", 3 * 1024 * 1024 + 5, 0xCAFEF00Du);
    uint32_t crc = 0;
    uint64_t size = 0;
    bios_backend_for_file(root_ / "big.bin", &crc, &size);
    EXPECT_EQ(size, 3u * 1024 * 1024 + 5);
    EXPECT_EQ(crc, 0xCAFEF00Du);

    crc = 7;
    size = 9;
    bios_backend_for_file(root_ / "missing.bin", &crc, &size);
    EXPECT_EQ(crc, 7u) << "nothing measured, nothing written";
    EXPECT_EQ(size, 9u);

    forge_crc_file(root_ / "good.bin", 524288, kValidatedBiosCrc);
    // Even the validated dump is reported here, because this build accepts no image but its own.
    // The call returns after printing.
    const std::string said = host_test::stderr_of([&] { validate_bios_for_launch(root_ / "good.bin"); });
    EXPECT_EQ(said, "BIOS Mismatch: That BIOS (524288 bytes, CRC32 37157331) is not an image this build was compiled "
                    "from.\n\nThis build accepts: (this build ships its own BIOS)\n\nThe compiled-in code would "
                    "execute against mismatched data and crash.\n");
}

} // namespace
