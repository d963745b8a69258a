// The lines the download job writes when its folder work fails on a real
// cache: a file that cannot be deleted, a folder that cannot be removed, a
// folder that cannot be made, and the line of a target folder that is made.
// Each failure is made to happen (a folder without write or search right for
// a user without root's rights, a file standing where a folder is made) and
// the whole line is compared with the one expected.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RetrievalTestKit.h"
#include "nPatchDownload/ApplianceFiles.h"
#include "nPatchDownload/CCumulativePackRetrieval.h"
#include "nPatchDownload/CDownloadClients.h"
#include "nPatchDownload/CPackagesRetrieval.h"
#include "platform/XMLEncoder.h"
#include "support/ArchiveMaker.h"
#include "support/RunUnprivileged.h"

using namespace retrievaltest;
namespace ap = nPatchDownload::appliance;

namespace {

constexpr int kUnix = 16;

// The platform's code of a system error, as its error tables give it.
const int kAccessDenied = static_cast<int>(0x80070005);

// The log lines that hold start, each from start to its end.
std::vector<std::string> LinesFrom(const std::string& start) {
  // Lines come in log order. Whatever stands before start is cut off, so the rest can be compared
  // whole without the log's own prefix.
  std::vector<std::string> found;
  for (const std::string& line : patchtest::LogLines()) {
    const size_t at = line.find(start);
    if (at != std::string::npos) found.push_back(line.substr(at));
  }
  return found;
}

// One failure: made ready as root (the files, then the tree given to the
// user without root's rights), done by run as that user; the lines that
// begin with start must be exactly expected.
struct Row {
  const char* what;
  std::function<void(EngineKit& kit, std::string& start, std::vector<std::string>& expected)>
      prepare;
  // Gives the checks that failed as text, empty when none did; the test compares that text with ""
  // once the unprivileged run is over.
  std::function<std::string(EngineKit& kit)> run;
};

// The locked folder of a row gets its rights back before the kit removes it.
void Unlock(const std::string& folder) {
  chmod(folder.c_str(), 0755);
}

}  // namespace

