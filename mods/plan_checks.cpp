// The plan as a whole: at most one derived disc, one feature per plugin id,
// and no two writes or overlays that disagree about a byte of a target.
// Identical duplicates are dropped quietly; a disagreement drops the later
// entry and becomes a diagnostic naming both sides, which also refuses the
// plan. Then the canonical text of an ok plan, whose SHA-256 is its
// fingerprint: every choice behind the plan and everything it does, one line
// each, so that two plans share a fingerprint exactly when they agree.
#include <algorithm>
#include <map>
#include <optional>

#include <fmt/core.h>

#include "mods/mod_messages.h"
#include "mods/resolver_phases.h"
#include "runtime/core/psx_hash.h"

namespace CorvalithV4 {

namespace {

using Write = ModResolution::Write;
using Overlay = ModResolution::Overlay;

constexpr const char* target_name(ModPatchTarget target)
{
    switch (target) {
    case ModPatchTarget::main_exe: return "main_exe";
    case ModPatchTarget::disc_raw: return "disc_raw";
    case ModPatchTarget::disc_user: return "disc_user";
    }
    return "unknown";
}

// A byte range of a target with the bytes it holds there: a write's guard
// or new bytes, or an overlay's payload.
struct Span {
    uint64_t address = 0;
    size_t size = 0;
    const uint8_t* bytes = nullptr;
};

// The overlap of two spans as [first, end), empty when first >= end.
struct Overlap {
    uint64_t first;
    uint64_t end;
};

Overlap overlap(const Span& a, const Span& b)
{
    return {std::max(a.address, b.address), std::min(a.address + a.size, b.address + b.size)};
}

Span guard_span(const Write& write) { return {write.address, write.expected.size(), write.expected.data()}; }

// The bytes a write changes: the whole guard, or each of its fields.
std::vector<Span> owned_spans(const Write& write)
{
    if (write.fields.empty()) return {{write.address, write.replacement.size(), write.replacement.data()}};
    std::vector<Span> spans;
    for (const Write::Field& field : write.fields) {
        spans.push_back({write.address + field.offset, field.bytes.size(), field.bytes.data()});
    }
    return spans;
}

// Fields ascending, disjoint and inside the guard, or a whole-guard
// replacement; the range may not wrap past the end of the address space,
// since every comparison below works on addresses.
bool valid_write(const Write& write)
{
    const size_t size = write.expected.size();
    if (size == 0 || write.address + size < write.address) return false;
    if (write.fields.empty()) return write.replacement.size() == size;
    if (!write.replacement.empty()) return false;
    uint64_t previous_end = 0;
    for (const Write::Field& field : write.fields) {
        if (field.bytes.empty() || field.offset < previous_end || field.offset > size ||
            size - field.offset < field.bytes.size()) {
            return false;
        }
        previous_end = field.offset + field.bytes.size();
    }
    return true;
}

// The same bytes at the same place, whichever package and feature ask for them.
bool same_write(const Write& a, const Write& b)
{
    return a.address == b.address && a.expected == b.expected && a.replacement == b.replacement &&
           a.fields == b.fields;
}

// The first address, walking the overlaps of the two span lists in order
// (those of accepted outside, of added inside, each from its lowest address),
// where their bytes differ.
std::optional<uint64_t> first_difference(const std::vector<Span>& accepted, const std::vector<Span>& added)
{
    for (const Span& a : accepted) {
        for (const Span& b : added) {
            const Overlap o = overlap(a, b);
            for (uint64_t at = o.first; at < o.end; ++at) {
                if (a.bytes[at - a.address] != b.bytes[at - b.address]) return at;
            }
        }
    }
    return std::nullopt;
}

void record(ModResolution& plan, const std::string& verb, std::string resource, const std::string& package,
            const std::string& feature, const std::string& other_package, const std::string& other_feature)
{
    ModResolution::Diagnostic diagnostic;
    diagnostic.message = package + "/" + feature + verb + resource + kMsgWith + other_package + "/" + other_feature;
    diagnostic.resource = std::move(resource);
    diagnostic.package = package;
    diagnostic.feature = feature;
    diagnostic.other_package = other_package;
    diagnostic.other_feature = other_feature;
    plan.messages.push_back(diagnostic.message);
    plan.diagnostics.push_back(std::move(diagnostic));
}

void check_derived_discs(ModResolution& plan)
{
    if (plan.derived_discs.size() < 2) return;
    std::string message = kMsgManyDerivedDiscs;
    for (size_t i = 0; i < plan.derived_discs.size(); ++i) {
        message += (i ? ", " : "") + plan.derived_discs[i].package;
    }
    plan.messages.push_back(message);
}

void check_plugins(ModResolution& plan)
{
    std::vector<ModResolution::Plugin> accepted;
    for (ModResolution::Plugin& plugin : plan.plugins) {
        const auto first = std::find_if(accepted.begin(), accepted.end(),
                                        [&](const ModResolution::Plugin& other) { return other.id == plugin.id; });
        if (first == accepted.end()) {
            accepted.push_back(std::move(plugin));
        } else if (first->package != plugin.package || first->feature != plugin.feature) {
            record(plan, kMsgCollidesAt, "plugin:" + plugin.id, plugin.package, plugin.feature, first->package,
                   first->feature);
        }
    }
    plan.plugins = std::move(accepted);
}

// Whether write is to be dropped for the accepted one: a duplicate, a guard
// that disagrees with it, or a new byte that does.
bool write_refused(ModResolution& plan, const Write& accepted, const Write& write)
{
    if (accepted.target != write.target) return false;
    const Span guard = guard_span(accepted);
    const Span new_guard = guard_span(write);
    const Overlap o = overlap(guard, new_guard);
    if (o.first >= o.end) return false; // every byte a write owns lies in its guard
    if (same_write(accepted, write)) return true;
    if (const auto at = first_difference({guard}, {new_guard})) {
        record(plan, kMsgIncompatibleGuard, byte_resource(write.target, *at), write.package, write.feature,
               accepted.package, accepted.feature);
        return true;
    }
    // The guards agree wherever they meet, so only the new bytes can differ.
    if (const auto at = first_difference(owned_spans(accepted), owned_spans(write))) {
        record(plan, kMsgCollidesAt, byte_resource(write.target, *at), write.package, write.feature, accepted.package,
               accepted.feature);
        return true;
    }
    return false;
}

// The accepted writes with an index of where their guards begin, per target,
// so that a new write is compared only with those whose guards it meets; in
// acceptance order, which decides which disagreement is reported.
class AcceptedWrites {
public:
    std::vector<Write> list;

