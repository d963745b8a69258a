// The file-backed registry (keys, typed values, escaping, sub-keys, deletes,
// seeding), KWPlatformInfo's getters and setters on it, the checked reads of
// the numeric settings (their table is KwSettingsTable.cpp) and the check of
// the registry at a service's start, KWPI_Focus (the instance in focus),
// KwRegKey, KWClient, and host-name mangling.
#include "platform/KWPlatformInfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/CTqFile.h"
#include "platform/EvDebug.h"
#include "platform/KwFd.h"

#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwLineRead.h"
#include "platform/KwSafePath.h"
#include "platform/KwFileTests.h"
#include "platform/KwTreeWalk.h"

namespace {

const char kDefaultInstance[] = "Instance001";
const char kValuesFile[] = ".values";
// Age after which a temporary file of a registry writer counts as left by a
// writer that died.
const int kStaleTempSeconds = 60;

// ---------------------------------------------------------------- focus

std::mutex g_focusMutex;
std::string g_focus = kDefaultInstance;
std::atomic<uint64_t> g_focusGeneration{0};

bool IsSafeInstance(const std::string& name) {
  return kwsafe::IsSafeName(name) && name[0] != '.';
}

// ---------------------------------------------------------------- key paths

std::vector<std::string> SplitKey(const char* keyPath) {
  std::vector<std::string> parts;
  if (!keyPath) return parts;
  std::string cur;
  for (const char* p = keyPath;; ++p) {
    if (*p == '/' || *p == '\\' || *p == '\0') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
      if (*p == '\0') break;
    } else {
      cur += *p;
    }
  }
  return parts;
}

// Resolves a key path of an instance to the instance and the key's parts
// below it; false when the path is refused.
bool ResolveKey(const std::string& instance, const char* keyPath, std::string& outInstance,
                std::vector<std::string>& parts) {
  parts = SplitKey(keyPath);
  outInstance = instance;
  if (!parts.empty() && (strcasecmp(parts[0].c_str(), "SOFTWARE") == 0 ||
                         strncasecmp(parts[0].c_str(), "HKEY_", 5) == 0)) {
    if (parts.size() < 4 || strcasecmp(parts[0].c_str(), "SOFTWARE") != 0 ||
        strcasecmp(parts[1].c_str(), "Brannock_Systems") != 0 ||
        strcasecmp(parts[2].c_str(), "Vespera") != 0)
      return false;
    outInstance = parts[3];
    parts.erase(parts.begin(), parts.begin() + 4);
  }
  if (!IsSafeInstance(outInstance)) return false;
  for (const std::string& p : parts)
    if (!kwsafe::IsSafeName(p) || p[0] == '.') return false;
  return true;
}

// The registry's folder below the host root.
const char kRegistryFolder[] = "registry";

std::string RegistryRoot() {
  return kwhost::Path(kRegistryFolder);
}

// The folder of a key below the host root ("registry/<instance>/<parts>").
std::string RelativeFolderOf(const std::string& instance, const std::vector<std::string>& parts) {
  std::string f = std::string(kRegistryFolder) + "/" + instance;
  for (const std::string& p : parts) f += "/" + p;
  return f;
}

// The same as a path (for lines and errors).
std::string FolderOf(const std::string& instance, const std::vector<std::string>& parts) {
  return kwhost::Path(RelativeFolderOf(instance, parts));
}

bool IsValueName(const char* name) {
  if (!name || !*name) return false;
  size_t n = std::strlen(name);
  if (n > 255) return false;
  for (const char* p = name; *p; ++p)
    if (*p == '=' || *p == '\n' || *p == '\r') return false;
  return true;
}

// ---------------------------------------------------------------- value files

struct Value {
  char type = 's';  // 's' text, 'n' number
  std::string text;
};
typedef std::map<std::string, Value> ValueMap;

std::string Escape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

std::string Unescape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The line of content that begins at pos, without its line end: a line feed
// or, in a file written on Windows, a carriage return and a line feed (the
// writer never leaves a carriage return in a line: it writes "\\r"); pos
// moves past it.
std::string NextLine(const std::string& content, size_t& pos) {
  const size_t end = std::min(content.find('\n', pos), content.size());
  std::string line = content.substr(pos, end - pos);
  pos = end + 1;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

ValueMap Parse(const std::string& content) {
  ValueMap values;
  size_t pos = 0;
  while (pos < content.size()) {
    const std::string line = NextLine(content, pos);
    if (line.size() < 4 || (line[0] != 's' && line[0] != 'n') || line[1] != ' ') continue;
    size_t eq = line.find('=', 2);
    if (eq == std::string::npos || eq == 2) continue;
    Value v;
    v.type = line[0];
    v.text = Unescape(line.substr(eq + 1));
    values[line.substr(2, eq - 2)] = v;
  }
  return values;
}

std::string Serialize(const ValueMap& values) {
  std::string out;
  for (const auto& kv : values) {
    out += kv.second.type;
    out += ' ';
    out += kv.first;
    out += '=';
    out += Escape(kv.second.text);
    out += '\n';
  }
  return out;
}

using kwregistry::kMaxValueLineBytes;

// A line of a value file that is not read for its length: its number and
// its first bytes (to name it).
struct LongLine {
  int number;
  std::string head;
};

// Reads the value file open as fd line by line: a line longer than
// kMaxValueLineBytes is not held; it stands in content as an empty line, and
// goes to longLines.
bool ReadValueLines(int fd, std::string& content, std::vector<LongLine>& longLines) {
  const size_t kHeadBytes = 80;
  content.clear();
  longLines.clear();
  int number = 1;
  size_t lineStart = 0;   // where the line being read begins in content
  bool skipping = false;  // the line being read is too long: the rest of it goes
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (const char *p = buf, *end = buf + n; p < end;) {
      const char* feed =
          static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      const char* stop = feed != nullptr ? feed : end;
      if (!skipping) content.append(p, static_cast<size_t>(stop - p));
      if (!skipping && content.size() - lineStart > kMaxValueLineBytes) {
        longLines.push_back({number, content.substr(lineStart, kHeadBytes)});
        content.resize(lineStart);
        skipping = true;
      }
      p = stop;
      if (feed != nullptr) {
        content.push_back('\n');
        lineStart = content.size();
        skipping = false;
        ++number;
        ++p;
      }
    }
  }
}

