// Package descriptions read from real files, the process-wide parse cache and
// the binary-set queries on the UNIX description.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "packages/PackageTestUtil.h"
#include "KwPatchesCommon/MediaFileSet.h"
#include "platform/KwHost.h"
#include "platform/KwSha256.h"
#include "platform/XMLEncoder.h"
#include "support/SetUpFiles.h"

namespace {

using kwtest::PackageMedia;
using kwtest::ReadTextFile;
using kwtest::WriteTextFile;
using pkgtest::PackageTest;

// Number of package records of a loaded description, seen through the
// public queries: the ids that the binary set describes.
std::list<unsigned long long> Described(KWPackageCache& cache, std::list<unsigned long long> ids,
                                        int bs) {
  std::list<unsigned long long> missing;
  cache.RemovePackagesNotApplicableToPlatform(ids, missing, bs);
  std::list<unsigned long long> described;
  for (unsigned long long id : ids)
    if (std::find(missing.begin(), missing.end(), id) == missing.end()) described.push_back(id);
  return described;
}

class Descriptions : public PackageTest {
 protected:
  // The checksum of "P1\a.dll" that a reader of job takes from the Windows
  // media folder side (its descriptions read ahead first when ahead), or
  // "(no read)" when the read fails.
  std::string ChecksumRead(const std::string& side, bool ahead, int job);
};

// Writes a Windows media folder at side whose package 1 on binary set 3
// lists "P1\a.dll" of the text "old text", the file not on the disk.
bool WriteOldTextSide(const std::string& side) {
  PackageMedia media;
  media.Package(1, 3).BinarySet(3, "WinX64").FileNotOnDisk(1, "P1\\a.dll", "old text");
  return media.WriteWindows(side);
}

// Reads ahead the descriptions of the media folder side, held as a job
// holds it (the folder reached once, taken as named), named side in lines.
std::unique_ptr<DescriptionsReadAhead> ReadAhead(const std::string& side, int osId) {
  kwfolder::Folder media;
  kwhost::HoldRootFromOutside(side, kwfolder::kNone, media);
  return KWPackageCache::ReadDescriptionsAhead(media, side, osId);
}

// The checksum that the media file set of package 1 on binary set 3 gives
// the file at path, as the cache's descriptions describe it.
std::string ChecksumOf(KWPackageCache& cache, const std::string& path) {
  std::list<unsigned int> packages{1};
  std::list<UpdatePatches::BinaryV11> files;
  if (!ComputeKWMediaForRemoteActivity(cache, packages, 3, 3, files, nullptr))
    return "(no file set)";
  for (const UpdatePatches::BinaryV11& file : files)
    if (file.getRelativePath() == path) return file.getChecksum();
  return "(no file)";
}

std::string Descriptions::ChecksumRead(const std::string& side, bool ahead, int job) {
  if (ahead) ReadAhead(side, 3).reset();
  KWPackageCache cache(Sub("install"), false, job, true);
  cache.setDvdLocation(side, true);
  if (!cache.ReadWinPackageDetails()) return std::string("(no read)");
  return ChecksumOf(cache, "P1\\a.dll");
}

// Counts the times a file of a folder is opened, through inotify on the
// folder (the file may be replaced by a rename between the counts). Closes
// are watched too: the kernel merges two like events in a row into one.
class OpenCounter {
 public:
  OpenCounter(const std::string& folder, const std::string& name)
      : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), m_name(name) {
    m_ok = m_fd >= 0 && ::inotify_add_watch(m_fd, folder.c_str(), IN_OPEN | IN_CLOSE) >= 0;
  }
  ~OpenCounter() {
    if (m_fd >= 0) ::close(m_fd);
  }
  bool ok() const { return m_ok; }
  // The opens of the file since the last call.
  int Take() {
    int opens = 0;
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(m_fd, buffer, sizeof(buffer));
      if (n <= 0) return opens;
      for (ssize_t at = 0; at < n;) {
        const struct inotify_event* e = reinterpret_cast<const struct inotify_event*>(buffer + at);
        if ((e->mask & IN_OPEN) != 0 && e->len > 0 && m_name == e->name) ++opens;
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      }
    }
  }

 private:
  int m_fd;
  std::string m_name;
  bool m_ok = false;
};

// std::hash of a string in the GNU C++ library (64-bit MurmurHash2 with the
// library's seed), taken as a chain over the text's 8-byte words: each step
// can be run backwards, so that a text can be made to hash as another.
namespace murmur {
constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ULL;
constexpr std::uint64_t kSeed = 0xc70f6907ULL;
std::uint64_t ShiftMix(std::uint64_t v) {
  return v ^ (v >> 47);
}
// The inverse of an odd number modulo 2^64 (Newton's steps).
std::uint64_t Inverse(std::uint64_t a) {
  std::uint64_t x = a;
  for (int i = 0; i < 6; ++i) x *= 2 - a * x;
  return x;
}
std::uint64_t Word(const std::string& text, size_t at) {
  std::uint64_t w;
  std::memcpy(&w, text.data() + at, sizeof(w));
  return w;
}
std::uint64_t Mixed(std::uint64_t word) {
  return ShiftMix(word * kMul) * kMul;
}
std::uint64_t Unmixed(std::uint64_t mixed) {
  return ShiftMix(mixed * Inverse(kMul)) * Inverse(kMul);
}
// The hash's state before the word at `at` (a multiple of 8).
std::uint64_t StateBefore(const std::string& text, size_t at) {
  std::uint64_t h = kSeed ^ (text.size() * kMul);
  for (size_t p = 0; p < at; p += 8) h = (h ^ Mixed(Word(text, p))) * kMul;
  return h;
}
// Rewrites the two words at `at` of changed so that from there on its hash
// runs as the one of original (of the same size, equal from at + 16 on), with
// bytes allowed by ok only; false when no such words were found.
bool MatchFrom(std::string& changed, const std::string& original, size_t at,
               const std::function<bool(char)>& ok) {
  const std::uint64_t before = StateBefore(changed, at);
  const std::uint64_t after = StateBefore(original, at + 16);
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (std::uint64_t n = 0; n < 50000000; ++n) {
    char first[8];
    std::uint64_t rest = n;
    for (char& c : first) {
      c = letters[rest % letters.size()];
      rest /= letters.size();
    }
    std::uint64_t w1;
    std::memcpy(&w1, first, sizeof(w1));
    const std::uint64_t mid = (before ^ Mixed(w1)) * kMul;
    const std::uint64_t w2 = Unmixed((after * Inverse(kMul)) ^ mid);
    char second[8];
    std::memcpy(second, &w2, sizeof(second));
    if (!std::all_of(second, second + 8, ok)) continue;
    changed.replace(at, 8, first, 8);
    changed.replace(at + 8, 8, second, 8);
    return true;
  }
  return false;
}
}  // namespace murmur

