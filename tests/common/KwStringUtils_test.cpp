// Text and list helpers.
#include "common/KwStringUtils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <string>
#include <vector>

namespace {

// StrIStr gives the zero-based position of the first match whatever the case, or -1 when there is
// none or either argument is null. In the cache path "/cache/" takes 7 characters and "KWMedia/"
// another 8, so "Update.INI" starts at 15. An empty needle matches at 0.
TEST(StringSearch, StrIStrAndCase) {
  struct Case {
    const char* hay;
    const char* needle;
    int expected;
  } cases[] = {
      {"Updates.TXT", "updates.txt", 0},
      {"abc", "d", -1},
      {"/cache/KWMedia/Update.INI", "update.ini", 15},
      {"abc", "", 0},
      {nullptr, "a", -1},
      {"a", nullptr, -1},
  };
  for (const Case& c : cases) {
    // Building a std::string from a null pointer is undefined, so the two null rows are traced as
    // "(null)".
    SCOPED_TRACE(std::string(c.hay ? c.hay : "(null)") + " / " + (c.needle ? c.needle : "(null)"));
    EXPECT_EQ(StrIStr(c.hay, c.needle), c.expected);
  }
  EXPECT_EQ(ToLowerCase("PkG.XmL"), "pkg.xml");
  EXPECT_EQ(ToLowerCase(nullptr), "");
}

// An affix longer than the text fails both ways ("ab" against "abc"), while an empty affix matches
// both ends, even of an empty text.
TEST(StringSearch, StartsAndEndsWith) {
  struct Case {
    const char* text;
    const char* affix;
    bool ignoreCase;
    bool starts;
    bool ends;
  } cases[] = {
      {"pkg.XML", ".xml", true, false, true},
      {"pkg.XML", ".xml", false, false, false},
      {"ab", "abc", true, false, false},
      {"abc", "", false, true, true},
      {"", "", false, true, true},
      {"Linux-x8664", "linux", true, true, false},
      {"Linux-x8664", "linux", false, false, false},
      {"SP32", "SP", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.affix);
    EXPECT_EQ(StartsWith(c.text, c.affix, c.ignoreCase), c.starts);
    EXPECT_EQ(EndsWith(c.text, c.affix, c.ignoreCase), c.ends);
  }
}

TEST(StringTrim, Table) {
  struct Case {
    const char* label;
    // Each operation edits its argument in place. The lambdas capture nothing, so they convert to
    // this plain function pointer while fixing the extra character argument.
    void (*op)(std::string&);
    std::string in;
    std::string out;
  } cases[] = {
      {"backslash a/b//", StripTrailingBackslash, "a/b//", "a/b/"},
      {"backslash win", StripTrailingBackslash, "c:\\x\\", "c:\\x"},
      {"backslash empty", StripTrailingBackslash, "", ""},
      {"whitespace CR stops", StripTrailingWhitespace, "abc \n\r", "abc \n\r"},
      {"whitespace four", StripTrailingWhitespace, "abc \n \n", "abc"},
      {"whitespace tab stays", StripTrailingWhitespace, "abc\t ", "abc\t"},
      {"whitespace all", StripTrailingWhitespace, " \n", ""},
      {"commas then whitespace", [](std::string& t) { StripTrailingChars(t, ','); }, "11.0.0,, \n",
       "11.0.0"},
      {"commas stop at a tab", [](std::string& t) { StripTrailingChars(t, ','); }, "a,\t,", "a,\t"},
      {"erase absent", [](std::string& t) { EraseCharFromString(t, 'x'); }, "abc", "abc"},
      {"erase from the first", [](std::string& t) { EraseCharFromString(t, '.'); }, "ab.c.d", "ab"},
  };
  // The rows pin where each trim stops. StripTrailingBackslash drops one separator of either kind,
  // so "a/b//" keeps a slash. Whitespace means space and newline here: a tab or carriage return
  // ends the trim. StripTrailingChars takes whitespace along with its character, turning "11.0.0,,
  // \n" into "11.0.0". EraseCharFromString cuts from the first hit to the end, so "ab.c.d" leaves
  // "ab".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string s = c.in;
    c.op(s);
    EXPECT_EQ(s, c.out);
  }
}

