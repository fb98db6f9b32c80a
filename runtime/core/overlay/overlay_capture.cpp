// Overlay capture: before CD-ROM DMA overwrites RAM pages that hold
// interpreted code, the outgoing code is snapshotted with its executed and
// dispatch-entry marks and handed to a low-priority writer thread
// ("overlay-preserve-write"), which turns it into the capture file the
// offline overlay compiler reads: a JSON array of code windows. Each distinct
// content is also kept under its hash in "<capture>.d", and with history on
// a copy per session and a line in the addendum. Every file but the
// append-only addendum is replaced whole through write_file_atomic. The
// queue is bounded (the oldest snapshot is dropped, counted) and capture
// stops after repeated failed commits, so an unwritable store cannot grow
// memory without end.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/core/bus.h"
#include "runtime/core/interp/dirty_ram.h"
#include "runtime/core/interp/interpreter.h"
#include "runtime/core/overlay/overlay_internal.h"
#include "runtime/core/overlay/overlay_thread.h"
#include "runtime/core/diag/trace.h"

// Captures travel from overlay_capture_before_dma, which copies RAM and marks on the calling
// thread, through a linked queue to preserve_write_thread_main, which passes them to
// write_and_commit_snapshot for text building, hashing and file writes. s_preserve_mutex guards
// the queue, the writer's flags and the counters; s_commit_mutex serialises the file work, so slow
// writes do not block queueing. The store has to be set before history is configured, because the
// addendum path is derived from it, and nothing is captured until overlay_capture_on_dma has armed
// the module. overlay_capture_reset joins the writer before it clears the shared state.
OverlayCaptureServices g_capture_services = {ovl_sleep_ms};

namespace {

constexpr char kSchema[] = "corvalith overlay capture v2";
constexpr char kAddendumV1[] = "corvalith overlay capture addendum v1";
constexpr char kAddendumV2[] = "corvalith overlay capture addendum v2";
constexpr char kAddendumName[] = "overlay_captures.addendum.jsonl";
constexpr char kWriterName[] = "overlay-preserve-write";
constexpr uint64_t kFnvBasis = 0x14650fb0739d0383ull; // the capture format's own start value
constexpr uint64_t kFnvPrime = 0x100000001b3ull;
constexpr uint32_t kPage = 4096u;
constexpr uint32_t kRetryFlatMs = 1000u;

// Holds full copies, so the writer can work while the game goes on changing RAM and marks. Each
// mark bitmap has one bit per 4-byte instruction: 16384 words of 32 bits cover 2 MiB. It comes
// from malloc and goes to free, so its members must need no constructor or destructor.
struct CaptureSnapshot {
    uint8_t ram[kPsxRamSize];
    uint32_t dispatch[16384];
    uint32_t executed[16384];
    uint32_t pages[kCapturePageWords];
    uint32_t words;
    // Order in which snapshots were taken, starting at 1. It decides whether a late commit may
    // still replace the capture file.
    uint64_t sequence;
    CaptureSnapshot* next;
    uint32_t retries;
};

// ---- capture state ----
int s_enabled = 0;
int s_armed = 0; // capture armed: the first CD-ROM DMA after the game started
char s_capture_path[kOvlPathBytes];
OvlMutex* s_commit_mutex = nullptr;
// Sequence of the newest snapshot whose text reached the capture file; used under s_commit_mutex.
uint64_t s_latest_commit_seq = 0;

// ---- history ----
int s_history_enabled = 0;
char s_history_persist_dir[600];
char s_history_game_id[64];
char s_history_session[64];
char s_history_addendum[kOvlPathBytes + 64];
uint32_t s_history_sequence = 0;
uint64_t s_history_last_sig = 0;
// Tells "nothing recorded yet" apart from a recorded signature, so s_history_last_sig needs no
// reserved value.
int s_history_written = 0;

// ---- writer ----
OvlThread* s_preserve_thread = nullptr;
OvlMutex* s_preserve_mutex = nullptr;
OvlCond* s_preserve_cond = nullptr;
OvlCond* s_preserve_idle = nullptr; // signalled after every commit attempt
int s_preserve_stop = 0;
int s_preserve_busy = 0; // the writer holds a snapshot
CaptureSnapshot* s_preserve_head = nullptr;
CaptureSnapshot* s_preserve_tail = nullptr;
uint32_t s_queue_len = 0;
uint32_t s_queue_high_water = 0;
uint64_t s_queue_dropped = 0;
uint32_t s_consecutive_failures = 0;
// Atomic because the DMA path reads it without taking s_preserve_mutex.
std::atomic<int> s_stopped{0};
std::atomic<uint64_t> s_snapshot_seq{0};

inline bool bit_set(const uint32_t* bitmap, uint32_t word_index)
{
    // For example, address 0x84 has word index 0x21, which is bit 1 of bitmap[1]. Page sets use
    // the same layout with a page number as the index.
    return (bitmap[word_index >> 5] >> (word_index & 31)) & 1u;
}

// ---- text ----

void append(CaptureText& out, const char* data, size_t n)
{
    // Failure is sticky: later appends do nothing, so callers can build a whole text and test
    // failed once at the end.
    if (out.failed) return;
    // The extra byte is for the terminating zero, which len does not count.
    if (out.len + n + 1 > out.cap) {
        // Capacity doubles from 4096 until the text fits, so 5000 bytes put into an empty text
        // allocate 8192.
        size_t cap = out.cap ? out.cap : 4096;
        while (cap < out.len + n + 1) cap *= 2;
        char* grown = static_cast<char*>(std::realloc(out.data, cap));
        // A failed realloc leaves the old block valid and still held in out.data, so the owner
        // frees it as usual.
        if (!grown) {
            out.failed = true;
            return;
        }
        out.data = grown;
        out.cap = cap;
    }
    std::memcpy(out.data + out.len, data, n);
    out.len += n;
    out.data[out.len] = 0;
}

void append(CaptureText& out, const char* text)
{
    append(out, text, std::strlen(text));
}

void append(CaptureText& out, char ch)
{
    append(out, &ch, 1);
}

void append_fmt(CaptureText& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append_fmt(CaptureText& out, const char* format, ...)
{
    // Formatted pieces are cut at 255 characters, so text of unbounded length has to go through
    // append or append_json_string.
    char buf[256];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not what it stored; without the clamp a cut result
    // would read past buf.
    if (n > 0) append(out, buf, std::min<size_t>(size_t(n), sizeof buf - 1));
}

void append_base64(CaptureText& out, const uint8_t* data, size_t n)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char quad[4];
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        // Three bytes become four 6-bit indexes: 0x4D 0x61 0x6E gives 19, 22, 5, 46, which is
        // "TWFu". v stays below 2^24, so the top index needs no mask.
        const uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
        quad[0] = kAlphabet[v >> 18];
        quad[1] = kAlphabet[(v >> 12) & 63];
        quad[2] = kAlphabet[(v >> 6) & 63];
        quad[3] = kAlphabet[v & 63];
        append(out, quad, 4);
    }
    // One leftover byte fills two characters and two pads: 0x4D alone gives "TQ==". Two leftover
    // bytes fill three characters and one pad.
    if (n - i == 1) {
        const uint32_t v = uint32_t(data[i]) << 16;
        quad[0] = kAlphabet[v >> 18];
        quad[1] = kAlphabet[(v >> 12) & 63];
        quad[2] = quad[3] = '=';
        append(out, quad, 4);
    } else if (n - i == 2) {
        const uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8;
        quad[0] = kAlphabet[v >> 18];
        quad[1] = kAlphabet[(v >> 12) & 63];
        quad[2] = kAlphabet[(v >> 6) & 63];
        quad[3] = '=';
        append(out, quad, 4);
    }
}

