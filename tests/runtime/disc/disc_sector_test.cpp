// Raw sector arithmetic: the parity the CHD reader rebuilds must protect mode 2
// form 1 sectors independently of their address (as written discs and CHD
// writers compute it) and mode 1 sectors including it, and must catch damage.
#include "runtime/disc/cd_sector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> data_sector(uint32_t lba, int mode)
{
    std::vector<uint8_t> s(PS1::kCdRawSectorBytes, 0);
    for (size_t i = 16; i < 2064; ++i) s[i] = uint8_t(i * 31 + lba);
    if (mode == 1) {
        PS1::cd_sector_finish_mode1(s.data(), lba);
    } else {
        s[18] = s[22] = 0x08;
        PS1::cd_sector_finish_mode2(s.data(), lba);
    }
    return s;
}

TEST(DiscCdSector, mode2_form1_parity_ignores_the_address_and_mode1_parity_covers_it)
{
    std::vector<uint8_t> m2 = data_sector(1000, 2);
    ASSERT_TRUE(PS1::cd_ecc_matches(m2.data()));
    m2[13] ^= 0x11; // another address
    EXPECT_TRUE(PS1::cd_ecc_matches(m2.data()));

    std::vector<uint8_t> m1 = data_sector(1000, 1);
    ASSERT_TRUE(PS1::cd_ecc_matches(m1.data()));
    m1[13] ^= 0x11;
    EXPECT_FALSE(PS1::cd_ecc_matches(m1.data()));
}

TEST(DiscCdSector, parity_detects_a_changed_byte_anywhere_it_covers)
{
    for (size_t at : {size_t(16), size_t(700), size_t(2071), size_t(2100), size_t(2351)}) {
        std::vector<uint8_t> s = data_sector(5, 2);
        s[at] ^= 0x01;
        EXPECT_FALSE(PS1::cd_ecc_matches(s.data())) << at;
    }
}

TEST(DiscCdSector, header_and_edc_are_placed_by_mode_and_form)
{
    const std::vector<uint8_t> m1 = data_sector(0, 1);
    const uint8_t header1[4] = {0x00, 0x02, 0x00, 0x01};
    EXPECT_EQ(std::memcmp(m1.data(), PS1::kCdSyncPattern, 12), 0);
    EXPECT_EQ(std::memcmp(m1.data() + 12, header1, 4), 0);
    uint32_t edc = 0;
    std::memcpy(&edc, m1.data() + 2064, 4);
    EXPECT_EQ(edc, PS1::cd_edc_compute(m1.data(), 2064));

    std::vector<uint8_t> form2(PS1::kCdRawSectorBytes, 0x5A);
    form2[18] = form2[22] = 0x20;
    PS1::cd_sector_finish_mode2(form2.data(), 4500 - 150); // 01:00:00
    const uint8_t header2[4] = {0x01, 0x00, 0x00, 0x02};
    EXPECT_EQ(std::memcmp(form2.data() + 12, header2, 4), 0);
    std::memcpy(&edc, form2.data() + 2348, 4);
    EXPECT_EQ(edc, PS1::cd_edc_compute(form2.data() + 16, 2332));
    EXPECT_EQ(form2[2300], 0x5A); // form 2 has no parity area
}

} // namespace