// A media folder its owner holds is read where it stands: renamed away
// after the hold, another media made at its name, the descriptions, their
// companions and the checksums of the set are those of the folder held (a
// UNIX media too: its platform folder's binary-set file and "pkg.xml"'s
// companion), while the lines name the media by its path. An object whose
// location was set before the rename reads the folder held where it was set;
// one whose location is set after it reads the other media.
TEST_F(Descriptions, AHeldMediaFolderIsReadWhereItStandsNotAtItsName) {
  struct Side {
    const char* name;
    int osId;
    int binarySet;
    std::function<bool(const PackageMedia&, const std::string&)> write;
    std::function<bool(KWPackageCache&, const kwfolder::Folder&, const std::string&)> read;
  };
  const Side sides[] = {
      {"Windows", 3, 3,
       [](const PackageMedia& m, const std::string& s) { return m.WriteWindows(s); },
       [](KWPackageCache& c, const kwfolder::Folder& f, const std::string& s) {
         return c.ReadWinPackageDetails(f, s);
       }},
      {"Unix", 16, 160,
       [](const PackageMedia& m, const std::string& s) { return m.WriteUnix(s, "linux-x8664"); },
       [](KWPackageCache& c, const kwfolder::Folder& f, const std::string& s) {
         c.setProcName("linux-x8664");
         return c.ReadUnixPackageDetails(f, s, 16);
       }},
  };
  for (const Side& side : sides) {
    SCOPED_TRACE(side.name);
    KWPackageCache(false).clearCachedXML(true, true);
    const std::string folder = Sub(std::string("held/") + side.name);
    auto describe = [&](unsigned int id, const std::string& content) {
      PackageMedia media;
      if (side.osId != 3) media.Platform("linux-x8664", 16, {{"linux-x8664", side.binarySet}});
      media.Package(id, side.binarySet)
          .BinarySet(side.binarySet, "Set")
          .File(id, "P\\a.dll", content);
      if (side.osId != 3) media.RootFile("pkg.xml", "");
      return media;
    };
    ASSERT_TRUE(side.write(describe(1, "held"), folder));
    kwfolder::Folder held;
    ASSERT_TRUE(kwhost::HoldRootFromOutside(folder, kwfolder::kNone, held).IsSuccess());
    KWPackageCache setFirst(Sub("install"), false, 7, true);
    setFirst.setDvdLocation(folder, side.osId == 3);
    ASSERT_EQ(0, ::rename(folder.c_str(), (folder + ".moved").c_str()));
    ASSERT_TRUE(side.write(describe(2, "at the name"), folder));

    KWPackageCache cache(Sub("install"), false, 5, true);
    ASSERT_TRUE(side.read(cache, held, folder));
    std::list<unsigned int> ids{1};
    std::list<UpdatePatches::BinaryV11> files;
    ASSERT_TRUE(
        ComputeKWMediaForRemoteActivity(cache, ids, side.osId, side.binarySet, files, nullptr));
    // The names of a UNIX set carry its platform folder.
    const std::string platform = side.osId == 3 ? "" : "linux-x8664/";
    std::map<std::string, std::string> sums;
    for (const UpdatePatches::BinaryV11& f : files) sums[f.getName()] = f.getChecksum();
    EXPECT_EQ(sums[platform + "a.dll"], kwtest::ChecksumText("held", side.osId != 3));
    // The companions' texts are the checksums of the descriptions they go with.
    const std::string moved = folder + ".moved/";
    const std::string binaryInfo = ReadTextFile(moved + platform + "BinaryInfo.xml.description");
    EXPECT_NE(binaryInfo, ReadTextFile(folder + "/" + platform + "BinaryInfo.xml.description"));
    EXPECT_EQ(sums[platform + "BinaryInfo.xml"], binaryInfo);
    if (side.osId != 3) {
      EXPECT_EQ(sums["pkg.xml"], ReadTextFile(moved + "pkg.xml.description"));
    }
    const std::string package = folder + (side.osId == 3 ? "/WinPackages.xml" : "/pkg.xml");
    EXPECT_EQ(CountLog("Get XML details from [" + package + "]"), 1);
    EXPECT_EQ(CountLog("/proc/self/fd"), 0);

    // By the location set before the rename: the folder held there.
    if (side.osId != 3) setFirst.setProcName("linux-x8664");
    ASSERT_TRUE(side.osId == 3 ? setFirst.ReadWinPackageDetails()
                               : setFirst.ReadUnixPackageDetails(16));
    files.clear();
    ASSERT_TRUE(
        ComputeKWMediaForRemoteActivity(setFirst, ids, side.osId, side.binarySet, files, nullptr));
    sums.clear();
    for (const UpdatePatches::BinaryV11& f : files) sums[f.getName()] = f.getChecksum();
    EXPECT_EQ(sums[platform + "a.dll"], kwtest::ChecksumText("held", side.osId != 3));

    // By the path set after the rename: the media at the name.
    KWPackageCache byPath(Sub("install"), false, 6, true);
    byPath.setDvdLocation(folder, side.osId == 3);
    if (side.osId != 3) byPath.setProcName("linux-x8664");
    ASSERT_TRUE(side.osId == 3 ? byPath.ReadWinPackageDetails()
                               : byPath.ReadUnixPackageDetails(16));
    std::list<unsigned int> other{2};
    files.clear();
    ASSERT_TRUE(
        ComputeKWMediaForRemoteActivity(byPath, other, side.osId, side.binarySet, files, nullptr));
  }
}

TEST_F(Descriptions, WindowsMediaReadsPackagesAndBinarySets) {
  const std::string side = Sub("media/Windows");
  PackageMedia media;
  media.Package(1, 3, {2}, {}, 1).Package(2, 3).BinarySet(3, "WinX64").File(1, "P1\\a.dll", "a");
  ASSERT_TRUE(media.WriteWindows(side));

  KWPackageCache cache(Sub("install"), false, 42, true);
  cache.setDvdLocation(side + "/", true);
  ASSERT_TRUE(cache.ReadWinPackageDetails());
  EXPECT_STREQ(cache.getDvdLocation(true),
               side.c_str());  // one trailing slash dropped from the field

  std::list<unsigned int> deps;
  bool reboot = false;
  EXPECT_EQ(cache.GetDependentPackages(1, deps, reboot, 3), 1);
  EXPECT_EQ(deps, std::list<unsigned int>({2}));
  EXPECT_TRUE(reboot);
  EXPECT_TRUE(cache.isBinarySetSupported(3));
  EXPECT_FALSE(cache.isBinarySetSupported(1));
  EXPECT_EQ(CountLog("Get XML details from [" + side + "/WinPackages.xml]"), 1);
  EXPECT_EQ(
      CountLog("Get XML details from [" + side + "/BinaryInfo.xml] with input: [" + side + "/]"),
      1);
}

