// The tree copy of the folder layer (KwTreeCopy.h): one walk of the source,
// the target folders it is in held from the target down, each entry copied,
// renamed or refused by the flags.
#include "platform/KwTreeCopy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "platform/KwFd.h"
#include "platform/KwPrivateRemoval.h"
#include "platform/KwSafePath.h"

namespace kwfolder {

namespace {

// The source folder that holds the walk's entry e, below the source's root.
const Folder& SourceFolderOf(const kwtree::Entry& e) {
  return e.folder;
}

// Whether the text of a link standing at relative (below the target folder
// top, named topPath) stays below top, told by its text alone; where it
// leads goes to leadsTo.
bool TextStaysBelow(const std::string& topPath, const std::string& relative,
                    const std::string& text, std::string& leadsTo) {
  if (!text.empty() && text[0] == '/') {
    leadsTo = kwsafe::NormalizeLexically(text);
    return IsBelow(topPath, leadsTo);
  }
  std::vector<std::string> parts = Split(relative);
  if (!parts.empty()) parts.pop_back();  // the link's own name
  std::string holder = topPath;
  for (const std::string& part : parts) holder += "/" + part;
  leadsTo = kwsafe::NormalizeLexically(holder + "/" + text);
  bool below = true;
  for (const std::string& part : Split(text)) {
    if (part != "..")
      parts.push_back(part);
    else if (parts.empty())
      below = false;
    else
      parts.pop_back();
  }
  return below;
}

class Copier {
 public:
  Copier(const Folder& from, const Folder& to, TreeFlags flags, const TreeVisitor& visit)
      : m_from(from), m_to(to), m_flags(flags), m_visit(visit) {
    const std::string& root = from.Path();
    m_prefix = root.size() + (!root.empty() && root.back() == '/' ? 0 : 1);
  }

  TreeCopied Run() {
    int depth = 0;
    kwtree::TreeDepth(m_from.Fd(), m_from.Path(), kwtree::kMaxPathWalkDepth, depth);
    if (depth > kwtree::kMaxPathWalkDepth) {
      m_result.tooDeep = true;
      m_result.error = CTqError::FromErrnoText(ELOOP, kwtree::TooDeepLine(m_from.Path()));
      return m_result;
    }
    kwtree::Visitor visitor;
    visitor.levelLimit = kwtree::kMaxPathWalkDepth;
    visitor.visitWhatWasListed = true;
    visitor.enter = [this](const kwtree::Entry& e) {
      if (m_visit.met) m_visit.met(e, false);
      return Enter(e);
    };
    visitor.leave = [this](const kwtree::Entry& e) {
      if (m_visit.met) m_visit.met(e, true);
      return Leave(e) ? kwtree::Next::kGoOn : kwtree::Next::kStop;
    };
    visitor.failed = [this](const kwtree::Entry& e, int err) {
      if (m_visit.failed) m_visit.failed(e, err);
      // A folder opened and listed, one of whose entries could not be looked
      // at, has its target folder made.
      if (e.failure == kwtree::Failure::kLook && !MakePending()) return kwtree::Next::kStop;
      m_pending = false;
      const std::string text = e.failure == kwtree::Failure::kTooDeep
                                   ? kwtree::TooDeepLine(e.path)
                                   : CTqError::FromErrno(err, e.path).AsString();
      EndAt(e, CTqError::FromErrnoText(err, text));
      m_result.lost = true;
      return kwtree::Next::kStop;
    };
    const CTqError walked = kwtree::Walk(m_from, m_from.Path(), visitor);
    if (walked.IsError() && !m_stopped) {
      m_result.walkFailed = true;
      m_result.error = walked;
    } else if (!m_stopped) {
      MakePending();
    }
    return m_result;
  }

 private:
  bool Has(TreeFlags flag) const { return HasFlag(m_flags, flag); }
  bool Renaming() const { return Has(kTreeMove) && Has(kTreeRename); }

  const Folder& Current() const { return m_below.empty() ? *m_top : m_below.back(); }

  void Tell(TreeStep step, const kwtree::Entry* e, const std::string& target,
            const CTqError& error = CTqError(), const Folder* into = nullptr) {
    if (m_visit.step) m_visit.step(TreeStepInfo{step, e, target, error, into});
  }