    // Indexes into list of the writes of the target whose guards meet [address, address + size).
    std::vector<size_t> meeting(ModPatchTarget target, uint64_t address, size_t size) const
    {
        std::vector<size_t> found;
        const auto index = indexes_.find(target);
        if (index == indexes_.end()) return found;
        const TargetIndex& at = index->second;
        // A guard that meets the range begins less than the longest guard's length before it.
        const uint64_t from = address > at.longest ? address - at.longest + 1 : 0;
        for (auto it = at.starts.lower_bound(from); it != at.starts.end() && it->first < address + size; ++it) {
            for (size_t i : it->second) {
                if (it->first + list[i].expected.size() > address) found.push_back(i);
            }
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    void accept(Write&& write)
    {
        TargetIndex& at = indexes_[write.target];
        at.starts[write.address].push_back(list.size());
        at.longest = std::max<uint64_t>(at.longest, write.expected.size());
        list.push_back(std::move(write));
    }

private:
    struct TargetIndex {
        std::map<uint64_t, std::vector<size_t>> starts; // guard address -> writes
        uint64_t longest = 0;
    };
    std::map<ModPatchTarget, TargetIndex> indexes_;
};

void check_writes(ModResolution& plan)
{
    AcceptedWrites accepted;
    for (Write& write : plan.writes) {
        if (!valid_write(write)) {
            plan.messages.push_back(write.package + "/" + write.feature + kMsgInvalidWrite);
            continue;
        }
        const std::vector<size_t> others = accepted.meeting(write.target, write.address, write.expected.size());
        const auto refused = [&](size_t i) { return write_refused(plan, accepted.list[i], write); };
        if (std::none_of(others.begin(), others.end(), refused)) accepted.accept(std::move(write));
    }
    plan.writes = std::move(accepted.list);
}

Span overlay_span(const Overlay& overlay) { return {overlay.offset, overlay.payload.size(), overlay.payload.data()}; }

// Whether overlay is to be dropped for a write that changes one of its bytes
// to something else, or for an accepted overlay it duplicates or contradicts.
bool overlay_refused(ModResolution& plan, const std::vector<Overlay>& accepted, const Overlay& overlay)
{
    const Span span = overlay_span(overlay);
    for (const Write& write : plan.writes) {
        if (write.target != overlay.target) continue;
        const Overlap o = overlap(guard_span(write), span);
        if (o.first >= o.end) continue;
        // Guards are the stock bytes the overlay replaces: only new bytes count.
        if (const auto at = first_difference(owned_spans(write), {span})) {
            record(plan, kMsgCollidesAt, byte_resource(overlay.target, *at), overlay.package, overlay.feature,
                   write.package, write.feature);
            return true;
        }
    }
    for (const Overlay& other : accepted) {
        if (other.target != overlay.target) continue;
        const Span other_span = overlay_span(other);
        const Overlap o = overlap(other_span, span);
        if (o.first >= o.end) continue;
        if (other.offset == overlay.offset && other.payload == overlay.payload &&
            other.expected_sha256 == overlay.expected_sha256) {
            return true;
        }
        if (const auto at = first_difference({other_span}, {span})) {
            record(plan, kMsgCollidesAt, byte_resource(overlay.target, *at), overlay.package, overlay.feature,
                   other.package, other.feature);
            return true;
        }
    }
    return false;
}

void check_overlays(ModResolution& plan)
{
    std::vector<Overlay> accepted;
    for (Overlay& overlay : plan.overlays) {
        if (!overlay_refused(plan, accepted, overlay)) accepted.push_back(std::move(overlay));
    }
    plan.overlays = std::move(accepted);
}

} // namespace

std::string byte_resource(ModPatchTarget target, uint64_t address)
{
    return fmt::format("{}:0x{:x}-0x{:x}", target_name(target), address, address + 1);
}

std::string hex_bytes(const std::vector<uint8_t>& bytes)
{
    std::string text(bytes.size() * 2 + 1, '\0');
    psx_hex_lower(bytes.data(), bytes.size(), text.data());
    text.pop_back();
    return text;
}

void check_plan(ModResolution& plan)
{
    check_derived_discs(plan);
    check_plugins(plan);
    check_writes(plan);
    check_overlays(plan);
}

std::string canonical_plan_text(const ModResolution& plan, const ModPackageManager& store,
                                const std::string& disc_sha256)
{
    std::string text = "source_disc=" + disc_sha256 + "\n";
    const auto line = [&](const std::string& piece) { text += piece + "\n"; };
    for (const ModPackage* version : plan.packages) {
        const ModSelection& selection = store.selection_of(version->id);
        line(version->id + "@" + version->version);
        for (const ModFeature& feature : version->features) {
            line("feature:" + feature.id + "=" + (selection_feature_enabled(selection, feature) ? "enabled" : "disabled"));
            // Options of disabled features too, so that every choice behind
            // the plan is part of it.
            for (const ModOption& option : version->options) {
                if (option.feature != feature.id) continue;
                line("feature:" + feature.id + ":" + option.id + "=" +
                     effective_option_value(*version, selection, feature.id, option.id));
            }
        }
    }
    for (const Write& write : plan.writes) {
        std::string piece;
        if (write.fields.empty()) {
            piece = fmt::format("{}@{:x}:{}>{}", target_name(write.target), write.address, hex_bytes(write.expected),
                                hex_bytes(write.replacement));
        } else {
            piece = fmt::format("sparse_{}@{:x}:guard={}:owned=", target_name(write.target), write.address,
                                hex_bytes(write.expected));
            for (const Write::Field& field : write.fields) piece += fmt::format("{:x}={},", field.offset, hex_bytes(field.bytes));
        }
        line(piece + ":" + write.package + ":" + write.feature);
    }
    for (const Overlay& overlay : plan.overlays) {
        line(fmt::format("{}@{:x}:{}:{}:{}:{}",
                         overlay.target == ModPatchTarget::disc_raw ? "disc_raw_overlay" : "disc_user_overlay",
                         overlay.offset, overlay.sha256, overlay.expected_sha256, overlay.package, overlay.feature));
    }
    for (const ModResolution::DerivedDisc& disc : plan.derived_discs) {
        line(fmt::format("derived_disc:{}:{}:{}:{}:{}", disc.kind, disc.patch_sha256,
                         static_cast<uint64_t>(disc.output_size), disc.output_sha256, disc.package));
    }
    for (const ModResolution::Plugin& plugin : plan.plugins) {
        line("plugin:" + plugin.id + ":" + plugin.package + ":" + plugin.feature);
    }
    for (const ModResolution::Resource& resource : plan.resources) {
        line("resource:" + resource.package + ":" + resource.feature + ":" + resource.id + "=" + resource.path);
    }
    return text;
}

} // namespace CorvalithV4
