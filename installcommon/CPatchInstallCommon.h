// Static utilities of the download framework: update operating-system maps,
// file and folder operations, file CRC and archive extraction, pruning of
// obsolete feature-release and update-pack folders, media version readers,
// the copy-mode INI reader, the loose-file copy, password blanking and the
// installed transaction id.
//
// Integer results are statuses: 0 success; otherwise a failing platform
// call's negative code, or one of the codes below.
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "installcommon/IPatchEvent.h"
#include "installcommon/RetrievalRecords.h"
#include "platform/CTqError.h"
#include "platform/EvDebug.h"
#include "platform/FullVersion.h"
#include "platform/KwFolder.h"
#include "platform/IFolderStruct.h"

namespace UpdatePatches {
enum KWApplianceMainOSType : int;
}

namespace nPatchDownload {

class tSupportedUpdatesInCopyBase;

// Status codes of the utilities.
enum : int32_t {
  kPatchErrAllocation = static_cast<int32_t>(0x80000001),    // allocating a buffer failed
  kPatchErrInvalidInput = static_cast<int32_t>(0x80000008),  // invalid input
  kPatchErrNoBaseFolder = static_cast<int32_t>(0x8000000D),  // base folder not configured
  kPatchErrMissing =
      static_cast<int32_t>(0x8000000F),  // empty path, missing file, 7-Zip not initialised
  kPatchErrFileIO =
      static_cast<int32_t>(0x80000010),  // opening, seeking, reading or writing failed
  kPatchErrNoFreeName = static_cast<int32_t>(0x80000019),  // no free folder name
  kPatchErrExtraction = static_cast<int32_t>(0x8000001C),  // extraction failed
  kPatchErrWrongRecord = static_cast<int32_t>(0x80000023)  // INI record of the wrong kind
};

// Context of the loose-file copy walk.
class tLooseCopyContext {
 public:
  tLooseCopyContext(const std::string& dest, bool ignoreOSFolder)
      : destination(dest), bIgnoreOSFolder(ignoreOSFolder) {}
  ~tLooseCopyContext() {}

  std::string destination;
  bool bIgnoreOSFolder;
};

typedef std::map<tRetrievalSide, KWInstallCommonUtils::IFolderStruct*> tSideFolderStructMap;

class CPatchInstallCommon {
 public:
  // Process-wide state: the update operating-system maps, filled once.
  class tSingletonVars {
   public:
    static tSingletonVars& getInstance();

    std::mutex m_mutex;
    std::atomic<bool> m_initialized;
    int32_t m_checksumBufferSize;
    std::map<int32_t, std::string> m_osIdToName;
    std::map<std::string, int32_t> m_osNameToId;

   private:
    tSingletonVars();
  };

  // ---- Update operating-system maps
  static void Initialize();
  static bool IsOSIdSupported(int osId);
  static void FilterOutUnsupportedOSIds(std::set<int>& osIds);
  // The update OS name ("unknown" when the id has none); with the payload
  // flag the Windows ids 0 to 5 give their payload folder names.
  static const char* GetUpdateOSNameFromID(unsigned int osId, bool payload);
  static int GetUpdateOSIDFromName(const std::string& name, bool payload);
  static bool IsUnix(unsigned int osId);     // id > 5
  static bool IsWindows(unsigned int osId);  // !IsUnix
  static bool IsValidUpdateOSId(int osId);   // 1 to 34
  static void GetSupportedOSIds(std::set<int>& osIds, bool all, bool windows);
  static void GetAllSupportedOSesMap(std::map<int, std::string>& oses);
  static void GetBinaryFolderNames(bool windows, std::vector<std::pair<int, std::string> >& names);
  static void ConvertOSIdsToString(const tSideFolderStructMap& sides, std::string& text);
  static int ConvertSimReleaseIdToReleaseNum(int releaseId);
  static int ConvertReleaseNumToSimReleaseId(int releaseNumber);
  static std::string GetKWApplianceOSName(UpdatePatches::KWApplianceMainOSType type);
  static UpdatePatches::KWApplianceMainOSType GetKWApplianceOSType(const std::string& name);
  // The appliance main OS kind of an appliance OS name, by its beginning
  // (case-sensitive): "Windows..." 2, "MSSQL..." 1, anything else 0 (Unix).
  static int GetKWApplianceOSTypeByName(const std::string& name);

  // ---- File and folder operations
  static int FindStringIC(const std::string& text, const std::string& find);
  static void SplitStringByDelimiter(const std::string& text, const std::string& delimiter,
                                     std::vector<std::string>& fields);
  static void SplitStringToVector(std::string text, const std::string& delimiters,
                                  std::vector<std::string>& fields);
  // The whole file into text (ending at its first NUL byte); a file larger
  // than maxBytes (by default kXmlMaxFileBytes, what a description or
  // configuration may have) is refused before anything is read, and no more
  // than the size found is read. 0, kPatchErrFileIO or kPatchErrAllocation.
  static int ReadWholeFile(const std::string& path, std::string& text);
  static int ReadWholeFile(const std::string& path, std::string& text, size_t maxBytes);
  static int WriteStringToFile(const std::string& text, const std::string& path);
  static int GetFreeDiskSpaces(const std::string& path, unsigned long& freeKB);
  // The same for a folder its owner reached (path names it in the line; a
  // folder not open has no room to tell), measured through its handle, never
  // at its name.
  static int GetFreeDiskSpaces(const kwfolder::Folder& folder, const std::string& path,
                               unsigned long& freeKB);
  static int CreateTempFolder(const std::string& name, std::string& path, EvDebug& debug,
                              bool deleteExisting);
  // The same, and the temporary folder as made or found, held in made (left
  // closed on failure): what is made in it afterwards (a job's private
  // folder) is made in this handle, never in the folder path names then.
  static int CreateTempFolder(const std::string& name, std::string& path, kwfolder::Folder& made,
                              EvDebug& debug, bool deleteExisting);
  static bool IsFileExisted(const std::string& path);
  static bool IsFolderExisted(const std::string& path);
  // Makes the folder path and each missing one above it, below root, the
  // folder its owner holds (path below it by its name as held, or where it
  // stands): never from the path's name again. 0, or the error code (logged).
  static int CreateDirectories(const kwfolder::Folder& root, const std::string& path);
  static int CopyFolder(const std::string& source, const std::string& destination,
                        bool makeWritable);
  static std::string GetRemoteServerPath(const std::string& path);
  static int DeleteDirectories(const std::string& path);
  static int CopySingleFile(const std::string& source, const std::string& destination);
  static uint64_t GetFileSize(const std::string& path);
  static int GetUniqueFolderName(std::string& name);
  // True for a line feed or a carriage return (the line breaks that loaders remove).
  static bool IsNewLine(char c);

