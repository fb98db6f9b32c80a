// The texts that disc path resolution and disc identity hand to the user, in
// one place so that callers and tests use the same literals. Texts with a
// variable part are the fixed pieces around it.
#pragma once

namespace CorvalithV4::disc_text {

// Path resolution (cue sheets).
inline constexpr const char* kCueFallbackHead = "The cue sheet \"";
inline constexpr const char* kCueFallbackMid = "\" does not resolve to a usable BINARY payload; falling back to \"";
inline constexpr const char* kCueFallbackTail = "\". CD audio tracks described by the cue will not be available.";
inline constexpr const char* kCueUnreadableTail = "\" could not be read.";
inline constexpr const char* kCueNoFileTail = "\" names no FILE.";
inline constexpr const char* kCueMissingMid = "\" references files that are not next to it: ";
inline constexpr const char* kCueNonBinaryTail =
    "\" references a non-BINARY track payload (WAVE/MP3), which has no fixed sector geometry and cannot be mounted.";
inline constexpr const char* kCueOutsideMid = "\" references files outside its folder, which are refused: ";
inline constexpr const char* kCueNotRegularMid = "\" references files that are not regular files: ";
inline constexpr const char* kCueMalformedMid = "\" cannot be used: ";
inline constexpr const char* kRedirectHead = "Mounting \"";
inline constexpr const char* kRedirectMid = "\" instead of \"";
inline constexpr const char* kRedirectMid2 = "\" so the disc's ";
inline constexpr const char* kRedirectTail = " tracks (including CD audio) are available.";

// Disc identity.
inline constexpr const char* kTocMountFailed =
    "Could not mount the disc image for TOC inspection (missing track FILE or unreadable cue).";
inline constexpr const char* kChdOpenFailed = "Could not open or decode the CHD disc image.";
inline constexpr const char* kChdNoHeader = "No ISO9660 CD001 header was found in the CHD data track.";
inline constexpr const char* kChdScanFailed = "The CHD header is present, but its data track could not be scanned.";
inline constexpr const char* kChdRawFailed = "The CHD opened, but a raw sector could not be decoded.";
inline constexpr const char* kFileOpenFailed = "Could not open the disc image or its CUE-referenced BIN file.";
inline constexpr const char* kFileNoHeader = "No ISO9660 CD001 header was found at the standard PS1 disc locations.";
inline constexpr const char* kFileScanFailed = "The ISO header is present, but the image could not be scanned.";

// Netplay verdicts.
inline constexpr const char* kNetTocClosed = "Disc TOC could not be opened for netplay.";
inline constexpr const char* kNetNeedFullCue =
    "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump.";
inline constexpr const char* kNetTrackCountFormat =
    "Disc has %d track(s); netplay requires %d (use the supported multi-track .cue dump).";
inline constexpr const char* kNetLeadOutFormat = "Disc lead-out LBA %u != required %u.";
inline constexpr const char* kNetFingerprint = "Disc TOC fingerprint does not match this build's required dump.";

} // namespace CorvalithV4::disc_text
