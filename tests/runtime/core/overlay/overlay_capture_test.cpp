// Overlay capture: what a CD-ROM DMA over executed code leaves in the
// capture store (the window text byte for byte, the Base64 of the RAM, the
// margin pages), the content-addressed immutable copies and the addendum,
// the order of commits, and an unwritable store that must not grow memory.
#include "tests/runtime/core/overlay/overlay_fixture.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <sys/stat.h>

#include "runtime/core/interp/dirty_ram.h"
#include "tests/config/config_test_support.h"

namespace overlay_test {
namespace {

// Checks the overlay capture path by marking words of guest RAM as executed and then announcing a
// DMA over them or committing a snapshot directly. The DMA route goes through arm(),
// overlay_capture_before_dma and a queue, so those tests drain before they read the store;
// write_and_commit_snapshot gives its result on return and takes its sequence number from the
// test. The results are read back from disk: the store file, the hash-named copies in the folder
// beside it, and the addendum lines. The last test parks the writer in a replaced sleep hook, so
// that the queue fills in a known order.
constexpr uint32_t kPage = 0xA0000u; // an overlay page above the region floor

// Sets both levels of marks, one bit per 4-byte word and one bit per 4 KiB page. phys is a
// physical address, without the KSEG0 bits.
void mark_executed(uint32_t phys)
{
    // A bitmap word covers 32 instructions, or 128 bytes: 0xA0010 is bit 4 of word 0x1400.
    g_dirty_ram_exec_pc_bitmap[phys >> 7] |= 1u << ((phys >> 2) & 31);
    // Here a bitmap word covers 32 pages, or 128 KiB: page 0xA0000 is bit 0 of word 5.
    g_dirty_ram_exec_page_bitmap[phys >> 17] |= 1u << ((phys >> 12) & 31);
}

// Leaves the executed bitmaps alone, so a test that wants an executed entry point calls
// mark_executed for the same address too.
void mark_dispatched(uint32_t phys)
{
    g_dirty_ram_dispatch_pc_bitmap[phys >> 7] |= 1u << ((phys >> 2) & 31);
}

// Collects six bits per character and emits a byte whenever eight are ready. Decoding ends at the
// first character outside the alphabet, and leftover bits are dropped.
std::vector<uint8_t> base64_decode(const std::string& text)
{
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char ch : text) {
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // strchr also matches the terminating zero, so without this test a NUL character would
        // decode as value 64.
        const char* p = ch ? std::strchr(alphabet, ch) : nullptr;
        if (!p) break; // padding
        acc = (acc << 6) | uint32_t(p - alphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Older bits stay in acc above the new byte; the cast cuts them off, and those shifted
            // out of the unsigned accumulator do no harm.
            out.push_back(uint8_t(acc >> bits));
        }
    }
    return out;
}

// Gives the text between the first open marker at or after from and the next close marker. A
// missing open marker gives an empty string; a missing close marker gives the rest of the text,
// because substr clamps the count.
std::string between(const std::string& text, const std::string& open, const std::string& close, size_t from = 0)
{
    const size_t a = text.find(open, from);
    if (a == std::string::npos) return "";
    const size_t b = text.find(close, a + open.size());
    return text.substr(a + open.size(), b - a - open.size());
}

class OverlayCapture : public OverlayTest {
protected:
    void SetUp() override
    {
        OverlayTest::SetUp();
        store_ = root_ / "captures" / "overlay_captures.json";
        fs::create_directories(store_.parent_path());
    }

    // The game has started (its entry reached) and a first CD-ROM DMA armed capture.
    void arm()
    {
        fntrace_set_game_entry(0x80010000u);
        fntrace_maybe_mark_game_started(&g_mini_cpu, 0x80010000u);
        // One byte at 0x1000 is enough to arm capture and stays well away from the pages under
        // test.
        const uint8_t byte = 0;
        overlay_capture_on_dma(0x1000, 1, &byte);
        // A failed ASSERT only returns from arm(); the calling test carries on.
        ASSERT_EQ(overlay_capture_armed(), 1);
    }

