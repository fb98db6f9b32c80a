// The memory-card images and their files: the two card slots the game host
// fills, the whole-file rewrite after each stored sector (through a file
// layer whose default writes a temporary file and renames it into place, so a
// failed write keeps the previous card), the retry of a card whose file could
// not take a save (at the next card access and at exit, with a note to the
// user while it fails), the sector read the protocol and the netplay session
// use, the session cards a netplay guest imports, a loader for raw card
// files (one file in one slot at a time), and the card summary the launcher
// shows. Left out: creating blank
// cards (the launcher's formatter) and card formats with headers.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "config/atomic_file.h"
#include "runtime/devices/sio_internal.h"

namespace {

constexpr uint32_t kDirSectorFirst = 1; // directory frames 1-15 describe the blocks
constexpr uint8_t kDirInUseMask = 0xF0;
constexpr uint8_t kDirInUse = 0x50;

// The user's own card, kept while a netplay session's card is in its slot.
struct SessionBackup {
    int active;
    int32_t loaded;
    int32_t dirty;
    uint8_t data[kMemcardBytes];
};
SessionBackup s_session[2]; // host-only: never part of a state

// Host-only: the cards whose file refused the last write (the log says when
// that starts and ends), and the exit's retry, registered once per process.
uint8_t s_unwritable[2];
bool s_exit_retry_registered = false;

int atomic_replace(const char* path, const uint8_t* bytes, size_t n)
{
    try {
        return CorvalithV4::write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(bytes), n)) ? 1 : 0;
    } catch (...) {
        return 0; // out of memory while building the temporary name
    }
}

} // namespace

// The program's on-screen note, from the state area; weak so that programs
// without it (tools, the device tests) still link, and they get the log.
extern "C" void host_osd_push(const char* text, int ms) __attribute__((weak));

