// Stand-in for a full (or roomy) disk in tests.
//
// When a figure is set, CTqDirectory::GetSpaceUsage reports that many KB free
// for every path; a negative figure reports the real one again. The
// environment variable KW_FREE_SPACE_KB (decimal KB) sets the figure for a
// whole process, e.g. a host started by a test.
#pragma once

#include <cstdint>

namespace kwfreespace {

void SetOverrideKB(int64_t freeKB);

}  // namespace kwfreespace
