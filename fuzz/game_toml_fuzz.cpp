// game.toml as a user hands it to the configuration loader: any file either
// loads or fails with a message; nothing else may escape. What loads names
// its shard cache folder by the codegen digest, which must not depend on the
// order in which the file lists its sites and patches.
#include "config/codegen_digest.h"
#include "config/game_config.h"
#include "fuzz/fuzz_file.h"

#include <algorithm>
#include <exception>

namespace {

template <typename T>
void reverse(std::vector<T>& list)
{
    std::reverse(list.begin(), list.end());
}

// Every list the digest folds, in the opposite order (the loader refuses two
// aspect-cone sites at one address, so their order is fixed by the address).
CorvalithV4::GameConfig reversed(CorvalithV4::GameConfig c)
{
    for (auto* list : {&c.ws_sprite_tag_funcs, &c.mod_function_entry_funcs, &c.ws_cull_bias_sites,
                       &c.ws_cull_range_sites, &c.ws_cull_a1_sites, &c.ws_cull_screen_x_sites, &c.ws_cull_slti_sites,
                       &c.ws_cull_slti_lower_sites, &c.ws_cull_bltz_sites, &c.ws_cull_negsub_sites,
                       &c.ws_cull_vxrange_sites, &c.ws_cull_depth_sites, &c.ws_cull_plane_nx_sites,
                       &c.ws_cull_xclip_load_sites, &c.ws_cull_nclip_keep_sites, &c.ws_cull_branch_keep_sites,
                       &c.ws_cull_screen_w_imms, &c.ws_cull_screen_h_imms, &c.ws_backdrop_x_sites,
                       &c.ws_backdrop_unsquash_funcs, &c.load_charge_batch_funcs})
        reverse(*list);
    reverse(c.ws_signed_x_bound_sites);
    reverse(c.ws_cull_keep_sites);
    reverse(c.ws_cull_angle_sites);
    reverse(c.ws_aspect_cone_sites);
    reverse(c.patches);
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    try {
        const CorvalithV4::GameConfig config = CorvalithV4::load_game_config(fuzz_write_input(data, size, ".toml"));
        if (config.name.empty() && config.config_path.empty()) __builtin_trap();
        const uint32_t digest = CorvalithV4::overlay_codegen_config_hash(config);
        if (CorvalithV4::overlay_codegen_config_hash(reversed(config)) != digest) __builtin_trap();
    } catch (const std::exception& e) {
        if (!*e.what()) __builtin_trap(); // every failure carries a message
    }
    return 0;
}