namespace {

void note_user(const char* text)
{
    if (host_osd_push) {
        host_osd_push(text, 0); // 0: the note's usual time on screen
    } else {
        std::fprintf(stderr, "corvalith: %s\n", text);
    }
}

// The slot's path, when it is terminated inside its buffer and not empty.
const char* slot_path(const MemcardSlot& card)
{
    const size_t len = strnlen(card.path, sizeof card.path);
    return len > 0 && len < sizeof card.path ? card.path : nullptr;
}

// The one size rule for card files: a raw image, nothing before or after it.
// The loader takes only such files, and the launcher's summary calls nothing
// else formatted, so a card shown as usable is one the game can use.
bool is_card_file_size(off_t size)
{
    return size == static_cast<off_t>(kMemcardBytes);
}

// Opens a regular file for reading (a FIFO or device must not block the
// caller); -1 when it cannot, errno ENOENT only when nothing is there.
int open_regular(const char* path, struct stat* st)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Reads up to n bytes; the count read.
size_t read_up_to(int fd, uint8_t* buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

} // namespace

extern "C" {

// The game host's card slots. Not part of the port's state section: the images
// are the user's saves, and a netplay session exchanges them on its own.
MemcardSlot cards[2];
uint8_t g_memcard_inserted[2];
uint32_t g_memcard_generation[2];

const MemcardFileLayer kMemcardAtomicFiles = {atomic_replace, note_user};
MemcardFileLayer g_memcard_files = {atomic_replace, note_user};

} // extern "C"

// The user's own card back in its slot after a session card, as it was.
static void take_back_own_card(uint32_t port)
{
    SessionBackup& own = s_session[port];
    MemcardSlot& card = cards[port];
    own.active = 0;
    std::memcpy(card.data, own.data, kMemcardBytes);
    card.loaded = own.loaded;
    card.dirty = own.dirty;
}

// The image to its file: 1 when written (dirty cleared), 0 when the file
// refused it, -1 when there is no file to write.
static int write_card(uint32_t port)
{
    MemcardSlot& card = cards[port];
    if (s_session[port].active) {
        card.dirty = 0; // a session card lives in memory only
        return 1;
    }
    const char* path = slot_path(card);
    if (!path || !g_memcard_files.replace_file) return -1;
    if (!g_memcard_files.replace_file(path, card.data, kMemcardBytes)) return 0;
    card.dirty = 0;
    if (s_unwritable[port]) std::fprintf(stderr, "corvalith: memory card %u written to %s\n", port + 1, path);
    s_unwritable[port] = 0;
    return 1;
}

// A card still dirty at exit gets its last write (the user's own card when a
// session card is in its slot); one that fails is logged as lost, as there is
// no screen left to tell.
static void retry_at_exit(void)
{
    for (uint32_t port = 0; port < 2; ++port) {
        if (s_session[port].active) take_back_own_card(port);
        if (!cards[port].dirty || write_card(port) != 0) continue;
        std::fprintf(stderr, "corvalith: memory card %u could not be written to %s; its last saves are lost\n",
                     port + 1, cards[port].path);
    }
}

// The slot's image is about to be replaced: the user's own card comes back
// from under a session card, and saves its file has not taken yet are
// written now, as they would be at exit; the user is told when they cannot.
static void flush_before_replacing(uint32_t port)
{
    if (s_session[port].active) take_back_own_card(port);
    if (!cards[port].dirty || write_card(port) != 0) return;
    char text[64];
    std::snprintf(text, sizeof text, kMemcardNoteLost, port + 1);
    if (g_memcard_files.note) g_memcard_files.note(text);
    std::fprintf(stderr, "corvalith: memory card %u could not be written to %s; its last saves are lost\n", port + 1,
                 cards[port].path);
}

extern "C" void memcard_rewrite_file(uint32_t port)
{
    if (port > 1 || write_card(port) != 0) return;
    char text[64];
    std::snprintf(text, sizeof text, kMemcardNoteUnwritable, port + 1);
    if (g_memcard_files.note) g_memcard_files.note(text);
    if (!s_unwritable[port]) {
        std::fprintf(stderr, "corvalith: memory card %u: cannot write %s; its saves are kept and retried\n", port + 1,
                     cards[port].path);
    }
    s_unwritable[port] = 1;
    if (!s_exit_retry_registered) {
        s_exit_retry_registered = true;
        std::atexit(retry_at_exit);
    }
}

extern "C" void memcard_retry_dirty(void)
{
    for (uint32_t port = 0; port < 2; ++port) {
        if (cards[port].dirty) memcard_rewrite_file(port);
    }
}

extern "C" int memcard_read_sector(uint32_t port, uint32_t sector, uint8_t* out)
{
    if (port > 1 || sector >= kMemcardSectors || !out || !cards[port].loaded) return -1;
    std::memcpy(out, cards[port].data + kMemcardSectorBytes * sector, kMemcardSectorBytes);
    return 0;
}

extern "C" int memcard_import_raw(uint32_t port, const uint8_t* image)
{
    if (port > 1 || !image || !slot_path(cards[port])) return -1;
    MemcardSlot& card = cards[port];
    SessionBackup& own = s_session[port];
    if (!own.active) {
        own.active = 1;
        own.loaded = card.loaded;
        own.dirty = card.dirty;
        std::memcpy(own.data, card.data, kMemcardBytes);
    }
    std::memcpy(card.data, image, kMemcardBytes);
    card.loaded = 1;
    card.dirty = 1;
    memcard_rewrite_file(port);
    return 0;
}

extern "C" void memcard_import_end_session(void)
{
    for (uint32_t port = 0; port < 2; ++port) {
        if (!s_session[port].active) continue;
        take_back_own_card(port);
        if (cards[port].dirty) memcard_rewrite_file(port);
    }
}

// The slot without a card, its saves already written (flush_before_replacing).
static void empty_slot(uint32_t port)
{
    MemcardSlot& card = cards[port];
    ++g_memcard_generation[port];
    s_unwritable[port] = 0;
    card.loaded = 0;
    card.dirty = 0;
    card.path[0] = '\0';
    std::memset(card.data, 0, kMemcardBytes);
}

// A file that is there but holds no card: the game finds the slot empty,
// and the user is told why. -1.
static int refuse_file(uint32_t port)
{
    char text[80];
    std::snprintf(text, sizeof text, kMemcardNoteNotACard, port + 1);
    if (g_memcard_files.note) g_memcard_files.note(text);
    return -1;
}

// Both paths name one file (also through a hard or symbolic link).
static bool same_file(const char* a, const char* b)
{
    struct stat sa, sb;
    return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

extern "C" int memcard_load_file(uint32_t port, const char* path)
{
    if (port > 1) return -1;
    MemcardSlot& card = cards[port];
    flush_before_replacing(port);
    empty_slot(port);
    if (!path || !*path) return -1;
    if (std::strlen(path) >= sizeof card.path) return refuse_file(port);
    // One file is one card: two images of it would each write it back whole
    // and undo the other's saves. The other slot gives it up, its saves in it.
    const uint32_t other = 1 - port;
    if (const char* other_path = slot_path(cards[other]); other_path && same_file(other_path, path)) {
        flush_before_replacing(other);
        empty_slot(other);
        char text[64];
        std::snprintf(text, sizeof text, kMemcardNoteMoved, other + 1);
        if (g_memcard_files.note) g_memcard_files.note(text);
    }
    struct stat st;
    const int fd = open_regular(path, &st);
    if (fd < 0) return errno == ENOENT ? -1 : refuse_file(port); // a missing file is no card
    const bool whole = is_card_file_size(st.st_size) && read_up_to(fd, card.data, kMemcardBytes) == kMemcardBytes;
    ::close(fd);
    if (!whole) {
        std::memset(card.data, 0, kMemcardBytes);
        return refuse_file(port);
    }
    std::memcpy(card.path, path, std::strlen(path) + 1);
    card.loaded = 1;
    g_memcard_inserted[port] = 1;
    return 0;
}

extern "C" int memcard_summary_path(const char* path, memcard_summary* out)
{
    if (!out) return -1;
    *out = memcard_summary{};
    out->total_blocks = kMemcardDirBlocks;
    if (!path || !*path) return 0;
    struct stat st;
    const int fd = open_regular(path, &st);
    if (fd < 0) return 0;
    out->exists = 1;
    if (uint8_t* buf = static_cast<uint8_t*>(std::malloc(kMemcardBytes))) {
        const size_t got = read_up_to(fd, buf, kMemcardBytes);
        out->bytes_read = got;
        if (is_card_file_size(st.st_size) && got == kMemcardBytes && buf[0] == 'M' && buf[1] == 'C') {
            out->formatted = 1;
            for (uint32_t k = 0; k < kMemcardDirBlocks; ++k) {
                if ((buf[kMemcardSectorBytes * (kDirSectorFirst + k)] & kDirInUseMask) != kDirInUse) continue;
                out->used[k] = 1;
                ++out->used_blocks;
            }
        }
        std::free(buf);
    }
    out->file_size = static_cast<uint64_t>(st.st_size);
    ::close(fd);
    return 0;
}

extern "C" void memcard_files_reset(void)
{
    for (uint32_t port = 0; port < 2; ++port) {
        if (s_session[port].active) take_back_own_card(port); // never the peer's card under the user's path
    }
    s_unwritable[0] = s_unwritable[1] = 0;
    g_memcard_inserted[0] = g_memcard_inserted[1] = 0;
}