void append_pcs(CaptureText& out, const uint32_t* bitmap, uint32_t start, uint32_t size)
{
    append(out, '[');
    bool first = true;
    for (uint32_t a = start; a < start + size; a += 4) {
        if (!bit_set(bitmap, a >> 2)) continue;
        if (!first) append(out, ", ");
        // Bitmaps are indexed by physical address, while the file carries KSEG0 addresses: 0x10000
        // is written as 0x80010000.
        append_fmt(out, "\"0x%08X\"", a | 0x80000000u);
        first = false;
    }
    append(out, ']');
}

bool window_has_marks(const uint32_t* dispatch, const uint32_t* executed, uint32_t start, uint32_t size)
{
    for (uint32_t a = start; a < start + size; a += 4) {
        if (bit_set(executed, a >> 2) || bit_set(dispatch, a >> 2)) return true;
    }
    return false;
}

// One window object: pages [first, end) plus the word after them.
void write_json_window(CaptureText& out, uint32_t first, uint32_t end, bool* first_object, const uint32_t* dispatch,
                       const uint32_t* executed, const uint8_t* ram_copy)
{
    const uint32_t start = first * kPage;
    // The word after the last page is included because a MIPS branch in a page's final word has
    // its delay slot there. Pages 16 and 17 give start 0x10000 and size 0x2004. A window ending at
    // the top of RAM gets no extra word, since that would read past ram_copy.
    const uint32_t size = (end - first) * kPage + (end * kPage < kPsxRamSize ? 4u : 0u);
    if (!window_has_marks(dispatch, executed, start, size)) return;
    // The separator is written after the marks test, so a skipped window leaves no stray comma in
    // the array.
    if (!*first_object) append(out, ",\n");
    *first_object = false;
    append(out, "  {\n");
    append_fmt(out, "    \"schema\": \"%s\",\n", kSchema);
    append_fmt(out, "    \"load_addr\": \"0x%08X\",\n", start | 0x80000000u);
    append_fmt(out, "    \"size\": %u,\n", size);
    append(out, "    \"bytes_b64\": \"");
    append_base64(out, ram_copy + start, size);
    append(out, "\",\n    \"executed_pcs\": ");
    append_pcs(out, executed, start, size);
    append(out, ",\n    \"dispatch_entry_pcs\": ");
    append_pcs(out, dispatch, start, size);
    append(out, ",\n    \"function_entry_pcs\": [],\n    \"seeds\": ");
    // The seeds are the same addresses as dispatch_entry_pcs, taken from the same bitmap.
    append_pcs(out, dispatch, start, size);
    append(out, "\n  }");
}

