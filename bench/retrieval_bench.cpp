// Retrieval engine throughput.
//
// Check phase: every file of a side already in the cache and current; the
// engine reads each one for its CRC on 5 threads. Reference: a zlib crc32
// pass over the same files with 5 threads.
//
// Get phase: every file pending; the engine fetches them from nginx on
// loopback through 5 media-access clones (and checks each against its
// published checksum). Reference: `xargs -P5 curl` fed the whole URL list of
// the same files (five long-lived curl processes, each fetching a fifth of the
// files over one connection) into another folder, in the same run.
//
// Sets: 20,000 files of 64 KiB and 20 files of 200 MiB (KW_BENCH_SMALL=1
// divides both counts by 10; KW_BENCH_COUNT_64K and KW_BENCH_COUNT_200M set
// them). Each phase and its reference run
// KW_BENCH_REPEAT times (3 by default); medians are printed.
// Run: build with -DKW_BUILD_BENCH=ON, then ./bench/retrieval_bench (it makes
// its folders beside itself and removes them at the end).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "BenchUtil.h"
#include "nPatchDownload/CPackagesRetrieval.h"
#include "installcommon/CPatchDebug.h"
#include "installcommon/CPatchInstallCommon.h"
#include "platform/CTqFile.h"
#include "platform/IFolderStruct.h"
#include "platform/IMediaAccess.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "tests/support/RetrievalStubs.h"

extern char** environ;

using namespace nPatchDownload;
using namespace retrievaltest;

namespace {

constexpr int kOs = 3;
constexpr int kThreads = 5;

struct FileSet {
  const char* name;
  int count;
  uint64_t size;
};

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

uint32_t ZlibCrcOfFile(const std::string& path, std::vector<unsigned char>& buffer) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  uLong crc = crc32(0L, Z_NULL, 0);
  if (fd < 0) return 0;
  ssize_t n;
  while ((n = read(fd, buffer.data(), buffer.size())) > 0)
    crc = crc32(crc, buffer.data(), static_cast<uInt>(n));
  close(fd);
  return static_cast<uint32_t>(crc);
}

// Runs argv with stdin from a file; the exit status.
int Run(const std::vector<std::string>& args, const std::string& input = std::string()) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!input.empty()) posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// nginx serving root on 127.0.0.1:port until destroyed.
class Nginx {
 public:
  Nginx(const std::string& folder, const std::string& root, int port) : m_folder(folder) {
    mkdir((folder + "/logs").c_str(), 0755);
    std::ofstream conf((folder + "/nginx.conf").c_str());
    // Workers read the bench's private folders as the bench's own user.
    if (geteuid() == 0) conf << "user root root;\n";
    conf << "worker_processes 2;\ndaemon off;\npid " << folder << "/nginx.pid;\n"
         << "error_log " << folder << "/logs/error.log;\n"
         << "events { worker_connections 1024; }\n"
         << "http { access_log off; sendfile on; keepalive_requests 100000;\n"
         << "  client_body_temp_path " << folder << "/tmp; proxy_temp_path " << folder
         << "/tmp; fastcgi_temp_path " << folder << "/tmp; uwsgi_temp_path " << folder
         << "/tmp; scgi_temp_path " << folder << "/tmp;\n"
         << "  server { listen 127.0.0.1:" << port << "; root " << root << "; } }\n";
    conf.close();
    std::string c = folder + "/nginx.conf";
    std::string p = folder;
    char* argv[] = {const_cast<char*>("nginx"),
                    const_cast<char*>("-c"),
                    &c[0],
                    const_cast<char*>("-p"),
                    &p[0],
                    nullptr};
    if (posix_spawnp(&m_pid, "nginx", nullptr, nullptr, argv, environ) != 0)
      posix_spawn(&m_pid, "/usr/sbin/nginx", nullptr, nullptr, argv, environ);
    // Ready when it accepts a connection.
    for (int i = 0; i < 250; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
      close(fd);
      if (up) break;
      usleep(20 * 1000);
    }
  }
  ~Nginx() {
    if (m_pid > 0) {
      kill(m_pid, SIGQUIT);
      waitpid(m_pid, nullptr, 0);
    }
  }

