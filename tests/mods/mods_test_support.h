// Test support for the mod tests: the fixture mods folder, manifests derived
// from the fixture manifests by small text edits, package folders written into
// a temporary mods folder, and the tables of manifests that must fail with a
// message or read with a value.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mods/mods.h"
#include "tests/config/config_test_support.h"

namespace mods_test {

namespace fs = std::filesystem;
using config_test::read_file;
using config_test::TempDir;
using config_test::write_file;

inline fs::path fixtures() { return fs::path(CORVALITH_SOURCE_DIR) / "tests/mods/fixtures"; }
inline fs::path fixture_mods() { return fixtures() / "mods"; }

// The two fixture manifests: a feature-style package using every key these
// readers know, and a legacy package.
inline std::string feature_manifest()
{
    return read_file(fixture_mods() / "packages/widescreen/1.2.0/manifest.toml");
}
inline std::string legacy_manifest() { return read_file(fixture_mods() / "packages/hud/1.0.0/manifest.toml"); }

// A small feature-style package of format_version 3 whose one feature "view"
// owns one integer option "level" (0 to 10, step 2); it lies in the folder of
// the feature-style fixture, so that folder's payloads are beside it.
inline std::string small_manifest()
{
    return R"(format_version = 3
id = "small"
version = "1.0.0"
name = "Small"

[[target]]
game_id = "SLUS_905.01"
disc_sha256 = "5f0c9ab3e1d2c4b6a8f7e9d0c1b2a3948576afbecd0123456789abcdef012345"

[[feature]]
id = "view"
name = "View"

[[option]]
feature = "view"
id = "level"
label = "Level"
type = "integer"
min = 0
max = 10
step = 2
default = 0
)";
}

// The packages a manifest under test is derived from.
enum class Base { feature, legacy, small };

inline fs::path fixture_package(Base base)
{
    return fixture_mods() / (base == Base::legacy ? "packages/hud/1.0.0" : "packages/widescreen/1.2.0");
}

inline std::string base_text(Base base)
{
    switch (base) {
    case Base::feature: return feature_manifest();
    case Base::legacy: return legacy_manifest();
    case Base::small: return small_manifest();
    }
    return {};
}

// The fixture package's folder (payloads and all) copied to folder, with its
// manifest replaced by manifest; returns the manifest's path.
inline fs::path copy_package(const fs::path& folder, Base base, const std::string& manifest)
{
    fs::create_directories(folder);
    fs::copy(fixture_package(base), folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    write_file(folder / "manifest.toml", manifest);
    return folder / "manifest.toml";
}

// Replaces the first (or every) occurrence of find; an empty find appends.
struct Edit {
    std::string find;
    std::string replace;
    bool all = false;
};

inline std::string edited(std::string text, const std::vector<Edit>& edits)
{
    for (const Edit& edit : edits) {
        if (edit.find.empty()) {
            text += "\n" + edit.replace + "\n";
            continue;
        }
        size_t at = text.find(edit.find);
        if (at == std::string::npos) ADD_FAILURE() << "edit does not apply: " << edit.find;
        while (at != std::string::npos) {
            text.replace(at, edit.find.size(), edit.replace);
            at = edit.all ? text.find(edit.find, at + edit.replace.size()) : std::string::npos;
        }
    }
    return text;
}

// Writes manifest.toml into mods / "packages" / id / version and returns its path.
inline fs::path write_package(const fs::path& mods, const std::string& id, const std::string& version,
                              const std::string& manifest)
{
    const fs::path path = mods / "packages" / id / version / "manifest.toml";
    write_file(path, manifest);
    return path;
}

// A minimal manifest of a legacy package with this id and version.
inline std::string minimal_manifest(const std::string& id, const std::string& version)
{
    return "format_version = 1\nid = \"" + id + "\"\nversion = \"" + version + "\"\nname = \"" + id +
           "\"\n[[target]]\ngame_id = \"*\"\n";
}

// The expected failure: one of the reader's own texts, or a TOML library
// error (its wording is the library's) that contains a fragment.
struct Failure {
    std::string text;
    bool library = false;
};
inline Failure ours(const std::string& text) { return {text, false}; }
inline Failure library(const char* fragment) { return {fragment, true}; }

struct FailureCase {
    std::string name;
    Base base;
    std::vector<Edit> edits;
    Failure failure;
};

// Reads the manifest text in a copy of the base's package folder; returns the
// error text after the manifest path, with the folder's path written "{pkg}".
inline std::string read_failure(const std::string& manifest, Base base = Base::feature)
{
    TempDir dir;
    const fs::path path = copy_package(dir / "pkg", base, manifest);
    CorvalithV4::ModPackage package;
    std::string error;
    EXPECT_FALSE(CorvalithV4::ModPackageManager::read_manifest(path, package, &error));
    const std::string prefix = path.string() + ": ";
    EXPECT_THAT(error, ::testing::StartsWith(prefix));
    error.erase(0, std::min(error.size(), prefix.size()));
    const std::string folder = (dir / "pkg").string();
    for (size_t at = error.find(folder); at != std::string::npos; at = error.find(folder)) {
        error.replace(at, folder.size(), "{pkg}");
    }
    return error;
}

inline void expect_failures(const std::vector<FailureCase>& cases)
{
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = read_failure(edited(base_text(c.base), c.edits), c.base);
        if (c.failure.library) {
            EXPECT_THAT(error, ::testing::StartsWith("[error]"));
            EXPECT_THAT(error, ::testing::HasSubstr(c.failure.text));
        } else {
            EXPECT_EQ(error, c.failure.text);
        }
    }
}

inline CorvalithV4::ModPackage read_ok(const std::string& manifest, Base base = Base::feature)
{
    TempDir dir;
    const fs::path path = copy_package(dir / "pkg", base, manifest);
    CorvalithV4::ModPackage package;
    std::string error;
    EXPECT_TRUE(CorvalithV4::ModPackageManager::read_manifest(path, package, &error)) << error;
    return package;
}

struct AcceptCase {
    std::string name;
    Base base;
    std::vector<Edit> edits;
    std::function<void(const CorvalithV4::ModPackage&)> check;
};

inline void expect_accepted(const std::vector<AcceptCase>& cases)
{
    for (const AcceptCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(read_ok(edited(base_text(c.base), c.edits), c.base));
    }
}

} // namespace mods_test