// Appends json with every whitespace character outside strings removed.
void append_minified(CaptureText& out, const CaptureText& json)
{
    // The escape state keeps a \" inside a string from ending it; otherwise the spaces after it
    // would be treated as removable. Removing the line breaks is what lets a whole capture fit on
    // one addendum line.
    bool in_string = false, escaped = false;
    for (size_t i = 0; i < json.len; ++i) {
        const char ch = json.data[i];
        if (in_string) {
            append(out, ch);
            if (escaped) {
                escaped = false;
            } else if (ch == '\\') {
                escaped = true;
            } else if (ch == '"') {
                in_string = false;
            }
            continue;
        }
        if (ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t') continue;
        if (ch == '"') in_string = true;
        append(out, ch);
    }
}

void append_json_string(CaptureText& out, const char* text)
{
    append(out, '"');
    for (const char* p = text; *p; ++p) {
        const auto ch = static_cast<unsigned char>(*p);
        if (ch == '\\' || ch == '"') {
            append(out, '\\');
            append(out, static_cast<char>(ch));
        } else if (ch < 32) {
            append_fmt(out, "\\u%04X", ch);
        } else {
            append(out, static_cast<char>(ch));
        }
    }
    append(out, '"');
}

// ---- files ----

bool file_exists(const char* path)
{
    struct stat st;
    // Any stat failure counts as absent. With a missing directory, immutable_name therefore
    // settles on its first candidate and the write that follows reports the error.
    return stat(path, &st) == 0;
}

// Whether the file holds exactly these bytes, compared in 64 KiB blocks.
// Anything but a regular file (a FIFO would block the writer while it holds
// the commit mutex) holds other bytes.
bool file_holds(const char* path, const CaptureText& bytes)
{
    FILE* f = ovl_open_regular_file(path);
    if (!f) return false;
    // Static per thread, so the 64 KiB block does not take up stack space.
    static thread_local char block[65536];
    size_t pos = 0;
    bool same = true;
    for (;;) {
        const size_t n = std::fread(block, 1, sizeof block, f);
        if (n == 0) break;
        // The length test has to come first, because a file longer than the text would make memcmp
        // read past bytes.data.
        if (pos + n > bytes.len || std::memcmp(block, bytes.data + pos, n) != 0) {
            same = false;
            break;
        }
        pos += n;
    }
    std::fclose(f);
    // The position test catches a file that is only a prefix of the text.
    return same && pos == bytes.len;
}

bool write_atomic(const char* path, const CaptureText& bytes)
{
    // A text that ran out of memory is refused here, so a cut JSON file cannot replace a complete
    // one.
    return !bytes.failed && ovl_write_file_atomic(path, bytes.data, bytes.len);
}

bool append_line(const char* path, const CaptureText& line)
{
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    // A line left unfinished by an earlier crash must not swallow this one.
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        char last = '\n';
        // The append descriptor is write-only, so reading the last byte takes a second one. If
        // that byte cannot be read, the file is treated as ending in a newline.
        const int rfd = open(path, O_RDONLY | O_CLOEXEC);
        if (rfd >= 0) {
            if (pread(rfd, &last, 1, st.st_size - 1) != 1) last = '\n';
            close(rfd);
        }
        if (last != '\n') ok = write(fd, "\n", 1) == 1;
    }
    size_t done = 0;
    ok = ok && !line.failed;
    while (ok && done < line.len) {
        // A write may take only part of the line, so done advances by what was accepted, and a
        // call interrupted by a signal is repeated.
        const ssize_t w = write(fd, line.data + done, line.len - done);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            ok = false;
            break;
        }
        done += size_t(w);
    }
    // Success is reported only after fsync, because history_step then marks the content as
    // recorded and skips it the next time.
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    return ok;
}

