// The appliance main OS kind of an appliance OS name.
#include <string>

#include "nPatchDownload/ApplianceRecords.h"
#include "installcommon/CPatchInstallCommon.h"
#include "platform/KwMessages.h"

namespace nPatchDownload {

int CPatchInstallCommon::GetKWApplianceOSTypeByName(const std::string& name) {
  if (name.compare(0, 7, "Windows") == 0) return UpdatePatches::KWApplianceWindows;
  if (name.compare(0, 5, "MSSQL") == 0) return UpdatePatches::KWApplianceMSSQL;
  return UpdatePatches::KWApplianceUnix;
}

}  // namespace nPatchDownload
