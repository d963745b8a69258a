// The host's password key file is reached through the folder that holds it,
// below the host root it lies in: a key file behind a link that leads out of
// the root is neither read nor written through.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "platform/KWPassword.h"
#include "support/TempHostRoot.h"
#include "support/LinkSwapper.h"

namespace {

// The key's folder "config" of the host root is the real folder, or a link
// leading out of the root to a folder that holds a good key: the key is read
// and written in the first, and refused with the link's line in the second,
// where nothing outside changes.
TEST(KWPassword, AKeyFolderThatLeadsOutOfTheHostRootIsNeitherReadNorWrittenThrough) {
  kwtest::TempHostRoot host;
  kwtest::TempFolder outside("kw-key-outside");
  ASSERT_EQ(::mkdir(host.Sub("config").c_str(), 0700), 0);
  ASSERT_TRUE(KWPassword::WriteNewKeyFile(KWPassword::KeyFilePath()));
  {
    KWPassword inside;
    EXPECT_TRUE(inside.hasKey()) << inside.keyError();
  }
  // The same key, outside the root, behind a link at "config".
  ASSERT_EQ(
      ::rename(host.Sub("config/KWPassword.key").c_str(), outside.Sub("KWPassword.key").c_str()),
      0);
  ASSERT_EQ(::rmdir(host.Sub("config").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Path().c_str(), host.Sub("config").c_str()), 0);
  const std::map<std::string, std::string> before = kwtest::TreePicture(outside.Path());
  KWPassword refused;
  EXPECT_FALSE(refused.hasKey());
  EXPECT_NE(refused.keyError().find("Refusing link [" + host.Sub("config") + "]"),
            std::string::npos)
      << refused.keyError();
  EXPECT_FALSE(KWPassword::WriteNewKeyFile(KWPassword::KeyFilePath()));
  EXPECT_EQ(kwtest::TreePicture(outside.Path()), before);
}

}  // namespace