  // Ends the copy at the entry e (its target path target) with error.
  kwtree::Next EndAt(const kwtree::Entry& e, const CTqError& error,
                     const std::string& target = std::string()) {
    m_stopped = true;
    m_result.error = error;
    m_result.entry = e.path.size() > m_prefix ? e.path.substr(m_prefix) : std::string();
    m_result.target = target;
    return kwtree::Next::kStop;
  }

  // Makes (or finds) the target folder of the source folder entered last.
  bool MakePending() {
    if (!m_pending) return true;
    m_pending = false;
    if (!m_top) {
      if (m_to.IsOpen()) {
        m_top = &m_to;
      } else {
        const CTqError made = m_visit.makeTarget ? m_visit.makeTarget(m_made)
                                                 : CTqError::FromErrno(EBADF, m_to.Path());
        if (made.IsError()) return Stop(made);
        m_top = &m_made;
      }
      return true;
    }
    const Folder& parent = Current();
    const std::string path = parent.PathOf(m_pendingName);
    struct stat st;
    if (!Has(kTreeCheckOnly) && parent.Look(m_pendingName, st).IsError()) {
      Tell(TreeStep::kMakingFolder, nullptr, path);
      const CTqError made = parent.MakeNewChild(m_pendingName);
      if (made.IsError() && Errno(made) != EEXIST)
        Tell(TreeStep::kFolderNotMade, nullptr, path, made);
    }
    Folder child;
    const CTqError reached = parent.Child(m_pendingName, kNone, child);
    if (reached.IsError()) {
      Tell(TreeStep::kFolderNotReached, nullptr, path, reached);
      m_result.entry = m_pendingEntry;
      m_result.target = path;
      return Stop(reached);
    }
    m_below.push_back(std::move(child));
    return true;
  }

  bool Stop(const CTqError& error) {
    m_stopped = true;
    m_result.error = error;
    return false;
  }

  kwtree::Next Enter(const kwtree::Entry& e) {
    if (!MakePending()) return kwtree::Next::kStop;
    const Folder& dst = Current();
    const std::string target = dst.PathOf(e.name);
    if (Has(kTreeMove)) {
      const CTqError kept = KeepToTheSourcesMount(e);
      if (kept.IsError()) return Fail(e, target, kept);
    }
    // Another move into the same folder may put an entry of the same name in
    // place meanwhile: then the entry is looked at again.
    for (int attempt = 0;; ++attempt) {
      struct stat there;
      const CTqError looked = dst.Look(e.name, there);
      const bool exists = looked.IsSuccess();
      if (!exists && Errno(looked) != ENOENT) return Fail(e, target, looked);
      const kwtree::Next next = S_ISDIR(e.st.st_mode) ? EnterFolder(e, dst, target, exists, there)
                                                      : EnterOther(e, dst, target, exists, there);
      if (!m_retry) return next;
      m_retry = false;
      if (attempt >= 3) return Fail(e, target, m_retryError);
    }
  }

  // A move stays on the source's mount, as a removal does: the top of
  // another mount below the source is neither entered, renamed nor emptied
  // (EBUSY, the removal's line). Success, or why the move ends at e.
  CTqError KeepToTheSourcesMount(const kwtree::Entry& e) {
    bool other = false;
    if (!kwremove::IsOtherMount(m_from.Fd(), e.dirFd, e.name, other))
      return CTqError::FromErrno(errno, e.path);
    if (!other) return CTqError();
    m_result.mountLeft = true;
    return CTqError::FromErrnoText(EBUSY, kwremove::MountLeftLine(e.path));
  }

  kwtree::Next Fail(const kwtree::Entry& e, const std::string& target, const CTqError& error,
                    TreeStep step = TreeStep::kNotCopied) {
    Tell(step, &e, target, error);
    return EndAt(e, error, target);
  }

  // Ends the copy at the entry e that finds err's conflict at its target.
  kwtree::Next Conflict(const kwtree::Entry& e, const std::string& target, int err) {
    m_result.conflict = true;
    return Fail(e, target, CTqError::FromErrno(err, target));
  }

