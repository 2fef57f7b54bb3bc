// One peer of alloc_bench: the shared workloads over the malloc this program is linked with
// (ALLOC_PEER_NAME names it). alloc_bench runs it as a child and reads the figure lines it
// prints last; run alone it prints the usual benchmark table.

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "alloc_workloads.hpp"
#include "short_flag.hpp"

#ifndef ALLOC_PEER_NAME
#error "ALLOC_PEER_NAME must name the peer allocator"
#endif

int main(int argc, char** argv) {
  // A figure under the peer's name must come from the peer: refuse to run on the C library's.
  Dl_info info{};
  void* entry = dlsym(RTLD_DEFAULT, "malloc");
  if (entry == nullptr || dladdr(entry, &info) == 0 || info.dli_fname == nullptr ||
      std::strstr(info.dli_fname, ALLOC_PEER_NAME) == nullptr) {
    std::fprintf(stderr, "malloc of this program does not come from %s (%s)\n", ALLOC_PEER_NAME,
                 info.dli_fname != nullptr ? info.dli_fname : "unknown");
    return 1;
  }
  std::printf("peer %s: malloc from %s\n", ALLOC_PEER_NAME, info.dli_fname);
  alloc_bench::g_short = bench::take_short_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  alloc_bench::register_workloads<alloc_bench::Malloc>(ALLOC_PEER_NAME);
  alloc_bench::FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  alloc_bench::print_figure_lines(reporter.figures());
  benchmark::Shutdown();
  return 0;
}