    std::vector<fs::path> immutable_files() const
    {
        std::vector<fs::path> out;
        std::error_code ec;
        // With the error code a folder that does not exist yields an empty list instead of an
        // exception, so this can be called before anything was captured.
        for (const auto& e : fs::directory_iterator(store_.string() + ".d", ec)) out.push_back(e.path());
        // Directory order is unspecified; sorting makes the result repeatable.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Counts newlines, so a record without its line end would not be counted.
    int addendum_lines() const
    {
        const std::string text = read_file(store_.parent_path() / "overlay_captures.addendum.jsonl");
        return int(std::count(text.begin(), text.end(), '\n'));
    }

    fs::path store_;
};

TEST_F(OverlayCapture, a_dma_over_an_executed_page_writes_it_and_its_executed_neighbours)
{
    ASSERT_EQ(overlay_capture_set_store(store_.c_str()), 1);
    arm();
    // The pattern repeats only after 256 bytes and neighbouring bytes differ, so a window shifted
    // by a few bytes would not compare equal.
    for (uint32_t i = 0; i < 0x4000; ++i) ram[kPage - 0x1000 + i] = uint8_t(i * 7 + 3);
    mark_executed(kPage - 0x1000 + 0xFFC); // the page before: in the margin
    mark_executed(kPage + 0x10);
    mark_executed(kPage + 0x14);
    mark_dispatched(kPage + 0x10);
    mark_executed(kPage + 0x1000);         // the page after: in the margin
    mark_executed(kPage + 0x2010);         // two pages on: outside it
    // The window runs from the page before to the page after, plus one word: 0x9F000 up to 0xA2004
    // is 0x3004, or 12292 bytes, the size in the golden text.
    const std::vector<uint8_t> expected_bytes(ram + kPage - 0x1000, ram + kPage + 0x2000 + 4);

    // The range 0xA0100 to 0xA0300 misses the executed words at 0xA0010 and 0xA0014, but shares
    // their page: capture and clearing work by whole pages. The address is given in KSEG0 form,
    // the marks are physical.
    overlay_capture_before_dma(0x800A0100u, 0x200);
    // Checked before the drain: the marks must be gone when the call returns, not when the writer
    // gets to the snapshot.
    EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[(kPage + 0x10) >> 7], 0u) << "the incoming code starts with clean marks";
    EXPECT_EQ(g_dirty_ram_dispatch_pc_bitmap[(kPage + 0x10) >> 7], 0u);
    EXPECT_NE(g_dirty_ram_exec_pc_bitmap[(kPage + 0x1000) >> 7], 0u) << "only the overwritten page is cleared";
    overlay_capture_drain();

    const std::string text = read_file(store_);
    // The Base64 is checked by decoding it and then pasted into the golden text, which therefore
    // tests the layout around it.
    const std::string b64 = between(text, "\"bytes_b64\": \"", "\"");
    EXPECT_EQ(base64_decode(b64), expected_bytes);
    std::string golden = "[\n"
                         "  {\n"
                         "    \"schema\": \"corvalith overlay capture v2\",\n"
                         "    \"load_addr\": \"0x8009F000\",\n"
                         "    \"size\": 12292,\n"
                         "    \"bytes_b64\": \"" + b64 + "\",\n"
                         "    \"executed_pcs\": [\"0x8009FFFC\", \"0x800A0010\", \"0x800A0014\", \"0x800A1000\"],\n"
                         "    \"dispatch_entry_pcs\": [\"0x800A0010\"],\n"
                         "    \"function_entry_pcs\": [],\n"
                         "    \"seeds\": [\"0x800A0010\"]\n"
                         "  }\n"
                         "]\n";
    EXPECT_EQ(text, golden);
    const std::vector<fs::path> copies = immutable_files();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies[0]), text);
    char name[32];
    // The name is the hash of the complete file text, not of the RAM bytes, as 16 upper-case hex
    // digits.
    std::snprintf(name, sizeof name, "%016llX.json",
                  static_cast<unsigned long long>(capture_content_hash(text.data(), text.size())));
    EXPECT_EQ(copies[0].filename(), name);
}

