// Stand-in for a full (or roomy) disk in tests.
//
// When a figure is set, CTqDirectory::GetSpaceUsage reports that many KB free
// for every path; a negative figure reports the real one again. In a build of
// the tests (KW_BUILD_TESTS=ON, which defines KW_TEST_HOOKS) the environment
// variable KW_FREE_SPACE_KB (decimal KB) sets the figure for a whole process,
// e.g. a host started by a test; the installed build ignores the variable.
#pragma once

#include <cstdint>

namespace kwfreespace {

void SetOverrideKB(int64_t freeKB);

}  // namespace kwfreespace
