// The version types _SPVersion, _UPVersion and FullVersion: parsing and
// printing their text forms (service-pack names, formatted strings), fields
// by number, and the comparisons by compare type.
#include "platform/FullVersion.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace {

// Reads an optionally signed decimal number at text[pos]; advances pos.
// Values beyond int are clamped. False when there are no digits.
bool ReadInt(const std::string& text, size_t& pos, int& value) {
  // Parsing runs on a local position, and value and pos are written only on success, so after a
  // false return the caller can go on from where it stood.
  size_t p = pos;
  bool negative = false;
  if (p < text.size() && (text[p] == '-' || text[p] == '+')) {
    negative = text[p] == '-';
    ++p;
  }
  size_t start = p;
  long long v = 0;
  while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p]))) {
    // Once v has 11 significant digits, further digits are stepped over but not added, so long
    // long cannot overflow while the number is still consumed whole. "99999999999999" stops at
    // 99999999999 and is then clamped to INT_MAX.
    if (v < 10000000000LL) v = v * 10 + (text[p] - '0');
    ++p;
  }
  if (p == start) return false;
  if (negative) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  value = static_cast<int>(v);
  pos = p;
  return true;
}

// The whole text is one decimal number.
bool WholeInt(const std::string& text, int& value) {
  size_t pos = 0;
  int v = 0;
  // A sign is accepted, but blanks, an empty text or anything after the digits fail, and value
  // then keeps what it had.
  if (!ReadInt(text, pos, v) || pos != text.size()) return false;
  value = v;
  return true;
}

// Empty parts are kept, so the result has one part more than there are separators: "11..32" gives
// three, the middle one empty, and an empty text gives one empty part. Callers check the number of
// parts and leave it to WholeInt to refuse an empty one.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t p = text.find(sep, start);
    parts.push_back(text.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return parts;
}

// Text of a minor: "" for 0, the letter for 'a'..'z', else "." and the number.
std::string MinorText(int minor) {
  if (minor == 0) return std::string();
  // A minor holds either a small number or a letter's character code in the same int, so 3 prints
  // as ".3" and 97 as "a". A numeric minor of 97 to 122 therefore also prints as a letter.
  if (minor >= 'a' && minor <= 'z') return std::string(1, static_cast<char>(minor));
  return "." + std::to_string(minor);
}

// Narrows a minor to the char that _SPVersion stores; a value outside 0..127 becomes 0, which
// means no minor.
char MinorChar(int minor) {
  return (minor >= 0 && minor <= 127) ? static_cast<char>(minor) : 0;
}

int MinorInt(char minor) {
  // Going through unsigned char keeps the result from being negative where plain char is signed,
  // so comparisons order minors the same way everywhere.
  return static_cast<int>(static_cast<unsigned char>(minor));
}

// Parsed service-pack name.
struct SPName {
  // While this is false the other values are only defaults; callers test it before they use number
  // or minor.
  bool hasNumber = false;
  int number = 0;
  int minor = 0;
  bool hasFolderPart = false;  // "_<transaction>_R<revision>" followed
  int transactionId = 0;
  int revision = 0;
  // Callers that need the whole text to be a name compare this with the text's size; trailing text
  // is not an error in itself.
  size_t end = 0;  // where parsing stopped
};

