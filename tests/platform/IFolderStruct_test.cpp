// Folder-structure readers: the default layouts of a software cache and of the
// download center, placeholders and versions, and what a reader refuses.
#include "platform/IFolderStruct.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/KwMessages.h"
#include "platform/XMLEncoder.h"
#include "support/TempHostRoot.h"

using KWInstallCommonUtils::IFolderStruct;

namespace {

// Checks the reader that turns an XML folder layout, a map of placeholder values and a version
// into folder paths, file paths and file-name lists. Make decodes the XML and calls the factory; a
// refusal shows as a status code together with a null reader. Level and PlaceholdersOf supply
// matching values, and LayoutXml writes small custom layouts that go through the same decoding. A
// query made with an all-zero version is answered from the placeholder values, while another
// version takes their place. A path the reader cannot give comes back empty.
typedef std::map<std::string, std::string> Placeholders;

// The level 11.80 SP32, transaction 2300, revision 1000, update pack 4.
FullVersion Level(int sp = 32, int trans = 2300, int rev = 1000, int cu = 4) {
  FullVersion v;
  v.Set(VF_RELEASE, 11);
  v.Set(VF_BUILD, 80);
  v.Set(VF_SP_MAJOR, sp);
  v.Set(VF_TRANSACTION_ID, trans);
  v.Set(VF_REVISION, rev);
  v.Set(VF_UP_NUMBER, cu);
  return v;
}

// The placeholders of a level, as the retrieval code fills them.
Placeholders PlaceholdersOf(const std::string& root, const FullVersion& v) {
  return {{"MEDIAROOT", root},
          {"VERSION", v.GetStr(VF_RELEASE)},
          {"BUILD", v.GetStr(VF_BUILD)},
          {"SPMAJOR", v.GetStr(VF_SP_MAJOR)},
          {"TRANSACTIONID", v.GetStr(VF_TRANSACTION_ID)},
          {"REVISIONID", v.GetStr(VF_REVISION)},
          {"CUNUMBER", v.GetStr(VF_UP_NUMBER)}};
}

// Owns the reader. Code that frees one through DestroyFolderStructReader must call release()
// first, or it would be destroyed twice.
typedef std::unique_ptr<IFolderStruct> ReaderPtr;

// Decodes a template and builds a reader; status receives the factory's result.
ReaderPtr Make(const std::string& xml, const Placeholders& values, int* status = nullptr,
               const std::string& separator = "/", const FullVersion& version = Level()) {
  // The description ends with this call while the reader lives on, so the reader must hold its own
  // copy of whatever it uses later.
  UpdatePatches::CacheHierarchy layout;
  // Fatal assertions work only in functions returning void, so a decoding error is reported here
  // and the call carries on.
  EXPECT_EQ(0, XMLDecoder::unSerialize(layout, xml)) << XMLDecoder::lastErrorText();
  EvDebug log;
  // Starting from -1 makes a factory that never writes its result look like a failure.
  int rc = -1;
  ReaderPtr reader = CreateFolderStructReader(&log, &layout, values, version, separator, rc);
  if (status != nullptr) *status = rc;
  // An error must never come with a usable reader. The opposite case, status 0 with a null reader,
  // is left to the callers.
  if (rc != 0) {
    EXPECT_EQ(nullptr, reader);
  }
  return reader;
}

// A layout of one's own: folders and files as (type, path), lists as (kind, names).
std::string LayoutXml(const std::vector<std::pair<int, std::string>>& folders,
                      const std::vector<std::pair<int, std::vector<std::string>>>& lists = {},
                      const std::vector<std::vector<std::string>>& oses = {{"WinX64", "Windows",
                                                                            "BinaryPayload"}},
                      const std::string& family = "") {
  UpdatePatches::CacheHierarchy layout;
  layout.setName("Test");
  for (const auto& f : folders) {
    UpdatePatches::CacheHierarchyEntry e;
    e.setType(f.first);
    e.setPath(f.second);
    // Without a family the element stays unset, which differs from writing an empty one.
    if (!family.empty()) e.setFamily(family);
    layout.addFolders(e);
  }
  for (const auto& l : lists) {
    UpdatePatches::CacheHierarchyEntry e;
    e.setType(l.first);
    e.setNames(l.second);
    layout.addFileLists(e);
  }
  // Each entry must hold three strings in the order name, family, folder, since they are read by
  // fixed index.
  for (const auto& o : oses) {
    UpdatePatches::CacheHierarchyOS e;
    e.setName(o[0]);
    e.setFamily(o[1]);
    e.setFolder(o[2]);
    layout.addOSFolders(e);
  }
  std::string xml;
  EXPECT_EQ(0, XMLEncoder::serialize(layout, xml));
  return xml;
}

// All numbers are zero, which a query takes to mean the level the reader was built for. A default
// FullVersion() has the same effect.
const FullVersion kEmpty = FullVersion(_SPVersion(0));

// The values appear in failure messages as numbers, so "layout 0" is kLocal and "layout 3" is
// kCenterStaging.
enum Template { kLocal, kLocalSingle, kCenter, kCenterStaging };

// The local flag decides whether there is a level folder such as SP32_2300_R1000. For the download
// center, (true, false) puts a BUILD80 folder below the release, while (false, true) uses
// KWMedia-Staging and has no build folder.
const char* TemplateText(Template t) {
  switch (t) {
    case kLocal:
      return IFolderStruct::GetDefaultLocalCacheStruct(true);
    case kLocalSingle:
      return IFolderStruct::GetDefaultLocalCacheStruct(false);
    case kCenter:
      return IFolderStruct::GetDefaultDownloadCenterStruct(true, false);
    case kCenterStaging:
      return IFolderStruct::GetDefaultDownloadCenterStruct(false, true);
  }
  // Reached only for a value outside the four enumerators; without it the function could end
  // without returning anything.
  return "";
}

// The local root starts with a separator and the download center's with a host name, so both kinds
// of root are covered.
std::string RootOf(Template t) {
  return t == kLocal || t == kLocalSingle ? "/cache" : "dl.example.com/pub";
}

TEST(FolderStructTemplates, AreConstantAndDecode) {
  kwtest::TempHostRoot host;
  for (Template t : {kLocal, kLocalSingle, kCenter, kCenterStaging}) {
    SCOPED_TRACE(t);
    const char* text = TemplateText(t);
    // Fatal, because building a std::string from a null pointer in the next check would be
    // undefined.
    ASSERT_NE(nullptr, text);
    EXPECT_NE(std::string(), text);
    // Two const char* operands are compared by address, so this demands the very same pointer on
    // each call, not merely equal text.
    EXPECT_EQ(text, TemplateText(t)) << "the same constant text on every call";
    UpdatePatches::CacheHierarchy layout;
    ASSERT_EQ(0, XMLDecoder::unSerialize(layout, text)) << XMLDecoder::lastErrorText();
    // The getters return pointers, so null has to be ruled out before the list is read.
    ASSERT_NE(nullptr, layout.getFolders());
    EXPECT_FALSE(layout.getFolders()->empty());
    ASSERT_NE(nullptr, layout.getOSFolders());
  }
  // These compare the characters, unlike the address check above. Between them they show that
  // changing any single flag produces a different template.
  EXPECT_STRNE(TemplateText(kLocal), TemplateText(kLocalSingle));
  EXPECT_STRNE(IFolderStruct::GetDefaultDownloadCenterStruct(true, false),
               IFolderStruct::GetDefaultDownloadCenterStruct(true, true));
  EXPECT_STRNE(IFolderStruct::GetDefaultDownloadCenterStruct(true, false),
               IFolderStruct::GetDefaultDownloadCenterStruct(false, false));
}

// One query and its answer. The type numbers of folders and files are separate sets: in the local
// layout folder type 3 is the Updates folder, while file type 3 is HotfixConfig.xml.
struct PathCase {
  Template layout;
  bool file;  // GetFilePath, else GetFolderPath
  int type;
  const char* os;
  const char* expected;  // "" : the reader has none
};

// These are macros because adjacent string literals are joined at compile time, which named
// constants would not allow. They are undefined again after the table.
#define FR "/cache/KWMedia/11.0.0/SP32_2300_R1000"
// Single-level media place Windows, Unix and Config directly in the release folder.
#define REL "/cache/KWMedia/11.0.0"
// Here the build has a folder of its own and the service pack appears one level down as SP32DVD,
// without transaction or revision.
#define DC "dl.example.com/pub/KWMedia/11.0.0/BUILD80"
#define DCS "dl.example.com/pub/KWMedia-Staging/11.0.0"

// For folder type 9 on linux-x8664, /cache is followed by KWMedia, 11.0.0, SP32_2300_R1000, then
// the family folder Unix, the system folder linux-x8664, LooseUpdates and CU4. Type 4 exists only
// in the download center, and type 11 only where a level has its own folder. An operating system
// is needed only when the path depends on one, so type 11 works with "" but file type 10 does not.
// Names match in any case and the result uses the layout's spelling, as the LINUX-X8664 row shows.
const PathCase kPathCases[] = {
    // Local cache with feature-release folders.
    {kLocal, false, 2, "WinX64", FR "/Windows"},
    {kLocal, false, 2, "Windows", FR "/Windows"},
    {kLocal, false, 2, "linux-x8664", FR "/Unix"},
    {kLocal, false, 5, "WinX64", FR "/Windows/BinaryPayload"},
    {kLocal, false, 5, "Windows", FR "/Windows/BinaryPayload32"},
    {kLocal, false, 5, "linux-x8664", FR "/Unix/linux-x8664"},
    {kLocal, false, 5, "LINUX-X8664", FR "/Unix/linux-x8664"},
    {kLocal, false, 6, "WinX64", FR "/Windows/BinaryPayload/LooseUpdates"},
    {kLocal, false, 6, "aix-ppc", FR "/Unix/aix-ppc/LooseUpdates"},
    {kLocal, false, 3, "WinX64", FR "/Windows/BinaryPayload/LooseUpdates/Updates"},
    {kLocal, false, 3, "Windows", FR "/Windows/BinaryPayload32/LooseUpdates/Updates"},
    {kLocal, false, 3, "linux-arm64", FR "/Unix/linux-arm64/LooseUpdates/Updates"},
    {kLocal, false, 9, "WinX64", FR "/Windows/BinaryPayload/LooseUpdates/CU4"},
    {kLocal, false, 10, "linux-x8664", FR "/Unix/linux-x8664/LooseUpdates/CU4/Updates"},
    {kLocal, false, 11, "", FR},
    {kLocal, false, 11, "WinX64", FR},
    {kLocal, false, 4, "WinX64", ""},
    {kLocal, true, 3, "", FR "/Config/HotfixConfig.xml"},
    {kLocal, true, 6, "", FR "/Config/LooseUpdatesConfig.xml"},
    {kLocal, true, 10, "WinX64",
     FR "/Windows/BinaryPayload/LooseUpdates/CU4/Config/CumulativeUpdatePackInstallMap.xml"},
    {kLocal, true, 10, "sol-x8664",
     FR "/Unix/sol-x8664/LooseUpdates/CU4/Config/CumulativeUpdatePackInstallMap.xml"},
    {kLocal, true, 11, "", FR "/Config/CUConfiguration.xml"},
    {kLocal, true, 16, "", FR "/Config/UpdatesInfo.xml"},
    // Single-level media: no feature-release folder, no service-pack folder.
    {kLocalSingle, false, 2, "WinX64", REL "/Windows"},
    {kLocalSingle, false, 5, "linux-x8664", REL "/Unix/linux-x8664"},
    {kLocalSingle, false, 3, "linux-x8664", REL "/Unix/linux-x8664/LooseUpdates/Updates"},
    {kLocalSingle, false, 9, "Windows", REL "/Windows/BinaryPayload32/LooseUpdates/CU4"},
    {kLocalSingle, false, 11, "", ""},
    {kLocalSingle, true, 16, "", REL "/Config/UpdatesInfo.xml"},
    // Download center.
    {kCenter, false, 2, "WinX64", DC "/SP32DVD/Windows"},
    {kCenter, false, 2, "linux-x8664", DC "/SP32DVD/Unix"},
    {kCenter, false, 5, "linux-x8664", DC "/SP32DVD/Unix/linux-x8664"},
    {kCenter, false, 6, "WinX64", DC "/SP32DVD/Windows/BinaryPayload/LooseUpdates"},
    {kCenter, false, 3, "WinX64", DC "/SP32DVD/Windows/BinaryPayload/LooseUpdates/Updates"},
    {kCenter, false, 4, "WinX64", DC "/LooseUpdates/Windows/BinaryPayload/Updates"},
    {kCenter, false, 4, "linux-x8664", DC "/LooseUpdates/Unix/linux-x8664/Updates"},
    {kCenter, false, 9, "linux-x8664", DC "/SP32DVD/Unix/linux-x8664/LooseUpdates/CU4"},
    {kCenter, false, 10, "WinX64", DC "/SP32DVD/Windows/BinaryPayload/LooseUpdates/CU4/Updates"},
    {kCenter, false, 11, "", DC "/SP32DVD"},
    {kCenter, true, 3, "", DC "/SP32DVD/Config/HotfixConfig.xml"},
    {kCenter, true, 6, "", DC "/LooseUpdates/LooseUpdatesConfig.xml"},
    {kCenter, true, 10, "linux-x8664",
     DC "/SP32DVD/Unix/linux-x8664/LooseUpdates/CU4/Config/CumulativeUpdatePackInstallMap.xml"},
    {kCenter, true, 11, "", DC "/SP32DVD/Config/CUConfiguration.xml"},
    {kCenter, true, 16, "", DC "/SP32DVD/Config/UpdatesInfo.xml"},
    {kCenterStaging, false, 2, "WinX64", DCS "/SP32DVD/Windows"},
    {kCenterStaging, false, 4, "aix-ppc", DCS "/LooseUpdates/Unix/aix-ppc/Updates"},
    // Unknown types, kinds and operating systems.
    {kLocal, false, 7, "WinX64", ""},
    {kLocal, false, 0, "WinX64", ""},
    {kLocal, false, -3, "WinX64", ""},
    {kLocal, false, 2, "unknown", ""},
    {kLocal, false, 2, "", ""},
    {kLocal, false, 5, "Unix", ""},
    {kLocal, false, 5, "../etc", ""},
    {kLocal, true, 99, "", ""},
    {kLocal, true, 10, "", ""},
    {kCenter, false, 1000, "WinX64", ""},
};

#undef FR
#undef REL
#undef DC
#undef DCS

TEST(FolderStructReader, PathsOfTheDefaultLayouts) {
  kwtest::TempHostRoot host;
  // One reader per layout serves the whole table, so an answer must not depend on earlier queries.
  std::map<Template, ReaderPtr> readers;
  for (Template t : {kLocal, kLocalSingle, kCenter, kCenterStaging}) {
    int status = -1;
    readers[t] = Make(TemplateText(t), PlaceholdersOf(RootOf(t), Level()), &status);
    ASSERT_EQ(0, status);
    // Fatal, since the loop below dereferences every reader.
    ASSERT_NE(nullptr, readers[t]);
  }
  for (const PathCase& c : kPathCases) {
    SCOPED_TRACE(std::string("layout ") + std::to_string(c.layout) +
                 (c.file ? " file " : " folder ") + std::to_string(c.type) + " [" + c.os + "]");
    // The lookup would insert a null pointer for an absent key, so a layout used in the table has
    // to be in the loop above as well.
    IFolderStruct& r = *readers[c.layout];
    // The last argument must make no difference to any of these answers, so each row is asked with
    // both values.
    for (bool flag : {false, true}) {
      std::string got = c.file ? r.GetFilePath(c.type, c.os, kEmpty, flag)
                               : r.GetFolderPath(c.type, c.os, kEmpty, flag);
      EXPECT_EQ(c.expected, got);
    }
  }
}

// Both layouts must give the same lists. Names meant for one Unix system carry its folder as a
// prefix, such as linux-x8664/BinaryInfo.xml, while pkg.xml has none. Names come back in a fixed
// order, because whole vectors are compared. An unknown system, an empty one or an unknown list
// kind gives an empty list, not an error.
TEST(FolderStructReader, FileListsOfAnOperatingSystem) {
  kwtest::TempHostRoot host;
  for (Template t : {kLocal, kCenter}) {
    ReaderPtr r = Make(TemplateText(t), PlaceholdersOf(RootOf(t), Level()));
    ASSERT_NE(nullptr, r);
    typedef std::vector<std::string> Names;
    EXPECT_EQ((Names{"WinPackages.xml", "BinaryInfo.xml", "BinaryInfo.xml.description"}),
              r->GetFileNames(KWInstallCommonUtils::FileListPackageSeeds, "WinX64", kEmpty, true));
    EXPECT_EQ(
        (Names{"pkg.xml", "pkg.xml.description", "linux-x8664/BinaryInfo.xml",
               "linux-x8664/BinaryInfo.xml.description"}),
        r->GetFileNames(KWInstallCommonUtils::FileListPackageSeeds, "linux-x8664", kEmpty, true));
    EXPECT_EQ((Names{"aix-ppc/BinaryInfo.xml", "aix-ppc/BinaryInfo.xml.description"}),
              r->GetFileNames(KWInstallCommonUtils::FileListBinaryInfo, "aix-ppc", kEmpty, false));
    // For WinX64 the BinaryInfo names are part of the package seeds, and the separate BinaryInfo
    // list has nothing for it.
    EXPECT_TRUE(
        r->GetFileNames(KWInstallCommonUtils::FileListBinaryInfo, "WinX64", kEmpty, true).empty());
    EXPECT_TRUE(r->GetFileNames(KWInstallCommonUtils::FileListPackageSeeds, "unknown", kEmpty, true)
                    .empty());
    EXPECT_TRUE(
        r->GetFileNames(KWInstallCommonUtils::FileListPackageSeeds, "", kEmpty, true).empty());
    EXPECT_TRUE(r->GetFileNames(5, "WinX64", kEmpty, true).empty());
  }
}

TEST(FolderStructReader, PlaceholdersAndVersions) {
  kwtest::TempHostRoot host;
  const char* local = TemplateText(kLocal);
  Placeholders values = PlaceholdersOf("/cache/", Level());
  // No layout uses this key; it shows that the reader returns the map exactly as given, extra
  // entries and the root's trailing slash included.
  values["EXTRA"] = "kept";
  ReaderPtr r = Make(local, values);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(values, r->GetPlaceholders());
  // A root with a trailing separator joins with one.
  EXPECT_EQ("/cache/KWMedia/11.0.0/SP32_2300_R1000", r->GetFolderPath(11, "", kEmpty, false));
  // Another level of the same release answers for that level.
  EXPECT_EQ("/cache/KWMedia/11.0.0/SP28_2_R1", r->GetFolderPath(11, "", Level(28, 2, 1, 0), false));
  // The version passed in replaces the update pack too, so CU4 becomes CU7 in the same call that
  // changes the level folder.
  EXPECT_EQ("/cache/KWMedia/11.0.0/SP28_2_R1/Unix/linux-x8664/LooseUpdates/CU7",
            r->GetFolderPath(9, "linux-x8664", Level(28, 2, 1, 7), false));
  EXPECT_EQ("/cache/KWMedia/11.0.0/SP32_2300_R1000",
            r->GetFolderPath(11, "", FullVersion(), false));

  // The placeholders of the pruning code: no build number, release 11.
  Placeholders prune = {{"MEDIAROOT", "/c"},    {"VERSION", "11"},   {"SPMAJOR", "20"},
                        {"TRANSACTIONID", "0"}, {"REVISIONID", "0"}, {"CUNUMBER", "0"}};
  ReaderPtr pr = Make(local, prune);
  ASSERT_NE(nullptr, pr);
  EXPECT_EQ("/c/KWMedia/11.0.0/SP20_0_R0/Windows/BinaryPayload/LooseUpdates/CU0",
            pr->GetFolderPath(9, "WinX64", kEmpty, false));
  // The download center needs the build number: without it there is no answer.
  ReaderPtr center = Make(TemplateText(kCenter), prune);
  ASSERT_NE(nullptr, center);
  // Creating the reader succeeds even though BUILD is absent; only a path that needs it, such as
  // the one with BUILD80, comes back empty.
  EXPECT_EQ("", center->GetFolderPath(2, "WinX64", kEmpty, true));
  EXPECT_FALSE(center->GetFileNames(7, "WinX64", kEmpty, true).empty())
      << "lists need no placeholder";

  // Missing or empty values: no answer, not a path at the file-system root.
  for (const char* key : {"MEDIAROOT", "VERSION", "SPMAJOR"}) {
    SCOPED_TRACE(key);
    Placeholders missing = PlaceholdersOf("/cache", Level());
    missing.erase(key);
    ReaderPtr m = Make(local, missing);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ("", m->GetFolderPath(2, "WinX64", kEmpty, false));
    missing[key] = "";
    ReaderPtr e = Make(local, missing);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ("", e->GetFolderPath(2, "WinX64", kEmpty, false));
  }
  // An empty map still makes a reader; it answers nothing that needs a value.
  ReaderPtr none = Make(local, Placeholders());
  ASSERT_NE(nullptr, none);
  EXPECT_EQ("", none->GetFolderPath(11, "", kEmpty, false));
  EXPECT_TRUE(none->GetPlaceholders().empty());
}

TEST(FolderStructReader, SeparatorAndLifetime) {
  kwtest::TempHostRoot host;
  int status = -1;
  // The same template serves both separators: its slashes become backslashes when the path is
  // built, and the root is used as given.
  ReaderPtr r = Make(TemplateText(kLocal), PlaceholdersOf("D:\\cache", Level()), &status, "\\");
  ASSERT_EQ(0, status);
  EXPECT_EQ("D:\\cache\\KWMedia\\11.0.0\\SP32_2300_R1000\\Windows\\BinaryPayload",
            r->GetFolderPath(5, "WinX64", kEmpty, false));
  // Separators inside list names are converted as well, not just those in paths.
  EXPECT_EQ(
      (std::vector<std::string>{"linux\\BinaryInfo.xml", "linux\\BinaryInfo.xml.description"}),
      r->GetFileNames(2, "linux", kEmpty, false));
  // An empty separator is accepted and means "/".
  ReaderPtr empty = Make(TemplateText(kLocal), PlaceholdersOf("/cache", Level()), &status, "");
  ASSERT_EQ(0, status);
  EXPECT_EQ("/cache/KWMedia/11.0.0/SP32_2300_R1000", empty->GetFolderPath(11, "", kEmpty, false));
  // Two-character separators are refused even when made of a valid one, and so is a single
  // character that does not separate folders.
  for (const char* bad : {"::", "|", "//"}) {
    ReaderPtr b = Make(TemplateText(kLocal), PlaceholdersOf("/cache", Level()), &status, bad);
    EXPECT_EQ(kFolderStructErrBadSeparator, status) << bad;
  }

  // The reader keeps what it needs of the description.
  ReaderPtr kept;
  {
    UpdatePatches::CacheHierarchy layout;
    ASSERT_EQ(0, XMLDecoder::unSerialize(layout, TemplateText(kLocal)));
    int rc = -1;
    // Passing null for the log must be allowed.
    kept =
        CreateFolderStructReader(nullptr, &layout, PlaceholdersOf("/c", Level()), Level(), "/", rc);
    ASSERT_EQ(0, rc);
  }
  ASSERT_NE(nullptr, kept);
  EXPECT_EQ("/c/KWMedia/11.0.0/SP32_2300_R1000/Unix",
            kept->GetFolderPath(2, "linux-x8664", kEmpty, false));
  // release() gives up ownership first, so the reader is destroyed exactly once.
  DestroyFolderStructReader(kept.release());
  // Destroying null must do nothing.
  DestroyFolderStructReader(nullptr);
}

// The value is a std::string rather than a char pointer, so that a row can contain an embedded
// zero byte.
struct EscapeCase {
  const char* key;
  std::string value;
};

TEST(FolderStructReader, RefusesPlaceholdersThatLeaveTheRoot) {
  kwtest::TempHostRoot host;
  // An ordinary value must be a single folder name: no separator, no "." or ".." and no control
  // character. The root may contain separators but no ".." component. The rows with a zero byte
  // pass an explicit length, because otherwise the string would end at that byte and the case
  // would test nothing.
  const EscapeCase kRefused[] = {
      {"SPMAJOR", "../../etc"},
      {"SPMAJOR", "32/../../x"},
      {"VERSION", ".."},
      {"VERSION", "."},
      {"TRANSACTIONID", "a\\b"},
      {"REVISIONID", std::string("1\0x", 3)},
      {"CUNUMBER", "4\n"},
      {"MEDIAROOT", "/cache/../etc"},
      {"MEDIAROOT", "/cache/.."},
      {"MEDIAROOT", "..\\cache"},
      {"MEDIAROOT", std::string("/cache\0/x", 9)},
      {"MEDIAROOT", "/cache\r"},
  };
  for (Template t : {kLocal, kCenter}) {
    for (const EscapeCase& c : kRefused) {
      // The download center's paths name no transaction or revision.
      std::string key = c.key;
      // Values are checked only if the layout uses them, so for the download center these two keys
      // would not be refused.
      if (t == kCenter && (key == "TRANSACTIONID" || key == "REVISIONID")) continue;
      SCOPED_TRACE(key + " in layout " + std::to_string(t));
      Placeholders values = PlaceholdersOf(RootOf(t), Level());
      values[c.key] = c.value;
      int status = 0;
      ReaderPtr r = Make(TemplateText(t), values, &status);
      EXPECT_EQ(kFolderStructErrUnsafeValue, status);
      EXPECT_EQ(nullptr, r);
    }
  }
  // Values that stay one component are fine, and values the layout does not
  // use never reach a path.
  const EscapeCase kAccepted[] = {
      {"SPMAJOR", "-1"}, {"MEDIAROOT", "/cache/..x/y"}, {"BUILD", "../x"}, {"OTHER", "/../../"}};
  for (const EscapeCase& c : kAccepted) {
    SCOPED_TRACE(c.key);
    Placeholders values = PlaceholdersOf("/cache", Level());
    values[c.key] = c.value;
    int status = -1;
    ReaderPtr r = Make(TemplateText(kLocal), values, &status);
    EXPECT_EQ(0, status);
    ASSERT_NE(nullptr, r);
    // The level folder is asked for because its path uses both the root and the service pack, the
    // two changed values that the layout reads.
    EXPECT_NE("", r->GetFolderPath(11, "", kEmpty, false));
  }
}

TEST(FolderStructReader, RefusesMalformedDescriptions) {
  kwtest::TempHostRoot host;
  // Starting at 0 proves that the factory really writes the error. It is reset before the next
  // call for the same reason.
  int rc = 0;
  EXPECT_EQ(nullptr, CreateFolderStructReader(nullptr, nullptr, PlaceholdersOf("/c", Level()),
                                              Level(), "/", rc));
  EXPECT_EQ(kFolderStructErrNoLayout, rc);

  // A description without any folder counts as malformed, which has a different code from a
  // missing description.
  UpdatePatches::CacheHierarchy empty;
  rc = 0;
  EXPECT_EQ(nullptr, CreateFolderStructReader(nullptr, &empty, PlaceholdersOf("/c", Level()),
                                              Level(), "/", rc));
  EXPECT_EQ(kFolderStructErrBadLayout, rc);

  // Each path becomes the only folder entry of an otherwise valid layout, so the refusal can only
  // come from the path. It must happen while the reader is built, before any query.
  const std::vector<std::string> kBadPaths = {
      "/etc/{OSNAME}",              // not under the media root
      "{OSNAME}/{MEDIAROOT}",       // root not first
      "{MEDIAROOT}/a/{MEDIAROOT}",  // root twice
      "{MEDIAROOT}x/{OSNAME}",      // no separator after the root
      "{MEDIAROOT}/../{OSNAME}",    // a parent component
      "{MEDIAROOT}/a//b",           // an empty component
      "{MEDIAROOT}/a/./b",          // a "." component
      "{MEDIAROOT}/a/",             // a trailing separator
      "{MEDIAROOT}/{VERSION",       // unbalanced
      "{MEDIAROOT}/VERSION}",       // unbalanced
      "{MEDIAROOT}/{}",             // empty token
      "{MEDIAROOT}/{os name}",      // malformed token
      "{MEDIAROOT}\\x",             // backslash
      "",                           // nothing
  };
  for (const std::string& path : kBadPaths) {
    SCOPED_TRACE(path);
    int status = 0;
    ReaderPtr r = Make(LayoutXml({{2, path}}), PlaceholdersOf("/c", Level()), &status);
    EXPECT_EQ(kFolderStructErrBadLayout, status);
  }
  // List names must be relative and may not mention the root. An entry with no names at all is
  // refused as well.
  const std::vector<std::vector<std::string>> kBadNames = {
      {"/etc/passwd"}, {"../x"}, {"{MEDIAROOT}/x"}, {"a//b"}, {""}, {}};
  for (const auto& names : kBadNames) {
    SCOPED_TRACE(names.empty() ? std::string("no names") : names[0]);
    int status = 0;
    // The folder entry here is valid, which leaves the names as the only reason for refusal.
    ReaderPtr r = Make(LayoutXml({{2, "{MEDIAROOT}/m"}}, {{7, names}}),
                       PlaceholdersOf("/c", Level()), &status);
    EXPECT_EQ(kFolderStructErrBadLayout, status);
  }
  // In order, the rows have a folder that climbs to its parent, a name containing a separator, a
  // family that is neither Windows nor Unix, and an empty name.
  const std::vector<std::vector<std::string>> kBadOSes = {{"WinX64", "Windows", "../x"},
                                                          {"a/b", "Unix", "a"},
                                                          {"mac", "Darwin", "mac"},
                                                          {"", "Unix", "x"}};
  for (const auto& os : kBadOSes) {
    SCOPED_TRACE(os[0] + ":" + os[1] + ":" + os[2]);
    int status = 0;
    // The path uses {OSFOLDER}, the place where a bad folder would enter a result.
    ReaderPtr r = Make(LayoutXml({{2, "{MEDIAROOT}/{OSFOLDER}"}}, {}, {os}),
                       PlaceholdersOf("/c", Level()), &status);
    EXPECT_EQ(kFolderStructErrBadLayout, status);
  }
  int status = 0;
  // The operating system is valid here, so only the family of the folder entry can be at fault.
  Make(LayoutXml({{2, "{MEDIAROOT}/m"}}, {}, {{"WinX64", "Windows", "BinaryPayload"}}, "Mac"),
       PlaceholdersOf("/c", Level()), &status);
  EXPECT_EQ(kFolderStructErrBadLayout, status) << "unknown family";
  // Type 0 is refused in a description, whereas a query for type 0 merely gets an empty answer.
  Make(LayoutXml({{0, "{MEDIAROOT}/m"}}), PlaceholdersOf("/c", Level()), &status);
  EXPECT_EQ(kFolderStructErrBadLayout, status) << "no type";

  // A layout of one's own: the first entry that serves the OS answers, a
  // family entry serves only its family, the root alone is a path.
  ReaderPtr own = Make(
      LayoutXml({{2, "{MEDIAROOT}"}, {2, "{MEDIAROOT}/second"}, {3, "{MEDIAROOT}/{OSNAME}"}}, {},
                {{"WinX64", "Windows", "BinaryPayload"}, {"linux", "Unix", "linux"}}, "Unix"),
      PlaceholdersOf("/c", Level()), &status);
  ASSERT_EQ(0, status);
  EXPECT_EQ("/c", own->GetFolderPath(2, "linux", kEmpty, false));
  // WinX64 is listed in this layout, but the Unix family was set on all three folder entries, so
  // none of them serves it.
  EXPECT_EQ("", own->GetFolderPath(2, "WinX64", kEmpty, false));
  // The name is found regardless of case, and {OSNAME} is filled with the layout's spelling,
  // giving "linux" for "Linux".
  EXPECT_EQ("/c/linux", own->GetFolderPath(3, "Linux", kEmpty, false));
}

}  // namespace
