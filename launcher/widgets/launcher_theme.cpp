// The launcher's colour themes, one per console family, and the rule that
// picks one from the leading characters of the host's platform id. The sizes
// and the ok, warn, focus and scan-line colours are the same in every theme.
#include <cctype>

#include "launcher/widgets/launcher_ui.h"

namespace {

// The colours that differ between themes, red green blue (alpha 1).
struct ThemeColours {
    // The table rows fill these members by position, so the order here and the order of the
    // triples in every row must change together.
    float bg[3], bg_deep[3], surface[3], surface_alt[3], control[3], control_hover[3], border[3], accent[3],
        accent_dim[3], on_accent[3], heading[3], text[3], text_muted[3];
    // 1 in the nes, genesis and default rows, 0 in the others.
    int32_t scanlines;
};

// Indexed by LauncherThemeKind, so the rows must stay in the order of that enum. A surplus row
// does not compile, but a missing one would be filled with zeros, giving a theme that is black
// throughout. Text on the accent colour is white except in the gb and nds rows, where on_accent is
// nearly black.
constexpr ThemeColours kThemes[kThemeCount] = {
    // psx
    {{0.039f, 0.047f, 0.078f}, {0.063f, 0.078f, 0.122f}, {0.071f, 0.094f, 0.149f}, {0.11f, 0.153f, 0.251f},
     {0.086f, 0.114f, 0.18f}, {0.129f, 0.176f, 0.271f}, {0.157f, 0.196f, 0.282f}, {0.18f, 0.49f, 1.0f},
     {0.102f, 0.353f, 0.839f}, {1.0f, 1.0f, 1.0f}, {0.18f, 0.49f, 1.0f}, {0.91f, 0.925f, 0.961f},
     {0.494f, 0.541f, 0.639f}, 0},
    // n64
    {{0.075f, 0.078f, 0.086f}, {0.106f, 0.11f, 0.122f}, {0.098f, 0.102f, 0.114f}, {0.145f, 0.153f, 0.169f},
     {0.125f, 0.129f, 0.145f}, {0.176f, 0.184f, 0.204f}, {0.204f, 0.212f, 0.235f}, {0.878f, 0.227f, 0.184f},
     {0.686f, 0.145f, 0.114f}, {1.0f, 1.0f, 1.0f}, {0.204f, 0.451f, 0.878f}, {0.929f, 0.933f, 0.945f},
     {0.541f, 0.557f, 0.596f}, 0},
    // nes
    {{0.051f, 0.055f, 0.063f}, {0.086f, 0.094f, 0.106f}, {0.098f, 0.106f, 0.118f}, {0.149f, 0.161f, 0.18f},
     {0.125f, 0.137f, 0.153f}, {0.173f, 0.188f, 0.212f}, {0.2f, 0.216f, 0.239f}, {0.898f, 0.196f, 0.153f},
     {0.659f, 0.118f, 0.09f}, {1.0f, 1.0f, 1.0f}, {0.898f, 0.196f, 0.153f}, {0.925f, 0.925f, 0.933f},
     {0.541f, 0.557f, 0.588f}, 1},
    // gb
    {{0.043f, 0.055f, 0.031f}, {0.071f, 0.09f, 0.051f}, {0.082f, 0.102f, 0.059f}, {0.122f, 0.153f, 0.086f},
     {0.098f, 0.125f, 0.071f}, {0.141f, 0.176f, 0.098f}, {0.18f, 0.22f, 0.125f}, {0.545f, 0.675f, 0.059f},
     {0.376f, 0.51f, 0.098f}, {0.043f, 0.055f, 0.031f}, {0.604f, 0.361f, 1.0f}, {0.914f, 0.929f, 0.878f},
     {0.545f, 0.573f, 0.475f}, 0},
    // gbc
    {{0.055f, 0.039f, 0.063f}, {0.09f, 0.063f, 0.102f}, {0.102f, 0.071f, 0.114f}, {0.157f, 0.106f, 0.176f},
     {0.129f, 0.09f, 0.145f}, {0.18f, 0.125f, 0.204f}, {0.235f, 0.161f, 0.263f}, {0.859f, 0.239f, 0.616f},
     {0.643f, 0.157f, 0.451f}, {1.0f, 1.0f, 1.0f}, {0.604f, 0.361f, 1.0f}, {0.937f, 0.918f, 0.945f},
     {0.596f, 0.541f, 0.62f}, 0},
    // gba
    {{0.047f, 0.043f, 0.09f}, {0.082f, 0.075f, 0.145f}, {0.094f, 0.086f, 0.165f}, {0.145f, 0.133f, 0.247f},
     {0.118f, 0.11f, 0.2f}, {0.161f, 0.149f, 0.271f}, {0.204f, 0.188f, 0.325f}, {0.463f, 0.427f, 0.945f},
     {0.325f, 0.29f, 0.741f}, {1.0f, 1.0f, 1.0f}, {0.463f, 0.427f, 0.945f}, {0.922f, 0.918f, 0.957f},
     {0.525f, 0.51f, 0.647f}, 0},
    // genesis
    {{0.035f, 0.047f, 0.075f}, {0.059f, 0.082f, 0.129f}, {0.067f, 0.094f, 0.149f}, {0.106f, 0.153f, 0.235f},
     {0.082f, 0.114f, 0.176f}, {0.122f, 0.173f, 0.263f}, {0.149f, 0.204f, 0.298f}, {0.09f, 0.635f, 0.902f},
     {0.055f, 0.451f, 0.702f}, {1.0f, 1.0f, 1.0f}, {0.09f, 0.635f, 0.902f}, {0.914f, 0.929f, 0.961f},
     {0.498f, 0.545f, 0.643f}, 1},
    // nds
    {{0.035f, 0.043f, 0.055f}, {0.059f, 0.071f, 0.086f}, {0.075f, 0.086f, 0.102f}, {0.114f, 0.133f, 0.157f},
     {0.094f, 0.11f, 0.129f}, {0.133f, 0.165f, 0.192f}, {0.204f, 0.235f, 0.267f}, {0.078f, 0.788f, 0.886f},
     {0.047f, 0.553f, 0.667f}, {0.02f, 0.043f, 0.055f}, {0.329f, 0.573f, 0.929f}, {0.925f, 0.941f, 0.957f},
     {0.557f, 0.596f, 0.639f}, 0},
    // default
    {{0.039f, 0.051f, 0.086f}, {0.071f, 0.09f, 0.145f}, {0.078f, 0.102f, 0.157f}, {0.125f, 0.165f, 0.243f},
     {0.106f, 0.137f, 0.208f}, {0.145f, 0.188f, 0.278f}, {0.169f, 0.208f, 0.314f}, {0.604f, 0.361f, 1.0f},
     {0.431f, 0.247f, 0.812f}, {1.0f, 1.0f, 1.0f}, {0.604f, 0.361f, 1.0f}, {0.925f, 0.933f, 0.965f},
     {0.529f, 0.565f, 0.659f}, 1},
};

// Takes a reference to an array of exactly three floats, so an array of another length or a bare
// pointer does not compile.
ImVec4 opaque(const float (&rgb)[3]) { return ImVec4(rgb[0], rgb[1], rgb[2], 1.0f); }

} // namespace