void history_step(const CaptureText& json, uint64_t hash, const char* reason)
{
    if (!s_history_enabled) return;
    // Only a repeat of the last recorded content is skipped: contents A, A, B, A leave three
    // lines.
    if (s_history_written && s_history_last_sig == hash) return;
    // The number advances before anything is written, so a failed attempt uses it up and a retry
    // gets a new file name.
    ++s_history_sequence;
    bool copy_failed = false;
    char snapshot_path[kOvlPathBytes + 128] = "";
    if (s_history_persist_dir[0]) {
        char name[kOvlPathBytes + 128];
        std::snprintf(name, sizeof name, "%s/%s_%s_%04u_%016llX.json", s_history_persist_dir, s_history_game_id,
                      s_history_session, s_history_sequence, static_cast<unsigned long long>(hash));
        if (write_atomic(name, json)) {
            std::memcpy(snapshot_path, name, sizeof name);
        } else {
            std::printf("corvalith: failed to persist overlay capture snapshot %s\n", name);
            copy_failed = true;
        }
    }
    CaptureText line;
    append(line, "{\"schema\":");
    // A v2 line points to the session copy by path; a v1 line embeds the windows themselves. If
    // the copy could not be written, the line falls back to v1, so the content is still recorded.
    append_json_string(line, snapshot_path[0] ? kAddendumV2 : kAddendumV1);
    append(line, ",\"game\":");
    append_json_string(line, s_history_game_id);
    append(line, ",\"session\":");
    append_json_string(line, s_history_session);
    append_fmt(line, ",\"sequence\":%u,\"reason\":", s_history_sequence);
    append_json_string(line, reason && *reason ? reason : "snapshot");
    append_fmt(line, ",\"fnv64\":\"%016llX\",", static_cast<unsigned long long>(hash));
    if (snapshot_path[0]) {
        append(line, "\"snapshot\":");
        append_json_string(line, snapshot_path);
    } else {
        append(line, "\"captures\":");
        append_minified(line, json);
    }
    append(line, "}\n");
    const bool appended = append_line(s_history_addendum, line);
    std::free(line.data);
    if (!appended) {
        std::printf("corvalith: failed to append overlay capture history %s\n", s_history_addendum);
        return;
    }
    // After a failed copy the signature stays unset, so the same content arriving again retries
    // the copy and adds another line.
    if (!copy_failed) {
        s_history_last_sig = hash;
        s_history_written = 1;
    }
}

// The immutable name for this content: the first of <hash>.json,
// <hash>-1.json, ... that is free or already holds these bytes.
void immutable_name(const char* dir, uint64_t hash, const CaptureText& json, char* name, size_t size, bool* exists)
{
    // A file with the right name but other bytes, from a hash collision or an altered file, is
    // left alone and the next suffix is tried. When exists is set the caller need not write. The
    // caller's commit lock keeps the writer and the synchronous fallback from choosing the same
    // free name.
    for (uint32_t k = 0;; ++k) {
        if (k == 0) {
            std::snprintf(name, size, "%s/%016llX.json", dir, static_cast<unsigned long long>(hash));
        } else {
            std::snprintf(name, size, "%s/%016llX-%u.json", dir, static_cast<unsigned long long>(hash), k);
        }
        if (!file_exists(name)) {
            *exists = false;
            return;
        }
        if (file_holds(name, json)) {
            *exists = true;
            return;
        }
    }
}

// ---- the queue ----

void free_queue_locked(void)
{
    // The caller holds s_preserve_mutex, as for enqueue_locked. The head moves on before the free,
    // since next lives in the freed block.
    while (CaptureSnapshot* s = s_preserve_head) {
        s_preserve_head = s->next;
        std::free(s);
    }
    s_preserve_tail = nullptr;
    s_queue_len = 0;
}

// Appends at the tail; a full queue first loses its oldest snapshot.
void enqueue_locked(CaptureSnapshot* snap)
{
    if (s_queue_len >= kCaptureQueueMax && s_preserve_head) {
        // Dropping the head keeps memory bounded without making the DMA path wait for the disk.
        CaptureSnapshot* oldest = s_preserve_head;
        s_preserve_head = oldest->next;
        if (!s_preserve_head) s_preserve_tail = nullptr;
        std::free(oldest);
        --s_queue_len;
        ++s_queue_dropped;
        std::fprintf(stderr, "corvalith: overlay capture queue full: dropped the oldest snapshot (%llu dropped)\n",
                     static_cast<unsigned long long>(s_queue_dropped));
    }
    snap->next = nullptr;
    if (s_preserve_tail) {
        s_preserve_tail->next = snap;
    } else {
        s_preserve_head = snap;
    }
    s_preserve_tail = snap;
    s_queue_high_water = std::max(s_queue_high_water, ++s_queue_len);
}

