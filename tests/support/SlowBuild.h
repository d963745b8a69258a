// How much longer a test's real-time limit is in a build whose code runs
// slower than the test command's: the limits are written for the address
// sanitizer's build, and the thread checker's build runs the same code
// several times slower again (every memory access and lock is recorded).
#pragma once

namespace kwtest {

// The factor of a real-time limit in a program built as this one: 5 with the
// thread checker (its code runs 5 to 15 times slower than without it, the
// address sanitizer's about twice), 1 in every other build, whose limits
// stay as written.
#if defined(__SANITIZE_THREAD__)
constexpr int kSlowBuildFactor = 5;
#else
constexpr int kSlowBuildFactor = 1;
#endif

// A real-time limit (seconds or milliseconds) written for the test command's
// build, in the build of this program.
constexpr int RealLimit(int limit) {
  return limit * kSlowBuildFactor;
}

}  // namespace kwtest
