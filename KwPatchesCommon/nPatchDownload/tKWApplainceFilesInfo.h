// The appliance patch files of one side of a download job: the record and the
// job's appliance map are declared with the appliance files themselves.
#pragma once

#include "KwPatchesCommon/nPatchDownload/ApplianceRecords.h"
