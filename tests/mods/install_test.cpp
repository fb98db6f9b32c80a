// Installing package archives and removing versions: archives from Debian's
// zip and Python's zipfile, broken byte by byte, each refused with its exact
// message and without a trace in the mods folder, the installed map or the
// selections; unsafe entry names; where an installed version lands; and the
// rules that keep a version in use from being removed.
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "mods/package_archive.h"
#include "tests/mods/archive_test_support.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/resource_counts.h"

namespace {

using namespace CorvalithV4;
using namespace archive_test;

// Every path under folder, relative, folders marked with a trailing '/' and
// files with their size. The staging root itself is left out, as an install
// creates it and never removes it; anything inside it shows.
std::vector<std::string> tree(const fs::path& folder)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string relative = it->path().lexically_relative(folder).string();
        if (relative == ".staging") continue;
        const uintmax_t size = it->is_regular_file() ? it->file_size() : 0;
        out.push_back(it->is_directory() ? relative + "/" : relative + " " + std::to_string(size));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string installed_text(const ModPackageManager& store)
{
    std::string text;
    for (const auto& [id, versions] : store.packages) {
        for (const auto& [version, package] : versions) {
            text += id + "@" + version + " " + package.directory.string() + "\n";
        }
    }
    return text;
}

std::string selections_text(const ModPackageManager& store)
{
    std::string text;
    const auto values = [&](const std::map<std::string, std::string>& map) {
        for (const auto& [key, value] : map) text += " " + key + "=" + value;
    };
    for (const auto& [id, selection] : store.selections) {
        text += id + (selection.enabled ? " on " : " off ") + selection.version;
        values(selection.option_values);
        for (const auto& [feature, chosen] : selection.features) {
            text += " [" + feature + (chosen.enabled ? " on" : " off") + (chosen.enabled_set ? " set" : "");
            values(chosen.option_values);
            values(chosen.resource_paths);
            text += "]";
        }
        text += "\n";
    }
    return text;
}

const std::string kManifest = minimal_manifest("pkg", "1.0.0");
const std::string kNotes(3000, 'n');

// A legacy package "pkg" 1.0.0: its deflated manifest, a stored payload and
// deflated notes.
std::vector<Entry> package_entries()
{
    return {{"manifest.toml", kManifest, 8}, {"payload.bin", "stored bytes", 0}, {"notes.txt", kNotes, 8}};
}

class ModsInstall : public ::testing::Test {
protected:
    // A mods folder of its own under dir_ / name holding one installed
    // package, with selections that no failed install may touch.
    ModPackageManager store_in(const std::string& name)
    {
        ModPackageManager store;
        store.root = dir_ / name / "mods";
        write_package(store.root, "keep", "1.0.0", minimal_manifest("keep", "1.0.0"));
        std::string error;
        EXPECT_TRUE(store.scan(&error)) << error;
        store.selections["keep"].enabled = true;
        store.selections["pkg"].option_values["shade"] = "2";
        return store;
    }

    fs::path archive_file(const Bytes& bytes, const std::string& name = "in.corvmod")
    {
        const fs::path path = dir_ / "archives" / name;
        write_bytes(path, bytes);
        return path;
    }

    Bytes zip(const std::vector<Entry>& entries, size_t comment_length = 0, size_t filler = 0)
    {
        return python_zip(entries, dir_ / "scratch", comment_length, filler);
    }

    // Installs and expects the refusal, with everything as it was.
    void expect_refused(ModPackageManager& store, const fs::path& archive, const std::string& message)
    {
        const std::string packages = installed_text(store);
        const std::string selections = selections_text(store);
        const std::vector<std::string> files = tree(store.root);
        std::string id = "untouched", version = "untouched", error;
        EXPECT_FALSE(store.install_archive(archive, &id, &version, &error));
        EXPECT_EQ(error, message);
        EXPECT_EQ(id, "untouched");
        EXPECT_EQ(version, "untouched");
        EXPECT_EQ(installed_text(store), packages);
        EXPECT_EQ(selections_text(store), selections);
        EXPECT_EQ(tree(store.root), files);
    }

