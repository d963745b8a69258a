// Version types of the platform: the service-pack (feature-release) version
// _SPVersion, the update-pack (cumulative update) version _UPVersion and the
// whole software level FullVersion that combines both.
//
// This is the one place that fixes what the version fields, text formats and
// compare types mean.
//
// Service-pack names: "SP" (any case, optional) + number + optional minor,
// where the minor is one letter ("SP12a") or "." and a number ("SP12.3"); a
// feature-release folder name adds "_<transaction>_R<revision>"
// ("SP32_2300_R1000"). The short text of a service pack (ToStr(false)) is the
// part after "SP": "32", "12a".
#pragma once

#include <string>

// Fields of a FullVersion (FullVersion::Get/Set/GetStr).
enum VersionFields {
  VF_RELEASE = 0,         // release number (or release id, as the caller fills it)
  VF_BUILD = 1,           // build number
  VF_SP_MAJOR = 2,        // service-pack (feature-release) number; < 1: none
  VF_SP_MINOR = 3,        // the service pack's second value (minor; a letter is stored as its code)
  VF_RESERVED_4 = 4,      // kept and copied, not otherwise used
  VF_TRANSACTION_ID = 5,  // transaction id of the feature release
  VF_REVISION = 6,        // revision of the feature release
  VF_RESERVED_7 = 7,      // kept and copied, not otherwise used
  VF_UP_NUMBER = 8,       // update-pack (cumulative update, maintenance release) number; 0: none
  VF_UP_TRANSACTION_ID = 9,  // transaction id of the update pack
  VF_FIELD_COUNT = 10
};

// Compare types of FullVersion::Compare. Every type compares the listed
// fields in order as signed numbers; the first difference decides.
enum CompareType {
  CT_FEATURE_RELEASE = 0,  // release (0), service pack (2), minor (3)
  CT_MEDIA = 1,            // release (0), build (1), service pack (2), minor (3),
                           // transaction id (5), revision (6): the install media level
  CT_FULL = 3              // CT_MEDIA, then update-pack number (8) and its transaction id (9)
};

// Text formats of FullVersion::formatted_str / set_formatted_str. {n} is
// field n in decimal, {m} the minor ("" for 0, the letter for 'a'..'z', else
// "." and the number).
enum VersionFormat {
  VFMT_SP_NAME =
      1,           // "SP{2}{m}"                         e.g. SP32 (parsed like a service-pack name)
  VFMT_MEDIA = 3,  // "{0}.{1} SP{2}{m}_{5}_R{6}"         e.g. 11.80 SP32_2300_R1000 (display only)
  VFMT_TOKEN = 4,  // "{0}.{1}.{2}{m}.{5}.{6}.{8}"        e.g. 11.80.32.2300.1000.4 (stable; one
                   // safe path component)
  VFMT_FR_FOLDER =
      5,  // "SP{2}_{5}_R{6}"                    e.g. SP32_2300_R1000 (feature-release folder name)
  VFMT_LONG =
      6,  // "{0}.{1} SP{2}{m} Transaction {5} Revision {6} CU {8} CUTransaction {9}" (display only)
  VFMT_UP_TRANSACTION = 7,  // "{8}.{9}"                           e.g. 4.2400 (registry
                            // UpdateBinTransactions/UP_Transaction)
  VFMT_SP_TRANSACTION = 8   // "{0}.{1}.{2}{m}.{5}"                e.g. 11.80.32.2300 (registry
                            // UpdateBinTransactions/SPTranID)
};

class _UPVersion;
class FullVersion;

// A service-pack (feature-release) version.
class _SPVersion {
 public:
  // Service pack 0: no feature release.
  _SPVersion();
  // From numbers: service pack, minor, transaction id, revision (release and
  // build 0). _SPVersion(-1) is "below every service pack".
  explicit _SPVersion(int servicePack, int minor = 0, int transactionId = 0, int revision = 0);
  // From a service-pack name ("SP32", "sp12a", "32", "SP32_2300_R1000"), a
  // cumulative-update name (kept as text), the build number, the transaction
  // id and the revision. A transaction id or revision given as 0 is taken from
  // a folder-style name when it carries one. A name without a leading number
  // gives service pack 0. A null name counts as "".
  _SPVersion(const char* name, const char* cumulativeUpdateName, int build, int transactionId,
             int revision);
  _SPVersion(const std::string& name, const char* cumulativeUpdateName, int build,
             int transactionId, int revision);

