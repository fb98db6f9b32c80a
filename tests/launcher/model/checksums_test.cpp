// The launcher's checksums against the published check values of their
// standards (the shared CRC-32 and SHA-256 routines are tested on every
// length and split with the runtime).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "launcher/model/launcher_tools.h"
#include "runtime/core/psx_hash.h"

namespace {

std::string hex(const uint8_t* bytes, size_t length)
{
    std::string text(length * 2 + 1, '\0');
    psx_hex_lower(bytes, length, text.data());
    text.pop_back();
    return text;
}

TEST(LauncherChecksums, match_the_published_check_values)
{
    struct Case {
        const char* input;
        uint32_t crc32;
        const char* sha256;
        const char* sha1;
    };
    const Case cases[] = {
        {"", 0x00000000u, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", 0x352441C2u, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"123456789", 0xCBF43926u, "15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225",
         "f7c3bc1d808e04732adf679965ccc34ca7ae3441"},
        // 56 bytes: the length no longer fits beside the padding of the last block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 0x171A3F5Fu,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    };
    for (const Case& c : cases) {
        const size_t length = std::strlen(c.input);
        uint8_t sha256[32];
        uint8_t sha1[20];
        orbelui_sha256_compute(c.input, length, sha256);
        orbelui_sha1_compute(c.input, length, sha1);
        EXPECT_EQ(orbelui_crc32_compute(c.input, length), c.crc32) << '"' << c.input << '"';
        EXPECT_EQ(hex(sha256, sizeof sha256), c.sha256) << '"' << c.input << '"';
        EXPECT_EQ(hex(sha1, sizeof sha1), c.sha1) << '"' << c.input << '"';
    }
}

} // namespace