    // Installs pkg 1.0.0 and checks where its files landed.
    void expect_installed(ModPackageManager& store, const fs::path& archive,
                          const std::vector<std::string>& files = {"manifest.toml", "notes.txt", "payload.bin"})
    {
        const std::string selections = selections_text(store);
        std::string id, version, error;
        ASSERT_TRUE(store.install_archive(archive, &id, &version, &error)) << error;
        EXPECT_EQ(id, "pkg");
        EXPECT_EQ(version, "1.0.0");
        const fs::path folder = store.root / "packages/pkg/1.0.0";
        ASSERT_EQ(store.packages["pkg"].count("1.0.0"), 1u);
        EXPECT_EQ(store.packages["pkg"]["1.0.0"].directory, folder);
        EXPECT_EQ(store.packages["pkg"]["1.0.0"].name, "pkg");
        EXPECT_EQ(selections_text(store), selections);
        for (const std::string& file : files) EXPECT_TRUE(fs::is_regular_file(folder / file)) << file;
        EXPECT_TRUE(fs::is_empty(store.root / ".staging"));
    }

    TempDir dir_;
};

// The literal bytes of text as one dynamic block whose distance code has one
// code of the given length, or none for 0.
Bytes literal_block(const std::string& text, uint8_t distance_length)
{
    Bytes lengths(257, 8);
    lengths[255] = lengths[256] = 9;
    return dynamic_stream(lengths, {distance_length}, [&](BitWriter&, const PutSymbol& literal, const PutSymbol&) {
        for (const unsigned char c : text) literal(c);
        literal(256);
    });
}

TEST_F(ModsInstall, archives_are_read_whole_or_refused_with_their_fault)
{
    const size_t entries = package_entries().size();
    const auto stored_stream = [](const Bytes& stream) {
        return std::vector<Entry>{{"manifest.toml", std::string(stream.begin(), stream.end()), 0}};
    };
    // The archives that the cases patch, made in one run.
    enum { package, comment, records_4096, records_4097, method_12, big, sub_folder, manifest_folder, nothing,
           literals, literals_without_distances };
    const std::vector<Bytes> made = python_zips(
        {
            {package_entries()},
            {package_entries(), 65535},
            {package_entries(), 0, 4096 - entries},
            {package_entries(), 0, 4097 - entries},
            {{{"manifest.toml", kManifest, 8}, {"packed.bin", "bzip2", 12}}},
            {{{"manifest.toml", kManifest, 8}, {"big1", "x", 8}, {"big2", "x", 8}}},
            {{{"pkg/manifest.toml", kManifest, 8}}},
            {{{"manifest.toml/", "", 0}, {"manifest.toml/x", kManifest, 8}}},
            {},
            {stored_stream(literal_block(kManifest, 1))},
            {stored_stream(literal_block(kManifest, 0))},
        },
        dir_ / "scratch");
    // A stored manifest entry whose data are a DEFLATE stream of the manifest.
    const auto as_deflated_manifest = [](Bytes& bytes, const ZipLayout& layout) {
        put_u16(bytes, layout.method(0), 8);
        put_u32(bytes, layout.uncompressed_size(0), static_cast<uint32_t>(kManifest.size()));
        put_u32(bytes, layout.crc(0),
                static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(kManifest.data()), kManifest.size())));
    };
    const auto big_sizes = [](size_t second) {
        return [second](Bytes& bytes, const ZipLayout& layout) {
            put_u32(bytes, layout.uncompressed_size(1), 0x08000000);
            put_u32(bytes, layout.uncompressed_size(2), static_cast<uint32_t>(second - kManifest.size()));
        };
    };
    const auto add_to_u32 = [](size_t (ZipLayout::*field)(size_t) const, size_t entry, int64_t delta) {
        return [=](Bytes& bytes, const ZipLayout& layout) {
            const size_t at = (layout.*field)(entry);
            put_u32(bytes, at, static_cast<uint32_t>(get_u32(bytes, at) + delta));
        };
    };
    using Patch = std::function<void(Bytes&, const ZipLayout&)>;
    struct Case {
        const char* name;
        std::function<Bytes()> archive;
        std::string error; // empty: installs
        std::vector<std::string> files = {"manifest.toml", "notes.txt", "payload.bin"};
    };
    const auto from = [&](size_t base, const Patch& patch = nullptr) {
        return [&made, base, patch] {
            Bytes bytes = made[base];
            if (patch) patch(bytes, ZipLayout(bytes));
            return bytes;
        };
    };
    const Case cases[] = {
        {"21 bytes", [] { return Bytes(21, 'P'); }, "not a ZIP archive"},
        {"22 zero bytes", [] { return Bytes(22, 0); }, "ZIP end record is missing"},
        {"the longest archive comment", from(comment), ""},
        {"an end record one byte before the search window",
         [&] {
             Bytes bytes = made[comment];
             bytes.push_back('c');
             return bytes;
         },
         "ZIP end record is missing"},
        {"4,096 records", from(records_4096), ""},
        {"4,097 records", from(records_4097), "ZIP central directory is invalid"},
        // The end record lies between the directory and the end of the file.
        {"a central directory that passes the end of the file",
         from(package, [](Bytes& bytes, const ZipLayout& layout) {
             put_u32(bytes, layout.end + 12, get_u32(bytes, layout.end + 12) + 22 + 1);
         }),
         "ZIP central directory is invalid"},
        {"a record without its signature",
         from(package, [](Bytes& bytes, const ZipLayout& layout) { bytes[layout.central[2]] ^= 1; }),
         "ZIP entry record is invalid"},
        {"a name that passes the end of the file",
         from(package, [](Bytes& bytes, const ZipLayout& layout) { put_u16(bytes, layout.name_length(2), 200); }),
         "ZIP entry name is truncated"},
        {"method 12 on an entry that is not the manifest", from(method_12), "ZIP compression method is not supported"},
        {"flag bit 0 on an entry that is not the manifest",
         from(package, [](Bytes& bytes, const ZipLayout& layout) { bytes[layout.flags(2)] |= 1; }),
         "encrypted ZIP entries are not supported"},
        {"a declared deflate size one byte short", from(package, add_to_u32(&ZipLayout::uncompressed_size, 0, -1)),
         "cannot inflate ZIP entry: manifest.toml"},
        {"a declared deflate size one byte over", from(package, add_to_u32(&ZipLayout::uncompressed_size, 2, 1)),
         "cannot inflate ZIP entry: notes.txt"},
        {"a stored entry whose two sizes differ", from(package, add_to_u32(&ZipLayout::compressed_size, 1, -1)),
         "stored ZIP entry has inconsistent size"},
        {"one flipped byte of a stored entry",
         from(package, [](Bytes& bytes, const ZipLayout& layout) { bytes[layout.payload(bytes, 1) + 3] ^= 0x20; }),
         "ZIP entry checksum failed: payload.bin"},
        {"a local header without its signature",
         from(package, [](Bytes& bytes, const ZipLayout& layout) { bytes[layout.local[1]] ^= 1; }),
         "ZIP local entry is invalid"},
        {"a payload that passes the end of the file",
         from(package, add_to_u32(&ZipLayout::compressed_size, 2, 1 << 24)),
         "ZIP entry payload is invalid"},
        // The first large entry is not even inflated in full.
        {"uncompressed sizes adding up to 256 MiB", from(big, big_sizes(0x08000000)),
         "cannot inflate ZIP entry: big1"},
        {"uncompressed sizes adding up to one byte more", from(big, big_sizes(0x08000001)),
         "expanded archive exceeds the size limit"},
        {"a manifest only in a sub-folder", from(sub_folder), "archive root does not contain manifest.toml"},
        {"a folder named manifest.toml", from(manifest_folder), "archive root does not contain manifest.toml"},
        {"no entries at all", from(nothing), "archive root does not contain manifest.toml"},
        {"a manifest of literals in a dynamic block", from(literals, as_deflated_manifest), "", {"manifest.toml"}},
        {"the same block with every distance code length zero",
         from(literals_without_distances, as_deflated_manifest), "cannot inflate ZIP entry: manifest.toml"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        ModPackageManager store = store_in("case-" + std::to_string(i));
        const fs::path archive = archive_file(c.archive());
        if (c.error.empty()) {
            expect_installed(store, archive, c.files);
        } else {
            expect_refused(store, archive, c.error);
        }
    }
}

