// Stand-in for a full (or roomy) disk in tests.
//
// When a figure is set, CTqDirectory::GetSpaceUsage reports that many KB free
// for every path; a negative figure reports the real one again. Only a call
// sets it: the library obeys no variable or file for it, so no build of it
// can be told a false figure from outside the process. A test that needs the
// figure in a host it starts serves that host the test-only library
// tests/freespacehook, which sets it from KW_FREE_SPACE_KB when it is loaded.
#pragma once

#include <cstdint>

namespace kwfreespace {

void SetOverrideKB(int64_t freeKB);

}  // namespace kwfreespace
