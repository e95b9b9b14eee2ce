// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// A child program for the pipeline tests.
//   pex_child burn MS   uses at least MS milliseconds of CPU time, then exits 0
//   pex_child fds       writes its open descriptors to standard output, one line
//   pex_child pause     blocks until a signal ends it
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace {

long cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000L +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000L;
}

int burn(long ms) {
  volatile unsigned long sink = 0;
  while (cpu_ms() < ms) {
    for (int i = 0; i < 100000; ++i) sink = sink + static_cast<unsigned long>(i);
  }
  return 0;
}

int list_fds() {
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 2;
  std::set<int> fds;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != dirfd(dir)) fds.insert(fd);
  }
  closedir(dir);
  const char *sep = "";
  for (int fd : fds) {
    std::printf("%s%d", sep, fd);
    sep = " ";
  }
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "burn") == 0) return burn(std::atol(argv[2]));
  if (argc == 2 && std::strcmp(argv[1], "fds") == 0) return list_fds();
  if (argc == 2 && std::strcmp(argv[1], "pause") == 0) {
    for (;;) pause();
  }
  std::fprintf(stderr, "usage: pex_child burn MS | fds | pause\n");
  return 2;
}