 private:
  std::string m_folder;
  pid_t m_pid = 0;
};

class Bench {
 public:
  explicit Bench(const std::string& folder) : m_folder(folder) {
    setenv("KW_HOST_ROOT", (folder + "/host").c_str(), 1);
    mkdir((folder + "/host").c_str(), 0700);
    CPatchInstallCommon::Initialize();
    UpdatePatches::RegisterSubsystem();
  }

  // The media folder (directory type 2) of a layout under root.
  std::string MediaFolder(const char* layout, const std::string& root, const FullVersion& v) {
    tFolderStructParam p;
    IComponentsRetrieval::fillInFolderStructParams(p, v, layout, root, "/");
    int readerStatus = 0;
    CPatchDebug events;
    std::unique_ptr<KWInstallCommonUtils::IFolderStruct> reader =
        IComponentsRetrieval::ConstructFolderStructObjects(p, events, readerStatus);
    std::string path =
        reader ? reader->GetFolderPath(2, CPatchInstallCommon::GetUpdateOSNameFromID(kOs, false),
                                       FullVersion(_SPVersion(0)), false)
               : "";
    return path;
  }

  void RunSet(const FileSet& set, int port) {
    FullVersion version(_SPVersion(20, 0, 512, 0));
    version.Set(0, 11);
    version.Set(1, 80);
    const std::string setFolder = m_folder + "/" + set.name;
    const std::string cache = setFolder + "/cache";
    const std::string curlOut = setFolder + "/curl";
    const std::string dcRoot = setFolder + "/dc";
    const char* localLayout = KWInstallCommonUtils::IFolderStruct::GetDefaultLocalCacheStruct(true);
    const char* centerLayout =
        KWInstallCommonUtils::IFolderStruct::GetDefaultDownloadCenterStruct(true, false);
    const std::string server = "127.0.0.1:" + std::to_string(port);
    const std::string centerMedia = MediaFolder(centerLayout, dcRoot, version);
    const std::string localMedia = MediaFolder(localLayout, cache, version);
    // The bench's own folders, made as it sets its files up.
    auto makeFolders = [](const std::string& path) {
      std::error_code ignored;
      std::filesystem::create_directories(path, ignored);
    };
    makeFolders(centerMedia);
    makeFolders(localMedia);

    // The download center's files (hard-linked into the cache for each check).
    ListBuilder builder;
    uint64_t bytes = 0;
    std::vector<std::string> names;
    std::vector<unsigned char> buffer(1 << 20);
    for (int i = 0; i < set.count; ++i) {
      const std::string name = "d" + std::to_string(i / 1000) + "/f" + std::to_string(i) + ".bin";
      makeFolders(centerMedia + "/d" + std::to_string(i / 1000));
      kwbench::WriteXorshiftFile(centerMedia + "/" + name, set.size, 0x9e3779b97f4a7c15ULL + i);
      UpdatePatches::BinaryV11 file;
      file.setRelativePath(name);
      file.setChecksum(std::to_string(ZlibCrcOfFile(centerMedia + "/" + name, buffer)));
      builder.files.push_back(file);
      names.push_back(name);
      bytes += set.size;
    }
    const double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);