// The reader hands out a directory whole or not at all.
TEST_F(ModsInstall, a_refused_directory_leaves_no_entries)
{
    Bytes bytes = zip(package_entries());
    const ZipLayout layout(bytes);
    put_u32(bytes, layout.uncompressed_size(1), 0xFFFFFFFF);
    std::vector<ZipEntry> entries(1);
    std::string error;
    EXPECT_FALSE(read_zip_directory(bytes, entries, &error));
    EXPECT_EQ(error, "expanded archive exceeds the size limit");
    EXPECT_TRUE(entries.empty());
}

TEST_F(ModsInstall, unsafe_entry_names_are_refused_before_anything_is_written)
{
    struct Case {
        std::string stored; // as written into the archive
        std::string shown;  // in the message
    };
    const Case cases[] = {
        {"../x", "../x"},
        {"/x", "/x"},
        {"a/../../x", "a/../../x"},
        {"C:x", "C:x"},
        {"a\\..\\..\\x", "a/../../x"},
        {"..\\x/", "../x/"},
        {"/", "/"},
        {"a//", "a//"},
        {"", ""},
    };
    std::vector<ArchiveSpec> specs;
    for (const Case& c : cases) {
        // The empty name: an entry named "e" whose name length is moved into
        // its extra field below.
        specs.push_back({{{"manifest.toml", kManifest, 8}, {c.stored.empty() ? "e" : c.stored, "x", 0}}});
    }
    const std::vector<Bytes> made = python_zips(specs, dir_ / "scratch");
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE("name '" + c.stored + "'");
        ModPackageManager store = store_in("names");
        Bytes bytes = made[i];
        if (c.stored.empty()) {
            const ZipLayout layout(bytes);
            put_u16(bytes, layout.name_length(1), 0);
            put_u16(bytes, layout.extra_length(1), get_u16(bytes, layout.extra_length(1)) + 1);
        }
        expect_refused(store, archive_file(bytes), "unsafe ZIP path: " + c.shown);
        const std::string kept = "mods/packages/keep/1.0.0/manifest.toml " +
                                 std::to_string(minimal_manifest("keep", "1.0.0").size());
        EXPECT_EQ(tree(dir_ / "names"), (std::vector<std::string>{"mods/", "mods/packages/", "mods/packages/keep/",
                                                                  "mods/packages/keep/1.0.0/", kept}));
    }
}

