// The codegen configuration digest (see codegen_digest.h). The sections, tags
// and their order below are the format; changing any of them renames every
// cache folder and strands the shards the generator already wrote. Site
// addresses are folded as written in game.toml, patch addresses in their
// physical form, as the generator does.
#include "config/codegen_digest.h"

#include <algorithm>
#include <string_view>
#include <tuple>

namespace CorvalithV4 {

namespace {

// Start value of the fold, fixed by the format (not the FNV offset basis).
constexpr uint32_t kDigestStart = 0x8FA669A6u;
constexpr uint32_t kFnvPrime = 0x01000193u;
constexpr uint32_t kPhysicalMask = 0x1FFFFFFFu;

class ConfigHash {
public:
    uint32_t value() const { return h_; }

    void byte(uint8_t b) { h_ = (h_ ^ b) * kFnvPrime; }
    void word(uint32_t w)
    {
        for (int shift = 0; shift < 32; shift += 8) byte(static_cast<uint8_t>(w >> shift));
    }
    void flag(bool f) { word(f ? 1u : 0u); }
    void tag(std::string_view name)
    {
        for (char c : name) byte(static_cast<uint8_t>(c));
        byte(0);
    }
    void count(size_t n) { word(static_cast<uint32_t>(n)); }

    // Tag, then the list sorted ascending without repeats, its count first.
    void words(std::string_view name, std::vector<uint32_t> list)
    {
        tag(name);
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        count(list.size());
        for (uint32_t w : list) word(w);
    }

    // Tag and count, then each record's fields (fold) in sort-key order.
    template <typename Record, typename Key, typename Fold>
    void records(std::string_view name, std::vector<Record> list, Key key, Fold fold)
    {
        tag(name);
        count(list.size());
        std::sort(list.begin(), list.end(), [&](const Record& a, const Record& b) { return key(a) < key(b); });
        for (const Record& r : list) fold(r);
    }

private:
    uint32_t h_ = kDigestStart;
};

struct NamedList {
    const char* tag;
    std::vector<uint32_t> GameConfig::*member;
};

// Sections 1 to 20: named lists. The tags are the format's, not the TOML keys.
constexpr NamedList kNamedLists[] = {
    {"sprite_tag_funcs", &GameConfig::ws_sprite_tag_funcs},
    {"mod_function_entry_funcs", &GameConfig::mod_function_entry_funcs},
    {"cull_bias", &GameConfig::ws_cull_bias_sites},
    {"cull_range", &GameConfig::ws_cull_range_sites},
    {"cull_a1", &GameConfig::ws_cull_a1_sites},
    {"cull_screen_x", &GameConfig::ws_cull_screen_x_sites},
    {"cull_slti", &GameConfig::ws_cull_slti_sites},
    {"cull_slti_lower", &GameConfig::ws_cull_slti_lower_sites},
    {"cull_bltz", &GameConfig::ws_cull_bltz_sites},
    {"cull_negsub", &GameConfig::ws_cull_negsub_sites},
    {"cull_vxrange", &GameConfig::ws_cull_vxrange_sites},
    {"cull_depth", &GameConfig::ws_cull_depth_sites},
    {"cull_plane_nx", &GameConfig::ws_cull_plane_nx_sites},
    {"cull_xclip_load", &GameConfig::ws_cull_xclip_load_sites},
    {"cull_nclip_keep", &GameConfig::ws_cull_nclip_keep_sites},
    {"cull_branch_keep", &GameConfig::ws_cull_branch_keep_sites},
    {"cull_w_imms", &GameConfig::ws_cull_screen_w_imms},
    {"cull_h_imms", &GameConfig::ws_cull_screen_h_imms},
    {"backdrop_x", &GameConfig::ws_backdrop_x_sites},
    {"backdrop_unsquash", &GameConfig::ws_backdrop_unsquash_funcs},
};

} // namespace

uint32_t overlay_codegen_config_hash(const GameConfig& c)
{
    ConfigHash h;
    for (const NamedList& list : kNamedLists) h.words(list.tag, c.*list.member);

    h.tag("flags");
    h.flag(c.ws_cull_auto_screen_x);
    h.flag(c.ws_cull_auto_backdrop);
    h.word(c.ws_bg2d_init_func);
    h.word(static_cast<uint32_t>(c.ws_cull_guard_pixels));
    h.word(static_cast<uint32_t>(c.ws_cull_activation_guard_pixels));

    h.records(
        "signed_x_bounds", c.ws_signed_x_bound_sites,
        [](const WidescreenSignedBoundSite& s) { return std::tuple(s.address, s.expected); },
        [&](const WidescreenSignedBoundSite& s) {
            h.word(s.address);
            h.word(s.expected);
        });
    h.records(
        "cull_keep", c.ws_cull_keep_sites,
        [](const WidescreenCullKeepSite& s) { return std::tuple(s.address, s.expected, s.result); },
        [&](const WidescreenCullKeepSite& s) {
            h.word(s.address);
            h.word(s.expected);
            h.word(s.result);
        });
    h.records(
        "cull_angle", c.ws_cull_angle_sites,
        [](const WidescreenAngleSite& s) { return std::tuple(s.address, s.expected); },
        [&](const WidescreenAngleSite& s) {
            h.word(s.address);
            h.word(s.expected);
        });
    h.records(
        "aspect_cone", c.ws_aspect_cone_sites,
        [](const WidescreenAspectConeSite& s) { return std::tuple(s.address, s.expected); },
        [&](const WidescreenAspectConeSite& s) {
            for (uint32_t w : {s.address, s.expected, s.cosine_threshold, s.object_reg, s.x_reg, s.z_reg, s.y_reg}) {
                h.word(w);
            }
            h.flag(s.queue_guard);
        });

    // Section 26: the aspect-cone values, seventeen words without tag or count.
    for (uint32_t w : {c.ws_aspect_cone_forward_addr, c.ws_aspect_cone_object_type_offset,
                       c.ws_aspect_cone_object_reg, c.ws_aspect_cone_x_reg, c.ws_aspect_cone_z_reg,
                       c.ws_aspect_cone_y_reg, c.ws_aspect_cone_hysteresis_pixels, c.ws_aspect_cone_queue_reserve}) {
        h.word(w);
    }
    for (const auto* triple : {&c.ws_aspect_cone_queue_count_addrs, &c.ws_aspect_cone_queue_capacities,
                               &c.ws_aspect_cone_queue_type_masks}) {
        for (uint32_t w : *triple) h.word(w);
    }

    h.records(
        "instruction_patches", c.patches,
        [](const RecompilerPatch& p) { return std::tuple(p.address & kPhysicalMask, p.expected, p.replacement); },
        [&](const RecompilerPatch& p) {
            h.word(p.address & kPhysicalMask);
            h.word(p.expected);
            h.word(p.replacement);
        });

    // Unlike the named lists, this one keeps its repeats.
    h.tag("load_charge_batch");
    h.flag(c.load_charge_batch);
    std::vector<uint32_t> batch = c.load_charge_batch_funcs;
    std::sort(batch.begin(), batch.end());
    h.count(batch.size());
    for (uint32_t w : batch) h.word(w);
    return h.value();
}

} // namespace CorvalithV4
