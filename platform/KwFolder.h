// The library's one way to reach a folder below a root and to work in it.
//
// A root is a folder an operator configures (the host root, the software
// cache root, the install home) or one a request names once a gate accepted
// it. Its owner holds it as a Folder and reaches below it from that handle
// (a path that arrives from outside is reached at the one edge,
// kwhost::ReachFromOutside, from the configured root it lies below). The root is taken as named,
// and a link to it is followed; the anchor of a reach (the root's handle, its name and, once asked
// for, where the handle stands) is the one place that tells whether a path or a link's text lies
// below the root: by its text, from the root's name or from where the root stands, by whole
// components. Below a root every folder is reached with Reach (or Folder::Child) and one link
// policy:
//
//   * a link that stays inside the root is followed, one component at a
//     time from held handles (the kernel opens a path with no link): an
//     absolute one whose text begins with the root's path (as named, or
//     resolved) or leads below where it stands, from the root's handle; at
//     most 40 links and 4096 components walked (each ".." counted too, and
//     each folder a climb reaches again);
//   * a link that leads out of the root is refused: the step fails with an
//     error whose text is RefusalLine, naming where the link leads
//     (IsRefusal tells it apart);
//   * more than 40 links, or a loop of links, fails the step with an error
//     whose text is LoopLine (IsLinkLoop); more than 4096 components walked
//     (links that descend and climb back, however few) fails it with one
//     whose text is WorkBoundLine, which names that bound and the count
//     (IsPastWorkBound, and IsLinkLoop as well);
//   * a link that is itself what a removal removes is removed as the link.
//
// What is then done in a reached folder is done relative to its handle
// (Folder's verbs), so that a folder swapped for a link after it was reached
// never leads a change outside. How a walk treats a link it meets inside a
// tree (kwtree::Walk passes over it) is the walk's own affair.
//
// A reach and every verb that does or opens something returns a CTqError
// (platform/CTqError.h): success, or a failure whose SystemError() is the
// errno and whose text names the path. A question whose no is an answer
// returns a bool (Has, Allows, IsBelow...), a sweep how many went
// (RemoveStale), what only lets go nothing (Close, Abandon). The layer writes
// no log line: the caller writes its line from the error (for a refusal or a
// loop of links, the error's text is the line).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/CTqError.h"
#include "platform/KwFd.h"
#include "platform/KwPrivateRemoval.h"

namespace kwtree {
struct FolderOfWalk;  // makes the folders a walk hands its visitors (KwTreeWalk.cpp)
}  // namespace kwtree

