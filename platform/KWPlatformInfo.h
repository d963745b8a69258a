// Registry and host information of this machine.
//
// The registry is a tree of keys with typed values, kept in files under the
// host root:
//
//   kwhost::Path("registry")/<instance>/<key>/<sub-key>/.../.values
//
// * <instance> is the installed instance the object is focused on (the
//   process-wide focus of KWPI_Focus unless the object was focused on another
//   one; "Instance001" by default).
// * A key path is split at "/" and "\" and empty parts are dropped, so
//   "UpdateFlags", "Installer/Subsystems/", "Installer\Subsystems\12" and
//   "V11/Windows/Updates/KB1" all name folders below the instance. The empty
//   key path ("" or null) is the instance's own top level (for example
//   "sProductVersion").
// * An absolute path "SOFTWARE\Brannock_Systems\Vespera\<instance>[\<key>]"
//   (the first three parts compared without regard to case) names the key
//   <key> of <instance>; any other absolute path ("SOFTWARE\..." or
//   "HKEY_...") is refused.
// * Every part of a key path must be one safe name (kwsafe::IsSafeName) that
//   does not begin with "."; a path with any other part is refused (the call
//   fails), so no key reaches outside the registry folder.
// * A key's values live in its file ".values", one value per line:
//       s <name>=<text>      a text value
//       n <name>=<number>    a number (decimal, 64 bits: setNumber writes it
//                            unsigned, setRegInt with its sign; getNumber
//                            reads a negative number as its two's complement)
//   In the text "\\" stands for "\", "\n" for a line feed and "\r" for a
//   carriage return. A line of another form (no type letter, a name that
//   begins or ends with a blank) is not read, nor is a number line's text
//   read as a number unless it is a whole decimal number (so a blank after
//   "=" spoils it); kwsettings::CheckAll names such lines. Value names are
//   not empty, at most 255 bytes, and hold
//   no "=", line end or NUL. The type is stored with the value (a name's
//   conventional first letter, s/n/d/b, is not relied on: "d" and "b" values
//   are stored as text or number as they were written). A text read as a
//   number is accepted when it is a whole decimal number; a number read as a
//   text gives its decimal text.
// * Sub-keys are the sub-folders of a key.
//
// Writes are atomic and safe across processes and threads: a writer holds an
// exclusive flock() on kwhost::Path("registry/.lock"), reads the key's file,
// writes the new content to a temporary file in the key's folder and renames
// it over ".values". A read of a key's values takes no lock: the file it opens
// was renamed into place whole, so it sees a value before or after a write,
// never half of one. The listing of sub-keys and the check at a service's
// start take the lock shared.
//
// Values that have a default when they were never written:
// * "Base" / "dVESPERAHOME", "dHOME", "dBASEHOME": the install home,
//   kwhost::Path("install").
// * platform type ("Base" / "nPlatformType"): 4 (a client). Bit value 1 marks
//   the Mainhost, 2 a media agent, 4 a client.
// * "Base" / "sHostName": this machine's host name (gethostname).
// * "Base" / "sClientName": the host name up to its first ".".
// * "Base" / "sPhysicalMachine": the client name.
// * "Base" / "sMainhostHostName" (mangled): on the Mainhost itself, this
//   machine's mangled name; elsewhere no default (the look-up fails).
// Host names of other clients are kept in "Clients/<client name>" / "sHostName";
// cluster-group clients active on this machine in "ClusterGroupClients/<client
// name>" / "nActive" (non-zero = active). Client records of KWClient in
// "ClientInfo/<client id>" ("dInstallDirectory", "nReleaseId").
//
// A mangled host name is "<host name>*<client name>[*<number>*<number>]"
// (see DemangleHostName); a name without "*" is its own host and client name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/CTqString.h"
#include "platform/KwSettingsTable.h"

// The installed instance that this process works for (process-wide, thread-safe).
class KWPI_Focus {
 public:
  // The current focus; "Instance001" until set.
  static std::string getFocus();
  // Sets the focus; a null or empty name resets it to "Instance001". An unsafe
  // instance name (see kwsafe::IsSafeName) is refused: false, focus unchanged.
  static bool setFocus(const char* instance);
  static bool setFocus(const std::string& instance) { return setFocus(instance.c_str()); }
  // A number that changes whenever the focus changes (no lock, no
  // allocation): for caches of values read under the focus.
  static uint64_t generation();
};

class KWPlatformInfo {
 public:
  // Focused on instance, or on the process's focus when instance is null or empty.
  explicit KWPlatformInfo(const char* instance = nullptr);
  explicit KWPlatformInfo(const std::string& instance);

  std::string getFocus() const { return m_instance; }
  bool setFocus(const char* instance);
  bool setFocus(const std::string& instance) { return setFocus(instance.c_str()); }

