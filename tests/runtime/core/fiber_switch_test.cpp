// Host fibers: stack sizing, switching back and forth with locals kept, the
// no-op switches, destroying, and the abort when an entry function returns.
#include <gtest/gtest.h>

#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdlib>

#include "runtime/core/fibers.h"

namespace {

class FiberSwitch : public ::testing::Test {
protected:
    void SetUp() override
    {
        main_ = static_cast<PsxFiber*>(std::calloc(1, sizeof(PsxFiber)));
        s_current = main_;
    }
    void TearDown() override
    {
        s_current = nullptr;
        std::free(main_);
    }
    PsxFiber* main_ = nullptr;
};

TEST_F(FiberSwitch, requested_stacks_below_128_kib_are_raised_and_larger_ones_kept)
{
    auto entry = [](void*) {};
    const struct {
        size_t requested, got;
    } rows[] = {{0, 131072}, {65536, 131072}, {131071, 131072}, {131072, 131072}, {262144, 262144}};
    for (const auto& row : rows) {
        PsxFiber* f = psx_fiber_create(row.requested, entry, nullptr);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->stack_size, row.got);
        EXPECT_EQ(f->context.uc_stack.ss_size, row.got);
        EXPECT_EQ(f->context.uc_stack.ss_sp, f->stack);
        EXPECT_EQ(f->context.uc_link, nullptr);
        psx_fiber_destroy(f);
    }
    EXPECT_EQ(psx_fiber_create(65536, nullptr, nullptr), nullptr) << "no entry, no fiber";
    psx_fiber_destroy(nullptr);
}

struct PingPong {
    PsxFiber* main;
    PsxFiber* self;
    int trace[8];
    int n;
};

void ping_pong_entry(void* arg)
{
    auto* p = static_cast<PingPong*>(arg);
    volatile int local = 100; // lives on the fiber's own stack across switches
    for (int round = 0; round < 3; ++round) {
        p->trace[p->n++] = local + round;
        psx_fiber_switch(p->main);
    }
    for (;;) psx_fiber_switch(p->main); // a fiber never returns
}

TEST_F(FiberSwitch, switching_runs_the_fiber_until_it_switches_back_and_both_sides_keep_their_locals)
{
    PingPong p{};
    p.main = main_;
    p.self = psx_fiber_create(0, ping_pong_entry, &p);
    ASSERT_NE(p.self, nullptr);
    volatile int mine = 7;
    for (int round = 0; round < 3; ++round) {
        psx_fiber_switch(p.self);
        EXPECT_EQ(s_current, main_) << "back on the host thread";
        p.trace[p.n++] = mine + round;
    }
    const int expected[] = {100, 7, 101, 8, 102, 9};
    ASSERT_EQ(p.n, 6);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(p.trace[i], expected[i]) << i;
    psx_fiber_destroy(p.self);
}

TEST_F(FiberSwitch, switching_to_null_or_to_the_running_fiber_returns_at_once)
{
    psx_fiber_switch(nullptr);
    EXPECT_EQ(s_current, main_);
    psx_fiber_switch(main_);
    EXPECT_EQ(s_current, main_);
}

void returning_entry(void*) {}

TEST_F(FiberSwitch, an_entry_function_that_returns_aborts_the_process)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            PsxFiber* f = psx_fiber_create(0, returning_entry, nullptr);
            psx_fiber_switch(f);
            std::exit(0); // not reached
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

} // namespace

// A jump from a fiber back onto the host thread's stack abandons the host
// frames that were live when it switched away; their sanitizer poison must
// not outlive them (a deep call afterwards would report a stack underflow).
jmp_buf s_escape_buf;
PsxFiber* s_escape_host = nullptr;

void escaping_entry(void*)
{
    psx_fiber_escape_to(s_escape_host);
    longjmp(s_escape_buf, 1);
}

__attribute__((noinline)) void switch_from_deep_frames(PsxFiber* to, int depth)
{
    volatile char pad[256];
    pad[0] = static_cast<char>(depth);
    if (depth > 0) {
        switch_from_deep_frames(to, depth - 1);
    } else {
        psx_fiber_switch(to);
    }
    (void)pad[0];
}

__attribute__((noinline)) int touch_deep_stack(int depth)
{
    volatile char pad[512];
    for (char& c : const_cast<char(&)[512]>(pad)) c = static_cast<char>(depth);
    return depth > 0 ? touch_deep_stack(depth - 1) + pad[7] : pad[511];
}

TEST_F(FiberSwitch, a_jump_from_a_fiber_onto_the_host_stack_leaves_no_stale_frames_behind)
{
    PsxFiber* fiber = psx_fiber_create(0, escaping_entry, nullptr);
    ASSERT_NE(fiber, nullptr);
    s_escape_host = main_;
    if (setjmp(s_escape_buf) == 0) {
        switch_from_deep_frames(fiber, 16);
        FAIL() << "the fiber jumps back instead of switching";
    }
    EXPECT_EQ(s_current, main_) << "the host record runs again";
    EXPECT_EQ(touch_deep_stack(24), 24 * 25 / 2);
    psx_fiber_escape_to(nullptr); // nothing to escape to: no change
    EXPECT_EQ(s_current, main_);
    psx_fiber_destroy(fiber);
}