namespace kwfolder {

// The layer's flag sets (Flags, VerbFlags, TreeFlags of KwTreeCopy.h): each
// a type of its own, so that a flag of one set given where another is taken
// does not compile. A set is made with |, narrowed with &, and HasFlag tells
// whether any flag of bits is in it.
template <typename Set>
struct IsFlagSet : std::false_type {};

template <typename Set, typename = std::enable_if_t<IsFlagSet<Set>::value>>
constexpr Set operator|(Set a, Set b) {
  return static_cast<Set>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
template <typename Set, typename = std::enable_if_t<IsFlagSet<Set>::value>>
constexpr Set operator&(Set a, Set b) {
  return static_cast<Set>(static_cast<unsigned>(a) & static_cast<unsigned>(b));
}
template <typename Set, typename = std::enable_if_t<IsFlagSet<Set>::value>>
constexpr Set& operator|=(Set& a, Set b) {
  return a = a | b;
}
template <typename Set, typename = std::enable_if_t<IsFlagSet<Set>::value>>
constexpr bool HasFlag(Set set, Set bits) {
  return (set & bits) != Set{};
}

// How Reach and Folder::Child treat the path they are given.
enum class Flags : unsigned {
  kNone = 0,
  // Missing folders are made (mode 0755) on the way; one another made
  // meanwhile is taken.
  kMake = 1u << 0,
  // Reach the folder that holds the path's last component and give back the
  // component's name; the component itself is not looked at.
  kParent = 1u << 1,
  // A path that is not the root nor below it (or any path, for the root ""),
  // and with kParent the holder of the root's own name, is opened as it is
  // named (links followed; made along its path with kMake) and becomes a
  // root of its own. Without it such a path is refused (IsRefusal).
  kOutsideAsNamed = 1u << 2,
  // Child: no link is followed on the way; a link where a folder is
  // expected is not one (ENOTDIR).
  kNoLinks = 1u << 3,
};
template <>
struct IsFlagSet<Flags> : std::true_type {};
inline constexpr Flags kNone = Flags::kNone;
inline constexpr Flags kMake = Flags::kMake;
inline constexpr Flags kParent = Flags::kParent;
inline constexpr Flags kOutsideAsNamed = Flags::kOutsideAsNamed;
inline constexpr Flags kNoLinks = Flags::kNoLinks;

// The errno of a failure this layer (or CTqError::FromErrno) made; 0 for
// success and for other codes.
int Errno(const CTqError& error);

// True when error is the refusal of a path or a link that leads out of its
// root (its text is the line to write; its errno EXDEV). A failure with
// EXDEV of another cause (a rename across file systems) is not one.
bool IsRefusal(const CTqError& error);

// True when error is a reach past 40 links or 4096 components, or a loop
// of links (its text is the line to write, LoopLine or WorkBoundLine; its
// errno ELOOP).
bool IsLinkLoop(const CTqError& error);

// True when error is a reach refused for its work, not for its links: more
// than 4096 components walked (its text is WorkBoundLine; its errno ELOOP;
// IsLinkLoop is true of it as well).
bool IsPastWorkBound(const CTqError& error);

// The one line that refuses a link leading out of its root, target being
// where the link leads (resolved): "Refusing link [<link>] to [<target>]: it
// leads out of [<root>]; in place of the link, bind-mount [<target>] inside
// [<root>] (another disk), or take as the root a folder that holds both
// (the same disk)".
std::string RefusalLine(const std::string& link, const std::string& target,
                        const std::string& root);
// The refusal of that link: an error whose text is RefusalLine (IsRefusal).
CTqError RefuseLink(const std::string& link, const std::string& target, const std::string& root);

// The line of a reach that met more than 40 links, or a loop of links, at
// link: "Refusing link [<link>] below [<root>]: more than [40] links on the
// way, or a loop of links".
std::string LoopLine(const std::string& link, const std::string& root);

// The line of a reach refused for its work after links links (however few):
// walked components (each name opened, each ".." taken, each folder a climb
// reaches again from the root) passed 4096, at link (the last link followed,
// else the component): "Refusing link [<link>] below [<root>]: the reach
// walks [<walked>] components, more than the [4096] one reach may walk,
// after [<links>] links" ("Refusing [<path>] ..." without the links when
// none was followed).
std::string WorkBoundLine(const std::string& link, const std::string& root, long walked, int links);

// True when path is root or lies below it by whole components, by their
// texts after "." and ".." are resolved lexically, root taken as named or
// resolved (its links followed). No other file-system access. The one
// "is this below the root" test of the library.
bool IsBelow(const std::string& root, const std::string& path);

// Where path stands, as realpath(3) gives it (links followed, "." and ".."
// resolved), true when it exists. Asked of the kernel with one open of the
// path and a look at where its descriptor stands, where realpath reads each
// component's link in turn (realpath itself when /proc cannot answer). Where
// a root or an edge's path stands, for IsBelow and the edges; below a root a
// folder is reached, never named by where it stands.
bool WherePathStands(const std::string& path, std::string& real);

// The one edge of the layer where a path that arrives from outside the roots
// is looked at by its text alone, never worked in: a program's search path,
// a setting's value that is only tested, a path a caller names to be said in
// a line (the tests of platform/KwFileTests.h). Opens what stands at path to
// be asked about through the descriptor (O_PATH: never read, written or run
// through it), a final link followed with follow, else the entry itself (a
// link as the link); links on the way are the path's own. What is reached
// below a root is reached from the root (Reach), never through this.
CTqError OpenToLookFromOutside(const std::string& path, bool follow, kwio::KwFd& out);

// The components of path, empty and "." ones left out ("..": kept).
std::vector<std::string> Split(std::string_view path);

// True when the components parts begin with prefix's (whole components);
// rest then receives the components that follow. The one "below by whole
// components" step of the layer and of the gates' confinement.
bool StripPrefix(const std::vector<std::string>& parts, const std::vector<std::string>& prefix,
                 std::vector<std::string>& rest);

// Whether this process may access the open file fd as access(2)'s mode asks
// (its real ids), as access(2) of a path would find: W_OK as a read-write
// open of it would (its permission bits, a read-only file system), X_OK as
// a start of it would.
bool MayAccessOpenFile(int fd, int mode);

struct Anchor;  // the root a folder was reached from (KwFolder.cpp)

// What Folder::List gives for each entry: its name and its kind as the
// folder's listing gives it (DT_UNKNOWN when it does not).
struct Listed {
  std::string name;
  unsigned char kind;
};

// Flags of the verbs.
enum class VerbFlags : unsigned {
  kVerbNone = 0,
  // WriteAtomic, CopyIn: the file and the folder are synced before the
  // rename is said done.
  kSync = 1u << 4,
  // Rename: fail with EEXIST rather than replace what stands at the target.
  kNoReplace = 1u << 5,
  // Remove: only a file or a link goes; a folder stays (EISDIR).
  kFileOnly = 1u << 6,
  // Remove: only an empty folder goes (ENOTEMPTY otherwise); a file stays
  // (ENOTDIR).
  kEmptyFolderOnly = 1u << 7,
  // Remove: the first failure inside a folder's tree ends the removal, and
  // the folders moved aside go back where they stood (without it the rest
  // still goes and the first failure is returned).
  kStopAtFirst = 1u << 8,
  // Remove: a missing entry is a failure (ENOENT), not success.
  kMustExist = 1u << 10,
  // Remove: a folder is emptied and stays.
  kKeepFolder = 1u << 11,
  // AtomicFile::Open: the file has a name in the folder while it is written
  // (its prefix's), never none, so that a writer killed meanwhile leaves a
  // file that a sweep of that prefix finds.
  kNamedTemp = 1u << 12,
};
template <>
struct IsFlagSet<VerbFlags> : std::true_type {};
inline constexpr VerbFlags kVerbNone = VerbFlags::kVerbNone;
inline constexpr VerbFlags kSync = VerbFlags::kSync;
inline constexpr VerbFlags kNoReplace = VerbFlags::kNoReplace;
inline constexpr VerbFlags kFileOnly = VerbFlags::kFileOnly;
inline constexpr VerbFlags kEmptyFolderOnly = VerbFlags::kEmptyFolderOnly;
inline constexpr VerbFlags kStopAtFirst = VerbFlags::kStopAtFirst;
inline constexpr VerbFlags kMustExist = VerbFlags::kMustExist;
inline constexpr VerbFlags kKeepFolder = VerbFlags::kKeepFolder;
inline constexpr VerbFlags kNamedTemp = VerbFlags::kNamedTemp;

// Prefix of the temporary files of AtomicFile (WriteAtomic, CopyIn) unless
// the caller gives its own.
constexpr const char* kAtomicTempPrefix = ".kwtmp.";

// A folder reached by this layer: its handle, the path it was named by (for
// lines and errors) and the root it lies below. Moving hands it over; the
// handle is closed with the last owner.
class Folder {
 public:
  Folder();
  ~Folder();
  Folder(Folder&&) noexcept;
  Folder& operator=(Folder&&) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // A folder the caller holds by descriptor only (a handle given by another
  // layer or process; a walk hands its visitors their folders itself), taken
  // as a root of its own and not closed by this object. path names it in errors; an absolute path
  // is the root's name as well (a link's text that begins with it stays inside), any other text
  // leaves the root to be told by where its handle stands.
  static Folder View(int fd, const std::string& path);

  bool IsOpen() const { return m_fd >= 0; }
  explicit operator bool() const { return IsOpen(); }
  int Fd() const { return m_fd; }
  // The path the folder was named by.
  const std::string& Path() const { return m_path; }
  // The path of its entry name.
  std::string PathOf(const std::string& name) const;
  // The folder's handle, closed here (the object holds none afterwards).
  void Close();

  // Reaches relative (one or more components, no "..") below this folder as
  // Reach does (kMake, kParent, kNoLinks; name receives the last component
  // with kParent). The root stays this folder's root.
  CTqError Child(const std::string& relative, Flags flags, Folder& out,
                 std::string* name = nullptr) const;
  // Whether the link at relative (below this folder) leads below the root,
  // followed as a reach follows it through the links it meets, a name that
  // is missing or not a folder taken as a folder's (what lies past it is
  // told by its text):
  // success, or the refusal (IsRefusal), the loop (IsLinkLoop), ENOENT or
  // EINVAL when no link stands there, or the failure to read a link.
  CTqError CheckLink(const std::string& relative) const;

  // The status of the entry name itself (a link as the link).
  CTqError Look(const std::string& name, struct stat& st) const;
  // True when something stands at name (a dangling link included).
  bool Has(const std::string& name) const;
  // True when this process may search the folder (look its entries up).
  bool Searchable() const;
  // True when this process (its effective ids) may access the entry name
  // ("." for the folder itself) as access(2)'s mode asks; errno tells why
  // not.
  bool Allows(const std::string& name, int mode) const;
  // The names of the folder but "." and "..", in the order it lists them
  // (appended). A listing that fails part-way gives the names read before
  // the failure, and its error.
  CTqError List(std::vector<std::string>& names) const;
  CTqError List(std::vector<Listed>& entries) const;

  // Opens the file name with open(2)'s flags (close-on-exec added). To read
  // (no O_WRONLY, O_RDWR, O_CREAT, O_TRUNC), a link that stays inside the
  // root is followed; to write or make, a link at name is refused (ELOOP),
  // never written through. name may hold several components (no "..").
  CTqError OpenFile(const std::string& name, int flags, kwio::KwFd& out, mode_t mode = 0644) const;
  // Reads the whole file name (as OpenFile reads); longer than limit bytes:
  // EFBIG.
  CTqError ReadFile(const std::string& name, std::string& data, size_t limit) const;

  // Makes the folder name (mode); a folder already there is success, a link
  // or anything else there is EEXIST.
  CTqError MakeChild(const std::string& name, mode_t mode = 0755) const;
  // Removes the entry name: a file or a link itself, a folder with all it
  // holds (moved into a private folder of the service below the root before
  // it is emptied, never worked in once it has left the tree; no link
  // followed; a mount below it neither entered nor removed, but left and
  // said: kwremove::MountLeftLine). A missing entry is success. VerbFlags:
  // kFileOnly, kEmptyFolderOnly, kStopAtFirst, kMustExist, kKeepFolder.
  CTqError Remove(const std::string& name, VerbFlags flags = kVerbNone) const;
  // The same, telling note of what the removal of a folder meets on its way
  // (for the caller's lines).
  CTqError Remove(const std::string& name, VerbFlags flags, const kwremove::Note& note) const;
  // Renames the entry from to the entry to of target (which may be this
  // folder), replacing what stands there unless kNoReplace. EXDEV here is a
  // rename across file systems, not a refusal.
  CTqError Rename(const std::string& from, const Folder& target, const std::string& to,
                  VerbFlags flags = kVerbNone) const;
  // Links the file from of this folder as the entry to of target (link(2));
  // EEXIST when something stands there.
  CTqError HardLink(const std::string& from, const Folder& target, const std::string& to) const;
  // Writes data to the entry name as an AtomicFile, so that the name holds
  // the old content or the new one, never a part, and a link standing at the
  // name is replaced, never written through. VerbFlags: kSync, kNoReplace.
  CTqError WriteAtomic(const std::string& name, const std::string& data, mode_t mode = 0644,
                       VerbFlags flags = kVerbNone) const;
  // Copies what the open file source holds (from its start) into the entry
  // name as an AtomicFile, with mode (or, for mode -1, the source's
  // permission bits). VerbFlags: kSync, kNoReplace (EEXIST when name exists).
  CTqError CopyIn(int source, const std::string& name, int mode = -1,
                  VerbFlags flags = kVerbNone) const;
  // Copies the link name of from (its text, never what it points to) into
  // the entry to of this folder, replacing what stands there.
  CTqError CopyLinkIn(const Folder& from, const std::string& name, const std::string& to) const;
  // Makes the link name whose text is text (a link the caller's own value
  // sets, followed later as any link of its root is); EEXIST when anything
  // stands at name, which is never replaced.
  CTqError MakeLink(const std::string& name, const std::string& text) const;
  // The text of the link name.
  CTqError ReadLink(const std::string& name, std::string& text) const;
  // Sets the permission bits of the entry name (not through a link).
  CTqError SetMode(const std::string& name, mode_t mode) const;
  // Removes the regular files of the folder whose names begin with prefix
  // and that have not changed for ageSeconds (the temporary files of writers
  // that died); never a link or a folder. How many went.
  size_t RemoveStale(const std::string& prefix, int ageSeconds) const;
  // A new file "<prefix>XXXXXX" (mode 0600, opened read-write, exclusive).
  CTqError TempFile(const std::string& prefix, kwio::KwFd& fd, std::string& name) const;
  // A new folder "<prefix>XXXXXX" (mode), reached as out.
  CTqError TempFolder(const std::string& prefix, Folder& out, std::string& name,
                      mode_t mode = 0700) const;
  // Makes the folder name (mode) only where nothing stands: EEXIST when
  // anything does, a folder included, so that a caller tells a folder it
  // made from one made meanwhile by another.
  CTqError MakeNewChild(const std::string& name, mode_t mode = 0755) const;
  // Opens the entry name (one component) itself, as a walk found it: never
  // through a link (ELOOP for a link, ENOTDIR with O_DIRECTORY), with open(2)'s flags to read or to
  // open a folder (O_NOFOLLOW and close-on-exec added; O_NONBLOCK keeps a
  // pipe from holding the caller). With seen, the status the entry was
  // looked at with, what is opened must be that very entry (same device and
  // inode), else ESTALE: an entry swapped for another between the look and
  // the open is not taken for it.
  CTqError OpenEntry(const std::string& name, int flags, kwio::KwFd& out,
                     const struct stat* seen = nullptr) const;
  // The same for the folder entry name, reached as out below this folder's
  // root (a walk's folder handed to a walk of its own).
  CTqError OpenEntry(const std::string& name, const struct stat* seen, Folder& out) const;

 private:
  friend struct FolderAccess;
  friend CTqError Reach(const Folder& root, const std::string& path, Flags flags, Folder& out,
                        std::string* name);
  friend struct ::kwtree::FolderOfWalk;
  // View on the caller's handle itself, which stays open while the object
  // and the folders reached from it are used (a walk from a handle alone):
  // a folder reached from it takes a handle of its own of the root.
  static Folder Borrowed(int fd, const std::string& path);
  int m_fd = -1;
  bool m_owned = false;
  std::string m_path;
  std::vector<std::string> m_below;  // its components below the root, as named
  std::shared_ptr<const Anchor> m_anchor;
};

// Reaches the folder path from root, by the policy above. root is absolute
// and taken as named (a missing root is made along its path with kMake);
// "" names no root (only with kOutsideAsNamed: the path is taken as named).
// path is absolute (root or below it, as named or as resolved) or relative
// (taken from root); a ".." component is refused (EINVAL). Flags: kMake,
// kParent (name receives the last component), kOutsideAsNamed. Errors: a
// refusal (IsRefusal: EXDEV, its text the line to write), ENOTDIR when a
// file stands where a folder is expected, ENOENT, more than 40 links or
// 4096 components walked (IsLinkLoop: ELOOP, its text the line, LoopLine or
// WorkBoundLine), EINVAL; the text names the
// component that failed.
CTqError Reach(const std::string& root, const std::string& path, Flags flags, Folder& out,
               std::string* name = nullptr);

// Reaches the folder path from root, a folder its owner holds (reached
// before, the root of what lies below it), by the policy above: the anchor
// is root's own, so no root is opened again and no other owner's root is
// met. path is absolute (root itself or below it, as named or as resolved)
// or relative (taken from root); a ".." component is refused (EINVAL). A
// path not below root is refused (IsRefusal), or with kOutsideAsNamed taken
// as named (a root of its own). Flags and errors as Reach above; a root not
// open: EBADF.
CTqError Reach(const Folder& root, const std::string& path, Flags flags, Folder& out,
               std::string* name = nullptr);

// A file written as it is made and put in place with its name: until Commit
// the name holds what it held (or nothing), never a part of the new file.
// The file is made beside the name without a name where the file system can
// make one (O_TMPFILE), else under a new name "<prefix>XXXXXX" in the same
// folder (mode 0600 while it is written). Commit links it in as the name, or
// renames it over what stands there: a file or a link at the name is
// replaced as an entry, never written through. A file never put in place is
// removed (Abandon, or the object's end), and so is one whose Commit failed.
class AtomicFile {
 public:
  // The step of Commit that failed.
  enum Step { kNoStep, kSetMode, kFinish, kPlace };

  AtomicFile() = default;
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Opens a new file to become the entry name of folder (name may hold
  // several components, whose holder is reached as Child reaches it). The
  // object holds a handle of its own of the folder that holds the name, so
  // that the caller's folder may be closed while the file is open. mode:
  // the permission bits it is put in place with. flags: kNamedTemp. prefix:
  // of its temporary name (a name of one component, at most 200 bytes). A
  // file this object held before is abandoned first.
  CTqError Open(const Folder& folder, const std::string& name, mode_t mode = 0644,
                VerbFlags flags = kVerbNone, const std::string& prefix = kAtomicTempPrefix);
  bool IsOpen() const { return static_cast<bool>(m_fd); }
  // The file to write, until Commit or Abandon.
  int Fd() const { return m_fd.get(); }
  // The path the file is put in place as (for lines and errors).
  const std::string& Path() const { return m_path; }
  // The file's temporary name in the folder while it has one ("" when it has
  // none).
  const std::string& TempName() const { return m_tempName; }
  // Puts the file in place as its name: its mode set, with kSync the file
  // synced before and the folder after; what stands at the name is replaced
  // unless kNoReplace (EEXIST then). On a failure the file is removed, the
  // name holds what it held, and failed (when given) receives the step.
  CTqError Commit(VerbFlags flags = kVerbNone, Step* failed = nullptr);
  // Removes the file, never put in place.
  void Abandon();

 private:
  CTqError Fail(Step step, int err, Step* failed);
  int LinkUnnamed(const std::string& as) const;
  int LinkUnderTemporaryName();

  Folder m_held;       // the folder that holds the name: a handle of this object's own
  std::string m_name;  // in that folder
  std::string m_path;
  std::string m_folderPath;
  std::string m_prefix;
  std::string m_tempName;
  kwio::KwFd m_fd;
  mode_t m_mode = 0644;
};

// A private temporary folder below a folder, removed with all it holds when
// the object goes (through its parent's handle, never by path).
class ScopedTempFolder {
 public:
  ScopedTempFolder() = default;
  ~ScopedTempFolder();
  ScopedTempFolder(const ScopedTempFolder&) = delete;
  ScopedTempFolder& operator=(const ScopedTempFolder&) = delete;

  // Makes "<prefix>XXXXXX" (mode 0700) in parent, whose handle it keeps.
  CTqError Make(const Folder& parent, const std::string& prefix);
  const Folder& Get() const { return m_folder; }
  const std::string& Name() const { return m_name; }
  // Removes it now; the error of its removal.
  CTqError Remove();

 private:
  Folder m_parent;
  Folder m_folder;
  std::string m_name;
};

}  // namespace kwfolder

namespace kwfoldertest {

// Test hook: without the kernel's resolution (false), every reach goes one
// component at a time from held handles, as on a kernel without openat2.
void UseKernelResolution(bool use);

// Test hook: while set, every openat2 answers EAGAIN (as when folders are
// renamed on its way), up to 100000 answers, which are counted.
void ForceKernelAgain(bool force);
// The EAGAIN answers forced since the hook was last set.
long KernelAgainAnswers();

// Test hook: without files without a name (false), every AtomicFile is made
// under a temporary name, as on a file system without O_TMPFILE.
void UseUnnamedFiles(bool use);

}  // namespace kwfoldertest
