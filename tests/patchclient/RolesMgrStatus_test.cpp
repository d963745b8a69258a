// Push-install progress status in the registry key "RolesManager".
#include <gtest/gtest.h>

#include <string>

#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/RolesMgrStatus.h"
#include "platform/KWPlatformInfo.h"
#include "support/TempHostRoot.h"

namespace {

using kwtest::TempHostRoot;

// The arguments hold marker values (7, "kept", 9) before the calls, so the test shows that a
// getter which finds nothing returns false and also leaves its argument alone.
TEST(RolesMgrStatus, NothingCanBeReadBeforeItIsWritten) {
  TempHostRoot root;
  RolesMgrStatus status;
  unsigned long code = 7;
  std::string message = "kept";
  int percentage = 9;
  EXPECT_FALSE(status.GetProgressCode(code));
  EXPECT_FALSE(status.GetProgressMessage(message));
  EXPECT_FALSE(status.GetProgressPercentage(percentage));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(message, "kept");
  EXPECT_EQ(percentage, 9);
  // Zero is the value an unset number could be mistaken for, so asking for 0 shows that a missing
  // entry matches nothing.
  EXPECT_FALSE(status.IsGivenProgressCodeSet(0));
  EXPECT_FALSE(status.IsGivenProgressPercentageSet(0));
}

TEST(RolesMgrStatus, ValuesRoundTripThroughTheRegistryOfTheInstance) {
  TempHostRoot root;
  RolesMgrStatus writer(std::string("Instance002"));
  // 123456789012 is larger than 4294967295, so it reads back whole only if the job ID is kept in
  // more than 32 bits.
  EXPECT_TRUE(writer.SetPushInstallJobID(123456789012ul));
  EXPECT_TRUE(writer.SetProgressCode(0x44000099));
  EXPECT_TRUE(writer.SetProgressMessage("Installer started"));
  EXPECT_TRUE(writer.SetProgressPercentage(40));

  // A second object on the same instance sees the writes at once.
  RolesMgrStatus reader(std::string("Instance002"));
  unsigned long code = 0;
  ASSERT_TRUE(reader.GetProgressCode(code));
  EXPECT_EQ(code, 0x44000099u);
  EXPECT_TRUE(reader.IsGivenProgressCodeSet(0x44000099));
  EXPECT_FALSE(reader.IsGivenProgressCodeSet(0x4400009a));
  EXPECT_TRUE(reader.IsGivenProgressMessageSet("Installer started"));
  // Only the first letter differs, which pins the message comparison as case-sensitive.
  EXPECT_FALSE(reader.IsGivenProgressMessageSet("installer started"));
  EXPECT_TRUE(reader.IsGivenProgressPercentageSet(40));

  // Reading the registry directly checks the section and value name themselves, which a round trip
  // through RolesMgrStatus alone could not show.
  KWPlatformInfo registry("Instance002");
  unsigned long long jobId = 0;
  ASSERT_EQ(registry.getNumber("RolesManager", "nInstallJobID", &jobId), 1);
  EXPECT_EQ(jobId, 123456789012ull);

  // Another instance is another registry.
  RolesMgrStatus other(std::string("Instance003"));
  EXPECT_FALSE(other.IsGivenProgressCodeSet(0x44000099));
}

TEST(RolesMgrStatus, AnEmptyInstanceNameMeansTheFirstInstance) {
  TempHostRoot root;
  // The focus is put on another instance first. If an empty name followed the focus, GetInstance
  // would give "Instance004" here, not "Instance001".
  ASSERT_TRUE(KWPI_Focus::setFocus("Instance004"));
  RolesMgrStatus named(std::string(""));
  EXPECT_EQ(named.GetInstance(), "Instance001");
  EXPECT_TRUE(named.SetProgressCode(0x4400008c));
  KWPlatformInfo first("Instance001");
  unsigned long long code = 0;
  ASSERT_EQ(first.getNumber("RolesManager", "nRolesProgressStatus", &code), 1);
  EXPECT_EQ(code, 0x4400008cu);

  // The default form follows the process's focus.
  RolesMgrStatus focused;
  EXPECT_EQ(focused.GetInstance(), "Instance004");
  EXPECT_FALSE(focused.IsGivenProgressCodeSet(0x4400008c));
  // The focus belongs to the process and would outlive this test, so it is cleared for the tests
  // that run after it.
  KWPI_Focus::setFocus("");
}

TEST(RolesMgrStatus, NegativePercentagesAreStoredWidenedAndReadBack) {
  TempHostRoot root;
  RolesMgrStatus status(std::string("Instance001"));
  ASSERT_TRUE(status.SetProgressPercentage(-1));
  KWPlatformInfo registry("Instance001");
  unsigned long long stored = 0;
  ASSERT_EQ(registry.getNumber("RolesManager", "sRolesProgressPercentage", &stored), 1);
  // The int -1 is sign-extended to 64 bits, giving sixteen f digits; narrowing it on the way back
  // yields -1 again.
  EXPECT_EQ(stored, 0xffffffffffffffffull);
  int percentage = 0;
  ASSERT_TRUE(status.GetProgressPercentage(percentage));
  EXPECT_EQ(percentage, -1);
  EXPECT_TRUE(status.IsGivenProgressPercentageSet(-1));
}

TEST(RolesMgrStatus, LongMessagesAreCutToTheMaximumLength) {
  TempHostRoot root;
  RolesMgrStatus status(std::string("Instance001"));
  std::string longText(3000, 'm');
  ASSERT_TRUE(status.SetProgressMessage(longText));
  std::string stored;
  ASSERT_TRUE(status.GetProgressMessage(stored));
  // The two bounds accept 1001 to 1024 characters, and the last check requires what was kept to be
  // the unchanged start of the text.
  EXPECT_LT(stored.size(), 1025u);
  EXPECT_GT(stored.size(), 1000u);
  EXPECT_EQ(stored, longText.substr(0, stored.size()));
}

TEST(RolesMgrStatus, EveryWorkerHandsOutItsOwnStatusOnTheCurrentInstance) {
  TempHostRoot root;
  CKwPatchesUpdateDBClient first;
  CKwPatchesUpdateDBClient second(nullptr, 5, nullptr);
  // The objects differ but the registry behind them is the same, so a code set through the first
  // worker is seen through the second.
  ASSERT_NE(first.GetRolesMgrObject(), second.GetRolesMgrObject());
  ASSERT_TRUE(first.GetRolesMgrObject()->SetProgressCode(0x440000ba));
  EXPECT_TRUE(second.GetRolesMgrObject()->IsGivenProgressCodeSet(0x440000ba));
}

}  // namespace
