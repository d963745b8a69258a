// The INI reader of the copy-mode update records.
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <cctype>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ext/stdio_filebuf.h>
#include <istream>
#include <string>
#include <vector>

#include "common/KwFileUtils.h"
#include "installcommon/CPatchInstallCommon.h"
#include "installcommon/CopyModeRecords.h"
#include "platform/KwFolder.h"
#include "platform/KwLineRead.h"

namespace nPatchDownload {

namespace {

enum IniKey {
  kKeyName,
  kKeyNameUnix,
  kKeyTransactionId,
  kKeyIsHotfix,
  kKeyServicePackHF,
  kKeyActiveSP,
  kKeyMaxMediaTransactionId,
  kKeyRequires,
  kKeyPatchType,
  kKeyPatchTypeUnix,
  kKeyVersion,
  kKeyVersionUnix,
  kKeyCUVersion,
  kKeyCUFriendlyName,
  kKeyCUTransactionId,
  kKeyCount
};

struct IniConstants {
  std::string keys[kKeyCount];
  std::string requiredHFDelimiter;
  IniConstants()
      : keys{"[NAME]=",
             "NAME=",
             "[TransactionID]=",
             "[IsHotFix]=",
             "[ServicePackHotFix]=",
             "[ActiveSP]=",
             "[MaxMediaTransactionID]=",
             "[REQUIRES]=",
             "[UPDATETYPE]=",
             "TYPE=",
             "[VERSION]=",
             "VERSION=",
             "[CUVersion]=",
             "[CUFriendlyName]=",
             "[CUTransactionID]="},
        requiredHFDelimiter(":;,") {}
};

// Whether a required entry names a hotfix: "SP", digits, an optional letter,
// "-HotFix-", digits, the letters in any case. The entry comes from a
// downloaded file and may be of any length: it is scanned once, left to
// right.
bool IsRequiredHotfixName(const std::string& entry) {
  size_t i = 0;
  auto letters = [&](const char* word) {
    for (; *word != '\0'; ++word, ++i)
      if (i >= entry.size() ||
          std::tolower(static_cast<unsigned char>(entry[i])) != static_cast<unsigned char>(*word))
        return false;
    return true;
  };
  auto digits = [&]() {
    const size_t start = i;
    while (i < entry.size() && std::isdigit(static_cast<unsigned char>(entry[i]))) ++i;
    return i > start;
  };
  if (!letters("sp") || !digits()) return false;
  if (i < entry.size() && std::isalpha(static_cast<unsigned char>(entry[i]))) ++i;
  return letters("-hotfix-") && digits() && i == entry.size();
}

const IniConstants& Constants() {
  static const IniConstants kConstants;
  return kConstants;
}

// Decimal number at the start of text (after blanks and a sign), clamped to int.
int DecimalInt(const std::string& text) {
  long long v = strtoll(text.c_str(), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

int OSIdOfName(const std::string& name) {
  size_t first = name.find('_');
  int id = CPatchInstallCommon::GetUpdateOSIDFromName(
      first == std::string::npos ? name : name.substr(0, first), false);
  if (id != -1) return id;
  size_t last = name.rfind('_');
  return CPatchInstallCommon::GetUpdateOSIDFromName(
      last == std::string::npos ? name : name.substr(last + 1), false);
}

const char* const kIniTag = "ReadConfigurationFromIniFile";

// What the lines of an INI file give beside the record's own fields.
struct IniExtras {
  int release = 0;
  int build = 0;
  int cuNumber = 0;
  long long cuTransaction = 0;
  std::string cuFriendlyName;
  std::vector<std::string> required;
};

// The key a trimmed line starts with (any case), or kKeyCount for none.
int KeyOfLine(const std::string& line) {
  const IniConstants& k = Constants();
  for (int i = 0; i < kKeyCount; ++i)
    if (CPatchInstallCommon::FindStringIC(line, k.keys[i]) == 0) return i;
  return kKeyCount;
}

// Sets what the value of one key says, in the record or in extras.
void ApplyIniValue(int key, const std::string& value, tSupportedUpdatesInCopyBase& record,
                   IniExtras& extras, IPatchEvent& events) {
  switch (key) {
    case kKeyName:
    case kKeyNameUnix:
      record.name = value;
      record.osId = OSIdOfName(value);
      break;
    case kKeyTransactionId:
      record.transactionId = static_cast<int>(strtoll(value.c_str(), nullptr, 0));
      break;
    case kKeyIsHotfix:
      record.isHotfix = boost::algorithm::iequals(value, "Yes");
      break;
    case kKeyServicePackHF:
    case kKeyActiveSP:
      record.version = FullVersion(_SPVersion(value, "", 0, 0, 0));
      break;
    case kKeyMaxMediaTransactionId: {
      unsigned long long n = strtoull(value.c_str(), nullptr, 0);
      record.version.Set(5, static_cast<int>(n));
      record.maxMediaTransactionId = n;
      break;
    }
    case kKeyRequires:
      events.DebugLvl(kIniTag, 8, "Required updates are: [%s]", value.c_str());
      if (!boost::algorithm::iequals(value, "None"))
        CPatchInstallCommon::SplitStringToVector(value, Constants().requiredHFDelimiter,
                                                 extras.required);
      break;
    case kKeyPatchType:
    case kKeyPatchTypeUnix:
      if (boost::algorithm::iequals(value, "UPDATEPACK")) {
        record.patchType = 2;
      } else if (boost::algorithm::iequals(value, "UPDATE")) {
        record.patchType = 1;
      } else if (key == kKeyPatchType) {
        events.Debug(kIniTag, "Unknown Windows update type [%s]", value.c_str());
      } else {
        events.Debug(kIniTag, "Unknown Unix update type [%s]", value.c_str());
      }
      break;
    case kKeyVersion:
    case kKeyVersionUnix: {
      // Release: the number before the first "."; build: the number right after "BUILD".
      extras.release = DecimalInt(value.substr(0, value.find('.')));
      size_t b = value.find("BUILD");
      extras.build = b == std::string::npos ? 0 : DecimalInt(value.substr(b + 5));
      break;
    }
    case kKeyCUVersion: {
      long long n = strtoll(value.c_str(), nullptr, 0);
      extras.cuNumber = n > INT_MAX ? INT_MAX : (n < INT_MIN ? INT_MIN : static_cast<int>(n));
      break;
    }
    case kKeyCUFriendlyName:
      extras.cuFriendlyName = value;
      break;
    case kKeyCUTransactionId:
      extras.cuTransaction = strtoll(value.c_str(), nullptr, 0);
      break;
  }
}

// Reads every keyed line of the file (path names it) into the record and
// extras; the release and build of the version are set at the end. False
// (logged) at a line longer than the bound of a line, where reading stops.
bool ReadIniLines(std::istream& in, const std::string& path, tSupportedUpdatesInCopyBase& record,
                  IniExtras& extras, IPatchEvent& events) {
  const IniConstants& k = Constants();
  const size_t longLine = kwio::ForEachLine(in, [&](std::string& line) {
    boost::algorithm::trim(line);
    const int key = KeyOfLine(line);
    if (key != kKeyCount)
      ApplyIniValue(key, line.substr(k.keys[key].size()), record, extras, events);
    return true;
  });
  if (longLine != 0) {
    events.Debug(kIniTag, "%s", kwio::LongLineText(path, longLine).c_str());
    return false;
  }
  record.version.Set(0, extras.release);
  record.version.Set(1, extras.build);
  return true;
}

// A hotfix record's name must hold "_"; its required hotfixes are the
// entries that name one, each under the record's name prefix. 0 or the
// record's fault.
int AddRequiredHotfixes(const std::string& path, tSupportedUpdatesInCopyBase& record,
                        const std::vector<std::string>& required, IPatchEvent& events) {
  if (record.isHotfix && record.name.find('_') == std::string::npos) {
    events.Debug(kIniTag, "Updates name in ini file does not conform to the rule.");
    return kPatchErrMissing;
  }
  if (!record.isHotfix) {
    events.DebugLvl(kIniTag, 8, "Current update [%s] is not a hotfix, skipping required HF",
                    record.name.c_str());
    return 0;
  }
  tSupportedUpdatesInCopy* update = dynamic_cast<tSupportedUpdatesInCopy*>(&record);
  if (update == nullptr) {
    events.Debug(kIniTag, "Update file [%s] has IsHotfix set but cannot cast to updates format.",
                 path.c_str());
    return kPatchErrWrongRecord;
  }
  std::string prefix = record.name.substr(0, record.name.rfind('_') + 1);
  for (const auto& entry : required) {
    if (!IsRequiredHotfixName(entry)) continue;
    std::string full = prefix + entry;
    update->requiredHotfixes.insert(full);
    events.DebugLvl(kIniTag, 8, "Adding required HF [%s] to current update [%s]", full.c_str(),
                    record.name.c_str());
  }
  return 0;
}

// A record with a maintenance-release number is a pack: the pack's number,
// transaction and name go into it and its version. 0 or the record's fault.
int ApplyCUPackDetails(const std::string& path, tSupportedUpdatesInCopyBase& record,
                       const IniExtras& extras, IPatchEvent& events) {
  if (extras.cuNumber <= 0) return 0;
  tSupportedCUPackInCopy* pack = dynamic_cast<tSupportedCUPackInCopy*>(&record);
  if (pack == nullptr) {
    events.Debug(kIniTag, "Update file [%s] has CU number set but cannot cast to CU pack format.",
                 path.c_str());
    return kPatchErrWrongRecord;
  }
  pack->updatePack.setFriendlyName(extras.cuFriendlyName);
  pack->updatePack.setPackNumber(extras.cuNumber);
  pack->updatePack.setTransactionId(static_cast<int32_t>(extras.cuTransaction));
  record.version = FullVersion(
      record.version.GetSPVersion(),
      _UPVersion(extras.cuNumber, static_cast<int>(extras.cuTransaction), extras.cuFriendlyName));
  record.version.Set(5, static_cast<int>(record.maxMediaTransactionId));
  record.patchType = 3;
  events.DebugLvl(kIniTag, 10,
                  "CU INI details: name [%s], OSId [%d], CU Number [%d], Trans Id [%d], Max "
                  "Media Trans Id [%llu], "
                  "Feature Release [%s]",
                  record.name.c_str(), record.osId,
                  static_cast<int>(pack->updatePack.getPackNumber()),
                  static_cast<int>(pack->updatePack.getTransactionId()),
                  static_cast<unsigned long long>(record.maxMediaTransactionId),
                  record.version.formatted_str(4).c_str());
  return 0;
}

// Reads the INI file opened as fd (path names it in the lines) into the
// record; the answer of ReadConfigurationFromIniFile once the file is open.
int ReadOpenIniFile(kwio::KwFd& fd, const std::string& path, tSupportedUpdatesInCopyBase& record,
                    IPatchEvent& events) {
  const char* tag = kIniTag;
  __gnu_cxx::stdio_filebuf<char> file(fd.release(), std::ios::in);
  std::istream in(&file);

  static_cast<tSupportedUpdatesInCopyBase&>(record) = tSupportedUpdatesInCopyBase();
  record.version.Set(2, -1);
  IniExtras extras;
  if (!ReadIniLines(in, path, record, extras, events)) return kPatchErrFileIO;
  events.DebugLvl(tag, 10,
                  "Updates INI details: name [%s], ReleaseId [%d], BuildId [%d], OSId [%d], Trans "
                  "Id [%d], Max Media "
                  "Trans Id [%llu], Is hotfix [%s], Feature Release [%s]",
                  record.name.c_str(), record.version.Get(0), record.version.Get(1), record.osId,
                  record.transactionId,
                  static_cast<unsigned long long>(record.maxMediaTransactionId),
                  record.isHotfix ? "Y" : "N", record.version.formatted_str(4).c_str());
  file.close();

  if (record.name.empty()) {
    events.Debug(tag, "Empty updates name in ini file.");
    return kPatchErrMissing;
  }
  const int hotfixes = AddRequiredHotfixes(path, record, extras.required, events);
  if (hotfixes != 0) return hotfixes;
  return ApplyCUPackDetails(path, record, extras, events);
}

}  // namespace

int CPatchInstallCommon::ReadConfigurationFromIniFile(const std::string& path,
                                                      tSupportedUpdatesInCopyBase& record,
                                                      IPatchEvent& events) {
  const char* tag = kIniTag;
  if (!IsFileExisted(path)) {
    events.Debug(tag, "Ini file [%s] does not exist.", path.c_str());
    return kPatchErrMissing;
  }
  // Nothing is written: the file is opened to read, so that a link at its
  // name that stays inside its root is followed (one leading out refused
  // with its line), and must be one this process may write, as the file of
  // the release it describes is opened to read and write.
  kwio::KwFd fd;
  if (OpenFileByPath(path, O_RDONLY, fd, tag).IsError() ||
      !kwfolder::MayAccessOpenFile(fd.get(), W_OK)) {
    events.Debug(tag, "Failed to open Ini file [%s]", path.c_str());
    return kPatchErrFileIO;
  }
  return ReadOpenIniFile(fd, path, record, events);
}

int CPatchInstallCommon::ReadConfigurationFromIniFileIn(const kwfolder::Folder& folder,
                                                        const std::string& name,
                                                        const std::string& path,
                                                        tSupportedUpdatesInCopyBase& record,
                                                        IPatchEvent& events) {
  const char* tag = kIniTag;
  // The file is looked at as it was opened: what is read is what was found
  // there. Nothing there (a link leading out of the root, or going round,
  // included) or no regular file is a missing file, as by its path.
  kwio::KwFd fd;
  const CTqError opened = folder.OpenFile(name, O_RDONLY | O_NONBLOCK, fd);
  const int err = kwfolder::Errno(opened);
  struct stat st;
  const bool missing = opened.IsError()
                           ? err == ENOENT || err == ENOTDIR || kwfolder::IsRefusal(opened) ||
                                 kwfolder::IsLinkLoop(opened)
                           : ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode);
  if (missing) {
    events.Debug(tag, "Ini file [%s] does not exist.", path.c_str());
    return kPatchErrMissing;
  }
  if (opened.IsError() || !kwfolder::MayAccessOpenFile(fd.get(), W_OK)) {
    events.Debug(tag, "Failed to open Ini file [%s]", path.c_str());
    return kPatchErrFileIO;
  }
  return ReadOpenIniFile(fd, path, record, events);
}

}  // namespace nPatchDownload
