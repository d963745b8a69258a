// Libraries the platform opens on their first use: a library and its
// functions are found once and the calls reach them; a missing library or
// function is refused with the loader's reason, said once in the log of its
// first caller when the library names what it is for. Which libraries the host
// service maps at its start is in KwHostService_test.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/KwLateLibrary.h"
#include "support/TempHostRoot.h"

namespace {

using CrcFunction = unsigned long (*)(unsigned long, const unsigned char*, unsigned int);

TEST(KwLateLibrary, LoadsOnceAndTheFunctionsItFindsAreCalled) {
  kwlate::LateLibrary zlib("libz.so.1");
  CrcFunction crc = nullptr;
  ASSERT_TRUE(zlib.Load({kwlate::Bind("crc32", crc)})) << zlib.Error();
  ASSERT_NE(crc, nullptr);
  const char* text = "123456789";
  // The standard check value of CRC-32 over "123456789".
  EXPECT_EQ(crc(0, reinterpret_cast<const unsigned char*>(text), 9), 0xCBF43926ul);
  // A later call keeps the first answer and does not look up again.
  CrcFunction other = nullptr;
  EXPECT_TRUE(zlib.Load({kwlate::Bind("crc32", other)}));
  EXPECT_EQ(other, nullptr);
  EXPECT_TRUE(zlib.Error().empty());
}

TEST(KwLateLibrary, AMissingLibraryOrFunctionIsRefusedWithTheReason) {
  struct Case {
    const char* soname;
    const char* symbol;
    const char* reason;
  };
  const Case cases[] = {
      {"libkw-no-such-library.so.7", "crc32", "cannot load libkw-no-such-library.so.7: "},
      {"libz.so.1", "kw_no_such_function", "libz.so.1 has no kw_no_such_function"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soname);
    kwtest::TempHostRoot host;
    kwlate::LateLibrary library(c.soname, "check a sum");
    void (*function)() = nullptr;
    EXPECT_FALSE(library.Load({kwlate::Bind(c.symbol, function)}));
    EXPECT_EQ(library.Error().compare(0, std::strlen(c.reason), c.reason), 0) << library.Error();
    // The refusal stands: no second attempt loads it behind the caller's back.
    EXPECT_FALSE(library.Load({kwlate::Bind(c.symbol, function)}));
    // One line, naming the library, in the log of the first caller.
    const std::string log = kwtest::ReadTextFile(host.Sub("log/AutoInstall.log"));
    const std::string said = std::string("L0 [LateLibrary] Cannot check a sum: ") + c.reason;
    const size_t first = log.find(said);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("[LateLibrary]", first + said.size()), std::string::npos) << log;
  }
}

}  // namespace
