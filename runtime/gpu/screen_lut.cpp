// Screen colour lookup tables: every 15-bit VRAM colour mapped to the 8-bit
// RGB triple a chosen kind of television would show on a modern display
// (its phosphor primaries, gamma, peak level and black lift, converted
// colorimetrically into sRGB or Display P3). Built once by the caller that
// reads displayed pixels; choosing the kind is that caller's.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "runtime/gpu/gpu_front.h"

namespace {

// A CIE xy colour coordinate. y must not be zero, because xy_to_xyz divides by it.
struct Chromaticity {
    double x, y;
};

struct ScreenKind {
    Chromaticity red, green, blue, white;
    double gamma_base;       // gamma at strength 0
    double gamma_per_strength; // 0: strength is ignored
    // Taken when the settings give a negative strength.
    double default_strength;
    // Scales linear light after the gamma, so a value below 1 lowers peak white.
    double gain;
    // Linear light that black is raised to; full white stays at 1.
    double lift;
};

// Indexed by kind 1-3.
constexpr ScreenKind kScreenKindTable[3] = {
    {{0.63, 0.34}, {0.31, 0.595}, {0.155, 0.07}, {0.3127, 0.329}, 2.4, 0.4, 0.0, 0.92, 0.004},   // crt
    {{0.63, 0.34}, {0.31, 0.595}, {0.155, 0.07}, {0.3127, 0.329}, 2.4, 0.4, 0.25, 0.9, 0.012},   // composite
    {{0.625, 0.34}, {0.28, 0.595}, {0.155, 0.07}, {0.3127, 0.329}, 2.35, 0.0, 0.0, 0.95, 0.002}, // trinitron
};

struct TargetDisplay {
    Chromaticity red, green, blue;
};
constexpr TargetDisplay kSrgb = {{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}};
constexpr TargetDisplay kDisplayP3 = {{0.68, 0.32}, {0.265, 0.69}, {0.15, 0.06}};
// The same white as kD65xy, as XYZ with Y = 1: 0.3127 / 0.329 gives the first number.
constexpr double kD65[3] = {0.9504559270516716, 1.0, 1.0890577507598784};
constexpr Chromaticity kD65xy = {0.3127, 0.329};

using Mat3 = double[3][3];

// out must be a different matrix from a and b, which are still being read while it is filled.
void mul(const Mat3 a, const Mat3 b, Mat3 out)
{
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) out[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
    }
}

// Adjugate over determinant. m must not be singular, and out must not be m.
void invert(const Mat3 m, Mat3 out)
{
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Taking the two other rows and columns in cyclic order gives each cofactor its sign,
            // so no separate sign factor is needed. The swapped use of i and j does the transpose.
            const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
            out[i][j] = (m[r0][c0] * m[r1][c1] - m[r0][c1] * m[r1][c0]) / det;
        }
    }
}

void xy_to_xyz(Chromaticity c, double out[3])
{
    out[0] = c.x / c.y;
    out[1] = 1.0;
    out[2] = (1.0 - c.x - c.y) / c.y;
}

// RGB-to-XYZ of a display: primaries as columns, scaled so that RGB 1,1,1 is
// the white.
void rgb_to_xyz(Chromaticity r, Chromaticity g, Chromaticity b, const double white[3], Mat3 out)
{
    Mat3 p;
    const Chromaticity prim[3] = {r, g, b};
    for (int col = 0; col < 3; ++col) {
        double v[3];
        xy_to_xyz(prim[col], v);
        for (int row = 0; row < 3; ++row) p[row][col] = v[row];
    }
    Mat3 inv;
    invert(p, inv);
    double s[3];
    // Solves p * s = white: s is how much of each primary, at Y = 1, adds up to the white.
    for (int i = 0; i < 3; ++i) s[i] = inv[i][0] * white[0] + inv[i][1] * white[1] + inv[i][2] * white[2];
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) out[row][col] = p[row][col] * s[col];
    }
}

constexpr Mat3 kCone = {{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}};

