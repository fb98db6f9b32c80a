// The mod package model: one installed package version as its manifest.toml
// describes it (ModPackage and its element records), the enumerations used in
// it, and the user's choices for a package (ModSelection) and for one of its
// features (ModFeatureSelection). Plain value records: every member is owned by
// value, copies share nothing. The manifest reader is their only producer of
// packages; the value rules that read them are in mod_rules.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace CorvalithV4 {

// Where the bytes of a patch or overlay live.
enum class ModPatchTarget : int32_t {
    main_exe = 0,  // guest memory of the main executable
    disc_raw = 1,  // offsets in the raw 2,352-byte sectors of the disc image
    disc_user = 2, // offsets counted in 2,048-byte units of sector user data
};

// How an integer option's value becomes bytes (mod_rules.h has the layouts).
enum class ModValueEncoding : int32_t {
    u8 = 0,
    u16le = 1,
    u32le = 2,
    mips_lui_ori_u32 = 3,
};

// Comparison of a patch's when_integer predicate: option value (left) against
// the predicate's value (right).
enum class ModIntegerPredicateOp : int32_t {
    eq = 0,
    ne = 1,
    lt = 2,
    le = 3,
    gt = 4,
    ge = 5,
};

enum class ModOptionType : int32_t {
    boolean = 0,
    choice = 1,
    integer = 2,
};

enum class ModConstraintKind : int32_t {
    ordered_integer = 0,
    requires_feature = 1,
};

enum class ModOrderDirection : int32_t {
    nondecreasing = 0,
    nonincreasing = 1,
};

// Option id -> the value text it must hold; ordered by plain byte comparison.
using ModConditions = std::map<std::string, std::string>;

struct ModAuthorLink {
    std::string name;
    std::string url;
};

struct ModRequirement {
    std::string id;
    std::string version; // requirement text; empty or "*" means any version
};

// A game image the package applies to: "*" matches every game id, an empty
// hash any executable or disc.
struct ModTarget {
    std::string game_id;
    std::string exe_sha256;
    std::string disc_sha256;
};

struct ModFeature {
    std::string id;
    std::string name;
    std::string author;
    std::string description;
    std::string group = "General";
    bool default_enabled = false;
    bool legacy = false; // the implicit feature of a package without [[feature]] tables
};

struct ModChoice {
    std::string value;
    std::string label;
};

struct ModOption {
    std::string feature;
    std::string id;
    std::string label;
    std::string description;
    std::string group;
    ModOptionType type = ModOptionType::boolean;
    std::string default_value; // canonical value text
    int64_t min = 0;
    int64_t max = 0;
    int64_t step = 1;
    std::vector<ModChoice> choices;
    std::string disabled_by; // a boolean option of the same feature, or empty
};

struct ModResource {
    std::string feature;
    std::string id;
    std::string label;
    std::string description;
    std::string file_patterns;
    std::string file_description;
    std::string format; // "file", "folder" or "directory"; folder and directory mean the same
    bool required = false;
};

struct ModConstraint {
    std::string feature;
    ModConstraintKind kind = ModConstraintKind::ordered_integer;
    ModOrderDirection direction = ModOrderDirection::nondecreasing;
    std::vector<std::string> options;
    std::string requires_feature;
    std::string requires_option;
    std::string requires_value;
};

// One sparse field of a patch: literal (replace set, option empty) or encoded.
struct ModPatchField {
    int64_t offset = 0;
    std::vector<uint8_t> replace;
    std::string option;
    ModValueEncoding encoding = ModValueEncoding::u8;
    int64_t addend = 0;
};

// A guarded patch. Its bytes come from fields when there are any, else from
// replace_from_option when set, else from replace.
struct ModPatch {
    std::string feature;
    ModPatchTarget target = ModPatchTarget::main_exe;
    int64_t address = 0;
    std::vector<uint8_t> expected;
    std::vector<uint8_t> replace;
    std::string replace_from_option;
    ModValueEncoding replace_from_encoding = ModValueEncoding::u8;
    int64_t replace_from_offset = 0;
    int64_t replace_from_addend = 0;
    bool omit_when_default = false;
    std::string when_option; // mirror of the first (smallest id) entry of conditions
    std::string when_value;
    ModConditions conditions;
    bool has_when_integer = false;
    std::string when_integer_option;
    ModIntegerPredicateOp when_integer_op = ModIntegerPredicateOp::eq;
    int64_t when_integer_value = 0;
    std::vector<ModPatchField> fields;
    int64_t order = 0;
};

// A disc range replaced by a payload file of the package.
struct ModOverlay {
    std::string feature;
    ModPatchTarget target = ModPatchTarget::disc_raw;
    int64_t offset = 0;
    std::string file; // package directory joined with the manifest's relative name
    std::string sha256;
    std::string expected_sha256; // stock range hash; empty: not verified
    uint64_t payload_size = 0;
    ModConditions conditions;
    bool has_when_feature = false;
    std::string when_feature_package;
    std::string when_feature_feature;
    bool when_feature_enabled = true;
    int64_t order = 0;
};

struct ModPlugin {
    std::string feature;
    std::string id; // a built-in plugin such as "psx.fast-loading"
    ModConditions conditions;
    int64_t order = 0;
};

// A VCDIFF patch that turns the stock disc image into a new one (legacy packages only).
struct ModDerivedDisc {
    std::string kind = "vcdiff";
    std::string patch; // package directory joined with the manifest's relative name
    std::string patch_sha256;
    int64_t output_size = 0;
    std::string output_sha256;
    std::string when_option;
    std::string when_value;
    ModConditions conditions; // options of the implicit feature
};

struct ModPackage {
    int32_t format_version = 0;
    std::string id;
    std::string version;
    std::string name;
    std::string author;
    std::vector<ModAuthorLink> author_links;
    std::string description;
    std::string license;
    std::string source_name;
    std::string source_url;
    std::string resolver = "declarative";
    std::string save_compatibility = "shared";
    std::filesystem::path directory; // the folder that holds the manifest
    std::vector<ModTarget> targets;
    std::vector<ModRequirement> dependencies;
    std::vector<std::string> conflicts;
    std::vector<ModFeature> features;
    std::vector<ModOption> options;
    std::vector<ModConstraint> constraints;
    std::vector<ModPatch> patches;
    std::vector<ModOverlay> overlays;
    std::vector<ModPlugin> plugins;
    std::vector<ModResource> resources;
    std::vector<ModDerivedDisc> derived_discs;
};

// The id of the implicit feature of a package without [[feature]] tables.
inline constexpr const char* kLegacyFeatureId = "legacy";

// A legacy package is switched as a whole; every other one feature by feature.
inline bool is_legacy_package(const ModPackage& package)
{
    return package.features.size() == 1 && package.features.front().legacy;
}

// The user's choice for one feature of a feature-style package.
struct ModFeatureSelection {
    bool enabled = false;
    bool enabled_set = false; // while false the feature's default_enabled applies
    std::map<std::string, std::string> option_values;
    std::map<std::string, std::string> resource_paths;
};

// The user's choice for one package id; a default record stands for an id
// without an entry.
struct ModSelection {
    bool enabled = false; // switches the implicit feature of a legacy package
    std::string version;  // empty: the newest installed version
    std::map<std::string, std::string> option_values; // options of a legacy package
    std::map<std::string, ModFeatureSelection> features;
};

} // namespace CorvalithV4
