// A test suite base that builds the disc image set once per test program and
// removes it afterwards; every test fails early if the set could not be made.
#pragma once

#include <gtest/gtest.h>

#include "tests/runtime/disc/disc_fixtures.h"

class DiscImageSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new disc_fixture::TempDir;
        s_set = new disc_fixture::DiscSet(disc_fixture::build_disc_set(s_dir->path()));
    }
    static void TearDownTestSuite()
    {
        delete s_set;
        delete s_dir;
        s_set = nullptr;
        s_dir = nullptr;
    }
    void SetUp() override { ASSERT_EQ(s_set->error, ""); }

    inline static disc_fixture::TempDir* s_dir = nullptr;
    inline static disc_fixture::DiscSet* s_set = nullptr;
};
