// Media version readers: version files, update names, feature-release versions,
// the transaction id of an update from its description file.
#include <fcntl.h>

#include <cstdlib>
#include <exception>
#include <ext/stdio_filebuf.h>
#include <ios>
#include <istream>

#include "common/INIInfoForPatch.h"
#include "common/KwFileUtils.h"
#include "installcommon/CPatchInstallCommon.h"
#include "installcommon/UpdateDescriptionFile.h"
#include "platform/CTqString.h"
#include "platform/KwLineRead.h"

namespace nPatchDownload {

namespace {

// Automatic base: 0x hexadecimal, leading 0 octal, else decimal; stops at
// the first unfit character; no digits give 0.
unsigned long long AutoNumber(const std::string& text) {
  // Empty text gives 0, which the callers below rely on for a release or build that was not found.
  return strtoull(text.c_str(), nullptr, 0);
}
long long AutoSigned(const std::string& text) {
  return strtoll(text.c_str(), nullptr, 0);
}

// The version keys of a version file (path names it in the lines) from the
// file opened (fd; opened: how opening it went, the file not open when it
// failed), as GetMediaVersionFromFile reads them.
bool MediaVersionFromOpenFile(const CTqError& opened, kwio::KwFd& fd, const std::string& path,
                              FullVersion& version) {
  static const std::string kStrVersion = "Version=";
  static const std::string kstrSPPrefix = "ServicePack=";
  static const std::string kstrTIDPrefix = "SPTranID=";
  static const std::string kstrRevId = "RevisionNumber=";
  static const std::string kstrUnixBUILD = "BUILD=BUILD";

  EvDebug log(nullptr);
  const char* tag = "GetMediaVersionFromFile";
  std::string spText;
  // Starts at -1 because 0 is an accepted transaction id; a value still negative after reading
  // means the key was missing or unusable.
  int transId = -1;
  int revision = 0;
  int buildNumber = 0;
  std::string releaseText;
  std::string buildText;

  // A link leading out of the root is refused with its line.
  if (kwfolder::IsRefusal(opened)) log.DebugLvl(tag, 0, "%s", opened.AsString().c_str());
  try {
    // release hands the descriptor to the stream buffer, which closes it from then on. With -1 the
    // buffer isn't open, the reading is skipped, and the check for a feature release and
    // transaction id below makes the call return false.
    __gnu_cxx::stdio_filebuf<char> file(opened.IsSuccess() ? fd.release() : -1, std::ios::in);
    std::istream in(&file);
    if (file.is_open()) {
      const size_t longLine = kwio::ForEachLine(in, [&](const std::string& line) {
        int p;
        if ((p = CPatchInstallCommon::FindStringIC(line, kStrVersion)) >= 0) {
          size_t start = static_cast<size_t>(p) + kStrVersion.size();
          // Splits at the first two dots of the line: "Version=11.2.3" gives release "11" and
          // build "2". Without a dot the whole value is the release.
          size_t d1 = line.find('.');
          if (d1 == std::string::npos) {
            releaseText = line.substr(start);
            buildText.clear();
          } else {
            // The dot is searched from the start of the line, so it can lie before the value; the
            // rest of the line is then taken as the release instead of computing a negative
            // length.
            releaseText = d1 >= start ? line.substr(start, d1 - start) : line.substr(start);
            size_t d2 = line.find('.', d1 + 1);
            buildText =
                d2 == std::string::npos ? line.substr(d1 + 1) : line.substr(d1 + 1, d2 - d1 - 1);
          }
          // Reduces the text to its leading number, so "11abc" ends up as 11.
          releaseText = CTqString::Format("{1}", AutoNumber(releaseText)).str();
          log.DebugLvl(tag, 10, "Release Id [%s], Build Id [%s]", releaseText.c_str(),
                       buildText.c_str());
        } else if ((p = CPatchInstallCommon::FindStringIC(line, kstrSPPrefix)) >= 0) {
          spText = line.substr(static_cast<size_t>(p) + kstrSPPrefix.size());
          log.DebugLvl(tag, 10, "Feature Release [%s]", spText.c_str());
        } else if ((p = CPatchInstallCommon::FindStringIC(line, kstrTIDPrefix)) >= 0) {
          std::string rest = line.substr(static_cast<size_t>(p) + kstrTIDPrefix.size());
          transId = static_cast<int>(AutoSigned(rest));
          log.DebugLvl(tag, 10, "Trasaction Id [%d], [%s]", transId, rest.c_str());
        } else if ((p = CPatchInstallCommon::FindStringIC(line, kstrRevId)) >= 0) {
          std::string rest = line.substr(static_cast<size_t>(p) + kstrRevId.size());
          revision = static_cast<int>(AutoSigned(rest));
          log.DebugLvl(tag, 10, "Revision Id [%d], [%s]", revision, rest.c_str());
        } else if ((p = CPatchInstallCommon::FindStringIC(line, kstrUnixBUILD)) >= 0) {
          std::string rest = line.substr(static_cast<size_t>(p) + kstrUnixBUILD.size());
          buildNumber = static_cast<int>(AutoSigned(rest));
          log.DebugLvl(tag, 10, "Build Id [%d], [%s]", buildNumber, rest.c_str());
          // Overwrites the build taken from a "Version=" line, so whichever of the two lines comes
          // later in the file wins. "BUILD=BUILD80" gives 80.
          buildText = CTqString::Format("{1}", buildNumber).str();
        }
        // True while at least one of the four values is still missing. The limits match the
        // starting values, so a key read as 0 for revision or build counts as missing too.
        return spText.empty() || transId < 0 || revision < 1 || buildNumber < 1;
      });
      // An overlong line fails the whole read, even when the keys before it were found.
      if (longLine != 0) {
        log.Debug(tag, "%s", kwio::LongLineText(path, longLine).c_str());
        return false;
      }
      file.close();
    }
  } catch (const std::ios_base::failure& e) {
    log.Debug(tag, "Failed in file operation on version file [%s] with error [%d:%s]", path.c_str(),
              e.code().value(), e.what());
    return false;
  }

  // Only the feature release and the transaction id are required. A missing revision stays 0, and
  // a missing release or build becomes 0 through AutoNumber.
  if (spText.empty() || transId < 0) {
    log.Debug(tag, "Invalid Feature Release [%s] or transaction Id [%d] retrieved from file [%s]",
              spText.c_str(), transId, path.c_str());
    return false;
  }
  _SPVersion sp(spText, "", 0, transId, 0);
  sp.revision = revision;
  // The caller's version is first written here, so each false return above leaves it unchanged.
  CPatchInstallCommon::SetMediaVer(version, static_cast<int>(AutoNumber(releaseText)),
                                   static_cast<int>(AutoNumber(buildText)), sp);
  return true;
}

}  // namespace

// Replaces the whole version with one built from spVersion and then sets fields 0 and 1. Anything
// the caller wants in other fields must be set after this call.
void CPatchInstallCommon::SetMediaVer(FullVersion& version, int release, int build,
                                      const _SPVersion& spVersion) {
  version = FullVersion(spVersion);
  version.Set(0, release);
  version.Set(1, build);
}

// An open error isn't returned from here; it goes to the shared reader, which logs a refusal and
// ends with false.
bool CPatchInstallCommon::GetMediaVersionFromFile(const std::string& path, FullVersion& version) {
  kwio::KwFd fd;
  const CTqError opened = OpenFileByPath(path, O_RDONLY, fd, nullptr);
  return MediaVersionFromOpenFile(opened, fd, path, version);
}

// Same reading, but the file is opened by name relative to a folder already held. Here path serves
// only the log lines.
bool CPatchInstallCommon::GetMediaVersionFromFile(const kwfolder::Folder& folder,
                                                  const std::string& name, const std::string& path,
                                                  FullVersion& version) {
  kwio::KwFd fd;
  const CTqError opened = folder.OpenFile(name, O_RDONLY, fd);
  return MediaVersionFromOpenFile(opened, fd, path, version);
}

// Takes release and build out of an update name. "11.0B7101-SP10" is cut at "B" and at "-SP",
// giving release 11 and build 7101. Only fields 0 and 1 are set, so the feature release itself is
// not stored, and on an error version stays untouched.
int CPatchInstallCommon::GetSPVersionFromString(const std::string& name, FullVersion& version) {
  EvDebug log(nullptr);
  const char* tag = "GetSPVersionFromString";
  size_t b = name.find('B');
  std::string head = b == std::string::npos ? name : name.substr(0, b);
  size_t dot = head.find('.');
  if (dot == std::string::npos) return kPatchErrInvalidInput;
  std::string release = head.substr(0, dot);
  log.DebugLvl(tag, 8, "Release is [%s]", release.c_str());
  if (release.empty()) return kPatchErrInvalidInput;
  size_t s = name.find("-SP");
  if (s == std::string::npos) {
    log.DebugLvl(tag, 8,
                 "SP version is not found in updates name, current update may be a loose update");
    // Without "-SP" the build runs to the end of the name, so the end of the text takes the place
    // of the marker.
    s = name.size();
  }
  log.DebugLvl(tag, 8, "nSPPos is [%zu], nBuildPos is [%zu]", s, b);
  size_t buildStart = b + 1;  // 0 when the name has no "B"
  // Guards the subtraction and the substr call: when "-SP" comes before "B", as in "11.0-SPB1",
  // the start lies past the end and the build becomes empty, which is refused below.
  std::string build =
      (buildStart <= s && buildStart <= name.size()) ? name.substr(buildStart, s - buildStart) : "";
  if (build.empty()) return kPatchErrInvalidInput;
  log.DebugLvl(tag, 8, "strBuildNo is [%s]", build.c_str());
  version.Set(0, static_cast<int>(AutoNumber(release)));
  version.Set(1, static_cast<int>(AutoNumber(build)));
  return 0;
}

namespace {

// The transaction id of an update whose description was read into info
// (read: the reader's result, 0 when it could not be read).
int TransIdOf(int read, const INIInfoForPatch& info, const std::string& updateFolder, EvDebug& log,
              int& transactionId) {
  // The reader's 0 means failure, the reverse of this function's own result, where 0 is success.
  // transactionId is left unchanged on failure.
  if (read == 0) {
    log.Debug("GetTransIdForUpdate", "Cannot read ini files in [%s], continuing",
              updateFolder.c_str());
    return kPatchErrFileIO;
  }
  // atoi reads decimal only, unlike AutoNumber, so "012" is 12 and not octal 10. Text without
  // digits gives 0 and still counts as success.
  transactionId = atoi(info.transactionId.c_str());
  return 0;
}

}  // namespace

// The description is read as the cache reader reads it (job 0, the reader's
// own lines), from <update folder>/Config/update.ini.
int CPatchInstallCommon::GetTransIdForUpdate(const std::string& updateFolder, int& transactionId) {
  EvDebug log(nullptr);
  INIInfoForPatch info;
  const std::string path = kwupdatedesc::DescriptionFilePath(updateFolder, true, false, "");
  return TransIdOf(kwupdatedesc::ReadDescriptionLines(path, info, log, 0), info, updateFolder, log,
                   transactionId);
}

// Variant for an update folder the caller has already tried to reach; reached tells whether update
// can be used.
int CPatchInstallCommon::GetTransIdForUpdate(const CTqError& reached,
                                             const kwfolder::Folder& update,
                                             const std::string& updateFolder, int& transactionId) {
  EvDebug log(nullptr);
  INIInfoForPatch info;
  const std::string path = kwupdatedesc::DescriptionFilePath(updateFolder, true, false, "");
  // reached is tested first so that update isn't read after a failed reach. Both branches yield
  // the same kind of result, so TransIdOf handles an unreached folder like an unreadable
  // description. The file is named relative to update, and the full path is passed along beside
  // it.
  const int read = reached.IsError()
                       ? kwupdatedesc::SayDescriptionNotOpened(reached, path, log, 0)
                       : kwupdatedesc::ReadDescriptionLines(
                             update, kwupdatedesc::DescriptionFilePath("Config", false, false, ""),
                             path, info, log, 0);
  return TransIdOf(read, info, updateFolder, log, transactionId);
}

}  // namespace nPatchDownload