TEST_F(Descriptions, SecondReaderGetsCachedCopyUntilCleared) {
  const std::string side = Sub("media/Unix");
  PackageMedia first;
  first.Package(5, 16).Platform("linux-x8664", 16, {{"linux-x8664", 16}});
  ASSERT_TRUE(first.WriteUnix(side, "linux-x8664"));

  KWPackageCache a(Sub("install"), false, 1, true);
  a.setDvdLocation(side, false);
  ASSERT_TRUE(a.ReadUnixPackageDetails(16));

  // The same files read again: served from the cache.
  KWPackageCache b(Sub("install"), false, 2, true);
  b.setDvdLocation(side, false);
  ASSERT_TRUE(b.ReadUnixPackageDetails(16));
  EXPECT_EQ(Described(b, {5, 6}, 16), std::list<unsigned long long>({5}));
  const std::string pkgKey = ToLowerCase((side + "/pkg.xml").c_str());
  const std::string binKey = ToLowerCase((side + "/linux-x8664/BinaryInfo.xml").c_str());
  EXPECT_EQ(CountLog("Got existing XML details by [" + pkgKey + "]"), 1);
  EXPECT_EQ(CountLog("Got existing XML details by [" + binKey + "]"), 1);

  // Each reader clears what the row names and the next reader reads the same
  // files; the counts of the copies served from the cache so far.
  struct Clearing {
    const char* what;
    bool packages;
    bool binarySets;
    int pkgServed;
    int binServed;
  };
  const Clearing clearings[] = {
      // Changes nothing and still succeeds.
      {"nothing cleared", false, false, 2, 2},
      // pkg.xml is decoded again, BinaryInfo.xml is still the cached one.
      {"the packages cleared", true, false, 2, 3},
      // The other way round.
      {"the binary sets cleared", false, true, 3, 3},
  };
  std::vector<std::unique_ptr<KWPackageCache>> readers;
  KWPackageCache* last = &b;
  int jobId = 2;
  for (const Clearing& row : clearings) {
    SCOPED_TRACE(row.what);
    EXPECT_TRUE(last->clearCachedXML(row.packages, row.binarySets));
    readers.push_back(std::make_unique<KWPackageCache>(Sub("install"), false, ++jobId, true));
    last = readers.back().get();
    last->setDvdLocation(side, false);
    ASSERT_TRUE(last->ReadUnixPackageDetails(16));
    EXPECT_EQ(CountLog("Got existing XML details by [" + pkgKey + "]"), row.pkgServed);
    EXPECT_EQ(CountLog("Got existing XML details by [" + binKey + "]"), row.binServed);
  }
  EXPECT_EQ(Described(*last, {5, 6}, 16), std::list<unsigned long long>({5}));
}

// A process that lives long (the host service) sees a description file
// change under the same path: the next read decodes the file as it is now,
// while a reader that holds the former one keeps it whole.
TEST_F(Descriptions, DescriptionChangedOnDiskIsDecodedAgain) {
  struct Change {
    const char* what;
    bool rename;          // written beside and renamed over, else rewritten in place
    bool keepModifiedAt;  // the former modification time put back afterwards
  };
  const Change changes[] = {
      {"rewritten in place, same size", false, false},
      {"rewritten in place, modification time put back", false, true},
      {"replaced by a rename", true, false},
  };
  int n = 0;
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    const std::string side = Sub("change" + std::to_string(++n) + "/Windows");
    PackageMedia before, after;
    before.Package(1, 3).BinarySet(3, "WinX64").File(1, "P1\\a.dll", "old text");
    after.Package(1, 3).BinarySet(3, "WinX64").File(1, "P1\\a.dll", "new text");
    ASSERT_TRUE(after.WriteWindows(side + ".next"));
    ASSERT_TRUE(before.WriteWindows(side));
    const std::string target = side + "/BinaryInfo.xml";
    const std::string next = ReadTextFile(side + ".next/BinaryInfo.xml");
    ASSERT_EQ(next.size(), ReadTextFile(target).size());
    ASSERT_NE(next, ReadTextFile(target));

    auto checksumOf = [](KWPackageCache& cache) { return ChecksumOf(cache, "P1\\a.dll"); };
    KWPackageCache first(Sub("install"), false, 1, true);
    first.setDvdLocation(side, true);
    ASSERT_TRUE(first.ReadWinPackageDetails());
    ASSERT_EQ(checksumOf(first), kwtest::WinChecksumText("old text"));

    // The modification and status-change times have a clock tick of a few
    // milliseconds: let one pass so that the change is a change.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    struct stat former;
    ASSERT_EQ(::stat(target.c_str(), &former), 0);
    if (change.rename) {
      ASSERT_TRUE(WriteTextFile(target + ".tmp", next));
      ASSERT_EQ(::rename((target + ".tmp").c_str(), target.c_str()), 0);
    } else {
      ASSERT_TRUE(WriteTextFile(target, next));
    }
    if (change.keepModifiedAt) {
      const struct timespec times[2] = {former.st_atim, former.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
    }
    struct stat now;
    ASSERT_EQ(::stat(target.c_str(), &now), 0);
    EXPECT_EQ(now.st_size, former.st_size);
    EXPECT_EQ(now.st_ino == former.st_ino, !change.rename);

    KWPackageCache second(Sub("install"), false, 2, true);
    second.setDvdLocation(side, true);
    ASSERT_TRUE(second.ReadWinPackageDetails());
    EXPECT_EQ(checksumOf(second), kwtest::WinChecksumText("new text"));
    EXPECT_EQ(checksumOf(first), kwtest::WinChecksumText("old text"));

    // Unchanged since: served from the cache again.
    const std::string key = ToLowerCase(target.c_str());
    const int hits = CountLog("Got existing XML details by [" + key + "]");
    KWPackageCache third(Sub("install"), false, 3, true);
    third.setDvdLocation(side, true);
    ASSERT_TRUE(third.ReadWinPackageDetails());
    EXPECT_EQ(checksumOf(third), kwtest::WinChecksumText("new text"));
    EXPECT_EQ(CountLog("Got existing XML details by [" + key + "]"), hits + 1);

    // Written again with the same text (a description fetched again that did
    // not change): the decoded one is kept.
    ASSERT_TRUE(WriteTextFile(target + ".tmp", next));
    ASSERT_EQ(::rename((target + ".tmp").c_str(), target.c_str()), 0);
    KWPackageCache fourth(Sub("install"), false, 4, true);
    fourth.setDvdLocation(side, true);
    ASSERT_TRUE(fourth.ReadWinPackageDetails());
    EXPECT_EQ(checksumOf(fourth), kwtest::WinChecksumText("new text"));
    EXPECT_EQ(CountLog("Got existing XML details by [" + key + "]"), hits + 2);
  }
}

