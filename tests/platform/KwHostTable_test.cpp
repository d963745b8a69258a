// The host table: names, addresses and the Mainhost parsed, malformed tables
// refused whole, this host's line as its registry names it, and the library
// entries that the registry resolves.
#include "platform/KwHostTable.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/KWPlatformInfo.h"
#include "platform/KwHost.h"
#include "platform/KwNetConfig.h"
#include "support/TempHostRoot.h"

namespace {

// Drives the host table from plain text: one sample table is parsed directly, then written to a
// host root's hosts.tbl so that the lookup of this host can be tested against it. The later tests
// seed registry values step by step, and each check relies on what the steps before it left
// behind. A TempHostRoot is therefore created first in those tests, before any value or file is
// written. Failures are checked by a fragment of the error text, so a refusal for another reason
// does not pass.
const char kTable[] =
    "# two hosts\n"
    "\n"
    "host mh.example*mh   mh      127.0.0.2  47010  1  mainhost\n"
    "   host cl.example*cl1  cl1  127.0.0.3  47011  4\r\n";

TEST(HostTable, ParsesNamesAddressesAndTheMainhost) {
  kwnet::HostTable t;
  std::string error;
  ASSERT_TRUE(t.Parse(kTable, error)) << error;
  // The comment and the blank line yield no entry, while the second host line counts despite its
  // indent and its CRLF ending.
  ASSERT_EQ(t.Hosts().size(), 2u);
  const kwnet::HostEntry* mh = t.Mainhost();
  ASSERT_NE(mh, nullptr);
  EXPECT_EQ(mh->clientName, "mh");
  EXPECT_EQ(mh->port, 47010);
  EXPECT_EQ(mh->platformType, 1);
  // Entries keep the order of the table, so index 1 is the second line, which gives no role and so
  // is not the Mainhost.
  const kwnet::HostEntry* cl = t.Hosts().data() + 1;
  EXPECT_FALSE(cl->isMainhost);
  EXPECT_EQ(cl->address, "127.0.0.3");

  // Found by mangled name, client name, host part, or another mangled form of the client.
  struct Case {
    const char* name;
    // The client name of the entry expected, or nullptr when nothing may match. A matching host
    // part is not enough in a mangled name: "mh.example*nobody" finds nothing, while
    // "other.host*cl1*3*4" finds cl1 by its client part.
    const char* client;
  } cases[] = {{"mh.example*mh", "mh"},
               {"cl1", "cl1"},
               {"cl.example", "cl1"},
               {"other.host*cl1*3*4", "cl1"},
               {"mh.example*nobody", nullptr},
               {"nobody", nullptr},
               {"", nullptr}};
  for (const Case& c : cases) {
    const kwnet::HostEntry* e = t.FindByName(c.name);
    if (c.client) {
      ASSERT_NE(e, nullptr) << c.name;
      EXPECT_EQ(e->clientName, c.client) << c.name;
    } else {
      EXPECT_EQ(e, nullptr) << c.name;
    }
  }
  uint32_t a = 0;
  ASSERT_TRUE(kwnet::ParseLoopbackAddress("127.0.0.3", a));
  ASSERT_NE(t.FindByAddress(a), nullptr);
  EXPECT_EQ(t.FindByAddress(a)->clientName, "cl1");
  // A valid loopback address that no line uses parses, but finds no entry.
  ASSERT_TRUE(kwnet::ParseLoopbackAddress("127.0.0.4", a));
  EXPECT_EQ(t.FindByAddress(a), nullptr);

  // What Format writes reads back the same.
  kwnet::HostTable again;
  ASSERT_TRUE(again.Parse(kwnet::HostTable::Format(t.Hosts()), error)) << error;
  ASSERT_EQ(again.Hosts().size(), 2u);
  EXPECT_EQ(again.Hosts()[1].mangledName, "cl.example*cl1");
  // The role has to survive the round trip too, not just the names.
  EXPECT_TRUE(again.Hosts()[0].isMainhost);
}

TEST(HostTable, RefusesMalformedTablesWhole) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"hots a a 127.0.0.2 1 4\n", "expected \"host\""},
      {"host a a 127.0.0.2 1\n", "fields"},
      {"host a a 127.0.0.2 1 4 mainhost extra\n", "fields"},
      {"host a a 10.0.0.2 1 4\n", "127.0.0.0/8"},
      {"host a a 127.0.0.256 1 4\n", "127.0.0.0/8"},
      {"host a a 127.0.0.2 0 4\n", "port"},
      {"host a a 127.0.0.2 65536 4\n", "port"},
      {"host a a 127.0.0.2 12x 4\n", "port"},
      {"host a a 127.0.0.2 1 four\n", "platform type"},
      {"host a/b a 127.0.0.2 1 4\n", "host name"},
      {"host a a 127.0.0.2 1 4 boss\n", "role"},
      {"host a a 127.0.0.2 1 4\nhost b a 127.0.0.3 1 4\n", "duplicate host name"},
      {"host a a 127.0.0.2 1 4\nhost b b 127.0.0.2 2 4\n", "duplicate address"},
      {"host a a 127.0.0.2 1 1 mainhost\nhost b b 127.0.0.3 1 1 mainhost\n",
       "more than one Mainhost"},
  };
  for (const Case& c : cases) {
    kwnet::HostTable t;
    std::string error;
    EXPECT_FALSE(t.Parse(c.text, error)) << c.text;
    EXPECT_NE(error.find(c.why), std::string::npos) << c.text << " -> " << error;
    // In the duplicate rows the first line is good by itself, so an empty list shows that entries
    // read before the error are dropped as well.
    EXPECT_TRUE(t.Hosts().empty());
  }
}

