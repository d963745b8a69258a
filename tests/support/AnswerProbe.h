// The answer probe (tests/heapprobe/kwanswerprobe, built without the
// sanitizers) run in a child with its arguments, and the figures it prints:
// the process's resident size before, with the answer built, at its highest
// while it is sent and once it is gone, and the bytes the peer read.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/RunProgram.h"

namespace kwtest {

struct AnswerProbeFigures {
  long rest = -1, built = -1, peak = -1, after = -1;  // kB
  size_t sent = 0;
  std::string out;  // what it printed
};

// Runs the probe with args (at most 120 s); a failure names what it printed
// when it failed or printed other figures.
inline ::testing::AssertionResult RunAnswerProbe(const std::vector<std::string>& args,
                                                 AnswerProbeFigures& f) {
  std::vector<std::string> argv = {std::string(KW_TEST_BINARY_DIR) +
                                   "/tests/heapprobe/kwanswerprobe"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string err;
  if (System(argv, &f.out, &err, 120) != 0)
    return ::testing::AssertionFailure() << "the probe failed: " << err;
  if (std::sscanf(f.out.c_str(), "rest %ld built %ld peak %ld after %ld sent %zu", &f.rest,
                  &f.built, &f.peak, &f.after, &f.sent) != 5)
    return ::testing::AssertionFailure() << "the probe printed: " << f.out;
  return ::testing::AssertionSuccess();
}

}  // namespace kwtest