TEST_F(OverlayCapture, nothing_is_captured_before_arming_or_over_unexecuted_pages)
{
    ASSERT_EQ(overlay_capture_set_store(store_.c_str()), 1);
    mark_executed(kPage + 0x10);
    // Not armed: the game has not started.
    const uint8_t byte = 0;
    overlay_capture_on_dma(0x1000, 1, &byte);
    EXPECT_EQ(overlay_capture_armed(), 0);
    overlay_capture_before_dma(kPage, 0x100);
    EXPECT_NE(g_dirty_ram_exec_pc_bitmap[(kPage + 0x10) >> 7], 0u);

    arm();
    // Page 0xA3000 is three pages past the executed word, so that word is not in a neighbouring
    // page either.
    overlay_capture_before_dma(kPage + 0x3000, 0x100); // a page without executed words
    overlay_capture_drain();
    EXPECT_FALSE(fs::exists(store_));
    EXPECT_TRUE(immutable_files().empty());
    EXPECT_NE(g_dirty_ram_exec_pc_bitmap[(kPage + 0x10) >> 7], 0u) << "the marks stay";
}

TEST_F(OverlayCapture, equal_content_is_kept_once_and_a_hash_taken_by_other_bytes_gets_a_counter)
{
    ASSERT_EQ(overlay_capture_set_store(store_.c_str()), 1);
    // No history folder is given, so the copies stay in the folder beside the store.
    overlay_capture_configure_history(1, nullptr, "Foo Bar/2");
    uint32_t pages[kCapturePageWords] = {};
    // Selects a single page, so the window is 0x1000 + 4 = 4100 bytes, against 12292 with both
    // margins.
    pages[kPage >> 17] = 1u << ((kPage >> 12) & 31);
    mark_executed(kPage + 0x20);
    const uint64_t h1 = write_and_commit_snapshot(kCapturePageWords, pages, g_dirty_ram_dispatch_pc_bitmap,
                                                  g_dirty_ram_exec_pc_bitmap, ram, nullptr, 1);
    ASSERT_NE(h1, 0u);
    // Reason and sequence differ from the first call but the content does not: the same hash comes
    // back, with no second file and no second addendum line.
    EXPECT_EQ(write_and_commit_snapshot(kCapturePageWords, pages, g_dirty_ram_dispatch_pc_bitmap,
                                        g_dirty_ram_exec_pc_bitmap, ram, "preserve-outgoing", 2),
              h1);
    EXPECT_EQ(immutable_files().size(), 1u);
    ASSERT_EQ(addendum_lines(), 1);
    const std::string line = read_file(store_.parent_path() / "overlay_captures.addendum.jsonl");
    // rfind with position 0 is a prefix test. The space and the slash of the game name have become
    // underscores.
    EXPECT_EQ(line.rfind("{\"schema\":\"corvalith overlay capture addendum v1\",\"game\":\"Foo_Bar_2\",\"session\":\"", 0),
              0u)
        << line;
    char fnv[128];
    // A null reason is recorded as "snapshot".
    std::snprintf(fnv, sizeof fnv, "\"sequence\":1,\"reason\":\"snapshot\",\"fnv64\":\"%016llX\",\"captures\":[{",
                  static_cast<unsigned long long>(h1));
    EXPECT_NE(line.find(fnv), std::string::npos) << line;
    EXPECT_EQ(line.find("\", \""), std::string::npos) << "the captures are copied without layout spaces";
    EXPECT_EQ(line.find("\"size\":12292,"), std::string::npos);
    EXPECT_NE(line.find("\"size\":4100,"), std::string::npos) << line.substr(0, 400);

    // The hash's file now holds other bytes: the same content goes under -1.
    const fs::path taken = immutable_files()[0];
    write_file(taken, "other bytes");
    EXPECT_EQ(write_and_commit_snapshot(kCapturePageWords, pages, g_dirty_ram_dispatch_pc_bitmap,
                                        g_dirty_ram_exec_pc_bitmap, ram, nullptr, 3),
              h1);
    char name[40];
    std::snprintf(name, sizeof name, "%016llX-1.json", static_cast<unsigned long long>(h1));
    EXPECT_TRUE(fs::exists(taken.parent_path() / name));
    EXPECT_EQ(read_file(taken), "other bytes");

    // So does a FIFO, which once blocked the writer for ever while it held
    // the commit mutex.
    const fs::path counter = taken.parent_path() / name;
    const std::string content = read_file(counter);
    // Both names are freed, so the -1 file can only reappear if the next commit writes it.
    fs::remove(counter);
    fs::remove(taken);
    // Opening a FIFO without a peer blocks, hence the time limit around the commit below.
    ASSERT_EQ(mkfifo(taken.c_str(), 0600), 0);
    EXPECT_TRUE(config_test::finishes_within(5, [&] {
        return write_and_commit_snapshot(kCapturePageWords, pages, g_dirty_ram_dispatch_pc_bitmap,
                                         g_dirty_ram_exec_pc_bitmap, ram, nullptr, 4) == h1;
    }));
    EXPECT_EQ(read_file(counter), content);
}

