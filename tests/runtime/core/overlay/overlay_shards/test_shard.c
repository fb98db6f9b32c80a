/* A compiled shard as the offline overlay compiler would publish one, for
 * the loader's tests: it exports the shard ABI (overlay_abi, overlay_init,
 * overlay_flush_cycles, optionally overlay_pair_id) and two functions,
 * func_800A0000 and func_800A1000, whose behaviour the test sets through
 * the shard_* globals. Build options choose the variant: SHARD_ABI (the
 * version it reports, 21 by default), SHARD_PAIR_ID (exports
 * overlay_pair_id), SHARD_WITHOUT_SECOND (func_800A1000 missing). */
#include <stdint.h>
#include <string.h>

#ifndef SHARD_ABI
#define SHARD_ABI 21
#endif

#define EXPORT __attribute__((visibility("default")))

/* The CPU context as compiled code sees it: the words, then the six access
 * callbacks from byte 528; what follows the callbacks starts at 576. */
enum { kCtxWords = 524, kCtxCallbacks = 528, kCtxTail = 576, kCtxSize = 632 };
enum { kSlotDispatchCall = 0, kSlotAdvanceCycles = 3, kSlotSyscall = 5, kSlotBadEntry = 16 };

/* What the test steers and reads. */
EXPORT const void* const* shard_table;  /* the services table overlay_init received */
EXPORT int shard_init_calls;
EXPORT int shard_flush_calls;
EXPORT int shard_calls;                 /* function calls, any function */
EXPORT uint32_t shard_cycles = 3;       /* cycles each call charges */
EXPORT uint32_t shard_cycles_after;     /* cycles charged after a call out */
EXPORT int shard_mode;                  /* 0 plain, 1 thread switch, 2 call out, 3 store, 4 bad entry */
EXPORT uint32_t shard_arg0, shard_arg1; /* the mode's operands */
EXPORT int shard_use_result;            /* 1: leave shard_result as the end state */
EXPORT unsigned char shard_result[kCtxSize];
EXPORT int shard_flip_reg = -1;         /* a register the call gets wrong */

static uint32_t s_pending; /* cycles not yet handed to the clock */

EXPORT uint32_t overlay_abi(void)
{
    return SHARD_ABI;
}

#ifdef SHARD_PAIR_ID
EXPORT uint64_t overlay_pair_id(void)
{
    return SHARD_PAIR_ID;
}
#endif

EXPORT void overlay_init(const void* const* table)
{
    shard_table = table;
    ++shard_init_calls;
}

EXPORT void overlay_flush_cycles(void)
{
    ++shard_flush_calls;
    if (s_pending && shard_table) {
        uint32_t n = s_pending;
        s_pending = 0;
        ((void (*)(uint32_t))shard_table[kSlotAdvanceCycles])(n);
    }
}

static uint32_t* gpr(unsigned char* ctx)
{
    return (uint32_t*)ctx;
}

static void run(unsigned char* ctx, uint32_t entry, uint32_t v0, uint32_t v1)
{
    ++shard_calls;
    s_pending += shard_cycles;
    switch (shard_mode) {
    case 1: { /* ChangeThread from shard code */
        gpr(ctx)[4] = 3;
        gpr(ctx)[5] = shard_arg0;
        gpr(ctx)[32] = entry; /* the SYSCALL's own address */
        overlay_flush_cycles();
        ((int (*)(void*))shard_table[kSlotSyscall])(ctx);
        break;
    }
    case 2: /* a call to compiled code outside the shard */
        overlay_flush_cycles();
        ((int (*)(void*, uint32_t, uint32_t))shard_table[kSlotDispatchCall])(ctx, shard_arg0, gpr(ctx)[31]);
        s_pending += shard_cycles_after;
        break;
    case 3: { /* a store through the context's callback */
        void (*write32)(uint32_t, uint32_t);
        memcpy(&write32, ctx + kCtxCallbacks + 8, sizeof write32);
        overlay_flush_cycles();
        write32(shard_arg0, shard_arg1);
        break;
    }
    case 4:
        ((void (*)(void))shard_table[kSlotBadEntry])();
        return;
    default:
        break;
    }
    if (shard_use_result) {
        memcpy(ctx, shard_result, kCtxWords);
        memcpy(ctx + kCtxTail, shard_result + kCtxTail, kCtxSize - kCtxTail);
    } else {
        gpr(ctx)[2] = v0;
        gpr(ctx)[3] = v1;
        gpr(ctx)[32] = gpr(ctx)[31]; /* return: continue at r31 */
    }
    if (shard_flip_reg > 0 && shard_flip_reg < 32) gpr(ctx)[shard_flip_reg] ^= 1u;
}

EXPORT void func_800A0000(void* ctx)
{
    run((unsigned char*)ctx, 0x800A0000u, 0x55u, 0x66u);
}

#ifndef SHARD_WITHOUT_SECOND
EXPORT void func_800A1000(void* ctx)
{
    run((unsigned char*)ctx, 0x800A1000u, 0x77u, 0x88u);
}
#endif
