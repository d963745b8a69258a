// The transaction id of an update, read from its update description file.
#include <gtest/gtest.h>

#include <string>

#include "installcommon/PatchTestUtil.h"
#include "nPatchDownload/UpdateTransId.h"

using kwtest::WriteTextFile;
using nPatchDownload::GetTransIdForUpdate;

namespace {

TEST(GetTransIdForUpdate, WithoutADescriptionFile) {
  patchtest::Host host;
  // The nonzero start value shows that a failed call leaves the caller's variable untouched.
  int trans = 17;
  EXPECT_EQ(static_cast<int>(0x80000010), GetTransIdForUpdate(host.Sub("upd"), trans));
  EXPECT_EQ(17, trans);
}

TEST(GetTransIdForUpdate, ReadsTheTransactionIdOfTheDescription) {
  patchtest::Host host;
  ASSERT_TRUE(patchtest::MakeDirs(host.Sub("upd/Config")));
  // The description sits in Config below the update folder; its CRLF line ends must not disturb
  // the number read.
  WriteTextFile(host.Sub("upd/Config/update.ini"),
                "[NAME]=WinX64_11.0.0B80_SP32-5\r\n[TransactionID]=2345\r\n");
  int trans = 17;
  EXPECT_EQ(0, GetTransIdForUpdate(host.Sub("upd"), trans));
  EXPECT_EQ(2345, trans);

  // A description without the line gives 0.
  WriteTextFile(host.Sub("upd/Config/update.ini"), "[NAME]=WinX64_11.0.0B80_SP32-5\n");
  // A missing line still counts as success, unlike a missing file; trans holds 2345 here, so the 0
  // must come from this call.
  EXPECT_EQ(0, GetTransIdForUpdate(host.Sub("upd"), trans));
  EXPECT_EQ(0, trans);
}

}  // namespace