// A description written again is compared with the text decoded before a
// block of the text at a time: the same text (its line ends and what follows
// a zero byte aside) keeps the decoded entry, with the lines of a whole read;
// any other text, the change in its first or its last block, is decoded anew.
TEST_F(Descriptions, ADescriptionWrittenAgainIsDecodedAgainOnlyWhenItsTextChanged) {
  const std::string side = Sub("again/Windows");
  PackageMedia media;
  media.Package(1, 3).BinarySet(3, "WinX64");
  const int count = 3000;
  for (int i = 0; i < count; ++i)
    media.FileNotOnDisk(1, "P\\f" + std::to_string(i) + ".dll", "content " + std::to_string(i));
  ASSERT_TRUE(media.WriteWindows(side));
  const std::string target = side + "/BinaryInfo.xml";
  const std::string text = ReadTextFile(target);
  ASSERT_GT(text.size(), 3u * 64u * 1024u);  // several blocks
  const std::string firstSum = kwtest::WinChecksumText("content 0");
  const std::string lastSum = kwtest::WinChecksumText("content " + std::to_string(count - 1));

  // The checksum the read finds for file i, and the read's "whole read" and
  // "cache" lines.
  auto checksumOf = [&](int i) {
    KWPackageCache cache(Sub("install"), false, 7, true);
    cache.setDvdLocation(side, true);
    if (!cache.ReadWinPackageDetails()) return std::string("(no read)");
    return ChecksumOf(cache, "P\\f" + std::to_string(i) + ".dll");
  };
  const std::string key = ToLowerCase(target.c_str());
  auto hits = [&] { return CountLog("Got existing XML details by [" + key + "]"); };
  auto reads = [&] { return CountLog("bytes from file [" + target + "]"); };
  ASSERT_EQ(checksumOf(0), firstSum);
  // The compare writes the lines of a whole read; whether the file was read
  // whole after it shows in how often it was opened.
  OpenCounter opens(side, "BinaryInfo.xml");
  ASSERT_TRUE(opens.ok());

  // A checksum text of the same length in place of another.
  auto swapped = [](std::string t, const std::string& from, const std::string& to) {
    const std::string::size_type at = t.find(">" + from + "<");
    if (at != std::string::npos) t.replace(at + 1, from.size(), to);
    return t;
  };
  std::string crlf = text;
  for (std::string::size_type at = crlf.find("><"); at != std::string::npos;
       at = crlf.find("><", at + 4))
    crlf.replace(at, 2, ">\r\n<");
  struct Case {
    const char* what;
    std::string written;
    bool kept;
    std::string first, last;  // what the read then finds for the first and the last file
  };
  const std::string otherSum(firstSum.size(), '7');
  const Case cases[] = {
      {"the same text", text, true, firstSum, lastSum},
      {"line ends between the elements", crlf, true, firstSum, lastSum},
      {"bytes after a zero byte", text + std::string("\0<x", 3), true, firstSum, lastSum},
      {"a change in the last block", swapped(text, lastSum, otherSum), false, firstSum, otherSum},
      {"a change in the first block", swapped(text, firstSum, otherSum), false, otherSum, lastSum},
      {"the text first read", text, false, firstSum, lastSum},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteTextFile(target + ".tmp", c.written));
    ASSERT_EQ(::rename((target + ".tmp").c_str(), target.c_str()), 0);
    const int hitsBefore = hits();
    const int readsBefore = reads();
    opens.Take();
    EXPECT_EQ(checksumOf(0), c.first);
    EXPECT_EQ(checksumOf(count - 1), c.last);
    // The first read takes the file again, the second finds it current.
    EXPECT_EQ(hits(), hitsBefore + (c.kept ? 2 : 1));
    EXPECT_EQ(reads(), readsBefore + 1);
    // The same text is compared only: the file is opened once, not read whole
    // after the compare.
    const int opened = opens.Take();
    if (c.kept) {
      EXPECT_EQ(opened, 1);
    }
  }
}

// A description fetched again whose text differs from the one decoded
// before, though its size and a plain string hash of it are the same (a text
// made to collide with the former one: another checksum for a file and a
// comment that brings the hash back), is decoded anew, by the read and by the
// reading ahead.
TEST_F(Descriptions, AnotherTextOfTheSameSizeAndStringHashIsDecodedAnew) {
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "read ahead first" : "read");
    const std::string side = Sub(ahead ? "collide2/Windows" : "collide1/Windows");
    ASSERT_TRUE(WriteOldTextSide(side));
    const std::string target = side + "/BinaryInfo.xml";
    // One line, with a comment before the closing tag whose words can be set.
    std::string text;
    for (char c : ReadTextFile(target))
      if (c != '\n' && c != '\r') text += c;
    const std::string::size_type close = text.rfind("</");
    ASSERT_NE(close, std::string::npos);
    text.insert(close, "<!--" + std::string(24, 'a') + "-->");
    const size_t words = (close + 4 + 7) / 8 * 8;  // the first whole word of the comment
    const std::string oldSum = kwtest::WinChecksumText("old text");
    const std::string newSum = kwtest::WinChecksumText("new text");
    ASSERT_EQ(oldSum.size(), newSum.size());
    std::string other = text;
    const std::string::size_type sum = other.find(">" + oldSum + "<");
    ASSERT_NE(sum, std::string::npos);
    other.replace(sum + 1, oldSum.size(), newSum);
    const bool found = murmur::MatchFrom(other, text, words, [](char c) {
      return c >= 0x20 && c < 0x7f && c != '-' && c != '<' && c != '>' && c != '&';
    });
    ASSERT_TRUE(found);
    ASSERT_EQ(other.size(), text.size());
    ASSERT_NE(other, text);
    ASSERT_EQ(std::hash<std::string_view>()(other), std::hash<std::string_view>()(text));

    ASSERT_TRUE(WriteTextFile(target, text));
    ASSERT_EQ(ChecksumRead(side, ahead, 1), oldSum);
    ASSERT_TRUE(WriteTextFile(target + ".tmp", other));
    ASSERT_EQ(::rename((target + ".tmp").c_str(), target.c_str()), 0);
    EXPECT_EQ(ChecksumRead(side, ahead, 2), newSum);
  }
}

// Without a digest (libcrypto missing, or a digest step failing) a
// description written again is never taken for the one decoded before: a
// text of the same size with another checksum is decoded anew, by the read
// and by the reading ahead, and so is the very same text.
TEST_F(Descriptions, WithoutADigestATextOfTheSameSizeIsDecodedAnew) {
  struct DigestFault {
    DigestFault() { kwsha::SetDigestFault(true); }
    ~DigestFault() { kwsha::SetDigestFault(false); }
  } fault;
  const std::string oldSum = kwtest::WinChecksumText("old text");
  const std::string newSum = kwtest::WinChecksumText("new text");
  ASSERT_EQ(oldSum.size(), newSum.size());
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "read ahead first" : "read");
    const std::string side = Sub(ahead ? "nodigest2/Windows" : "nodigest1/Windows");
    ASSERT_TRUE(WriteOldTextSide(side));
    const std::string target = side + "/BinaryInfo.xml";
    const std::string text = ReadTextFile(target);
    std::string other = text;
    const std::string::size_type sum = other.find(">" + oldSum + "<");
    ASSERT_NE(sum, std::string::npos);
    other.replace(sum + 1, oldSum.size(), newSum);
    const std::string key = ToLowerCase(target.c_str());
    ASSERT_EQ(ChecksumRead(side, ahead, 1), oldSum);
    const std::string* const writes[] = {&other, &text, &other};
    for (const std::string* written : writes) {
      ASSERT_TRUE(WriteTextFile(target + ".tmp", *written));
      ASSERT_EQ(::rename((target + ".tmp").c_str(), target.c_str()), 0);
      const int hits = CountLog("Got existing XML details by [" + key + "]");
      EXPECT_EQ(ChecksumRead(side, ahead, 2), written == &text ? oldSum : newSum);
      if (!ahead) {
        EXPECT_EQ(CountLog("Got existing XML details by [" + key + "]"), hits);
      }
    }
  }
}

