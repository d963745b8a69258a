// KWInstallAccess and KWInstallmystat: access and stat of a path for the
// install utilities. The path arrives from their caller: it is turned once,
// where it arrives, into the folder that holds it (kwhost::ReachFromOutside:
// from the configured root it lies below; below none, as named) and its
// entry there, which is opened to be asked through its descriptor (a link
// inside the root followed, one leading out refused).
#include "platform/KWInstallAccess.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"

namespace KWInstallCommonUtils {
namespace {

// What the entry name of holder leads to, opened to be asked about: the
// entry itself (O_PATH: no right to read it needed), or, for a link at the
// name, what the link leads to as a read follows it (inside the root; one
// leading out refused): a folder as reached, anything else opened to read.
CTqError OpenThrough(const kwfolder::Folder& holder, const std::string& name, kwio::KwFd& out) {
  CTqError error = holder.OpenFile(name, O_PATH, out);
  struct stat st;
  if (error.IsError() || ::fstat(out.get(), &st) != 0 || !S_ISLNK(st.st_mode)) return error;
  out.reset();
  kwfolder::Folder folder;
  error = holder.Child(name, kwfolder::kNone, folder);
  if (error.IsSuccess()) {
    out.reset(::fcntl(folder.Fd(), F_DUPFD_CLOEXEC, 0));
    return out ? CTqError() : CTqError::FromErrno(errno, holder.PathOf(name));
  }
  if (kwfolder::Errno(error) != ENOTDIR) return error;
  return holder.OpenFile(name, O_RDONLY | O_NONBLOCK, out);
}

// What path names, opened to be asked about (OpenThrough): true with out
// holding it; false with errno set.
bool OpenNamed(const char* path, kwio::KwFd& out) {
  if (!path) {
    errno = EINVAL;
    return false;
  }
  kwfolder::Folder holder;
  std::string name;
  CTqError error = kwhost::ReachFromOutside(path, kwfolder::kParent, holder, &name);
  if (error.IsSuccess()) error = OpenThrough(holder, name.empty() ? std::string(".") : name, out);
  if (error.IsSuccess()) return true;
  errno = kwfolder::Errno(error) != 0 ? kwfolder::Errno(error) : EIO;
  return false;
}

}  // namespace

int KWInstallAccess(const char* path, int mode) {
  kwio::KwFd entry;
  if (!OpenNamed(path, entry)) return -1;
  return mode == F_OK || kwfolder::MayAccessOpenFile(entry.get(), mode) ? 0 : -1;
}

int KWInstallmystat(const char* path, struct stat* status) {
  if (!status) {
    errno = EINVAL;
    return -1;
  }
  kwio::KwFd entry;
  if (!OpenNamed(path, entry)) return -1;
  return ::fstat(entry.get(), status) == 0 ? 0 : -1;
}

}  // namespace KWInstallCommonUtils
