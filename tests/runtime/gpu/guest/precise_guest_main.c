/* Guest side of the precise-vertex check: sets the GTE up, projects three
   vertices with RTPT (screen offsets with fractions of a pixel), and draws
   the triangle by storing GP0 words, the vertices straight from SXY0-SXY2.
   Expected positions, 16.16: (110.25, 100.125), (150.25, 100.125),
   (110.25, 140.125). */
#include <stdint.h>

#define GP0 (*(volatile uint32_t*)0x1F801810u)

#define CTC2(value, reg) __asm__ volatile("ctc2 %0, $" #reg : : "r"((uint32_t)(value)))
#define MTC2(value, reg) __asm__ volatile("mtc2 %0, $" #reg : : "r"((uint32_t)(value)))
#define MFC2(reg)                                               \
    ({                                                          \
        uint32_t v_;                                            \
        __asm__ volatile("mfc2 %0, $" #reg : "=r"(v_));         \
        v_;                                                     \
    })
/* RTPT with sf: cop2 0x0280030. */
#define RTPT() __asm__ volatile("cop2 0x0280030")

#define XY(x, y) (((uint32_t)(uint16_t)(y) << 16) | (uint16_t)(x))

int main(void)
{
    CTC2(0x1000, 0); /* rotation: unit matrix */
    CTC2(0, 1);
    CTC2(0x1000, 2);
    CTC2(0, 3);
    CTC2(0x1000, 4);
    CTC2(0, 5); /* no translation */
    CTC2(0, 6);
    CTC2(0, 7);
    CTC2((100 << 16) + 0x4000, 24); /* OFX 100.25 */
    CTC2((80 << 16) + 0x2000, 25);  /* OFY 80.125 */
    CTC2(500, 26);                  /* H: n = 500 / 1000 = 0.5 */
    MTC2(XY(20, 40), 0);
    MTC2(1000, 1);
    MTC2(XY(100, 40), 2);
    MTC2(1000, 3);
    MTC2(XY(20, 120), 4);
    MTC2(1000, 5);
    RTPT();

    GP0 = 0xE3000000u;                      /* drawing area: all of VRAM */
    GP0 = 0xE4000000u | (511u << 10) | 1023u;
    GP0 = 0xE5000000u;                      /* no drawing offset */
    GP0 = 0x20FFFFFFu;                      /* flat white triangle */
    GP0 = MFC2(12);
    GP0 = MFC2(13);
    GP0 = MFC2(14);
    return 0;
}