  // ---- Values. Readers return 1 when the value was read, 0 otherwise (the
  // output is untouched on failure). Writers return 1 on success, 0 on failure.
  int getString(const char* section, const char* name, std::string* value) const;
  int getString(const char* section, const char* name, std::string& value) const {
    return getString(section, name, &value);
  }
  int getString(const char* section, const char* name, CTqString* value) const;
  int getString(const char* section, const char* name, CTqString& value) const {
    return getString(section, name, &value);
  }
  // Into a caller's buffer of size bytes (the text is cut to size - 1 bytes and
  // always terminated).
  int getString(const char* section, const char* name, char* buffer, size_t size) const;
  template <size_t N>
  int getString(const char* section, const char* name, char (&buffer)[N]) const {
    return getString(section, name, static_cast<char*>(buffer), N);
  }

  int getNumber(const char* section, const char* name, unsigned long long* value) const;
  int getNumber(const char* section, const char* name, unsigned long* value) const;
  int getNumber(const char* section, const char* name, long long* value) const;
  int getNumber(const char* section, const char* name, long* value) const;
  // The low 32 bits of the 64-bit value.
  int getNumber(const char* section, const char* name, unsigned int* value) const;
  int getNumber(const char* section, const char* name, int* value) const;
  int getRegInt(const char* section, const char* name, int* value) const {
    return getNumber(section, name, value);
  }

  // A numeric setting of the settings table (platform/KwSettingsTable.h):
  // the value in force. The registry's value is taken as its text reads: a
  // whole decimal number in the range is the value; one above the range
  // (however many digits it has) gives the upper bound; a negative number, a
  // number below the range, or a text that is no whole number gives the
  // default, as a missing value does. A value so replaced is reported once
  // for the host root, the instance and the text read (not on every read):
  // one line at level 0, naming the setting, the value read and the value
  // used, in the log of the calling thread.
  long long getSetting(kwsettings::Setting setting) const;
  // The same value in *value; returns 1 when it comes from the registry (a
  // value in the range, or the upper bound for one above it), 0 when the
  // default is in force (no value, or one that gives way to the default).
  int getSetting(kwsettings::Setting setting, long long* value) const;

  // Writes a text; size counts the terminating zero byte: at most size - 1
  // bytes of text are stored (size 0: the whole text).
  int setString(const char* section, const char* name, const char* text, size_t size = 0);
  int setString(const char* section, const char* name, const std::string& text) {
    return setString(section, name, text.c_str(), text.size() + 1);
  }
  int setRegString(const char* section, const char* name, const char* text) {
    return setString(section, name, text, 0);
  }
  int setRegString(const char* section, const char* name, const std::string& text) {
    return setString(section, name, text);
  }
  int setNumber(const char* section, const char* name, unsigned long long value);
  int setLongLong(const char* section, const char* name, unsigned long long value) {
    return setNumber(section, name, value);
  }
  // Stored with its sign ("-1"): getNumber reads it widened with its sign.
  int setRegInt(const char* section, const char* name, int value);

  // Deletes a value; 1 when it existed and was deleted.
  int deleteField(const char* section, const char* name);
  // Names of the sub-keys of a key, sorted; 1 when the key exists.
  int getSubKeys(const char* keyPath, std::vector<std::string>& names) const;
  // All values of a key as texts (numbers in decimal); 1 when the key exists.
  int getRegValues(const char* keyPath, std::map<std::string, std::string>& values) const;
  // Reads a value under an absolute key path
  // "SOFTWARE\Brannock_Systems\Vespera\<instance>[\<key>]".
  int getRegStringFromAbsPath(const char* absoluteKeyPath, const char* name,
                              std::string* value) const;

  // Ids of the packages installed in this instance: the all-digit sub-keys
  // of "Installer/Subsystems" with a positive value and a non-empty "sPKGINFO".
  int GetListOfInstalledPackages(std::vector<int>& ids) const;

  // ---- Host information.
  // Platform type bits of this machine (1 Mainhost, 2 media agent, 4 client).
  int getKWPlatformType() const;
  // The physical machine's client name.
  std::string getPhysicalMachine() const;
  // Host name of a client (this machine's own for its physical machine or
  // client name); 1 when known. The text is cut to size - 1 bytes.
  int getClientHostName(const char* clientName, char* buffer, size_t size) const;
  int getClientHostName(const std::string& clientName, char* buffer, size_t size) const {
    return getClientHostName(clientName.c_str(), buffer, size);
  }
  int getClientHostName(const char* clientName, std::string& hostName) const;
  // Client name for a host name: this machine's client name for its own host
  // name, the client part of a mangled name otherwise ("" for null or empty).
  std::string getClientNameFromHostName(const char* hostName) const;
  std::string getLocalClientName() const;
  std::string getLocalHostName() const;
  // The Mainhost's mangled host name, and its host part; 1 when known.
  int findMainhostHostNameMangled(char* buffer, size_t size) const;
  int findMainhostHostName(char* buffer, size_t size) const;
  // Non-zero when clientName is a cluster-group client active on this machine.
  int isClusterGroupClientActive(const char* clientName) const;