void preserve_write_thread_main(void*)
{
    for (;;) {
        ovl_mutex_lock(s_preserve_mutex);
        while (!s_preserve_head && !s_preserve_stop) ovl_cond_wait(s_preserve_cond, s_preserve_mutex);
        // The wait ends with an empty queue only when stop is set, so a stopping writer still
        // works through what is queued before it exits.
        if (!s_preserve_head) {
            ovl_mutex_unlock(s_preserve_mutex);
            return;
        }
        CaptureSnapshot* snap = s_preserve_head;
        s_preserve_head = snap->next;
        if (!s_preserve_head) s_preserve_tail = nullptr;
        --s_queue_len;
        // Set before the lock is released, so overlay_capture_drain does not take an empty queue
        // for finished work while a snapshot is being written.
        s_preserve_busy = 1;
        ovl_mutex_unlock(s_preserve_mutex);

        // Runs without s_preserve_mutex, so the DMA path can queue further snapshots during the
        // file writes.
        const uint64_t hash = write_and_commit_snapshot(snap->words, snap->pages, snap->dispatch, snap->executed,
                                                        snap->ram, "preserve-outgoing", snap->sequence);

        ovl_mutex_lock(s_preserve_mutex);
        s_preserve_busy = 0;
        uint32_t wait_ms = 0;
        if (hash != 0) {
            // Any success restarts the count, so only an unbroken run of kCaptureFailStop
            // failures, over whichever snapshots, stops capture.
            s_consecutive_failures = 0;
            std::free(snap);
        } else if (++s_consecutive_failures >= kCaptureFailStop) {
            // The store does not take writes: keeping snapshots for it would
            // only grow memory.
            s_stopped.store(1);
            std::free(snap);
            free_queue_locked();
            std::fprintf(stderr,
                         "corvalith: ERROR: overlay capture stopped after %u failed snapshot writes to %s\n",
                         s_consecutive_failures, s_capture_path);
        } else if (++snap->retries > 4 && s_preserve_stop) {
            // Once stop is set, a snapshot is given up at its fifth or later failure, so a bad
            // store cannot hold up the join in overlay_capture_reset forever.
            std::fprintf(stderr, "corvalith: ERROR: outgoing overlay snapshot could not be retained after shutdown "
                                 "retries\n");
            std::free(snap);
        } else {
            // A retry goes behind newer snapshots and may commit after them; its sequence then
            // keeps it from replacing newer text in the capture file.
            enqueue_locked(snap);
            // The waits are 100, 200 and 300 ms, then 1000 ms for each further retry.
            wait_ms = snap->retries <= 3 ? 100u * snap->retries : kRetryFlatMs;
        }
        ovl_cond_broadcast(s_preserve_idle);
        ovl_mutex_unlock(s_preserve_mutex);
        // Sleeps after unlocking, so queueing is not blocked. The snapshot is already back in the
        // queue, so overlay_capture_drain keeps waiting through the pause.
        if (wait_ms) g_capture_services.sleep_ms(wait_ms);
    }
}

CaptureSnapshot* capture_snapshot_create(uint32_t start, uint32_t end)
{
    auto* s = static_cast<CaptureSnapshot*>(std::malloc(sizeof(CaptureSnapshot)));
    if (!s) return nullptr;
    // Runs on the DMA caller's thread, before the transfer and before the marks are cleared.
    // malloc leaves the block uninitialised, so each field has to be filled here.
    std::memcpy(s->ram, ram, sizeof s->ram);
    std::memcpy(s->dispatch, g_dirty_ram_dispatch_pc_bitmap, sizeof s->dispatch);
    std::memcpy(s->executed, g_dirty_ram_exec_pc_bitmap, sizeof s->executed);
    s->words = kCapturePageWords;
    // Pages are chosen from the copied marks, so the set and the bitmap written out with it agree.
    // The margin also takes in an executed page on either side, for code that runs across the
    // range's edge.
    capture_executed_pages(s->pages, s->words, s->executed, start, end, 1);
    s->sequence = s_snapshot_seq.fetch_add(1) + 1;
    s->next = nullptr;
    s->retries = 0;
    return s;
}

} // namespace

// ---- page sets and the capture text ----

void capture_executed_pages(uint32_t* set, uint32_t words, const uint32_t* executed, uint32_t start, uint32_t end,
                            int margin)
{
    // The set is cleared first, so an empty range, or one wholly above RAM, yields an empty set.
    std::memset(set, 0, sizeof(uint32_t) * words);
    const uint32_t hi = std::min<uint32_t>(end, kPsxRamSize);
    if (hi <= start) return;
    uint32_t first = start >> 12;
    uint32_t last = (hi - 1) >> 12;
    if (margin) {
        // The margin adds one page on each side without leaving RAM: 0x12000 to 0x14000 covers
        // pages 0x12 and 0x13 and widens to 0x11 through 0x14. An end of 0x1FF001 or more already
        // reaches the last page, 0x1FF.
        if (start >= kPage) --first;
        if (end < 0x1FF001u) ++last;
    }
    for (uint32_t p = first; p <= last && p < words * 32; ++p) {
        bool any = false;
        // A 4 KiB page holds 1024 instructions, which is 32 bitmap words. Pages without an
        // executed mark stay out, margin pages included.
        for (uint32_t w = 0; w < 32 && !any; ++w) any = executed[p * 32 + w] != 0;
        if (any) set[p >> 5] |= 1u << (p & 31);
    }
}

