// CTqString's numbered placeholders, search and conversions, and CTqError's
// codes and texts, those made from errno and Windows error numbers included.
#include "platform/CTqString.h"

#include <gtest/gtest.h>

#include "platform/CTqError.h"

namespace {

TEST(CTqStringFormat, NumberedPlaceholders) {
  EXPECT_STREQ(CTqString::Format("{1}", 42).c_str(), "42");
  EXPECT_STREQ(CTqString::Format("_{1}", "x").c_str(), "_x");
  EXPECT_STREQ(CTqString::Format("{1}/CU{2}", "/cache/11", 7u).c_str(), "/cache/11/CU7");
  EXPECT_STREQ(CTqString::Format("{1}{2}{3}", "/a", "/", std::string("b")).c_str(), "/a/b");
  EXPECT_STREQ(CTqString::Format("{1}/P{2}_J{3}.lock", "/locks", 4711, 205ULL).c_str(),
               "/locks/P4711_J205.lock");
  // Order in the pattern is free, and a placeholder may repeat.
  EXPECT_STREQ(CTqString::Format("{2}-{1}-{2}", "a", "b").c_str(), "b-a-b");
  // Five arguments, numbers of every width, negative numbers.
  EXPECT_STREQ(
      CTqString::Format("{1} {2} {3} {4} {5}", -5, 0x80000008u, -1LL, "t", CTqString("s")).c_str(),
      "-5 2147483656 -1 t s");
}

TEST(CTqStringFormat, PlaceholdersWithoutArgumentsStayAndValuesAreNotRescanned) {
  // Arguments: "v{2}" (a value that itself looks like a placeholder) and "SECOND".
  struct Case {
    const char* pattern;
    const char* expected;
  } cases[] = {
      {"{3}", "{3}"},            // no such argument
      {"{0}", "{0}"},            // numbering starts at 1
      {"{1", "{1"},              // not closed
      {"{}", "{}"},              // no number
      {"{x}", "{x}"},            // not a number
      {"{{1}}", "{v{2}}"},       // braces around a placeholder
      {"{1}{2}", "v{2}SECOND"},  // the first value is not scanned again
      {"plain", "plain"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(CTqString::Format(c.pattern, "v{2}", "SECOND").c_str(), c.expected) << c.pattern;
  }
}

TEST(CTqString, FindLowerAndConversions) {
  CTqString s("Hello World");
  EXPECT_EQ(s.Find("World"), 6);
  EXPECT_EQ(s.Find("world"), -1);
  EXPECT_EQ(s.Find("o", 5), 7);
  EXPECT_EQ(s.Find("x", 100), -1);
  CTqString lower = s;
  lower.ToLower();
  EXPECT_EQ(lower, "hello world");
  EXPECT_EQ(s.Length(), 11u);
  CTqString empty(static_cast<const char*>(nullptr));
  EXPECT_STREQ(empty.c_str(), "");
  EXPECT_STREQ(static_cast<const char*>(empty), "");
  EXPECT_TRUE(CTqString("a") == "a");
  EXPECT_TRUE("b" != CTqString("a"));
}

TEST(CTqError, CodesAndTexts) {
  CTqError ok = CTqError::Success();
  EXPECT_FALSE(ok.IsError());
  EXPECT_EQ(ok.GetErrorCode(), 0);

  CTqError e(0x80000008, "Invalid input param detected.");
  EXPECT_TRUE(e.IsError());
  EXPECT_EQ(static_cast<uint32_t>(e.GetErrorCode()), 0x80000008u);
  EXPECT_EQ(e.AsString(), "Invalid input param detected.");
  CTqError copy;
  copy = e;
  EXPECT_EQ(copy.GetErrorCode(), e.GetErrorCode());
  EXPECT_EQ(copy.AsString(), e.AsString());

  // A positive code is not a failure; a code without text gets a generic one.
  EXPECT_FALSE(CTqError(1).IsError());
  EXPECT_EQ(CTqError(0x8000000F).AsString(), "Error 0x8000000f");
}

TEST(CTqError, ErrnoAndWin32Codes) {
  CTqError notFound = CTqError::FromErrno(ENOENT, "/x/y");
  EXPECT_TRUE(notFound.IsError());
  EXPECT_EQ(FXErrorUtil::GetWin32(notFound), 2u);
  EXPECT_NE(notFound.AsString().find("/x/y"), std::string::npos);
  EXPECT_EQ(FXErrorUtil::GetWin32(CTqError::FromErrno(EACCES)), 5u);
  // A full disk gives the same code as the Windows error 112 made by ErrorWin32.
  CTqError full = CTqError::FromErrno(ENOSPC);
  CTqError win = FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, 112, "disk full");
  EXPECT_EQ(full.GetErrorCode(), win.GetErrorCode());
  EXPECT_FALSE(FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, 0, "").IsError());
  EXPECT_FALSE(CTqError::FromErrno(0).IsError());

  CTqError h = FXErrorUtil::ErrorHResult(FXCodeLocation("f.cpp", "fn()", 12), 0x80000010, "Error");
  EXPECT_EQ(static_cast<uint32_t>(h.GetErrorCode()), 0x80000010u);
  EXPECT_EQ(h.GetFile(), "f.cpp");
  EXPECT_EQ(h.GetLine(), 12);
  EXPECT_EQ(FXErrorUtil::GetWin32(h), 0x80000010u);
}

}  // namespace