// Without libcrypto no digest is made: such a text equals no text, not even
// one of the same size whose digest is missing too (both all zero).
TEST(DescriptionText, ATextWithoutADigestEqualsNone) {
  DescriptionTextId a, b;
  a.size = b.size = 100;
  a.digest.fill(7);
  b.digest.fill(7);
  a.known = b.known = true;
  EXPECT_TRUE(a.SameText(b));
  const struct { bool aKnown, bKnown; } unknown[] = {{false, false}, {true, false}, {false, true}};
  for (const auto& u : unknown) {
    a.known = u.aKnown;
    b.known = u.bKnown;
    EXPECT_FALSE(a.SameText(b)) << u.aKnown << u.bKnown;
  }
  a.known = b.known = true;
  b.size = 101;
  EXPECT_FALSE(a.SameText(b));
  b.size = 100;
  b.digest[31] = 8;
  EXPECT_FALSE(a.SameText(b));
}

// The key of the cache is the lower-cased path, but two files whose paths
// differ only in case are still two files: each reader gets its own.
TEST_F(Descriptions, PathsDifferingInCaseGetTheirOwnFile) {
  PackageMedia upper, lower;
  upper.Package(1, 16);
  lower.Package(2, 16);
  ASSERT_TRUE(upper.WritePackageFile(Sub("Media/pkg.xml"), true));
  ASSERT_TRUE(lower.WritePackageFile(Sub("media/pkg.xml"), true));

  KWPackageCache a(Sub("install"), false, 0, false);
  a.setDvdLocation(Sub("Media"), false);
  ASSERT_TRUE(a.ReadUnixPackageDetails(0));
  KWPackageCache b(Sub("install"), false, 0, false);
  b.setDvdLocation(Sub("media"), false);
  ASSERT_TRUE(b.ReadUnixPackageDetails(0));
  EXPECT_EQ(Described(b, {1, 2}, 16), std::list<unsigned long long>({2}));
  KWPackageCache c(Sub("install"), false, 0, false);
  c.setDvdLocation(Sub("Media"), false);
  ASSERT_TRUE(c.ReadUnixPackageDetails(0));
  EXPECT_EQ(Described(c, {1, 2}, 16), std::list<unsigned long long>({1}));
}

TEST_F(Descriptions, CachedFileDeletedFromDiskFailsTheRead) {
  PackageMedia media;
  media.Package(1, 16);
  ASSERT_TRUE(media.WritePackageFile(Sub("m/pkg.xml"), true));
  KWPackageCache a(Sub("install"), false, 0, false);
  a.setDvdLocation(Sub("m"), false);
  ASSERT_TRUE(a.ReadUnixPackageDetails(0));
  ASSERT_EQ(::unlink(Sub("m/pkg.xml").c_str()), 0);

  KWPackageCache b(Sub("install"), false, 0, false);
  b.setDvdLocation(Sub("m"), false);
  EXPECT_FALSE(b.ReadUnixPackageDetails(0));
  EXPECT_EQ(CountLog("File [" + Sub("install/Base/pkg.xml") + "] is not present."), 1);
  EXPECT_EQ(CountLog("Packages.xml file [" + Sub("m/pkg.xml") + "] does not exists"), 1);
}

// Files that do not decode: the read fails, nothing is stored, and once the
// file is mended the next read decodes it.
struct BadFile {
  const char* what;
  bool binaryInfo;
  std::string content;
};

void PrintTo(const BadFile& b, std::ostream* os) {
  *os << b.what;
}

class MalformedDescriptions : public PackageTest, public ::testing::WithParamInterface<BadFile> {};

TEST_P(MalformedDescriptions, FailAndDoNotPoisonTheCache) {
  const BadFile& bad = GetParam();
  const std::string side = Sub("w");
  PackageMedia media;
  media.Package(1, 1).BinarySet(1, "Windows").File(1, "a\\b.txt", "b");
  ASSERT_TRUE(media.WriteWindows(side));
  const std::string target = side + (bad.binaryInfo ? "/BinaryInfo.xml" : "/WinPackages.xml");
  const std::string good = ReadTextFile(target);
  ASSERT_TRUE(WriteTextFile(target, bad.content));

  KWPackageCache a(Sub("install"), false, 0, false);
  a.setDvdLocation(side, true);
  EXPECT_FALSE(a.ReadWinPackageDetails()) << bad.what;
  EXPECT_GE(CountLog("Failed to unserialize string ["), 1) << bad.what;

  ASSERT_TRUE(WriteTextFile(target, good));
  KWPackageCache b(Sub("install"), false, 0, false);
  b.setDvdLocation(side, true);
  EXPECT_TRUE(b.ReadWinPackageDetails()) << bad.what;
  EXPECT_TRUE(b.isBinarySetSupported(1));
}

std::string OtherClassXml() {
  UpdatePatches::BinaryInfo info;
  info.makeBinarySets();
  std::string text;
  XMLEncoder::serialize(info, text);
  return text;
}

std::string OtherPackageDetailsXml() {
  PackageMedia media;
  media.Package(1, 1);
  return media.DetailsXml();
}

INSTANTIATE_TEST_SUITE_P(
    Files, MalformedDescriptions,
    ::testing::Values(BadFile{"not xml", false, "this is not xml"},
                      BadFile{"truncated", false, OtherPackageDetailsXml().substr(0, 40)},
                      BadFile{"another message class", false, OtherClassXml()},
                      BadFile{"empty", false, ""}, BadFile{"binary info not xml", true, "<msg"},
                      BadFile{"binary info of package class", true, OtherPackageDetailsXml()}));

TEST_F(Descriptions, TextAfterZeroByteIsIgnoredAndLineBreaksAreRemoved) {
  // A name with line breaks inside its text content, and garbage after a NUL.
  PackageMedia media;
  media.Platform("linux-x8664", 16, {{"linux-x8664", 16}});
  std::string xml = media.DetailsXml();
  const std::string name = "linux-x8664";
  std::string::size_type at = xml.find(">" + name + "<");
  ASSERT_NE(at, std::string::npos);
  xml.replace(at + 1, name.size(), "\r\nlinux-\r\nx86\n\r\r64\n");
  xml += std::string("\0<garbage", 9);
  ASSERT_TRUE(WriteTextFile(Sub("u/pkg.xml"), xml));

  KWPackageCache cache(Sub("install"), false, 0, false);
  cache.setDvdLocation(Sub("u"), false);
  std::string platform;
  EXPECT_EQ(cache.getBSInfoFromUnixOSName("LINUX-X8664", platform), 16u);
  EXPECT_EQ(platform, "linux-x8664");
}

