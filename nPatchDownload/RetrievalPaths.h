// Path and checksum helpers of the retrieval engine and its kinds.
//
// Names and relative paths that come from downloaded files (package
// descriptions, install maps, the maintenance-release configuration, update
// names) are joined to a root only through JoinRelativePath: after every "\"
// is turned into "/", an empty path, an absolute one, a ".." component or a
// NUL is refused, and the joined path must resolve under the root.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/KwFolder.h"
#include "platform/KwTreeWalk.h"

namespace nPatchDownload {

// Every backslash turned into "/".
std::string SlashPath(std::string path);

// Checksum text as published: unsigned 64-bit with automatic base ("0x"
// hexadecimal, leading "0" octal, else decimal); conversion stops at the
// first character that does not fit; no digits give 0.
uint64_t ParseChecksumText(const std::string& text);

// True when name (a path or a file name, "/" or "\\" separated) is that of a
// checksum companion: the ".description" beside an XML file (a package
// description, a binary-set description, an install map) or beside the update
// installer ("PatchInstaller.exe.description"). Such a file is fetched with
// FetchCompanion (or tFetchCheck::companion): one checksum text, never more
// than kwcrc::kCompanionMaxBytes bytes. Other files whose names end in
// ".description" are payload like any other.
bool IsCompanionName(std::string_view name);

// The name without its last extension (everything from the last "." on);
// a name without "." stays whole. Only the last path component is looked
// at, so a "." in a folder name never cuts the path.
std::string CutLastExtension(const std::string& name);

// Root + "/" + relative path (slashes mapped) when the relative path is safe
// and the result stays under the root; false (joined untouched, why set)
// otherwise. An empty root is refused too.
bool JoinRelativePath(const std::string& root, const std::string& relative, std::string& joined,
                      std::string* why = nullptr);

// The same test on a relative path alone (no root, no file-system access).
bool IsSafeRelativePath(std::string_view relative, std::string* why = nullptr);

}  // namespace nPatchDownload
