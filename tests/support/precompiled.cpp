// The test programs' precompiled header is made as part of this program
// (corvalith_test_pch, tests/CMakeLists.txt), which has no tests of its own.
