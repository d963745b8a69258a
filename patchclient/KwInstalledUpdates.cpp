// The worker object: the installed packages of this UNIX client and the
// patch level of each, read from the platform registry.
//
//   "Installer/Subsystems/<id>"      one sub-key per package; installed when
//                                    its "sPKGINFO" is not empty
//   "Vespera/<instance>/Updates/<id>" one value per update of the package:
//                                    "<prefix>_<update name>" = state; a state
//                                    holding "Obsoleted" or "Prevented" is an
//                                    update taken off the machine; names holding
//                                    "internal" are bookkeeping and skipped
//
// The patch level of one package is its update summary:
//   "ServicePack:<version>[;AdditionalUpdates:<u1>,<u2>,...;]"
// The summary file holds one "<id> <summary>\n" line per installed package,
// each followed by one NUL byte.
//
// The package file of the legacy reply is "etc/Vespera.pkg" under the host
// root (the host root stands for "/" on this platform).
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/KwOSTypes.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwInstalledUpdates.h"
#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwMakeUnique.h"

namespace {

// Ends in "/" so that a package id or sub-key name can be appended directly.
const char kSubsystemsKey[] = "Installer/Subsystems/";
const char kServicePackLabel[] = "ServicePack:";
// The leading ";" closes the service-pack part of the summary; the code that appends the update
// names adds the final ";" itself.
const char kAdditionalLabel[] = ";AdditionalUpdates:";
// The largest update number that can name a feature-release update.
const int kFeatureReleaseLimit = 60000;

// One row of either table below: the package code, and for it an application type (kAppTypes) or a
// registry folder (kOwnFolders). Codes are compared without regard to case in both.
struct AppType {
  const char* code;
  const char* name;
};

// Package codes of the package file and the application type of each.
const AppType kAppTypes[] = {
    {"BASE", "Base Client"},        {"SN", "Storage Node"},
    {"FS", "File System Agent"},    {"ORA", "Oracle Agent"},
    {"SYB", "Sybase Agent"},        {"DB2", "DB2 Agent"},
    {"INF", "Informix Agent"},      {"MYSQL", "MySQL Agent"},
    {"PGSQL", "PostgreSQL Agent"},  {"SAPORA", "SAP for Oracle Agent"},
    {"REP", "Replication Agent"},   {"CM", "Copy Management Agent"},
    {"NDMP", "NDMP Agent"},         {"SNAP", "Snapshot Agent"},
    {"SANVOL", "SAN Volume Agent"}, {"DM", "Data Migration Agent"},
    {"PROXY", "Proxy Host"},
};

// Package codes whose update folder in the registry has a name of its own.
const AppType kOwnFolders[] = {
    {"BASE", "Base"},
    {"SN", "StorageNode"},
    {"FS", "FileSystem"},
    {"PROXY", "ProxyHost"},
};

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// A case-sensitive search inside the state, so a state that carries further text around either
// word still counts as taken off.
bool IsTakenOff(const std::string& state) {
  return Contains(state, "Obsoleted") || Contains(state, "Prevented");
}

// The update name of a value name: the text after its last "_" (the whole
// name when it has none).
std::string UpdateNameOf(const std::string& valueName) {
  // "Base_SP2_1043" gives "1043", and a name ending in "_" gives an empty update name, a case
  // UpdatePatchList has to allow for.
  size_t underscore = valueName.rfind('_');
  return underscore == std::string::npos ? valueName : valueName.substr(underscore + 1);
}

std::string Join(const std::vector<std::string>& names, const char* separator) {
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) joined += separator;
    joined += names[i];
  }
  return joined;
}

// Adds one update to the optional map: its name once, and the value-name
// prefix when the map has none yet.
void AddToMap(InstalledUpdatesMap* installed, const std::string& valueName,
              const std::string& update) {
  // The map is optional throughout; callers that only want the summary pass null.
  if (installed == nullptr) return;
  bool known = false;
  for (const std::string& name : installed->updates) known = known || name == update;
  if (!known) installed->updates.push_back(update);
  size_t underscore = valueName.rfind('_');
  // The first value name with a "_" settles the prefix, and later ones do not change it:
  // "Base_1043" sets "Base_", with the underscore kept.
  if (installed->prefix.empty() && underscore != std::string::npos)
    installed->prefix = valueName.substr(0, underscore + 1);
}