TEST_F(ModsInstall, names_with_dot_elements_doubled_slashes_or_backslashes_land_inside_the_version_folder)
{
    ModPackageManager store = store_in("names");
    const fs::path archive = archive_file(zip({{"manifest.toml", kManifest, 8},
                                               {"a/./b", "1", 0},
                                               {"c//d", "22", 8},
                                               {"e\\f", "333", 0},
                                               {"g/", "", 0},
                                               {"h/../i", "4444", 0},
                                               {"c//d", "replaced", 0}}));
    expect_installed(store, archive, {"manifest.toml"});
    const fs::path folder = store.root / "packages/pkg/1.0.0";
    EXPECT_EQ(tree(folder), (std::vector<std::string>{"a/", "a/b 1", "c/", "c/d 8", "e/", "e/f 3", "g/", "h/",
                                                      "i 4", "manifest.toml " + std::to_string(kManifest.size())}));
    EXPECT_EQ(read_file(folder / "c/d"), "replaced");
}

TEST_F(ModsInstall, a_zip_tool_archive_lands_in_packages_by_the_manifests_id_and_version)
{
    // Debian's zip writes folder entries and extra fields, and stores what
    // it cannot shrink.
    const fs::path source = dir_ / "source";
    fs::copy(fixture_package(Base::feature), source, fs::copy_options::recursive);
    const fs::path archive = archive_file(zip_folder(source), "widescreen.corvmod");
    ModPackageManager store;
    store.root = dir_ / "mods";
    store.selections["widescreen"].version = "1.2.0";

    std::string id, version, error;
    ASSERT_TRUE(store.install_archive(archive, &id, &version, &error)) << error;
    EXPECT_EQ(id, "widescreen");
    EXPECT_EQ(version, "1.2.0");
    const fs::path folder = store.root / "packages/widescreen/1.2.0";
    EXPECT_EQ(tree(folder), tree(source));
    for (const char* file : {"manifest.toml", "payloads/title.bin", "payloads/font.bin", "payloads/empty.bin"}) {
        EXPECT_EQ(read_file(folder / file), read_file(source / file)) << file;
    }
    std::vector<std::string> everything = {"packages/", "packages/widescreen/", "packages/widescreen/1.2.0/"};
    for (const std::string& path : tree(source)) everything.push_back("packages/widescreen/1.2.0/" + path);
    std::sort(everything.begin(), everything.end());
    EXPECT_EQ(tree(store.root), everything);
    EXPECT_TRUE(fs::is_empty(store.root / ".staging"));

    // The stored version names its files where they now lie, as a scan would.
    const ModPackage& installed = store.packages["widescreen"]["1.2.0"];
    EXPECT_EQ(installed.directory, folder);
    ASSERT_EQ(installed.overlays.size(), 2u);
    EXPECT_EQ(installed.overlays[0].file, (folder / "payloads/title.bin").string());
    ModPackageManager scanned;
    scanned.root = store.root;
    ASSERT_TRUE(scanned.scan(&error)) << error;
    EXPECT_EQ(installed_text(scanned), installed_text(store));
    const ModPackage& read_again = scanned.packages["widescreen"]["1.2.0"];
    for (size_t i = 0; i < installed.overlays.size(); ++i) {
        EXPECT_EQ(installed.overlays[i].file, read_again.overlays[i].file);
    }
}

