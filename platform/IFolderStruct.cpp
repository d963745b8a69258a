// Folder-structure readers and the default layouts of a software cache and of
// the download center.
#include "platform/IFolderStruct.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <new>
#include <set>

#include "platform/KwMessages.h"
#include "platform/KwSafePath.h"
#include "platform/XMLEncoder.h"

namespace {

// These two spellings are the family names a layout may use. LoadEntries and Load compare against
// them without regard to case and refuse other names, so a third family needs a change in both
// checks as well as a new constant.
const char kFamilyWindows[] = "Windows";
const char kFamilyUnix[] = "Unix";

// {MEDIAROOT} takes its value from the placeholders and must open each folder and file path. The
// three OS tokens take theirs from the operating-system row found for a call, so a placeholder
// with one of these names has no effect.
const char kTokenMediaRoot[] = "MEDIAROOT";
const char kTokenOSName[] = "OSNAME";
const char kTokenOSFamily[] = "OSFAMILY";
const char kTokenOSFolder[] = "OSFOLDER";

// ---------------------------------------------------------------------------
// The default layouts, as tables. "@" in a path stands for the level's folder
// of the layout (the feature-release folder, the release folder or the
// download center's DVD folder), "%" for the download center's release-wide
// folder of loose updates; both are filled in by the builders below.

enum EntryKind { kFolder, kFile, kList };

// AddRows picks the field to read by kind: names for kList, path for the other two, and the unused
// one is null. Family is read through its first character, so it must be "" and not null when a
// row applies to both families.
struct LayoutRow {
  EntryKind kind;
  // Numbers are distinct per kind, not across kinds, because folders, files and lists end up in
  // separate vectors. Type 10 as a folder is the "Updates" folder of an update pack, while type 10
  // as a file is that pack's install map.
  int type;
  const char* family;  // "" for any
  const char* path;    // folders and files
  const char* names;   // lists: names separated by '|'
};

// The loose-update area of an OS: "Updates", the update packs "CU<n>" and the
// OS's installer files.
#define KW_LOOSE "@/{OSFAMILY}/{OSFOLDER}/LooseUpdates"

// A type may occur twice in one kind when the families differ, as list 7 does: a Windows OS gets
// three names and a Unix OS four. List 2 has a Unix row alone, so asking for it with a Windows OS
// yields an empty result. Where two rows could both fit, the earlier one wins, since FindEntry
// stops at the first match.
const LayoutRow kLevelRows[] = {
    {kFolder, 2, "", "@/{OSFAMILY}", nullptr},
    {kFolder, 5, "", "@/{OSFAMILY}/{OSFOLDER}", nullptr},
    {kFolder, 6, "", KW_LOOSE, nullptr},
    {kFolder, 3, "", KW_LOOSE "/Updates", nullptr},
    {kFolder, 9, "", KW_LOOSE "/CU{CUNUMBER}", nullptr},
    {kFolder, 10, "", KW_LOOSE "/CU{CUNUMBER}/Updates", nullptr},
    {kFile, 3, "", "@/Config/HotfixConfig.xml", nullptr},
    {kFile, 10, "", KW_LOOSE "/CU{CUNUMBER}/Config/CumulativeUpdatePackInstallMap.xml", nullptr},
    {kFile, 11, "", "@/Config/CUConfiguration.xml", nullptr},
    {kFile, 16, "", "@/Config/UpdatesInfo.xml", nullptr},
    {kList, 7, kFamilyWindows, nullptr,
     "WinPackages.xml|BinaryInfo.xml|BinaryInfo.xml.description"},
    {kList, 7, kFamilyUnix, nullptr,
     "pkg.xml|pkg.xml.description|{OSNAME}/BinaryInfo.xml|{OSNAME}/BinaryInfo.xml.description"},
    {kList, 2, kFamilyUnix, nullptr, "{OSNAME}/BinaryInfo.xml|{OSNAME}/BinaryInfo.xml.description"},
};

#undef KW_LOOSE

// Rows of the local cache only.
const LayoutRow kLocalRows[] = {
    {kFile, 6, "", "@/Config/LooseUpdatesConfig.xml", nullptr},
};

// Rows of the download center only.
const LayoutRow kDownloadCenterRows[] = {
    {kFolder, 4, "", "%/{OSFAMILY}/{OSFOLDER}/Updates", nullptr},
    {kFile, 6, "", "%/LooseUpdatesConfig.xml", nullptr},
};

// The name is the lookup key that callers pass, and the folder is what {OSFOLDER} expands to.
// Several names may share one folder: "Windows" and "Win32" both lead to BinaryPayload32.
struct OSRow {
  const char* name;
  const char* family;
  const char* folder;
};

// The update-OS folder names of the platform and where each keeps its files.
const OSRow kOSRows[] = {
    {"Windows", kFamilyWindows, "BinaryPayload32"},
    {"Win32", kFamilyWindows, "BinaryPayload32"},
    {"Windows64", kFamilyWindows, "BinaryPayload"},
    {"WinX64", kFamilyWindows, "BinaryPayload"},
    {"solaris", kFamilyUnix, "solaris"},
    {"hp", kFamilyUnix, "hp"},
    {"aix", kFamilyUnix, "aix"},
    {"linux", kFamilyUnix, "linux"},
    {"freebsd", kFamilyUnix, "freebsd"},
    {"osf", kFamilyUnix, "osf"},
    {"darwin", kFamilyUnix, "darwin"},
    {"irix", kFamilyUnix, "irix"},
    {"aix-ppc", kFamilyUnix, "aix-ppc"},
    {"linux-x86", kFamilyUnix, "linux-x86"},
    {"linux-x8664", kFamilyUnix, "linux-x8664"},
    {"linux-ppc64", kFamilyUnix, "linux-ppc64"},
    {"linux-s390", kFamilyUnix, "linux-s390"},
    {"linux-ia64", kFamilyUnix, "linux-ia64"},
    {"hp-ia64", kFamilyUnix, "hp-ia64"},
    {"hp-risc", kFamilyUnix, "hp-risc"},
    {"sol-sparc", kFamilyUnix, "sol-sparc"},
    {"sol-x8664", kFamilyUnix, "sol-x8664"},
    {"dwn-x86", kFamilyUnix, "dwn-x86"},
    {"fbsd-x86", kFamilyUnix, "fbsd-x86"},
    {"fbsd-x8664", kFamilyUnix, "fbsd-x8664"},
    {"dwn-x8664", kFamilyUnix, "dwn-x8664"},
    {"aix-ppc-32", kFamilyUnix, "aix-ppc-32"},
    {"linux-s390-31", kFamilyUnix, "linux-s390-31"},
    {"sol-sparc-x86", kFamilyUnix, "sol-sparc-x86"},
    {"sol-x86", kFamilyUnix, "sol-x86"},
    {"linux-ppc64-le", kFamilyUnix, "linux-ppc64-le"},
    {"aix52-32", kFamilyUnix, "aix52-32"},
    {"linux-arm64", kFamilyUnix, "linux-arm64"},
};

// Works in one pass, so inserted text is not scanned again, and tokens in braces pass through
// untouched for ParseTemplate to read later. With the level "{MEDIAROOT}/KWMedia/{VERSION}.0.0",
// the row "@/{OSFAMILY}" becomes "{MEDIAROOT}/KWMedia/{VERSION}.0.0/{OSFAMILY}". A row's path
// cannot hold '@' or '%' as ordinary characters.
std::string Substitute(const char* text, const std::string& level, const std::string& loose) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '@')
      out += level;
    else if (*p == '%')
      out += loose;
    else
      out += *p;
  }
  return out;
}

