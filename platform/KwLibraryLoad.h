// The library's one way to load a shared library and to find its symbols.
//
// A library named by a path is opened as a file of the folder that holds it
// (kwfolder::Folder::OpenFile to read: a link that stays inside the root is
// followed, one that leads out is refused with its line), must be a regular
// file, and THAT open file is what the loader maps (it is handed the file
// through /proc/self/fd): a file put at the name after the open is never
// loaded in its place. A library named by its soname alone (no "/") is
// found by the loader in the system's own folders, as at a program's start.
//
// The loader's texts (a failure, a missing symbol) name the library by the
// path it was named by, as a load by path names it: "<path>: cannot open
// shared object file: No such file or directory", "<path>: invalid ELF
// header", "<path>: undefined symbol: <name>".
//
// A library loaded this way finds the libraries it needs by the loader's
// search (those the process has already loaded, by their sonames): a search
// path of its own that starts from where it stands ($ORIGIN) names
// /proc/self/fd and finds nothing there.
#pragma once

#include <functional>
#include <string>

#include "platform/CTqError.h"

namespace kwfolder {
class Folder;
}  // namespace kwfolder

namespace kwio {
class KwFd;
}  // namespace kwio

namespace kwlib {

// When the symbols of a library are bound: all at its load, or at each
// one's first call.
enum class Binding { kNow, kLazy };

// A loaded library: the loader's handle and the path it was named by. The
// object's end does not unload it (most libraries stay for the life of the
// process); Unload does.
class Library {
 public:
  bool IsLoaded() const { return m_handle != nullptr; }
  // The path (or soname) the library was named by.
  const std::string& Name() const { return m_name; }
  // The address of the symbol, null when the library has none (or none is
  // loaded): why, when given, then receives the loader's reason.
  void* Symbol(const std::string& symbol, std::string* why = nullptr) const;
  // Lets the library go (the loader unmaps it once no one else holds it);
  // the loader's reason when it refuses. Nothing loaded: success.
  CTqError Unload();

 private:
  friend CTqError LoadOpened(int fd, const std::string& name, Binding binding, Library& out);
  friend CTqError LoadSystem(const std::string& soname, Binding binding, Library& out);
  void* m_handle = nullptr;
  std::string m_name;    // as the caller named it
  std::string m_loaded;  // as the loader knows it ("/proc/self/fd/<n>"), "" when the same
};

// Loads the library file name (one or more components, no "..") of folder,
// as the header says. The error's text is the loader's (a refusal of a link
// leading out, or a loop of links: its line); its errno the open's, or
// ENOEXEC when the loader refuses the file.
CTqError Load(const kwfolder::Folder& folder, const std::string& name, Binding binding,
              Library& out);

// The gate of a library named by a path alone (a setting's value, a
// caller's string): the folder that holds it reached once from the
// configured root it lies below (kwhost::ReachFromOutside), else as named,
// and the file loaded from it as Load loads it.
CTqError LoadPath(const std::string& path, Binding binding, Library& out);

// The file of a library named by a path alone, opened as LoadPath opens it,
// for a caller that asks what it found before it is loaded (LoadOpened then
// loads that very file). The error is LoadPath's for the same open, its
// errno the open's (ENOENT: nothing stands at the path).
CTqError OpenPath(const std::string& path, kwio::KwFd& out);

// Loads the system library soname (no "/": ENOENT otherwise, with the
// loader's words), found by the loader in the system's folders.
CTqError LoadSystem(const std::string& soname, Binding binding, Library& out);

// Loads the open file fd (read, a regular file), named name in the texts:
// the one place a library is handed to the loader.
CTqError LoadOpened(int fd, const std::string& name, Binding binding, Library& out);

}  // namespace kwlib

namespace kwlibtest {

// Test hook, set only by a call of a test program: called with the
// library's path once its file is open and before the loader is handed it
// (null clears it).
void BeforeLoad(std::function<void(const std::string& path)> hook);

}  // namespace kwlibtest
