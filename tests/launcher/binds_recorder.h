// A recorder in place of the binding facade for tests of the code that calls
// it (capture routing, the frame loop): linked into a test program, its
// definitions of the launcher_binds_* operations take the place of the
// library's stand-in, and each call is kept as a line such as
// "set_pad_button 1 4 2 1 1". Test-only: the routing tests of consoles whose
// binding stores are not written yet have no file to look at; it goes when
// they land.
#pragma once

#include <string>
#include <vector>

namespace launcher_test {

std::vector<std::string>& binds_calls();
void reset_binds_calls();

} // namespace launcher_test