    Nginx nginx(setFolder, dcRoot, port);
    CMediaConfiguration files(kProtocolHttp, cache, server, false, false);
    const std::string sourceRoot = server + centerMedia.substr(dcRoot.size());
    std::vector<double> refChecks, checks, gets, curls;
    int getStatus = 0;
    uint64_t fetched = 0;
    int curlRc = 0;
    for (int rep = 0; rep < m_repeats; ++rep) {
      // The cache holds every file (hard links of the download center's).
      for (const std::string& name : names) {
        makeFolders(localMedia + "/" + name.substr(0, name.find('/')));
        link((centerMedia + "/" + name).c_str(), (localMedia + "/" + name).c_str());
      }
      // Reference check: zlib crc32 over the same files, 5 threads.
      std::atomic<size_t> next{0};
      auto start = std::chrono::steady_clock::now();
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&]() {
          std::vector<unsigned char> local(1 << 20);
          for (size_t i; (i = next.fetch_add(1)) < names.size();)
            ZlibCrcOfFile(localMedia + "/" + names[i], local);
        });
      }
      for (auto& t : threads) t.join();
      refChecks.push_back(Seconds(start));

      CPatchDebug events;
      TestJob job(1 + rep);
      TestDataManager data(events);
      CPatchThreadPool checkPool(events);
      CPatchThreadPool getPool(events);
      IMediaAccess* media = nullptr;
      if (CreateMediaAccess(files, files, events, media) != 0) {
        printf("%-10s media access cannot be created\n", set.name);
        return;
      }
      // The cache root held once and lent to the media access and the
      // retrievals, as the download job lends it.
      auto held = std::make_shared<kwfolder::Folder>();
      if (kwhost::HoldRootFromOutside(cache, kwfolder::kMake, *held).IsSuccess()) {
        media->HoldLocalCache(held);
        data.heldRoot = held.get();
      }
      tThreadPoolParams params;
      params.maxThreads = kThreads;
      params.minThreads = 1;
      params.initialThreads = 1;
      params.idleMs = 6000;
      params.joinTimeout = 20000;
      checkPool.InitializeThreadPool(params, nullptr);
      getPool.InitializeThreadPool(params, media);
      CPolicyProvider policy({}, {}, 3, FullVersion(), "", params, params, true, 1);
      policy.SetCandidateVersion(version);
      policy.PopulateSourceRoots({{kOs, sourceRoot}});
      std::set<tRetrievalSide> sides = {tRetrievalSide(kOs, version)};
      tFolderStructParamWrapper folders;
      IComponentsRetrieval::fillInFolderStructParams(folders.downloadCenter, version, centerLayout,
                                                     server, "/");
      IComponentsRetrieval::fillInFolderStructParams(folders.currentLocalCache, version,
                                                     localLayout, cache, "/");
      IComponentsRetrieval::fillInFolderStructParams(folders.latestSPLocalCache, version,
                                                     localLayout, cache + "-none", "/");
      IComponentsRetrieval::fillInFolderStructParams(folders.previousMRLocalCache, version,
                                                     localLayout, cache + "-none", "/");
      tComponentsParams componentParams(job, events, builder, checkPool, getPool, version, sides,
                                        folders, data, policy);
      int status = 0;
      std::unique_ptr<CPackagesRetrieval> engine(new CPackagesRetrieval(componentParams, status));

      tRetrievalEntry entry;
      uint64_t processed = 0;
      std::set<std::string> pendingNames;
      uint64_t freeKB = 1ULL << 40;
      uint64_t fileCount = 0;
      uint64_t byteCount = 0;
      std::mutex m1, m2, m3, m4, m5, m6, m7;
      tSyncPendingList pending(m1, entry.m_pendingPositions);
      tSyncBigInteger processedCount(m2, processed);
      tSyncBigInteger retrieved(m3, entry.m_retrievedCount);
      tSyncBigInteger freeSpace(m4, freeKB);
      tSyncStringSet namesSet(m5, pendingNames);
      tSyncBigInteger fileCounter(m6, fileCount);
      tSyncBigInteger byteCounter(m7, byteCount);

      start = std::chrono::steady_clock::now();
      engine->ComputeFilesPendingDownload(*sides.begin(), pending, processedCount, entry.m_allFiles,
                                          freeSpace, entry.m_bModified, namesSet, entry.m_status);
      engine->WaitForTasks();
      checks.push_back(Seconds(start));
      if (!entry.m_pendingPositions.empty())
        printf("%-10s check left %zu files pending\n", set.name, entry.m_pendingPositions.size());

      // Get phase: everything pending, into an empty cache.
      kwbench::RemoveBenchTree(cache);
      std::vector<tListedFile> all;
      std::vector<uint32_t> positions;
      for (size_t i = 0; i < names.size(); ++i) {
        all.emplace_back(names[i], "", builder.files[i].getChecksum());
        positions.push_back(static_cast<uint32_t>(i));
      }
      tRetrievalEntryMap none;
      start = std::chrono::steady_clock::now();
      engine->GetComponentFiles(*sides.begin(), "", freeSpace, positions, all, retrieved,
                                fileCounter, byteCounter, none, none, entry.m_status, false);
      engine->WaitForTasks();
      gets.push_back(Seconds(start));
      getStatus = entry.m_status;
      fetched = fileCount;
      engine.reset();
      DestroyMediaAccess(media);

      // Reference: 5 parallel curl processes fed the whole URL list: each
      // fetches a fifth of the files over one connection.
      std::vector<std::pair<std::string, std::string>> urls;
      for (const std::string& name : names)
        urls.emplace_back("http://" + sourceRoot + "/" + name, curlOut + "/" + name);
      const std::string lists = kwbench::WriteCurlLists(setFolder, urls, kThreads);
      start = std::chrono::steady_clock::now();
      curlRc = lists.empty() ? -1
                             : Run({"xargs", "-P", std::to_string(kThreads), "-n", "1", "-a", lists,
                                    "curl", "-s", "-f", "--create-dirs", "-K"});
      curls.push_back(Seconds(start));
      kwbench::RemoveBenchTree(curlOut);
    }
    const double refCheck = Median(refChecks), check = Median(checks);
    const double get = Median(gets), curl = Median(curls);
    printf("%-10s %d files of %llu bytes, load average %s\n", set.name, set.count,
           static_cast<unsigned long long>(set.size), kwbench::LoadAverage().c_str());
    printf(
        "%-10s check: engine %.0f MB/s (%.2f s), zlib crc32 x5 %.0f MB/s (%.2f s), "
        "engine/zlib time %.2f (median of %d)\n",
        set.name, mb / check, check, mb / refCheck, refCheck, check / refCheck, m_repeats);
    printf(
        "%-10s get:   engine %.0f files/s %.0f MB/s (%.2f s, status %d, %llu files), "
        "xargs -P5 curl (whole list) %.0f files/s %.0f MB/s (%.2f s, rc %d), engine/curl time "
        "%.2f (median of %d)\n",
        set.name, set.count / get, mb / get, get, getStatus,
        static_cast<unsigned long long>(fetched), set.count / curl, mb / curl, curl, curlRc,
        get / curl, m_repeats);
    fflush(stdout);
    kwbench::RemoveBenchTree(setFolder);
  }

 private:
  // The middle figure, or the mean of the middle two for an even count.
  static double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    if (n == 0) return 0;
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
  }
  std::string m_folder;
  int m_repeats = static_cast<int>(kwbench::EnvNumber("KW_BENCH_REPEAT", 3));
};

}  // namespace

int main() {
  const std::string folder = kwbench::MakeFolderBesideProgram("retrieval_bench");
  if (folder.empty()) return 1;
  const bool small = getenv("KW_BENCH_SMALL") != nullptr;
  // KW_BENCH_COUNT_64K / KW_BENCH_COUNT_200M set the counts of a scaled-down run.
  auto count = [small](const char* name, int full) {
    return static_cast<int>(kwbench::EnvNumber(name, small ? full / 10 : full));
  };
  const FileSet sets[] = {{"64KiB", count("KW_BENCH_COUNT_64K", 20000), 64 * 1024},
                          {"200MiB", count("KW_BENCH_COUNT_200M", 20), 200ULL * 1024 * 1024}};
  Bench bench(folder);
  for (const FileSet& set : sets)
    if (set.count > 0) bench.RunSet(set, kwbench::FreePort(htonl(INADDR_LOOPBACK)));
  kwbench::RemoveBenchTree(folder);
  return 0;
}
