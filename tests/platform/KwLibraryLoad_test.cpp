// Libraries loaded from the file opened at their name: a file put at the
// name after the open is not the one loaded, a descriptor's number used again
// after an unload loads the new file, the loader's texts name the library by
// its path, a pipe or a folder at the name is refused without waiting, and a
// link at the name that leads out of the host root is refused with its line.
#include "platform/KwLibraryLoad.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "support/TempHostRoot.h"

namespace {

// Two libraries told apart by their entries, neither of which leaves a hook
// behind when it is unloaded: the test build's setup library and the zlib
// this process has loaded (a copy of it is a library of its own).
const std::string kSetup = std::string(KW_TEST_BINARY_DIR) + "/tests/unixsetup/libKwUnixSetup.so";
const char kSetupEntry[] = "KwPushInstall";
const char kZlibEntry[] = "crc32";

std::string ZlibPath() {
  Dl_info info{};
  void* crc = ::dlsym(RTLD_DEFAULT, kZlibEntry);
  if (crc == nullptr || ::dladdr(crc, &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

void Copy(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// The setup library is at "lib/setup.so" when the load opens it; the hook
// then renames another library over that name before the loader is handed
// the file. What is loaded is what was opened: the setup library, whether
// the load is given the path or the folder its owner holds.
TEST(KwLibraryLoad, TheFileLoadedIsTheOneOpenedNotWhatStandsAtTheNameLater) {
  kwtest::TempHostRoot host;
  for (const bool byPath : {true, false}) {
    SCOPED_TRACE(byPath ? "by path" : "from the held folder");
    const std::string name = byPath ? "setup-path.so" : "setup-held.so";
    ASSERT_TRUE(kwtest::WriteTextFile(host.Sub("lib/.keep"), ""));
    Copy(kSetup, host.Sub("lib/" + name));
    Copy(ZlibPath(), host.Sub("lib/other.so"));
    int swapped = 0;
    kwlibtest::BeforeLoad([&](const std::string&) {
      if (::rename(host.Sub("lib/other.so").c_str(), host.Sub("lib/" + name).c_str()) == 0)
        ++swapped;
    });
    kwlib::Library library;
    CTqError loaded;
    if (byPath) {
      loaded = kwlib::LoadPath(host.Sub("lib/" + name), kwlib::Binding::kLazy, library);
    } else {
      kwfolder::Folder lib;
      ASSERT_FALSE(kwhost::ReachFromOutside(host.Sub("lib"), kwfolder::kNone, lib).IsError());
      loaded = kwlib::Load(lib, name, kwlib::Binding::kLazy, library);
    }
    kwlibtest::BeforeLoad(nullptr);
    ASSERT_FALSE(loaded.IsError()) << loaded.AsString();
    EXPECT_EQ(swapped, 1);
    EXPECT_NE(library.Symbol(kSetupEntry), nullptr);
    std::string why;
    EXPECT_EQ(library.Symbol(kZlibEntry, &why), nullptr);
    // The loader's text names the library as the caller named it.
    EXPECT_EQ(why, host.Sub("lib/" + name) + ": undefined symbol: " + kZlibEntry);
    EXPECT_FALSE(library.Unload().IsError());
  }
}

// A library unloaded lets its descriptor go; the next library, opened under
// that number again, is the one loaded (not the first one, which the loader
// knew by that number's name).
TEST(KwLibraryLoad, ANumberUsedAgainAfterAnUnloadLoadsTheNewFile) {
  kwtest::TempHostRoot host;
  Copy(kSetup, host.Sub("first.so"));
  Copy(ZlibPath(), host.Sub("second.so"));
  kwlib::Library first;
  ASSERT_FALSE(kwlib::LoadPath(host.Sub("first.so"), kwlib::Binding::kNow, first).IsError());
  ASSERT_NE(first.Symbol(kSetupEntry), nullptr);
  kwlib::Library kept;  // the first library loaded again: it stays loaded
  ASSERT_FALSE(kwlib::LoadPath(host.Sub("first.so"), kwlib::Binding::kNow, kept).IsError());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    kwlib::Library second;
    ASSERT_FALSE(kwlib::LoadPath(host.Sub("second.so"), kwlib::Binding::kNow, second).IsError());
    EXPECT_NE(second.Symbol(kZlibEntry), nullptr);
    EXPECT_EQ(second.Symbol(kSetupEntry), nullptr);
    EXPECT_FALSE(second.Unload().IsError());
  }
  EXPECT_FALSE(first.Unload().IsError());
  EXPECT_NE(kept.Symbol(kSetupEntry), nullptr);
  EXPECT_FALSE(kept.Unload().IsError());
}

// What stands at the name, and the loader's words for it: the path as
// named, never the descriptor the loader was handed.
TEST(KwLibraryLoad, TheLoadersTextsNameTheLibraryByItsPath) {
  kwtest::TempHostRoot host;
  ASSERT_TRUE(kwtest::WriteTextFile(host.Sub("text.so"), "not a shared object"));
  ASSERT_EQ(::mkdir(host.Sub("folder.so").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(host.Sub("pipe.so").c_str(), 0600), 0);
  const struct {
    std::string name;
    std::string said;  // the whole text, or its start when it ends with ": "
    int err;
  } cases[] = {
      {"missing.so",
       host.Sub("missing.so") + ": cannot open shared object file: No such file or "
                                "directory",
       ENOENT},
      {"text.so", host.Sub("text.so") + ": ", ENOEXEC},
      {"folder.so", host.Sub("folder.so") + ": cannot read file data: Is a directory", EISDIR},
      // Refused at once: a pipe never holds the load.
      {"pipe.so", host.Sub("pipe.so") + ": cannot read file data: not a regular file", EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kwlib::Library library;
    const CTqError loaded = kwlib::LoadPath(host.Sub(c.name), kwlib::Binding::kNow, library);
    ASSERT_TRUE(loaded.IsError());
    EXPECT_FALSE(library.IsLoaded());
    EXPECT_EQ(kwfolder::Errno(loaded), c.err);
    const std::string text = loaded.AsString();
    if (c.said.size() >= 2 && c.said.compare(c.said.size() - 2, 2, ": ") == 0)
      EXPECT_EQ(text.rfind(c.said, 0), 0u) << text;
    else
      EXPECT_EQ(text, c.said);
    EXPECT_EQ(text.find("/proc/self/fd"), std::string::npos) << text;
  }
  // A soname alone is the loader's to find; a path is not one.
  kwlib::Library zlib;
  EXPECT_FALSE(kwlib::LoadSystem("libz.so.1", kwlib::Binding::kLazy, zlib).IsError());
  EXPECT_NE(zlib.Symbol("crc32"), nullptr);
  kwlib::Library named;
  EXPECT_TRUE(kwlib::LoadSystem(kSetup, kwlib::Binding::kLazy, named).IsError());
  EXPECT_FALSE(named.IsLoaded());
}

// Below the host root a link at the library's name is followed while it
// stays inside the root and refused with the line when it leads out.
TEST(KwLibraryLoad, ALinkThatLeadsOutOfTheRootIsRefused) {
  kwtest::TempHostRoot host;
  kwtest::TempFolder outside("kwlibout");
  Copy(kSetup, host.Sub("inside.so"));
  Copy(kSetup, outside.Sub("outside.so"));
  ASSERT_EQ(::symlink(host.Sub("inside.so").c_str(), host.Sub("in.so").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Sub("outside.so").c_str(), host.Sub("out.so").c_str()), 0);
  kwlib::Library in;
  const CTqError inLoaded = kwlib::LoadPath(host.Sub("in.so"), kwlib::Binding::kLazy, in);
  ASSERT_FALSE(inLoaded.IsError()) << inLoaded.AsString();
  EXPECT_NE(in.Symbol(kSetupEntry), nullptr);
  EXPECT_FALSE(in.Unload().IsError());
  kwlib::Library out;
  const CTqError outLoaded = kwlib::LoadPath(host.Sub("out.so"), kwlib::Binding::kLazy, out);
  ASSERT_TRUE(outLoaded.IsError());
  EXPECT_TRUE(kwfolder::IsRefusal(outLoaded)) << outLoaded.AsString();
  EXPECT_EQ(outLoaded.AsString().rfind("Refusing link [" + host.Sub("out.so") + "]", 0), 0u)
      << outLoaded.AsString();
  EXPECT_FALSE(out.IsLoaded());
}

}  // namespace
