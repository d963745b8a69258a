// The package table: fixed rows, exact rows, retired ids and the shape of the list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "support/TempHostRoot.h"

namespace {

using kwtest::TempHostRoot;

// Accepts a text of 1 to maxLength characters made of letters, digits, underscores and spaces. The
// text must not be null, since strlen reads it at once.
bool WellFormed(const char* text, size_t maxLength) {
  size_t length = std::strlen(text);
  if (length == 0 || length > maxLength) return false;
  for (size_t i = 0; i < length; ++i) {
    // isalnum is undefined for negative values, which a plain char above 127 can be; the cast
    // prevents that.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '_' && c != ' ') return false;
  }
  return true;
}

TEST(PlatformKeys, RowZeroIsUnknownAndRetiredOrUnusedIdsStayEmpty) {
  TempHostRoot root;
  CKwPatchesUpdateDBClient worker;
  KwPlatformKey* table = worker.GetPlatformList();
  // The pointers are compared, not the contents: the client hands out the shared PlatformKeys
  // array itself, so a write through the result would be seen by every user of the table.
  ASSERT_EQ(table, &PlatformKeys[0]);
  EXPECT_STREQ(table[0].name, "Unknown");
  EXPECT_STREQ(table[0].key, "Unknown");

  // These ids, the three ranges below and everything from 189 up must have neither name nor key.
  // Filling one of these rows means removing its id here and raising the totals in the next test.
  std::set<int> empty = {45, 46, 68, 100, 115, 117, 118, 138, 144, 11, 91, 92, 107, 119, 147};
  for (int id = 122; id <= 129; ++id) empty.insert(id);
  for (int id = 169; id <= 172; ++id) empty.insert(id);
  for (int id = 189; id < KW_PLATFORM_KEYS_COUNT; ++id) empty.insert(id);
  for (int id = 0; id < KW_PLATFORM_KEYS_COUNT; ++id) {
    bool unused = empty.count(id) != 0;
    // Name and key have to be null together; a row with just one of them fails one of these two
    // checks.
    EXPECT_EQ(table[id].name == nullptr, unused) << id;
    EXPECT_EQ(table[id].key == nullptr, unused) << id;
    EXPECT_EQ(table[id].reserved, 0) << id;
  }
}

TEST(PlatformKeys, TheListHasTheShapeOfThePlatformsPackageList) {
  TempHostRoot root;
  CKwPatchesUpdateDBClient worker;
  KwPlatformKey* table = worker.GetPlatformList();
  int filled = 0;
  int sameAsName = 0;
  int windowsKeys = 0;
  std::map<std::string, int> names;
  std::map<std::string, int> keys;
  for (int id = 0; id < KW_PLATFORM_KEYS_COUNT; ++id) {
    // Empty rows have null texts, which strlen and strcmp must not be given.
    if (table[id].name == nullptr) continue;
    ++filled;
    EXPECT_TRUE(WellFormed(table[id].name, 36)) << id << " " << table[id].name;
    EXPECT_TRUE(WellFormed(table[id].key, 27)) << id << " " << table[id].key;
    if (std::strcmp(table[id].name, table[id].key) == 0) ++sameAsName;
    if (std::strncmp(table[id].key, "Windows", 7) == 0) ++windowsKeys;
    ++names[table[id].name];
    ++keys[table[id].key];
  }
  // This agrees with the empty ids of the previous test: ids 0 to 188 are 189 rows, less 15 single
  // ids, 8 from 122 to 129 and 4 from 169 to 172, which leaves 162.
  EXPECT_EQ(filled, 162);
  EXPECT_EQ(sameAsName, 122);
  EXPECT_EQ(windowsKeys, 3);
  std::vector<int> sharedNames;
  for (const auto& entry : names)
    if (entry.second > 1) sharedNames.push_back(entry.second);
  // The map yields counts in the order of the names; sorting them makes the comparison depend only
  // on the group sizes. Three names stand on two ids each and one on four, so the 162 rows have
  // 156 different names.
  std::sort(sharedNames.begin(), sharedNames.end());
  EXPECT_EQ(sharedNames, (std::vector<int>{2, 2, 2, 4}));
  int sharedKeys = 0;
  for (const auto& entry : keys)
    if (entry.second > 1) {
      ++sharedKeys;
      EXPECT_EQ(entry.second, 2) << entry.first;
    }
  // One key on two ids leaves 161 different keys, so a lookup by key alone cannot tell those two
  // rows apart.
  EXPECT_EQ(sharedKeys, 1);
}

// Rows that update description files and the update-INI reader name by
// their key: one name on four ids with four keys, one key on two ids, the
// three Windows keys, the first id after the retired ones and the last row.
TEST(PlatformKeys, ExactRows) {
  TempHostRoot root;
  CKwPatchesUpdateDBClient worker;
  KwPlatformKey* table = worker.GetPlatformList();
  struct Row {
    int id;
    const char* name;
    const char* key;
  };
  const Row rows[] = {
      {0, "Unknown", "Unknown"},
      {1, "FileSystemToolkit", "FileSystemTk"},
      {4, "FileSystemAgent", "FileSystemAgent"},
      {15, "FileSystemAgent", "FileSystemAgent64"},
      {25, "FileSystemAgent", "FileSystemAgentPPC"},
      {35, "FileSystemAgent", "FileSystemAgentARM"},
      {47, "DatabaseAgent", "DatabaseAgent"},
      {57, "DatabaseAgent", "DatabaseAgentCluster"},
      {112, "ReplicationEngine", "Replication"},
      {134, "ReplicationManager", "Replication"},
      {146, "Desktop File Agent", "WindowsDesktop"},
      {157, "Server File Agent", "WindowsServer"},
      {167, "Cluster File Agent", "WindowsCluster"},
      {188, "VirtualizationConsole", "VirtualizationConsole"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    // The assertion stops the test at a row that was emptied, and the trace above tells which id
    // it was.
    ASSERT_NE(table[row.id].name, nullptr);
    ASSERT_NE(table[row.id].key, nullptr);
    EXPECT_STREQ(table[row.id].name, row.name);
    EXPECT_STREQ(table[row.id].key, row.key);
  }
}

TEST(PlatformKeys, RepeatedCallsFromManyThreadsGiveTheSameTable) {
  TempHostRoot root;
  CKwPatchesUpdateDBClient worker;
  KwPlatformKey* first = worker.GetPlatformList();
  // The keys are copied into strings, not kept as pointers, so a text changed later in the table
  // would show up as a difference. Empty rows are stored as "-".
  std::vector<std::string> before;
  for (int id = 0; id < KW_PLATFORM_KEYS_COUNT; ++id)
    before.push_back(first[id].key ? first[id].key : "-");

  std::vector<std::thread> threads;
  // One whole byte a thread: the bits of a std::vector<bool> share words, and
  // threads setting their own bits at once can lose each other's writes.
  std::vector<char> same(8, 0);
  // The index t is captured by value because the loop changes it while earlier threads still run;
  // everything else is shared by reference and must outlive the threads.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t]() {
      // Each thread uses its own client, so the test covers separate objects reaching the one
      // table at the same time.
      CKwPatchesUpdateDBClient local;
      bool ok = true;
      for (int round = 0; round < 50; ++round) {
        KwPlatformKey* table = local.GetPlatformList();
        // Once ok turns false it stays false, so a single bad round out of 50 is still reported.
        ok = ok && table == first;
        for (int id = 0; id < KW_PLATFORM_KEYS_COUNT; ++id)
          ok = ok && before[id] == (table[id].key ? table[id].key : "-");
      }
      same[t] = ok;
    });
  // All threads are joined before their results are read; the join makes their writes visible here
  // and keeps the captured locals alive long enough.
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 8; ++t) EXPECT_TRUE(same[t]) << t;
  // Filling the table again by hand must not move it, so pointers handed out earlier still refer
  // to the current list.
  worker.SetPlatformsList();
  EXPECT_EQ(worker.GetPlatformList(), first);
}

}  // namespace
