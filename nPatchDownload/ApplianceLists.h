// The Windows appliance configuration ("KWApplianceConfig_Windows.xml", an
// UpdatePatches::KWApplianceOSPatches message) turned into the patch files
// that apply, per side and sub-OS.
//
//   tApplianceFilesMap complete;
//   int rc = appliance::getPatchFilesList(configPath, windowsNames, sqlVersions, complete,
//                                         candidate, log, updateInstall);
//
// Every listed file goes to the side (OS id 3, the given version), under the
// key of its sub-OS name, in the pending list of that key's entry; its path
// is "KWAppliance/" + the configuration's path (backslashes kept; the users of
// the list map them). Two ways of choosing:
//   - plain: every patch of every sub-OS that the two name sets name (a main
//     OS named "Windows" in any case against the Windows names, any other
//     against the MSSQL versions);
//   - update install: only what this machine still lacks, as the install
//     client library tells (see below).
//
// The install client library. Its functions, looked up by name:
//   extern "C" int GetWinOSVersion(std::string* windowsName,
//                                  std::vector<std::string>* installedUpdates);
//   extern "C" int GetSQLVersion(std::string* sqlName, std::string* sqlVersion);
// each answering 0 (look further), 1 (no update required) or a failure code.
// It is loaded once per process by its absolute path: the registry value
// UpdateFlags/sInstallClientLibrary when set (a relative path is refused),
// else "<Base/dBASEHOME>/Base/KwInstallClient.dll". The library is a Windows
// one: where the file is not present (as on this platform's own machines)
// neither OS nor SQL updates are required, so update install lists nothing
// and succeeds.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "nPatchDownload/ApplianceRecords.h"
#include "platform/EvDebug.h"
#include "platform/FullVersion.h"
#include "platform/KwFolder.h"
#include "platform/KwMessages.h"

namespace nPatchDownload {
namespace appliance {

// 0, or 0x80000010 when the file cannot be loaded as the configuration, or
// (update install) the code of a library load, symbol or query failure.
// Every failure comes before the first file is listed.
int getPatchFilesList(const std::string& configPath, const std::set<std::string>& windowsNames,
                      const std::set<std::string>& sqlVersions, tApplianceFilesMap& result,
                      const FullVersion& version, EvDebug& log, bool updateInstall);
// The same for the configuration file name (one or more components) below
// folder, a folder its owner holds: read from the folder's handle (a link
// inside its root followed, one leading out refused with its line), never by
// its path; configPath names it in the lines.
int getPatchFilesList(const kwfolder::Folder& folder, const std::string& name,
                      const std::string& configPath, const std::set<std::string>& windowsNames,
                      const std::set<std::string>& sqlVersions, tApplianceFilesMap& result,
                      const FullVersion& version, EvDebug& log, bool updateInstall);

// Plain choice; always 0.
int getPatchFilesListBasedOnOS(const std::string& configPath,
                               const std::set<std::string>& windowsNames,
                               const std::set<std::string>& sqlVersions, tApplianceFilesMap& result,
                               const UpdatePatches::KWApplianceOSPatches& config,
                               const FullVersion& version, EvDebug& log);

// Update-install choice; 0 or a failure code.
int getPatchFilesListBasedOnOSUpdInstall(const std::string& configPath,
                                         const std::set<std::string>& windowsNames,
                                         const std::set<std::string>& sqlVersions,
                                         tApplianceFilesMap& result,
                                         const UpdatePatches::KWApplianceOSPatches& config,
                                         const FullVersion& version, EvDebug& log);

}  // namespace appliance
}  // namespace nPatchDownload

// The patch files that the Windows appliance configuration (the file name
// below folder, the appliance folder its owner holds, read from there;
// configPath names it in the lines) names for the given Windows and MSSQL
// appliance OS names (the plain choice), as files relative to the cache root
// ("KWAppliance/...") with their checksum texts; 0 on success. The reader
// the cache reader's callers give it (KwWindowsApplianceReader,
// KwPatchesCommon/UpdateCache.h).
int GetWindowsAppliancePatchFiles(const kwfolder::Folder& folder, const std::string& name,
                                  const std::string& configPath,
                                  const std::set<std::string>& windowsNames,
                                  const std::set<std::string>& sqlNames, FullVersion& version,
                                  std::vector<UpdatePatches::File>& files, EvDebug& log);

namespace nPatchDownload {
namespace appliance {

// 16 (linux-x8664) for "rhel-7.3" in any case, else 0.
int getApplianceOSIdByName(const std::string& name);

// The absolute path the install client library is loaded from; empty (why
// set) when the configured path is not absolute.
std::string InstallClientLibraryPath(std::string* why = nullptr);

}  // namespace appliance
}  // namespace nPatchDownload