TEST_F(ModsInstall, an_install_that_cannot_finish_leaves_no_version_and_no_staging_content)
{
    const fs::path mods = dir_ / "flow" / "mods";
    // The staging folder of an archive is named by the archive's CRC-32,
    // worked out here by zlib.
    const auto staging_of = [&](const Bytes& bytes) {
        const uLong crc = crc32(0, bytes.data(), static_cast<uInt>(bytes.size()));
        return mods / ".staging" / ("install-" + std::to_string(crc));
    };
    const std::vector<Bytes> made = python_zips(
        {
            {package_entries()},
            {{{"manifest.toml", minimal_manifest("Pkg", "1.0.0"), 8}, {"payload.bin", "x", 0}}},
            {{{"manifest.toml", minimal_manifest("pkg", "1.0.0-x/../../../evil"), 8}, {"payload.bin", "x", 0}}},
            {{{"manifest.toml", kManifest, 8}, {"a", "file", 0}, {"a/b", "under a file", 0}}},
            {{{"manifest.toml", minimal_manifest("other", "2.0.0"), 8}}},
        },
        dir_ / "scratch");
    const Bytes& good = made[0];
    const Bytes& broken_manifest = made[1];
    const Bytes& climbing_version = made[2];
    const Bytes& file_as_folder = made[3];
    const Bytes& other = made[4];

    ModPackageManager store = store_in("flow");
    expect_installed(store, archive_file(good));
    const std::vector<std::string> installed = tree(mods);

    // Extracted in full, then found already installed: the first copy stays.
    expect_refused(store, archive_file(good), "package version is already installed");
    EXPECT_EQ(tree(mods), installed);

    // The reader's message names the manifest inside the archive: the
    // staging folder it was read from is gone.
    expect_refused(store, archive_file(broken_manifest),
                   (archive_file(broken_manifest) / "manifest.toml").string() + ": invalid package id");

    // A version that would climb out of packages stops at the reader.
    expect_refused(store, archive_file(climbing_version),
                   (archive_file(climbing_version) / "manifest.toml").string() +
                       ": package version is not a safe folder name");
    EXPECT_FALSE(fs::exists(dir_ / "evil"));
    EXPECT_FALSE(fs::exists(dir_ / "flow" / "evil"));

    expect_refused(store, archive_file(file_as_folder), "cannot create archive parent directory: Not a directory");

    // A staging folder left by an interrupted install of the same archive
    // blocks it, and is left for the user; other archives still install.
    fs::remove_all(mods / "packages/pkg");
    store.packages.erase("pkg");
    write_file(staging_of(good) / "half.bin", "left over");
    expect_refused(store, archive_file(good),
                   "install staging path already exists; remove " + staging_of(good).string());
    EXPECT_EQ(read_file(staging_of(good) / "half.bin"), "left over");
    std::string id, version, error;
    EXPECT_TRUE(store.install_archive(archive_file(other), &id, &version, &error)) << error;
    EXPECT_EQ(id + "@" + version, "other@2.0.0");
    fs::remove_all(staging_of(good));
    expect_installed(store, archive_file(good));
}

