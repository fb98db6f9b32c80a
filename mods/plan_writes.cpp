// Patch expansion: the patches of a declarative package whose feature is on
// and whose conditions hold become guarded writes, in order value order, with
// their bytes taken literally, from an option's value or as sparse fields.
// Values are encoded by encode_option_value, the one encoder of the mod
// system. A write that would change nothing is left out. Whether the writes of
// different packages agree is the plan-wide checks' question.
#include "mods/mod_messages.h"
#include "mods/mod_rules.h"
#include "mods/resolver_phases.h"

namespace CorvalithV4 {

namespace {

using Write = ModResolution::Write;

bool predicate_holds(ModIntegerPredicateOp op, int64_t value, int64_t operand)
{
    switch (op) {
    case ModIntegerPredicateOp::eq: return value == operand;
    case ModIntegerPredicateOp::ne: return value != operand;
    case ModIntegerPredicateOp::lt: return value < operand;
    case ModIntegerPredicateOp::le: return value <= operand;
    case ModIntegerPredicateOp::gt: return value > operand;
    case ModIntegerPredicateOp::ge: return value >= operand;
    }
    return false;
}

bool patch_applies(const ModPlanPackage& package, const ModPatch& patch)
{
    if (!package_feature_enabled(package.version, package.selection, patch.feature)) return false;
    if (!conditions_hold(package, patch.feature, patch.conditions)) return false;
    if (!patch.has_when_integer) return true;
    int64_t value = 0;
    const std::string text =
        effective_option_value(package.version, package.selection, patch.feature, patch.when_integer_option);
    return parse_canonical_int64(text, value) && predicate_holds(patch.when_integer_op, value, patch.when_integer_value);
}

// An option's value text plus the addend, encoded into bytes at offset; false
// when the text is no integer or the sum cannot be encoded there.
bool encode_value_text(const std::string& text, int64_t addend, ModValueEncoding encoding, std::vector<uint8_t>& bytes,
                       int64_t offset)
{
    int64_t value = 0;
    return offset >= 0 && parse_canonical_int64(text, value) &&
           encode_option_value(value, addend, encoding, bytes, static_cast<size_t>(offset));
}

// An option patch: the guard with the encoded value written into it. False
// when no write is to be made (an error message is appended when the value
// could not be encoded).
bool expand_option_patch(const ModPlanPackage& package, const ModPatch& patch, Write& write,
                         std::vector<std::string>& messages)
{
    const std::string value =
        effective_option_value(package.version, package.selection, patch.feature, patch.replace_from_option);
    if (patch.omit_when_default) {
        const ModOption* option = find_option(package.version, patch.feature, patch.replace_from_option);
        if (option && value == option->default_value) return false;
    }
    write.replacement = patch.expected;
    if (!encode_value_text(value, patch.replace_from_addend, patch.replace_from_encoding, write.replacement,
                           patch.replace_from_offset)) {
        messages.push_back(
            feature_problem(package.version.id, patch.feature, kMsgEncodeReplaceFrom + patch.replace_from_option));
        return false;
    }
    // An explicit non-default value is written even when it equals the guard.
    return write.replacement != write.expected || patch.omit_when_default;
}

// Adds bytes at offset as a field unless the guard already holds them there.
// A field the guard cannot hold is added as it is, for the plan-wide checks
// to refuse, rather than compared outside the guard.
void add_field_if_changed(Write& write, int64_t offset, std::vector<uint8_t> bytes)
{
    const std::vector<uint8_t>& guard = write.expected;
    const bool inside = offset >= 0 && static_cast<uint64_t>(offset) <= guard.size() &&
                        guard.size() - static_cast<size_t>(offset) >= bytes.size();
    if (inside && std::equal(bytes.begin(), bytes.end(), guard.begin() + offset)) return;
    write.fields.push_back({static_cast<uint64_t>(offset), std::move(bytes)});
}

// A sparse patch: one field per literal or encoded piece that differs from
// the guard. False when no write is to be made.
bool expand_sparse_patch(const ModPlanPackage& package, const ModPatch& patch, Write& write,
                         std::vector<std::string>& messages)
{
    for (const ModPatchField& field : patch.fields) {
        if (!field.replace.empty()) {
            add_field_if_changed(write, field.offset, field.replace);
            continue;
        }
        // Encoded on its own, so that only the bytes the encoding owns are compared.
        std::vector<uint8_t> encoded(value_encoding_width(field.encoding), 0);
        const std::string value =
            effective_option_value(package.version, package.selection, patch.feature, field.option);
        if (!encode_value_text(value, field.addend, field.encoding, encoded, 0)) {
            messages.push_back(feature_problem(package.version.id, patch.feature, kMsgEncodeSparseField + field.option));
            return false;
        }
        if (field.encoding == ModValueEncoding::mips_lui_ori_u32) {
            // Only the two immediates: the opcode and register bytes stay the guard's.
            add_field_if_changed(write, field.offset, {encoded[0], encoded[1]});
            add_field_if_changed(write, field.offset + 4, {encoded[4], encoded[5]});
        } else {
            add_field_if_changed(write, field.offset, std::move(encoded));
        }
    }
    if (write.fields.empty()) return false;
    std::stable_sort(write.fields.begin(), write.fields.end(),
                     [](const Write::Field& a, const Write::Field& b) { return a.offset < b.offset; });
    return true;
}

} // namespace

void expand_patches(const ModPlanPackage& package, ModResolution& plan)
{
    std::vector<const ModPatch*> patches;
    for (const ModPatch& patch : package.version.patches) {
        if (patch_applies(package, patch)) patches.push_back(&patch);
    }
    sort_by_order(patches);

    for (const ModPatch* patch : patches) {
        Write write;
        write.target = patch->target;
        write.address = static_cast<uint64_t>(patch->address);
        write.expected = patch->expected;
        bool append = true;
        if (!patch->fields.empty()) {
            append = expand_sparse_patch(package, *patch, write, plan.messages);
        } else if (!patch->replace_from_option.empty()) {
            append = expand_option_patch(package, *patch, write, plan.messages);
        } else {
            write.replacement = patch->replace;
        }
        if (!append) continue;
        write.package = package.version.id;
        write.feature = patch->feature;
        plan.writes.push_back(std::move(write));
    }
}

} // namespace CorvalithV4
