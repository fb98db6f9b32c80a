// The mod plan (ModResolution): what resolving the user's selections against
// one game image gives, in the order it takes effect: guarded byte writes into
// guest memory or disc sectors, disc overlays, a derived disc to build,
// built-in plugins to activate and the resources the user chose, with the
// problems found on the way. A plan is a value; apart from the package list,
// which points into the package store, it owns everything it holds, and two
// plans compare equal member by member (the package list by its pointers).
// The resolver (ModPackageManager::resolve) is its only producer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mods/mod_package.h"

namespace CorvalithV4 {

struct ModResolution {
    // A guarded write: nothing is written unless expected is present at
    // address. Without fields the whole guard becomes replacement; with fields
    // only their bytes are written and replacement is empty.
    struct Write {
        struct Field {
            uint64_t offset = 0; // inside the guard
            std::vector<uint8_t> bytes;
            bool operator==(const Field&) const = default;
        };
        ModPatchTarget target = ModPatchTarget::main_exe;
        uint64_t address = 0; // guest address, or byte offset in the disc target
        std::vector<uint8_t> expected;
        std::vector<uint8_t> replacement;
        std::vector<Field> fields; // ascending, disjoint, inside expected
        std::string package;
        std::string feature;
        bool operator==(const Write&) const = default;
    };

    struct Overlay {
        ModPatchTarget target = ModPatchTarget::disc_raw;
        uint64_t offset = 0;
        std::vector<uint8_t> payload; // read from the package when the plan was resolved
        std::string sha256;
        std::string expected_sha256; // of the stock range; empty: not verified
        std::string package;
        std::string feature;
        bool operator==(const Overlay&) const = default;
    };

    struct DerivedDisc {
        std::string kind = "vcdiff";
        std::string patch; // the VCDIFF file inside the package folder
        std::string patch_sha256;
        int64_t output_size = 0;
        std::string output_sha256;
        std::string package;
        bool operator==(const DerivedDisc&) const = default;
    };

    struct Plugin {
        std::string id;
        std::string package;
        std::string feature;
        bool operator==(const Plugin&) const = default;
    };

    struct Resource {
        std::string package;
        std::string feature;
        std::string id;
        std::string path;
        bool operator==(const Resource&) const = default;
    };

    // A disagreement between two packages: (package, feature) is the entry
    // that was dropped, (other_package, other_feature) the one accepted before it.
    struct Diagnostic {
        std::string message;
        std::string resource; // "plugin:<id>" or the first contested byte
        std::string package;
        std::string feature;
        std::string other_package;
        std::string other_feature;
        bool operator==(const Diagnostic&) const = default;
    };

    bool ok = false;          // no message at all; only then is the plan applied
    std::string fingerprint;  // SHA-256 of the canonical plan text; empty unless ok
    std::vector<const ModPackage*> packages; // dependencies first; valid until the store changes
    std::vector<Write> writes;
    std::vector<Overlay> overlays;
    std::vector<DerivedDisc> derived_discs;
    std::vector<Plugin> plugins;
    std::vector<Resource> resources;
    std::vector<Diagnostic> diagnostics;
    std::vector<std::string> messages; // every error text, in the order found

    bool operator==(const ModResolution&) const = default;
};

// Package id -> the version that takes part in a resolution.
using ModActiveSet = std::map<std::string, const ModPackage*>;

// What a built-in resolver may read besides its own package.
struct ModBuiltinResolverContext {
    const ModActiveSet& active;
    const std::map<std::string, ModSelection>& selections;
};

// Appends a package's writes (and messages) for a "builtin:<id>" resolver;
// false when it failed.
using ModBuiltinResolver =
    std::function<bool(const ModPackage& package, const ModSelection& selection, const ModBuiltinResolverContext& context,
                       std::vector<ModResolution::Write>& writes, std::vector<std::string>& messages)>;

// Resolver id -> resolver. Nothing in the program adds one, so a package that
// asks for a built-in resolver never resolves; the hook stays for when one does.
std::map<std::string, ModBuiltinResolver>& builtin_resolvers();

// The text naming the byte at address of a target, as diagnostics show it:
// "main_exe:0x80000000-0x80000001".
std::string byte_resource(ModPatchTarget target, uint64_t address);

// Two lower-case hex digits per byte, no separator.
std::string hex_bytes(const std::vector<uint8_t>& bytes);

} // namespace CorvalithV4
