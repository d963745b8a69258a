// The check and get phases of the orchestrator.
#include "KwPatchesCommon/nPatchDownload/CSoftwareRetrieval.h"
#include "KwPatchesCommon/nPatchDownload/IPatchEvent.h"

namespace nPatchDownload {

// Both phases fail at once with kSwErrUnavailable and leave the caller's maps untouched, so an
// empty map afterwards does not mean that nothing is pending. The capitalised methods log first
// and do not call the per-kind ones, whose names differ only in the case of the first letter.
int CSoftwareRetrieval::CalculatePendingIncrementalFiles(tRetrievalEntryMap&, tRetrievalEntryMap&,
                                                         tRetrievalEntryMap&, tRetrievalEntryMap&,
                                                         tApplianceFilesMap&) {
  // The name is passed twice: first as the message's label, then as the value for %s.
  m_event.Debug("CalculatePendingIncrementalFiles", "Operation [%s] is not available on this host",
                "CalculatePendingIncrementalFiles");
  return kSwErrUnavailable;
}

int CSoftwareRetrieval::GetIncrementalFile(tRetrievalEntryMap&, tRetrievalEntryMap&,
                                           tRetrievalEntryMap&, tRetrievalEntryMap&,
                                           tApplianceFilesMap&) {
  m_event.Debug("GetIncrementalFile", "Operation [%s] is not available on this host",
                "GetIncrementalFile");
  return kSwErrUnavailable;
}

// Logs nothing, so the return code is the only sign of the failure.
int CSoftwareRetrieval::calculatePendingIncrementalFiles(const ePatchTypeSupported&,
                                                         tRetrievalEntryMap&) {
  return kSwErrUnavailable;
}

int CSoftwareRetrieval::getIncrementalFile(const ePatchTypeSupported&, tRetrievalEntryMap&,
                                           tRetrievalEntryMap&, tRetrievalEntryMap&) {
  return kSwErrUnavailable;
}

}  // namespace nPatchDownload
