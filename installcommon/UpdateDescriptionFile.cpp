// The reader of an update description file: its lines into an
// INIInfoForPatch, and the key rules of the description readers.
#include "installcommon/UpdateDescriptionFile.h"

#include <fcntl.h>
#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/KwFileUtils.h"
#include "common/PlatformKeys.h"
#include "platform/KwFd.h"
#include "platform/KwMakeUnique.h"

namespace kwupdatedesc {

namespace {

const size_t kLineBuffer = 8192;
const size_t kPathBuffer = 1024;

bool ContainsI(const std::string& line, const char* key) {
  return strcasestr(line.c_str(), key) != nullptr;
}

// The value of a key: the text after the last "=" of the line. False when the
// line holds no "=" (the field is then left as it is).
bool LastValue(const std::string& line, std::string& value) {
  size_t pos = line.rfind('=');
  if (pos == std::string::npos) return false;
  value = line.substr(pos + 1);
  return true;
}

// atoi rules widened with the sign: blanks, an optional sign, digits up to the
// first other character; 0 when there are none. Clamped to 32 bits.
int64_t AtoiValue(const std::string& text) {
  const char* p = text.c_str();
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > 2147483648LL) value = 2147483648LL;
  }
  if (negative) value = -value;
  if (value > 2147483647LL) value = 2147483647LL;
  return value;
}

// The short names of the platform's package table, in row order (rows
// without one skipped).
std::vector<std::string> PackageShortNames() {
  std::vector<std::string> names;
  const KwPlatformKey* table = PlatformKeyTable();
  for (int row = 0; table != nullptr && row < KW_PLATFORM_KEYS_COUNT; ++row)
    if (table[row].key != nullptr) names.push_back(table[row].key);
  return names;
}

// Reads the opened description file (closed as it ends) into info; path
// names it in the lines.
int ReadOpened(FILE* file, const std::string& path, INIInfoForPatch& info, EvDebug& logger,
               long long job) {
  const char* tag = "[ReadUpdateINIFile]";
  const std::vector<std::string> shortNames = PackageShortNames();
  std::unique_ptr<FILE, int (*)(FILE*)> closer(file, fclose);

  info.hasJar = 0;
  info.spare = 0;

  std::unique_ptr<char[]> buffer = kw::MakeUniqueNoThrow<char[]>(kLineBuffer);
  if (!buffer) return 0;

  bool newForm = false;
  std::map<std::string, std::string> packageIds;  // package name -> id
  while (fgets(buffer.get(), static_cast<int>(kLineBuffer), file) != nullptr) {
    std::string line(buffer.get());
    size_t cut = line.rfind('\r');
    if (cut != std::string::npos) line.erase(cut);
    cut = line.rfind('\n');
    if (cut != std::string::npos) line.erase(cut);

    ApplyCommonKeys(line, info);
    std::string value;
    if (ContainsI(line, "[TransactionID]=") && LastValue(line, value)) info.transactionId = value;
    if (ContainsI(line, "ActiveSP") && LastValue(line, value)) info.activeSP = value;
    if (ContainsI(line, "[ServicePackHotFix]") && LastValue(line, value)) info.activeSP = value;
    if (ContainsI(line, "[MaxMediaTransactionID]") && LastValue(line, value))
      info.maxMediaTransactionId = value;
    if (IsHasJarLine(line)) {
      info.hasJar = 1;
      continue;
    }

    if (ContainsI(line, "VERSION")) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) {
        std::string text = line.substr(eq + 1);
        std::string major = text.substr(0, text.find('.'));
        if (!major.empty() && atoi(major.c_str()) > 8) newForm = true;
      }
    }

    if (!newForm) {
      for (const std::string& shortName : shortNames) {
        if (shortName.empty()) continue;
        std::string bracketed = "[" + shortName + "]=Yes";
        std::string plain = shortName + "=Yes";
        if (strcasecmp(line.c_str(), bracketed.c_str()) == 0 ||
            strcasecmp(line.c_str(), plain.c_str()) == 0)
          info.packages += shortName + ",";
      }
    } else if (HasYesValue(line)) {
      std::string id;
      std::string packageName;
      if (ParseNewFormPackage(line, 1, id, packageName)) {
        info.packages += id + ",";
        packageIds[packageName] = id;
      }
    }
  }
  if (ferror(file)) {
    logger.DebugJob(tag, job, "Failed to read update.ini file [%s] with errno [%d]", path.c_str(),
                    errno);
    return 0;
  }
  if (newForm) TranslateRebootPackages(info, packageIds);
  return 1;
}

}  // namespace

std::string DescriptionFilePath(const std::string& folder, bool inConfig, bool updatePack,
                                const std::string& fileName) {
  const std::string name =
      !fileName.empty() ? fileName : (updatePack ? "KWUpdatePack_Update.ini" : "update.ini");
  std::string path = folder + (inConfig ? "/Config/" : "/") + name;
  UnixPath(path);
  return path;
}

bool HasYesValue(const std::string& line) {
  return ContainsI(line, "=Yes");
}