TEST_F(ModsInstall, a_disk_that_fills_during_extraction_is_named_as_the_reason_and_leaves_nothing)
{
    ModPackageManager store = store_in("full");
    const fs::path archive =
        archive_file(zip({{"manifest.toml", kManifest, 8}, {"big.bin", std::string(65536, 'b'), 8}}));
    {
        // Files may not grow past 4 KiB: the big entry is cut short as on a full disk.
        const FileSizeLimit limit(4096);
        expect_refused(store, archive, std::string("cannot extract archive entry: big.bin: ") + std::strerror(EFBIG));
    }
    EXPECT_TRUE(fs::is_empty(store.root / ".staging"));
    expect_installed(store, archive, {"manifest.toml", "big.bin"});
}

TEST_F(ModsInstall, a_package_folder_linked_out_of_packages_receives_nothing)
{
    ModPackageManager store = store_in("linked");
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_symlink(elsewhere, store.root / "packages/pkg");
    expect_refused(store, archive_file(zip(package_entries())),
                   "package folder leaves the packages folder: " + (store.root / "packages/pkg/1.0.0").string());
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// Installing and removing a package many times, with a refused archive in
// every round, as a user trying mods out does: every round gives back its
// descriptors and leaves the mods folder as it found it.
TEST_F(ModsInstall, installing_and_removing_many_times_holds_no_descriptor_and_leaves_nothing_behind)
{
    const fs::path source = dir_ / "source";
    fs::copy(fixture_package(Base::feature), source, fs::copy_options::recursive);
    const Bytes good = zip_folder(source);
    const fs::path archive = archive_file(good, "widescreen.corvmod");
    const fs::path cut = archive_file(Bytes(good.begin(), good.begin() + good.size() / 2), "cut.corvmod");
    ModPackageManager store = store_in("repeat");
    const std::vector<std::string> before = tree(store.root);
    const int fds = resource_test::open_fds();
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        std::string id, version, error;
        ASSERT_TRUE(store.install_archive(archive, &id, &version, &error)) << error;
        ASSERT_EQ(id + " " + version, "widescreen 1.2.0");
        ASSERT_EQ(store.packages["widescreen"]["1.2.0"].directory, store.root / "packages/widescreen/1.2.0");
        EXPECT_FALSE(store.install_archive(cut, &id, &version, &error));
        EXPECT_FALSE(error.empty());
        ASSERT_TRUE(fs::remove_all(store.root / "packages/widescreen") > 0);
        store.packages.erase("widescreen");
    }
    EXPECT_EQ(resource_test::open_fds(), fds);
    EXPECT_EQ(tree(store.root), before);
}

class ModsRemove : public ::testing::Test {
protected:
    ModsRemove() { store_.root = dir_ / "mods"; }

    void scan()
    {
        std::string error;
        ASSERT_TRUE(store_.scan(&error)) << error;
    }

    // Removes and expects the refusal with the folder and the map untouched.
    void expect_refused(const std::string& id, const std::string& version, const std::string& message)
    {
        const std::string packages = installed_text(store_);
        const fs::path folder = store_.root / "packages" / id / version;
        const bool existed = fs::exists(folder);
        std::string error;
        EXPECT_FALSE(store_.remove_version(id, version, &error));
        EXPECT_EQ(error, message);
        EXPECT_EQ(installed_text(store_), packages);
        EXPECT_EQ(fs::exists(folder), existed);
    }

    // Removes and expects the selections after it (empty: as they were).
    void expect_removed(const std::string& id, const std::string& version, std::string selections = "")
    {
        if (selections.empty()) selections = selections_text(store_);
        std::string error;
        EXPECT_TRUE(store_.remove_version(id, version, &error)) << error;
        EXPECT_FALSE(fs::exists(store_.root / "packages" / id / version));
        EXPECT_FALSE(store_.packages.count(id) && store_.packages[id].count(version));
        EXPECT_EQ(selections_text(store_), selections);
    }