// Looks at no more than the first three characters, so whatever follows a known prefix is ignored:
// "psx" and "ps2" both give kThemePsx, and "nes-eu" gives kThemeNes. The match starts at the first
// character, so "snes" falls to the default theme.
LauncherThemeKind launcher_theme_kind(const char* id)
{
    if (!id || !id[0]) return kThemeDefault;
    // The cast keeps a byte above 0x7F from reaching tolower as a negative value, for which its
    // behaviour is undefined.
    const char first = static_cast<char>(std::tolower(static_cast<unsigned char>(id[0])));
    const char second = id[1];
    // Read only when there is a second character; for an id such as "g" the terminator is already
    // at id[1], and id[2] would lie beyond the string.
    const char third = second ? id[2] : '\0';
    switch (first) {
    case 'p':
        return (second == 's' || second == 'S') ? kThemePsx : kThemeDefault;
    case 'g':
        // The third character separates the family: "gba" gives kThemeGba, "gbc" gives kThemeGbc,
        // and "gb" alone or with any other third character gives kThemeGb.
        if (second == 'b') return third == 'a' ? kThemeGba : third == 'c' ? kThemeGbc : kThemeGb;
        return second == 'e' ? kThemeGenesis : kThemeDefault;
    case 'n':
        // All three characters are needed here, since "nds" and "nes" differ only in the middle
        // one; a shorter id such as "ne" gets the default theme.
        if (second == 'd' && third == 's') return kThemeNds;
        if (second == '6' && third == '4') return kThemeN64;
        if (second == 'e' && third == 's') return kThemeNes;
        return kThemeDefault;
    default:
        return kThemeDefault;
    }
}

// Combines one table row with the values set below and returns the result by value, so the caller
// owns it and no later call changes it.
LauncherTheme launcher_theme(LauncherThemeKind kind)
{
    // A kind outside the table takes the default row instead of reading past the array: -1 and
    // kThemeCount (9) both become kThemeDefault (8).
    const ThemeColours& c = kThemes[kind >= 0 && kind < kThemeCount ? kind : kThemeDefault];
    // Starts from zeros, so a colour added to LauncherTheme but not assigned here would be fully
    // transparent.
    LauncherTheme t{};
    t.bg = opaque(c.bg);
    t.bg_deep = opaque(c.bg_deep);
    t.surface = opaque(c.surface);
    t.surface_alt = opaque(c.surface_alt);
    t.control = opaque(c.control);
    t.control_hover = opaque(c.control_hover);
    t.border = opaque(c.border);
    t.accent = opaque(c.accent);
    t.accent_dim = opaque(c.accent_dim);
    t.on_accent = opaque(c.on_accent);
    t.heading = opaque(c.heading);
    t.text = opaque(c.text);
    t.text_muted = opaque(c.text_muted);
    t.ok = ImVec4(0.275f, 0.89f, 0.608f, 1.0f);
    t.warn = ImVec4(0.961f, 0.698f, 0.235f, 1.0f);
    t.focus = ImVec4(0.22f, 0.882f, 0.902f, 1.0f);
    // Black at 18 percent: blended over a channel value of 100 it leaves 82. It is set even in
    // themes whose scanlines value is 0.
    t.scanline = ImVec4(0.0f, 0.0f, 0.0f, 0.18f);
    // These sizes are fixed numbers; no display scale enters into them here.
    t.gap_xs = 4.0f;
    t.gap_s = 8.0f;
    t.gap_m = 16.0f;
    t.gap_l = 24.0f;
    t.radius_s = 6.0f;
    t.radius_l = 14.0f;
    t.font_size = 18.0f;
    t.stroke = 2.5f;
    t.scanlines = c.scanlines;
    return t;
}