TEST_F(Descriptions, UnixLocationWithSlashFallsBackToBaseFolder) {
  const std::string install = Sub("install");
  PackageMedia media;
  media.Package(7, 16);
  ASSERT_TRUE(media.WritePackageFile(install + "/Base/pkg.xml", true));
  ASSERT_TRUE(kwtest::MakeFolders(Sub("emptymedia")));

  KWPackageCache cache(install, false, 0, false);
  cache.setDvdLocation(Sub("emptymedia") + "/", false);
  ASSERT_TRUE(cache.ReadUnixPackageDetails(0));
  EXPECT_STREQ(cache.getDvdLocation(false), Sub("emptymedia").c_str());
  EXPECT_EQ(Described(cache, {7}, 16), std::list<unsigned long long>({7}));
  EXPECT_EQ(CountLog("Get XML details returns [true], osId [-1] and file path [" + install +
                     "/Base/pkg.xml]"),
            1);
  // The package folder is the Base folder: the binary-set file is looked for there.
  ASSERT_TRUE(WriteTextFile(install + "/Base/linux-x86/BinaryInfo.xml",
                            PackageMedia().BinaryInfoXml(true)));
  EXPECT_TRUE(cache.ReadUnixPackageDetails(15));
}

// The install home's description and the binary-set file beside it are
// read below the home the object took hold of when it was made: the home is
// renamed away after that, and another home, describing another package and
// without a binary-set file, put at its name. What is read is the held
// home's.
TEST_F(Descriptions, TheBaseDescriptionIsReadInTheHomeHeldNotAtItsName) {
  KWPackageCache(false).clearCachedXML(true, true);
  const std::string install = Sub("install");
  const std::string away = Sub("install.away");
  PackageMedia held;
  held.Package(7, 16);
  ASSERT_TRUE(held.WritePackageFile(install + "/Base/pkg.xml", true));
  ASSERT_TRUE(WriteTextFile(install + "/Base/linux-x86/BinaryInfo.xml",
                            PackageMedia().BinaryInfoXml(true)));
  ASSERT_TRUE(kwtest::MakeFolders(Sub("emptymedia")));

  KWPackageCache cache(install, false, 0, true);
  ASSERT_EQ(::rename(install.c_str(), away.c_str()), 0);
  PackageMedia atName;
  atName.Package(8, 16);
  ASSERT_TRUE(atName.WritePackageFile(install + "/Base/pkg.xml", true));
  cache.setDvdLocation(Sub("emptymedia"), false);
  EXPECT_TRUE(cache.ReadUnixPackageDetails(15));
  EXPECT_EQ(Described(cache, {7, 8}, 16), std::list<unsigned long long>({7}));
}

TEST_F(Descriptions, UnixReadWithOsIdReadsPlatformBinaryInfo) {
  const std::string side = Sub("Unix");
  PackageMedia media;
  media.Package(1002, 31).BinarySet(31, "linux-x86").File(1002, "bin\\x", "x");
  ASSERT_TRUE(media.WriteUnix(side, "linux-x86"));

  KWPackageCache cache(Sub("install"), false, 0, false);
  cache.setDvdLocation(side, false);
  ASSERT_TRUE(cache.ReadUnixPackageDetails(15));
  EXPECT_EQ(CountLog("Get XML details from [" + side + "/linux-x86/BinaryInfo.xml]"), 1);

  // The package description is read but the binary-set file of another
  // platform is missing: the read fails, the description stays loaded.
  KWPackageCache other(Sub("install"), false, 0, false);
  other.setDvdLocation(side, false);
  EXPECT_FALSE(other.ReadUnixPackageDetails(16));
  EXPECT_EQ(CountLog("File [" + side + "/linux-x8664/BinaryInfo.xml] is not present."), 1);
  EXPECT_EQ(Described(other, {1002}, 31), std::list<unsigned long long>({1002}));
}

TEST_F(Descriptions, WindowsReadUsesPlatformFolderSetBefore) {
  const std::string side = Sub("Windows");
  PackageMedia media;
  media.Package(1, 1);
  ASSERT_TRUE(media.WritePackageFile(side + "/WinPackages.xml", false));
  ASSERT_TRUE(media.WriteBinaryInfo(side + "/sub", false));

  KWPackageCache cache(Sub("install"), false, 0, false);
  cache.setDvdLocation(side, true);
  EXPECT_FALSE(cache.ReadWinPackageDetails());
  cache.setProcName("sub");
  EXPECT_TRUE(cache.ReadWinPackageDetails());
}

// --------------------------------------------------------------------------- binary-set queries

class BinarySetQueries : public PackageTest {
 protected:
  void SetUp() override {
    PackageTest::SetUp();
    PackageMedia media;
    media.Platform("linux-x8664", 16, {{"linux-x8664", 16}, {"rhel-x8664", 161}})
        .Platform("linux-x86", 15, {{"linux-x86", 15}})
        .Platform("sles-x8664", 27, {{"RHEL-X8664", 271}, {"sles", 272}});
    ASSERT_TRUE(media.WritePackageFile(Sub("Unix/pkg.xml"), true));
  }
  KWPackageCache* Cache() {
    m_cache.reset(new KWPackageCache(Sub("install"), false, 9, false));
    m_cache->setDvdLocation(Sub("Unix"), false);
    return m_cache.get();
  }
  std::unique_ptr<KWPackageCache> m_cache;
};

TEST_F(BinarySetQueries, NameLookupTakesLastMatchWithoutRegardToCase) {
  std::string platform = "unchanged";
  EXPECT_EQ(Cache()->getBSInfoFromUnixOSName("rhel-x8664", platform), 271u);
  EXPECT_EQ(platform, "sles-x8664");
  EXPECT_EQ(Cache()->getBSInfoFromUnixOSName("LINUX-X86", platform), 15u);
  EXPECT_EQ(platform, "linux-x86");
  platform = "unchanged";
  EXPECT_EQ(Cache()->getBSInfoFromUnixOSName("aix", platform), 0u);
  EXPECT_EQ(platform, "unchanged");
  EXPECT_EQ(Cache()->getBSIdFromUnixOSName("sles"), 272u);
}

TEST_F(BinarySetQueries, NameListsByPlatformIds) {
  std::list<std::string> names{"kept"};
  EXPECT_TRUE(Cache()->getOSNamesUnderBSIDLst({27, 16, 99}, names, false));
  EXPECT_EQ(names, std::list<std::string>({"kept", "linux-x8664", "sles-x8664"}));

  std::list<std::string> sets;
  EXPECT_TRUE(Cache()->getBSNamesUnderBSIDLst({27, 16}, sets));
  EXPECT_EQ(sets, std::list<std::string>({"linux-x8664", "rhel-x8664", "RHEL-X8664", "sles"}));

  KWPackageCache* cache = Cache();
  std::list<int> valid{1};
  EXPECT_TRUE(cache->getValidBSIDLst({15, 27}, valid));
  EXPECT_EQ(valid, std::list<int>({1}));  // nothing loaded yet in this object
  ASSERT_TRUE(cache->ReadUnixPackageDetails(0));
  EXPECT_TRUE(cache->getValidBSIDLst({15, 27, 3}, valid));
  EXPECT_EQ(valid, std::list<int>({1, 15, 27}));
  EXPECT_TRUE(cache->getValidBSIDLst({3}, valid));
  EXPECT_EQ(valid, std::list<int>({1, 15, 27}));
}

