// The appliance patch files of a download job: one record per appliance side
// and the names that tell which operating systems a side stands for.
//
// Appliances are machines of the managed group that run a fixed operating
// system image: UNIX appliances (a Linux distribution) and Windows
// appliances, some of them with an MSSQL server. Their patch files live in
// the software cache below the folder "KWAppliance".
//
// The job's appliance map has at most two sides, both at the job's candidate
// version and without package ids:
//   - OS id 16 (kUnixApplianceOSId): the UNIX appliances; osFiles holds one
//     entry, "rhel-7.6", whose retrieved list starts with every UNIX appliance
//     file of the request;
//   - OS id 3 (kWindowsApplianceOSId): the Windows and MSSQL appliances; one
//     entry per sub-OS of the Windows appliance configuration (a Windows
//     version name or an MSSQL version).
// In appliance use the lists of an entry mean: pending = the files to fetch
// (paths relative to the appliance root, "KWAppliance/..."), retrieved = on
// the UNIX side the request's files followed by every file fetched, on the
// Windows side the files fetched. The status is 0 while every file of the OS
// is sound, else the code of its first failure; a result message decides an
// appliance OS's outcome from that status, never from the lengths of its
// lists.
#pragma once

#include <map>
#include <string>

#include "installcommon/RetrievalRecords.h"
#include "nPatchDownload/ApplianceSideFiles.h"

namespace nPatchDownload {

constexpr int kUnixApplianceOSId = 16;    // linux-x8664
constexpr int kWindowsApplianceOSId = 3;  // WinX64
// The one UNIX appliance OS name of a download job.
constexpr const char* kUnixApplianceOSName = "rhel-7.6";
// The folder of the appliance files below the appliance root.
constexpr const char* kApplianceFolderName = "KWAppliance";
constexpr const char* kWindowsApplianceConfigName = "KWApplianceConfig_Windows.xml";
constexpr const char* kUnixApplianceConfigName = "KWApplianceConfig_Unix.xml";
constexpr const char* kUnixPlatformInfoName = "PlatformInfo_Unix.xml";
constexpr const char* kApplianceMiniConfigPrefix = "KWApplianceMiniConfig_";

// tKWApplainceFilesInfo and tApplianceFilesMap: ApplianceSideFiles.h.

}  // namespace nPatchDownload
