// Version types: parsing of service-pack names, text formats, compare types.
#include "platform/FullVersion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Pins down how version values are parsed, printed and compared, using small tables of inputs and
// expected results. This helper sets eight fields one after another and leaves the rest at their
// defaults; the FullVersion tests build most of their values with it. The minor is passed as a
// plain int, so a letter such as 'a' and a number such as 3 take the same path. The _SPVersion
// tests come first, because a FullVersion can be built from an _SPVersion and turned back into
// one. The tests share no state and can run in any order.
FullVersion Make(int rel, int build, int sp, int minor, int trans, int rev, int cu, int cuTrans) {
  FullVersion v;
  v.Set(VF_RELEASE, rel);
  v.Set(VF_BUILD, build);
  v.Set(VF_SP_MAJOR, sp);
  v.Set(VF_SP_MINOR, minor);
  v.Set(VF_TRANSACTION_ID, trans);
  v.Set(VF_REVISION, rev);
  v.Set(VF_UP_NUMBER, cu);
  v.Set(VF_UP_TRANSACTION_ID, cuTrans);
  return v;
}

// One row holds a name and the values it must parse to. minor is an int so that a row can hold
// either a letter code or a small number. shortText is the form without the "SP" prefix.
struct NameCase {
  const char* name;
  int sp;
  int minor;
  int trans;
  int rev;
  const char* shortText;
};