  kwtree::Next EnterFolder(const kwtree::Entry& e, const Folder& dst, const std::string& target,
                           bool exists, const struct stat& there) {
    const bool isFolder = exists && S_ISDIR(there.st_mode);
    if (exists && !isFolder) {
      if (!Renaming() && S_ISLNK(there.st_mode))
        return Fail(e, target, CTqError::FromErrno(ELOOP, target), TreeStep::kLinkInTheWay);
      if (Renaming() && Has(kTreeNoReplace)) return Conflict(e, target, EEXIST);
      if (Renaming() && Has(kTreeCheckOnly)) return kwtree::Next::kSkip;
      if (Renaming()) {
        const CTqError cleared = dst.Remove(e.name, kFileOnly);
        if (cleared.IsError()) return Fail(e, target, cleared);
        return RenameIn(e, dst, target, true);
      }
    }
    if (!exists && Has(kTreeCheckOnly)) return kwtree::Next::kSkip;
    if (!exists && Renaming()) return RenameIn(e, dst, target, true);
    m_pending = true;
    m_pendingName = e.name;
    m_pendingEntry = e.path.substr(m_prefix);
    return kwtree::Next::kGoOn;
  }

  // Renames the entry e into place; a folder is then not entered. Across
  // file systems it is copied (a folder: made and entered).
  kwtree::Next RenameIn(const kwtree::Entry& e, const Folder& dst, const std::string& target,
                        bool folder) {
    const Folder& src = SourceFolderOf(e);
    // A folder holding a mount is not renamed whole, which would take the
    // mount along: it is entered, and the mount left where it is met.
    if (folder && HoldsAMount(e)) return EnterInstead(e);
    const CTqError renamed = src.Rename(e.name, dst, e.name);
    if (renamed.IsSuccess()) {
      Tell(TreeStep::kCopied, &e, target, CTqError(), &dst);
      return folder ? kwtree::Next::kSkip : kwtree::Next::kGoOn;
    }
    const int err = Errno(renamed);
    if (err == ENOTEMPTY || err == EEXIST) {
      m_retry = true;  // something was put in place meanwhile: look again
      m_retryError = CTqError::FromErrno(err, target);
      return kwtree::Next::kGoOn;
    }
    if (err != EXDEV) return Fail(e, target, CTqError::FromErrno(err, target));
    if (!folder) return CopyOther(e, dst, target);
    return EnterInstead(e);
  }

  // The folder e is made in the target and entered rather than renamed.
  kwtree::Next EnterInstead(const kwtree::Entry& e) {
    m_pending = true;
    m_pendingName = e.name;
    m_pendingEntry = e.path.substr(m_prefix);
    return kwtree::Next::kGoOn;
  }

  // Whether the source folder e holds a mount (kwremove::HoldsAMount); true
  // when it cannot be opened to tell.
  static bool HoldsAMount(const kwtree::Entry& e) {
    Folder folder;
    return SourceFolderOf(e).Child(e.name, kNone, folder).IsError() ||
           kwremove::HoldsAMount(folder.Fd());
  }

  kwtree::Next EnterOther(const kwtree::Entry& e, const Folder& dst, const std::string& target,
                          bool exists, const struct stat& there) {
    if (exists && S_ISDIR(there.st_mode)) return Conflict(e, target, EISDIR);
    if (exists && Has(kTreeNoReplace)) return Conflict(e, target, EEXIST);
    if (Has(kTreeCheckOnly)) return kwtree::Next::kGoOn;
    if (S_ISLNK(e.st.st_mode)) {
      const CTqError judged = JudgeLink(e, target);
      if (judged.IsError()) return Fail(e, target, judged);
    }
    if (Renaming() && (S_ISREG(e.st.st_mode) || (S_ISLNK(e.st.st_mode) && Has(kLinkAsLink))))
      return RenameIn(e, dst, target, false);
    return CopyOther(e, dst, target);
  }