// Applies the key rows that both readers know (name, space, requires,
// obsoletes, alias, reboot packages).
void ApplyCommonKeys(const std::string& line, INIInfoForPatch& info) {
  std::string value;
  if (line.compare(0, 7, "[NAME]=") == 0 || line.compare(0, 5, "NAME=") == 0) {
    if (LastValue(line, value)) info.name = value;
  }
  if (ContainsI(line, "SpaceNeeded") && LastValue(line, value)) info.spaceNeeded = AtoiValue(value);
  if (ContainsI(line, "REQUIRES") && !ContainsI(line, "REQUIRESSP")) {
    if (!(!ContainsI(line, "[REQUIRES]") && ContainsI(line, "None")) && LastValue(line, value))
    info.requires = value;
  }
  if (ContainsI(line, "OBSOLETES")) {
    if (!(!ContainsI(line, "[OBSOLETES]") && ContainsI(line, "None")) && LastValue(line, value))
      info.obsoletes = value;
  }
  if (ContainsI(line, "ALIASNAME") && LastValue(line, value)) info.aliasName = value;
  if (ContainsI(line, "REBOOTPKGS")) {
    if (!(!ContainsI(line, "[REBOOTPKGS]") && ContainsI(line, "None")) && LastValue(line, value))
      info.rebootPackages = value;
  }
}

bool IsHasJarLine(const std::string& line) {
  return ContainsI(line, "HASJAR") && HasYesValue(line);
}

// A new-form package line "[<id>:<name>]=Yes": the id is the text from the
// second character to the first ":", the name the text after it up to the
// next "]". minIdPos is the least position of the ":" that the reader accepts.
bool ParseNewFormPackage(const std::string& line, size_t minIdPos, std::string& id,
                         std::string& name) {
  size_t colon = line.find(':');
  if (colon == std::string::npos || colon < minIdPos || colon == 0) return false;
  size_t close = line.find(']', colon + 1);
  if (close == std::string::npos) return false;
  id = line.substr(1, colon - 1);
  name = line.substr(colon + 1, close - colon - 1);
  return true;
}

// Rebuilds the reboot list from the ids of the package names of the file.
void TranslateRebootPackages(INIInfoForPatch& info, const std::map<std::string, std::string>& ids) {
  if (info.rebootPackages.empty() || info.rebootPackages == "None") return;
  std::string rebuilt;
  size_t start = 0;
  const std::string& text = info.rebootPackages;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(start, end - start);
    if (!piece.empty()) {
      std::map<std::string, std::string>::const_iterator it = ids.find(piece);
      if (it != ids.end()) rebuilt += it->second + ",";
    }
    start = end + 1;
  }
  info.rebootPackages = rebuilt;
}

int ReadDescriptionLines(const std::string& path, INIInfoForPatch& info, EvDebug& logger,
                         long long job) {
  const char* tag = "[ReadUpdateINIFile]";
  if (path.size() >= kPathBuffer) {
    // A longer path would have to be cut, which names another file.
    logger.DebugJob(tag, job, "Failed to open update.ini file [%s] with errno [%d]", path.c_str(),
                    ENAMETOOLONG);
    return 0;
  }
  FILE* file = OpenStreamByPath(path, tag);
  if (file == nullptr) {
    logger.DebugJob(tag, job, "Failed to open update.ini file [%s] with errno [%d]", path.c_str(),
                    errno);
    return 0;
  }
  return ReadOpened(file, path, info, logger, job);
}

int ReadDescriptionLines(const kwfolder::Folder& folder, const std::string& relative,
                         const std::string& path, INIInfoForPatch& info, EvDebug& logger,
                         long long job) {
  if (path.size() >= kPathBuffer) return SayDescriptionNotOpened(CTqError(), path, logger, job);
  kwfolder::Folder holder;
  std::string name;
  kwio::KwFd fd;
  CTqError opened = kwfolder::Reach(folder, relative, kwfolder::kParent, holder, &name);
  if (opened.IsSuccess()) opened = holder.OpenFile(name, O_RDONLY, fd);
  if (opened.IsError()) return SayDescriptionNotOpened(opened, path, logger, job);
  FILE* file = ::fdopen(fd.get(), "r");
  if (file == nullptr)
    return SayDescriptionNotOpened(CTqError::FromErrno(errno, path), path, logger, job);
  fd.release();  // the stream owns it now
  return ReadOpened(file, path, info, logger, job);
}

int SayDescriptionNotOpened(const CTqError& error, const std::string& path, EvDebug& logger,
                            long long job) {
  const char* tag = "[ReadUpdateINIFile]";
  if (path.size() >= kPathBuffer) {
    // A longer path would have to be cut, which names another file.
    logger.DebugJob(tag, job, "Failed to open update.ini file [%s] with errno [%d]", path.c_str(),
                    ENAMETOOLONG);
    return 0;
  }
  if (kwfolder::IsRefusal(error)) logger.DebugLvl(tag, 0, "%s", error.AsString().c_str());
  const int err = kwfolder::Errno(error) != 0 ? kwfolder::Errno(error) : EIO;
  logger.DebugJob(tag, job, "Failed to open update.ini file [%s] with errno [%d]", path.c_str(),
                  err);
  return 0;
}

}  // namespace kwupdatedesc