  // ---- File CRC and archive extraction
  static int GetChecksumBufferSize();
  static uint64_t fileSize(std::ifstream& stream);
  // CRC-32 of a file: the standard value, or (standard false) its 32-bit
  // complement, the register form of UNIX checksum texts.
  static int CalculateCRC(bool standard, const std::string& path, unsigned long& crc,
                          IPatchEvent& events);
  // The same over a file open for reading (fd, of size bytes when it was
  // looked at), read to its end; the caller closes it. 0, or non-zero without
  // a log line when the bytes could not be read.
  static int CalculateCRCOfOpenFile(bool standard, int fd, uint64_t size, unsigned long& crc);
  static int ExtractZipFile(const std::string& baseFolder, const std::string& archive,
                            const std::string& destination, std::string entryName, bool assumeYes,
                            bool quiet);

  // ---- Feature-release and update-pack folder pruning
  static CTqError servicePackNameMatch(const char* parent, const char* name, bool isFolder,
                                       void* context);
  static CTqError matchCUFolders(const char* parent, const char* name, bool isFolder,
                                 void* context);
  // A reader of the local cache's layout at version; null (logged) on failure.
  static std::unique_ptr<KWInstallCommonUtils::IFolderStruct> constructFSObject(
      const FullVersion& version, const std::string& mediaRoot, EvDebug& debug);
  static bool addSPToDelete(const FullVersion& version, std::vector<std::string>& folders,
                            tSideFolderStructMap& sides, const std::string& mediaRoot,
                            EvDebug& debug);
  static bool AddAllSubOSesToDelete(const FullVersion& version,
                                    KWInstallCommonUtils::IFolderStruct* reader,
                                    tSideFolderStructMap& sides);
  static bool addCUToDelete(const tRetrievalSide& side, std::vector<std::string>& folders,
                            tSideFolderStructMap& sides, const std::string& mediaRoot,
                            const std::string& looseUpdatesFolder, EvDebug& debug);
  // The same, the CU folder looked at by folderStands (its path given; the
  // lines of IsFolderExisted): a caller that holds the root the folder lies
  // below looks at it there.
  static bool addCUToDelete(const tRetrievalSide& side, std::vector<std::string>& folders,
                            tSideFolderStructMap& sides, const std::string& mediaRoot,
                            const std::string& looseUpdatesFolder, EvDebug& debug,
                            const std::function<bool(const std::string&)>& folderStands);
  static int DeleteStaleFolders(std::vector<std::string>& folders);

  // ---- Media version readers
  static bool GetMediaVersionFromFile(const std::string& path, FullVersion& version);
  // The same for the file name opened in folder, a folder its caller holds
  // (a link inside the folder's root followed, one leading out refused with
  // its line), never found again by a path; path names the file in the lines.
  static bool GetMediaVersionFromFile(const kwfolder::Folder& folder, const std::string& name,
                                      const std::string& path, FullVersion& version);
  static int GetSPVersionFromString(const std::string& name, FullVersion& version);
  static void SetMediaVer(FullVersion& version, int release, int build,
                          const _SPVersion& spVersion);
  // transactionId gets the "[TransactionID]" of <update folder>/Config/update.ini
  // (0 when the description has none); 0 on success, kPatchErrFileIO
  // (transactionId unchanged) when the description cannot be read.
  static int GetTransIdForUpdate(const std::string& updateFolder, int& transactionId);
  // The same for the update folder reached (update; reached, the error of
  // its reach), updateFolder its path in the lines: the description read in
  // that folder, never by its path.
  static int GetTransIdForUpdate(const CTqError& reached, const kwfolder::Folder& update,
                                 const std::string& updateFolder, int& transactionId);

  // ---- Copy-mode INI reader
  static int ReadConfigurationFromIniFile(const std::string& path,
                                          tSupportedUpdatesInCopyBase& record, IPatchEvent& events);
  // The same for the file name of folder, a folder its owner reached (path
  // names the file in the lines): looked at and read from the file opened
  // there, never from the path.
  static int ReadConfigurationFromIniFileIn(const kwfolder::Folder& folder, const std::string& name,
                                            const std::string& path,
                                            tSupportedUpdatesInCopyBase& record,
                                            IPatchEvent& events);

  // ---- Loose-file copy, password blanking, installed transaction id
  static int CopyLooseFiles(const std::string& source, const std::string& destination,
                            bool ignoreOSFolder);
  static CTqError looseFilesCopy(const char* parent, const char* name, bool isFolder,
                                 void* context);
  static int DoXMLHide(std::string& xml, bool downloadJob);
  static int GetHighestTransactionIdInstalled(uint64_t& transactionId);

 private:
  CPatchInstallCommon() = delete;
};

}  // namespace nPatchDownload