TEST_F(BinarySetQueries, UnreadableDescriptionGivesFailureValues) {
  KWPackageCache cache(Sub("install"), false, 0, false);
  cache.setDvdLocation(Sub("nothing"), false);
  std::string platform = "unchanged";
  EXPECT_EQ(cache.getBSInfoFromUnixOSName("linux-x86", platform),
            std::numeric_limits<unsigned long long>::max());
  EXPECT_EQ(platform, "unchanged");
  std::list<std::string> names{"kept"};
  EXPECT_FALSE(cache.getOSNamesUnderBSIDLst({16}, names, true));
  EXPECT_FALSE(cache.getBSNamesUnderBSIDLst({16}, names));
  EXPECT_EQ(names, std::list<std::string>({"kept"}));
}

TEST_F(BinarySetQueries, PlatformFolderFromDescriptionMustBeOneFolder) {
  PackageMedia media;
  media.Package(1, 1).Platform("..", 16, {{"evil", 16}});
  ASSERT_TRUE(media.WritePackageFile(Sub("W/sub/WinPackages.xml"), false));
  ASSERT_TRUE(media.WritePackageFile(Sub("W/sub/pkg.xml"), true));
  // A binary-set file one folder up would be read if the name were trusted.
  ASSERT_TRUE(media.WriteBinaryInfo(Sub("W"), false));

  KWPackageCache cache(Sub("install"), false, 0, false);
  cache.setDvdLocation(Sub("W/sub"), true);
  cache.setDvdLocation(Sub("W/sub"), false);
  std::string platform;
  EXPECT_EQ(cache.getBSInfoFromUnixOSName("evil", platform), 16u);
  EXPECT_EQ(platform, "..");
  EXPECT_FALSE(cache.ReadWinPackageDetails());
  EXPECT_EQ(CountLog("Platform folder name [..] is not a safe folder name."), 1);
}

// --------------------------------------------------------------------------- settings

TEST_F(Descriptions, SettingsAndTempFolder) {
  KWPackageCache cache(Sub("install"), true, 5, true);
  char buffer[8] = "xxxxxxx";
  EXPECT_EQ(cache.getTempFolder(buffer, 1), 1);
  EXPECT_STREQ(buffer, "/tmp");
  cache.setDvdLocation("/w", true);
  cache.setDvdLocation("/u", false);
  cache.SetParams("/other", 6, false);
  EXPECT_STREQ(cache.getDvdLocation(true), "/w");  // kept by init
  EXPECT_STREQ(cache.getDvdLocation(false), "/u");
  EXPECT_EQ(cache.getErrMsg(), "");
  cache.SetTempPath(std::string(20000, 'a'));  // cut, never overflows
  EXPECT_TRUE(KWPackageCache::isNewLineInFile('\n'));
  EXPECT_TRUE(KWPackageCache::isNewLineInFile('\r'));
  EXPECT_FALSE(KWPackageCache::isNewLineInFile(' '));
}

// A media's own description is held to the bounds of this host's files, not
// to those of a peer's message: a binary description of 150,000 files (over
// 16 MB, more than a million elements and attributes) is read, and every
// file of it is part of the package's media.
TEST_F(Descriptions, ADescriptionOfAHundredAndFiftyThousandFilesIsRead) {
  const std::string side = Sub("large/Windows");
  const size_t count = 150000;
  PackageMedia media;
  media.Package(1, 3).BinarySet(3, "WinX64");
  for (size_t i = 0; i < count; ++i)
    media.FileNotOnDisk(
        1, "Payload\\folder" + std::to_string(i % 100) + "\\file" + std::to_string(i) + ".dll",
        "content " + std::to_string(i));
  ASSERT_TRUE(media.WriteWindows(side));
  const std::string text = ReadTextFile(side + "/BinaryInfo.xml");
  ASSERT_GT(text.size(), 16u * 1024u * 1024u);

  KWPackageCache cache(Sub("install"), false, 42, true);
  cache.setDvdLocation(side, true);
  ASSERT_TRUE(cache.ReadWinPackageDetails());
  std::list<unsigned int> packages{1};
  std::list<UpdatePatches::BinaryV11> files;
  ASSERT_TRUE(ComputeKWMediaForRemoteActivity(cache, packages, 3, 3, files, nullptr));
  size_t payload = 0;
  for (const UpdatePatches::BinaryV11& file : files)
    if (file.getRelativePath().rfind("Payload", 0) == 0) ++payload;
  EXPECT_EQ(payload, count);
}

// --------------------------------------------------------------------------- reading ahead

// The lines of levels 0 and 1 of the host's "AutoInstall" log, from the
// level on ("L1 [tag] text"): what a line says, without its time, process
// and thread.
std::vector<std::string> LogLinesFrom(size_t offset) {
  const std::string all = ReadTextFile(kwhost::Path("log/AutoInstall.log"));
  std::istringstream in(offset < all.size() ? all.substr(offset) : std::string());
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    const std::string::size_type level = line.find(" L");
    if (level == std::string::npos) continue;
    const std::string said = line.substr(level + 1);
    if (said.compare(0, 3, "L0 ") == 0 || said.compare(0, 3, "L1 ") == 0) lines.push_back(said);
  }
  return lines;
}

size_t LogSize() {
  return ReadTextFile(kwhost::Path("log/AutoInstall.log")).size();
}

