// The [[patch]] tables of a manifest: where a patch writes (main executable in
// guest memory, or disc bytes in raw or user-data sectors), the guard bytes it
// expects there, and its replacement in one of three forms: literal bytes, an
// integer option's value encoded into the guard (replace_from), or sparse
// literal and encoded fields. Every written byte must land inside the guard,
// every option value must fit its encoding, and a patch may not leave the
// 32-bit guest space, cross a disc sector or reach a sector past 32 bits.
// Option conditions and an integer predicate restrict when a patch applies.
#include <set>

#include "mods/manifest/manifest_reader.h"
#include "mods/mod_messages.h"
#include "mods/mod_rules.h"

namespace CorvalithV4 {

namespace {

constexpr uint64_t kGuestSpace = 0x100000000ull; // 2^32 bytes of guest addresses
constexpr uint64_t kSectorIndexLimit = 0x100000000ull; // the runtime indexes sectors in 32 bits

// "disc" is the older name of disc_raw.
constexpr TextRow<ModPatchTarget> kPatchTargets[] = {
    {"main_exe", ModPatchTarget::main_exe},
    {"disc_raw", ModPatchTarget::disc_raw},
    {"disc", ModPatchTarget::disc_raw},
    {"disc_user", ModPatchTarget::disc_user},
};

constexpr const char* kReplaceFromKeys[] = {"option", "encoding", "offset", "addend", "omit_when_default"};
constexpr const char* kFieldKeys[] = {"offset", "replace", "option", "encoding", "addend"};
constexpr const char* kWhenIntegerKeys[] = {"op", "option", "value"};

// Bytes [offset, offset + length) of the guard that one field writes.
struct RelativeRange {
    uint64_t offset;
    uint64_t length;
};

uint64_t to_unsigned(int64_t non_negative) { return static_cast<uint64_t>(non_negative); }

// An integer option of the patch's own feature, or null.
const ModOption* integer_option(const ModPackage& package, const std::string& feature, const std::string& id)
{
    const ModOption* option = find_option(package, feature, id);
    return option && option->type == ModOptionType::integer ? option : nullptr;
}

// Every value the option can take, plus the addend, is encodable.
bool fits_encoding(const ModOption& option, int64_t addend, ModValueEncoding encoding)
{
    int64_t low = 0;
    int64_t high = 0;
    if (__builtin_add_overflow(option.min, addend, &low) || __builtin_add_overflow(option.max, addend, &high)) {
        return false;
    }
    return low >= 0 && high >= 0 && to_unsigned(high) <= value_encoding_largest(encoding);
}

// width bytes from offset lie inside a guard of length bytes.
bool inside_guard(uint64_t offset, uint64_t width, uint64_t length)
{
    return offset <= length && width <= length - offset;
}

uint32_t word_at(const std::vector<uint8_t>& bytes, size_t at)
{
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// The eight bytes at offset are LUI r, imm followed by ORI r, r, imm with r
// not the zero register, so that the two immediates together load one value.
bool linked_lui_ori_pair(const std::vector<uint8_t>& bytes, size_t offset)
{
    const uint32_t lui = word_at(bytes, offset);
    const uint32_t ori = word_at(bytes, offset + 4);
    const uint32_t reg = lui >> 16 & 31;
    return lui >> 26 == 15 && (lui >> 21 & 31) == 0 && reg != 0 && ori >> 26 == 13 && (ori >> 21 & 31) == reg &&
           (ori >> 16 & 31) == reg;
}

void read_replace_from(const ManifestReading& reading, const toml::value& element, ModPatch& patch)
{
    const ModPackage& package = reading.package;
    if (reading.format_version < 2) manifest_fail(kMsgReplaceFromVersion);
    const toml::value& table = toml::find(element, "replace_from");
    check_known_keys(table, kReplaceFromKeys, kMsgReplaceFromKey);

    patch.replace_from_option = required_string(table, "option");
    const std::string encoding = required_string(table, "encoding");
    patch.replace_from_offset = lenient_integer(table, "offset", 0);
    if (patch.replace_from_offset < 0) manifest_fail(kMsgReplaceFromOffset);
    patch.replace_from_addend = lenient_integer(table, "addend", 0);
    patch.omit_when_default = lenient_bool(table, "omit_when_default", false);

    if (!parse_value_encoding(encoding, patch.replace_from_encoding)) manifest_fail(kMsgReplaceFromEncoding);
    const bool mips = patch.replace_from_encoding == ModValueEncoding::mips_lui_ori_u32;
    if ((mips || patch.omit_when_default) && reading.format_version < 3) manifest_fail(kMsgTypedVersion);
    const ModOption* option = integer_option(package, patch.feature, patch.replace_from_option);
    if (!option) manifest_fail(kMsgReplaceFromOption);
    const uint64_t width = value_encoding_width(patch.replace_from_encoding);
    if (!inside_guard(to_unsigned(patch.replace_from_offset), width, patch.expected.size())) {
        manifest_fail(kMsgReplaceFromRange);
    }
    if (!fits_encoding(*option, patch.replace_from_addend, patch.replace_from_encoding)) {
        manifest_fail(kMsgReplaceFromFit);
    }
    if (!mips) return;
    if (patch.target != ModPatchTarget::main_exe || patch.expected.size() != 8 || patch.replace_from_offset != 0 ||
        patch.replace_from_addend != 0 || patch.address % 4 != 0) {
        manifest_fail(kMsgMipsPlacement);
    }
    if (!linked_lui_ori_pair(patch.expected, 0)) manifest_fail(kMsgMipsGuard);
}

// The ranges of the guard that a field writes: the whole field, except that a
// LUI/ORI pair changes only the two immediates.
void add_written_ranges(const ModPatchField& field, bool literal, uint64_t width, std::vector<RelativeRange>& ranges)
{
    const uint64_t offset = to_unsigned(field.offset);
    if (!literal && field.encoding == ModValueEncoding::mips_lui_ori_u32) {
        ranges.push_back({offset, 2});
        ranges.push_back({offset + 4, 2});
    } else {
        ranges.push_back({offset, width});
    }
}

void read_dynamic_field(const ModPackage& package, const ModPatch& patch, const toml::value& table,
                        ModPatchField& field)
{
    if (!table.contains("option") || !table.contains("encoding")) manifest_fail(kMsgFieldDynamic);
    field.option = required_string(table, "option");
    if (!parse_value_encoding(required_string(table, "encoding"), field.encoding)) manifest_fail(kMsgFieldEncoding);
    field.addend = lenient_integer(table, "addend", 0);
    const ModOption* option = integer_option(package, patch.feature, field.option);
    if (!option) manifest_fail(kMsgFieldOption);
    if (!fits_encoding(*option, field.addend, field.encoding)) manifest_fail(kMsgFieldFit);
    if (field.encoding != ModValueEncoding::mips_lui_ori_u32) return;
    // The pair's instruction words must be whole and aligned in guest memory.
    const uint64_t offset = to_unsigned(field.offset);
    if (field.addend != 0 || patch.target != ModPatchTarget::main_exe ||
        (to_unsigned(patch.address) + offset) % 4 != 0 || !inside_guard(offset, 8, patch.expected.size()) ||
        !linked_lui_ori_pair(patch.expected, offset)) {
        manifest_fail(kMsgFieldMips);
    }
}

void read_fields(const ManifestReading& reading, const toml::value& element, ModPatch& patch)
{
    if (reading.format_version < 4) manifest_fail(kMsgFieldsVersion);
    const toml::array& elements = toml::find(element, "fields").as_array();
    if (elements.empty()) manifest_fail(kMsgFieldsEmpty);
    std::vector<RelativeRange> written;
    for (const toml::value& table : elements) {
        ModPatchField field;
        check_known_keys(table, kFieldKeys, kMsgFieldKey);
        field.offset = lenient_integer(table, "offset", 0);
        if (field.offset < 0) manifest_fail(kMsgFieldOffset);
        const bool literal = table.contains("replace");
        const bool dynamic = table.contains("option") || table.contains("encoding") || table.contains("addend");
        if (literal == dynamic) manifest_fail(kMsgFieldKind);
        if (literal) {
            if (!parse_hex_bytes(required_string(table, "replace"), field.replace) || field.replace.empty()) {
                manifest_fail(kMsgFieldLiteral);
            }
        } else {
            read_dynamic_field(reading.package, patch, table, field);
        }

        const uint64_t width = literal ? field.replace.size() : value_encoding_width(field.encoding);
        if (!inside_guard(to_unsigned(field.offset), width, patch.expected.size())) manifest_fail(kMsgFieldRange);
        std::vector<RelativeRange> ranges;
        add_written_ranges(field, literal, width, ranges);
        for (const RelativeRange& range : ranges) {
            for (const RelativeRange& other : written) {
                if (range.offset < other.offset + other.length && other.offset < range.offset + range.length) {
                    manifest_fail(kMsgFieldOverlap);
                }
            }
            written.push_back(range); // so a pair's second range meets its first
        }
        patch.fields.push_back(std::move(field));
    }
}

void read_when_integer(const ManifestReading& reading, const toml::value& element, ModPatch& patch)
{
    if (reading.format_version < 4) manifest_fail(kMsgWhenIntegerVersion);
    const toml::value& table = toml::find(element, "when_integer");
    check_known_keys(table, kWhenIntegerKeys, kMsgWhenIntegerKey);
    patch.has_when_integer = true;
    patch.when_integer_option = required_string(table, "option");
    if (!parse_integer_predicate_op(required_string(table, "op"), patch.when_integer_op)) {
        manifest_fail(kMsgWhenIntegerOp);
    }
    patch.when_integer_value = required_integer(table, "value");
    const ModOption* option = integer_option(reading.package, patch.feature, patch.when_integer_option);
    if (!option) manifest_fail(kMsgWhenIntegerOption);
    const int64_t value = patch.when_integer_value;
    if (value < option->min || value > option->max) manifest_fail(kMsgWhenIntegerBounds);
    // Equality with a value the option can never hold would be a dead patch.
    const bool equality = patch.when_integer_op == ModIntegerPredicateOp::eq ||
                          patch.when_integer_op == ModIntegerPredicateOp::ne;
    if (equality && (option->step <= 0 ||
                     (to_unsigned(value) - to_unsigned(option->min)) % to_unsigned(option->step) != 0)) {
        manifest_fail(kMsgWhenIntegerGrid);
    }
}

// The location key and its message differ between guest memory and the disc.
void read_location(const toml::value& element, ModPatch& patch)
{
    const bool guest = patch.target == ModPatchTarget::main_exe;
    patch.address = required_integer(element, guest ? "address" : "offset");
    if (patch.address < 0) manifest_fail(guest ? kMsgPatchAddress : kMsgPatchOffset);
}

void check_placement(const ModPatch& patch)
{
    const uint64_t address = to_unsigned(patch.address);
    const uint64_t length = patch.expected.size();
    if (patch.target == ModPatchTarget::main_exe) {
        // The last byte may be 0xFFFFFFFF.
        if (address >= kGuestSpace || length > kGuestSpace - address) manifest_fail(kMsgMainExeRange);
        return;
    }
    const uint64_t sector = patch.target == ModPatchTarget::disc_raw ? 2352 : 2048;
    if (address % sector + length > sector) manifest_fail(kMsgDiscSector);
    if (address / sector >= kSectorIndexLimit) manifest_fail(kMsgDiscLba);
}

} // namespace

void read_patches(ManifestReading& reading)
{
    ModPackage& package = reading.package;
    const toml::array* patches = optional_array(reading.root, "patch");
    if (!patches) return;
    int64_t index = 0;
    for (const toml::value& element : *patches) {
        ModPatch patch;
        patch.feature = owning_feature(reading, element);
        if (!find_feature(package, patch.feature)) manifest_fail(kMsgPatchFeature);

        const auto* target = find_text_row(kPatchTargets, required_string(element, "target"));
        if (!target) manifest_fail(kMsgPatchTarget);
        patch.target = target->value;
        read_location(element, patch);
        if (!parse_hex_bytes(required_string(element, "expected"), patch.expected) || patch.expected.empty()) {
            manifest_fail(kMsgPatchExpected);
        }

        // The form is chosen by which keys are present, whatever their values.
        const int forms = int(element.contains("replace")) + int(element.contains("replace_from")) +
                          int(element.contains("fields"));
        if (forms != 1) manifest_fail(kMsgPatchForm);
        if (element.contains("replace")) {
            if (!parse_hex_bytes(required_string(element, "replace"), patch.replace) ||
                patch.replace.size() != patch.expected.size()) {
                manifest_fail(kMsgPatchReplace);
            }
        } else if (element.contains("replace_from")) {
            read_replace_from(reading, element, patch);
        } else {
            read_fields(reading, element, patch);
        }
        check_placement(patch);

        patch.order = lenient_integer(element, "order", index);
        read_conditions(element, package.options, patch.feature, patch.conditions, "patch");
        mirror_first_condition(patch.conditions, patch.when_option, patch.when_value);
        if (element.contains("when_integer")) read_when_integer(reading, element, patch);
        package.patches.push_back(std::move(patch));
        ++index;
    }
}

} // namespace CorvalithV4