    TempDir dir_;
    ModPackageManager store_;
};

TEST_F(ModsRemove, the_version_in_effect_is_kept_while_the_package_is_on)
{
    for (const char* version : {"1.0.0", "1.1.0"}) {
        write_package(store_.root, "hud", version, minimal_manifest("hud", version));
    }
    scan();
    store_.selections["hud"].enabled = true; // 1.1.0, the newest, is in effect
    expect_refused("hud", "1.1.0", "cannot remove an active package version");
    expect_removed("hud", "1.0.0");
    store_.selections["hud"].enabled = false;
    expect_removed("hud", "1.1.0");
    EXPECT_EQ(store_.packages.count("hud"), 0u); // the id goes with its last version
    EXPECT_TRUE(store_.selections["hud"].version.empty());
}

TEST_F(ModsRemove, a_chosen_version_removed_gives_way_to_the_newest_left_with_the_other_choices_kept)
{
    for (const char* version : {"1.0.0", "1.1.0", "2.0.0"}) {
        write_package(store_.root, "hud", version, minimal_manifest("hud", version));
    }
    scan();
    ModSelection& chosen = store_.selections["hud"];
    chosen.version = "1.0.0";
    chosen.option_values["size"] = "2";
    chosen.features["extra"].option_values["mode"] = "fast";
    expect_removed("hud", "1.1.0"); // not the chosen one
    expect_removed("hud", "1.0.0", "hud off  size=2 [extra off mode=fast]\n");
    ASSERT_NE(store_.selected_package("hud"), nullptr);
    EXPECT_EQ(store_.selected_package("hud")->version, "2.0.0");
    // The last version goes with its id; the choice stays for a reinstall.
    chosen.version = "2.0.0";
    expect_removed("hud", "2.0.0");
    EXPECT_EQ(store_.packages.count("hud"), 0u);
}

TEST_F(ModsRemove, a_version_that_an_enabled_package_depends_on_is_kept)
{
    for (const char* version : {"1.0.0", "1.5.0", "2.0.0"}) {
        write_package(store_.root, "lib", version, minimal_manifest("lib", version));
    }
    write_package(store_.root, "app", "1.0.0",
                  minimal_manifest("app", "1.0.0") + "[[dependency]]\nid = \"lib\"\nversion = \"^1.0.0\"\n");
    scan();
    store_.selections["app"].enabled = true;
    // Another installed 1.x would do for the dependent, but this one is asked for.
    expect_refused("lib", "1.0.0", "cannot remove a version required by app");
    expect_refused("lib", "1.5.0", "cannot remove a version required by app");
    expect_removed("lib", "2.0.0"); // outside the requirement
    store_.selections["app"].enabled = false;
    expect_removed("lib", "1.0.0");
}

TEST_F(ModsRemove, only_versions_in_the_installed_map_are_removed)
{
    write_package(store_.root, "hud", "1.0.0", minimal_manifest("hud", "1.0.0"));
    write_package(store_.root, "hud", "2.0.0", "format_version = 1\n"); // the scan skips it
    scan();
    expect_refused("hud", "2.0.0", "package version is not installed");
    expect_refused("hud", "3.0.0", "package version is not installed");
    expect_refused("nope", "1.0.0", "package version is not installed");
    EXPECT_TRUE(fs::exists(store_.root / "packages/hud/2.0.0/manifest.toml"));

    // A version whose folder lies outside packages is never deleted.
    const fs::path elsewhere = dir_ / "elsewhere";
    write_file(elsewhere / "keep.txt", "mine");
    store_.packages["odd"]["1.0.0"].directory = elsewhere;
    std::string error;
    EXPECT_FALSE(store_.remove_version("odd", "1.0.0", &error));
    EXPECT_EQ(error, "package folder leaves the packages folder: " + elsewhere.string());
    EXPECT_EQ(read_file(elsewhere / "keep.txt"), "mine");
    EXPECT_EQ(store_.packages["odd"].count("1.0.0"), 1u);
}

} // namespace
