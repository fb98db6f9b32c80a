// The diagnostic event ring (65,536 fixed records that interrupt delivery,
// the interrupt controller and the devices append to, read only post mortem)
// and the data-shard read recorder (the guest RAM and scratchpad bytes a
// stretch of execution reads before writing them). Nothing in the system arms
// the recorder; whoever wants data shards arms it with ds_recorder_arm.
#pragma once

#include <cstdint>

extern "C" {

struct EventRingEntry {
    uint64_t seq;
    uint64_t cycle; // clock with batched and block-local cycles
    uint32_t last_store_pc;
    uint32_t current_func;
    uint32_t native_pc;
    uint32_t i_stat;
    uint32_t i_mask;
    uint32_t value;
    uint16_t kind;
    uint8_t exec_ctx; // 2 native shard function, 3 dirty-RAM interpreter, 1 otherwise
    uint8_t source;
};
static_assert(sizeof(EventRingEntry) == 48, "the crash report reads 48-byte records");

enum : uint32_t {
    kEventRingSize = 65536u,
    // kinds
    kEventIrqDelivered = 1,
    kEventIrqRefused = 2,
    kEventIrqSet = 3,
    kEventIstatChanged = 4,
    kEventDmaStarted = 5,
    kEventDmaCompleted = 6,
    kEventDmaDelayedArmed = 8,
    kEventDeviceScheduled = 9,
    kEventDeviceFired = 10,
    // sources of kinds 9 and 10 beside the DMA channels (channel + 1)
    kEventSourceVblank = 16,
    kEventSourceCdromCommand = 17,
    kEventSourceCdromRead = 18,
    kEventSourceCdromIrq = 19,
    kEventSourceTimer0 = 24,
    kEventSourceSio = 28,
    // execution contexts
    kExecCtxCompiled = 1,
    kExecCtxNative = 2,
    kExecCtxInterpreter = 3,
};

extern EventRingEntry event_ring[kEventRingSize];
extern uint64_t event_ring_seq; // sequence of the next record

void event_ring_record(uint32_t kind, uint32_t source);
EventRingEntry* event_ring_record_aux(uint32_t kind, uint32_t source, uint32_t value);

// ---- data-shard read recorder ----
enum : uint32_t {
    kDsOffsetSpace = 0x200400u, // RAM, then the scratchpad from 0x200000
    kDsScratchBase = 0x200000u,
    kDsPages = 513u,
    kDsByteLimit = 4194304u,
};
enum DsPoisonReason : uint32_t {
    kDsPoisonOutside = 0, // access outside RAM and scratchpad
    kDsPoisonDma = 1,     // DMA during the recording
    kDsPoisonThread = 2,  // guest thread switch
    kDsPoisonLimit = 3,   // byte limit
};
struct DsRecorderStats {
    uint64_t poisonings;
    uint32_t last_poison_key;
    uint32_t by_reason[4];
};

extern uint32_t g_ds_recording;

// Arms a recording over three caller-owned arrays of kDsOffsetSpace bytes
// (written flags, read flags, values at first read), which it clears.
void ds_recorder_arm(uint32_t key, uint8_t* wr_flag, uint8_t* rd_flag, uint8_t* rd_orig);
void ds_recorder_disarm(void);
int ds_recorder_poisoned(void);
void ds_recorder_poison(uint32_t reason);
const DsRecorderStats* ds_recorder_stats(void);
// Pages in first-touch order (count through the pointer).
const uint32_t* ds_recorder_pages(uint32_t* count);
uint32_t ds_recorder_bytes_touched(void);

void ds_note_read(uint32_t address, uint32_t length);
// The write side, called by the bus for guest word stores while recording.
void ds_note_write_word(uint32_t address);

} // extern "C"