void AddRows(UpdatePatches::CacheHierarchy& layout, const LayoutRow* rows, size_t count,
             const std::string& level, const std::string& loose) {
  for (size_t i = 0; i < count; ++i) {
    const LayoutRow& row = rows[i];
    UpdatePatches::CacheHierarchyEntry entry;
    entry.setType(row.type);
    // The family stays unset for a row that fits both, and LoadEntries reads an unset family as
    // "any".
    if (row.family[0] != '\0') entry.setFamily(row.family);
    if (row.kind == kList) {
      std::vector<std::string> names;
      std::string name;
      // The loop has no end condition because the closing NUL must first store the last name, just
      // as '|' stores the ones before it: "a|b" gives "a" and "b". Names do not go through
      // Substitute, so '@' and '%' have no special meaning in a list.
      for (const char* p = row.names;; ++p) {
        if (*p == '|' || *p == '\0') {
          names.push_back(name);
          name.clear();
          if (*p == '\0') break;
        } else {
          name += *p;
        }
      }
      entry.setNames(names);
      layout.addFileLists(entry);
    } else {
      entry.setPath(Substitute(row.path, level, loose));
      if (row.kind == kFolder)
        layout.addFolders(entry);
      else
        layout.addFiles(entry);
    }
  }
}

// The layout as the XML text of its cache hierarchy.
std::string BuildTemplate(const char* name, const std::string& level, const std::string& loose,
                          bool downloadCenter, bool servicePackFolder) {
  UpdatePatches::CacheHierarchy layout;
  layout.setName(name);
  layout.makeFolders();
  layout.makeFiles();
  layout.makeFileLists();
  layout.makeOSFolders();
  AddRows(layout, kLevelRows, sizeof(kLevelRows) / sizeof(kLevelRows[0]), level, loose);
  if (downloadCenter)
    AddRows(layout, kDownloadCenterRows,
            sizeof(kDownloadCenterRows) / sizeof(kDownloadCenterRows[0]), level, loose);
  else
    AddRows(layout, kLocalRows, sizeof(kLocalRows) / sizeof(kLocalRows[0]), level, loose);
  // Folder type 11 is the level folder itself. It is added only where the level is a service-pack
  // folder, so with the single-level cache a request for folder type 11 finds no entry.
  if (servicePackFolder) {
    UpdatePatches::CacheHierarchyEntry entry;
    entry.setType(11);
    entry.setPath(level);
    layout.addFolders(entry);
  }
  for (const OSRow& os : kOSRows) {
    UpdatePatches::CacheHierarchyOS entry;
    entry.setName(os.name);
    entry.setFamily(os.family);
    entry.setFolder(os.folder);
    layout.addOSFolders(entry);
  }
  std::string text;
  // A failed serialization gives an empty text instead of a partly written one.
  if (XMLEncoder::serialize(layout, text) != 0) text.clear();
  return text;
}

