// The folder layer's one copy (or move) of a tree: what a source folder
// holds goes into a target folder, on the library's walk (kwtree::Walk).
//
// Every folder of the target is made and reached from the one above it
// (Folder::MakeNewChild, Folder::Child: a link inside the target's root
// followed, one leading out refused), a file goes in by its name in its
// target folder as Folder::CopyIn writes it (the whole file or nothing, a
// link standing at the name replaced, never written through), and every
// source entry is opened from the folder the walk found it in, never
// through a link. A target folder is made only once its source folder was
// opened and listed (an unreadable source makes nothing); a folder that
// already stands in the target is merged into. The copy ends at the first
// entry it cannot copy: what was copied before stays, and the result names
// that entry. A tree deeper than the walks go (kwtree::kMaxPathWalkDepth)
// is refused whole before anything is made, copied or moved. A pipe,
// device or socket is never copied (EINVAL), nor opened.
//
// A link of the source is treated as the flags say, and never passed over
// in silence: copied as a link, refused, or followed while it stays inside
// the source's root.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "platform/CTqError.h"
#include "platform/KwFolder.h"
#include "platform/KwTreeWalk.h"

namespace kwfolder {

// How CopyTree goes (a flag set of its own, see IsFlagSet in KwFolder.h).
enum class TreeFlags : unsigned {
  kTreeNone = 0,
  // A link is copied as a link (its text, never what it leads to). A text
  // that leads out of the target folder (absolute, or climbing above it by
  // its ".." components) is refused: the copy ends with the refusal line
  // (IsRefusal).
  kLinkAsLink = 1u << 0,
  // With kLinkAsLink: a link is copied whatever its text.
  kLinkKeepLeadingOut = 1u << 1,
  // A link ends the copy (ELOOP), its text the line "Refusing link [<path>]:
  // links are not copied" (or the refusal line when it leads out).
  kLinkRefused = 1u << 2,
  // A link that stays inside the source's root is followed: the file it
  // leads to is copied under the link's name; one leading out is refused
  // (IsRefusal), one leading to a folder ends the copy (ELOOP).
  kLinkFollowed = 1u << 3,
  // The entries leave the source: each one copied is removed from it (a
  // folder once emptied; the source folder itself stays). A removal that
  // fails does not end the move: the visitor is told (kNotRemoved) and the
  // result says a source entry was left. A move stays on the source's mount,
  // as a removal does (kwremove::IsOtherMount): the top of another mount met
  // below the source (another device, or a bind mount) is neither entered,
  // renamed nor emptied; the move ends at it (kNotCopied, EBUSY, the line
  // kwremove::MountLeftLine; mountLeft). A copy reads a mount below the
  // source as any folder.
  kTreeMove = 1u << 4,
  // With kTreeMove: an entry is renamed into place where it can be, a
  // folder the target lacks in whole; a file or link standing where a
  // folder goes is then replaced. Across file systems (EXDEV) it is copied
  // and removed. A folder holding a mount (kwremove::HoldsAMount) is not
  // renamed whole, which would take the mount along: it is entered.
  kTreeRename = 1u << 5,
  // Nothing the target holds is replaced: a file or link already standing at
  // an entry's name ends the copy (EEXIST).
  kTreeNoReplace = 1u << 6,
  // Nothing is made, copied or moved: the copy only looks for the first
  // entry it could not place (a folder of the target in the way of a file:
  // EISDIR; with kTreeNoReplace an entry already there: EEXIST). Folders
  // the target lacks are not looked into.
  kTreeCheckOnly = 1u << 7,
};
template <>
struct IsFlagSet<TreeFlags> : std::true_type {};
inline constexpr TreeFlags kTreeNone = TreeFlags::kTreeNone;
inline constexpr TreeFlags kLinkAsLink = TreeFlags::kLinkAsLink;
inline constexpr TreeFlags kLinkKeepLeadingOut = TreeFlags::kLinkKeepLeadingOut;
inline constexpr TreeFlags kLinkRefused = TreeFlags::kLinkRefused;
inline constexpr TreeFlags kLinkFollowed = TreeFlags::kLinkFollowed;
inline constexpr TreeFlags kTreeMove = TreeFlags::kTreeMove;
inline constexpr TreeFlags kTreeRename = TreeFlags::kTreeRename;
inline constexpr TreeFlags kTreeNoReplace = TreeFlags::kTreeNoReplace;
inline constexpr TreeFlags kTreeCheckOnly = TreeFlags::kTreeCheckOnly;

// What the copy tells the visitor of, for its lines.
enum class TreeStep {
  kMakingFolder,      // a target folder is missing and is made now
  kFolderNotMade,     // it could not be made (error); reaching it is tried all the same
  kFolderNotReached,  // a target folder could not be reached (error): the copy ends
  kLinkInTheWay,      // a link stands where a target folder goes (ELOOP): the copy ends
  kNotCopied,         // an entry could not be copied (error): the copy ends
  kCopied,            // an entry was copied (and, in a move, removed from the source)
  kNotRemoved,        // in a move, a source entry could not be removed (error): the move goes on
};

struct TreeStepInfo {
  TreeStep step;
  const kwtree::Entry* entry;  // the source entry (null for a target folder made)
  const std::string& target;   // the target's path of the entry
  const CTqError& error;       // for the failures
  const Folder* into;          // the target folder that holds it (kCopied)
};

struct TreeVisitor {
  // Each entry the walk meets, before anything is done with it (leaving:
  // a folder once its contents are done).
  std::function<void(const kwtree::Entry& entry, bool leaving)> met;
  // What the walk could not look at, open, list (or what lies too deep), as
  // the walk tells it; the copy then ends.
  std::function<void(const kwtree::Entry& entry, int err)> failed;
  // The steps above.
  std::function<void(const TreeStepInfo& info)> step;
  // Gives the target folder when the target given is not open, once it is
  // first needed (after the source's listing gave its first entry, or when it
  // was found empty). Its failure ends the copy with it.
  std::function<CTqError(Folder& target)> makeTarget;
};

// How a copy ended.
struct TreeCopied {
  CTqError error;           // success, or the failure that ended it
  std::string entry;        // the source entry it ended at, below the source ("": none)
  std::string target;       // that entry's target path
  bool tooDeep = false;     // refused whole: deeper than the walks go (error ELOOP)
  bool walkFailed = false;  // the walk itself failed (a folder moved during it)
  bool lost = false;        // the walk could not look at, open or list the entry (or it
                            // lies too deep); the error names it in the source
  bool conflict = false;    // what stands at the entry's target is in the way (EISDIR: a
                            // folder where a file goes; EEXIST: with kTreeNoReplace)
  bool sourceLeft = false;  // in a move, a source entry could not be removed
  bool mountLeft = false;   // in a move, the entry is the top of another mount, left as it
                            // stands (EBUSY, its text kwremove::MountLeftLine)
};

// Copies (or moves) what the folder from holds into the folder to (or, when
// to is not open, the one visitor.makeTarget gives), by flags (TreeFlags;
// one of the link flags).
TreeCopied CopyTree(const Folder& from, const Folder& to, TreeFlags flags,
                    const TreeVisitor& visitor = TreeVisitor());

}  // namespace kwfolder
