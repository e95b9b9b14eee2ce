// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The temporary directory, chosen once per process, and unique empty files in
// it.
#include <fcntl.h>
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

// Other users can delete or rename entries of a directory that they can
// write unless its sticky bit is set. A directory that cannot be examined is
// not treated as shared: creating a file in it fails anyway.
bool shared_without_sticky(const char *dir) {
  struct stat st;
  if (stat(dir, &st) != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
}

// The private directory's part of a name: "cc", six unique characters.
constexpr char kPrivateDirTemplate[] = "ccXXXXXX";
constexpr size_t kPrivateDirLength = sizeof kPrivateDirTemplate - 1;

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

  const int made = temp_file_create_unique(name, static_cast<int>(suffix_len));
  if (made < 0) temp_file_create_failed(dir);
  if (made != 0) std::abort();
  return name;
}

extern "C" void temp_file_create_failed(const char *dir) {
  std::fprintf(stderr, "Cannot create temporary file in %s: %s\n", dir, std::strerror(errno));
  std::abort();
}

extern "C" int temp_file_create_unique(char *name_template, int suffix_length) {
  const int fd = mkstemps(name_template, suffix_length);
  if (fd < 0) return -1;
  return close(fd) == 0 ? 0 : 1;
}

extern "C" char *temp_file_make(const char *suffix) { return temp_file_create(nullptr, suffix); }

extern "C" int temp_file_open(const char *prefix, const char *suffix, char **name_out) {
  const char *dir = temp_dir();
  if (prefix == nullptr) prefix = "cc";
  if (suffix == nullptr) suffix = "";
  const bool in_private_dir = shared_without_sticky(dir);
  char *name = strings_join(dir, in_private_dir ? kPrivateDirTemplate : "", in_private_dir ? "/" : "", prefix,
                            "XXXXXX", suffix, nullptr);
  // Where the private directory's name ends in name.
  char *const dir_end = name + std::strlen(dir) + kPrivateDirLength;
  auto fail = [name](int error) {
    std::free(name);
    errno = error;
    return -1;
  };

  if (in_private_dir) {
    *dir_end = '\0';
    if (mkdtemp(name) == nullptr) return fail(errno);
    *dir_end = '/';
  }
  const int fd = mkostemps(name, static_cast<int>(std::strlen(suffix)), O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (in_private_dir) {
      *dir_end = '\0';
      rmdir(name);
    }
    return fail(error);
  }
  *name_out = name;
  return fd;
}

extern "C" int temp_file_remove(const char *name) {
  if (unlink(name) != 0) return -1;
  // A file made in a private directory has its last "/" exactly after that
  // directory's name, which follows the temporary directory's text.
  const char *dir = temp_dir();
  const size_t dir_length = std::strlen(dir);
  const char *slash = std::strrchr(name, '/');
  if (slash == nullptr || static_cast<size_t>(slash - name) != dir_length + kPrivateDirLength ||
      std::strncmp(name, dir, dir_length) != 0)
    return 0;
  char *private_dir = must_strdup(name);
  private_dir[slash - name] = '\0';
  const int result = rmdir(private_dir);
  const int error = errno;
  std::free(private_dir);
  errno = error;
  return result;
}