// The two forms differ in the level alone. With feature-release folders, VERSION 11, SPMAJOR 32,
// TRANSACTIONID 2300 and REVISIONID 1000 lead to KWMedia/11.0.0/SP32_2300_R1000 under the media
// root; without them the release folder KWMedia/11.0.0 is the level. No row used here contains
// '%', so the loose-update argument does not enter any path.
std::string LocalCacheTemplate(bool featureReleaseFolders) {
  const std::string release = "{MEDIAROOT}/KWMedia/{VERSION}.0.0";
  if (featureReleaseFolders)
    return BuildTemplate("LocalCache", release + "/SP{SPMAJOR}_{TRANSACTIONID}_R{REVISIONID}", "",
                         false, true);
  return BuildTemplate("LocalCacheSingleLevel", release, "", false, false);
}

// The build folder goes into the base before the level and the loose folder are derived, so both
// move below it. With both flags set the base is
// "{MEDIAROOT}/KWMedia-Staging/{VERSION}.0.0/BUILD{BUILD}". The DVD folder carries the
// service-pack number but no transaction or revision, so revisions of one service pack share it.
std::string DownloadCenterTemplate(bool buildFolder, bool staging) {
  std::string base =
      std::string("{MEDIAROOT}/") + (staging ? "KWMedia-Staging" : "KWMedia") + "/{VERSION}.0.0";
  if (buildFolder) base += "/BUILD{BUILD}";
  return BuildTemplate(staging ? "DownloadCenterStaging" : "DownloadCenter",
                       base + "/SP{SPMAJOR}DVD", base + "/LooseUpdates", true, true);
}

// ---------------------------------------------------------------------------
// Path templates

// One segment of a template: literal text or a token.
struct Segment {
  // For a token, text is the name without its braces; otherwise it is copied as it stands into the
  // expanded path.
  bool token;
  std::string text;
};

// Lower case is refused, so "{mediaroot}" fails when the layout is loaded and does not linger as a
// token without a value.
bool IsTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Splits a template into segments; false (why set) for unbalanced braces, an
// empty or malformed token, or a character that no template may hold.
bool ParseTemplate(const std::string& text, std::vector<Segment>& segments, std::string& why) {
  // "{MEDIAROOT}/KWMedia/{VERSION}.0.0" gives four segments: token MEDIAROOT, literal "/KWMedia/",
  // token VERSION, literal ".0.0". An empty text succeeds with no segments, so callers that need
  // content must test for that. After a failure the vector may hold the segments read so far.
  segments.clear();
  std::string literal;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // The closing brace of a proper token is skipped by the jump at the end of the loop, so a '}'
    // seen here has no partner.
    if (c == '}') {
      why = "a '}' without '{'";
      return false;
    }
    // The cast keeps bytes from 0x80 up, as in UTF-8 names, from turning negative and counting as
    // control characters. Backslashes are refused because '/' is the one separator inside
    // templates; Expand switches to the requested separator at the end.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') {
      why = "a control character or a backslash";
      return false;
    }
    if (c != '{') {
      literal += c;
      continue;
    }
    size_t end = text.find('}', i + 1);
    if (end == std::string::npos) {
      why = "a '{' without '}'";
      return false;
    }
    // A nested brace is caught by the character test below: "{A{B}" yields the name "A{B", and '{'
    // is not a token character.
    std::string name = text.substr(i + 1, end - i - 1);
    if (name.empty()) {
      why = "an empty token";
      return false;
    }
    for (char t : name) {
      if (!IsTokenChar(t)) {
        why = "a token that is not upper-case letters, digits and '_'";
        return false;
      }
    }
    // Pending literal text must be stored before the token to keep the order. Empty literals are
    // not stored, so two adjacent tokens become two adjacent segments.
    if (!literal.empty()) segments.push_back({false, literal});
    literal.clear();
    segments.push_back({true, name});
    i = end;
  }
  if (!literal.empty()) segments.push_back({false, literal});
  return true;
}

// Tokens accepted here make an entry depend on an operating system, and they are left out when
// Load gathers the placeholders to check.
bool IsOSToken(const std::string& name) {
  return name == kTokenOSName || name == kTokenOSFamily || name == kTokenOSFolder;
}

