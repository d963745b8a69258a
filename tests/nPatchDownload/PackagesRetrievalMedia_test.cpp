// The packages kind with the library's own dependency builder, on a real
// software cache: the package descriptions of a side's media folder are read
// in the folder the retrieval holds, and the package cache's lines name the
// media folder by its path.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "RetrievalTestKit.h"
#include "nPatchDownload/CFilesDependencyBuilder.h"
#include "nPatchDownload/CPackagesRetrieval.h"
#include "packages/KWPackageCache.h"
#include "support/PackageFixture.h"
#include "support/SetUpFiles.h"

using namespace retrievaltest;

namespace {

constexpr int kWindows = 3;  // a Windows OS id

std::set<std::string> RelativePaths(const std::vector<tListedFile>& files) {
  std::set<std::string> out;
  for (const tListedFile& f : files) out.insert(f.getRelativePath());
  return out;
}

}  // namespace

// A side's needed files come from the descriptions of its media folder,
// read where the retrieval holds that folder: in place, and with the folder
// renamed away (an empty one made at its name) once the retrieval took hold
// of it and before the descriptions are read, when the files are still
// those the held folder describes and nothing is read or made at the name.
// Either way the package cache's lines name the media folder by its path,
// never by a handle's name.
TEST(PackagesRetrievalMedia, TheDescriptionsAreReadInTheHeldMediaFolderAndNamedByItsPath) {
  for (const bool renamed : {false, true}) {
    SCOPED_TRACE(renamed ? "renamed away after the hold" : "in place");
    KWPackageCache(false).clearCachedXML(true, true);
    EngineKit kit;
    kit.Start();
    kit.AddSide(kWindows, {1});
    const std::string media = kit.LocalFolder(kit.version, 2, kWindows);
    kwtest::PackageMedia described;
    described.Package(1, kWindows)
        .BinarySet(kWindows, "WinX64")
        .File(1, "Pkg1\\a.dll", "aaa")
        .File(1, "Pkg1\\b.dll", "bbb");
    ASSERT_TRUE(described.WriteWindows(media));
    CFilesDependencyBuilder builder(kit.events);
    kit.realBuilder = &builder;
    int status = 0;
    auto engine = kit.Make<CPackagesRetrieval>(status);
    ASSERT_EQ(0, status);

    // The retrieval takes hold of each side's media folder as it starts
    // reading the descriptions ahead.
    engine->StartReadingDescriptionsAhead();
    const std::string moved = media + ".moved";
    if (renamed) {
      ASSERT_EQ(0, ::rename(media.c_str(), moved.c_str())) << std::strerror(errno);
      ASSERT_TRUE(kwtest::MakeFolders(media));
    }
    std::vector<tListedFile> files;
    ASSERT_EQ(0, engine->preCheckFilesNeeded(*kit.sides.begin(), files, nullptr));
    const std::set<std::string> expected = {"BinaryInfo.xml", "BinaryInfo.xml.description",
                                            "Pkg1\\a.dll", "Pkg1\\b.dll"};
    EXPECT_EQ(expected, RelativePaths(files));
    if (renamed) {
      EXPECT_TRUE(kwtest::TreeContents(media).empty());
      EXPECT_TRUE(kwtest::PathExists(moved + "/WinPackages.xml"));
    }

    // The lines of the read name the media folder's path.
    const std::string packageFile = media + "/WinPackages.xml";
    EXPECT_EQ(1, patchtest::CountLogLines("Checking if Packages.xml file [" + packageFile + "]"));
    EXPECT_EQ(1, patchtest::CountLogLines("Get XML details from [" + packageFile + "]"));
    EXPECT_EQ(1, patchtest::CountLogLines("Get XML details from [" + media + "/BinaryInfo.xml]"));
    EXPECT_EQ(0, patchtest::CountLogLines("/proc/self/fd"));
    EXPECT_EQ(0, patchtest::CountLogLines("does not exists"));
  }
}
