// The descriptor owner: what it closes and when, seen from outside through
// fcntl(F_GETFD) on the number and the count of entries in /proc/self/fd.
#include "platform/KwFd.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "support/OpenDescriptors.h"

namespace {

using kwio::KwFd;

bool IsOpen(int fd) {
  return fd >= 0 && ::fcntl(fd, F_GETFD) != -1;
}

using kwtest::OpenDescriptors;

int OpenNull() {
  return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(KwFdTest, ClosesWhatItHoldsAtTheEndOfItsScope) {
  const int before = OpenDescriptors();
  int number = -1;
  {
    KwFd fd(OpenNull());
    number = fd.get();
    ASSERT_TRUE(IsOpen(number));
    EXPECT_TRUE(static_cast<bool>(fd));
    EXPECT_EQ(OpenDescriptors(), before + 1);
  }
  EXPECT_FALSE(IsOpen(number));
  EXPECT_EQ(OpenDescriptors(), before);

  KwFd none;
  EXPECT_FALSE(static_cast<bool>(none));
  EXPECT_EQ(none.get(), -1);
}

TEST(KwFdTest, MovesHandOverTheDescriptorAndTheOldOwnerClosesNothing) {
  const int before = OpenDescriptors();
  const int number = OpenNull();
  ASSERT_TRUE(IsOpen(number));
  {
    KwFd first(number);
    KwFd second(std::move(first));
    EXPECT_EQ(first.get(), -1);
    EXPECT_EQ(second.get(), number);
    first.reset();  // holds nothing: must not close the moved descriptor
    EXPECT_TRUE(IsOpen(number));

    KwFd third;
    third = std::move(second);
    EXPECT_EQ(second.get(), -1);
    EXPECT_EQ(third.get(), number);
    { KwFd emptied(std::move(second)); }  // an empty owner's end closes nothing
    EXPECT_TRUE(IsOpen(number));
    EXPECT_EQ(OpenDescriptors(), before + 1);
  }
  EXPECT_FALSE(IsOpen(number));
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(KwFdTest, MoveAssignmentClosesTheDescriptorItReplaces) {
  const int before = OpenDescriptors();
  KwFd target(OpenNull());
  const int replaced = target.get();
  KwFd source(OpenNull());
  const int kept = source.get();
  target = std::move(source);
  EXPECT_FALSE(IsOpen(replaced));
  EXPECT_TRUE(IsOpen(kept));
  EXPECT_EQ(target.get(), kept);
  target = std::move(target);  // self-move keeps the descriptor
  EXPECT_TRUE(IsOpen(kept));
  target.reset();
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(KwFdTest, ResetClosesThePreviousAndReleaseClosesNothing) {
  const int before = OpenDescriptors();
  KwFd fd(OpenNull());
  const int first = fd.get();
  const int second = OpenNull();
  ASSERT_NE(first, second);
  fd.reset(second);
  EXPECT_FALSE(IsOpen(first));
  EXPECT_TRUE(IsOpen(second));
  EXPECT_EQ(fd.get(), second);

  const int given = fd.release();
  EXPECT_EQ(given, second);
  EXPECT_FALSE(static_cast<bool>(fd));
  EXPECT_TRUE(IsOpen(given));  // released: the caller owns it now
  ::close(given);

  fd.reset(OpenNull());
  EXPECT_EQ(fd.close(), 0);
  EXPECT_FALSE(static_cast<bool>(fd));
  EXPECT_EQ(fd.close(), 0);  // nothing held: nothing closed
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(KwFdTest, CountOfOpenDescriptorsShowsALeak) {
  // The count the other tests rely on does see a descriptor nobody closes.
  const int before = OpenDescriptors();
  int leaked = -1;
  {
    KwFd fd(OpenNull());
    leaked = fd.release();
  }
  EXPECT_EQ(OpenDescriptors(), before + 1);
  ::close(leaked);
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