TEST(FolderWorkLines, EachFailureWritesItsWholeLine) {
  const std::vector<Row> rows = {
      {"packages clean-up: a stale file in a folder without write right",
       [](EngineKit& kit, std::string& start, std::vector<std::string>& expected) {
         const std::string walkRoot = kit.LocalFolder(kit.version, 5, kUnix);
         kwtest::WriteTextFile(walkRoot + "/needed.bin", "n");
         kwtest::WriteTextFile(walkRoot + "/locked/old.bin", "o");
         start = "Failed to delete the file";
         // This line holds the bare errno value, not the platform's code that kAccessDenied stands
         // for.
         expected = {"Failed to delete the file " + walkRoot + "/locked/old.bin. ErrorCode [" +
                     std::to_string(EACCES) + "]"};
       },
       [](EngineKit& kit) -> std::string {
         const std::string media = kit.LocalFolder(kit.version, 2, kUnix);
         const std::string walkRoot = kit.LocalFolder(kit.version, 5, kUnix);
         // Deleting a file needs write right on its folder, not on the file. Mode 0555 still lets
         // the walk list and enter the folder, so it finds old.bin and fails at the delete. The
         // lock belongs in this step because root would not be held back by the mode.
         chmod((walkRoot + "/locked").c_str(), 0555);
         int status = 0;
         auto packages = kit.Make<CPackagesDownloadClient>(status);
         tRetrievalEntryMap results;
         const tRetrievalSide side = *kit.sides.begin();
         results[side].m_status = 0;
         // The name is relative to the media folder, and the +1 drops the slash after it: with
         // media "/c/m" and walkRoot "/c/m/p" it would be "p/needed.bin". Being listed keeps that
         // file; old.bin is not listed, which makes it stale.
         results[side].m_allFiles = {
             FileEntry(walkRoot.substr(media.size() + 1) + "/needed.bin", "1")};
         packages->RunPostGetFileOperations(side, results);
         Unlock(walkRoot + "/locked");
         return "";
       }},
      {"updates clean-up: a file of an update and the folder of an update no longer listed",
       [](EngineKit& kit, std::string& start, std::vector<std::string>& expected) {
         const std::string hotfixes = kit.LocalFolder(kit.version, 3, kUnix);
         // bin/f belongs to 5, the id the side is added with, as well as to 7. bin/g belongs to 7
         // alone, so it is the file of A that the clean-up tries to delete.
         kwtest::WriteTextFile(hotfixes + "/A/Config/UpdateFileInstallMap.xml",
                               InstallMap({{5, {"bin/f"}}, {7, {"bin/f", "bin/g"}}}));
         kwtest::WriteTextFile(hotfixes + "/A/bin/f", "f");
         kwtest::WriteTextFile(hotfixes + "/A/bin/g", "g");
         kwtest::WriteTextFile(hotfixes + "/B/sub/file", "b");
         start = "Failed to delete ";
         // The two lines differ in form: the first gives the errno value, the second the
         // platform's code, the error text and the entry that stopped the removal, which is the
         // file below B and not B itself.
         expected = {"Failed to delete the file " + hotfixes + "/A/bin/g. ErrorCode [" +
                         std::to_string(EACCES) + "]",
                     // The walk names a folder it removes with a "/" at its end.
                     "Failed to delete folder [" + hotfixes + "/B/] with error [" +
                         std::to_string(kAccessDenied) + ":" + std::strerror(EACCES) + " [" +
                         hotfixes + "/B/sub/file]]"};
       },
       [](EngineKit& kit) -> std::string {
         const std::string hotfixes = kit.LocalFolder(kit.version, 3, kUnix);
         chmod((hotfixes + "/A/bin").c_str(), 0555);
         // B itself stays writable; its removal fails one level down, where the file cannot be
         // unlinked from sub.
         chmod((hotfixes + "/B/sub").c_str(), 0555);
         int status = 0;
         auto updates = kit.Make<CUpdatesDownloadClient>(status);
         tRetrievalEntryMap results;
         // A.zip in the list stands for the folder A, so A stays and its files are checked one by
         // one. B has no such entry and is to go as a whole.
         results[*kit.sides.begin()].m_allFiles = {tListedFile("x", "A.zip", "1")};
         updates->RunPostGetFileOperations(*kit.sides.begin(), results);
         Unlock(hotfixes + "/A/bin");
         Unlock(hotfixes + "/B/sub");
         return "";
       }},
      {"installer archive in a folder that lost its write right",
       [](EngineKit& kit, std::string& start, std::vector<std::string>& expected) {
         const std::string archive = kit.serverRoot + "/inst/PatchInstaller.exe";
         patchtest::MakeDirs(kit.serverRoot + "/inst");
         kwtest::WriteArchive(
             archive, kwtest::ArchiveFormat::Zip,
             {kwtest::ArchiveEntry::MakeFile("InstallUpdates", "#!/bin/sh\nexit 0\n")});
         // Written after the archive, since the checksum is taken from the archive's bytes on
         // disk.
         kwtest::WriteTextFile(archive + ".description",
                               WinChecksum(kwtest::ReadTextFile(archive)));
         const std::string target = kit.cacheRoot + "/inst/PatchInstaller.exe";
         patchtest::MakeDirs(kit.cacheRoot + "/inst");
         start = "Cannot delete file";
         expected = {"Cannot delete file [" + target + "] with error [" +
                     std::to_string(kAccessDenied) + ":" + std::strerror(EACCES) + " [" + target +
                     "]]"};
       },
       [](EngineKit& kit) -> std::string {
         CMediaConfiguration config(kProtocolHttp, kit.cacheRoot, kit.serverRoot, false, false);
         FolderLockingMedia media(config);
         media.HoldLocalCache(kit.heldCache.folder);
         // The folder must lose its write right after this file has arrived: locked from the
         // start, it could not take the archive, and there would be nothing to delete.
         media.lockAfter = "/PatchInstaller.exe";
         FetchAndExtractInstaller(kit.events, media, kit.data.baseFolder, kit.serverRoot + "/inst",
                                  kit.cacheRoot + "/inst", kUnix, InstallerKind::kUpdates);
         Unlock(kit.cacheRoot + "/inst");
         return "";
       }},
      {"stale appliance file in a folder without write right",
       [](EngineKit& kit, std::string& start, std::vector<std::string>& expected) {
         const std::string stale = kit.cacheRoot + "/KWAppliance/Windows/x/old.msu";
         kwtest::WriteTextFile(stale, "o");
         start = "Cannot delete file";
         // Unlike the installer's line, this one carries the error text without the platform's
         // code.
         expected = {"Cannot delete file [" + stale + "] with error [" + std::strerror(EACCES) +
                     " [" + stale + "]], skipping it"};
       },
       [](EngineKit& kit) -> std::string {
         const std::string folder = kit.cacheRoot + "/KWAppliance/Windows";
         chmod((folder + "/x").c_str(), 0555);
         // The empty first argument names no file as needed, so old.msu counts as stale.
         ap::cleanStaleLocalApplianceFiles({}, folder, kit.events, *kit.heldCache);
         Unlock(folder + "/x");
         return "";
       }},
      {"appliance file the space guard deletes, in a folder that lost its write right",
       [](EngineKit& kit, std::string& start, std::vector<std::string>& expected) {
         kwtest::WriteTextFile(kit.serverRoot + "/KWAppliance/Unix/big.rpm",
                               std::string(4096, 'b'));
         patchtest::MakeDirs(kit.cacheRoot + "/KWAppliance/Unix");
         const std::string destination = kit.cacheRoot + "/KWAppliance/Unix/big.rpm";
         start = "Cannot delete file";
         expected = {"Cannot delete file [" + destination + "] with error [" +
                     std::to_string(kAccessDenied) + ":" + std::strerror(EACCES) + " [" +
                     destination + "]]"};
       },
       [](EngineKit& kit) -> std::string {
         CMediaConfiguration config(kProtocolHttp, kit.cacheRoot, kit.serverRoot, false, false);
         FolderLockingMedia media(config);
         media.HoldLocalCache(kit.heldCache.folder);
         media.lockAfter = "/big.rpm";
         // The job is given the addresses of this map and of media, so both have to live until
         // getOSAppliancePatches returns.
         std::map<std::string, tRetrievalEntry> failed;
         ap::tApplianceJob job(kit.events, kit.cacheRoot, *kit.heldCache);
         job.callerType = 1;
         job.copyJob = true;
         job.copySources[0] = kit.serverRoot + "/KWAppliance";
         job.candidate = kit.version;
         job.media = &media;
         job.failedOSes = &failed;
         // Stands in for measuring the disk: it reports success with 0 KB free, so the guard meets
         // a full disk whatever the machine really has.
         job.freeSpace = [](const kwfolder::Folder&, const std::string&, unsigned long& freeKB) {
           freeKB = 0;
           return 0;
         };
         tApplianceFilesMap appliance;
         UpdatePatches::BinaryV11 file;
         file.setRelativePath("KWAppliance/Unix/big.rpm");
         // Computed from the same 4096 bytes that the prepare step wrote to the server's file, so
         // the two match.
         file.setChecksum(WinChecksum(std::string(4096, 'b')));
         appliance[tRetrievalSide(kUnixApplianceOSId, kit.version)]
             .osFiles[kUnixApplianceOSName]
             .m_pendingFiles = {file};
         ap::getOSAppliancePatches(job, appliance);
         Unlock(kit.cacheRoot + "/KWAppliance/Unix");
         return "";
       }},
      {"seed files' folder below a folder without write right",
       [](EngineKit& kit, std::string& start, std::vector<std::string>& expected) {
         const std::string media = kit.LocalFolder(kit.version, 2, kUnix);
         // Just the parent is made. The media folder itself must be absent, or there would be no
         // folder to make and no failure to log.
         patchtest::MakeDirs(media.substr(0, media.rfind('/')));
         kwtest::WriteTextFile(kit.CenterFolder(7, kUnix) + "/seed.xml", "s");
         start = "Failed to create directory";
         expected = {"Failed to create directory [" + media + "] with error [" +
                     std::to_string(kAccessDenied) + "]"};
       },
       [](EngineKit& kit) -> std::string {
         const std::string media = kit.LocalFolder(kit.version, 2, kUnix);
         const std::string parent = media.substr(0, media.rfind('/'));
         chmod(parent.c_str(), 0555);
         int status = 0;
         auto packages = kit.Make<CPackagesRetrieval>(status);
         const int result = packages->RetrieveSeedFiles(*kit.media, "", "");
         // The rights come back before the result is checked, so they are restored whatever the
         // call returned.
         Unlock(parent);
         // The code the line names is the one returned.
         std::string failures;
         KW_CHILD_CHECK(failures, result == kAccessDenied);
         return failures;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EngineKit kit;
    kit.AddSide(kUnix, {5});
    std::string start;
    std::vector<std::string> expected;
    row.prepare(kit, start, expected);
    // Several rows share a start, such as "Cannot delete file", so the log may already hold
    // matching lines from earlier rows. Their number is kept here to cut them off below.
    const int before = static_cast<int>(LinesFrom(start).size());
    // Has to follow prepare, which writes its files as root, and precede run, whose chmod calls
    // need the user to own the folders. A failure here ends the whole test, not just this row.
    ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(kit.host.Path()));
    const std::string failures = kwtest::RunUnprivileged([&]() -> std::string {
      kit.Start();
      // Without media access the row is reported as failed instead of being run on a null pointer.
      return kit.media != nullptr ? row.run(kit) : "no media access";
    });
    EXPECT_EQ("", failures);
    std::vector<std::string> lines = LinesFrom(start);
    lines.erase(lines.begin(), lines.begin() + before);
    // Whole vectors are compared, so a missing, extra, repeated or reordered line fails the row.
    EXPECT_EQ(expected, lines);
  }
}
