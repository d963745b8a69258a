// Builds real archives for tests (zip, 7z, tar, tar.gz) with any entries,
// hostile ones included: names with "..", absolute names, links that point
// out, set-id bits, devices.
#pragma once

#include <string>
#include <vector>

namespace kwtest {

struct ArchiveEntry {
  enum Kind { File, Folder, Symlink, Hardlink, Fifo, CharDevice };
  Kind kind = File;
  std::string name;
  std::string content;  // File
  std::string target;   // Symlink / Hardlink
  unsigned mode = 0644;

  static ArchiveEntry MakeFile(const std::string& name, const std::string& content,
                               unsigned mode = 0644) {
    ArchiveEntry e;
    e.kind = File;
    e.name = name;
    e.content = content;
    e.mode = mode;
    return e;
  }
  static ArchiveEntry MakeFolder(const std::string& name, unsigned mode = 0755) {
    ArchiveEntry e;
    e.kind = Folder;
    e.name = name;
    e.mode = mode;
    return e;
  }
  static ArchiveEntry MakeSymlink(const std::string& name, const std::string& target) {
    ArchiveEntry e;
    e.kind = Symlink;
    e.name = name;
    e.target = target;
    e.mode = 0777;
    return e;
  }
  static ArchiveEntry MakeHardlink(const std::string& name, const std::string& target) {
    ArchiveEntry e;
    e.kind = Hardlink;
    e.name = name;
    e.target = target;
    return e;
  }
  static ArchiveEntry MakeSpecial(Kind kind, const std::string& name) {
    ArchiveEntry e;
    e.kind = kind;
    e.name = name;
    return e;
  }
};

enum class ArchiveFormat { Zip, SevenZip, Tar, TarGz };

// Writes the archive at path; false (with why) when the archive library
// refuses it (for example an entry kind the format cannot hold).
bool WriteArchive(const std::string& path, ArchiveFormat format,
                  const std::vector<ArchiveEntry>& entries, std::string* why = nullptr);

// Extension used for a format ("zip", "7z", "tar", "tar.gz").
const char* ArchiveExtension(ArchiveFormat format);

}  // namespace kwtest