// The bytes of the line that holds the value text named name.
size_t LineBytes(const std::string& name, const std::string& text) {
  return name.size() + 3 + Escape(text).size();  // "s name=text"
}

bool FirstReport(const std::string& key);

// The folder of a key (or the registry's own), relative to the host root
// (RelativeFolderOf), reached below the host root the setting names (a link
// inside it followed, one leading out refused).
CTqError ReachKeyFolder(const std::string& relative, bool make, kwfolder::Folder& out) {
  return kwhost::ReachBelowHostRoot(relative, make ? kwfolder::kMake : kwfolder::kNone, out);
}

// Reads the value file name of the key folder; longLines, when given,
// receives the lines too long to read.
bool ReadFile(const kwfolder::Folder& folder, const std::string& name, std::string& content,
              bool& exists, std::vector<LongLine>* longLines = nullptr) {
  content.clear();
  exists = false;
  kwio::KwFd fd;
  CTqError opened = folder.OpenFile(name, O_RDONLY, fd);
  if (opened.IsError()) return kwfolder::Errno(opened) == ENOENT;
  exists = true;
  std::vector<LongLine> longs;
  if (!ReadValueLines(fd.get(), content, longs)) return false;
  if (longLines != nullptr) *longLines = std::move(longs);
  return true;
}

// Names each line of the value file path too long to read, once (never
// under the registry's lock: the log reads settings of its own).
void ReportLongLines(const std::string& path, const std::vector<LongLine>& longLines) {
  for (const LongLine& line : longLines) {
    if (!FirstReport(kwhost::Root() + '\n' + path + '\n' + std::to_string(line.number))) continue;
    EvDebug log;
    log.DebugLvl("Registry", 0, "%s",
                 kwio::LongLineText(path, static_cast<size_t>(line.number), kMaxValueLineBytes,
                                    "not reading it")
                     .c_str());
  }
}