  // Whether the link e may be copied by the link flags: success, or why not.
  CTqError JudgeLink(const kwtree::Entry& e, const std::string& target) const {
    const std::string relative = e.path.substr(m_prefix);
    if (Has(kLinkAsLink)) {
      if (Has(kLinkKeepLeadingOut)) return CTqError();
      std::string text, leadsTo;
      const CTqError read = SourceFolderOf(e).ReadLink(e.name, text);
      if (read.IsError()) return read;
      if (TextStaysBelow(Top().Path(), relative, text, leadsTo)) return CTqError();
      return RefuseLink(target, leadsTo, Top().Path());
    }
    if (Has(kLinkFollowed)) return CTqError();  // judged as it is followed
    // Refused: aloud, with the refusal line when it leads out of the source.
    const CTqError checked = m_from.CheckLink(relative);
    if (IsRefusal(checked) || IsLinkLoop(checked)) return checked;
    return CTqError::FromErrnoText(ELOOP, "Refusing link [" + e.path + "]: links are not copied");
  }

  const Folder& Top() const { return *m_top; }

  // Copies the file or link e into dst (and, in a move, removes it).
  kwtree::Next CopyOther(const kwtree::Entry& e, const Folder& dst, const std::string& target) {
    const Folder& src = SourceFolderOf(e);
    const VerbFlags noReplace = Has(kTreeNoReplace) ? kNoReplace : kVerbNone;
    CTqError error;
    if (S_ISLNK(e.st.st_mode) && !Has(kLinkFollowed)) {
      error = dst.CopyLinkIn(src, e.name, e.name);
    } else if (!S_ISLNK(e.st.st_mode) && !S_ISREG(e.st.st_mode)) {
      // A pipe, device or socket: opening a pipe would wait for a writer.
      error = CTqError::FromErrno(EINVAL, e.path);
    } else {
      kwio::KwFd in;
      struct stat st;
      if (S_ISLNK(e.st.st_mode))
        error = m_from.OpenFile(e.path.substr(m_prefix), O_RDONLY | O_NONBLOCK, in);
      else
        error = src.OpenEntry(e.name, O_RDONLY | O_NONBLOCK, in, &e.st);
      if (error.IsSuccess() && ::fstat(in.get(), &st) != 0)
        error = CTqError::FromErrno(errno, e.path);
      if (error.IsSuccess() && !S_ISREG(st.st_mode))
        error = CTqError::FromErrno(S_ISDIR(st.st_mode) ? ELOOP : EINVAL, e.path);
      if (error.IsSuccess()) error = dst.CopyIn(in.get(), e.name, -1, noReplace);
    }
    if (error.IsError()) return Fail(e, target, error);
    if (Has(kTreeMove)) {
      const CTqError removed = src.Remove(e.name, kFileOnly | kMustExist);
      if (removed.IsError()) {
        Tell(TreeStep::kNotRemoved, &e, target, removed);
        m_result.sourceLeft = true;
      }
    }
    Tell(TreeStep::kCopied, &e, target, CTqError(), &dst);
    return kwtree::Next::kGoOn;
  }

  bool Leave(const kwtree::Entry& e) {
    if (!MakePending()) return false;
    m_below.pop_back();
    if (!Has(kTreeMove) || Has(kTreeCheckOnly)) return true;
    const CTqError removed = SourceFolderOf(e).Remove(e.name, kEmptyFolderOnly | kMustExist);
    if (removed.IsError()) {
      const std::string target = Current().PathOf(e.name);
      Tell(TreeStep::kNotRemoved, &e, target, removed);
      m_result.sourceLeft = true;
    }
    return true;
  }

  const Folder& m_from;
  const Folder& m_to;
  const TreeFlags m_flags;
  const TreeVisitor& m_visit;
  size_t m_prefix = 0;
  const Folder* m_top = nullptr;  // the target folder, once there
  Folder m_made;                  // the target folder makeTarget gave
  std::vector<Folder> m_below;    // the target folders reached below it
  bool m_pending = true;          // the target folder of the source folder entered last
  std::string m_pendingName;      // is yet to be made (the target itself at first)
  std::string m_pendingEntry;     // that source folder, below the source
  bool m_retry = false;           // an entry to look at again
  CTqError m_retryError;          // why
  bool m_stopped = false;
  TreeCopied m_result;
};

}  // namespace

TreeCopied CopyTree(const Folder& from, const Folder& to, TreeFlags flags,
                    const TreeVisitor& visitor) {
  return Copier(from, to, flags, visitor).Run();
}

}  // namespace kwfolder