// Folders and files fill path, lists fill names, and the other member stays empty. Family keeps
// the layout's spelling, so it has to be compared with EqualNoCase.
struct TemplateEntry {
  int type = 0;
  std::string family;  // "" for any
  std::vector<Segment> path;
  std::vector<std::vector<Segment>> names;
  // Set as soon as one segment uses an OS token. For a list, a single such name makes the whole
  // entry unavailable without an operating system.
  bool needsOS = false;
};

struct OSFolder {
  std::string name;
  std::string family;
  std::string folder;
};

bool EqualNoCase(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// True when text holds NUL or another control character.
bool HasControl(const std::string& text) {
  // Reading the bytes as unsigned matters: with a signed char, 0xC3 would be -61 and wrongly fall
  // below 0x20.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// True when a root path has a ".." component (either separator).
bool HasParentComponent(const std::string& path) {
  size_t start = 0;
  // The bound includes the end of the text so that a last component is tested too. In "a/.." the
  // second component starts at 2, ends at 4 and matches, while "a..b" is one component of length
  // four and does not.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

// True when every "/"-separated component of text is a non-empty name other
// than "." and "..", without control characters.
bool ComponentsAreSafe(const std::string& text) {
  // An empty part fails, which rules out an empty text, a leading or trailing '/' and "//":
  // "Config/a.xml" passes, "Config/" does not.
  size_t start = 0;
  while (true) {
    size_t end = text.find('/', start);
    std::string part =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == ".." || HasControl(part)) return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// The shape of a template with every token standing for one plain name: the
// text after the root (rooted templates) must be "/" and safe components.
bool ShapeIsSafe(const std::vector<Segment>& segments, bool rooted) {
  // Putting "x" for each token lets a bad template be refused at load time, before values are
  // known: "{MEDIAROOT}/SP{SPMAJOR}_R{REVISIONID}" is tested as "/SPx_Rx". The first segment of a
  // rooted template is skipped, so the caller must already know that it is the media root. The
  // root alone is accepted, but "{MEDIAROOT}KWMedia" is not, for lack of a '/'. Expand repeats the
  // test on the real text.
  std::string text;
  for (size_t i = rooted ? 1 : 0; i < segments.size(); ++i)
    text += segments[i].token ? "x" : segments[i].text;
  if (!rooted) return ComponentsAreSafe(text);
  return text.empty() || (text[0] == '/' && ComponentsAreSafe(text.substr(1)));
}

// ---------------------------------------------------------------------------
// The reader

class CFolderStructReader : public KWInstallCommonUtils::IFolderStruct {
 public:
  // The reader holds no entries until Load has returned 0, and Load is meant to run once, since it
  // appends to the vectors. The placeholders are copied, so later changes to the caller's map do
  // not reach the reader. After loading, a query runs through FindOS, FindEntry and Expand and
  // leaves the loaded data unchanged.
  CFolderStructReader(const EvDebug& log, const std::map<std::string, std::string>& placeholders,
                      char separator)
      : m_log(log), m_placeholders(placeholders), m_separator(separator) {}

  // Copies the description; 0, or a failure code with why set.
  int Load(UpdatePatches::CacheHierarchy& layout, std::string& why);

  // The OS is given by its layout name, such as "WinX64", not by its folder "BinaryPayload". An
  // empty result means that the layout has no fitting entry or that a value was missing or
  // refused; the log tells which.
  std::string GetFolderPath(int directoryType, const std::string& osFolderName,
                            const FullVersion& version, bool flag) override {
    (void)flag;
    return Resolve(m_folders, "GetFolderPath", directoryType, osFolderName, version);
  }
  // Despite its place in a file query, name is looked up as an operating-system name and is not
  // appended to the path. The file's own name comes from the template.
  std::string GetFilePath(int fileType, const std::string& name, const FullVersion& version,
                          bool flag) override {
    (void)flag;
    return Resolve(m_files, "GetFilePath", fileType, name, version);
  }
  std::vector<std::string> GetFileNames(int listKind, const std::string& osFolderName,
                                        const FullVersion& version, bool flag) override;
  // Returns a copy of the map as it was given, including keys that no template uses and that Load
  // therefore does not check.
  std::map<std::string, std::string> GetPlaceholders() override { return m_placeholders; }
  const std::string& Name() const { return m_name; }

 private:
  int LoadEntries(CNObjectList* list, const char* what, bool isList,
                  std::vector<TemplateEntry>& out, std::string& why);
  const OSFolder* FindOS(const std::string& name) const;
  const TemplateEntry* FindEntry(const std::vector<TemplateEntry>& entries, int type,
                                 const OSFolder* os, bool& osMissing) const;
  // The value of a token, false when it has none.
  bool TokenValue(const std::string& token, const OSFolder* os, const FullVersion& version,
                  std::string& value) const;
  // Expands a template; false (why set) when a value is missing or the result
  // is not made of safe components.
  bool Expand(const std::vector<Segment>& segments, const OSFolder* os, const FullVersion& version,
              bool rooted, std::string& out, std::string& why) const;
  std::string Resolve(const std::vector<TemplateEntry>& entries, const char* tag, int type,
                      const std::string& osName, const FullVersion& version);

  mutable EvDebug m_log;
  std::map<std::string, std::string> m_placeholders;
  // Applied as the last step of Expand; the loaded templates keep '/' whatever is chosen here.
  char m_separator;
  std::string m_name;
  std::vector<TemplateEntry> m_folders;
  std::vector<TemplateEntry> m_files;
  std::vector<TemplateEntry> m_lists;
  std::vector<OSFolder> m_oses;
};

int CFolderStructReader::LoadEntries(CNObjectList* list, const char* what, bool isList,
                                     std::vector<TemplateEntry>& out, std::string& why) {
  // A section absent from the description is acceptable and adds nothing. On a failure further
  // down, entries already read stay in out, so the reader must then be discarded, as
  // CreateFolderStructReader does.
  if (list == nullptr) return 0;
  for (size_t i = 0; i < list->size(); ++i) {
    UpdatePatches::CacheHierarchyEntry* item = list->at<UpdatePatches::CacheHierarchyEntry>(i);
    std::string where = std::string(what) + " entry " + std::to_string(i);
    if (item == nullptr) {
      why = where + " is not a hierarchy entry";
      return kFolderStructErrBadLayout;
    }
    TemplateEntry entry;
    // The upper bound is the largest 32-bit signed value, so the cast to int below keeps the
    // number intact.
    if (!item->isSetType() || item->getType() <= 0 || item->getType() > 0x7fffffff) {
      why = where + " has no valid type";
      return kFolderStructErrBadLayout;
    }
    entry.type = static_cast<int>(item->getType());
    if (item->isSetFamily()) entry.family = item->getFamily();
    if (!entry.family.empty() && !EqualNoCase(entry.family, kFamilyWindows) &&
        !EqualNoCase(entry.family, kFamilyUnix)) {
      why = where + " names the unknown family [" + entry.family + "]";
      return kFolderStructErrBadLayout;
    }
    std::string parseWhy;
    if (isList) {
      std::vector<std::string>* names = item->getNames();
      if (names == nullptr || names->empty()) {
        why = where + " lists no name";
        return kFolderStructErrBadLayout;
      }
      for (const std::string& name : *names) {
        std::vector<Segment> segments;
        if (name.empty() || name[0] == '/' || !ParseTemplate(name, segments, parseWhy)) {
          why = where + " has the bad name [" + name + "]: " +
                (name.empty()     ? "empty"
                 : name[0] == '/' ? "not relative"
                                  : parseWhy);
          return kFolderStructErrBadLayout;
        }
        if (!ShapeIsSafe(segments, false)) {
          why = where + " has the name [" + name + "] with an empty, \".\" or \"..\" component";
          return kFolderStructErrBadLayout;
        }
        // List names are relative to a folder that the caller knows, so the media root has no
        // place in them.
        for (const Segment& p : segments) {
          if (p.token && p.text == kTokenMediaRoot) {
            why = where + " has a name that is not relative [" + name + "]";
            return kFolderStructErrBadLayout;
          }
          if (p.token && IsOSToken(p.text)) entry.needsOS = true;
        }
        entry.names.push_back(segments);
      }
    } else {
      // A path that is not set counts as empty; it parses into no segments and is then refused for
      // not starting with {MEDIAROOT}. That test has to come before ShapeIsSafe, which skips the
      // first segment unseen.
      std::string path = item->isSetPath() ? item->getPath() : std::string();
      if (!ParseTemplate(path, entry.path, parseWhy)) {
        why = where + " has the bad path [" + path + "]: " + parseWhy;
        return kFolderStructErrBadLayout;
      }
      // Every path starts at the media root, and only there.
      if (entry.path.empty() || !entry.path[0].token || entry.path[0].text != kTokenMediaRoot) {
        why = where + " does not start with {MEDIAROOT}: [" + path + "]";
        return kFolderStructErrBadLayout;
      }
      for (size_t p = 0; p < entry.path.size(); ++p) {
        const Segment& segment = entry.path[p];
        if (segment.token && segment.text == kTokenMediaRoot && p != 0) {
          why = where + " uses {MEDIAROOT} inside the path: [" + path + "]";
          return kFolderStructErrBadLayout;
        }
        if (segment.token && IsOSToken(segment.text)) entry.needsOS = true;
      }
      if (!ShapeIsSafe(entry.path, true)) {
        why = where +
              " has no separator after {MEDIAROOT} or an empty, \".\" or \"..\" component: [" +
              path + "]";
        return kFolderStructErrBadLayout;
      }
    }
    out.push_back(entry);
  }
  return 0;
}

int CFolderStructReader::Load(UpdatePatches::CacheHierarchy& layout, std::string& why) {
  // The name serves the log messages, so a layout without one is still accepted. The order below
  // matters: templates are read first because the placeholder check at the end covers just the
  // tokens found in them.
  m_name = layout.isSetName() ? layout.getName() : std::string();
  int status = LoadEntries(layout.getFolders(), "folder", false, m_folders, why);
  if (status == 0) status = LoadEntries(layout.getFiles(), "file", false, m_files, why);
  if (status == 0) status = LoadEntries(layout.getFileLists(), "file list", true, m_lists, why);
  if (status != 0) return status;
  // Operating-system rows alone do not make a usable layout, since no query could return anything
  // from them.
  if (m_folders.empty() && m_files.empty() && m_lists.empty()) {
    why = "the description names no folder, file or file list";
    return kFolderStructErrBadLayout;
  }

  CNObjectList* oses = layout.getOSFolders();
  // A layout without operating systems loads, but then FindOS finds nothing and entries that need
  // an OS or name a family give no result.
  for (size_t i = 0; oses != nullptr && i < oses->size(); ++i) {
    UpdatePatches::CacheHierarchyOS* item = oses->at<UpdatePatches::CacheHierarchyOS>(i);
    OSFolder os;
    if (item != nullptr) {
      os.name = item->isSetName() ? item->getName() : std::string();
      os.family = item->isSetFamily() ? item->getFamily() : std::string();
      os.folder = item->isSetFolder() ? item->getFolder() : std::string();
    }
    if (item == nullptr || !kwsafe::IsSafeName(os.name) || !kwsafe::IsSafeName(os.folder) ||
        (!EqualNoCase(os.family, kFamilyWindows) && !EqualNoCase(os.family, kFamilyUnix))) {
      why =
          "operating-system entry " + std::to_string(i) + " is not a safe name, family and folder";
      return kFolderStructErrBadLayout;
    }
    // The spelling is made uniform because {OSFAMILY} expands to it: a row that says "unix" still
    // leads to the folder "Unix", which matters on case-sensitive file systems.
    os.family = EqualNoCase(os.family, kFamilyWindows) ? kFamilyWindows : kFamilyUnix;
    m_oses.push_back(os);
  }

  // Placeholders that the layout uses must be safe where they are given.
  std::set<std::string> used;
  auto collect = [&used](const std::vector<Segment>& segments) {
    for (const Segment& p : segments)
      if (p.token && !IsOSToken(p.text)) used.insert(p.text);
  };
  for (const auto* group : {&m_folders, &m_files, &m_lists}) {
    for (const TemplateEntry& e : *group) {
      collect(e.path);
      for (const auto& n : e.names) collect(n);
    }
  }
  for (const std::string& key : used) {
    auto it = m_placeholders.find(key);
    // A missing or empty value is not an error yet. The version passed to a query may supply it,
    // as for CUNUMBER, and otherwise only queries whose template uses the token fail.
    if (it == m_placeholders.end() || it->second.empty()) continue;
    const std::string& value = it->second;
    // The media root is a whole path such as "/opt/cache", so it may contain separators and cannot
    // be held to the one-component rule for the other placeholders.
    if (key == kTokenMediaRoot) {
      if (HasControl(value) || HasParentComponent(value)) {
        why = "the media root [" + value + "] holds a control character or a \"..\" component";
        return kFolderStructErrUnsafeValue;
      }
    } else if (!kwsafe::IsSafeName(value)) {
      why = "the placeholder " + key + " [" + value + "] is not one safe path component";
      return kFolderStructErrUnsafeValue;
    }
  }
  return 0;
}

const OSFolder* CFolderStructReader::FindOS(const std::string& name) const {
  // Null stands for "no operating system", for an empty name as well as an unknown one. It is not
  // a failure in itself: entries without a family or an OS token still resolve.
  if (name.empty()) return nullptr;
  for (const OSFolder& os : m_oses)
    if (EqualNoCase(os.name, name)) return &os;
  return nullptr;
}

const TemplateEntry* CFolderStructReader::FindEntry(const std::vector<TemplateEntry>& entries,
                                                    int type, const OSFolder* os,
                                                    bool& osMissing) const {
  // osMissing explains a null result: some entry had the right type but could not be used without
  // an OS. It may also be true when a later entry is returned, so it is worth reading only after
  // null. For list 7 and "aix", the Windows row is passed over by family and the Unix row
  // returned.
  osMissing = false;
  for (const TemplateEntry& e : entries) {
    if (e.type != type) continue;
    if (!e.family.empty()) {
      if (os == nullptr) {
        osMissing = true;
        continue;
      }
      if (!EqualNoCase(e.family, os->family)) continue;
    }
    if (e.needsOS && os == nullptr) {
      osMissing = true;
      continue;
    }
    return &e;
  }
  return nullptr;
}

bool CFolderStructReader::TokenValue(const std::string& token, const OSFolder* os,
                                     const FullVersion& version, std::string& value) const {
  // OS tokens are settled before the placeholders are looked at, so the map cannot override the
  // operating-system row.
  if (token == kTokenOSName || token == kTokenOSFamily || token == kTokenOSFolder) {
    if (os == nullptr) return false;
    value = token == kTokenOSName ? os->name : token == kTokenOSFamily ? os->family : os->folder;
    return true;
  }
  // Another feature-release level of the same release.
  if (version != FullVersion()) {
    static const struct {
      const char* name;
      int field;
    } kLevelFields[] = {{"SPMAJOR", VF_SP_MAJOR},
                        {"TRANSACTIONID", VF_TRANSACTION_ID},
                        {"REVISIONID", VF_REVISION},
                        {"CUNUMBER", VF_UP_NUMBER}};
    for (const auto& f : kLevelFields) {
      if (token == f.name) {
        value = version.GetStr(f.field);
        return true;
      }
    }
  }
  auto it = m_placeholders.find(token);
  // An empty placeholder is treated as missing, so a query fails with a reason instead of
  // producing a path with a gap.
  if (it == m_placeholders.end() || it->second.empty()) return false;
  value = it->second;
  return true;
}

bool CFolderStructReader::Expand(const std::vector<Segment>& segments, const OSFolder* os,
                                 const FullVersion& version, bool rooted, std::string& out,
                                 std::string& why) const {
  // The root is kept apart from the rest because its separators belong to the caller and must
  // escape the component test and the separator change. The output argument is written only on
  // success.
  std::string root;
  std::string rest;
  for (size_t i = 0; i < segments.size(); ++i) {
    const Segment& segment = segments[i];
    if (!segment.token) {
      rest += segment.text;
      continue;
    }
    std::string value;
    if (!TokenValue(segment.text, os, version, value)) {
      why = "no value for {" + segment.text + "}";
      return false;
    }
    // "/opt/cache//" is cut to "/opt/cache". A root of just "/" survives the loop and is then
    // cleared, because the rest brings its own leading '/' and "//KWMedia" would result otherwise.
    if (rooted && i == 0) {
      root = value;
      // A root given with trailing separators joins with one.
      while (root.size() > 1 && (root.back() == '/' || root.back() == '\\')) root.pop_back();
      if (root == "/" || root == "\\") root.clear();
      continue;
    }
    // Token values are whole path components' worth of text, never separators.
    if (!kwsafe::IsSafeName(value)) {
      why = "the value [" + value + "] of {" + segment.text + "} is not one safe path component";
      return false;
    }
    rest += value;
  }
  // Every component after the root: not empty, not "." or "..", no control
  // character (backslashes are refused in templates and values already).
  bool safe = rooted ? rest.empty() || (rest[0] == '/' && ComponentsAreSafe(rest.substr(1)))
                     : ComponentsAreSafe(rest);
  if (!safe) {
    why = "the path [" + (rooted ? root : std::string()) + rest +
          "] has an empty, \".\" or \"..\" component";
    return false;
  }
  // This has to follow the component test, which splits at '/'. The root is left as given:
  // "C:\cache" and "/KWMedia/11.0.0" with a backslash separator give "C:\cache\KWMedia\11.0.0".
  if (m_separator != '/') {
    for (char& c : rest)
      if (c == '/') c = m_separator;
  }
  out = rooted ? root + rest : rest;
  return true;
}

std::string CFolderStructReader::Resolve(const std::vector<TemplateEntry>& entries, const char* tag,
                                         int type, const std::string& osName,
                                         const FullVersion& version) {
  // In the default local cache with MEDIAROOT "/opt/cache" and VERSION 11, folder type 10 for
  // "WinX64" at service pack 32, transaction 2300, revision 1000 and update pack 4 gives
  // /opt/cache/KWMedia/11.0.0/SP32_2300_R1000/Windows/BinaryPayload/LooseUpdates/CU4/Updates.
  const OSFolder* os = FindOS(osName);
  bool osMissing = false;
  const TemplateEntry* entry = FindEntry(entries, type, os, osMissing);
  if (entry == nullptr) {
    if (osMissing)
      m_log.DebugLvl(tag, 2, "Layout [%s] has no entry of type [%d] for operating system [%s]",
                     m_name.c_str(), type, osName.c_str());
    else
      m_log.DebugLvl(tag, 2, "Layout [%s] has no entry of type [%d]", m_name.c_str(), type);
    return std::string();
  }
  std::string path;
  std::string why;
  if (!Expand(entry->path, os, version, true, path, why)) {
    m_log.DebugLvl(tag, 2, "Layout [%s] cannot give type [%d] for [%s]: %s", m_name.c_str(), type,
                   osName.c_str(), why.c_str());
    return std::string();
  }
  m_log.DebugLvl(tag, 10, "Type [%d] for [%s] is [%s]", type, osName.c_str(), path.c_str());
  return path;
}

std::vector<std::string> CFolderStructReader::GetFileNames(int listKind,
                                                           const std::string& osFolderName,
                                                           const FullVersion& version, bool flag) {
  (void)flag;
  const char* tag = "GetFileNames";
  std::vector<std::string> names;
  const OSFolder* os = FindOS(osFolderName);
  bool osMissing = false;
  const TemplateEntry* entry = FindEntry(m_lists, listKind, os, osMissing);
  if (entry == nullptr) {
    m_log.DebugLvl(tag, 2, "Layout [%s] has no file list of kind [%d] for operating system [%s]",
                   m_name.c_str(), listKind, osFolderName.c_str());
    return names;
  }
  // The result is all or nothing: one name that cannot be expanded empties the list, so a caller
  // does not mistake part of it for the whole. For list 7 and "aix" the names are pkg.xml,
  // pkg.xml.description, aix/BinaryInfo.xml and aix/BinaryInfo.xml.description, with the reader's
  // separator in place of '/'.
  for (const auto& segments : entry->names) {
    std::string name;
    std::string why;
    if (!Expand(segments, os, version, false, name, why)) {
      m_log.DebugLvl(tag, 2, "Layout [%s] cannot give file list [%d] for [%s]: %s", m_name.c_str(),
                     listKind, osFolderName.c_str(), why.c_str());
      return std::vector<std::string>();
    }
    names.push_back(name);
  }
  return names;
}

}  // namespace

namespace KWInstallCommonUtils {

const char* IFolderStruct::GetDefaultLocalCacheStruct(bool featureReleaseFolders) {
  // Both texts are built on the first call, whichever is asked for, and live until the program
  // ends. The returned pointer therefore stays valid, and the caller must not free it.
  static const std::string withLevels = LocalCacheTemplate(true);
  static const std::string singleLevel = LocalCacheTemplate(false);
  return featureReleaseFolders ? withLevels.c_str() : singleLevel.c_str();
}

const char* IFolderStruct::GetDefaultDownloadCenterStruct(bool buildFolder, bool staging) {
  // The order must match the index below, where the build folder counts 2 and staging 1: a build
  // folder without staging gives 2, the third text.
  static const std::string texts[4] = {
      DownloadCenterTemplate(false, false), DownloadCenterTemplate(false, true),
      DownloadCenterTemplate(true, false), DownloadCenterTemplate(true, true)};
  return texts[(buildFolder ? 2 : 0) + (staging ? 1 : 0)].c_str();
}

}  // namespace KWInstallCommonUtils

std::unique_ptr<KWInstallCommonUtils::IFolderStruct> CreateFolderStructReader(
    EvDebug* debug, UpdatePatches::CacheHierarchy* hierarchy,
    const std::map<std::string, std::string>& placeholders, const FullVersion& version,
    const std::string& separator, int& status) {
  const char* tag = "CreateFolderStructReader";
  // The reader gets its own log object, so a null debug pointer is replaced here once and later
  // code need not test for it.
  EvDebug log = debug != nullptr ? *debug : EvDebug(nullptr);
  if (hierarchy == nullptr) {
    log.Debug(tag, "No folder-structure description given");
    status = kFolderStructErrNoLayout;
    return nullptr;
  }
  // An empty separator means '/'. Other texts than the two separators are refused, even longer
  // ones that begin with one, such as "//".
  char sep = '/';
  if (separator == "\\")
    sep = '\\';
  else if (!separator.empty() && separator != "/") {
    log.Debug(tag, "Separator [%s] is neither \"/\" nor \"\\\"", separator.c_str());
    status = kFolderStructErrBadSeparator;
    return nullptr;
  }
  // The guarded part covers Load as well as the allocation of the reader, since copying the
  // templates also takes memory. Exceptions other than bad_alloc pass on to the caller.
  try {
    std::unique_ptr<CFolderStructReader> made =
        std::make_unique<CFolderStructReader>(log, placeholders, sep);
    std::string why;
    // Load copies what it needs, so the caller keeps the hierarchy and may drop it after this
    // call. Status is 0 exactly when a reader is returned.
    status = made->Load(*hierarchy, why);
    if (status != 0) {
      log.Debug(tag, "Refusing folder-structure description: %s", why.c_str());
      return nullptr;
    }
    // A missing media root does not stop creation; it shows as empty in the log, and later folder
    // and file queries then return an empty path. The version is used for this message alone, as
    // each query brings its own.
    auto root = placeholders.find(kTokenMediaRoot);
    log.DebugLvl(tag, 10, "Reader of layout [%s] at version [%s] with media root [%s]",
                 made->Name().c_str(), version.formatted_str(VFMT_LONG).c_str(),
                 root != placeholders.end() ? root->second.c_str() : "");
    return made;
  } catch (const std::bad_alloc&) {
    log.Debug(tag, "Failed to allocate memory for the folder-structure reader");
    status = kFolderStructErrNoMemory;
    return nullptr;
  }
}

// Meant for a reader whose pointer was released from its unique_ptr; one still held there would be
// deleted twice. Null is allowed, since deleting it does nothing.
void DestroyFolderStructReader(KWInstallCommonUtils::IFolderStruct* reader) {
  delete reader;
}
