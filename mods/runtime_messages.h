// The mod runtime's texts: the reasons a commit or a fingerprint fails, the
// lines the runtime prints while it builds discs and applies plans, the
// built-in plugins' notices, and the resource states the provider table
// reports. One place, so that tests compare against the same constants.
#pragma once

namespace CorvalithV4 {

// The store as a whole, when it could not start (followed by why)
inline constexpr const char kMsgModsUnavailable[] = "mods unavailable: ";
// A folder the store's scan left out, on standard error
inline constexpr const char kLineStoreNote[] = "corvalith: %s\n";

// Image fingerprints (followed by the image's path)
inline constexpr const char kMsgCannotDecodeFingerprint[] = "cannot decode image fingerprint: ";
inline constexpr const char kMsgCannotFinishDecodingFingerprint[] = "cannot finish decoding image fingerprint: ";
inline constexpr const char kMsgCannotFingerprint[] = "cannot fingerprint image: ";
inline constexpr const char kMsgCannotFinishFingerprint[] = "cannot finish fingerprinting image: ";

// The stock image file of a cue sheet (followed by the disc path)
inline constexpr const char kMsgNoStockImage[] = "no disc image was chosen to check the mods against";
inline constexpr const char kMsgCannotOpenCue[] = "cannot open disc CUE: ";
inline constexpr const char kMsgCueNoSource[] = "disc CUE has no source file: ";
// A cue sheet may not point the decoder or the checks at files outside its folder.
inline constexpr const char kMsgCueSourceOutside[] = "disc CUE source file leaves its folder: ";

// Stock-range checks
inline constexpr const char kMsgCannotOpenStockChd[] = "cannot open stock CHD range: ";
inline constexpr const char kMsgRangeExceedsChd[] = "overlay expected range exceeds stock CHD";
inline constexpr const char kMsgCannotDecodeChdRange[] = "cannot decode stock CHD overlay range";
inline constexpr const char kMsgCannotOpenStockImage[] = "cannot open stock image range: ";
inline constexpr const char kMsgCannotSizeStockImage[] = "cannot size stock image: ";
inline constexpr const char kMsgRangeExceedsImage[] = "overlay expected range exceeds stock image";
inline constexpr const char kMsgCannotReadStockRange[] = "cannot read stock image overlay range";
inline constexpr const char kMsgStockRangeChecksum[] = ": stock overlay range checksum failed";

// Derived discs
// followed by the reader's reason, which names the file
inline constexpr const char kMsgStockSourceUnreadable[] = "cannot read the stock image: ";
inline constexpr const char kMsgDerivedPatchChecksum[] = ": derived-disc patch checksum failed";
inline constexpr const char kMsgCannotCreateCache[] = "cannot create derived-disc cache: ";
inline constexpr const char kMsgDecoderMissing[] = "this mod needs the trusted xdelta3 decoder, but it is missing: ";
inline constexpr const char kMsgDerivedWrongSize[] = ": derived disc has the wrong output size";
inline constexpr const char kMsgDerivedChecksum[] = ": derived disc checksum failed";
inline constexpr const char kMsgCannotPublishCache[] = "cannot publish derived-disc cache: ";
inline constexpr const char kMsgCannotStartDecoder[] = "cannot start trusted xdelta3 decoder";
inline constexpr const char kMsgDecoderFailed[] = "trusted xdelta3 decoder failed";
inline constexpr const char kLineBuildingDerivedDisc[] = "corvalith: building derived disc for %s...\n";
inline constexpr const char kLineCachedDerivedDisc[] = "corvalith: cached derived disc %s\n";

// The runtime's lines
inline constexpr const char kLineClearedForNetplay[] = "corvalith: mods cleared for netplay (vanilla session)\n";
inline constexpr const char kLineRestoreRejected[] =
    "corvalith: mod plan %s rejected after savestate restore at 0x%08X (expected-byte guard failed)\n";
inline constexpr const char kLineRestoreReapplied[] = "corvalith: reapplied mod plan %s after savestate restore\n";
inline constexpr const char kLineBootRejected[] =
    "corvalith: mod plan %s rejected at boot at 0x%08X (expected-byte guard failed)\n";
// What the player is told on screen when the game is not what the plan's
// guards expect (the lines above go to the log only).
inline constexpr const char kNoteModsNotApplied[] = "Mods not applied: the game's code is not what they expect";
inline constexpr const char kNoteDiscModsOff[] = "Disc mods switched off: the disc is not what they expect";
inline constexpr const char kLineDiscRejected[] =
    "corvalith: disc mod plan %s rejected at LBA %u+%zu (expected-byte guard failed; disc overlay disabled)\n";

// The built-in plugins' lines
inline constexpr const char kLineLoadAccelRejected[] =
    "corvalith: mod rejected load acceleration (multiplier %u, release frames %u)\n";
inline constexpr const char kLineDiscSpeedRejected[] = "corvalith: mod rejected disc speed (divisor %u, instant budget %u)\n";
inline constexpr const char kLineBezelNoImage[] = "corvalith: bezel artwork enabled with no image selected\n";
inline constexpr const char kLineBezelSelected[] = "corvalith: mod selected bezel artwork %s\n";

// Resource states in the provider table
inline constexpr const char kResourceNotSelected[] = "Not selected";
inline constexpr const char kResourceSelected[] = "Selected";
inline constexpr const char kResourceMissing[] = "Selected path is missing";

} // namespace CorvalithV4