CaptureText capture_json(uint32_t words, const uint32_t* pages, const uint32_t* dispatch, const uint32_t* executed,
                         const uint8_t* ram_copy)
{
    CaptureText out;
    append(out, "[\n");
    bool first_object = true;
    // The clamp keeps the three bands in order; a floor at or below 0x10000 makes the middle band
    // empty.
    const uint32_t floor_page = std::clamp<uint32_t>(g_overlay_region_floor, 0x10000u, kPsxRamSize) >> 12;
    const uint32_t bands[][2] = {{0, 0x10000u >> 12}, {0x10000u >> 12, floor_page}, {floor_page, kPsxRamSize >> 12}};
    const uint32_t total = std::min<uint32_t>(words * 32, kPsxRamSize >> 12);
    for (const auto& band : bands) {
        uint32_t p = band[0];
        while (p < band[1] && p < total) {
            if (!bit_set(pages, p)) {
                ++p;
                continue;
            }
            // A run of set pages becomes one window but is cut at a band edge: pages 0x0F and 0x10
            // give two windows, because 0x10000 is an edge.
            uint32_t q = p;
            while (q < band[1] && q < total && bit_set(pages, q)) ++q;
            write_json_window(out, p, q, &first_object, dispatch, executed, ram_copy);
            p = q;
        }
    }
    // With no windows the text is still a valid, empty JSON array. The caller owns out.data and
    // must free it.
    append(out, "\n]\n");
    return out;
}

uint64_t capture_content_hash(const void* data, size_t size)
{
    uint64_t h = kFnvBasis;
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        // XOR before multiply is the FNV-1a order. The hash names the stored files, so changing
        // the order or the constants would give known content new names.
        h ^= p[i];
        h *= kFnvPrime;
    }
    return h;
}

uint64_t write_and_commit_snapshot(uint32_t words, const uint32_t* pages, const uint32_t* dispatch,
                                   const uint32_t* executed, const uint8_t* ram_copy, const char* reason,
                                   uint64_t sequence)
{
    if (!s_capture_path[0]) return 0;
    CaptureText json = capture_json(words, pages, dispatch, executed, ram_copy);
    // Zero is this function's failure value, so a text that could not be built ends here before
    // any file is touched.
    const uint64_t hash = json.failed ? 0 : capture_content_hash(json.data, json.len);
    if (hash == 0) {
        std::free(json.data);
        return 0;
    }

    // The writer thread and the synchronous fallback can both get here; the lock keeps the name
    // search, the writes and the history step together.
    if (s_commit_mutex) ovl_mutex_lock(s_commit_mutex);
    char dir[kOvlPathBytes + 8];
    std::snprintf(dir, sizeof dir, "%s.d", s_capture_path);
    // The result is not checked because the directory usually exists already; a real failure shows
    // up in the write below.
    mkdir(dir, 0755);
    bool exists = false;
    char name[kOvlPathBytes + 64];
    immutable_name(dir, hash, json, name, sizeof name, &exists);
    bool immutable_ok = true;
    if (!exists && !write_atomic(name, json)) {
        std::fprintf(stderr, "corvalith: ERROR: additive capture history write failed: %s\n", name);
        immutable_ok = false;
    }
    // If snapshot 7 fails, 8 commits and 7 is then retried, 7 is below 8 and the capture file
    // keeps the newer text. Snapshot 7 is still stored under its hash.
    if (sequence >= s_latest_commit_seq) {
        if (write_atomic(s_capture_path, json)) {
            s_latest_commit_seq = sequence;
        } else {
            std::fprintf(stderr, "corvalith: ERROR: latest capture write failed: %s\n", s_capture_path);
        }
    }
    if (immutable_ok) history_step(json, hash, reason);
    if (s_commit_mutex) ovl_mutex_unlock(s_commit_mutex);
    std::free(json.data);
    // The result rests on the immutable copy alone; a failed capture file or addendum write is
    // printed but does not make the writer retry.
    return immutable_ok ? hash : 0;
}

// ---- entry points ----

