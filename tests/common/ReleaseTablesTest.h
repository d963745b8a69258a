// A fresh host of release 11 ("sProductVersion" 11.20) with the
// operating-system, update-type and release tables filled.
#pragma once

#include <gtest/gtest.h>

#include "common/KwOSTypes.h"
#include "platform/KWPlatformInfo.h"
#include "support/TempHostRoot.h"

namespace commontest {

class ReleaseTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kwregistry::SeedString("", "sProductVersion", "11.20"));
    SetOSTypesInfo();
    SetUpdateTypesInfo();
    SetReleasesSupportedOnClient();
  }
  kwtest::TempHostRoot m_host;
};

}  // namespace commontest
