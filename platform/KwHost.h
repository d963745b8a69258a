// Where the state of this host lives.
//
// Every piece of host state (registry, install home, logs, software cache,
// lock folders, job-control files) lives below one host root folder, named by
// the environment variable KW_HOST_ROOT, so that several hosts can run side by
// side on one machine. Without the variable the root is "$HOME/.kwhost".
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/CTqError.h"
#include "platform/KwFolder.h"

namespace kwhost {

// Absolute path of the host root, without a trailing "/". Read from the
// environment on every call, so a test may switch hosts with setenv().
std::string Root();

// The text of Root() as two pieces, without building it: the first length
// characters of base, then suffix ("" or "/.kwhost"). For callers that must
// not allocate; the pieces stay valid until the environment changes.
struct RootText {
  const char* base;
  size_t length;
  const char* suffix;
};
RootText RootPieces();

// Root() + "/" + relative (relative must not begin with "/").
std::string Path(const std::string& relative);

// The software-cache root of this host: the folder the registry value
// "SoftwareCache" / "dSoftwareCacheRoot" names, or Path("SoftwareCache")
// when the value is absent or empty; without a trailing "/".
std::string SoftwareCacheRoot();

// The roots an operator configures, as they are named: the host root, the
// software-cache root and the install home (registry "Base" / "dVESPERAHOME",
// "dHOME" and "dBASEHOME", those set). Each is taken as named, a link to it followed.
std::vector<std::string> ConfiguredRoots();

// The configured root (ConfiguredRoots) that the absolute path lies below
// (kwfolder::IsBelow: by the root's name or by where it stands), the deepest
// of them (of roots as deep, one that holds it by its name first), lexically
// normal; "" when it lies below none (or is not absolute). Asked by
// ReachFromOutside alone.
std::string RootOf(const std::string& path);

// path made absolute from the working folder, "." and ".." resolved
// lexically; "" when path is empty or the working folder cannot be told.
std::string AbsolutePath(const std::string& path);

// The one edge where a path that arrives from outside the library's owners
// (a request's field, a setting's value, a path a caller of a path-taking
// entry gives) meets the roots: the folder path (absolute, or relative to
// the working folder) reached from the configured root it lies below, a
// path below none taken as named (a root of its own), as kwfolder::Reach
// reaches it (flags kMake, kParent with name). What is reached holds its
// root: an owner keeps it and reaches below it with kwfolder::Reach(held,
// ...) or Folder::Child, never from the path again.
CTqError ReachFromOutside(const std::string& path, kwfolder::Flags flags, kwfolder::Folder& out,
                          std::string* name = nullptr);

// Takes hold of root, a path that arrives from outside (a setting's value,
// a request's field, a caller's string), where it arrives: reached once at
// the edge (ReachFromOutside; kMake makes it along its path) and held as a
// root of its own, that very folder: what is reached below it stays below
// it (a link inside it followed, one that leads out of it refused, even
// where the configured root above it would hold the target), and it is
// never looked up by its name again.
CTqError HoldRootFromOutside(const std::string& root, kwfolder::Flags flags,
                             kwfolder::Folder& held);

// A path from outside turned, once, into the root that holds it and where it
// lies below that root (TurnFromOutside).
struct Turned {
  // The root, held (as HoldRootFromOutside holds it); not open when the root
  // does not exist, the path then taken by its text alone.
  kwfolder::Folder root;
  // Where the path lies below the root: "." and ".." resolved by text, the
  // links met inside the root followed; "" for the root itself. An owner
  // reaches it from root (kwfolder::Reach(root, relative, ...)), never by a
  // path again.
  std::string relative;
  // Where the path stands, for lines: where the root stands, then relative.
  std::string resolved;
};

// A root a setting names (the software cache's), taken hold of once by its
// owner where it reads the setting (HoldNamedRoot), and lent to the gates
// that turn a request's path below it (TurnBelowRoot): the setting is read,
// and the root looked up by its name, once for all of them.
struct RootHold {
  // The root as the setting names it.
  std::string named;
  // The root, held where it arrived (as HoldRootFromOutside holds it); not
  // open when the root does not exist (a path below it is then taken by its
  // text alone), cannot be held, or is not named by an absolute path.
  kwfolder::Folder folder;
  // Why the root could not be held, other than being missing (a link loop,
  // a refusal, an access failure); the turnings below it fail with it.
  CTqError holding;
};

// Takes hold of root, a setting's value from outside, once (out as
// RootHold says): held where it arrives when it is named by an absolute path
// free of NUL bytes; a root that does not exist is kept by its name. Every
// failure is kept in out for the turnings below it to answer with. Success
// when the root is held; else why not (ENOENT for a missing root, EINVAL for
// one not named by an absolute path free of NUL bytes).
CTqError HoldNamedRoot(const std::string& root, RootHold& out);

// The gates' turning of a path from outside below a root its owner holds
// (HoldNamedRoot), by TurnFromOutside's rule and in its words, the root
// never looked up by its name again: out.root holds the root a second time
// (the owner's hold stays its own; not open when the root was missing).
bool TurnBelowRoot(const RootHold& root, const std::string& path, Turned& out,
                   std::string* why = nullptr);

// The gates' one turning of a path from outside: root (absolute, a path
// from outside) held where it arrives (HoldRootFromOutside), and path
// (absolute, below root by whole components as root is named or as it
// stands; or relative, taken from root) reached from the held root as far
// as it exists, so that a link leading out of the root is refused there and
// the rest, missing, is taken by its text. True with out filled when path
// lies below root; else false and why (when given) receives the reason:
// "root [<root>] is not an absolute path", "path holds a NUL byte",
// "path [<path>] is not under [<root>]", "path [<path>] leaves [<root>]"
// (a ".." above the root), "link [<link>] points out of [<root>]", "too many
// symbolic links in [<path>]", or the text of the failure that stopped it.
bool TurnFromOutside(const std::string& root, const std::string& path, Turned& out,
                     std::string* why = nullptr);

// The turning of a path from outside (a peer's file name) below a folder an
// owner already holds, as TurnFromOutside turns it below the root it holds:
// relative (relative; "" names the folder itself) reached from held, seen as
// a root of its own, as far as it exists, a link inside it followed, one
// leading out of it refused, the missing rest taken by its text. out.root
// holds the folder a second time (the caller's hold stays its own). False,
// and why (when given) receives the reason, for a folder not held ("folder
// [<folder>] is not held"), "path holds a NUL byte", "path [<relative>] is
// not relative to [<folder>]", "path [<relative>] leaves [<folder>]" (a ".."
// above it), "link [<link>] points out of [<folder>]", "too many symbolic
// links in [<relative>]", or the text of the failure that stopped it;
// <folder> is the name held was reached by.
bool TurnBelow(const kwfolder::Folder& held, const std::string& relative, Turned& out,
               std::string* why = nullptr);

// The turning of an absolute path from outside (a request's folder) below a
// folder an owner already holds, as TurnFromOutside turns it below the root
// it holds, by the same body: path must lie below held by whole components,
// as the folder was named (held.Path()) or as it stands now, and is placed
// below held, seen as a root of its own, as far as it exists, a link inside
// it followed, one leading out of it refused, the missing rest taken by its
// text; the folder is never looked up by its name again. out.root holds the
// folder a second time (the caller's hold stays its own). False, and why
// (when given) receives the reason, for a folder not held ("folder
// [<folder>] is not held"), "path holds a NUL byte", "path [<path>] is not
// an absolute path", "path [<path>] is not under [<folder>]", "path [<path>]
// leaves [<folder>]" (a ".." above it), "link [<link>] points out of
// [<folder>]", "too many symbolic links in [<path>]", or the text of the
// failure that stopped it; <folder> is the name held was reached by.
bool TurnAbsoluteBelow(const kwfolder::Folder& held, const std::string& path, Turned& out,
                       std::string* why = nullptr);

// The one edge for the host root's setting: reaches relative below the host
// root Root() names at this very call (the setting is read each time; the
// folder a HostRootHold holds while it names that one), as kwfolder::Reach reaches it from that
// root: the root taken as named (a link to it followed; made along its path with kMake), a link
// inside it followed, one leading out refused (IsRefusal, its text the line);
// flags kMake, kParent (name receives the last component). relative is
// relative: "" names the host root itself, a leading "/" or a ".."
// component is refused (EINVAL). It reads no registry and writes no line, so
// that the registry, the log and the locks, which live below the host root,
// reach their folders through it. What is reached holds the host root: an
// owner that keeps it reaches below it from there.
CTqError ReachBelowHostRoot(const std::string& relative, kwfolder::Flags flags,
                            kwfolder::Folder& out, std::string* name = nullptr);

// A process that owns its host root (the host's service, its set-up) takes
// hold of it once and works below that very folder for as long as this
// object lives: while Root() names the folder held by the name it was
// reached by, ReachBelowHostRoot reaches from the folder held, not from the
// name, so that the registry, the logs, the locks and the job files of the
// process land in the host root it holds whatever later stands at its name.
// A host root named otherwise meanwhile (another KW_HOST_ROOT) is reached by
// its name as before. Made once, before the threads that reach below the
// host root start; the hold made before this one comes back when it goes.
struct HeldHostRoot;
class HostRootHold {
 public:
  // hostRoot: the host root, reached (ReachBelowHostRoot("")) and open.
  explicit HostRootHold(const kwfolder::Folder& hostRoot);
  ~HostRootHold();
  HostRootHold(const HostRootHold&) = delete;
  HostRootHold& operator=(const HostRootHold&) = delete;
  // False when the folder could not be held (the reaches go by the name).
  bool Held() const { return m_held; }

 private:
  bool m_held = false;
  std::shared_ptr<const HeldHostRoot> m_previous;
};

// Places a copy of the helper program, the file program of the folder
// programFolder holds (a link inside it followed, one leading out refused),
// with mode 0755 as "Base/ManageFilesAsUser" of the install home its owner
// holds (installHome; "Base" made when missing), where the library runs it
// from. A copy, not a link: whatever is later written there never reaches
// the installed program. Both folders are worked in from their handles, so
// that the copy lands in the install home held wherever it stands. False
// when the program is no regular file that holds something, or it could not
// be copied whole.
bool InstallHelperProgram(const kwfolder::Folder& programFolder, const std::string& program,
                          const kwfolder::Folder& installHome);

}  // namespace kwhost