TEST_F(OverlayCapture, an_older_snapshot_never_replaces_a_newer_one)
{
    ASSERT_EQ(overlay_capture_set_store(store_.c_str()), 1);
    uint32_t pages[kCapturePageWords] = {};
    pages[kPage >> 17] = 1u << ((kPage >> 12) & 31);
    mark_executed(kPage + 0x20);
    ram[kPage] = 1;
    ASSERT_NE(write_and_commit_snapshot(kCapturePageWords, pages, g_dirty_ram_dispatch_pc_bitmap,
                                        g_dirty_ram_exec_pc_bitmap, ram, nullptr, 5),
              0u);
    const std::string newest = read_file(store_);
    // One changed byte gives the second snapshot its own hash, while its sequence, 3, is below the
    // 5 already committed.
    ram[kPage] = 2;
    ASSERT_NE(write_and_commit_snapshot(kCapturePageWords, pages, g_dirty_ram_dispatch_pc_bitmap,
                                        g_dirty_ram_exec_pc_bitmap, ram, nullptr, 3),
              0u);
    EXPECT_EQ(read_file(store_), newest);
    EXPECT_EQ(immutable_files().size(), 2u) << "the older content is still kept by its hash";
}

TEST_F(OverlayCapture, history_copies_are_named_by_game_session_and_sequence)
{
    const fs::path persist = root_ / "history";
    fs::create_directories(persist);
    ASSERT_EQ(overlay_capture_set_store(store_.c_str()), 1);
    testing::internal::CaptureStdout();
    overlay_capture_configure_history(1, persist.c_str(), "Foo Bar/2");
    const std::string note = testing::internal::GetCapturedStdout();
    EXPECT_EQ(note, "corvalith: durable overlay capture history enabled (" + store_.parent_path().string() +
                        "/overlay_captures.addendum.jsonl; immutable dir=" + persist.string() + ")\n");
    uint32_t pages[kCapturePageWords] = {};
    pages[kPage >> 17] = 1u << ((kPage >> 12) & 31);
    mark_executed(kPage + 0x20);
    const uint64_t h = write_and_commit_snapshot(kCapturePageWords, pages, g_dirty_ram_dispatch_pc_bitmap,
                                                 g_dirty_ram_exec_pc_bitmap, ram, "preserve-outgoing", 1);
    ASSERT_NE(h, 0u);
    std::vector<fs::path> copies;
    for (const auto& e : fs::directory_iterator(persist)) copies.push_back(e.path());
    ASSERT_EQ(copies.size(), 1u);
    const std::string name = copies[0].filename().string();
    char tail[32];
    // The sequence is padded to four digits. The session part is not predictable here, so only the
    // start and the tail of the name are compared.
    std::snprintf(tail, sizeof tail, "_0001_%016llX.json", static_cast<unsigned long long>(h));
    EXPECT_EQ(name.rfind("Foo_Bar_2_", 0), 0u) << name;
    EXPECT_NE(name.find(tail), std::string::npos) << name;
    const std::string line = read_file(store_.parent_path() / "overlay_captures.addendum.jsonl");
    EXPECT_NE(line.find("\"schema\":\"corvalith overlay capture addendum v2\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"snapshot\":\"" + copies[0].string() + "\"}\n"), std::string::npos) << line;
}