// "SP" (any case, optional) + number + optional minor ("a" or ".3") +
// optional "_<transaction>_R<revision>".
SPName ParseSPName(const std::string& text) {
  // Each optional part is tried on a position of its own and p moves only when the part fits, so a
  // malformed part stays unread and end points at it. "SP32a_123_R4" gives number 32, minor 97,
  // transaction 123, revision 4 and end 12; "SP11.200" gives number 11, no minor and end 4.
  SPName r;
  size_t p = 0;
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
  if (p + 1 < text.size() && (text[p] == 'S' || text[p] == 's') &&
      (text[p + 1] == 'P' || text[p + 1] == 'p'))
    p += 2;
  int number = 0;
  if (!ReadInt(text, p, number)) {
    r.end = p;
    return r;
  }
  r.hasNumber = true;
  r.number = number;
  if (p < text.size() && std::isalpha(static_cast<unsigned char>(text[p]))) {
    // A single letter minor, unless it begins the "_R" part (it cannot: "_" first).
    r.minor = std::tolower(static_cast<unsigned char>(text[p]));
    ++p;
  } else if (p + 1 < text.size() && text[p] == '.' &&
             std::isdigit(static_cast<unsigned char>(text[p + 1]))) {
    size_t q = p + 1;
    int minor = 0;
    // The upper limit is what fits the char of _SPVersion, so a minor read here survives MinorChar
    // unchanged.
    if (ReadInt(text, q, minor) && minor >= 0 && minor <= 127) {
      r.minor = minor;
      p = q;
    }
  }
  if (p < text.size() && text[p] == '_') {
    // Both numbers must be there: "_123" without "_R<revision>" leaves the folder part unset and
    // end at the first underscore.
    size_t q = p + 1;
    int t = 0, rev = 0;
    if (ReadInt(text, q, t) && q + 1 < text.size() && text[q] == '_' &&
        (text[q + 1] == 'R' || text[q + 1] == 'r')) {
      size_t s = q + 2;
      if (ReadInt(text, s, rev)) {
        r.hasFolderPart = true;
        r.transactionId = t;
        r.revision = rev;
        p = s;
      }
    }
  }
  r.end = p;
  return r;
}