extern "C" int preserve_writer_start(void)
{
    // Can be called repeatedly: the mutex and conditions are created once and outlive a reset, and
    // a thread is created only when none is registered.
    if (!s_preserve_mutex) s_preserve_mutex = ovl_mutex_create();
    if (!s_preserve_cond) s_preserve_cond = ovl_cond_create();
    if (!s_preserve_idle) s_preserve_idle = ovl_cond_create();
    if (!s_preserve_mutex || !s_preserve_cond || !s_preserve_idle) return 0;
    ovl_mutex_lock(s_preserve_mutex);
    if (!s_preserve_thread) {
        s_preserve_stop = 0;
        s_preserve_thread = ovl_thread_create(kWriterName, preserve_write_thread_main, nullptr, true);
    }
    const int running = s_preserve_thread != nullptr;
    ovl_mutex_unlock(s_preserve_mutex);
    return running;
}

extern "C" int overlay_capture_set_store(const char* path)
{
    // A path that is too long is refused, since cutting it would name a different file.
    if (!path || std::strlen(path) >= sizeof s_capture_path) return 0;
    std::snprintf(s_capture_path, sizeof s_capture_path, "%s", path);
    if (!s_commit_mutex) s_commit_mutex = ovl_mutex_create();
    // The result can be ignored: overlay_capture_before_dma tries the start again and writes
    // synchronously if it fails.
    preserve_writer_start();
    s_enabled = 1;
    return 1;
}

extern "C" void overlay_capture_configure_history(int enabled, const char* persist_dir, const char* game_id)
{
    s_history_enabled = enabled ? 1 : 0;
    s_history_sequence = 0;
    s_history_last_sig = 0;
    s_history_written = 0;
    if (!game_id || !*game_id) game_id = "UNKNOWN";
    size_t n = 0;
    // The id becomes part of a file name, so anything but letters, digits and hyphens turns into
    // an underscore: "AB/1.2" becomes "AB_1_2".
    for (; game_id[n] && n < sizeof s_history_game_id - 1; ++n) {
        const auto ch = static_cast<unsigned char>(game_id[n]);
        s_history_game_id[n] = (std::isalnum(ch) || ch == '-') ? static_cast<char>(ch) : '_';
    }
    s_history_game_id[n] = 0;
    std::snprintf(s_history_persist_dir, sizeof s_history_persist_dir, "%s", persist_dir ? persist_dir : "");
    // The addendum sits beside the capture file: "/data/x.json" leads to
    // "/data/overlay_captures.addendum.jsonl". A bare file name means the current directory.
    const char* slash = std::strrchr(s_capture_path, '/');
    if (slash) {
        std::snprintf(s_history_addendum, sizeof s_history_addendum, "%.*s/%s", int(slash - s_capture_path),
                      s_capture_path, kAddendumName);
    } else {
        std::snprintf(s_history_addendum, sizeof s_history_addendum, "./%s", kAddendumName);
    }
    char stamp[32];
    const time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    // The UTC time to the second plus the process id keeps the file names of separate runs apart.
    std::snprintf(s_history_session, sizeof s_history_session, "%s-p%d", stamp, int(getpid()));
    if (s_history_enabled) {
        std::printf("corvalith: durable overlay capture history enabled (%s%s%s)\n", s_history_addendum,
                    s_history_persist_dir[0] ? "; immutable dir=" : "", s_history_persist_dir);
    }
}

extern "C" void overlay_capture_on_dma(uint32_t /*destination*/, uint32_t length, const uint8_t* /*source*/)
{
    if (length == 0 || !s_enabled) return;
    // Stays armed until overlay_capture_reset.
    if (!s_armed && s_game_started) s_armed = 1;
}

