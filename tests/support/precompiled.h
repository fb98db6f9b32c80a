// Precompiled once and used by every test program (tests/CMakeLists.txt):
// GoogleTest and GoogleMock alone take more compile time than most test files'
// own code. The standard headers are those many tests include; a test still
// includes what it uses, which costs nothing once they are precompiled.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>
