// The appliance patch files of one side of a download job.
//
// osFiles maps an appliance operating-system name to its outcome: on the UNIX
// side the fixed name of the appliance distribution, on the Windows side the
// sub-OS name of the appliance configuration (a Windows version name or an
// MSSQL version). In appliance use the entry's pending list holds the files
// to fetch (paths relative to the cache root; on the Windows side below
// "KWAppliance/"), and its retrieved list the files fetched (on the UNIX
// side it starts with every file the request requires).
#pragma once

#include <map>
#include <string>

#include "installcommon/RetrievalRecords.h"

namespace nPatchDownload {

class tKWApplainceFilesInfo {
 public:
  tKWApplainceFilesInfo() = default;
  tKWApplainceFilesInfo(const tKWApplainceFilesInfo&) = default;
  tKWApplainceFilesInfo& operator=(const tKWApplainceFilesInfo&) = default;
  ~tKWApplainceFilesInfo() = default;

  std::map<std::string, tRetrievalEntry> osFiles;
};

// The job's appliance map: the UNIX side (OS 16) and the Windows side (OS 3),
// both at the job's candidate version.
typedef std::map<tRetrievalSide, tKWApplainceFilesInfo> tApplianceFilesMap;

}  // namespace nPatchDownload
