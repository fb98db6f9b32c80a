// The GTE against register vectors captured on the console: every register
// written (0 first, then the inputs in order: data registers by MTC2,
// control registers by CTC2), one command or none, every register read back
// (MFC2, CFC2). Each vector must reproduce all 64 words.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/runtime/gpu/gte_fixture.h"

namespace {

// Replays recorded GTE states and compares the results word for word. load_vectors turns each line
// that is neither empty nor a # comment into a name, a hex command word or "none", 64 input words
// and 64 expected words; in both arrays entries 0 to 31 are data registers and 32 to 63 control
// registers. The test then runs the vectors in turn on the shared g_mini_cpu, zeroing the
// registers before each so that nothing carries over.
struct Vector {
    std::string name;
    bool has_command;
    uint32_t command;
    std::array<uint32_t, 64> in;
    std::array<uint32_t, 64> out;
};

std::vector<Vector> load_vectors()
{
    std::vector<Vector> vectors;
    std::ifstream f(CORVALITH_SOURCE_DIR "/tests/runtime/gpu/fixtures/gte/vectors-public.txt");
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        Vector v{};
        std::string command;
        in >> v.name >> command;
        v.has_command = command != "none";
        if (v.has_command) v.command = uint32_t(std::stoul(command, nullptr, 16));
        for (auto* words : {&v.in, &v.out}) {
            for (uint32_t& w : *words) {
                std::string hex;
                in >> hex;
                w = uint32_t(std::stoul(hex, nullptr, 16));
            }
        }
        if (in) vectors.push_back(v);
    }
    return vectors;
}

class GteVectors : public ::testing::Test {
protected:
    void SetUp() override { gte_test_reset(); }
};

TEST_F(GteVectors, every_captured_vector_reproduces_all_64_registers)
{
    const std::vector<Vector> vectors = load_vectors();
    // A file that cannot be opened yields an empty list; without this check the loop would never
    // run and the test would pass.
    ASSERT_FALSE(vectors.empty()) << "the fixture is missing";
    int failed = 0;
    for (const Vector& v : vectors) {
        CPUState& cpu = g_mini_cpu;
        for (uint32_t r = 0; r < 32; ++r) {
            gte_write_data(&cpu, r, 0);
            gte_write_ctrl(&cpu, r, 0);
        }
        // Ascending order matters because a write to SXYP (15) pushes the SXY queue that 12 to 14
        // have just filled.
        for (uint32_t r = 0; r < 32; ++r) gte_write_data(&cpu, r, v.in[r]);
        for (uint32_t r = 0; r < 32; ++r) gte_write_ctrl(&cpu, r, v.in[32 + r]);
        if (v.has_command) gte_execute(&cpu, v.command);
        std::string diff;
        for (uint32_t r = 0; r < 64; ++r) {
            const uint32_t got = r < 32 ? gte_read_data(&cpu, r) : gte_read_ctrl(&cpu, r - 32);
            if (got != v.out[r]) {
                char text[80];
                std::snprintf(text, sizeof text, " %s=%08x (want %08x)", kGteRegisterNames[r], got, v.out[r]);
                diff += text;
            }
        }
        // The short circuit raises failed only for a vector with differences; from the 41st on
        // they are counted but not printed.
        if (!diff.empty() && ++failed <= 40) {
            ADD_FAILURE() << v.name << " command " << std::hex << v.command << " (number " << (v.command & 0x3F)
                          << "):" << diff;
        }
    }
    EXPECT_EQ(failed, 0) << "vectors that differ";
}

} // namespace