// A Windows and a UNIX media: the reading ahead takes the files that the
// read of the side takes (the read then finds both in the parse cache) and
// writes no line of its own.
TEST_F(Descriptions, DescriptionsReadAheadAreTheOnesTheReadFinds) {
  struct Case {
    bool windows;
    int osId;
    const char* folder;
    const char* binaryInfo;  // below the folder
  };
  const Case cases[] = {{true, 3, "media/Windows", "BinaryInfo.xml"},
                        {false, 16, "media/Unix", "linux-x8664/BinaryInfo.xml"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string side = Sub(c.folder);
    PackageMedia media;
    if (c.windows) {
      media.Package(1, 3).BinarySet(3, "WinX64").File(1, "P1\\a.dll", "a");
      ASSERT_TRUE(media.WriteWindows(side));
    } else {
      media.Package(5, 16).Platform("linux-x8664", 16, {{"linux-x8664", 16}});
      media.BinarySet(16, "linux-x8664").File(5, "bin/x", "x");
      ASSERT_TRUE(media.WriteUnix(side, "linux-x8664"));
    }
    const size_t before = LogSize();
    // The media folder as the job names it, with a trailing separator.
    ReadAhead(side + "/", c.osId).reset();
    EXPECT_EQ(LogSize(), before);

    KWPackageCache cache(Sub("install"), false, 7, true);
    cache.setDvdLocation(side + "/", c.windows);
    if (!c.windows) cache.setProcName("linux-x8664");
    ASSERT_TRUE(c.windows ? cache.ReadWinPackageDetails() : cache.ReadUnixPackageDetails(c.osId));
    const std::string packageFile = side + (c.windows ? "/WinPackages.xml" : "/pkg.xml");
    EXPECT_EQ(CountLog("Got existing XML details by [" + ToLowerCase(packageFile.c_str()) + "]"),
              1);
    const std::string binaryFile = side + "/" + c.binaryInfo;
    EXPECT_EQ(CountLog("Got existing XML details by [" + ToLowerCase(binaryFile.c_str()) + "]"), 1);
    EXPECT_EQ(CountLog("Current file [" + binaryFile + "]"), 0);
  }
  // A UNIX id without a platform name reads nothing ahead.
  EXPECT_EQ(ReadAhead(Sub("media/Unix"), 9999), nullptr);
}

// A description that cannot be read or does not decode: the reading ahead
// stores nothing and says nothing, and the read fails with the very lines it
// writes without a reading ahead, at the levels a job reads ahead at (0 and
// 1; in a log of detail a good file found in the parse cache reads
// differently from one decoded).
TEST_F(Descriptions, ADescriptionThatFailsAheadFailsTheReadWithItsOwnLines) {
  struct Case {
    const char* what;
    const char* file;  // below the media folder; empty: nothing changed
    std::string content;
  };
  const Case cases[] = {
      {"package file not xml", "WinPackages.xml", "this is not xml"},
      {"package file truncated", "WinPackages.xml", OtherPackageDetailsXml().substr(0, 40)},
      {"binary info truncated", "BinaryInfo.xml", "<msg"},
      {"binary info of the package class", "BinaryInfo.xml", OtherPackageDetailsXml()},
      {"binary info missing", "BinaryInfo.xml", std::string()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string side = Sub(std::string("bad/") + c.what);
    PackageMedia media;
    media.Package(1, 1).BinarySet(1, "Windows").File(1, "a\\b.txt", "b");
    ASSERT_TRUE(media.WriteWindows(side));
    const std::string target = side + "/" + c.file;
    if (c.content.empty())
      ASSERT_EQ(::unlink(target.c_str()), 0);
    else
      ASSERT_TRUE(WriteTextFile(target, c.content));

    std::vector<std::string> runs[2];
    for (int ahead = 0; ahead < 2; ++ahead) {
      KWPackageCache(false).clearCachedXML(true, true);
      const size_t before = LogSize();
      if (ahead) ReadAhead(side, 3).reset();
      EXPECT_EQ(LogSize(), before);
      KWPackageCache cache(Sub("install"), false, 9, false);
      cache.setDvdLocation(side, true);
      EXPECT_FALSE(cache.ReadWinPackageDetails());
      runs[ahead] = LogLinesFrom(before);
    }
    EXPECT_FALSE(runs[0].empty());
    EXPECT_EQ(runs[1], runs[0]);
  }
}

// A read of a file that is being read ahead waits for that reading and takes
// what it stored: a binary-set file of 40,000 files takes far longer to
// decode than the read takes to reach it, so a read that did not wait would
// decode the file itself.
TEST_F(Descriptions, AReadWaitsForTheReadingAheadOfItsFile) {
  const std::string side = Sub("large/Windows");
  PackageMedia media;
  media.Package(1, 3).BinarySet(3, "WinX64");
  for (size_t i = 0; i < 40000; ++i)
    media.FileNotOnDisk(1, "Payload\\f" + std::to_string(i % 100) + "\\" + std::to_string(i),
                        "c" + std::to_string(i));
  ASSERT_TRUE(media.WriteWindows(side));

  std::unique_ptr<DescriptionsReadAhead> ahead = ReadAhead(side, 3);
  ASSERT_NE(ahead, nullptr);
  KWPackageCache cache(Sub("install"), false, 42, true);
  cache.setDvdLocation(side, true);
  ASSERT_TRUE(cache.ReadWinPackageDetails());
  const std::string binaryFile = side + "/BinaryInfo.xml";
  EXPECT_EQ(CountLog("Got existing XML details by [" + ToLowerCase(binaryFile.c_str()) + "]"), 1);
  EXPECT_EQ(CountLog("Current file [" + binaryFile + "]"), 0);
  ahead.reset();
  ASSERT_TRUE(cache.getBinaryInfo().isSetBinarySets());
}

// --------------------------------------------------------------------------- concurrency

TEST_F(Descriptions, ReadersInManyThreadsEachGetAWholeCopy) {
  const std::string side = Sub("c/Windows");
  PackageMedia media;
  for (unsigned int id = 1; id <= 50; ++id) media.Package(id, 3, {id + 1});
  media.BinarySet(3, "WinX64").File(1, "x\\y", "z");
  ASSERT_TRUE(media.WriteWindows(side));

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (t == 0 && i % 5 == 0) KWPackageCache(false).clearCachedXML(true, true);
        KWPackageCache cache(side, false, static_cast<unsigned long long>(t), false);
        cache.setDvdLocation(side, true);
        std::list<unsigned int> deps;
        bool reboot = false;
        if (!cache.ReadWinPackageDetails() ||
            cache.GetDependentPackages(50, deps, reboot, 3) != 1 ||
            deps != std::list<unsigned int>({51}))
          ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// A clear of the parse cache (the Mainhost's clear request) may come at any
// moment beside reads: a read of a good description never fails for it. The
// readers stop at the first failure, else after a few seconds of real time or
// a bounded number of reads.
TEST_F(Descriptions, ReadsBesideClearsOfTheCacheNeverFail) {
  const std::string side = Sub("race/Windows");
  PackageMedia media;
  media.Package(1, 3, {2}).Package(2, 3).BinarySet(3, "WinX64").File(1, "P1\\a.dll", "a");
  ASSERT_TRUE(media.WriteWindows(side));
  // Quiet log: the reads and clears are many.
  ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nDebugLevel", 0));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const long kMaxReads = 200000;
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::atomic<long> failures{0};
  std::atomic<long> clears{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    // The clearer never sleeps on the lock: it takes it the moment it is
    // free, as a clear that lands between any two steps of a read.
    KWPackageCache clearer(false);
    while (!stop.load()) {
      if (g_CriticalSectionPackageCache.enter(false) == 0) continue;
      clearer.clearCachedXML(true, true);
      g_CriticalSectionPackageCache.leave();
      ++clears;
    }
  });
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      KWPackageCache cache(side, false, static_cast<unsigned long long>(t), false);
      while (!stop.load()) {
        cache.setDvdLocation(side, true);
        std::list<unsigned int> deps;
        bool reboot = false;
        const bool read = cache.ReadWinPackageDetails() &&
                          cache.GetDependentPackages(1, deps, reboot, 3) == 1 &&
                          deps == std::list<unsigned int>({2});
        if (!read) {
          ++failures;
          stop = true;
        }
        if (++reads >= kMaxReads || std::chrono::steady_clock::now() >= deadline) stop = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << "after " << reads.load() << " reads beside " << clears.load()
                                << " clears";
  EXPECT_GT(clears.load(), 0);
  EXPECT_EQ(CountLog("Failed to get unserialized XML details"), 0);
}

}  // namespace