TEST(HostTable, ThisHostIsTheLineItsRegistryNames) {
  kwtest::TempHostRoot root;
  std::string error;
  kwnet::HostEntry self;
  // No table has been written yet, so the error has to name the file.
  EXPECT_FALSE(kwnet::SelfEntry(self, error));
  EXPECT_NE(error.find("hosts.tbl"), std::string::npos) << error;

  ASSERT_TRUE(kwtest::WriteTextFile(kwhost::Path("hosts.tbl"), kTable));
  // The default registry names this machine by its system host name: not in the table.
  kwregistry::SeedString("Base", "sClientName", "not-listed");
  kwregistry::SeedString("Base", "sHostName", "not-listed.example");
  EXPECT_FALSE(kwnet::SelfEntry(self, error));
  EXPECT_NE(error.find("not-listed"), std::string::npos) << error;

  // Only the client name changes; sHostName still names an unlisted host, so the client name alone
  // is enough to pick the line.
  kwregistry::SeedString("Base", "sClientName", "cl1");
  ASSERT_TRUE(kwnet::SelfEntry(self, error)) << error;
  EXPECT_EQ(self.mangledName, "cl.example*cl1");

  // A table of one host is that host whatever the registry says.
  ASSERT_TRUE(kwtest::WriteTextFile(kwhost::Path("hosts.tbl"),
                                    "host solo*solo solo 127.0.0.2 4000 1 mainhost\n"));
  // The registry still says cl1, which this table does not list. The new answer also shows that
  // the rewritten file is read at this call.
  ASSERT_TRUE(kwnet::SelfEntry(self, error)) << error;
  EXPECT_EQ(self.clientName, "solo");

  // A broken table is refused, not half-read.
  ASSERT_TRUE(kwtest::WriteTextFile(kwhost::Path("hosts.tbl"), "host x x 8.8.8.8 1 4\n"));
  EXPECT_FALSE(kwnet::SelfEntry(self, error));
  EXPECT_NE(error.find("127.0.0.0/8"), std::string::npos) << error;
}

TEST(HostTable, LibraryEntriesComeFromTheRegistry) {
  kwtest::TempHostRoot root;
  std::string path, symbol, error;
  // Neither key is seeded yet, and the error names the library's key.
  EXPECT_FALSE(
      kwnet::ResolveEntry("sLNPATCHUPDATECLIENT", "sLPUPDATEPATCHES", path, symbol, error));
  EXPECT_NE(error.find("sLNPATCHUPDATECLIENT"), std::string::npos) << error;
  kwregistry::SeedString(kwnet::kLibrariesSection, "sLNPATCHUPDATECLIENT",
                         "/opt/kw/lib/libKwPatchesUpdate.so");
  // With the library's path present, the error moves on to the missing symbol key.
  EXPECT_FALSE(
      kwnet::ResolveEntry("sLNPATCHUPDATECLIENT", "sLPUPDATEPATCHES", path, symbol, error));
  EXPECT_NE(error.find("sLPUPDATEPATCHES"), std::string::npos) << error;
  kwregistry::SeedString(kwnet::kLibrariesSection, "sLPUPDATEPATCHES", "LocalSPDataReqHandler");
  ASSERT_TRUE(kwnet::ResolveEntry("sLNPATCHUPDATECLIENT", "sLPUPDATEPATCHES", path, symbol, error))
      << error;
  EXPECT_EQ(path, "/opt/kw/lib/libKwPatchesUpdate.so");
  EXPECT_EQ(symbol, "LocalSPDataReqHandler");

  kwregistry::SeedString(kwnet::kLibrariesSection, "sLNRELATIVE", "lib/libx.so");
  // The symbol key is still seeded from above, so the relative path is what causes the refusal.
  EXPECT_FALSE(kwnet::ResolveEntry("sLNRELATIVE", "sLPUPDATEPATCHES", path, symbol, error));
  EXPECT_NE(error.find("absolute"), std::string::npos) << error;
  for (const char* bad : {"", "a/b", "a b", "..", "x=y"}) {
    EXPECT_FALSE(kwnet::IsValidEntryKey(bad)) << bad;
  }
  // The length limit is inclusive: 256 characters pass and 257 fail, with the same valid character
  // throughout.
  EXPECT_FALSE(kwnet::IsValidEntryKey(std::string(257, 'k')));
  EXPECT_TRUE(kwnet::IsValidEntryKey(std::string(256, 'k')));
}

}  // namespace