// Bradford adaptation from a source white to D65.
void bradford_to_d65(const double src_white[3], Mat3 out)
{
    Mat3 cone_inv;
    invert(kCone, cone_inv);
    double src[3], dst[3];
    for (int i = 0; i < 3; ++i) {
        src[i] = kCone[i][0] * src_white[0] + kCone[i][1] * src_white[1] + kCone[i][2] * src_white[2];
        dst[i] = kCone[i][0] * kD65[0] + kCone[i][1] * kD65[1] + kCone[i][2] * kD65[2];
    }
    // Scales each cone response separately so that the source white lands exactly on D65; the
    // products below go into cone space, scale, and come back.
    Mat3 scale = {{dst[0] / src[0], 0, 0}, {0, dst[1] / src[1], 0}, {0, 0, dst[2] / src[2]}};
    Mat3 tmp;
    mul(scale, kCone, tmp);
    mul(cone_inv, tmp, out);
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// Linear light to an sRGB-curve byte. Colours outside the target's gamut are clipped first, then
// the lift compresses the range upwards: with a lift of 0.002, black becomes 12.92 * 0.002 * 255 +
// 0.5, which truncates to 7.
uint8_t encode_srgb(double linear, double lift)
{
    const double x = lift + (1.0 - lift) * clamp01(linear);
    const double e = x > 0.0031308 ? 1.055 * std::pow(x, 1.0 / 2.4) - 0.055 : 12.92 * x;
    return static_cast<uint8_t>(static_cast<int>(clamp01(e) * 255.0 + 0.5));
}

} // namespace

// Returns a calloc block that nothing here keeps, so the caller must free it, or null if the
// allocation fails. Null settings are accepted.
extern "C" uint8_t* color_lut_create(const ScreenLutSettings* settings)
{
    uint8_t* table = static_cast<uint8_t*>(calloc(kScreenLutBytes, 1));
    if (!table) return nullptr;
    // Kinds outside 1-3 get the plain expansion.
    if (!settings || settings->kind < 1 || settings->kind > 3) {
        for (uint32_t i = 0; i < 32768u; ++i) {
            for (int ch = 0; ch < 3; ++ch) {
                const uint32_t c = (i >> (5 * ch)) & 31u;
                // Repeats the top bits in the low ones so the full range is reached: 31 gives 255,
                // 16 gives 132, 0 gives 0.
                table[3 * i + uint32_t(ch)] = uint8_t((c << 3) | (c >> 2));
            }
        }
        // Marks the table as the plain expansion.
        table[kScreenLutFlagOffset] = 1;
        return table;
    }
    const ScreenKind& k = kScreenKindTable[settings->kind - 1];
    const TargetDisplay& t = settings->target == 1 ? kDisplayP3 : kSrgb;

    Mat3 target_to_xyz, xyz_to_target, source_to_xyz, adapt, tmp, m;
    rgb_to_xyz(t.red, t.green, t.blue, kD65, target_to_xyz);
    invert(target_to_xyz, xyz_to_target);
    double src_white[3];
    xy_to_xyz(k.white, src_white);
    rgb_to_xyz(k.red, k.green, k.blue, src_white, source_to_xyz);
    // Exact comparison works because both sides come from the same literals. Every kind in the
    // table now has this white and takes the identity branch.
    if (k.white.x != kD65xy.x || k.white.y != kD65xy.y) {
        bradford_to_d65(src_white, adapt);
    } else {
        adapt[0][0] = adapt[1][1] = adapt[2][2] = 1.0;
        adapt[0][1] = adapt[0][2] = adapt[1][0] = adapt[1][2] = adapt[2][0] = adapt[2][1] = 0.0;
    }
    // The rightmost matrix applies first: source RGB to XYZ, adaptation, then XYZ to target RGB.
    mul(adapt, source_to_xyz, tmp);
    mul(xyz_to_target, tmp, m);

    const double strength = settings->strength < 0 ? k.default_strength : settings->strength;
    // Strength counts only up to 1. Composite at its default gets 2.4 + 0.4 * 0.25 = 2.5, and at
    // most 2.8.
    const double gamma = k.gamma_base + k.gamma_per_strength * std::min(1.0, strength);
    double level[32]; // one 5-bit channel, linear, after the peak gain
    for (int c = 0; c < 32; ++c) level[c] = std::min(1.0, std::pow(c / 31.0, gamma) * k.gain);

    for (uint32_t i = 0; i < 32768u; ++i) {
        // Red is in the lowest five bits of the colour, then green, then blue.
        const double v[3] = {level[i & 31u], level[(i >> 5) & 31u], level[(i >> 10) & 31u]};
        for (int row = 0; row < 3; ++row) {
            const double lin = m[row][0] * v[0] + m[row][1] * v[1] + m[row][2] * v[2];
            table[3 * i + uint32_t(row)] = encode_srgb(lin, k.lift);
        }
    }
    return table; // flag byte stays 0
}