// Cross-process lock of the registry (flock on registry/.lock).
class RegistryLock {
 public:
  explicit RegistryLock(bool exclusive) {
    // Made from the registry folder's handle, reached from the host root
    // without a link.
    kwfolder::Folder root;
    if (ReachKeyFolder(kRegistryFolder, true, root).IsError() ||
        root.OpenFile(".lock", O_RDWR | O_CREAT, m_fd, 0600).IsError())
      return;
    int rc;
    do {
      rc = ::flock(m_fd.get(), exclusive ? LOCK_EX : LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) m_fd.reset();
  }
  ~RegistryLock() {
    if (m_fd) ::flock(m_fd.get(), LOCK_UN);
  }
  bool Held() const { return static_cast<bool>(m_fd); }

 private:
  kwio::KwFd m_fd;
};

// Reads the values of a key; false when the key is refused or cannot be read.
bool LoadKey(const std::string& instance, const char* keyPath, ValueMap& values,
             bool* keyExists = nullptr) {
  std::string inst;
  std::vector<std::string> parts;
  if (!ResolveKey(instance, keyPath, inst, parts)) return false;
  std::string folder = FolderOf(inst, parts);
  // A key that was never written holds no values (a writer makes the
  // folder under its lock; a read that misses it came first).
  kwfolder::Folder key;
  CTqError reached = ReachKeyFolder(RelativeFolderOf(inst, parts), false, key);
  if (reached.IsError()) {
    values.clear();
    if (keyExists) *keyExists = false;
    return kwfolder::Errno(reached) == ENOENT;
  }
  // No lock: a writer renames a whole file over the old one, so the file
  // opened holds the values before or after a write, never a part of one.
  const std::string path = folder + "/" + kValuesFile;
  std::string content;
  std::vector<LongLine> longLines;
  bool exists = false;
  if (!ReadFile(key, kValuesFile, content, exists, &longLines)) return false;
  ReportLongLines(path, longLines);
  values = Parse(content);
  if (keyExists) *keyExists = true;
  return true;
}

bool ReadValue(const std::string& instance, const char* keyPath, const char* name, Value& value) {
  if (!IsValueName(name)) return false;
  ValueMap values;
  if (!LoadKey(instance, keyPath, values)) return false;
  auto it = values.find(name);
  if (it == values.end()) return false;
  value = it->second;
  return true;
}

// Changes one key under the exclusive lock: change(values) returns false to
// abort without writing; changed tells whether anything is to be written.
// A key whose file holds a line too long to read is not written (it would
// lose that line), nor a value that would make such a line: refusal says so.
template <typename Change>
bool ModifyKeyLocked(const std::string& instance, const char* keyPath, bool create, Change change,
                     std::string& refusal) {
  std::string inst;
  std::vector<std::string> parts;
  if (!ResolveKey(instance, keyPath, inst, parts)) return false;
  std::string folder = FolderOf(inst, parts);
  RegistryLock lock(true);
  if (!lock.Held()) return false;
  kwfolder::Folder key;
  if (ReachKeyFolder(RelativeFolderOf(inst, parts), create, key).IsError()) return false;
  const std::string path = folder + "/" + kValuesFile;
  std::string content;
  bool exists = false;
  std::vector<LongLine> longLines;
  if (!ReadFile(key, kValuesFile, content, exists, &longLines)) return false;
  if (!longLines.empty()) {
    refusal = "Registry file [" + path + "] holds a line longer than [" +
              std::to_string(kMaxValueLineBytes) + "] bytes, not writing it";
    return false;
  }
  ValueMap values = Parse(content);
  if (!change(values)) return false;
  for (const auto& kv : values) {
    if (LineBytes(kv.first, kv.second.text) <= kMaxValueLineBytes) continue;
    refusal = "Value [" + kv.first + "] of [" + path + "] would make a line longer than [" +
              std::to_string(kMaxValueLineBytes) + "] bytes, not writing it";
    return false;
  }
  // A writer that died between creating its temporary file and renaming it
  // left the file behind; under the exclusive lock no writer of this key is
  // at work, and only files older than a minute are taken. Both from the key
  // folder's handle.
  key.RemoveStale(kwfolder::kAtomicTempPrefix, kStaleTempSeconds);
  return key.WriteAtomic(kValuesFile, Serialize(values), 0600).IsSuccess();
}

template <typename Change>
bool ModifyKey(const std::string& instance, const char* keyPath, bool create, Change change) {
  std::string refusal;
  const bool written = ModifyKeyLocked(instance, keyPath, create, change, refusal);
  if (!refusal.empty()) {
    EvDebug log;  // once the lock is given back: the log reads settings of its own
    log.DebugLvl("Registry", 0, "%s", refusal.c_str());
  }
  return written;
}

bool ParseNumber(const std::string& text, unsigned long long& out) {
  if (text.empty()) return false;
  const char* s = text.c_str();
  char* end = nullptr;
  errno = 0;
  if (s[0] == '-') {
    long long v = std::strtoll(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0') return false;
    out = static_cast<unsigned long long>(v);
    return true;
  }
  if (!(s[0] >= '0' && s[0] <= '9') && s[0] != '+') return false;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0') return false;
  out = v;
  return true;
}

std::string SystemHostName() {
  char buf[256];
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "localhost";
  buf[sizeof(buf) - 1] = '\0';
  return buf[0] ? std::string(buf) : std::string("localhost");
}

bool IsBase(const char* section) {
  std::vector<std::string> parts = SplitKey(section);
  return parts.size() == 1 && parts[0] == "Base";
}

void CopyOut(const std::string& text, char* buffer, size_t size) {
  size_t n = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

}  // namespace

// ---------------------------------------------------------------- KWPI_Focus

std::string KWPI_Focus::getFocus() {
  std::lock_guard<std::mutex> lock(g_focusMutex);
  return g_focus;
}

uint64_t KWPI_Focus::generation() {
  return g_focusGeneration.load(std::memory_order_acquire);
}

bool KWPI_Focus::setFocus(const char* instance) {
  std::string name = (instance && *instance) ? instance : kDefaultInstance;
  if (!IsSafeInstance(name)) return false;
  std::lock_guard<std::mutex> lock(g_focusMutex);
  if (g_focus != name) {
    g_focus = name;
    g_focusGeneration.fetch_add(1, std::memory_order_release);
  }
  return true;
}

// ---------------------------------------------------------------- KWPlatformInfo

KWPlatformInfo::KWPlatformInfo(const char* instance) {
  setFocus(instance);
}

KWPlatformInfo::KWPlatformInfo(const std::string& instance) {
  setFocus(instance.c_str());
}

bool KWPlatformInfo::setFocus(const char* instance) {
  std::string name = (instance && *instance) ? instance : KWPI_Focus::getFocus();
  if (!IsSafeInstance(name)) {
    m_instance.clear();  // every call fails
    return false;
  }
  m_instance = name;
  return true;
}

namespace {

// A value, or its default when it was never written.
bool ReadWithDefault(const KWPlatformInfo& info, const std::string& instance, const char* section,
                     const char* name, Value& value) {
  if (ReadValue(instance, section, name, value)) return true;
  if (instance.empty() || !IsBase(section) || !name) return false;
  std::string n(name);
  if (n == "dVESPERAHOME" || n == "dHOME" || n == "dBASEHOME") {
    value.type = 's';
    value.text = kwhost::Path("install");
    return true;
  }
  if (n == "nPlatformType") {
    value.type = 'n';
    value.text = "4";
    return true;
  }
  if (n == "sHostName") {
    value.type = 's';
    value.text = SystemHostName();
    return true;
  }
  if (n == "sClientName") {
    std::string host = info.getLocalHostName();
    value.type = 's';
    value.text = host.substr(0, host.find('.'));
    return true;
  }
  if (n == "sPhysicalMachine") {
    value.type = 's';
    value.text = info.getLocalClientName();
    return true;
  }
  if (n == "sMainhostHostName" && (info.getKWPlatformType() & 1)) {
    value.type = 's';
    value.text = MangleHostName(info.getLocalHostName(), info.getLocalClientName());
    return true;
  }
  return false;
}

}  // namespace

int KWPlatformInfo::getString(const char* section, const char* name, std::string* value) const {
  if (!value) return 0;
  Value v;
  if (!ReadWithDefault(*this, m_instance, section, name, v)) return 0;
  *value = v.text;
  return 1;
}

int KWPlatformInfo::getString(const char* section, const char* name, CTqString* value) const {
  if (!value) return 0;
  std::string s;
  if (!getString(section, name, &s)) return 0;
  *value = CTqString(s);
  return 1;
}

int KWPlatformInfo::getString(const char* section, const char* name, char* buffer,
                              size_t size) const {
  if (!buffer || size == 0) return 0;
  std::string s;
  if (!getString(section, name, &s)) return 0;
  CopyOut(s, buffer, size);
  return 1;
}

int KWPlatformInfo::getNumber(const char* section, const char* name,
                              unsigned long long* value) const {
  if (!value) return 0;
  Value v;
  if (!ReadWithDefault(*this, m_instance, section, name, v)) return 0;
  unsigned long long n = 0;
  if (!ParseNumber(v.text, n)) return 0;
  *value = n;
  return 1;
}

namespace {

// Reads the number of section/name into value, cut to the width of T (its
// low bits); 1 on success, 0 when it is missing or not a number.
template <class T>
int NarrowedNumber(const KWPlatformInfo& info, const char* section, const char* name, T* value) {
  unsigned long long v = 0;
  if (!value || !info.getNumber(section, name, &v)) return 0;
  *value = static_cast<T>(v);
  return 1;
}

}  // namespace

int KWPlatformInfo::getNumber(const char* section, const char* name, unsigned long* value) const {
  return NarrowedNumber(*this, section, name, value);
}

int KWPlatformInfo::getNumber(const char* section, const char* name, long long* value) const {
  return NarrowedNumber(*this, section, name, value);
}

int KWPlatformInfo::getNumber(const char* section, const char* name, long* value) const {
  return NarrowedNumber(*this, section, name, value);
}

int KWPlatformInfo::getNumber(const char* section, const char* name, unsigned int* value) const {
  return NarrowedNumber(*this, section, name, value);
}

int KWPlatformInfo::getNumber(const char* section, const char* name, int* value) const {
  return NarrowedNumber(*this, section, name, value);
}

// ---------------------------------------------------------------- settings

namespace {

const char kSettingsTag[] = "Settings";
// Texts of replaced values remembered at most; the memory is emptied when
// full (a value then reported again is harmless).
const size_t kMostReported = 1024;
// Bytes of a text (a value or a line) shown in a line of the log.
const size_t kShownTextBytes = 64;

// True the first time key is given (its value is then reported).
bool FirstReport(const std::string& key) {
  static std::mutex mutex;
  static std::set<std::string> reported;
  std::lock_guard<std::mutex> lock(mutex);
  if (reported.size() >= kMostReported) reported.clear();
  return reported.insert(key).second;
}

std::string Shown(const std::string& text) {
  return text.size() > kShownTextBytes ? text.substr(0, kShownTextBytes) + "..." : text;
}

// A whole decimal number: an optional sign, then digits only (any number of them).
bool IsWholeNumber(const std::string& text) {
  size_t i = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// How a stored text stands to its setting's range.
enum class Reading { kInRange, kAbove, kBelow, kNotANumber };

struct CheckedSetting {
  long long used = 0;
  Reading reading = Reading::kInRange;
};

// The value in force for the text of a setting, taken as the text reads (a
// number of any length; a negative one is below every range).
CheckedSetting CheckSetting(const kwsettings::NumberSetting& setting, const std::string& text) {
  CheckedSetting c;
  if (!IsWholeNumber(text)) {
    c.reading = Reading::kNotANumber;
  } else {
    const bool negative = text[0] == '-';
    std::string digits = text.substr(text[0] == '-' || text[0] == '+' ? 1 : 0);
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    // Every range ends at or below kNoUpperBound: a number of more than 18
    // digits is above it, and one of at most 18 fits a long long.
    if (digits.empty())
      c.used = 0;
    else if (negative)
      c.reading = Reading::kBelow;
    else if (digits.size() > 18)
      c.reading = Reading::kAbove;
    else
      c.used = std::stoll(digits);
    if (c.reading == Reading::kInRange && c.used < setting.min) c.reading = Reading::kBelow;
    if (c.reading == Reading::kInRange && c.used > setting.max) c.reading = Reading::kAbove;
  }
  if (c.reading == Reading::kAbove) c.used = setting.max;
  if (c.reading == Reading::kBelow || c.reading == Reading::kNotANumber)
    c.used = setting.defaultValue;
  return c;
}

// Set on the thread of a start check while it runs: the log writer reads
// settings of its own (the detail level, the rotation size) while the check
// writes its lines, and a report made by such a read would go to the
// thread's default log and take the value's one report from the check's log.
// The check reports every value itself, so those reads report nothing.
thread_local bool t_startCheckRunning = false;

void ReportSetting(EvDebug* log, const std::string& instance,
                   const kwsettings::NumberSetting& setting, const std::string& text,
                   const CheckedSetting& checked) {
  if (log == nullptr && t_startCheckRunning) return;
  if (!FirstReport(kwhost::Root() + '\n' + instance + '\n' + setting.section + '\n' + setting.name +
                   '\n' + text))
    return;
  EvDebug threadLog;
  EvDebug& out = log != nullptr ? *log : threadLog;
  const std::string shown = Shown(text);
  if (checked.reading == Reading::kAbove)
    out.DebugLvl(
        kSettingsTag, 0, "Setting [%s/%s] is [%s], above the range %lld to %lld: using %lld",
        setting.section, setting.name, shown.c_str(), setting.min, setting.max, checked.used);
  else
    out.DebugLvl(kSettingsTag, 0,
                 "Setting [%s/%s] is [%s], not a whole number from %lld to %lld: using %lld",
                 setting.section, setting.name, shown.c_str(), setting.min, setting.max,
                 checked.used);
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// A line of a value file that Parse reads as it was meant: a type letter,
// a name that neither begins nor ends with a blank, "=", and for a number a
// text that does not begin or end with a blank. A blank line holds nothing
// to read.
bool UnderstoodLine(const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return true;
  if (line.size() < 4 || (line[0] != 's' && line[0] != 'n') || line[1] != ' ') return false;
  const size_t eq = line.find('=', 2);
  if (eq == std::string::npos || eq == 2 || IsBlank(line[2]) || IsBlank(line[eq - 1])) return false;
  if (line[0] == 'n' && eq + 1 < line.size() &&
      (IsBlank(line[eq + 1]) || IsBlank(line.back()) || line.back() == '\r'))
    return false;
  return true;
}

struct UnreadLine {
  std::string file;
  int number;
  std::string text;
};

// The name the reader files a line's value under ("" when it files none).
std::string NameOfLine(const std::string& line) {
  if (line.size() < 4 || (line[0] != 's' && line[0] != 'n') || line[1] != ' ') return std::string();
  const size_t eq = line.find('=', 2);
  return eq == std::string::npos ? std::string() : line.substr(2, eq - 2);
}

// A line understood whose name is no value of its section, in a section of
// the settings table (or one that differs from such a section by case).
struct UnknownName {
  std::string file;
  int number;
  std::string name;
  std::string section;
  std::string near;  // "<section>/<value>" of the setting likely meant, or ""
};

bool KnownValue(const std::string& section, const std::string& name) {
  for (const kwsettings::NumberSetting& s : kwsettings::Table())
    if (section == s.section && name == s.name) return true;
  for (const kwsettings::OtherValue& v : kwsettings::OtherValues())
    if (section == v.section && name == v.name) return true;
  return false;
}

// The section of the settings table that section is, by name or but for
// case ("" when it is none).
std::string TableSection(const std::string& section) {
  for (const kwsettings::NumberSetting& s : kwsettings::Table())
    if (strcasecmp(section.c_str(), s.section) == 0) return s.section;
  return std::string();
}

// The edits (a letter added, left out or changed) between two names, case
// ignored; past 3 it stops counting.
size_t Edits(const std::string& a, const std::string& b) {
  if (a.size() > b.size() + 3 || b.size() > a.size() + 3) return 4;
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return std::min<size_t>(row[b.size()], 4);
}

// The value of the table likely meant by a name no section holds: the
// fewest edits away (at most 2, the section given first among equals).
std::string NearValue(const std::string& section, const std::string& name) {
  std::string best;
  size_t bestScore = SIZE_MAX;
  auto consider = [&](const char* s, const char* n) {
    const size_t edits = Edits(name, n);
    if (edits > 2) return;
    const size_t score = edits * 2 + (section == s ? 0 : 1);
    if (score < bestScore) {
      bestScore = score;
      best = std::string(s) + "/" + n;
    }
  };
  for (const kwsettings::NumberSetting& s : kwsettings::Table()) consider(s.section, s.name);
  for (const kwsettings::OtherValue& v : kwsettings::OtherValues()) consider(v.section, v.name);
  return best;
}

// The lines of the value files below the instance's registry folder that
// are not understood (read under the registry's lock); with unknown, also
// the lines understood whose name is no value of a section of the table.
std::vector<UnreadLine> UnreadLines(const std::string& instance,
                                    std::vector<UnknownName>* unknown = nullptr) {
  std::vector<UnreadLine> found;
  const std::string folder = RegistryRoot() + "/" + instance;
  kwfolder::Folder root;
  if (ReachKeyFolder(RelativeFolderOf(instance, {}), false, root).IsError()) return found;
  RegistryLock lock(false);
  if (!lock.Held()) return found;
  kwtree::Visitor visitor;
  visitor.enter = [&](const kwtree::Entry& e) {
    if (!S_ISREG(e.st.st_mode) || std::strcmp(e.name, kValuesFile) != 0) return kwtree::Next::kGoOn;
    kwio::KwFd fd;
    e.folder.OpenFile(e.name, O_RDONLY, fd);
    std::string content;
    std::vector<LongLine> longLines;
    if (fd) ReadValueLines(fd.get(), content, longLines);
    // The key the file is of, when it is a section of the settings table
    // (or differs from one by case).
    const size_t keyLength = e.path.size() - folder.size() - 1 - std::strlen(kValuesFile) - 1;
    const std::string key = e.path.size() > folder.size() + std::strlen(kValuesFile) + 2
                                ? e.path.substr(folder.size() + 1, keyLength)
                                : std::string();
    const std::string section = TableSection(key).empty() ? std::string() : key;
    auto longLine = longLines.begin();
    int number = 0;
    for (size_t pos = 0; pos < content.size();) {
      std::string line = NextLine(content, pos);
      ++number;
      if (longLine != longLines.end() && longLine->number == number)
        found.push_back({e.path, number, (longLine++)->head});
      else if (!UnderstoodLine(line))
        found.push_back({e.path, number, std::move(line)});
      else if (unknown != nullptr && !section.empty() && !NameOfLine(line).empty() &&
               !KnownValue(section, NameOfLine(line)))
        unknown->push_back({e.path, number, NameOfLine(line), section,
                            NearValue(TableSection(section), NameOfLine(line))});
    }
    for (; longLine != longLines.end(); ++longLine)  // the last line, without its line feed
      found.push_back({e.path, longLine->number, longLine->head});
    return kwtree::Next::kGoOn;
  };
  visitor.failed = [](const kwtree::Entry&, int) { return kwtree::Next::kGoOn; };
  kwtree::Walk(root, folder, visitor);
  return found;
}

}  // namespace

namespace kwsettings {

int CheckAll(EvDebug& log, int* unreadLines, int* unknownNames, int* notNumbers) {
  const std::string instance = KWPI_Focus::getFocus();
  int reported = 0, noNumber = 0;
  // The value files and names of the settings reported: a line the reader
  // took for such a setting, though not as a number (a blank after "="), is
  // said by its setting's line alone, which names the value used.
  std::set<std::pair<std::string, std::string>> settingsSaid;
  t_startCheckRunning = true;
  for (const NumberSetting& s : Table()) {
    Value v;
    if (!ReadValue(instance, s.section, s.name, v)) continue;
    const CheckedSetting c = CheckSetting(s, v.text);
    if (c.reading == Reading::kInRange) continue;
    ++reported;
    if (c.reading == Reading::kNotANumber) ++noNumber;
    ReportSetting(&log, instance, s, v.text, c);
    settingsSaid.insert({kwregistry::KeyFolder(instance, s.section) + "/" + kValuesFile, s.name});
  }
  t_startCheckRunning = false;
  if (notNumbers != nullptr) *notNumbers = noNumber;
  int lines = 0;
  std::vector<UnknownName> unknown;
  for (const UnreadLine& line : UnreadLines(instance, &unknown)) {
    if (settingsSaid.count({line.file, NameOfLine(line.text)}) != 0) continue;
    ++lines;
    log.DebugLvl(kSettingsTag, 0, "Registry file [%s] line %d is not understood and not read: [%s]",
                 line.file.c_str(), line.number, Shown(line.text).c_str());
  }
  if (unreadLines != nullptr) *unreadLines = lines;
  for (const UnknownName& u : unknown) {
    const std::string near = u.near.empty() ? std::string()
                                            : "; the setting [" + u.near +
                                                  "] is near: if it was meant, it keeps its "
                                                  "value (its default unless set elsewhere)";
    log.DebugLvl(kSettingsTag, 0,
                 "Registry file [%s] line %d: [%s] is no value of section [%s] and is not "
                 "used%s",
                 u.file.c_str(), u.number, Shown(u.name).c_str(), u.section.c_str(), near.c_str());
  }
  if (unknownNames != nullptr) *unknownNames = static_cast<int>(unknown.size());
  return reported + lines;
}

}  // namespace kwsettings

int KWPlatformInfo::getSetting(kwsettings::Setting id, long long* value) const {
  const kwsettings::NumberSetting& setting = kwsettings::Of(id);
  long long used = setting.defaultValue;
  int fromRegistry = 0;
  Value v;
  if (ReadValue(m_instance, setting.section, setting.name, v)) {
    const CheckedSetting c = CheckSetting(setting, v.text);
    if (c.reading != Reading::kInRange) ReportSetting(nullptr, m_instance, setting, v.text, c);
    used = c.used;
    fromRegistry = c.reading == Reading::kInRange || c.reading == Reading::kAbove ? 1 : 0;
  }
  if (value != nullptr) *value = used;
  return fromRegistry;
}

long long KWPlatformInfo::getSetting(kwsettings::Setting id) const {
  long long value = 0;
  getSetting(id, &value);
  return value;
}

int KWPlatformInfo::setString(const char* section, const char* name, const char* text,
                              size_t size) {
  if (!IsValueName(name) || !text) return 0;
  std::string t(text);
  if (size > 0 && t.size() > size - 1) t.resize(size - 1);
  return ModifyKey(m_instance, section, true,
                   [&](ValueMap& values) {
                     Value v;
                     v.type = 's';
                     v.text = t;
                     values[name] = v;
                     return true;
                   })
             ? 1
             : 0;
}

namespace {

// Writes a number value given as its decimal text; 1 on success.
int WriteNumber(const std::string& instance, const char* section, const char* name,
                const std::string& text) {
  if (!IsValueName(name)) return 0;
  return ModifyKey(instance, section, true,
                   [&](ValueMap& values) {
                     Value v;
                     v.type = 'n';
                     v.text = text;
                     values[name] = v;
                     return true;
                   })
             ? 1
             : 0;
}

}  // namespace

int KWPlatformInfo::setNumber(const char* section, const char* name, unsigned long long value) {
  return WriteNumber(m_instance, section, name, std::to_string(value));
}

int KWPlatformInfo::setRegInt(const char* section, const char* name, int value) {
  return WriteNumber(m_instance, section, name, std::to_string(value));
}

int KWPlatformInfo::deleteField(const char* section, const char* name) {
  if (!IsValueName(name)) return 0;
  return ModifyKey(m_instance, section, false,
                   [&](ValueMap& values) { return values.erase(name) > 0; })
             ? 1
             : 0;
}

int KWPlatformInfo::getSubKeys(const char* keyPath, std::vector<std::string>& names) const {
  std::string inst;
  std::vector<std::string> parts;
  if (!ResolveKey(m_instance, keyPath, inst, parts)) return 0;
  const std::string folder = RelativeFolderOf(inst, parts);
  RegistryLock lock(false);
  if (!lock.Held()) return 0;
  kwfolder::Folder key;
  std::vector<std::string> entries;
  if (ReachKeyFolder(folder, false, key).IsError() || key.List(entries).IsError()) return 0;
  std::vector<std::string> found;
  for (const std::string& entry : entries) {
    struct stat st;
    if (entry[0] != '.' && key.Look(entry, st).IsSuccess() && S_ISDIR(st.st_mode))
      found.push_back(entry);
  }
  std::sort(found.begin(), found.end());
  names = found;
  return 1;
}

int KWPlatformInfo::getRegValues(const char* keyPath,
                                 std::map<std::string, std::string>& values) const {
  ValueMap raw;
  bool exists = false;
  if (!LoadKey(m_instance, keyPath, raw, &exists) || !exists) return 0;
  values.clear();
  for (const auto& kv : raw) values[kv.first] = kv.second.text;
  return 1;
}

int KWPlatformInfo::getRegStringFromAbsPath(const char* absoluteKeyPath, const char* name,
                                            std::string* value) const {
  if (!absoluteKeyPath || !value) return 0;
  std::vector<std::string> parts = SplitKey(absoluteKeyPath);
  if (parts.empty() || strcasecmp(parts[0].c_str(), "SOFTWARE") != 0) return 0;
  Value v;
  if (!ReadValue(m_instance.empty() ? std::string(kDefaultInstance) : m_instance, absoluteKeyPath,
                 name, v))
    return 0;
  *value = v.text;
  return 1;
}

int KWPlatformInfo::GetListOfInstalledPackages(std::vector<int>& ids) const {
  std::vector<std::string> keys;
  if (!getSubKeys("Installer/Subsystems", keys)) return 0;
  std::vector<int> out;
  for (const std::string& k : keys) {
    if (k.empty() || k.size() > 9 ||
        !std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    int id = std::atoi(k.c_str());
    if (id < 1) continue;
    std::string info;
    std::string key = "Installer/Subsystems/" + k;
    if (getString(key.c_str(), "sPKGINFO", &info) && !info.empty()) out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  ids = out;
  return 1;
}

int KWPlatformInfo::getKWPlatformType() const {
  unsigned long long type = 0;
  if (!getNumber("Base", "nPlatformType", &type)) return 0;
  return static_cast<int>(type & 0x7fffffff);
}

std::string KWPlatformInfo::getLocalHostName() const {
  std::string s;
  getString("Base", "sHostName", &s);
  return s;
}

std::string KWPlatformInfo::getLocalClientName() const {
  std::string s;
  getString("Base", "sClientName", &s);
  return s;
}

std::string KWPlatformInfo::getPhysicalMachine() const {
  std::string s;
  getString("Base", "sPhysicalMachine", &s);
  return s;
}

int KWPlatformInfo::getClientHostName(const char* clientName, std::string& hostName) const {
  if (!clientName || !*clientName) return 0;
  std::string client(clientName);
  if (client == getPhysicalMachine() || client == getLocalClientName()) {
    hostName = getLocalHostName();
    return hostName.empty() ? 0 : 1;
  }
  if (!kwsafe::IsSafeName(client) || client[0] == '.') return 0;
  std::string key = "Clients/" + client;
  std::string h;
  if (!getString(key.c_str(), "sHostName", &h) || h.empty()) return 0;
  hostName = h;
  return 1;
}

int KWPlatformInfo::getClientHostName(const char* clientName, char* buffer, size_t size) const {
  if (!buffer || size == 0) return 0;
  std::string h;
  if (!getClientHostName(clientName, h)) return 0;
  CopyOut(h, buffer, size);
  return 1;
}

std::string KWPlatformInfo::getClientNameFromHostName(const char* hostName) const {
  if (!hostName || !*hostName) return std::string();
  std::string host, client;
  int n1 = 0, n2 = 0;
  DemangleHostName(hostName, host, client, n1, n2);
  if (strcasecmp(host.c_str(), getLocalHostName().c_str()) == 0) return getLocalClientName();
  return client;
}

int KWPlatformInfo::findMainhostHostNameMangled(char* buffer, size_t size) const {
  return getString("Base", "sMainhostHostName", buffer, size);
}

int KWPlatformInfo::findMainhostHostName(char* buffer, size_t size) const {
  if (!buffer || size == 0) return 0;
  std::string mangled;
  if (!getString("Base", "sMainhostHostName", &mangled)) return 0;
  std::string host, client;
  int n1 = 0, n2 = 0;
  if (!DemangleHostName(mangled, host, client, n1, n2)) return 0;
  CopyOut(host, buffer, size);
  return 1;
}

int KWPlatformInfo::isClusterGroupClientActive(const char* clientName) const {
  if (!clientName || !kwsafe::IsSafeName(clientName) || clientName[0] == '.') return 0;
  std::string key = std::string("ClusterGroupClients/") + clientName;
  unsigned long long active = 0;
  if (!getNumber(key.c_str(), "nActive", &active)) return 0;
  return active != 0 ? 1 : 0;
}

// ---------------------------------------------------------------- KwRegKey

KwRegKey::KwRegKey(bool useFocus)
    : m_instance(useFocus ? KWPI_Focus::getFocus() : std::string(kDefaultInstance)) {}

int KwRegKey::open(const char* keyPath, bool readOnly) {
  close();
  std::string inst;
  std::vector<std::string> parts;
  if (!keyPath || !ResolveKey(m_instance, keyPath, inst, parts)) return -1;
  const std::string folder = RelativeFolderOf(inst, parts);
  kwfolder::Folder key;
  if (ReachKeyFolder(folder, false, key).IsError()) {
    if (readOnly) return -1;
    RegistryLock lock(true);
    if (!lock.Held() || ReachKeyFolder(folder, true, key).IsError()) return -1;
  }
  m_key = keyPath;
  m_open = true;
  return 0;
}

void KwRegKey::close() {
  m_open = false;
  m_key.clear();
}

int KwRegKey::getValueNames(std::vector<std::string>& names) const {
  if (!m_open) return -1;
  ValueMap values;
  if (!LoadKey(m_instance, m_key.c_str(), values)) return -1;
  names.clear();
  for (const auto& kv : values) names.push_back(kv.first);
  return 0;
}

int KwRegKey::getValue(const char* name, std::string& value) const {
  if (!m_open) return -1;
  Value v;
  if (!ReadValue(m_instance, m_key.c_str(), name, v)) return -1;
  value = v.text;
  return 0;
}

// ---------------------------------------------------------------- KWClient

int KWClient::getInstallDirectory(std::string& directory, int /*flag*/, void* /*context*/) const {
  KWPlatformInfo info;
  std::string key = "ClientInfo/" + std::to_string(m_clientId);
  std::string dir;
  if ((info.getString(key.c_str(), "dInstallDirectory", &dir) && !dir.empty()) ||
      (info.getString("Base", "dVESPERAHOME", &dir) && !dir.empty())) {
    directory = dir;
    return 1;
  }
  return 0;
}

int KWClient::getInstallDirectory(CTqString& directory, int flag, void* context) const {
  std::string d;
  if (!getInstallDirectory(d, flag, context)) return 0;
  directory = CTqString(d);
  return 1;
}

int KWClient::getReleaseId(unsigned long long* releaseId, void* /*context*/) const {
  if (!releaseId) return 0;
  KWPlatformInfo info;
  std::string key = "ClientInfo/" + std::to_string(m_clientId);
  unsigned long long id = 0;
  if (info.getNumber(key.c_str(), "nReleaseId", &id) || info.getNumber("Base", "nReleaseId", &id)) {
    *releaseId = id;
    return 1;
  }
  return 0;
}

int KWClient::getReleaseId(unsigned long* releaseId, void* context) const {
  unsigned long long id = 0;
  if (!releaseId || !getReleaseId(&id, context)) return 0;
  *releaseId = static_cast<unsigned long>(id);
  return 1;
}

// ---------------------------------------------------------------- host names

int DemangleHostName(const char* mangled, std::string& hostName, std::string& clientName,
                     int& number1, int& number2) {
  hostName.clear();
  clientName.clear();
  number1 = 0;
  number2 = 0;
  if (!mangled || !*mangled) return 0;
  std::vector<std::string> parts;
  std::string cur;
  for (const char* p = mangled;; ++p) {
    if (*p == '*' || *p == '\0') {
      parts.push_back(cur);
      cur.clear();
      if (*p == '\0') break;
    } else {
      cur += *p;
    }
  }
  hostName = parts[0];
  clientName = parts.size() > 1 ? parts[1] : parts[0];
  if (parts.size() > 2) number1 = std::atoi(parts[2].c_str());
  if (parts.size() > 3) number2 = std::atoi(parts[3].c_str());
  return 1;
}

int DemangleHostName(const std::string& mangled, std::string& hostName, std::string& clientName,
                     int& number1, int& number2) {
  return DemangleHostName(mangled.c_str(), hostName, clientName, number1, number2);
}

int DemangleHostName(const char* mangled, CTqString& hostName, CTqString& clientName, int& number1,
                     int& number2) {
  std::string h, c;
  int r = DemangleHostName(mangled, h, c, number1, number2);
  hostName = CTqString(h);
  clientName = CTqString(c);
  return r;
}

std::string MangleHostName(const std::string& hostName, const std::string& clientName) {
  return hostName + "*" + clientName;
}

// ---------------------------------------------------------------- seeding

namespace kwregistry {

std::string KeyFolder(const std::string& instance, const std::string& keyPath) {
  std::string inst;
  std::vector<std::string> parts;
  if (!ResolveKey(instance.empty() ? std::string(kDefaultInstance) : instance, keyPath.c_str(),
                  inst, parts))
    return std::string();
  return FolderOf(inst, parts);
}

bool SeedString(const std::string& keyPath, const std::string& name, const std::string& value,
                const std::string& instance) {
  KWPlatformInfo info(instance.empty() ? std::string(kDefaultInstance) : instance);
  return info.setString(keyPath.c_str(), name.c_str(), value) == 1;
}

bool SeedNumber(const std::string& keyPath, const std::string& name, unsigned long long value,
                const std::string& instance) {
  KWPlatformInfo info(instance.empty() ? std::string(kDefaultInstance) : instance);
  return info.setNumber(keyPath.c_str(), name.c_str(), value) == 1;
}

bool SeedPlatformType(int type, const std::string& instance) {
  return SeedNumber("Base", "nPlatformType", static_cast<unsigned long long>(type), instance);
}

}  // namespace kwregistry