TEST(StringSplit, NumbersAndWords) {
  std::vector<unsigned int> nums = {9};
  // Parsed numbers are appended after the 9 already there. Empty pieces are skipped, "x" has no
  // digits and becomes 0, and -1 wraps to 4294967295 in an unsigned int.
  StringToVector(",,12,x,-1,", nums, ",");
  EXPECT_EQ(nums, (std::vector<unsigned int>{9, 12, 0, 4294967295u}));

  std::list<int> list;
  std::string empty;
  StringToList(empty, list, ",");
  EXPECT_TRUE(list.empty());
  // Leading blanks and a sign are accepted, and parsing stops at the first character that is no
  // digit, so " 4x " yields 4.
  std::string ids = " 3, 4x ,+5,-6";
  StringToList(ids, list, ",");
  EXPECT_EQ(list, (std::list<int>{3, 4, 5, -6}));

  std::vector<std::string> words = {"keep"};
  // Each character of the delimiter text separates by itself, and a run of them such as "\n\n|"
  // produces no empty words.
  StringToVector("a|b\n\n|c", words, "\n|");
  EXPECT_EQ(words, (std::vector<std::string>{"keep", "a", "b", "c"}));

  // An empty delimiter set makes the whole text one token.
  words.clear();
  StringToVector("a b", words, "");
  EXPECT_EQ(words, (std::vector<std::string>{"a b"}));
  words.clear();
  StringToVector("", words, "");
  EXPECT_TRUE(words.empty());

  std::vector<std::string> tokens = {"old"};
  // Unlike StringToVector, GetTokens discards what the vector held, so "old" is gone. Parentheses,
  // commas, blanks, tabs and newlines all separate.
  GetTokens("(a, b)\tc\n", tokens);
  EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(StringJoin, ListAndVector) {
  // The separator follows every element, the last one included, so a caller has to expect the
  // trailing comma; an empty list gives an empty text.
  EXPECT_EQ(ListToString({7}), "7,");
  EXPECT_EQ(ListToString({1, 2, 3}), "1,2,3,");
  EXPECT_EQ(ListToString({}), "");
  EXPECT_EQ(VectorToString(std::vector<unsigned int>{1, 2}, " "), "1 2 ");
  EXPECT_EQ(VectorToString(std::vector<unsigned long long>{18446744073709551615ull}, ","),
            "18446744073709551615,");
  EXPECT_EQ(VectorToString(std::vector<unsigned int>{}, ","), "");
}

TEST(StringMembership, FindInListFamily) {
  char a[] = "Linux", b[] = "AIX";
  std::list<char*> names = {a, nullptr, b};
  EXPECT_TRUE(FindInList("aix", names));
  EXPECT_FALSE(FindInList("sol", names));
  // A null text is not found even though the list itself holds a null entry.
  EXPECT_FALSE(FindInList(static_cast<const char*>(nullptr), names));

  PInfo p1, p2;
  p1.name = nullptr;
  // The name must come from new[], because the later FreeElementsInList(infos) releases it. The
  // records p1 and p2 are on the stack, which works because that call frees names and not records.
  p2.name = new char[8];
  strcpy(p2.name, "Upd_12");
  std::vector<PInfo*> infos = {&p1, nullptr, &p2};
  EXPECT_TRUE(FindInList("upd_12", infos));
  // The whole name has to match: "upd_1" is only the beginning of "Upd_12".
  EXPECT_FALSE(FindInList("upd_1", infos));

  std::list<int> ints = {1, 5};
  EXPECT_TRUE(FindInList(5, ints));
  EXPECT_FALSE(FindInList(2, ints));
  EXPECT_TRUE(FindInList(1, std::vector<int>{1}));
  EXPECT_FALSE(FindInList(1, std::vector<int>{}));

  AppInfo* x = new AppInfo;
  x->id = -3;
  AppInfo* y = new AppInfo;
  y->id = 4;
  AppInfo* z = new AppInfo;
  z->id = 4;
  // y and z share id 4, so the search has to return the first of them in list order and step over
  // the null entry on the way.
  std::vector<AppInfo*> apps = {x, nullptr, y, z};
  AppInfo* found = nullptr;
  EXPECT_TRUE(FindInList(4, apps, found));
  EXPECT_EQ(found, y);
  EXPECT_TRUE(FindInList(-3, apps, found));
  EXPECT_EQ(found, x);
  // The sentinel is just a recognisable non-null address and is never dereferenced. It shows that
  // a failed search leaves the output argument untouched rather than setting it to null.
  AppInfo* sentinel = reinterpret_cast<AppInfo*>(&found);
  found = sentinel;
  EXPECT_FALSE(FindInList(9, apps, found));
  EXPECT_EQ(found, sentinel);

  // The search runs the other way round here: each list entry is looked for inside the text, with
  // case respected, so "12" is found in "fix (12)" and "FIX" is not.
  EXPECT_TRUE(FindInList(std::string("fix (12)"), std::vector<std::string>{"12"}));
  EXPECT_FALSE(FindInList(std::string("fix (12)"), std::vector<std::string>{"FIX"}));
  EXPECT_FALSE(FindInList(std::string("a"), std::vector<std::string>{}));
  EXPECT_TRUE(FindInListWithCommaAndSpace("b", "a, b,c"));
  EXPECT_FALSE(FindInListWithCommaAndSpace("B", "a, b,c"));
  // An empty name is not found, although "a,,b" has an empty item between its commas.
  EXPECT_FALSE(FindInListWithCommaAndSpace("", "a,,b"));

  FreeElementsInList(infos);
  for (AppInfo* app : apps) {
    if (!app) continue;
    app->packages.push_back(new PInfo);
    app->packages.back()->name = new char[2]{'q', 0};
  }
  // The package pointers are saved first because the AppInfo records, and the vectors inside them,
  // are gone after the release.
  std::vector<PInfo*> owned;
  for (AppInfo* app : apps)
    if (app) owned.push_back(app->packages.back());
  FreeElementsInList(apps);  // releases names and the AppInfo records, not the PInfo records
  EXPECT_EQ(apps.size(), 4u);
  for (PInfo* p : owned) {
    EXPECT_EQ(p->name, nullptr);
    delete p;
  }
  apps.clear();
}

TEST(StringMembership, FreePInfoNames) {
  std::vector<PInfo*> list;
  for (int i = 0; i < 3; ++i) {
    PInfo* p = new PInfo;
    // The middle record gets no name and the list ends in a null entry, so the release has to cope
    // with both.
    if (i != 1) p->name = new char[4]{'a', 'b', 'c', 0};
    list.push_back(p);
  }
  list.push_back(nullptr);
  FreeElementsInList(list);
  ASSERT_EQ(list.size(), 4u);
  for (PInfo* p : list) {
    if (!p) continue;
    EXPECT_EQ(p->name, nullptr);
    delete p;
  }
}

// Characters before the start index are kept: with start 2 the colon at index 1 of "c:/x:y"
// survives, with start 0 it is replaced too. Backslashes are left alone, and a start at or past
// the end changes nothing.
TEST(StringFileNames, ReplaceSpecialChars) {
  struct Case {
    std::string in;
    unsigned int start;
    std::string out;
  } cases[] = {
      {"c:/x:y", 2, "c:_x_y"},
      {"c:/x:y", 0, "c__x_y"},
      {"a\\b*c?d\"e<f>g|h%i", 0, "a\\b_c_d_e_f_g_h_i"},
      {"abc:", 4, "abc:"},
      {"abc:", 99, "abc:"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    replaceSpecialChars(s, c.start, '_');
    EXPECT_EQ(s, c.out) << c.in << " from " << c.start;
  }
}

TEST(StringErrors, ErrorCodeText) {
  EXPECT_EQ(GetErrorCodeAsString(ENOENT), std::string(strerror(ENOENT)));
  std::string text = GetErrorCodeAsString(EACCES);
  ASSERT_FALSE(text.empty());
  // The text must come without trailing blanks or line ends, and even a number that is no known
  // error, such as 99999, must give some text.
  EXPECT_NE(text.back(), ' ');
  EXPECT_NE(text.back(), '\n');
  EXPECT_FALSE(GetErrorCodeAsString(99999).empty());
}

}  // namespace