// A writer whose waits a test releases: the first failed commit blocks until
// the test has queued more snapshots; later waits return at once.
struct WaitGate {
    // Guards open and waits; cv carries signals both ways, from writer to test and back.
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int waits = 0;
};
// The hook receives only a duration, so it finds the gate here. The gate is a local of the test,
// and the hook does not check for null.
WaitGate* s_gate = nullptr;

void gated_sleep(uint32_t)
{
    std::unique_lock<std::mutex> lock(s_gate->m);
    ++s_gate->waits;
    // Wakes the test, which can look at waits only once the wait below releases the mutex.
    s_gate->cv.notify_all();
    s_gate->cv.wait(lock, [] { return s_gate->open; });
}

TEST_F(OverlayCapture, an_unwritable_store_keeps_memory_bounded_and_stops_capture)
{
    // The store's folder is a regular file: nothing can be written under it,
    // whoever runs the test.
    write_file(root_ / "blocked", "not a folder");
    const fs::path store = root_ / "blocked" / "overlay_captures.json";
    WaitGate gate;
    s_gate = &gate;
    // Installed before the first snapshot is queued, so that the first retry already meets the
    // gate.
    g_capture_services.sleep_ms = gated_sleep;
    ASSERT_EQ(overlay_capture_set_store(store.c_str()), 1);
    arm();

    testing::internal::CaptureStderr();
    mark_executed(kPage + 0x10);
    overlay_capture_before_dma(kPage, 4);
    {
        // The first snapshot failed and waits to be retried.
        std::unique_lock<std::mutex> lock(gate.m);
        // The count cannot pass 1 while the gate is closed, because the writer is parked inside
        // its first wait.
        gate.cv.wait(lock, [&] { return gate.waits == 1; });
    }
    for (int i = 0; i < 20; ++i) {
        // Each DMA clears the page's marks, so the word must be marked again or nothing would be
        // queued.
        mark_executed(kPage + 0x10);
        overlay_capture_before_dma(kPage, 4);
        EXPECT_LE(overlay_capture_queue_depth(), uint32_t(kCaptureQueueMax));
    }
    EXPECT_EQ(overlay_capture_queue_high_water(), uint32_t(kCaptureQueueMax));
    // One parked snapshot plus 20 more makes 21, none committed. The parked one counts towards the
    // limit: the 17 drops in the message below mean that 4 were held.
    EXPECT_EQ(overlay_capture_dropped(), 21u - kCaptureQueueMax) << "the oldest snapshots were dropped";
    {
        std::lock_guard<std::mutex> lock(gate.m);
        gate.open = true;
    }
    // The gate has to open before the drain, since the writer makes no progress while parked.
    gate.cv.notify_all();
    overlay_capture_drain();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(overlay_capture_stopped(), 1);
    EXPECT_EQ(overlay_capture_queue_depth(), 0u) << "nothing is kept for a store that takes no writes";
    EXPECT_NE(err.find("corvalith: overlay capture queue full: dropped the oldest snapshot (17 dropped)"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("corvalith: ERROR: overlay capture stopped after 8 failed snapshot writes to " + store.string()),
              std::string::npos)
        << err;

    // Capture stays off: a further overwrite of executed code queues nothing.
    mark_executed(kPage + 0x10);
    overlay_capture_before_dma(kPage, 4);
    EXPECT_EQ(overlay_capture_queue_depth(), 0u);
    EXPECT_EQ(overlay_capture_queue_high_water(), uint32_t(kCaptureQueueMax));
    // Reset comes before the pointer is cleared and the gate goes out of scope, as gated_sleep
    // uses both.
    overlay_capture_reset();
    s_gate = nullptr;
}

} // namespace
} // namespace overlay_test
