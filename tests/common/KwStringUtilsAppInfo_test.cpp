// Releasing application records leaves no entry pointing at freed memory.
#include <gtest/gtest.h>

#include <vector>

#include "common/KwStringUtils.h"

namespace {

TEST(FreeAppInfoList, EntriesAreClearedAfterTheirRecordsAreReleased) {
  std::vector<AppInfo*> apps;
  std::vector<PInfo*> packages;
  for (int i = 0; i < 3; ++i) {
    AppInfo* app = new AppInfo;
    PInfo* p = new PInfo;
    p->name = new char[4]{'p', 'k', 'g', 0};
    app->packages.push_back(p);
    packages.push_back(p);
    apps.push_back(app);
  }
  apps.push_back(nullptr);

  FreeElementsInList(apps);
  ASSERT_EQ(apps.size(), 4u);
  for (AppInfo* app : apps) EXPECT_EQ(app, nullptr);
  // Running it again finds nothing to release twice.
  FreeElementsInList(apps);
  for (PInfo* p : packages) {
    EXPECT_EQ(p->name, nullptr);
    delete p;
  }
}

}  // namespace
