// Names of service packs and updates (the checks of an update's name, parsing
// a service-pack version from a folder name or an update text) and the small
// files beside them: "Updates.txt" lists, version files, timestamp files,
// checksum files and attribute files.
#include "common/KwPatchNames.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <istream>
#include <unistd.h>

#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "common/KwStringUtils.h"
#include "platform/CTqFile.h"
#include "platform/EvDebug.h"
#include "platform/KwCrc32.h"
#include "platform/KwHost.h"
#include "platform/KwLineRead.h"
#include "platform/XMLEncoder.h"

namespace {

// A decimal 32-bit number: leading blanks, an optional sign, then digits up
// to the first other character; no digits give 0. Out-of-range values are
// clamped instead of overflowing.
int ReadNumber(const std::string& text) {
  long value = strtol(text.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// A number whose base the text gives ("0x" hexadecimal, a leading "0" octal,
// otherwise decimal), kept as a 32-bit value.
int ReadNumberAnyBase(const std::string& text) {
  unsigned long long value = strtoull(text.c_str(), nullptr, 0);
  return static_cast<int>(static_cast<uint32_t>(value));
}

// The text from position pos on; the empty text when pos lies past the end.
std::string TailFrom(const std::string& text, size_t pos) {
  return pos < text.size() ? text.substr(pos) : std::string();
}

// Reads the opened file line by line (file: null when it could not be
// opened, errno saying why; closed here), holding no line longer than
// lineLimit bytes. A file of more than maxBytes bytes is not read: its size
// is checked before the first line, and reading stops once more than that
// many bytes came (a file that grew). onLine(line without its line feed)
// returns false to stop. Returns 0 when the file was read to its end (or
// reading stopped), -1 when it could not be opened, -2 when reading failed,
// -3 when the file is larger than maxBytes, -4 when a line is longer than
// lineLimit (its number in *longLine); errnoOut receives the system error
// (EFBIG for -3 and -4).
template <typename OnLine>
int ForEachLineOf(FILE* file, OnLine onLine, int& errnoOut, size_t maxBytes = kXmlMaxFileBytes,
                  size_t lineLimit = kXmlMaxFileBytes, size_t* longLine = nullptr) {
  errnoOut = 0;
  if (file == nullptr) {
    errnoOut = errno;
    return -1;
  }
  struct stat st;
  if (fstat(fileno(file), &st) == 0 && static_cast<unsigned long long>(st.st_size) > maxBytes) {
    fclose(file);
    errnoOut = EFBIG;
    return -3;
  }
  std::string text;
  size_t total = 0;
  size_t number = 0;
  int result = 0;
  errno = 0;
  for (;;) {
    const size_t room = maxBytes - total;
    bool lineFeed = false;
    const kwio::LineRead read = kwio::ReadLine(file, text, std::min(lineLimit, room), &lineFeed);
    if (read == kwio::LineRead::kEnd) break;
    ++number;
    total += text.size() + (lineFeed ? 1 : 0);
    if (read == kwio::LineRead::kTooLong || total > maxBytes) {
      errnoOut = EFBIG;
      result = read == kwio::LineRead::kTooLong && lineLimit < room ? -4 : -3;
      if (longLine != nullptr) *longLine = number;
      break;
    }
    if (!onLine(text)) break;
    errno = 0;
  }
  if (result == 0 && ferror(file)) {
    errnoOut = errno != 0 ? errno : EIO;
    result = -2;
  }
  fclose(file);
  return result;
}

// The same for the file at path, opened as OpenStreamByPath opens it (a
// link leading out refused with its line, written with tag).
template <typename OnLine>
int ForEachLine(const char* tag, const std::string& path, OnLine onLine, int& errnoOut,
                size_t maxBytes = kXmlMaxFileBytes, size_t lineLimit = kXmlMaxFileBytes,
                size_t* longLine = nullptr) {
  FILE* file = OpenStreamByPath(path, tag);
  return ForEachLineOf(file, onLine, errnoOut, maxBytes, lineLimit, longLine);
}

const char* PlaceText(int location) {
  return location == UPDATE_FILE_LOC_REMOTE ? "remote site" : "local cache";
}

// The grammar check proper: empty reason when name is valid.
std::string CheckUpdateName(const char* name, int kind, int location) {
  size_t length = strlen(name);
  bool local = location == UPDATE_FILE_LOC_LOCAL;

  size_t minimum;
  if (kind == UPDATETYPE_SERVICEPACK)
    minimum = local ? 3 : 7;
  else
    minimum = local ? 12 : 16;
  if (length < minimum) return "Name too short";

  if (location == UPDATE_FILE_LOC_REMOTE && strcmp(name + length - 4, ".exe") != 0)
    return "Invalid file extension";

  if (kind == UPDATETYPE_SERVICEPACK) {
    if (name[0] != 'S' || name[1] != 'P') return "Invalid initial tokens";

    size_t bodyEnd = length;
    if (location == UPDATE_FILE_LOC_REMOTE) {
      const char* exe = strstr(name, ".exe");
      bodyEnd = static_cast<size_t>(exe - name);
    }
    std::string major;
    std::string minor;
    bool inMajor = true;
    for (size_t i = 2; i < bodyEnd; ++i) {
      char c = name[i];
      if (inMajor && c >= '0' && c <= '9') {
        major += c;
        if (major.size() > 32) return "Internal Error:Too long SP major or minor number";
      } else {
        inMajor = false;
        minor += c;
        if (minor.size() > 32) return "Internal Error:Too long SP major or minor number";
      }
    }
    if (major == "0") return "Invalid SP major number";
    return std::string();
  }

  // An update: <os>_<middle>_<last>.
  enum { BEFORE_OS, IN_OS, AFTER_FIRST, IN_MIDDLE, AFTER_SECOND, IN_LAST } state = BEFORE_OS;
  size_t parsedLength = location == UPDATE_FILE_LOC_REMOTE ? length - 4 : length;
  std::string osPart;
  std::string middle;
  std::string last;
  for (size_t i = 0; i < parsedLength; ++i) {
    char c = name[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return "Invalid patch";
    if (c == '_') {
      if (state == IN_OS)
        state = AFTER_FIRST;
      else if (state == IN_MIDDLE)
        state = AFTER_SECOND;
      else
        return "Invalid patch";
      continue;
    }
    if (state == BEFORE_OS)
      state = IN_OS;
    else if (state == AFTER_FIRST)
      state = IN_MIDDLE;
    else if (state == AFTER_SECOND)
      state = IN_LAST;

    if (state == IN_OS) {
      osPart += c;
      if (osPart.size() > 32) return "Internal Error:Patch name too long";
    } else if (state == IN_MIDDLE) {
      middle += c;
      if (middle.size() > 512) return "Internal Error:Patch name too long";
    } else {
      last += c;
      if (last.size() > 32) return "Internal Error:Patch name too long";
    }
  }
  if (state != IN_LAST || osPart.empty() || middle.empty() || last.empty()) return "Invalid patch";
  if (!isOSShortNameInList(osPart.c_str())) return "Unrecognized OS name [" + osPart + "] in patch";
  return std::string();
}

}  // namespace

// ---------------------------------------------------------------------------
// Names

bool isUpdateFileStrValid(const char* name, int kind, int location) {
  std::string reason =
      name != nullptr ? CheckUpdateName(name, kind, location) : std::string("Name too short");
  if (reason.empty()) return true;

  EvDebug evDebug;
  const char* format = kind == UPDATETYPE_SERVICEPACK ? "Invalid SP [%s] found at %s.Error[%s]"
                                                      : "Invalid Update [%s] found at %s.Error[%s]";
  evDebug.Debug("[isUpdateFileStrValid]", format, name != nullptr ? name : "", PlaceText(location),
                reason.c_str());
  return false;
}

bool isUpdateFileStrValid(const char* name, UPDATETYPE kind, UPDATE_FILE_LOC location) {
  return isUpdateFileStrValid(name, static_cast<int>(kind), static_cast<int>(location));
}

bool isOSShortNameInList(const char* name) {
  if (name == nullptr) return false;
  for (int i = 0; i < KW_NUM_OS_TYPES; ++i) {
    if (OSTypesInfo[i].id == 0 || OSTypesInfo[i].id == 5) continue;
    if (OSTypesInfo[i].shortName == name || sPrefixes900[i] == name) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Small files opened by a path form or a held form

// What opening a small file of a path form or a held form met: the file
// opened; nothing there to open, or no way to it (what a look at its path
// would have told: missing, not a folder on the way, a loop of links);
// something there that could not be opened (a link leading out of its root
// among them, its line said under tag).
enum class Opened { kOpened, kAbsent, kNotOpened };

// Opens relative below folder to read (reached: the error of the path form's
// turning of its path into that folder, success for a folder its owner
// holds); error receives the system error of a failure.
static Opened OpenToRead(const CTqError& reached, const kwfolder::Folder& folder,
                         const std::string& relative, const char* tag, kwio::KwFd& fd, int& error) {
  CTqError opened = reached;
  if (opened.IsSuccess()) opened = folder.OpenFile(relative, O_RDONLY, fd);
  if (opened.IsSuccess()) return Opened::kOpened;
  error = kwfolder::Errno(opened);
  if (kwfolder::IsRefusal(opened)) {
    EvDebug evDebug;
    evDebug.DebugLvl(tag, 0, "%s", opened.AsString().c_str());
    return Opened::kNotOpened;
  }
  if (reached.IsError() || error == ENOENT || error == ENOTDIR || error == ELOOP ||
      error == ENAMETOOLONG)
    return Opened::kAbsent;
  return Opened::kNotOpened;
}

// The path forms' one turning of a path: the folder that holds its file,
// reached in AbsolutePath's form from the configured root it lies below
// (else as named), and the file's name in it.
static CTqError TurnToHolder(const std::string& path, kwfolder::Folder& holder, std::string& name) {
  return kwhost::ReachFromOutside(path, kwfolder::kParent, holder, &name);
}

// ---------------------------------------------------------------------------
// Update lists

// The one body of both forms of GetSPUpdatesNew.
static bool UpdateListBelow(const CTqError& reached, const kwfolder::Folder& folder,
                            const std::string& relative, const std::string& shown,
                            std::vector<std::string>* names) {
  static const char kTag[] = "[GetSPUpdatesNew]";
  EvDebug evDebug;

  kwio::KwFd fd;
  int openError = 0;
  FILE* file = nullptr;
  if (OpenToRead(reached, folder, relative, kTag, fd, openError) == Opened::kOpened)
    file = StreamOf(fd);
  else
    errno = openError != 0 ? openError : EIO;
  if (file == nullptr) {
    evDebug.DebugLvl(kTag, 0, "Could not open file [%s] with errno [%d]", shown.c_str(), errno);
    return true;
  }

  // Pieces of at most 255 bytes: a longer line is read as several names.
  char piece[256];
  while (fgets(piece, sizeof(piece), file) != nullptr) {
    char* end = strchr(piece, '\n');
    if (end != nullptr) *end = '\0';
    end = strchr(piece, '\r');
    if (end != nullptr) *end = '\0';
    if (!isUpdateFileStrValid(piece, UPDATETYPE_UPDATE, UPDATE_FILE_LOC_LOCAL)) continue;
    if (names != nullptr) names->push_back(piece);
    evDebug.DebugLvl(kTag, 10, "  Found Update : [%s]", piece);
  }
  fclose(file);
  return true;
}

bool GetSPUpdatesNew(const char* folder, std::vector<std::string>* names) {
  std::string path = std::string(folder != nullptr ? folder : "") + "/" + "Updates.txt";
  kwfolder::Folder holder;
  std::string name;
  const CTqError reached = TurnToHolder(path, holder, name);
  return UpdateListBelow(reached, holder, name, path, names);
}

bool GetSPUpdatesNew(const kwfolder::Folder& folder, const std::string& relative,
                     const std::string& shown, std::vector<std::string>* names) {
  return UpdateListBelow(CTqError(), folder, relative, shown, names);
}

bool GetSPUpdatesNew(const char* folder, std::list<std::string>& names) {
  std::vector<std::string> found;
  GetSPUpdatesNew(folder, &found);
  names.insert(names.end(), found.begin(), found.end());
  return true;
}

// ---------------------------------------------------------------------------
// Key files and whole files

// The one body of both forms of ReadAttrFromFile.
static bool ReadAttrBelow(const CTqError& reached, const kwfolder::Folder& folder,
                          const std::string& relative, const std::string& shown,
                          const std::string& key, std::string& value, unsigned long jobId) {
  static const char kTag[] = "[ReadAttrFromFile]";
  EvDebug evDebug;
  long long job = static_cast<long long>(jobId);

  kwio::KwFd fd;
  int openError = 0;
  const Opened opened = OpenToRead(reached, folder, relative, kTag, fd, openError);
  if (opened == Opened::kAbsent) {
    evDebug.DebugJob(kTag, job, "Cannot access file [%s] with errorno [%d]", shown.c_str(),
                     openError);
    return false;
  }
  FILE* file = nullptr;
  if (opened == Opened::kOpened)
    file = StreamOf(fd);
  else
    errno = openError != 0 ? openError : EIO;

  bool found = false;
  std::string foundValue;
  int error = 0;
  size_t longLine = 0;
  int result = ForEachLineOf(
      file,
      [&](const std::string& line) {
        if (line.compare(0, key.size(), key) != 0) return true;
        // The character after the key is skipped unseen.
        foundValue = TailFrom(line, key.size() + 1);
        found = true;
        return false;
      },
      error, kXmlMaxFileBytes, kwio::kMaxLineBytes, &longLine);

  if (result == -1) {
    evDebug.DebugJob(kTag, job, "Could not open file [%s] with errno [%d]", shown.c_str(), error);
    return false;
  }
  // The file was opened: value is emptied whatever follows.
  value.clear();
  if (result == -4) {
    evDebug.DebugJob(kTag, job, "%s", kwio::LongLineText(shown, longLine).c_str());
    return false;
  }
  if (result <= -2) {
    evDebug.DebugJob(kTag, job, "Failed to read file [%s] with errno [%d]", shown.c_str(), error);
    return false;
  }
  if (!found) return false;
  value = foundValue;
  return true;
}

bool ReadAttrFromFile(const std::string& path, std::string key, std::string& value,
                      unsigned long jobId) {
  kwfolder::Folder holder;
  std::string name;
  const CTqError reached = TurnToHolder(path, holder, name);
  return ReadAttrBelow(reached, holder, name, path, key, value, jobId);
}

bool ReadAttrFromFile(const kwfolder::Folder& folder, const std::string& relative,
                      const std::string& shown, std::string key, std::string& value,
                      unsigned long jobId) {
  return ReadAttrBelow(CTqError(), folder, relative, shown, key, value, jobId);
}

// ReadFileInString's reading of the opened file (null: not opened, errno
// saying why; closed here), shown naming it in the lines.
static bool ReadOpenedInString(FILE* file, const std::string& shown, std::string& text,
                               unsigned long jobId, size_t maxBytes) {
  static const char kTag[] = "[ReadFileInString]";
  std::string whole;
  int error = 0;
  int result = ForEachLineOf(
      file,
      [&](const std::string& line) {
        // Line ends of both kinds go: a CR LF file gives the same text.
        whole.append(line, 0, !line.empty() && line.back() == '\r' ? line.size() - 1 : line.size());
        return true;
      },
      error, maxBytes);
  if (result == -3) {
    EvDebug evDebug;
    evDebug.DebugJob(kTag, static_cast<long long>(jobId),
                     "Description file %s is larger than the [%zu] bytes it may have, not read",
                     shown.c_str(), maxBytes);
    return false;
  }
  if (result != 0) {
    EvDebug evDebug;
    evDebug.DebugJob(kTag, static_cast<long long>(jobId), "Failed to open description file %s",
                     shown.c_str());
    return false;
  }
  text = whole;
  return true;
}

bool ReadFileInString(const std::string& path, std::string& text, unsigned long jobId,
                      size_t maxBytes) {
  static const char kTag[] = "[ReadFileInString]";
  FILE* file = OpenStreamByPath(path, kTag);
  return ReadOpenedInString(file, path, text, jobId, maxBytes);
}

bool ReadFileInString(const kwfolder::Folder& folder, const std::string& relative,
                      const std::string& shown, std::string& text, unsigned long jobId,
                      size_t maxBytes) {
  static const char kTag[] = "[ReadFileInString]";
  kwfolder::Folder holder;
  std::string name;
  kwio::KwFd fd;
  CTqError opened = kwfolder::Reach(folder, relative, kwfolder::kParent, holder, &name);
  // Not held up by a pipe at the name: only a plain file is read.
  if (opened.IsSuccess()) opened = holder.OpenFile(name, O_RDONLY | O_NONBLOCK, fd);
  if (opened.IsSuccess()) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
      opened = CTqError::FromErrno(errno, shown);
    else if (!S_ISREG(st.st_mode))
      opened = CTqError::FromErrno(EINVAL, shown);
  }
  FILE* file = nullptr;
  if (opened.IsError()) {
    if (kwfolder::IsRefusal(opened)) {
      EvDebug evDebug;
      evDebug.DebugLvl(kTag, 0, "%s", opened.AsString().c_str());
    }
    errno = kwfolder::Errno(opened) != 0 ? kwfolder::Errno(opened) : EIO;
  } else {
    file = ::fdopen(fd.get(), "r");
    if (file != nullptr) fd.release();  // the stream owns it now
  }
  return ReadOpenedInString(file, shown, text, jobId, maxBytes);
}

bool SetSPVersionFromVersionFile(_SPVersion& sp, const std::string& path, unsigned long jobId,
                                 bool setReleaseAndBuild) {
  static const char kTag[] = "[SetSPVersionFromVersionFile]";
  EvDebug evDebug;
  long long job = static_cast<long long>(jobId);

  if (!isFilePresent(path.c_str())) {
    evDebug.DebugLvl(kTag, 2, job, "File %s is not present.", path.c_str());
    return false;
  }

  std::string servicePack;
  std::string spTranId;
  if (!ReadAttrFromFile(path, "ServicePack", servicePack, jobId) ||
      !ReadAttrFromFile(path, "SPTranID", spTranId, jobId)) {
    evDebug.DebugJob(kTag, job, "Failed to read the Feature Release and SPTranID from %s",
                     path.c_str());
    sp = _SPVersion();
    return false;
  }

  std::string cumulativeUpdateName;
  std::string revisionNumber;
  if (!ReadAttrFromFile(path, "CumulativeUpdateName", cumulativeUpdateName, jobId))
    cumulativeUpdateName.clear();
  if (!ReadAttrFromFile(path, "RevisionNumber", revisionNumber, jobId)) revisionNumber.clear();

  sp = _SPVersion(servicePack, cumulativeUpdateName.c_str(), 0, ReadNumber(spTranId),
                  ReadNumber(revisionNumber));

  if (!setReleaseAndBuild) {
    evDebug.DebugLvl(kTag, 2, job, "Skipping version and build setting for old download");
    return true;
  }

  std::string build;
  std::string versionUpper;
  if (ReadAttrFromFile(path, "BUILD", build, jobId) &&
      ReadAttrFromFile(path, "VERSION", versionUpper, jobId)) {
    if (build.size() > 5) sp.buildNumber = ReadNumber(build.substr(5));
    size_t dot = versionUpper.find('.');
    if (dot != std::string::npos) sp.releaseNumber = ReadNumber(versionUpper.substr(0, dot));
    return true;
  }

  std::string version;
  if (!ReadAttrFromFile(path, "Version", version, jobId)) {
    evDebug.DebugLvl(kTag, 0, job, "Failed to read version from version file at path [%s]",
                     path.c_str());
    return false;
  }
  size_t first = version.find('.');
  if (first != std::string::npos) {
    sp.releaseNumber = ReadNumber(version.substr(0, first));
    size_t second = version.find('.', first + 1);
    if (second != std::string::npos)
      sp.buildNumber = ReadNumber(version.substr(first + 1, second - first - 1));
  }
  return true;
}

// ---------------------------------------------------------------------------
// Service-pack names and texts

void GetSPversionFromSPFolderName(std::string folderName, _SPVersion& sp) {
  size_t first = folderName.find('_');
  size_t last = folderName.rfind('_');

  std::string name;
  std::string transaction;
  std::string revision;
  if (first == std::string::npos) {
    name = folderName;
  } else {
    name = folderName.substr(0, first);
    if (last > first) transaction = folderName.substr(first + 1, last - first - 1);
    // The character after the last "_" ("R" in well-formed names) is skipped.
    revision = TailFrom(folderName, last + 2);
  }

  int transactionId = ReadNumberAnyBase(transaction);
  int revisionId = ReadNumberAnyBase(revision);
  sp.SetSPName(name);
  sp.transactionId = transactionId;
  sp.revision = revisionId;
}

bool parseUpdateStr(std::string text, _SPVersion& sp, bool* missing) {
  size_t pos = text.find("ServicePack");
  if (pos == std::string::npos) {
    sp.servicePack = 0;
    sp.spMinor = 0;
    return true;
  }

  // The word and the one character after it are skipped.
  std::string rest = TailFrom(text, pos + 12);

  size_t end = rest.find(' ');
  if (end == std::string::npos) end = rest.find('[');
  if (end == std::string::npos) end = rest.find(',');
  std::string spText = "SP" + rest.substr(0, end);

  _SPVersion parsed(spText, "", 0, 0, 0);
  sp.servicePack = parsed.servicePack;
  sp.spMinor = parsed.spMinor;

  if (missing != nullptr && rest.find(parsed.ToStr(false) + " [Missing for") != std::string::npos)
    *missing = true;
  return true;
}

bool getServicePackNumber(const kwfolder::Folder& root, std::string mediaPath, int osId,
                          _SPVersion& sp) {
  static const char kTag[] = "[getServicePackNumber]";
  static const char kListTag[] = "getServicePackNumber";
  EvDebug evDebug;
  evDebug.DebugLvl(kTag, 10, "dvdloc: [%s]", mediaPath.c_str());

  std::string folder = mediaPath;
  size_t media = mediaPath.find("KWMedia");
  if (media != std::string::npos)
    folder = mediaPath.substr(0, media) + "/" + "KWUpdates" +
             mediaPath.substr(media + strlen("KWMedia"));
  size_t windows = folder.rfind("Windows");
  if (windows != std::string::npos)
    folder = folder.substr(0, windows) + "/" + (osId == 1 ? "Windows" : GetCPUFolderName(osId));
  folder += "/ServicePacks";

  // The folder is reached from the root its owner holds, never from its
  // name again (a link leading out of that root refused, the refusal the
  // error of the line); nothing there is no feature release.
  kwfolder::Folder reached;
  CTqError error = kwfolder::Reach(root, AbsolutePath(folder), kwfolder::kNone, reached);
  if (error.IsError() && kwfolder::Errno(error) == ENOENT) {
    evDebug.Debug(kTag, "No Feature Release found %s", folder.c_str());
    return false;
  }
  if (error.IsError()) {
    const CTqError text = NamedFailure(error, folder);
    evDebug.Debug(kListTag, "Unable to open directory [%s] with error: [%s]", folder.c_str(),
                  text.AsString().c_str());
    return false;
  }
  std::vector<std::string> entries;
  const CTqError listed = reached.List(entries);
  for (const std::string& entry : entries) {
    // A link to a folder that stays inside the root counts as the folder.
    struct stat status;
    error = reached.Look(entry, status);
    if (error.IsSuccess() && S_ISLNK(status.st_mode)) {
      kwfolder::Folder pointed;
      const CTqError in = reached.Child(entry, kwfolder::kNone, pointed);
      if (in.IsSuccess())
        status.st_mode = S_IFDIR;
      else if (kwfolder::Errno(in) != ENOTDIR)
        error = in;
    }
    if (error.IsError()) {
      evDebug.Debug(kListTag, "Failed to stat on file [%s] with error [%s]", folder.c_str(),
                    error.AsString().c_str());
      return false;
    }
    if (S_ISDIR(status.st_mode) && entry.compare(0, 2, "SP") == 0) {
      _SPVersion found(entry, "", 0, 0, 0);
      sp.servicePack = found.servicePack;
      sp.spMinor = found.spMinor;
      return true;
    }
  }
  if (listed.IsError()) {
    if (entries.empty())
      evDebug.Debug(kListTag, "Unable to get entry on directory [%s] with error: [%s]",
                    folder.c_str(), listed.AsString().c_str());
    else
      evDebug.Debug(kListTag, "Failed to get entry in the dir [%s] with error [%s]", folder.c_str(),
                    listed.AsString().c_str());
  }
  return false;
}

// ---------------------------------------------------------------------------
// Timestamp and checksum files

// The one body of both forms of ExtractTimestamp.
static int64_t TimestampBelow(const CTqError& reached, const kwfolder::Folder& folder,
                              const std::string& relative, const std::string& pathText,
                              std::string* message) {
  kwio::KwFd fd;
  int openError = 0;
  const Opened opened = OpenToRead(reached, folder, relative, "ExtractTimestamp", fd, openError);
  if (opened == Opened::kAbsent) {
    if (message != nullptr) *message = "0 There is no timestamp file at [" + pathText + "]";
    return 0;
  }

  __gnu_cxx::stdio_filebuf<char> file(opened == Opened::kOpened ? fd.release() : -1, std::ios::in);
  std::istream in(&file);
  if (!file.is_open()) {
    if (message != nullptr)
      *message = "1 Could not open the timestamp file at [" + pathText + "], though it exists";
    return 0;
  }

  bool found = false;
  int64_t value = 0;
  char line[255];
  while (in.good() && !in.eof()) {
    line[0] = '\0';
    // At most 254 bytes; a longer line sets the fail state and ends the reading.
    in.getline(line, sizeof(line));
    char* cut = strrchr(line, '\r');
    if (cut != nullptr) *cut = '\0';
    cut = strrchr(line, '\n');
    if (cut != nullptr) *cut = '\0';

    if (strncasecmp(line, "UnixTime", 8) == 0) {
      const char* equals = strchr(line + 8, '=');
      if (equals != nullptr) {
        value = strtoll(equals + 1, nullptr, 10);
        found = true;
      }
    } else if (StrIStr(line, "ReducedPackage=1") != -1) {
      if (message != nullptr) *message = "-reduced-";
    }
  }

  if (!found) {
    if (message != nullptr)
      *message = std::string("2 Warning: couldn't find the \"UnixTime=\" line in [") + pathText +
                 "]; defaulting to zero";
    return 0;
  }
  return value;
}

int64_t ExtractTimestamp(const char* path, std::string* message) {
  if (path == nullptr) {
    if (message != nullptr) *message = "0 There is no timestamp file at []";
    return 0;
  }
  kwfolder::Folder holder;
  std::string name;
  const CTqError reached = TurnToHolder(path, holder, name);
  return TimestampBelow(reached, holder, name, path, message);
}

int64_t ExtractTimestamp(const kwfolder::Folder& folder, const std::string& relative,
                         const std::string& shown, std::string* message) {
  return TimestampBelow(CTqError(), folder, relative, shown, message);
}

// The one body of both forms of getChecksumFromFile.
static std::string ChecksumBelow(const CTqError& reached, const kwfolder::Folder& folder,
                                 const std::string& relative, const std::string& shown) {
  std::string checksum = "0";
  kwio::KwFd fd;
  int openError = 0;
  const Opened opened = OpenToRead(reached, folder, relative, "getChecksumFromFile", fd, openError);
  if (opened == Opened::kAbsent) {
    EvDebug evDebug;
    evDebug.debug("Failed to access the file [%s] to read checksum", shown.c_str());
    return checksum;
  }
  __gnu_cxx::stdio_filebuf<char> file(opened == Opened::kOpened ? fd.release() : -1, std::ios::in);
  std::istream in(&file);
  // A checksum text is short: no more of the first word than a companion
  // can hold is read.
  std::string word;
  in.width(static_cast<std::streamsize>(kwcrc::kCompanionMaxBytes));
  if (file.is_open() && (in >> word)) checksum = word;
  return checksum;
}

std::string getChecksumFromFile(std::string path) {
  kwfolder::Folder holder;
  std::string name;
  const CTqError reached = TurnToHolder(path, holder, name);
  return ChecksumBelow(reached, holder, name, path);
}

std::string getChecksumFromFile(const kwfolder::Folder& folder, const std::string& relative,
                                const std::string& shown) {
  return ChecksumBelow(CTqError(), folder, relative, shown);
}

// ---------------------------------------------------------------------------
// List texts and version order

bool TruncatePatchString(std::string& text, int maxLength) {
  size_t limit = maxLength > 0 ? static_cast<size_t>(maxLength) : 0;
  if (text.size() <= limit) return true;
  while (text.size() > limit) {
    size_t comma = text.rfind(',');
    if (comma == std::string::npos) {
      // A single entry longer than the limit: cut it at the limit
      // rather than looking for a comma that is not there.
      text.erase(limit);
      break;
    }
    text.erase(comma);
  }
  text += ",...";
  return true;
}

int CompareFirstLevelVersion(const char* a, const char* b) {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";

  // The leading digit run; at most its first seven digits count.
  auto leading = [](const char* text, const char** rest) {
    int number = 0;
    int counted = 0;
    const char* p = text;
    while (*p >= '0' && *p <= '9') {
      if (counted < 7) {
        number = number * 10 + (*p - '0');
        ++counted;
      }
      ++p;
    }
    *rest = p;
    return number;
  };

  const char* restA = nullptr;
  const char* restB = nullptr;
  int numberA = leading(a, &restA);
  int numberB = leading(b, &restB);
  if (numberA != numberB) return numberA - numberB;
  return strcasecmp(restA, restB);
}

bool GetUnixUpdatePrefix(const char* folder, std::string& prefix) {
  bool found = false;
  ForEachFolderEntry(folder, [&](const char* name) {
    if (!isUpdateFileStrValid(name, UPDATETYPE_UPDATE, UPDATE_FILE_LOC_LOCAL)) return true;
    const char* first = strchr(name, '_');
    const char* second = first != nullptr ? strchr(first + 1, '_') : nullptr;
    if (first == nullptr || second == nullptr) return true;
    prefix.assign(name, static_cast<size_t>(second - name) + 1);
    found = true;
    return false;
  });
  return found;
}