TEST(SPVersion, ParsesServicePackNames) {
  // The rows fix the edge cases: the prefix and the minor letter are read in either case and the
  // letter is stored in lower case, a name without a number gives 0, and a number too large for an
  // int stops at 2147483647 instead of wrapping. Text that is not a minor or folder part, like
  // "-HotFix-7", is ignored.
  const NameCase cases[] = {
      {"SP32", 32, 0, 0, 0, "32"},
      {"sp12A", 12, 'a', 0, 0, "12a"},
      {"SP12.3", 12, 3, 0, 0, "12.3"},
      {"32", 32, 0, 0, 0, "32"},
      {"SP32_2300_R1000", 32, 0, 2300, 1000, "32"},
      {"SP20-HotFix-7", 20, 0, 0, 0, "20"},
      {"ServicePack", 0, 0, 0, 0, "0"},
      {"", 0, 0, 0, 0, "0"},
      {"SP-1", -1, 0, 0, 0, "-1"},
      {"SP99999999999999", 2147483647, 0, 0, 0, "2147483647"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Zeros for transaction and revision leave room for the folder part of the name, so
    // "SP32_2300_R1000" yields 2300 and 1000.
    _SPVersion v(c.name, "", 0, 0, 0);
    EXPECT_EQ(v.servicePack, c.sp);
    // The cast compares the minor as a number from 0 to 255, whatever the signedness of plain
    // char.
    EXPECT_EQ(static_cast<unsigned char>(v.spMinor), c.minor);
    EXPECT_EQ(v.transactionId, c.trans);
    EXPECT_EQ(v.revision, c.rev);
    EXPECT_EQ(v.ToStr(false), c.shortText);
    EXPECT_EQ(v.ToStr(true), std::string("SP") + c.shortText);
    // The short text read back as a name gives the same service pack.
    _SPVersion again(std::string("SP") + v.ToStr(false), "", 0, 0, 0);
    // Transaction and revision are not compared, since the short text drops them:
    // "SP32_2300_R1000" shortens to "32".
    EXPECT_EQ(again.servicePack, v.servicePack);
    EXPECT_EQ(again.spMinor, v.spMinor);
  }
  // Null pointers must be accepted for both names and count as a name without a number.
  _SPVersion fromNull(static_cast<const char*>(nullptr), nullptr, 0, 0, 0);
  EXPECT_EQ(fromNull.servicePack, 0);
}

TEST(SPVersion, ExplicitNumbersWinOverTheFolderPart) {
  // The name alone would give 2300 and 1000; the nonzero arguments 7 and 9 replace them. The
  // folder name is then composed from the stored numbers, not copied from the name, hence
  // "SP32_7_R9".
  _SPVersion v("SP32_2300_R1000", "CU4", 80, 7, 9);
  EXPECT_EQ(v.transactionId, 7);
  EXPECT_EQ(v.revision, 9);
  EXPECT_EQ(v.buildNumber, 80);
  EXPECT_EQ(v.cuName, "CU4");
  EXPECT_EQ(v.getSPFolderNameStr(), "SP32_7_R9");
  _SPVersion numbers(-1, 0, 0, 0);
  EXPECT_EQ(numbers.getSPFolderNameStr(), "SP-1_0_R0");
}

// Neighbours often differ in a single field, which isolates it: 12b with transaction 0 against 5,
// then revision 0 against 1. The last step shows precedence, as a bare 13 beats 12b with
// transaction 5 and revision 1.
TEST(SPVersion, OrdersByServicePackMinorTransactionRevision) {
  // Each version is greater than the one before it.
  const std::vector<_SPVersion> ascending = {_SPVersion(-1),
                                             _SPVersion(),
                                             _SPVersion("SP10", "", 0, 0, 0),
                                             _SPVersion("SP12", "", 0, 0, 0),
                                             _SPVersion("SP12a", "", 0, 0, 0),
                                             _SPVersion("SP12b", "", 0, 0, 0),
                                             _SPVersion(12, 'b', 5, 0),
                                             _SPVersion(12, 'b', 5, 1),
                                             _SPVersion(13)};
  for (size_t i = 1; i < ascending.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(ascending[i] > ascending[i - 1]);
    EXPECT_FALSE(ascending[i - 1] > ascending[i]);
    EXPECT_TRUE(ascending[i] != ascending[i - 1]);
  }
  // Release and build describe the media and take no part.
  _SPVersion a("SP32", "", 80, 0, 0), b("SP32", "", 0, 0, 0);
  a.releaseNumber = 11;
  EXPECT_TRUE(a == b);
}

TEST(SPVersion, SetSPNameFollowsTheNumber) {
  _SPVersion v(5, 0, 11, 12);
  // "SP32" has no folder part, so only the service pack moves from 5 to 32, and transaction 11
  // survives.
  v.SetSPName("SP32");
  EXPECT_EQ(v.servicePack, 32);
  EXPECT_EQ(v.GetSPName(), "SP32");
  EXPECT_EQ(v.transactionId, 11);
  v.SetSPName("nonsense");  // no number: the number stays
  EXPECT_EQ(v.servicePack, 32);
}

// A letter minor is glued to the service pack ("12a"), while a numeric one becomes a dotted part
// of its own ("12.3"). Format 4 therefore has six parts for the first and seven for the second. An
// unknown format such as 99 prints like format 4.
TEST(FullVersion, FormatsOfOneVersion) {
  const FullVersion v = Make(11, 80, 32, 0, 2300, 1000, 4, 2400);
  const FullVersion letter = Make(11, 80, 12, 'a', 5, 1, 0, 0);
  const FullVersion numericMinor = Make(11, 80, 12, 3, 5, 1, 0, 0);
  struct Case {
    const FullVersion* v;
    int format;
    const char* text;
  } cases[] = {
      {&v, 1, "SP32"},
      {&v, 3, "11.80 SP32_2300_R1000"},
      {&v, 4, "11.80.32.2300.1000.4"},
      {&v, 5, "SP32_2300_R1000"},
      {&v, 6, "11.80 SP32 Transaction 2300 Revision 1000 CU 4 CUTransaction 2400"},
      {&v, 7, "4.2400"},
      {&v, 8, "11.80.32.2300"},
      {&v, 99, "11.80.32.2300.1000.4"},
      {&letter, 1, "SP12a"},
      {&letter, 4, "11.80.12a.5.1.0"},
      {&letter, 8, "11.80.12a.5"},
      {&numericMinor, 1, "SP12.3"},
      {&numericMinor, 4, "11.80.12.3.5.1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.v->formatted_str(c.format), c.text);
  }
}

TEST(FullVersion, ReadableFormatsRoundTrip) {
  const std::vector<FullVersion> versions = {
      Make(11, 80, 32, 0, 2300, 1000, 4, 2400), Make(16, 0, 12, 'a', 5, 1, 0, 0),
      Make(11, 80, 12, 3, 5, 1, 2, 9), FullVersion(_SPVersion(-1, 0, 0, 0)), FullVersion()};
  // Each format restores the fields it names.
  const std::vector<std::pair<int, std::vector<int>>> formats = {
      {1, {VF_SP_MAJOR, VF_SP_MINOR}},
      {4,
       {VF_RELEASE, VF_BUILD, VF_SP_MAJOR, VF_SP_MINOR, VF_TRANSACTION_ID, VF_REVISION,
        VF_UP_NUMBER}},
      {5, {VF_SP_MAJOR, VF_TRANSACTION_ID, VF_REVISION}},
      {7, {VF_UP_NUMBER, VF_UP_TRANSACTION_ID}},
      {8, {VF_RELEASE, VF_BUILD, VF_SP_MAJOR, VF_SP_MINOR, VF_TRANSACTION_ID}},
  };
  for (const FullVersion& v : versions) {
    for (const auto& f : formats) {
      const std::string text = v.formatted_str(f.first);
      SCOPED_TRACE(text);
      // No version in the list contains 77, so a field that parsing skipped shows up as a
      // mismatch. The minor starts at 0 instead.
      FullVersion back = Make(77, 77, 77, 0, 77, 77, 77, 77);
      ASSERT_TRUE(back.set_formatted_str(f.first, text));
      for (int field : f.second) EXPECT_EQ(back.Get(field), v.Get(field)) << "field " << field;
    }
  }
}

TEST(FullVersion, RefusesTextsThatDoNotFit) {
  // Format 4 takes six or seven parts, so three and eight are refused. "11.80.32a.3.5" fails
  // because it gives both a letter and a numeric minor.
  const struct {
    int format;
    const char* text;
  } cases[] = {
      {1, ""},
      {1, "abc"},
      {1, "SP32x9"},
      {1, "SP32_1_R2"},
      {4, "11.80.32"},
      {4, "a.b.c.d.e.f"},
      {4, "11.80.32.1.2.3.4.5"},
      {5, "SP32"},
      {5, "SP32_1"},
      {7, "4.x"},
      {7, ""},
      {8, "11.80.x.5"},
      {8, "11.80.32a.3.5"},
      {3, "11.80 SP32_1_R2"},
      {6, "anything"},
      {2, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.format) + " [" + c.text + "]");
    FullVersion v = Make(1, 2, 3, 0, 5, 6, 8, 9);
    const FullVersion before = v;
    EXPECT_FALSE(v.set_formatted_str(c.format, c.text));
    // Format 6 prints all eight fields set by Make, so it reveals a partial write. For "4.x" the
    // update pack must still be 8, not 4.
    EXPECT_EQ(v.formatted_str(6), before.formatted_str(6));
  }
}

TEST(FullVersion, RegistryFormsAcceptBareNumbers) {
  FullVersion v = Make(11, 80, 32, 0, 1, 1000, 0, 0);
  ASSERT_TRUE(v.set_formatted_str(8, "2300"));  // transaction id only
  EXPECT_EQ(v.Get(VF_TRANSACTION_ID), 2300);
  EXPECT_EQ(v.Get(VF_SP_MAJOR), 32);
  ASSERT_TRUE(v.set_formatted_str(7, "4"));  // update-pack number only
  EXPECT_EQ(v.Get(VF_UP_NUMBER), 4);
  ASSERT_TRUE(v.set_formatted_str(8, "11.80.33.2400"));
  EXPECT_EQ(v.formatted_str(1), "SP33");
  EXPECT_EQ(v.Get(VF_REVISION), 1000);  // not named by format 8: kept
}

TEST(FullVersion, TokenFormatIsOneSafePathComponent) {
  const std::vector<FullVersion> versions = {FullVersion(_SPVersion(-1, 0, 0, 0)), FullVersion(),
                                             Make(-5, -6, 12, 'z', -7, -8, -9, 0),
                                             Make(11, 80, 12, 200, 5, 1, 0, 0)};
  for (const FullVersion& v : versions) {
    const std::string t = v.formatted_str(4);
    SCOPED_TRACE(t);
    // "." and ".." would pass the character check below, yet they name the current and parent
    // folder, so they are excluded separately.
    EXPECT_FALSE(t.empty());
    EXPECT_NE(t, ".");
    EXPECT_NE(t, "..");
    // The permitted set has no slash, backslash, space or capital, which keeps the text a single
    // folder name even for negative numbers or a minor of 200.
    EXPECT_EQ(t.find_first_not_of("0123456789.-abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  }
  EXPECT_EQ(FullVersion(_SPVersion(-1, 0, 0, 0)).formatted_str(4), "0.0.-1.0.0.0");
}

TEST(FullVersion, CompareTypes) {
  const FullVersion base = Make(11, 80, 32, 0, 2300, 1000, 4, 2400);
  // One field raised at a time: expected sign of Compare(base, raised) for
  // compare types 0, 1 and 3.
  const struct {
    int field;
    int type0, type1, type3;
  } cases[] = {
      {VF_RELEASE, -1, -1, -1},       {VF_BUILD, 0, -1, -1},
      {VF_SP_MAJOR, -1, -1, -1},      {VF_SP_MINOR, -1, -1, -1},
      {VF_TRANSACTION_ID, 0, -1, -1}, {VF_REVISION, 0, -1, -1},
      {VF_UP_NUMBER, 0, 0, -1},       {VF_UP_TRANSACTION_ID, 0, 0, -1},
      {VF_RESERVED_4, 0, 0, 0},       {VF_RESERVED_7, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    FullVersion raised = base;
    raised.Set(c.field, base.Get(c.field) + 1);
    // Equality is tested, not just the sign, so Compare has to return exactly -1, 0 or 1.
    EXPECT_EQ(base.Compare(raised, CT_FEATURE_RELEASE), c.type0);
    EXPECT_EQ(base.Compare(raised, CT_MEDIA), c.type1);
    EXPECT_EQ(base.Compare(raised, CT_FULL), c.type3);
    EXPECT_EQ(raised.Compare(base, CT_FULL), -c.type3);
    EXPECT_EQ(FullVersion::Compare(base, raised, 1), c.type1);
    EXPECT_EQ(base.Compare(raised, 2), c.type3);  // unknown type: like 3
  }
  // Type 3 refines type 1, type 1 refines type 0.
  const FullVersion otherCu = Make(11, 80, 32, 0, 2300, 1000, 0, 0);
  EXPECT_EQ(otherCu.Compare(base, CT_MEDIA), 0);
  EXPECT_LT(otherCu.Compare(base, CT_FULL), 0);
}

TEST(FullVersion, ConversionsCarryTheFields) {
  _SPVersion sp("SP32a", "CU name", 80, 2300, 1000);
  // The constructor takes no release, so it is set separately before the conversion.
  sp.releaseNumber = 11;
  FullVersion v(sp, _UPVersion(4, 2400, "Maintenance Release 4"));
  EXPECT_EQ(v.formatted_str(6),
            "11.80 SP32a Transaction 2300 Revision 1000 CU 4 CUTransaction 2400");
  _SPVersion back = v.GetSPVersion();
  EXPECT_EQ(back.releaseNumber, 11);
  EXPECT_EQ(back.buildNumber, 80);
  EXPECT_EQ(back.spMinor, 'a');
  EXPECT_EQ(back.spName, "SP32a");
  EXPECT_EQ(back.cuName, "CU name");
  EXPECT_TRUE(back == sp);
  _UPVersion up = v.GetUPVersion();
  EXPECT_EQ(up.packNumber, 4);
  EXPECT_EQ(up.transactionId, 2400);
  EXPECT_EQ(up.friendlyName, "Maintenance Release 4");
  EXPECT_EQ(FullVersion(sp).Get(VF_UP_NUMBER), 0);
  // Fields out of range read 0 and are not written.
  v.Set(10, 5);
  v.Set(-1, 5);
  EXPECT_EQ(v.Get(10), 0);
  EXPECT_EQ(v.Get(-1), 0);
  // The text is the bare number, although this version also has the minor 'a'.
  EXPECT_EQ(v.GetStr(VF_SP_MAJOR), "32");
}

TEST(FullVersion, DefaultIsServicePackZero) {
  const FullVersion def;
  const FullVersion zero = _SPVersion(0);
  for (int type : {0, 1, 3}) EXPECT_EQ(def.Compare(zero, type), 0);
  // Zero is not the lowest service pack: -1 sorts below the default.
  EXPECT_GT(def.Compare(_SPVersion(-1), CT_FULL), 0);
  EXPECT_TRUE(def == zero);
}

}  // namespace
