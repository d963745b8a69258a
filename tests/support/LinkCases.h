// The link cases of the one link policy, planted as a test needs them below
// a root: a folder (or file) moved elsewhere and a link left at its name,
// the link staying inside the root (with relative text, or with absolute
// text that begins with the root's own path) or leading out of it; and the
// line a road writes when it refuses a link that leads out.
//
//   const std::string behind =
//       kwtest::PutBehindLink(cache, "KWUpdates", kwtest::LinkLead::kOut, outside);
//   ... ask ...
//   EXPECT_TRUE(kwtest::SaysRefused(log, cache + "/KWUpdates"));
#pragma once

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace kwtest {

// Where the link a case plants leads.
enum class LinkLead {
  kInsideRelative,  // into <root>/store, relative text
  kInsideAbsolute,  // into <root>/store, text "<root>/store/..."
  kOut,             // into the outside folder, absolute text
};

inline const char* LinkLeadName(LinkLead lead) {
  switch (lead) {
    case LinkLead::kInsideRelative:
      return "a relative link inside the root";
    case LinkLead::kInsideAbsolute:
      return "an absolute link inside the root";
    case LinkLead::kOut:
      return "a link leading out of the root";
  }
  return "?";
}

// Makes the missing folders of path (absolute); false when one cannot be made.
inline bool MakeFoldersOf(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (::mkdir(path.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Moves root/rel (a folder or a file) to where the case's link leads
// (<root>/store/<rel>, or <outside>/<rel>) and leaves at root/rel a link to
// it. The path its content now has, or "" when it could not be done.
inline std::string PutBehindLink(const std::string& root, const std::string& rel, LinkLead lead,
                                 const std::string& outside) {
  const std::string link = root + "/" + rel;
  const std::string target = lead == LinkLead::kOut ? outside + "/" + rel : root + "/store/" + rel;
  std::string text = target;
  if (lead == LinkLead::kInsideRelative) {
    text.clear();
    for (size_t n = std::count(rel.begin(), rel.end(), '/'); n > 0; --n) text += "../";
    text += "store/" + rel;
  }
  if (!MakeFoldersOf(target) || ::rename(link.c_str(), target.c_str()) != 0 ||
      ::symlink(text.c_str(), link.c_str()) != 0)
    return std::string();
  return target;
}

// A link stands at path.
inline bool IsLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The start of the line that refuses the link at linkPath.
inline std::string RefusalOf(const std::string& linkPath) {
  return "Refusing link [" + linkPath + "] to [";
}

// The text holds the refusal of the link at linkPath as one that leads out
// of its root.
inline bool SaysRefused(const std::string& text, const std::string& linkPath) {
  const size_t at = text.find(RefusalOf(linkPath));
  return at != std::string::npos && text.find("it leads out of [", at) != std::string::npos;
}

}  // namespace kwtest