// Empty parts are kept and there is always at least one part: "1,2," gives "1", "2" and "", and an
// empty text gives one empty part.
std::vector<std::string> SplitAtCommas(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    parts.push_back(
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

// One update value of an update key.
struct UpdateValue {
  std::string valueName;
  std::string update;  // UpdateNameOf(valueName)
  std::string state;
};

// The update values of an open update key (the "internal" ones skipped); each
// is added to the update list ("<update>,") and to the details
// ("<update> <state>,").
std::vector<UpdateValue> ReadUpdateValues(KwRegKey& key, std::string& updateList,
                                          std::string& details) {
  // Both texts are appended to, never cleared, so packages read one after another by the same
  // worker run together in them. Updates taken off the machine are included too; leaving them out
  // of the summary is the caller's task, by the state returned here.
  std::vector<std::string> valueNames;
  key.getValueNames(valueNames);
  std::vector<UpdateValue> values;
  for (const std::string& valueName : valueNames) {
    if (Contains(valueName, "internal")) continue;
    UpdateValue value{valueName, UpdateNameOf(valueName), std::string()};
    key.getValue(valueName, value.state);
    updateList += value.update + ",";
    details += value.update + " " + value.state + ",";
    values.push_back(std::move(value));
  }
  return values;
}

// Deleter for lists held in a unique_ptr: the pairs are released first, then the list itself when
// owned goes out of scope. A null list is accepted.
void ReleaseList(NameValList* list) {
  std::unique_ptr<NameValList> owned(list);
  if (owned != nullptr) ReleaseNameValPairs(*owned);
}

}  // namespace

// An unknown code leaves the buffer as it was, so the caller must clear it first to tell the two
// cases apart. No size is passed: the buffer needs room for the longest name of the table, "Copy
// Management Agent", which takes 22 bytes with its NUL.
void getApptypeString(const char* code, char* buffer) {
  if (code == nullptr || buffer == nullptr) return;
  for (const AppType& row : kAppTypes) {
    if (strcasecmp(code, row.code) == 0) {
      std::memcpy(buffer, row.name, std::strlen(row.name) + 1);
      return;
    }
  }
}

std::string KwPackageFilePath() {
  return kwhost::Path("etc/Vespera.pkg");
}

// The unnamed first argument is not used. ids is emptied before anything can fail, so after a
// failed registry read the caller sees no packages rather than those of an earlier call.
void CKwPatchesUpdateDBClient::GetInstalledPlatforms(char*, std::list<int>& ids) {
  const char* tag = "GetInstalledPlatforms";
  const long long job = static_cast<long long>(m_jobId);
  ids.clear();
  KWPlatformInfo platform;
  std::vector<std::string> names;
  if (platform.getSubKeys(kSubsystemsKey, names) != 1) {
    m_evDebug.ErrorJob(tag, job, "Failed to get list of installed packages on this client");
    return;
  }
  for (const std::string& name : names) {
    // atoi alone would take "12abc" as 12, so a name must consist of digits only before it is
    // converted.
    bool digits = !name.empty();
    for (char c : name) digits = digits && c >= '0' && c <= '9';
    if (!digits) {
      m_evDebug.DebugLvl(tag, 10, job, "Invalid SIMPKGID read [%s]", name.c_str());
      continue;
    }
    int id = std::atoi(name.c_str());
    // A name such as "0" passes the digit test but is no package id.
    if (id < 1) {
      m_evDebug.ErrorJob(tag, job, "Invalid SIMPKGID read");
      continue;
    }
    // A sub-key alone does not make a package installed; GetInstallState also wants its "sPKGINFO"
    // filled.
    if (GetInstallState(nullptr, id) == 1) ids.push_back(id);
  }
  // For the log only: it goes over all sub-keys again, including those the loop above passed over,
  // and does not change ids.
  for (const std::string& name : names) {
    std::string packageName;
    std::string key = std::string(kSubsystemsKey) + name;
    if (platform.getString(key.c_str(), "Pkgname", packageName) == 1 && !packageName.empty())
      m_evDebug.DebugLvl(tag, 10, job, "Packages installed on the machine: [%s]",
                         packageName.c_str());
  }
}

// A value that cannot be read and one that is empty give the same answer, 0.
int CKwPatchesUpdateDBClient::GetInstallState(char*, int packageId) {
  KWPlatformInfo platform;
  std::string key = std::string(kSubsystemsKey) + std::to_string(packageId);
  std::string info;
  return platform.getString(key.c_str(), "sPKGINFO", info) == 1 && !info.empty() ? 1 : 0;
}

// Starts the summary afresh with the client's version, then lets GetPatchesOnly append the
// additional updates, so the order of the two matters. When the update key cannot be opened the
// result is 0, but m_strPatchSummary still holds a usable "ServicePack:<version>". The version is
// that of the client, not of the single package.
int CKwPatchesUpdateDBClient::GetPatchSPFromReg(char* updateKey, InstalledUpdatesMap* installed) {
  m_strSPInfo.clear();
  FullVersion version;
  GetFullVersionInstalledOnClient(version);
  m_strPatchSummary = std::string(kServicePackLabel) + version.formatted_str(1);
  return GetPatchesOnly(updateKey, installed);
}

// Appends to m_strPatchSummary without starting it; GetPatchSPFromReg sets the service-pack part
// first.
int CKwPatchesUpdateDBClient::GetPatchesOnly(char* updateKey, InstalledUpdatesMap* installed) {
  if (updateKey == nullptr) return 0;
  KwRegKey key(true);
  if (key.open(updateKey, true) != 0) return 0;
  std::vector<std::string> additional;
  for (const UpdateValue& value : ReadUpdateValues(key, m_strUpdateList, m_strUpdateDetails)) {
    if (!IsTakenOff(value.state)) additional.push_back(value.update);
    AddToMap(installed, value.valueName, value.update);
  }
  // Updates 1043 and 1050 add ";AdditionalUpdates:1043,1050;". With none left the whole part is
  // omitted, not written with an empty list.
  if (!additional.empty()) m_strPatchSummary += kAdditionalLabel + Join(additional, ",") + ";";
  return 1;
}

// Like GetPatchesOnly, but sets the registry's updates against the comma-separated list of those
// that belong to the service pack. Updates on that list are no additional ones, and numbers the
// feature release has overtaken are only logged as killed. What remains is appended to the summary
// and, when given, to the map.
int CKwPatchesUpdateDBClient::UpdatePatchList(char* updateKey, char* spUpdateList,
                                              InstalledUpdatesMap* installed) {
  const char* tag = "UpdatePatchList";
  const long long job = static_cast<long long>(m_jobId);
  if (updateKey == nullptr) return 0;

  // Stays 0 when the list is missing or names no number below 60000; the killed test further down
  // is then switched off.
  int highest = 0;
  if (spUpdateList != nullptr && spUpdateList[0] != '\0') {
    for (const std::string& part : SplitAtCommas(spUpdateList)) {
      // An empty or non-numeric part converts to 0 and can never become the highest, so a trailing
      // comma in the list does no harm.
      int number = std::atoi(part.c_str());
      if (number < kFeatureReleaseLimit && number > highest) highest = number;
    }
  }
  m_evDebug.DebugLvl(tag, 10, job, "Highest Feature Release update for [%s] is [%d]", updateKey,
                     highest);

  KwRegKey key(true);
  // Comes before the caller's list is changed, so a key that cannot be opened leaves that list as
  // it was.
  if (key.open(updateKey, true) != 0) return 0;

  // The caller's list gains its closing comma in place (it has room for it).
  std::string list;
  if (spUpdateList != nullptr) {
    size_t length = std::strlen(spUpdateList);
    // The comma takes the place of the NUL and a new NUL follows, so the buffer needs strlen + 2
    // bytes: 11 for "1200,1310", which is 9 characters long. The caller sees the changed list
    // afterwards.
    spUpdateList[length] = ',';
    spUpdateList[length + 1] = '\0';
    list = spUpdateList;
  } else {
    // With no list, bounded becomes ",," and matches no update that has a name.
    list = ",";
  }
  // Whole names only: ",2," is not found in ",12,".
  const std::string bounded = "," + list;

  std::vector<std::string> additional;
  std::vector<std::string> killed;
  for (const UpdateValue& value : ReadUpdateValues(key, m_strUpdateList, m_strUpdateDetails)) {
    const std::string& update = value.update;
    // Tested first, so an update taken off the machine is neither reported as killed nor listed as
    // additional.
    if (IsTakenOff(value.state)) continue;
    // An empty name would be searched as ",,", which is found whenever the list is empty or
    // missing, hence the separate test.
    if (!update.empty() && bounded.find("," + update + ",") != std::string::npos) continue;
    int number = std::atoi(update.c_str());
    // With the list "1200,1310,61005" highest is 1310. Then 1250 is killed as lower, 61010 is
    // killed as above 60000, and 1400 stays additional; 1200 never gets here, being on the list.
    // Names that are not numbers convert to 0 and are never killed.
    if (highest != 0 && number != 0 && (number < highest || number > kFeatureReleaseLimit)) {
      killed.push_back(update);
      continue;
    }
    additional.push_back(update);
    AddToMap(installed, value.valueName, update);
  }
  if (!killed.empty())
    m_evDebug.DebugLvl(tag, 0, job,
                       "Marking updates [%s] as killed. Excluding them from additional patch list",
                       Join(killed, ",").c_str());
  if (!additional.empty()) m_strPatchSummary += kAdditionalLabel + Join(additional, ",") + ";";
  return 1;
}

// Looks through the value names for the highest "_SP" version and returns its name and its text,
// the update list. On the same pass it gathers the lists of all service packs above 0 in the map,
// when one is given.
int CKwPatchesUpdateDBClient::GetHighestSPAndItsPatches(char* updateKey, char* valueNameOut,
                                                        std::string& updateList,
                                                        InstalledUpdatesMap* installed) {
  if (updateKey == nullptr) return 0;
  KwRegKey key(true);
  if (key.open(updateKey, true) != 0) return 0;

  std::string bestName;
  std::string bestText;
  _SPVersion best;
  std::vector<std::string> valueNames;
  key.getValueNames(valueNames);
  for (const std::string& valueName : valueNames) {
    std::string text;
    key.getValue(valueName, text);
    // These values may contain "_SP" as well, so they have to be sorted out before the search for
    // it.
    if (Contains(valueName, "internal") || Contains(valueName, "_installed")) continue;
    size_t found = valueName.find("_SP");
    if (found == std::string::npos) continue;  // not a service-pack value
    // found is the place of the underscore, so the version is built from the text after it:
    // "Base_SP7" passes on "SP7".
    _SPVersion version(valueName.substr(found + 1), "", 0, 0, 0);
    // The comparison starts from a default version, and only a greater one replaces the best so
    // far; of two equal versions the first read is kept.
    if (version > best) {
      best = version;
      bestName = valueName;
      bestText = text;
    }
    // The rest of the loop only serves the map, so this must come after the comparison above.
    if (installed == nullptr || version.servicePack <= 0) continue;
    std::vector<std::string> parts = SplitAtCommas(text);
    SPUpdatesInfo* entry = nullptr;
    // Several value names can carry the same version; their lists are merged into one entry. The
    // pointer stays valid because the vector grows only in the branch where no entry was found.
    for (SPUpdatesInfo& info : installed->spUpdates)
      if (info.spVersion == version) entry = &info;
    if (entry == nullptr) {
      SPUpdatesInfo fresh;
      fresh.spVersion = version;
      for (const std::string& part : parts) fresh.updatesList.updates.push_back(part);
      installed->spUpdates.push_back(fresh);
      continue;
    }
    // Adds only the names the entry does not have yet, so an update listed under two value names
    // appears once.
    for (const std::string& part : parts) {
      bool known = false;
      for (const std::string& name : entry->updatesList.updates) known = known || name == part;
      if (!known) entry->updatesList.updates.push_back(part);
    }
  }
  if (!bestName.empty() && valueNameOut != nullptr) {
    // The caller's buffer must hold KW_TEXT_BUFFER_SIZE bytes; a longer name is cut to leave room
    // for the NUL.
    size_t length = std::min<size_t>(bestName.size(), KW_TEXT_BUFFER_SIZE - 1);
    std::memcpy(valueNameOut, bestName.data(), length);
    valueNameOut[length] = '\0';
  }
  // Also set when no service pack was found, and then empty; the early returns above leave it
  // unchanged.
  updateList = bestText;
  return valueNameOut != nullptr && valueNameOut[0] != '\0' ? 1 : 0;
}

// Turns each line of the package file into a pair of application type and update summary, then
// copies the pairs into the reply. The first two arguments are not used. A null reply is allowed:
// the summaries are then only logged.
int CKwPatchesUpdateDBClient::GetPatchesInfo(char*, std::list<int>&, KWSP_LocalSPDataRsp*& reply) {
  const char* tag = "GetPatchesInfo";
  const long long job = static_cast<long long>(m_jobId);
  // Held with ReleaseList as deleter, so each early return below frees the list along with the
  // pairs collected so far.
  std::unique_ptr<NameValList, void (*)(NameValList*)> list(new (std::nothrow) NameValList(),
                                                            ReleaseList);
  if (!list) return 0;
  std::string instance = KWPI_Focus::getFocus();

  // Used for the log message only; the file itself is opened from the handle of its folder.
  std::string path = KwPackageFilePath();
  // Opened from the host root's "etc" folder, reached below the host root.
  kwfolder::Folder etc;
  kwio::KwFd fd;
  CTqError opened = kwhost::ReachBelowHostRoot("etc", kwfolder::kNone, etc);
  if (opened.IsSuccess()) opened = etc.OpenFile("Vespera.pkg", O_RDONLY, fd);
  FILE* file = opened.IsSuccess() ? ::fdopen(fd.get(), "r") : nullptr;
  if (file == nullptr) {
    m_evDebug.DebugLvl(tag, 0, job, "Failed to open file [%s] with errno [%d]", path.c_str(),
                       opened.IsError() ? kwfolder::Errno(opened) : errno);
    return 0;
  }
  fd.release();  // the stream owns it now
  char line[1023];
  while (std::fgets(line, sizeof(line), file) != nullptr) {
    // As large as line, so the first word fits whatever the line holds: at most 1022 characters
    // and the NUL.
    char code[sizeof(line)];
    std::memset(code, 0, sizeof(code));
    // Only the first word of a line counts; blank lines are skipped.
    if (std::sscanf(line, "%1022s", code) != 1) continue;
    char appType[KW_TEXT_BUFFER_SIZE];
    // getApptypeString writes nothing for an unknown code, so the clearing makes the name of such
    // a pair empty.
    std::memset(appType, 0, sizeof(appType));
    getApptypeString(code, appType);
    std::unique_ptr<NameVal> pair = kw::MakeUniqueNoThrow<NameVal>();
    // Out of memory ends the reading, but the pairs gathered so far still go into the reply.
    if (!pair) break;
    pair->name = appType;
    m_strPatchSummary.clear();
    // The code itself is the folder unless kOwnFolders has a name for it: "SN" is read from
    // ".../Updates/StorageNode", "ORA" from ".../Updates/ORA".
    std::string folder = code;
    for (const AppType& row : kOwnFolders)
      if (strcasecmp(code, row.code) == 0) folder = row.name;
    std::string key = "Vespera/" + instance + "/Updates/" + folder;
    // The result is ignored on purpose: a package without an update key still has its service-pack
    // part in the summary. &key[0] supplies the writable char* that the signature asks for.
    GetPatchSPFromReg(&key[0], nullptr);
    pair->value = m_strPatchSummary;
    m_evDebug.DebugLvl(tag, 2, job, "PkgName, Value : %s %s", pair->name.c_str(),
                       pair->value.c_str());
    list->entries.push_back(pair.release());
  }
  std::fclose(file);
  list->count = list->entries.size();

  if (reply != nullptr) {
    reply->count = static_cast<uint32_t>(list->count);
    if (list->count != 0) {
      KWSP_PlatformPatchInfo* entries = new (std::nothrow) KWSP_PlatformPatchInfo[list->count];
      if (entries == nullptr) return 0;
      size_t i = 0;
      for (NameVal* pair : list->entries) {
        // The reply gets copies of its own because the list and its pairs are freed on return.
        // They come from new[], so whoever frees the reply must use delete[] on each text and on
        // the array.
        entries[i].name = new char[pair->name.size() + 1];
        std::memcpy(entries[i].name, pair->name.c_str(), pair->name.size() + 1);
        entries[i].value = new char[pair->value.size() + 1];
        std::memcpy(entries[i].value, pair->value.c_str(), pair->value.size() + 1);
        ++i;
      }
      reply->entries = entries;
    }
    m_evDebug.DebugLvl(tag, 2, job, "Printing all the patch values");
    for (uint32_t i = 0; i < reply->count && reply->entries != nullptr; ++i)
      m_evDebug.DebugLvl(tag, 2, job, "PKGName=[%s] UpdateValue=[%s]", reply->entries[i].name,
                         reply->entries[i].value);
  }
  return 1;
}

// One pass over the installed packages serves up to three optional outputs: the name-value list,
// the map of updates and the summary file. The result reports only on the file; without writeFile
// it is always true.
bool CKwPatchesUpdateDBClient::GatherUpdateInfoFromRegistry_Unix(NameValList* list,
                                                                 InstalledUpdatesMap* installed,
                                                                 bool writeFile,
                                                                 const char* fileName) {
  const char* tag = "GatherUpdateInfoFromRegistry_Unix";
  const long long job = static_cast<long long>(m_jobId);
  std::string instance = KWPI_Focus::getFocus();
  std::list<int> packages;
  GetInstalledPlatforms(&instance[0], packages);

  FILE* file = nullptr;
  if (writeFile) {
    // The file its caller names by path: its folder reached where the path
    // arrives, the file made from that folder's handle (never through a link).
    kwfolder::Folder holder;
    std::string name;
    kwio::KwFd fd;
    // A missing name is turned into an ordinary ENOENT, so it takes the same failure path as a
    // file that cannot be opened.
    CTqError opened = fileName != nullptr
                          ? kwhost::ReachFromOutside(fileName, kwfolder::kParent, holder, &name)
                          : CTqError::FromErrno(ENOENT, std::string());
    if (opened.IsSuccess()) opened = holder.OpenFile(name, O_RDWR | O_CREAT | O_TRUNC, fd, 0666);
    // "w+" matches the read-write descriptor; fdopen does not shorten a file, so emptying an older
    // summary is left to O_TRUNC above.
    file = opened.IsSuccess() ? ::fdopen(fd.get(), "w+") : nullptr;
    if (file == nullptr) {
      m_evDebug.DebugLvl(
          tag, 0, job, "Failed open file [%s] with errno [%d] for Syncing Update Summary ",
          fileName != nullptr ? fileName : "", opened.IsError() ? kwfolder::Errno(opened) : errno);
      return false;
    }
    fd.release();  // the stream owns it now
  }
  bool written = true;
  for (int id : packages) {
    std::string name = std::to_string(id);
    m_strPatchSummary.clear();
    // The folder here is the numeric package id, unlike GetPatchesInfo, which uses the package
    // code or its folder name.
    std::string key = "Vespera/" + instance + "/Updates/" + name;
    GetPatchSPFromReg(&key[0], installed);
    if (file != nullptr) {
      std::string line = name + " " + m_strPatchSummary + "\n";
      // The string's own terminator is not counted in size(), so the NUL that ends each record has
      // to be added as a character for fwrite to write it.
      line.push_back('\0');
      // fwrite stands on the left of && so that later lines are still written after a failure,
      // while written, once false, stays false.
      written = std::fwrite(line.data(), 1, line.size(), file) == line.size() && written;
    }
    m_evDebug.DebugLvl(tag, 10, job, "PkgName, Value : %s %s", name.c_str(),
                       m_strPatchSummary.c_str());
    if (list != nullptr) {
      NameVal* pair = new (std::nothrow) NameVal();
      // Without memory for the pair the package is missing from the list, but its line is already
      // in the file.
      if (pair == nullptr) continue;
      pair->name = name;
      pair->value = m_strPatchSummary;
      list->entries.push_back(pair);
    }
  }
  // The stream is buffered, so a full disk may show only when fclose flushes the last lines.
  if (file != nullptr && std::fclose(file) != 0) written = false;
  if (list != nullptr) list->count = list->entries.size();
  // Reached only with writeFile set and the file opened, so fileName is not null here. The list is
  // complete at this point even though the result is false.
  if (!written) {
    // A summary file that was cut short is not a summary.
    m_evDebug.DebugLvl(tag, 0, job, "Failed to write the update summary to [%s], errno [%d]",
                       fileName, errno);
    return false;
  }
  return true;
}

bool CKwPatchesUpdateDBClient::SetUpdateInfoInDB_Unix() {
  const char* tag = "SetUpdateInfoInDB_Unix";
  const long long job = static_cast<long long>(m_jobId);
  std::unique_ptr<NameValList, void (*)(NameValList*)> list(new (std::nothrow) NameValList(),
                                                            ReleaseList);
  if (!list) return false;
  // No file is asked for, and only a file problem makes this call return false, so its result
  // needs no check.
  GatherUpdateInfoFromRegistry_Unix(list.get(), nullptr, false, nullptr);
  // The list stays owned here and is released on return, whether or not the sending succeeded.
  bool sent = updateDBOnRemoteMH(list.get(), 0, 8, 0, "");
  if (sent)
    m_evDebug.DebugLvl(tag, 1, job, "Successfully send update information to Mainhost");
  else
    m_evDebug.DebugLvl(tag, 1, job, "Failed to send update information to mainhost");
  return sent;
}

// Neither argument is used; the worker's own log and registry access do the work.
bool CKwPatchesUpdateDBClient::SyncUpdateInfoInMHDB(EvDebug&, KWPlatformInfo&) {
  return SetUpdateInfoInDB_Unix();
}
