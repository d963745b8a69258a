// Finding feature-release and update-pack folders and queueing the obsolete
// ones for deletion.
#include <cctype>
#include <cstdlib>

#include "installcommon/CPatchInstallCommon.h"
#include "platform/CTqString.h"
#include "platform/KwMessages.h"
#include "platform/XMLEncoder.h"

namespace nPatchDownload {

namespace {

// Takes a number without leading zeros ("0", "7", "12"; not "07") at text.
bool TakeNumber(const char*& text) {
  // A zero ends the number at once. For "07" the pointer then rests on "7", the caller's next
  // check fails, and the name is refused.
  if (*text == '0') {
    ++text;
    return true;
  }
  if (*text < '1' || *text > '9') return false;
  while (*text >= '0' && *text <= '9') ++text;
  return true;
}

// Takes the two letters of word at text, in either case.
bool TakeWord(const char*& text, const char* word) {
  // Only the text is raised to upper case, so word must be given in capitals. A text that ends
  // early fails on its terminating null and is not read further. The cast keeps toupper defined
  // for bytes above 127.
  for (; *word != '\0'; ++word, ++text)
    if (std::toupper(static_cast<unsigned char>(*text)) != *word) return false;
  return true;
}

// "SP<n>_<n>_R<n>", letters in either case, numbers without leading zeros.
// Matched by hand: compiling the two equivalent regular expressions cost a
// job about 3 M instructions, once per process.
bool IsFeatureReleaseName(const char* name) {
  // The order of the terms is the pattern itself, since each one moves name forward and the first
  // failure stops the chain. The closing null check refuses trailing text such as "SP1_2_R3x".
  return TakeWord(name, "SP") && TakeNumber(name) && *name++ == '_' && TakeNumber(name) &&
         *name++ == '_' && TakeWord(name, "R") && TakeNumber(name) && *name == '\0';
}

// "CU<n>", letters in either case, the number without leading zeros.
bool IsUpdatePackName(const char* name) {
  return TakeWord(name, "CU") && TakeNumber(name) && *name == '\0';
}

// Common start of the two walk callbacks: true when the callback goes on
// with the name (a folder, valid input); result is what it returns otherwise.
bool StartFolderCallback(const char* tag, const char* parent, const char* name, bool isFolder,
                         void* context, EvDebug& log, CTqError& result) {
  // Set before the first exit, so a plain file is reported as success and not as an error.
  result = CTqError::Success();
  if (!isFolder) return false;
  if (parent == nullptr || name == nullptr || context == nullptr) {
    log.Debug(tag, "At lease one input param [%s], [%s] or context is empty.",
              parent ? parent : "NULL", name ? name : "NULL");
    result = FXErrorUtil::ErrorHResult(FX_CODE_LOCATION, kPatchErrInvalidInput,
                                       "Invalid input param detected.");
    return false;
  }
  log.DebugLvl(tag, 8, "Walking thourgh folder [%s\\%s]", parent, name);
  return true;
}

std::string SideText(const FullVersion& version, int osId) {
  return version.formatted_str(6) + ":" +
         CPatchInstallCommon::GetUpdateOSNameFromID(static_cast<unsigned int>(osId), false);
}

}  // namespace

// Folder-walk callback; context must point to a tRetrievalVersion whose candidateVersion is
// already set. It turns a matching folder name into a version, updates previousVersion or
// latestVersion and records the version in versionsFound. Names that don't match are skipped with
// success.
CTqError CPatchInstallCommon::servicePackNameMatch(const char* parent, const char* name,
                                                   bool isFolder, void* context) {
  EvDebug log(nullptr);
  const char* tag = "servicePackNameMatch";
  CTqError result;
  if (!StartFolderCallback(tag, parent, name, isFolder, context, log, result)) return result;
  if (!IsFeatureReleaseName(name)) {
    log.DebugLvl(tag, 8, "Current folder [%s] is not an SP folder", name);
    return CTqError::Success();
  }
  const std::string folder(name);
  log.DebugLvl(tag, 8, "Found matching SP folder [%s]", name);
  tRetrievalVersion* walk = static_cast<tRetrievalVersion*>(context);

  // The name check guarantees two underscores, so neither search can fail. For "SP11_40_R2" first
  // is 4 and last is 7, which gives "SP11", 40 and, after skipping "_R", 2.
  size_t first = folder.find('_');
  size_t last = folder.rfind('_');
  std::string spText = folder.substr(0, first);
  // Base 0 would read a leading zero as octal, but IsFeatureReleaseName has already refused such
  // numbers, so the text is read as decimal.
  int transId =
      static_cast<int>(strtol(folder.substr(first + 1, last - first - 1).c_str(), nullptr, 0));
  int revId = static_cast<int>(strtol(folder.substr(last + 2).c_str(), nullptr, 0));

  FullVersion version;
  // The folder name carries no release or build, so both are taken from the candidate. SetMediaVer
  // replaces the whole version, which is why fields 5 and 6 are set after it.
  SetMediaVer(version, walk->candidateVersion.Get(0), walk->candidateVersion.Get(1),
              _SPVersion(spText, "", 0, 0, 0));
  version.Set(5, transId);
  version.Set(6, revId);
  log.DebugLvl(tag, 8, "SP is [%s], transId is [%d] and revId is [%d]", spText.c_str(), transId,
               revId);

  // A version above previousVersion but below the candidate replaces previousVersion, so over the
  // walk that field climbs to the closest version under the candidate, whatever order the folders
  // come in. Only a version that fails this test is tried against latestVersion.
  if (version.Compare(walk->candidateVersion, 1) < 0 &&
      version.Compare(walk->previousVersion, 1) > 0) {
    log.DebugLvl(tag, 8, "Found current SP [%s] and replace old one [%s] for previous SP",
                 version.formatted_str(3).c_str(), walk->previousVersion.formatted_str(3).c_str());
    // Assigned after the log line, which still prints the old value.
    walk->previousVersion = version;
  } else if (version.Compare(walk->latestVersion, 1) > 0) {
    log.DebugLvl(tag, 8, "Found current SP [%s] and replace old one [%s] for latest SP",
                 version.formatted_str(3).c_str(), walk->latestVersion.formatted_str(3).c_str());
    walk->latestVersion = version;
  }
  // Reached on both branches and when neither applies, so versionsFound gets every matching
  // folder, not just the ones that moved a bound.
  walk->versionsFound.push_back(version);
  return CTqError::Success();
}

// Folder-walk callback for update packs; context must point to a std::set<uint32_t>, which
// collects the numbers. As a set it keeps one entry when both "CU7" and "cu7" exist.
CTqError CPatchInstallCommon::matchCUFolders(const char* parent, const char* name, bool isFolder,
                                             void* context) {
  EvDebug log(nullptr);
  const char* tag = "matchCUFolders";
  CTqError result;
  if (!StartFolderCallback(tag, parent, name, isFolder, context, log, result)) return result;
  if (!IsUpdatePackName(name)) {
    log.DebugLvl(tag, 8, "Current folder [%s] is not an CU folder", name);
    return CTqError::Success();
  }
  log.DebugLvl(tag, 8, "Found matching Maintenance Release folder [%s]", name);
  // Skips the two letters, so "CU12" gives 12. The name check has ruled out leading zeros, so base
  // 0 reads decimal here too.
  int number = static_cast<int>(strtol(name + 2, nullptr, 0));
  log.DebugLvl(tag, 8, "Found CU [%d]", number);
  static_cast<std::set<uint32_t>*>(context)->insert(static_cast<uint32_t>(number));
  return CTqError::Success();
}

// Builds the reader that turns the default cache layout into real paths for one version: the
// layout XML is decoded into a hierarchy, and the placeholders supply the media root and version
// fields. Returns null, with a log line, when the XML can't be decoded or the reader reports an
// error.
std::unique_ptr<KWInstallCommonUtils::IFolderStruct> CPatchInstallCommon::constructFSObject(
    const FullVersion& version, const std::string& mediaRoot, EvDebug& debug) {
  const char* tag = "constructFSObject";
  const char* layout = KWInstallCommonUtils::IFolderStruct::GetDefaultLocalCacheStruct(true);
  // A std::string must not be built from a null pointer, so a null layout becomes empty text and
  // the decoder decides what to make of it.
  std::string xml = layout ? layout : "";
  UpdatePatches::CacheHierarchy hierarchy;
  if (XMLDecoder::unSerialize(hierarchy, xml) != 0) {
    debug.Debug(tag, "Failed to unserialize XML: [%s]", xml.c_str());
    return nullptr;
  }
  std::map<std::string, std::string> placeholders;
  placeholders["MEDIAROOT"] = mediaRoot;
  // The release number comes from the fixed id 16, which converts to 11, and not from the version
  // passed in.
  placeholders["VERSION"] = CTqString(ConvertSimReleaseIdToReleaseNum(16)).str();
  placeholders["SPMAJOR"] = version.GetStr(2);
  placeholders["TRANSACTIONID"] = version.GetStr(5);
  placeholders["REVISIONID"] = version.GetStr(6);
  placeholders["CUNUMBER"] = version.GetStr(8);
  // The reader keeps what it needs of the description; the description ends with this call.
  int status = 0;
  std::unique_ptr<KWInstallCommonUtils::IFolderStruct> reader =
      CreateFolderStructReader(&debug, &hierarchy, placeholders, version, "/", status);
  // The status decides, not the pointer: a reader returned along with an error is destroyed here
  // by its unique_ptr.
  if (status != 0) {
    debug.Debug(tag, "Failed in initializing folder structure reader with error [%d]", status);
    return nullptr;
  }
  return reader;
}

// Queues the feature-release folder in folders and its OS sides in sides; nothing is deleted here.
// False means only that no reader could be built. True is returned even when the folder path was
// empty or no side was added.
bool CPatchInstallCommon::addSPToDelete(const FullVersion& version,
                                        std::vector<std::string>& folders,
                                        tSideFolderStructMap& sides, const std::string& mediaRoot,
                                        EvDebug& debug) {
  const char* tag = "addSPToDelete";
  std::unique_ptr<KWInstallCommonUtils::IFolderStruct> reader =
      constructFSObject(version, mediaRoot, debug);
  if (reader == nullptr) {
    debug.Debug(tag, "Failed to create folder struct object");
    return false;
  }
  std::string folder = reader->GetFolderPath(11, "", FullVersion(_SPVersion(0)), false);
  if (folder.empty()) {
    // An empty path would name no folder; it must never reach a removal.
    debug.Debug(tag,
                "Cannot get the feature release folder of [%s], not adding it to deletion list",
                version.formatted_str(4).c_str());
  } else {
    debug.Debug(tag, "Adding folder [%s] to deletion list", folder.c_str());
    folders.push_back(folder);
  }
  debug.Debug(tag, "Adding all OSes of Side [%s] to DB removal list",
              version.formatted_str(4).c_str());
  // The result decides who owns the reader. On false no side has stored the pointer, so the
  // unique_ptr frees it on return.
  if (AddAllSubOSesToDelete(version, reader.get(), sides)) {
    // The sides now hold the reader; their owner releases it with
    // DestroyFolderStructReader, once for all of them.
    reader.release();
  } else {
    debug.DebugLvl(tag, 8, "The folder struct object is not used by anyone, deleting it.");
  }
  return true;
}

// Adds one side for each supported OS whose binary folder exists. All sides added by one call
// share the same raw reader pointer. The result is true once at least one side holds it, and the
// caller must then give up its own ownership.
bool CPatchInstallCommon::AddAllSubOSesToDelete(const FullVersion& version,
                                                KWInstallCommonUtils::IFolderStruct* reader,
                                                tSideFolderStructMap& sides) {
  EvDebug log(nullptr);
  const char* tag = "AddAllSubOSesToDelete";
  if (reader == nullptr) {
    log.Debug(tag, "Input folder struct object is empty, continuing");
    return false;
  }
  std::map<int, std::string> oses;
  GetAllSupportedOSesMap(oses);
  bool added = false;
  for (const auto& os : oses) {
    std::string folder = reader->GetFolderPath(5, os.second, FullVersion(_SPVersion(0)), false);
    if (folder.empty()) {
      log.Debug(tag, "Cannot get sub OS binary folder of OS [%s], continuing", os.second.c_str());
      continue;
    }
    if (!IsFolderExisted(folder)) {
      log.DebugLvl(tag, 8, "OS folder [%s] does not exist, continuing..", folder.c_str());
      continue;
    }
    tRetrievalSide side(os.first, version);
    std::string text = SideText(version, os.first);
    // An existing side keeps the reader it has. Overwriting the entry would lose that pointer, and
    // counting it as added would make the caller release a reader that nobody holds.
    if (sides.find(side) != sides.end()) {
      log.Debug(tag, "Side [%s] already exists in delete list, skipping it", text.c_str());
      continue;
    }
    log.Debug(tag, "Adding Side [%s] to DB removal list", text.c_str());
    sides[side] = reader;
    added = true;
  }
  return added;
}

// Forwards to the overload below with IsFolderExisted as the existence check.
bool CPatchInstallCommon::addCUToDelete(const tRetrievalSide& side,
                                        std::vector<std::string>& folders,
                                        tSideFolderStructMap& sides, const std::string& mediaRoot,
                                        const std::string& looseUpdatesFolder, EvDebug& debug) {
  return addCUToDelete(side, folders, sides, mediaRoot, looseUpdatesFolder, debug,
                       [](const std::string& folder) { return IsFolderExisted(folder); });
}

bool CPatchInstallCommon::addCUToDelete(
    const tRetrievalSide& side, std::vector<std::string>& folders, tSideFolderStructMap& sides,
    const std::string& mediaRoot, const std::string& looseUpdatesFolder, EvDebug& debug,
    const std::function<bool(const std::string&)>& folderStands) {
  // The folder is queued before the reader is built, so folders may have grown even when the call
  // returns false.
  const char* tag = "addCUToDelete";
  // With field 8 equal to 12, the path is the loose updates folder followed by "/CU12".
  std::string folder =
      CTqString::Format("{1}/CU{2}", looseUpdatesFolder, side.version.Get(8)).str();
  if (folderStands(folder)) {
    debug.Debug(tag, "Adding CU folder [%s] to deletion list", folder.c_str());
    folders.push_back(folder);
  }
  std::unique_ptr<KWInstallCommonUtils::IFolderStruct> reader =
      constructFSObject(side.version, mediaRoot, debug);
  if (reader == nullptr) {
    debug.Debug(tag, "Failed to create folder struct object");
    return false;
  }
  std::string text = SideText(side.version, side.osId);
  // A side already listed is not a failure: the entry stays as it is, the new reader is freed on
  // return and the result is still true.
  if (sides.find(side) != sides.end()) {
    debug.Debug(tag, "Current CU Side [%s] is already in the DB deletion list", text.c_str());
  } else {
    debug.Debug(tag, "Adding Side [%s] to DB deletion list for CU", text.c_str());
    // Released by the list's owner with DestroyFolderStructReader.
    sides[side] = reader.release();
  }
  return true;
}

// Tries every folder even after a failure. Deleted ones leave the list and failed ones stay, so
// afterwards folders holds exactly what remains. If the second of three fails with 5, the list
// keeps that one entry and the result is 5; 0 means all are gone.
int CPatchInstallCommon::DeleteStaleFolders(std::vector<std::string>& folders) {
  EvDebug log(nullptr);
  const char* tag = "DeleteStaleFolders";
  int first = 0;
  for (auto it = folders.begin(); it != folders.end();) {
    log.Debug(tag, "Deleting folder [%s]", it->c_str());
    // An empty path is turned into an error without calling DeleteDirectories, so it counts as a
    // failure and stays in the list.
    int status = it->empty() ? kPatchErrInvalidInput : DeleteDirectories(*it);
    if (status == 0) {
      // Logged before the erase, which destroys the string that it points to.
      log.DebugLvl(tag, 8, "Successfully deleted folder [%s]", it->c_str());
      it = folders.erase(it);
    } else {
      log.Debug(tag, "Cannot delete folder [%s]", it->c_str());
      // Keeps the first error; later ones show up only as log lines.
      if (first == 0) first = status;
      ++it;
    }
  }
  return first;
}

}  // namespace nPatchDownload
