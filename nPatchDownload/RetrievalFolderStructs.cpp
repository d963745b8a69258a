// Folder-structure readers of the retrieval code: the placeholders of a
// reader, its construction from a layout template, and the fetch of one
// description file.

#include "nPatchDownload/RetrievalInterfaces.h"

#include "installcommon/IPatchEvent.h"
#include "platform/IMediaAccess.h"

#include "installcommon/CPatchInstallCommon.h"
#include "platform/CTqString.h"
#include "platform/IFolderStruct.h"
#include "platform/KwMessages.h"
#include "platform/XMLEncoder.h"

namespace nPatchDownload {

// Turns a version, a root and a layout template into a folder-structure reader in two steps: the
// parameter record is filled here, then ConstructFolderStructObjects decodes its template and
// creates the reader from its placeholders. The record is the only state passed between the two,
// so it must be filled first. Fetching a description file is a separate step that works through
// the media access alone.
void IComponentsRetrieval::fillInFolderStructParams(tFolderStructParam& params,
                                                    const FullVersion& version,
                                                    const std::string& xmlTemplate,
                                                    const std::string& root,
                                                    const std::string& separator) {
  params.xmlTemplate = xmlTemplate;
  params.version = version;
  // Clearing first keeps placeholders from an earlier use of the record out of the new reader.
  params.placeholders.clear();
  params.placeholders["MEDIAROOT"] = root;
  params.placeholders["VERSION"] = std::to_string(version.Get(0));
  params.placeholders["BUILD"] = std::to_string(version.Get(1));
  params.placeholders["SPMAJOR"] = std::to_string(version.Get(2));
  // The version positions are not consecutive: 3, 4 and 7 get no placeholder here.
  params.placeholders["TRANSACTIONID"] = std::to_string(version.Get(5));
  params.placeholders["REVISIONID"] = std::to_string(version.Get(6));
  params.placeholders["CUNUMBER"] = std::to_string(version.Get(8));
  params.separator = separator;
}

std::unique_ptr<KWInstallCommonUtils::IFolderStruct>
IComponentsRetrieval::ConstructFolderStructObjects(tFolderStructParam& params, IPatchEvent& events,
                                                   int& status) {
  const char* tag = "ConstructFolderStructObjects";
  // A reference into the caller's record: operator[] in the log call below adds an empty entry for
  // a missing key. SPMAJOR is looked up with find instead, so its absence is logged as NA and adds
  // nothing.
  std::map<std::string, std::string>& values = params.placeholders;
  auto sp = values.find("SPMAJOR");
  events.DebugLvl(tag, 2, "Using [%s], [%s], [%s] and [%s] in creation",
                  values["MEDIAROOT"].c_str(), values["VERSION"].c_str(), values["BUILD"].c_str(),
                  sp == values.end() ? "NA" : sp->second.c_str());
  events.DebugLvl(tag, 8, "XML template is [%s].", params.xmlTemplate.c_str());

  XMLDecoder::initialize();
  UpdatePatches::RegisterSubsystem();
  UpdatePatches::CacheHierarchy hierarchy;
  // An empty template is refused before decoding and ends with the same code as one that cannot be
  // decoded.
  if (params.xmlTemplate.empty() || XMLDecoder::unSerialize(hierarchy, params.xmlTemplate) != 0) {
    events.Debug(tag, "Failed to unserialize XML: [%s]", params.xmlTemplate.c_str());
    status = static_cast<int>(0x80000021);
    return nullptr;
  }
  events.DebugLvl(tag, 8, "Calling KWInstallCommonUtil::Create function..");
  int result = 0;
  std::unique_ptr<KWInstallCommonUtils::IFolderStruct> reader =
      CreateFolderStructReader(events.GetEvDebug(), &hierarchy, params.placeholders, params.version,
                               params.separator, result);
  if (result != 0 || reader == nullptr) {
    events.Debug(tag, "Failed to construct IFolderStruct objects using XML with error [%d]",
                 result);
    // A null reader with result 0 must still end in a non-zero status, since 0 promises a reader:
    // result 5 gives status 5, result 0 gives 0x80000021.
    status = result != 0 ? result : static_cast<int>(0x80000021);
    return nullptr;
  }
  const FullVersion empty(_SPVersion(0));
  // A copy, so the operator[] lookup in the log call cannot add an entry to the reader's own
  // placeholders.
  std::map<std::string, std::string> own = reader->GetPlaceholders();
  events.DebugLvl(tag, 10,
                  "Successfully created it. Now media root path is [%s], loose folder is [%s], "
                  "updatesInfo file is [%s], hotfix root is [%s]",
                  own["MEDIAROOT"].c_str(),
                  reader->GetFolderPath(2, "WinX64", empty, false).c_str(),
                  reader->GetFilePath(16, "", empty, false).c_str(),
                  reader->GetFolderPath(3, "WinX64", empty, false).c_str());
  // Each return path sets status, so the caller need not initialise it.
  status = 0;
  return reader;
}

// Succeeds only when the transfer returns 0 and the destination then exists; a failed transfer
// passes its own code on unchanged.
int IComponentsRetrieval::GetDVDInfoFile(IMediaAccess& media, const std::string& source,
                                         const std::string& destination, IPatchEvent& events) {
  const char* tag = "GetDVDInfoFile";
  int result = media.GetFile(source, destination, false);
  if (result != 0) {
    tErrorDetailsQueue details;
    details.push(tErrorDetails(tErrorDetails::kText, &source));
    details.push(tErrorDetails(tErrorDetails::kText, &destination));
    // Only a failed transfer sets a specific error, with source and destination as details; a file
    // missing after a successful transfer is just logged and returned as a code.
    events.SetSpecificError(0x44000046, static_cast<KWJobStatus>(2), &details);
    return result;
  }
  if (!CPatchInstallCommon::IsFileExisted(destination)) {
    events.Debug(tag, "Failed to find downloaded info file [%s]", destination.c_str());
    return static_cast<int>(0x8000000F);
  }
  events.DebugLvl(tag, 10, "Successfully downloaded info file [%s] to [%s]", source.c_str(),
                  destination.c_str());
  return 0;
}

}  // namespace nPatchDownload