  // The service-pack text: false gives the short text that follows "SP" in a
  // folder name ("32", "12a", "0" for the default, "-1"); true gives the name
  // with its "SP" ("SP32", "SP12a").
  std::string ToStr(bool full) const;
  // Feature-release folder name "SP{servicePack}_{transactionId}_R{revision}".
  std::string getSPFolderNameStr() const;

  // Sets the name; when it holds a number, the service-pack number and minor
  // follow it.
  void SetSPName(const std::string& name);
  const std::string& GetSPName() const { return spName; }

  // Order: service pack, minor, transaction id, revision (release and build
  // describe the media that carries the service pack and take no part).
  int CompareTo(const _SPVersion& other) const;
  bool operator<(const _SPVersion& o) const { return CompareTo(o) < 0; }
  bool operator>(const _SPVersion& o) const { return CompareTo(o) > 0; }
  bool operator<=(const _SPVersion& o) const { return CompareTo(o) <= 0; }
  bool operator>=(const _SPVersion& o) const { return CompareTo(o) >= 0; }
  bool operator==(const _SPVersion& o) const { return CompareTo(o) == 0; }
  bool operator!=(const _SPVersion& o) const { return CompareTo(o) != 0; }

  // Members (public, as the platform's record).
  int releaseNumber;   // the release's major number (11); 0 when unknown
  int buildNumber;     // build number (80); 0 when unknown
  int servicePack;     // service-pack number
  char spMinor;        // the one-character member after it: 0 none, 'a'..'z', or a small number
  std::string spName;  // service-pack name as set ("SP32"); may be empty
  std::string cuName;  // cumulative-update name (from a version file)
  int transactionId;
  int revision;
};

// An update-pack (cumulative update) version.
class _UPVersion {
 public:
  _UPVersion();
  _UPVersion(int packNumber, int transactionId, const std::string& friendlyName);

  int packNumber;  // 0: no update pack
  int transactionId;
  std::string friendlyName;
};

// A whole software level: fields 0 to 9 (VersionFields) and the texts of the
// service pack and update pack it was built from.
class FullVersion {
 public:
  // All fields 0: the same as FullVersion(_SPVersion(0)).
  FullVersion();
  // From a service-pack version: fields 0, 1, 2, 3, 5, 6 and the names.
  FullVersion(const _SPVersion& sp);  // NOLINT: converting by design
  // From a service-pack and an update-pack version (fields 8 and 9 too).
  FullVersion(const _SPVersion& sp, const _UPVersion& up);

  // Field access; a field outside 0..9 reads 0 and is not written.
  int Get(int field) const;
  void Set(int field, int value);
  std::string GetStr(int field) const;

  _SPVersion GetSPVersion() const;
  _UPVersion GetUPVersion() const;

  // Negative, 0 or positive (-1, 0, 1) as this version orders before, with or
  // after other under the compare type (CompareType). An unknown type
  // compares like CT_FULL.
  int Compare(const FullVersion& other, int compareType) const;
  static int Compare(const FullVersion& a, const FullVersion& b, int compareType);

  // The text of the version in a format (VersionFormat); an unknown format
  // gives format 4.
  std::string formatted_str(int format) const;
  // Reads the fields of a format from text. Formats 1, 4, 5, 7 and 8 are read
  // (the fields the format names are set, the others kept); format 8 also
  // takes a bare number as the transaction id, format 7 a bare number as the
  // update-pack number. False, with the version unchanged, for a text that
  // does not fit or a display-only format (3, 6).
  bool set_formatted_str(int format, const std::string& text);

  // Equal under CT_FULL.
  bool operator==(const FullVersion& o) const { return Compare(o, CT_FULL) == 0; }
  bool operator!=(const FullVersion& o) const { return Compare(o, CT_FULL) != 0; }

 private:
  int m_fields[VF_FIELD_COUNT];
  std::string m_spName;
  std::string m_cuName;
  std::string m_upName;
};