// "<number><minor>" as in the third part of formats 4 and 8 ("32", "12a").
bool ParseNumberWithLetter(const std::string& text, int& number, int& minor) {
  size_t p = 0;
  int n = 0;
  if (!ReadInt(text, p, n)) return false;
  int m = 0;
  if (p < text.size()) {
    // At most one letter may follow the number, and it must end the text: "12a" gives 12 and 97,
    // while "12ab" and "12.3" fail.
    if (p + 1 != text.size() || !std::isalpha(static_cast<unsigned char>(text[p]))) return false;
    m = std::tolower(static_cast<unsigned char>(text[p]));
  }
  number = n;
  minor = m;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// _SPVersion

_SPVersion::_SPVersion()
    : releaseNumber(0), buildNumber(0), servicePack(0), spMinor(0), transactionId(0), revision(0) {}

// Leaves both names empty; only the numbers are known here.
_SPVersion::_SPVersion(int sp, int minor, int transaction, int rev)
    : releaseNumber(0),
      buildNumber(0),
      servicePack(sp),
      spMinor(MinorChar(minor)),
      transactionId(transaction),
      revision(rev) {}

// A null name counts as an empty one, which parses to no number and so leaves the service pack at
// 0.
_SPVersion::_SPVersion(const char* name, const char* cumulativeUpdateName, int build,
                       int transaction, int rev)
    : _SPVersion(std::string(name ? name : ""), cumulativeUpdateName, build, transaction, rev) {}

_SPVersion::_SPVersion(const std::string& name, const char* cumulativeUpdateName, int build,
                       int transaction, int rev)
    : releaseNumber(0),
      buildNumber(build),
      servicePack(0),
      spMinor(0),
      spName(name),
      cuName(cumulativeUpdateName ? cumulativeUpdateName : ""),
      transactionId(transaction),
      revision(rev) {
  SPName parsed = ParseSPName(name);
  if (parsed.hasNumber) {
    servicePack = parsed.number;
    spMinor = MinorChar(parsed.minor);
  }
  // Values passed by the caller win over those in the name, with 0 meaning not given:
  // "SP11_200_R5" with transaction 0 and revision 7 ends up as transaction 200, revision 7.
  if (parsed.hasFolderPart) {
    if (transactionId == 0) transactionId = parsed.transactionId;
    if (revision == 0) revision = parsed.revision;
  }
}

std::string _SPVersion::ToStr(bool full) const {
  std::string s = std::to_string(servicePack) + MinorText(MinorInt(spMinor));
  return full ? "SP" + s : s;
}

// The minor is not part of the folder name, so SP11 and SP11a with the same transaction and
// revision give the same one.
std::string _SPVersion::getSPFolderNameStr() const {
  return "SP" + std::to_string(servicePack) + "_" + std::to_string(transactionId) + "_R" +
         std::to_string(revision);
}

// The text is kept even when no number can be read from it, and the numbers then stay as they
// were. A folder part in the name does not change the transaction or revision.
void _SPVersion::SetSPName(const std::string& name) {
  spName = name;
  SPName parsed = ParseSPName(name);
  if (parsed.hasNumber) {
    servicePack = parsed.number;
    spMinor = MinorChar(parsed.minor);
  }
}

// The first differing field decides, most significant first. Release, build and the names take no
// part. Minors compare by their stored code, so 11a (97) sorts after 11.3 (3).
int _SPVersion::CompareTo(const _SPVersion& o) const {
  const int a[] = {servicePack, MinorInt(spMinor), transactionId, revision};
  const int b[] = {o.servicePack, MinorInt(o.spMinor), o.transactionId, o.revision};
  for (size_t i = 0; i < sizeof(a) / sizeof(a[0]); ++i) {
    if (a[i] < b[i]) return -1;
    if (a[i] > b[i]) return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// _UPVersion

_UPVersion::_UPVersion() : packNumber(0), transactionId(0) {}

_UPVersion::_UPVersion(int number, int transaction, const std::string& name)
    : packNumber(number), transactionId(transaction), friendlyName(name) {}

// ---------------------------------------------------------------------------
// FullVersion

FullVersion::FullVersion() {
  // The other constructors delegate to this one, so any field they do not set is 0.
  for (int& f : m_fields) f = 0;
}

FullVersion::FullVersion(const _SPVersion& sp) : FullVersion() {
  m_fields[VF_RELEASE] = sp.releaseNumber;
  m_fields[VF_BUILD] = sp.buildNumber;
  m_fields[VF_SP_MAJOR] = sp.servicePack;
  // The field array holds minors as int, in the same encoding of number or letter code that
  // ParseSPName returns.
  m_fields[VF_SP_MINOR] = MinorInt(sp.spMinor);
  m_fields[VF_TRANSACTION_ID] = sp.transactionId;
  m_fields[VF_REVISION] = sp.revision;
  m_spName = sp.spName;
  m_cuName = sp.cuName;
}

FullVersion::FullVersion(const _SPVersion& sp, const _UPVersion& up) : FullVersion(sp) {
  m_fields[VF_UP_NUMBER] = up.packNumber;
  m_fields[VF_UP_TRANSACTION_ID] = up.transactionId;
  m_upName = up.friendlyName;
}

int FullVersion::Get(int field) const {
  // An unknown field reads as 0, which the caller cannot tell from a field that holds 0.
  if (field < 0 || field >= VF_FIELD_COUNT) return 0;
  return m_fields[field];
}

// An unknown field is ignored without notice. Only the number changes; the stored names stay as
// they are.
void FullVersion::Set(int field, int value) {
  if (field < 0 || field >= VF_FIELD_COUNT) return;
  m_fields[field] = value;
}

std::string FullVersion::GetStr(int field) const {
  return std::to_string(Get(field));
}

_SPVersion FullVersion::GetSPVersion() const {
  // The minor passes through MinorChar in this constructor, so a field set outside 0..127 comes
  // back as 0.
  _SPVersion sp(m_fields[VF_SP_MAJOR], m_fields[VF_SP_MINOR], m_fields[VF_TRANSACTION_ID],
                m_fields[VF_REVISION]);
  sp.releaseNumber = m_fields[VF_RELEASE];
  sp.buildNumber = m_fields[VF_BUILD];
  sp.spName = m_spName;
  sp.cuName = m_cuName;
  return sp;
}

_UPVersion FullVersion::GetUPVersion() const {
  return _UPVersion(m_fields[VF_UP_NUMBER], m_fields[VF_UP_TRANSACTION_ID], m_upName);
}

// Compares field by field in the order of the chosen table and stops at the first difference, so
// the order of the entries is the order of significance. Two versions that differ only in
// VF_UP_NUMBER are equal under CT_MEDIA but not under the full comparison.
int FullVersion::Compare(const FullVersion& other, int compareType) const {
  static const int kFeatureRelease[] = {VF_RELEASE, VF_SP_MAJOR, VF_SP_MINOR};
  static const int kMedia[] = {VF_RELEASE,  VF_BUILD,          VF_SP_MAJOR,
                               VF_SP_MINOR, VF_TRANSACTION_ID, VF_REVISION};
  static const int kFull[] = {VF_RELEASE,        VF_BUILD,    VF_SP_MAJOR,  VF_SP_MINOR,
                              VF_TRANSACTION_ID, VF_REVISION, VF_UP_NUMBER, VF_UP_TRANSACTION_ID};
  // The full table is the default, so an unknown compare type compares all the listed fields.
  const int* order = kFull;
  size_t count = sizeof(kFull) / sizeof(kFull[0]);
  if (compareType == CT_FEATURE_RELEASE) {
    order = kFeatureRelease;
    count = sizeof(kFeatureRelease) / sizeof(kFeatureRelease[0]);
  } else if (compareType == CT_MEDIA) {
    order = kMedia;
    count = sizeof(kMedia) / sizeof(kMedia[0]);
  }
  for (size_t i = 0; i < count; ++i) {
    int a = m_fields[order[i]];
    int b = other.m_fields[order[i]];
    if (a < b) return -1;
    if (a > b) return 1;
  }
  return 0;
}

int FullVersion::Compare(const FullVersion& a, const FullVersion& b, int compareType) {
  return a.Compare(b, compareType);
}

std::string FullVersion::formatted_str(int format) const {
  auto f = [this](int field) { return std::to_string(m_fields[field]); };
  // With service pack 32 this is "32a" for minor 97, "32.3" for minor 3 and "32" for none; the
  // numeric form adds a dot that the dotted formats have to allow for when read back.
  const std::string spm = f(VF_SP_MAJOR) + MinorText(m_fields[VF_SP_MINOR]);
  switch (format) {
    case VFMT_SP_NAME:
      return "SP" + spm;
    case VFMT_MEDIA:
      return f(VF_RELEASE) + "." + f(VF_BUILD) + " SP" + spm + "_" + f(VF_TRANSACTION_ID) + "_R" +
             f(VF_REVISION);
    case VFMT_FR_FOLDER:
      return "SP" + f(VF_SP_MAJOR) + "_" + f(VF_TRANSACTION_ID) + "_R" + f(VF_REVISION);
    case VFMT_LONG:
      return f(VF_RELEASE) + "." + f(VF_BUILD) + " SP" + spm + " Transaction " +
             f(VF_TRANSACTION_ID) + " Revision " + f(VF_REVISION) + " CU " + f(VF_UP_NUMBER) +
             " CUTransaction " + f(VF_UP_TRANSACTION_ID);
    case VFMT_UP_TRANSACTION:
      return f(VF_UP_NUMBER) + "." + f(VF_UP_TRANSACTION_ID);
    case VFMT_SP_TRANSACTION:
      return f(VF_RELEASE) + "." + f(VF_BUILD) + "." + spm + "." + f(VF_TRANSACTION_ID);
    case VFMT_TOKEN:
    // An unknown format prints as the token: release 11, build 80, service pack 32a, transaction
    // 5, revision 2 and update number 7 give "11.80.32a.5.2.7". The update's transaction is not in
    // it.
    default:
      return f(VF_RELEASE) + "." + f(VF_BUILD) + "." + spm + "." + f(VF_TRANSACTION_ID) + "." +
             f(VF_REVISION) + "." + f(VF_UP_NUMBER);
  }
}

// Every case parses into locals and checks them before it writes a field, so a false return leaves
// the version unchanged. Formats that are only printed, such as VFMT_MEDIA and VFMT_LONG, end in
// the default case and return false.
bool FullVersion::set_formatted_str(int format, const std::string& text) {
  switch (format) {
    case VFMT_SP_NAME: {
      SPName p = ParseSPName(text);
      // The text must be used up and carry no folder part. The "SP" itself stays optional, so
      // "32a" is accepted too.
      if (!p.hasNumber || p.end != text.size() || p.hasFolderPart) return false;
      m_fields[VF_SP_MAJOR] = p.number;
      m_fields[VF_SP_MINOR] = p.minor;
      m_spName = text;
      return true;
    }
    case VFMT_FR_FOLDER: {
      SPName p = ParseSPName(text);
      if (!p.hasNumber || !p.hasFolderPart || p.end != text.size()) return false;
      m_fields[VF_SP_MAJOR] = p.number;
      m_fields[VF_SP_MINOR] = p.minor;
      m_fields[VF_TRANSACTION_ID] = p.transactionId;
      m_fields[VF_REVISION] = p.revision;
      // The name keeps only what stands before the transaction: "SP11_200_R5" is stored as "SP11".
      // The underscore is certain to be there because hasFolderPart was checked.
      m_spName = text.substr(0, text.find('_'));
      return true;
    }
    case VFMT_UP_TRANSACTION: {
      int n = 0, t = 0;
      // A bare number sets the update number alone and leaves its transaction as it was; "7.1234"
      // sets both.
      if (WholeInt(text, n)) {
        m_fields[VF_UP_NUMBER] = n;
        return true;
      }
      std::vector<std::string> parts = Split(text, '.');
      if (parts.size() != 2 || !WholeInt(parts[0], n) || !WholeInt(parts[1], t)) return false;
      m_fields[VF_UP_NUMBER] = n;
      m_fields[VF_UP_TRANSACTION_ID] = t;
      return true;
    }
    case VFMT_SP_TRANSACTION:
    case VFMT_TOKEN: {
      int t = 0;
      // For this format a bare number is the transaction alone, and the other fields keep their
      // values.
      if (format == VFMT_SP_TRANSACTION && WholeInt(text, t)) {
        m_fields[VF_TRANSACTION_ID] = t;
        return true;
      }
      // rel . build . sp[letter] [. minor] . rest...
      std::vector<std::string> parts = Split(text, '.');
      const size_t rest = format == VFMT_SP_TRANSACTION ? 1 : 3;  // fields after the service pack
      // A numeric minor takes a part of its own, so the count tells whether one is there. A token
      // has 6 parts without it and 7 with it: "11.80.32.5.2.7" has no minor, "11.80.32.3.5.2.7"
      // has minor 3.
      if (parts.size() != 3 + rest && parts.size() != 4 + rest) return false;
      int rel = 0, build = 0, sp = 0, minor = 0;
      if (!WholeInt(parts[0], rel) || !WholeInt(parts[1], build) ||
          !ParseNumberWithLetter(parts[2], sp, minor))
        return false;
      size_t next = 3;
      if (parts.size() == 4 + rest) {
        // A letter and a numeric minor exclude each other, so "32a" followed by a minor part is
        // refused. The letter must be tested first, because WholeInt overwrites minor.
        if (minor != 0 || !WholeInt(parts[3], minor) || minor < 0 || minor > 127) return false;
        next = 4;
      }
      int values[3] = {0, 0, 0};
      for (size_t i = 0; i < rest; ++i)
        if (!WholeInt(parts[next + i], values[i])) return false;
      // Fields are written only from here on, when every part has been read.
      m_fields[VF_RELEASE] = rel;
      m_fields[VF_BUILD] = build;
      m_fields[VF_SP_MAJOR] = sp;
      m_fields[VF_SP_MINOR] = minor;
      m_fields[VF_TRANSACTION_ID] = values[0];
      // The shorter format carries no revision or update number, so those fields keep their
      // earlier values instead of being cleared.
      if (format == VFMT_TOKEN) {
        m_fields[VF_REVISION] = values[1];
        m_fields[VF_UP_NUMBER] = values[2];
      }
      return true;
    }
    default:
      return false;
  }
}
