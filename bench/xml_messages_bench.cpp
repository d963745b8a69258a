// Speed of the XML message layer: encode and decode of a small reply and of a
// large cache file list (10,000 media files), next to a plain pugixml parse of
// the same bytes (the reference: the decoder parses with pugixml, then checks
// and builds the message).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/KwMessages.h"
#include "platform/XMLEncoder.h"

// Allocations through operator new (the library's; pugixml takes its blocks
// from malloc), counted so that the decode reports allocations per file.
static size_t g_newCalls = 0;

// The pairs below are malloc and free throughout.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
  ++g_newCalls;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) {
  return operator new(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}

namespace {

UpdatePatches::GenericResponse SmallReply() {
  UpdatePatches::GenericResponse reply;
  reply.setErrorCode(0);
  reply.setErrorMessage("Requested operation on client succeeded");
  return reply;
}

UpdatePatches::CacheOpReq FileList(int files) {
  UpdatePatches::CacheOpReq req;
  req.setOpJobId(4711);
  req.setCacheOpcode(5);
  UpdatePatches::FilesForRel rel;
  rel.setReleaseId(16);
  UpdatePatches::FilesForOS os;
  os.setOsId(5);
  UpdatePatches::BinaryV11 bin;
  for (int i = 0; i < files; ++i) {
    bin.setRelativePath("Unix/linux-x8664/pkg" + std::to_string(i % 97) + "/file" +
                        std::to_string(i) + ".tar");
    bin.setChecksum("0x" + std::to_string(100000000 + i));
    os.addMediaFiles(bin);
  }
  rel.addOsFiles(os);
  req.addReleaseFilesList(rel);
  return req;
}

void BM_EncodeSmall(benchmark::State& state) {
  UpdatePatches::GenericResponse reply = SmallReply();
  std::string text;
  for (auto _ : state) {
    kwxml::Encode(reply, text);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_EncodeSmall);

void BM_DecodeSmall(benchmark::State& state) {
  std::string text;
  kwxml::Encode(SmallReply(), text);
  for (auto _ : state) {
    std::unique_ptr<CNMessageBase> m;
    kwxml::Decode(text.data(), text.size(), m);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_DecodeSmall);

void BM_EncodeFileList(benchmark::State& state) {
  UpdatePatches::CacheOpReq req = FileList(static_cast<int>(state.range(0)));
  std::string text;
  for (auto _ : state) {
    kwxml::Encode(req, text);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_EncodeFileList)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_DecodeFileList(benchmark::State& state) {
  std::string text;
  kwxml::Encode(FileList(static_cast<int>(state.range(0))), text);
  const size_t newCallsBefore = g_newCalls;
  for (auto _ : state) {
    std::unique_ptr<CNMessageBase> m;
    kwxml::Decode(text.data(), text.size(), m);
  }
  state.counters["allocs_per_file"] =
      double(g_newCalls - newCallsBefore) / double(state.iterations()) / double(state.range(0));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_DecodeFileList)->Arg(10000)->Unit(benchmark::kMillisecond);

// The reference: pugixml parsing the same text with the decoder's options,
// into a fresh document each time.
void PugixmlParse(benchmark::State& state, const std::string& text) {
  const unsigned int options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol |
                               pugi::parse_ws_pcdata | pugi::parse_fragment;
  for (auto _ : state) {
    pugi::xml_document doc;
    pugi::xml_parse_result r =
        doc.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_PugixmlSmall(benchmark::State& state) {
  std::string text;
  kwxml::Encode(SmallReply(), text);
  PugixmlParse(state, text);
}
BENCHMARK(BM_PugixmlSmall);

void BM_PugixmlFileList(benchmark::State& state) {
  std::string text;
  kwxml::Encode(FileList(static_cast<int>(state.range(0))), text);
  PugixmlParse(state, text);
}
BENCHMARK(BM_PugixmlFileList)->Arg(10000)->Unit(benchmark::kMillisecond);

// Prints each run as usual and, at the end, the decode of the file list next
// to the pugixml parse of the same bytes (medians when repeated; wall and CPU
// time) with the load.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      const std::string name = run.run_name.str();
      Times& slot = name.rfind("BM_DecodeFileList", 0) == 0    ? m_library
                    : name.rfind("BM_PugixmlFileList", 0) == 0 ? m_reference
                                                               : m_unused;
      if (median || slot.wall == 0) slot = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (m_library.wall <= 0 || m_reference.wall <= 0 || m_reference.cpu <= 0) return;
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf(
        "decode of the file list: library %.3f ms, pugixml %.3f ms, ratio %.2fx; "
        "CPU time %.3f ms, %.3f ms, ratio %.2fx (load %.2f %.2f %.2f)\n",
        m_library.wall, m_reference.wall, m_library.wall / m_reference.wall, m_library.cpu,
        m_reference.cpu, m_library.cpu / m_reference.cpu, load[0], load[1], load[2]);
  }

 private:
  struct Times {
    double wall = 0, cpu = 0;
  };
  Times m_library, m_reference, m_unused;
};

}  // namespace

int main(int argc, char** argv) {
  // Freed memory stays in the process from one iteration to the next (the
  // parser's copy of a large text would otherwise be mapped and unmapped each
  // time), so that decoder and reference both measure reading, not the page
  // faults of a busy machine.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
