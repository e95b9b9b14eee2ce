// The temporary directory, chosen once per process, and unique empty files in
// it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vok/support/support.h"

extern "C" {
char *temp_dir_cache = nullptr;
}

namespace {

bool usable_dir(const char *dir) {
  if (dir == nullptr) return false;
  if (access(dir, R_OK | W_OK | X_OK) != 0) return false;
  struct stat st;
  if (stat(dir, &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

}  // namespace

extern "C" const char *temp_dir(void) {
  if (temp_dir_cache != nullptr) return temp_dir_cache;
  // /tmp is probed a second time after /var/tmp: it may have appeared meanwhile.
  const char *candidates[] = {getenv("TMPDIR"), getenv("TMP"), getenv("TEMP"), "/tmp", "/var/tmp", "/tmp"};
  const char *chosen = ".";
  for (const char *candidate : candidates) {
    if (usable_dir(candidate)) {
      chosen = candidate;
      break;
    }
  }
  size_t n = std::strlen(chosen);
  char *text = static_cast<char *>(must_malloc(n + 2));
  std::memcpy(text, chosen, n);
  text[n] = '/';
  text[n + 1] = '\0';
  temp_dir_cache = text;
  return temp_dir_cache;
}

extern "C" char *temp_file_create(const char *prefix, const char *suffix) {
  const char *dir = temp_dir();
  if (prefix == nullptr) prefix = "cc";
  if (suffix == nullptr) suffix = "";
  const size_t dir_len = std::strlen(dir);
  const size_t prefix_len = std::strlen(prefix);
  const size_t suffix_len = std::strlen(suffix);
  char *name = static_cast<char *>(must_malloc(dir_len + prefix_len + 6 + suffix_len + 1));
  char *p = name;
  std::memcpy(p, dir, dir_len);
  p += dir_len;
  std::memcpy(p, prefix, prefix_len);
  p += prefix_len;
  std::memcpy(p, "XXXXXX", 6);
  p += 6;
  std::memcpy(p, suffix, suffix_len + 1);

  int fd = mkstemps(name, static_cast<int>(suffix_len));
  if (fd == -1) {
    std::fprintf(stderr, "Cannot create temporary file in %s: %s\n", dir, std::strerror(errno));
    std::abort();
  }
  if (close(fd) != 0) std::abort();
  return name;
}

extern "C" char *temp_file_make(const char *suffix) { return temp_file_create(nullptr, suffix); }
