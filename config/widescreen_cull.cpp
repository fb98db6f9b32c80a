// [widescreen.cull] of game.toml: the cull-test site lists, the keep sites
// whose comparison result is forced, the angle sites whose field-of-view
// immediate is widened, the aspect-cone test with its three object queues and
// sites, the guard margins, the screen-size immediates and the automatic
// detection switches. Each site record is checked against the instruction form
// the hooks patch, so a wrong address in game.toml stops the load instead of
// rewriting an unrelated instruction. What the runtime does with the sites is
// not here.
#include <optional>
#include <set>
#include <stdexcept>

#include <fmt/core.h>

#include "config/toml_read.h"
#include "config/widescreen_block.h"

namespace CorvalithV4 {

namespace {

// Every rule break ends here as one exception, so code after a failed check can rely on the rule.
// Values already stored in config stay there when it throws.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Drops the top three address bits, which on a 32-bit MIPS select the segment. 0x80012340,
// 0xA0012340 and 0x00012340 all become 0x00012340, so the duplicate checks see one instruction
// behind its different spellings.
constexpr uint32_t kPhysicalMask = 0x1FFFFFFFu;
constexpr uint32_t kMaxRegister = 31;
constexpr uint32_t kMaxGuardPixels = 256;
constexpr uint32_t kMaxObjectTypeOffset = 65535;
constexpr uint32_t kMaxQueueCapacity = 32767;
constexpr uint32_t kMinCosine = 1, kMaxCosine = 1023;
constexpr uint32_t kNoCosine = 0xFFFFFFFFu; // an SLT has no immediate to take it from

// Keeps the low 32 bits. A small negative wraps to a huge unsigned value, so a single upper-bound
// test rejects it too: -1 becomes 0xFFFFFFFF, which is above every maximum here.
uint32_t low32(int64_t v) { return static_cast<uint32_t>(v); }

// Site lists in reading order, with the member each fills.
struct SiteList {
    const char* key;
    // A pointer to member, so one loop can fill a different vector of GameConfig for each row.
    std::vector<uint32_t> GameConfig::*member;
};
// The row order is also the order in which faults are reported, so moving a row changes which
// message a file with several bad lists gets.
constexpr SiteList kSiteLists[] = {
    {"bias_sites", &GameConfig::ws_cull_bias_sites},
    {"range_sites", &GameConfig::ws_cull_range_sites},
    {"a1_sites", &GameConfig::ws_cull_a1_sites},
    {"screen_x_sites", &GameConfig::ws_cull_screen_x_sites},
    {"slti_sites", &GameConfig::ws_cull_slti_sites},
    {"slti_lower_sites", &GameConfig::ws_cull_slti_lower_sites},
    {"bltz_sites", &GameConfig::ws_cull_bltz_sites},
    {"negsub_sites", &GameConfig::ws_cull_negsub_sites},
    {"vxrange_sites", &GameConfig::ws_cull_vxrange_sites},
    {"depth_sites", &GameConfig::ws_cull_depth_sites},
    {"plane_nx_sites", &GameConfig::ws_cull_plane_nx_sites},
    {"xclip_load_sites", &GameConfig::ws_cull_xclip_load_sites},
    {"nclip_keep_sites", &GameConfig::ws_cull_nclip_keep_sites},
    {"branch_keep_sites", &GameConfig::ws_cull_branch_keep_sites},
};

// Addresses and instruction words are TOML strings holding hex, not TOML integers. A missing key
// or a value that is not a string throws from toml::find before parse_hex runs; field is passed
// along as the full dotted name.
uint32_t read_site_word(const toml::value& entry, const char* key, const char* field)
{
    return static_cast<uint32_t>(parse_hex(toml::find<std::string>(entry, key), field));
}

// An integer key whose value of another type counts as absent.
std::optional<int64_t> lenient_integer(const toml::value& table, const char* key)
{
    // Tested first because toml::find throws on a missing key, while here absence is a normal
    // result that the caller replaces with its own default.
    if (!table.contains(key)) return std::nullopt;
    const toml::value& v = toml::find(table, key);
    if (!v.is_integer()) return std::nullopt;
    return v.as_integer();
}

// Appends one record per [[widescreen.cull.keep]] entry. Within an entry the form is checked
// first, then the result, then uniqueness, and the record is stored only after all three.
void read_keep_sites(const toml::value& cull, const std::string& path_text, GameConfig& config)
{
    if (!cull.contains("keep")) return;
    // Local to this call, so uniqueness is enforced among the keep sites alone; an angle or
    // aspect-cone site may name the same address.
    std::set<uint32_t> physical;
    for (const toml::value& entry : toml::find(cull, "keep").as_array()) {
        WidescreenCullKeepSite site;
        site.address = read_site_word(entry, "address", "widescreen.cull.keep.address");
        site.expected = read_site_word(entry, "expected", "widescreen.cull.keep.expected");
        site.result = low32(toml::find<int64_t>(entry, "result"));
        if (!ws_is_keep_form(site.expected)) {
            fail(fmt::format("{}: [[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU", path_text));
        }
        if (site.result > 1) fail(fmt::format("{}: [[widescreen.cull.keep]] result must be 0 or 1", path_text));
        // The set holds the masked address, but the message prints the address as the file spells
        // it. insert returns false in second when the masked value was already there.
        if (!physical.insert(site.address & kPhysicalMask).second) {
            fail(fmt::format("{}: duplicate [[widescreen.cull.keep]] address 0x{:08X}", path_text, site.address));
        }
        config.ws_cull_keep_sites.push_back(site);
    }
}

// Works like the keep reader, with an alignment check between the form and the duplicate check.
void read_angle_sites(const toml::value& cull, const std::string& path_text, GameConfig& config)
{
    if (!cull.contains("angle")) return;
    std::set<uint32_t> physical;
    for (const toml::value& entry : toml::find(cull, "angle").as_array()) {
        WidescreenAngleSite site;
        site.address = read_site_word(entry, "address", "widescreen.cull.angle.address");
        site.expected = read_site_word(entry, "expected", "widescreen.cull.angle.expected");
        if (!ws_is_angle_form(site.expected)) {
            fail(fmt::format("{}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in "
                             "[1, 1023]",
                             path_text));
        }
        // MIPS instructions are four bytes long and start on a multiple of four, so 0x80010002
        // cannot be the address of one.
        if (site.address % 4 != 0) {
            fail(fmt::format("{}: cull-angle address 0x{:08X} is not instruction-aligned", path_text, site.address));
        }
        if (!physical.insert(site.address & kPhysicalMask).second) {
            fail(fmt::format("{}: duplicate cull-angle address 0x{:08X}", path_text, site.address));
        }
        config.ws_cull_angle_sites.push_back(site);
    }
}

// One of the three queue arrays: exactly three elements, checked before any
// element is converted.
const toml::array& queue_array(const toml::value& cone, const char* key, const std::string& path_text)
{
    // The returned reference points into the parsed document, so it is valid only as long as cone
    // is.
    const toml::array& values = toml::find(cone, key).as_array();
    if (values.size() != 3) {
        fail(fmt::format("{}: [widescreen.cull.aspect_cone] {} must contain exactly three values", path_text, key));
    }
    return values;
}

// Needs the four table-wide registers already stored in config and range-checked, because an entry
// that leaves out a register takes its value from there.
void read_aspect_cone_sites(const toml::value& cone, const std::string& path_text, GameConfig& config)
{
    if (!cone.contains("sites")) {
        fail(fmt::format("{}: [widescreen.cull.aspect_cone] requires at least one [[...sites]] entry", path_text));
    }
    // Ties an entry's key to the member it fills and to the table-wide value used when the key is
    // absent.
    struct Reg {
        const char* key;
        uint32_t WidescreenAspectConeSite::*member;
        uint32_t table_value;
    };
    std::set<uint32_t> physical;
    for (const toml::value& entry : toml::find(cone, "sites").as_array()) {
        WidescreenAspectConeSite site;
        site.address = read_site_word(entry, "address", "widescreen.cull.aspect_cone.sites.address");
        site.expected = read_site_word(entry, "expected", "widescreen.cull.aspect_cone.sites.expected");
        if (!ws_is_aspect_cone_form(site.expected)) {
            fail(fmt::format("{}: [[widescreen.cull.aspect_cone.sites]] expected must be signed SLTI or SLT",
                             path_text));
        }
        // The form check above has left only two cases, so anything that is not opcode 0x0A is an
        // SLT, which compares two registers.
        const bool slti = (site.expected >> 26) == 0x0A;
        const auto cosine = lenient_integer(entry, "cosine_threshold");
        // An explicit threshold wins even for SLTI. Otherwise SLTI supplies its own immediate:
        // 0x28430200 gives 0x200, that is 512. An SLT without the key gets kNoCosine, which lies
        // above kMaxCosine, so the range test below rejects it without a branch of its own.
        site.cosine_threshold = cosine ? low32(*cosine) : (slti ? (site.expected & 0xFFFFu) : kNoCosine);
        // The immediate was taken without sign extension, so a negative one such as 0xFFFF reads
        // as 65535 and fails here.
        if (site.cosine_threshold < kMinCosine || site.cosine_threshold > kMaxCosine) {
            fail(fmt::format("{}: [[widescreen.cull.aspect_cone.sites]] cosine_threshold must be in [1, 1023] (and "
                             "is required for SLT)",
                             path_text));
        }
        const Reg regs[] = {
            {"object_reg", &WidescreenAspectConeSite::object_reg, config.ws_aspect_cone_object_reg},
            {"x_reg", &WidescreenAspectConeSite::x_reg, config.ws_aspect_cone_x_reg},
            {"z_reg", &WidescreenAspectConeSite::z_reg, config.ws_aspect_cone_z_reg},
            {"y_reg", &WidescreenAspectConeSite::y_reg, config.ws_aspect_cone_y_reg},
        };
        for (const Reg& r : regs) {
            const auto v = find_strict<int64_t>(entry, r.key);
            // The table-wide value has already passed the same limit, so a failure below can only
            // come from the entry's own key.
            site.*r.member = v ? low32(*v) : r.table_value;
            if (site.*r.member > kMaxRegister) {
                fail(fmt::format("{}: [[widescreen.cull.aspect_cone.sites]] {} must be in [0, 31]", path_text, r.key));
            }
        }
        // A missing key or a value that is not a boolean leaves queue_guard as the record was
        // created.
        if (entry.contains("queue_guard") && toml::find(entry, "queue_guard").is_boolean()) {
            site.queue_guard = toml::find(entry, "queue_guard").as_boolean();
        }
        // Alignment and uniqueness come after the entry's other checks.
        if (site.address % 4 != 0) {
            fail(fmt::format("{}: aspect-cone address 0x{:08X} is not instruction-aligned", path_text, site.address));
        }
        if (!physical.insert(site.address & kPhysicalMask).second) {
            fail(fmt::format("{}: duplicate aspect-cone address 0x{:08X}", path_text, site.address));
        }
        config.ws_aspect_cone_sites.push_back(site);
    }
}

// Reads all scalars first, then checks them, then reads the three queue arrays, checks them
// together and ends with the sites. The sites must stay last because they fall back on the
// registers read here.
void read_aspect_cone(const toml::value& cone, const std::string& path_text, GameConfig& config)
{
    const std::string prefix = path_text + ": [widescreen.cull.aspect_cone] ";
    config.ws_aspect_cone_forward_addr = read_site_word(cone, "forward_addr", "widescreen.cull.aspect_cone.forward_addr");
    config.ws_aspect_cone_object_type_offset = low32(toml::find<int64_t>(cone, "object_type_offset"));
    config.ws_aspect_cone_object_reg = low32(toml::find<int64_t>(cone, "object_reg"));
    config.ws_aspect_cone_x_reg = low32(toml::find<int64_t>(cone, "x_reg"));
    config.ws_aspect_cone_z_reg = low32(toml::find<int64_t>(cone, "z_reg"));
    config.ws_aspect_cone_y_reg = low32(toml::find<int64_t>(cone, "y_reg"));
    // Both margins are optional, and a value of another type, such as a string, also counts as 0
    // instead of ending the load.
    config.ws_aspect_cone_hysteresis_pixels = low32(lenient_integer(cone, "hysteresis_pixels").value_or(0));
    config.ws_aspect_cone_queue_reserve = low32(lenient_integer(cone, "queue_reserve").value_or(0));

    if (config.ws_aspect_cone_object_type_offset > kMaxObjectTypeOffset) {
        fail(prefix + "object_type_offset must be in [0, 65535]");
    }
    for (uint32_t reg : {config.ws_aspect_cone_object_reg, config.ws_aspect_cone_x_reg, config.ws_aspect_cone_z_reg,
                         config.ws_aspect_cone_y_reg}) {
        if (reg > kMaxRegister) fail(prefix + "register indices must be in [0, 31]");
    }
    if (config.ws_aspect_cone_hysteresis_pixels > kMaxGuardPixels ||
        config.ws_aspect_cone_queue_reserve > kMaxGuardPixels) {
        fail(prefix + "hysteresis_pixels and queue_reserve must be in [0, 256]");
    }
    // The address must be even, as a MIPS halfword access requires; the queue count addresses
    // below follow the same rule.
    if (config.ws_aspect_cone_forward_addr % 2 != 0) fail(prefix + "forward_addr must be halfword-aligned");

    auto& counts = config.ws_aspect_cone_queue_count_addrs;
    auto& capacities = config.ws_aspect_cone_queue_capacities;
    auto& masks = config.ws_aspect_cone_queue_type_masks;
    const toml::array& count_values = queue_array(cone, "queue_count_addrs", path_text);
    for (size_t i = 0; i < 3; ++i) {
        counts[i] = static_cast<uint32_t>(
            parse_hex(toml::get<std::string>(count_values[i]), "widescreen.cull.aspect_cone.queue_count_addrs"));
    }
    const toml::array& capacity_values = queue_array(cone, "queue_capacities", path_text);
    for (size_t i = 0; i < 3; ++i) {
        capacities[i] = low32(toml::get<int64_t>(capacity_values[i]));
        // Only negatives stop here, before the type masks are read. A capacity of 0 passes and is
        // caught by the range check in the loop below.
        if (static_cast<int32_t>(capacities[i]) < 0) fail(prefix + "queue_capacities values must be non-negative");
    }
    const toml::array& mask_values = queue_array(cone, "queue_type_masks", path_text);
    for (size_t i = 0; i < 3; ++i) {
        masks[i] = static_cast<uint32_t>(
            parse_hex(toml::get<std::string>(mask_values[i]), "widescreen.cull.aspect_cone.queue_type_masks"));
    }

    // Runs after all three arrays are filled and finishes one queue before the next, so a bad
    // capacity in the first queue is reported ahead of a misaligned count address in the second.
    for (size_t i = 0; i < 3; ++i) {
        if (counts[i] % 2 != 0) fail(prefix + "queue_count_addrs values must be halfword-aligned");
        if (capacities[i] < 1 || capacities[i] > kMaxQueueCapacity) {
            fail(prefix + "queue_capacities values must be in [1, 32767]");
        }
        // The reserve is kept free in every queue, so it must leave room.
        if (config.ws_aspect_cone_queue_reserve >= capacities[i]) {
            fail(prefix + "queue_reserve must be smaller than every queue capacity");
        }
        // A type must route to one queue only.
        if ((i == 1 && (masks[1] & masks[0]) != 0) || (i == 2 && (masks[2] & (masks[0] | masks[1])) != 0)) {
            fail(prefix + "queue_type_masks must not overlap");
        }
    }
    read_aspect_cone_sites(cone, path_text, config);
}

// An absent key leaves out untouched, so the member keeps its default.
void read_guard(const toml::value& cull, const char* key, int32_t& out, const std::string& path_text)
{
    const auto v = find_strict<int64_t>(cull, key);
    if (!v) return;
    if (low32(*v) > kMaxGuardPixels) fail(fmt::format("{}: [widescreen.cull] {} must be in [0, 256]", path_text, key));
    out = static_cast<int32_t>(low32(*v));
}

} // namespace

bool ws_is_keep_form(uint32_t word)
{
    // The mask leaves out bit 0, the only difference between functions 0x2A and 0x2B, so one
    // comparison accepts both.
    const bool slt_sltu = (word & 0xFC00003Eu) == 0x2Au;   // opcode 0, function 0x2A or 0x2B
    // Shifting by 27 drops the lowest opcode bit, so 0x0A and 0x0B both become 0x05.
    const bool slti_sltiu = (word >> 27) == 0x05u;          // opcode 0x0A or 0x0B
    return slt_sltu || slti_sltiu;
}

// With register zero as the source the addition just loads a constant. For example 0x24020155 has
// opcode 0x09, rs 0 and immediate 0x155, that is 341, and is accepted.
bool ws_is_angle_form(uint32_t word)
{
    const uint32_t opcode = word >> 26;
    const uint32_t rs = (word >> 21) & 0x1Fu;
    // The cast through int16_t sign-extends as the processor does, so 0xFFFF becomes -1 and fails
    // the lower bound.
    const int32_t imm = static_cast<int16_t>(word & 0xFFFFu);
    return (opcode == 0x08u || opcode == 0x09u) && rs == 0 && imm >= 1 && imm <= 1023;
}

bool ws_is_aspect_cone_form(uint32_t word)
{
    const bool slti = (word & 0xFC000000u) == 0x28000000u;
    // Unlike the keep form, bit 0 is part of the mask, so SLTU with function 0x2B is refused. The
    // unsigned immediate form, opcode 0x0B, fails the test above in the same way.
    const bool slt = (word & 0xFC0007FFu) == 0x2Au; // opcode 0, shift amount 0, function 0x2A
    return slti || slt;
}

// config.config_path must be set beforehand, since the messages built here name the file by it.
void read_widescreen_cull(const toml::value& cull, GameConfig& config)
{
    const std::string path_text = config.config_path.string();
    for (const SiteList& list : kSiteLists) {
        // Assigned without a contains test, so the member's earlier content is always replaced,
        // unlike the screen-size lists further down.
        config.*list.member = find_hex_list(cull, list.key, fmt::format("widescreen.cull.{}", list.key));
    }
    read_keep_sites(cull, path_text, config);
    read_angle_sites(cull, path_text, config);
    if (const toml::value* cone = find_table(cull, "aspect_cone")) read_aspect_cone(*cone, path_text, config);
    read_guard(cull, "guard_pixels", config.ws_cull_guard_pixels, path_text);
    read_guard(cull, "activation_guard_pixels", config.ws_cull_activation_guard_pixels, path_text);
    // A present list replaces the default immediates; an empty one leaves none.
    if (cull.contains("screen_w_imms")) {
        config.ws_cull_screen_w_imms = find_hex_list(cull, "screen_w_imms", "widescreen.cull.screen_w_imms");
    }
    if (cull.contains("screen_h_imms")) {
        config.ws_cull_screen_h_imms = find_hex_list(cull, "screen_h_imms", "widescreen.cull.screen_h_imms");
    }
    // An absent switch is stored as false, whatever the member held before.
    config.ws_cull_auto_screen_x = find_strict<bool>(cull, "auto_screen_x").value_or(false);
    config.ws_cull_auto_backdrop = find_strict<bool>(cull, "auto_backdrop").value_or(false);
}

} // namespace CorvalithV4