 private:
  std::string m_instance;
};

// Direct access to one key, by path below the focused instance (or absolute).
// Results follow the platform's key API: 0 success, -1 failure.
class KwRegKey {
 public:
  // useFocus: work on the process's focused instance (false: "Instance001").
  explicit KwRegKey(bool useFocus = true);
  // Opens the key (readOnly false: create it when missing). 0 success.
  int open(const char* keyPath, bool readOnly = true);
  void close();
  // Value names of the open key, sorted. 0 success.
  int getValueNames(std::vector<std::string>& names) const;
  // A value as text. 0 success.
  int getValue(const char* name, std::string& value) const;
  int getValue(const std::string& name, std::string& value) const {
    return getValue(name.c_str(), value);
  }

 private:
  std::string m_instance;
  std::string m_key;
  bool m_open = false;
};

// The platform's record of one client (by client id). Results: 1 success, 0 failure.
class KWClient {
 public:
  explicit KWClient(int clientId = 2) : m_clientId(clientId) {}
  // The install directory ("ClientInfo/<id>" / "dInstallDirectory", else the install home).
  int getInstallDirectory(std::string& directory, int flag = 1, void* context = nullptr) const;
  int getInstallDirectory(CTqString& directory, int flag = 1, void* context = nullptr) const;
  // The release id ("ClientInfo/<id>" / "nReleaseId", else "Base" / "nReleaseId"); *releaseId
  // untouched on failure.
  int getReleaseId(unsigned long long* releaseId, void* context = nullptr) const;
  int getReleaseId(unsigned long* releaseId, void* context = nullptr) const;
  int getClientId() const { return m_clientId; }

 private:
  int m_clientId;
};

// Splits a mangled host name "<host>*<client>[*<n1>*<n2>]" into its host name,
// client name and two numbers (0 when absent). A name without "*" is both the
// host and the client name. Returns 1, or 0 for a null or empty name (outputs
// emptied).
int DemangleHostName(const char* mangled, std::string& hostName, std::string& clientName,
                     int& number1, int& number2);
int DemangleHostName(const std::string& mangled, std::string& hostName, std::string& clientName,
                     int& number1, int& number2);
int DemangleHostName(const char* mangled, CTqString& hostName, CTqString& clientName, int& number1,
                     int& number2);
// The mangled form of a host and client name.
std::string MangleHostName(const std::string& hostName, const std::string& clientName);

class EvDebug;

namespace kwsettings {
// The check at a service's start, into log: every setting of the table that
// the registry holds out of its range is reported (once, as getSetting does,
// so a later read does not report it again; the log writer's own reads of
// its settings made on this thread while the check runs report nothing, so
// those values too are reported to log), and so is every line of a value
// file of the focused instance's registry that the reader does not
// understand (and so does not read): the file and the line; a line whose
// value was reported as a setting (a number with a blank after "=") is said
// once, by the setting's line. Returns how many values and lines were
// reported; unreadLines (when given) receives how many of them were lines.
// A line it understands in a section of the settings table (or in a key that
// differs from one by case) whose name is no value of that section (a typo,
// a value of another section, a name in another case) is said too, naming
// the file, the line, the section and the setting likely meant, if any; it
// is not counted in what is returned, and unknownNames (when given)
// receives how many there were. notNumbers (when given) receives how many of
// the values reported were no whole number (the others lie out of their
// range).
int CheckAll(EvDebug& log, int* unreadLines = nullptr, int* unknownNames = nullptr,
             int* notNumbers = nullptr);
}  // namespace kwsettings

// Registry helpers for tests and tools (the same files the classes above use).
namespace kwregistry {
// The most bytes of one line of a key's value file: a text as long as a
// request may carry (1 MiB), each byte escaped, and its name. A longer line
// is not read (and its key not rewritten), and a value that would make one
// is not written.
constexpr size_t kMaxValueLineBytes = 4u << 20;
// The folder of a key of an instance ("" when the path is refused).
std::string KeyFolder(const std::string& instance, const std::string& keyPath);
// Seeds values (instance "" = "Instance001"). true on success.
bool SeedString(const std::string& keyPath, const std::string& name, const std::string& value,
                const std::string& instance = "");
bool SeedNumber(const std::string& keyPath, const std::string& name, unsigned long long value,
                const std::string& instance = "");
// Marks this machine as the Mainhost (platform type 1|4) or a client (4).
bool SeedPlatformType(int type, const std::string& instance = "");
}  // namespace kwregistry
