/* Guest side of the CD-ROM drive's whole-program test: drives the drive the
   way a game's loader does, polling the interrupt flags with interrupts off.
   GetStat, Setmode (double speed), Setloc 00:02:16, ReadN; the first sector
   through DMA channel 3, the second through the data port; then Pause. The
   host reads the results and the two sectors where they are left. */
#include <stdint.h>

#define CD_INDEX (*(volatile uint8_t*)0xBF801800u)
#define CD_PORT1 (*(volatile uint8_t*)0xBF801801u)
#define CD_PORT2 (*(volatile uint8_t*)0xBF801802u)
#define CD_PORT3 (*(volatile uint8_t*)0xBF801803u)
#define DMA3_MADR (*(volatile uint32_t*)0xBF8010B0u)
#define DMA3_BCR (*(volatile uint32_t*)0xBF8010B4u)
#define DMA3_CHCR (*(volatile uint32_t*)0xBF8010B8u)
#define DPCR (*(volatile uint32_t*)0xBF8010F0u)

#define RESULTS ((volatile uint32_t*)0x80100000u)
#define PORT_SECTOR ((volatile uint8_t*)0x80111000u)
#define DMA_SECTOR 0x00110000u

static void command(uint8_t cmd, const uint8_t* params, int n)
{
    CD_INDEX = 0;
    for (int i = 0; i < n; ++i) CD_PORT2 = params[i];
    CD_PORT1 = cmd;
}

static uint32_t wait_irq(void)
{
    uint32_t f;
    CD_INDEX = 1;
    do {
        f = CD_PORT3 & 7u;
    } while (f == 0);
    return f;
}

static void ack(void)
{
    CD_INDEX = 1;
    CD_PORT3 = 0x1F;
}

static void want_data(void)
{
    CD_INDEX = 0;
    CD_PORT3 = 0x80;
}

int main(void)
{
    static const uint8_t mode[1] = {0x80};
    static const uint8_t where[3] = {0x00, 0x02, 0x16};

    command(0x01, 0, 0);
    RESULTS[0] = wait_irq();
    RESULTS[1] = CD_PORT1;
    ack();
    command(0x0E, mode, 1);
    wait_irq();
    ack();
    command(0x02, where, 3);
    wait_irq();
    ack();
    command(0x06, 0, 0);
    RESULTS[2] = wait_irq();
    ack();

    RESULTS[3] = wait_irq(); /* the first sector */
    RESULTS[4] = CD_PORT1;
    want_data();
    DPCR |= 0x8000u;
    DMA3_MADR = DMA_SECTOR;
    DMA3_BCR = 512;
    DMA3_CHCR = 0x11000000u;
    while (DMA3_CHCR & 0x01000000u) {
    }
    ack();

    RESULTS[5] = wait_irq(); /* the second */
    want_data();
    for (int i = 0; i < 2048; ++i) PORT_SECTOR[i] = CD_PORT2;
    RESULTS[6] = CD_INDEX & 0x40u; /* nothing left to read */
    ack();

    command(0x09, 0, 0);
    RESULTS[7] = wait_irq();
    ack();
    RESULTS[8] = wait_irq();
    ack();
    return 0;
}