extern "C" void overlay_capture_before_dma(uint32_t address, uint32_t length)
{
    if (length == 0 || !s_enabled || !s_armed || s_stopped.load()) return;
    // Drops the segment bits, so 0x80012345 becomes offset 0x12345 in the 2 MiB of RAM.
    const uint32_t start = address & 0x1FFFFFu;
    uint32_t last = start + length - 1;
    // A sum that wraps round or passes the end of RAM is cut to the last byte.
    if (last < start || last > 0x1FFFFFu) last = 0x1FFFFFu;
    // Widened to whole pages: offset 0x12345 with length 0x1000 ends at 0x13344, giving first
    // 0x12000 and end 0x14000.
    const uint32_t first = start & ~(kPage - 1);
    const uint32_t end = (last & ~(kPage - 1)) + kPage;
    bool executed = false;
    // One bitmap word covers 32 instructions, or 128 bytes, hence the shift by 7.
    for (uint32_t w = first >> 7; w < end >> 7 && !executed; ++w) executed = g_dirty_ram_exec_pc_bitmap[w] != 0;
    if (!executed) return;

    CaptureSnapshot* snap = preserve_writer_start() ? capture_snapshot_create(first, end) : nullptr;
    if (snap) {
        ovl_mutex_lock(s_preserve_mutex);
        enqueue_locked(snap);
        ovl_cond_broadcast(s_preserve_cond);
        ovl_mutex_unlock(s_preserve_mutex);
    } else {
        // Without a writer thread or memory for a snapshot, the text is built from live RAM and
        // marks. That works because the transfer has not yet overwritten them, but the caller
        // waits for the file writes.
        uint32_t pages[kCapturePageWords];
        capture_executed_pages(pages, kCapturePageWords, g_dirty_ram_exec_pc_bitmap, first, end, 1);
        const uint64_t seq = s_snapshot_seq.fetch_add(1) + 1;
        if (!write_and_commit_snapshot(kCapturePageWords, pages, g_dirty_ram_dispatch_pc_bitmap,
                                       g_dirty_ram_exec_pc_bitmap, ram, "preserve-sync-fallback", seq)) {
            std::fprintf(stderr, "corvalith: ERROR: could not preserve outgoing overlay evidence; discarding stale "
                                 "epoch\n");
        }
    }
    // The incoming overlay starts with clean marks.
    for (uint32_t page = first >> 12; page < end >> 12; ++page) {
        // This must follow the capture, which reads these marks. Margin pages lie outside the
        // range and keep theirs, because their code stays in RAM.
        std::memset(&g_dirty_ram_exec_pc_bitmap[page * 32], 0, 32 * sizeof(uint32_t));
        std::memset(&g_dirty_ram_dispatch_pc_bitmap[page * 32], 0, 32 * sizeof(uint32_t));
        g_dirty_ram_exec_page_bitmap[page >> 5] &= ~(1u << (page & 31));
    }
    ++g_dirty_ram_exec_marks_cleared;
}

extern "C" void overlay_capture_drain(void)
{
    if (!s_preserve_mutex) return;
    // Waits until the queue is empty and the writer holds nothing. A failing snapshot returns to
    // the queue, so the wait lasts until it is written or discarded. Without a thread there is
    // nothing to wait for.
    ovl_mutex_lock(s_preserve_mutex);
    while ((s_preserve_head || s_preserve_busy) && s_preserve_thread) ovl_cond_wait(s_preserve_idle, s_preserve_mutex);
    ovl_mutex_unlock(s_preserve_mutex);
}

extern "C" void overlay_capture_reset(void)
{
    if (s_preserve_mutex) {
        ovl_mutex_lock(s_preserve_mutex);
        s_preserve_stop = 1;
        ovl_cond_broadcast(s_preserve_cond);
        OvlThread* t = s_preserve_thread;
        ovl_mutex_unlock(s_preserve_mutex);
        // Joined without the lock, because the writer needs s_preserve_mutex to finish the queue
        // and leave. This can take as long as the remaining writes and retry pauses.
        ovl_thread_join(t);
        ovl_mutex_lock(s_preserve_mutex);
        // Cleared so that the next preserve_writer_start creates a new thread.
        s_preserve_thread = nullptr;
        free_queue_locked();
        s_preserve_stop = 0;
        s_preserve_busy = 0;
        ovl_mutex_unlock(s_preserve_mutex);
    }
    s_enabled = 0;
    s_armed = 0;
    s_capture_path[0] = 0;
    // Has to restart together with s_snapshot_seq; otherwise new snapshots would count as older
    // than the last commit and not reach the capture file.
    s_latest_commit_seq = 0;
    s_history_enabled = 0;
    s_history_persist_dir[0] = 0;
    s_history_sequence = 0;
    s_history_last_sig = 0;
    s_history_written = 0;
    s_queue_high_water = 0;
    s_queue_dropped = 0;
    s_consecutive_failures = 0;
    s_stopped.store(0);
    s_snapshot_seq.store(0);
    g_capture_services = OverlayCaptureServices{ovl_sleep_ms};
}

int overlay_capture_armed(void)
{
    return s_armed;
}

int overlay_capture_stopped(void)
{
    // Stays set until overlay_capture_reset, even if the store becomes writable again.
    return s_stopped.load();
}

uint32_t overlay_capture_queue_depth(void)
{
    if (!s_preserve_mutex) return 0;
    ovl_mutex_lock(s_preserve_mutex);
    // Does not count the snapshot the writer is holding at the moment.
    const uint32_t n = s_queue_len;
    ovl_mutex_unlock(s_preserve_mutex);
    return n;
}

uint32_t overlay_capture_queue_high_water(void)
{
    if (!s_preserve_mutex) return 0;
    ovl_mutex_lock(s_preserve_mutex);
    const uint32_t n = s_queue_high_water;
    ovl_mutex_unlock(s_preserve_mutex);
    return n;
}

uint64_t overlay_capture_dropped(void)
{
    if (!s_preserve_mutex) return 0;
    ovl_mutex_lock(s_preserve_mutex);
    // Counts snapshots pushed out of a full queue, not those discarded after failed writes.
    const uint64_t n = s_queue_dropped;
    ovl_mutex_unlock(s_preserve_mutex);
    return n;
}
