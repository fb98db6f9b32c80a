// Test support for the resolver tests: a temporary mods folder whose
// packages are written as manifests (each proved to read with the real
// reader) and resolved for one test game image, manifest pieces for the
// tables that the tests put together, and plugins registered for one test.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/mods/mods_test_support.h"

namespace resolver_test {

using namespace CorvalithV4;
using namespace mods_test;

// The game image every test resolves for.
inline const std::string kGame = "SLUS_905.01";
inline const std::string kExe = "9095bdb859308b62acf04036ffd4adfe366d7f737d276eb6c46ae434f3816c9b";
inline const std::string kDisc = "5f0c9ab3e1d2c4b6a8f7e9d0c1b2a3948576afbecd0123456789abcdef012345";

inline const std::string kTarget = "[[target]]\ngame_id = \"SLUS_905.01\"\ndisc_sha256 = \"" + kDisc + "\"\n";

// A manifest of format_version 5 with top-level keys top, one target (the
// test game's disc unless target says otherwise) and the tables of body. It
// is a legacy package unless body declares [[feature]] tables.
inline std::string manifest(const std::string& id, const std::string& body, const std::string& version = "1.0.0",
                            const std::string& top = "", const std::string& target = kTarget)
{
    return "format_version = 5\nid = \"" + id + "\"\nversion = \"" + version + "\"\nname = \"" + id + "\"\n" + top +
           "\n" + target + "\n" + body;
}

// A feature, on until the user switches it off unless default_on is false.
inline std::string feature(const std::string& id, bool default_on = true)
{
    return "[[feature]]\nid = \"" + id + "\"\nname = \"" + id + "\"\ndefault_enabled = " +
           (default_on ? "true" : "false") + "\n";
}

inline std::string dependency(const std::string& id, const std::string& version = "")
{
    return "[[dependency]]\nid = \"" + id + "\"\n" + (version.empty() ? "" : "version = \"" + version + "\"\n");
}

// An integer option of the feature, 0 to max, at default.
inline std::string integer_option(const std::string& feature_id, const std::string& id, const std::string& label,
                                  int64_t max, int64_t fallback = 0)
{
    return "[[option]]\nfeature = \"" + feature_id + "\"\nid = \"" + id + "\"\nlabel = \"" + label +
           "\"\ntype = \"integer\"\nmin = 0\nmax = " + std::to_string(max) +
           "\ndefault = " + std::to_string(fallback) + "\n";
}

// A literal patch; the address is the offset for disc targets. extra adds keys.
inline std::string patch(const std::string& feature_id, const std::string& target, uint64_t address,
                         const std::string& expected, const std::string& replace, const std::string& extra = "")
{
    const char* where = target == "main_exe" ? "address" : "offset";
    return "[[patch]]\nfeature = \"" + feature_id + "\"\ntarget = \"" + target + "\"\n" + where + " = " +
           std::to_string(address) + "\nexpected = \"" + expected + "\"\nreplace = \"" + replace + "\"\n" + extra;
}

// A sparse patch with literal fields (offset, hex bytes).
inline std::string sparse_patch(const std::string& feature_id, const std::string& target, uint64_t address,
                                const std::string& expected, const std::vector<std::pair<int, std::string>>& fields)
{
    const char* where = target == "main_exe" ? "address" : "offset";
    std::string text = "[[patch]]\nfeature = \"" + feature_id + "\"\ntarget = \"" + target + "\"\n" + where + " = " +
                       std::to_string(address) + "\nexpected = \"" + expected + "\"\n";
    for (const auto& [offset, bytes] : fields) {
        text += "[[patch.fields]]\noffset = " + std::to_string(offset) + "\nreplace = \"" + bytes + "\"\n";
    }
    return text;
}

// An overlay of the payload file (relative to the package folder) holding bytes.
inline std::string overlay(const std::string& feature_id, const std::string& target, uint64_t offset,
                           const std::string& file, const std::string& bytes, const std::string& extra = "")
{
    return "[[overlay]]\nfeature = \"" + feature_id + "\"\ntarget = \"" + target + "\"\noffset = " +
           std::to_string(offset) + "\nfile = \"" + file + "\"\nsha256 = \"" + fingerprint_text(bytes) + "\"\n" + extra;
}

inline std::string plugin(const std::string& feature_id, const std::string& id, const std::string& extra = "")
{
    return "[[plugin]]\nfeature = \"" + feature_id + "\"\nid = \"" + id + "\"\n" + extra;
}

// A file a package brings beside its manifest.
struct PackageFile {
    std::string package;
    std::string name;
    std::string bytes;
};

// A mods folder in a temporary folder, with the store pointed at it; open to
// the steps that tables of cases run against it.
class ResolverTest : public ::testing::Test {
public:
    ResolverTest() { start_over(dir_.path()); }

    // An empty store on the mods folder inside folder: the next case of a table.
    void start_over(const fs::path& folder)
    {
        store_ = ModPackageManager{};
        store_.root = folder / "mods";
    }

    fs::path mods() const { return store_.root; }
    fs::path folder(const std::string& id, const std::string& version = "1.0.0") const
    {
        return mods() / "packages" / id / version;
    }

    // Writes the files first (a manifest reads its payloads), then the
    // manifest, which must read: a package the scan skipped would leave a
    // test passing for the wrong reason.
    void add(const std::string& id, const std::string& text, const std::string& version = "1.0.0",
             const std::vector<PackageFile>& files = {})
    {
        for (const PackageFile& file : files) {
            if (file.package == id) write_file(folder(id, version) / file.name, file.bytes);
        }
        const fs::path path = write_package(mods(), id, version, text);
        ModPackage package;
        std::string error;
        EXPECT_TRUE(ModPackageManager::read_manifest(path, package, &error)) << error;
    }

    ModFeatureSelection& choose(const std::string& id, const std::string& feature_id)
    {
        return store_.selections[id].features[feature_id];
    }

    void switch_feature(const std::string& id, const std::string& feature_id, bool on)
    {
        choose(id, feature_id).enabled = on;
        choose(id, feature_id).enabled_set = true;
    }

    void scan()
    {
        std::string error;
        EXPECT_TRUE(store_.scan(&error)) << error;
    }

    // Scans the mods folder and resolves for the test game image.
    ModResolution resolve()
    {
        scan();
        return store_.resolve(kGame, kExe, kDisc);
    }

    TempDir dir_;
    ModPackageManager store_;
};

// A plugin id registered for as long as the object lives; the registry keeps
// its entries for the process otherwise, and tests must not see each other's.
class ScopedPlugin {
public:
    explicit ScopedPlugin(std::string id) : id_(std::move(id))
    {
        EXPECT_TRUE(mod_register_activation_plugin(id_, [] {}));
    }
    ~ScopedPlugin() { registered_plugins().erase(id_); }
    ScopedPlugin(const ScopedPlugin&) = delete;
    ScopedPlugin& operator=(const ScopedPlugin&) = delete;

private:
    std::string id_;
};

inline std::vector<std::string> package_ids(const ModResolution& plan)
{
    std::vector<std::string> ids;
    for (const ModPackage* package : plan.packages) ids.push_back(package->id);
    return ids;
}

inline std::vector<uint8_t> bytes_of(const std::string& hex)
{
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(parse_hex_bytes(hex, bytes)) << hex;
    return bytes;
}

} // namespace resolver_test
