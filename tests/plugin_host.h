/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
// A host for the plug-in in a test: stages libzarn_plugin.so with its own
// libzarn_plugin.d in a per-test directory, then, in a forked child (so that
// every case gets a freshly loaded plug-in and its standard error is
// captured), loads it, calls onload with the test's own transfer vector
// and the registered claim hook on each real file or archive member, and
// closes it again, as bfd does for each file. The child writes what the host saw to
// <dir>/host.log: "<object> claimed <0|1> status <n>", "symbol <name>" for
// each symbol added and "message <level> <text>" for each message.
#ifndef VOK_TESTS_PLUGIN_HOST_H
#define VOK_TESTS_PLUGIN_HOST_H

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "testing.h"
#include "vok/plugin/interface.h"

namespace vok_test {

// What an entry of the configuration directory is.
enum class EntryKind {
  standin,   // a copy of the stand-in plug-in
  dangling,  // a symbolic link to nothing
  garbage,   // a file that is no shared object
  real,      // a symbolic link to target (a real plug-in)
};

struct Entry {
  std::string name;
  EntryKind kind = EntryKind::standin;
  std::string target = {};  // EntryKind::real only
};

// A file (or archive member) that the host offers.
struct Offer {
  Offer(std::string path_, int64_t offset_ = 0, int64_t size_ = -1, std::string label_ = {})
      : path(std::move(path_)), offset(offset_), size(size_), label(std::move(label_)) {}
  std::string path;   // the file the host opens
  int64_t offset;     // where the object begins in it
  int64_t size;       // -1: the rest of the file from offset
  std::string label;  // how host.log names it (default: the path's base name)
};

namespace host_detail {

inline FILE *log_file = nullptr;
inline vok_ld_claim_file_handler claim = nullptr;
inline int claim_registrations = 0;

inline enum vok_ld_status register_claim(vok_ld_claim_file_handler handler) {
  claim = handler;
  ++claim_registrations;
  return VOK_LDPS_OK;
}

inline vok_ld_cleanup_handler cleanup = nullptr;

inline enum vok_ld_status register_cleanup(vok_ld_cleanup_handler handler) {
  cleanup = handler;
  return VOK_LDPS_OK;
}

inline enum vok_ld_status refuse_hook(void *) { return VOK_LDPS_ERR; }

inline enum vok_ld_status add_symbols(void *, int count, const vok_ld_symbol *symbols) {
  for (int i = 0; i < count; ++i) std::fprintf(log_file, "symbol %s\n", symbols[i].name);
  return VOK_LDPS_OK;
}

inline enum vok_ld_status message(int level, const char *format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fprintf(log_file, "message %d %s\n", level, text);
  return VOK_LDPS_OK;
}

}  // namespace host_detail

class PluginHost {
 public:
  PluginHost(const std::string &plugin, const std::string &standin) : plugin_(plugin), standin_(standin) {}

  const TempDir &dir() const { return dir_; }
  std::string config(const std::string &name) const { return dir_.sub("libzarn_plugin.d/" + name); }

  // Copies the plug-in into the directory and makes its configuration.
  bool stage(const std::vector<Entry> &entries) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::copy_file(plugin_, dir_.sub("libzarn_plugin.so"), ec);
    if (ec) return false;
    fs::create_directory(dir_.sub("libzarn_plugin.d"), ec);
    for (const Entry &entry : entries) {
      const std::string path = config(entry.name);
      switch (entry.kind) {
        case EntryKind::standin:
          fs::copy_file(standin_, path, ec);
          break;
        case EntryKind::dangling:
          fs::create_symlink(dir_.sub("nothing-here.so"), path, ec);
          break;
        case EntryKind::garbage:
          ec = write_file(path, std::string(256, 'x')) ? ec : std::make_error_code(std::errc::io_error);
          break;
        case EntryKind::real:
          fs::create_symlink(entry.target, path, ec);
          break;
      }
      if (ec) return false;
    }
    return true;
  }

  // Loads the plug-in in a child and offers it each file; the child's
  // standard error is the result's err. env: variables set in the child
  // first (an empty value unsets).
  ChildResult run(const std::vector<Offer> &offers,
                  const std::vector<std::pair<std::string, std::string>> &env = {},
                  const std::function<void()> &before = {}) {
    return run_in_child([&] {
      for (const auto &[name, value] : env) {
        if (value.empty())
          unsetenv(name.c_str());
        else
          setenv(name.c_str(), value.c_str(), 1);
      }
      if (before) before();
      host_detail::log_file = std::fopen(dir_.sub("host.log").c_str(), "w");
      if (host_detail::log_file == nullptr) _exit(90);
      setvbuf(host_detail::log_file, nullptr, _IONBF, 0);
      std::vector<vok_ld_tv> tv(5 + extra_tags.size() + (offer_cleanup ? 1 : 0));
      tv[0].tv_tag = VOK_LDPT_MESSAGE;
      tv[0].tv_u.tv_message = host_detail::message;
      tv[1].tv_tag = VOK_LDPT_API_VERSION;
      tv[1].tv_u.tv_val = VOK_LD_PLUGIN_API_VERSION;
      tv[2].tv_tag = VOK_LDPT_REGISTER_CLAIM_FILE_HOOK;
      tv[2].tv_u.tv_register_claim_file = host_detail::register_claim;
      tv[3].tv_tag = VOK_LDPT_ADD_SYMBOLS;
      tv[3].tv_u.tv_add_symbols = host_detail::add_symbols;
      for (size_t i = 0; i < extra_tags.size(); ++i) {
        tv[4 + i].tv_tag = static_cast<vok_ld_tag>(extra_tags[i]);
        tv[4 + i].tv_u.tv_pointer = reinterpret_cast<void *>(host_detail::refuse_hook);
      }
      if (offer_cleanup) {
        tv[tv.size() - 2].tv_tag = VOK_LDPT_REGISTER_CLEANUP_HOOK;
        tv[tv.size() - 2].tv_u.tv_register_cleanup = host_detail::register_cleanup;
      }
      tv.back().tv_tag = VOK_LDPT_NULL;
      for (const Offer &offer : offers) {
        // Loaded, called and closed again for each file, as bfd does it.
        void *handle = dlopen(dir_.sub("libzarn_plugin.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) _exit(91);
        const auto onload = reinterpret_cast<vok_ld_onload>(dlsym(handle, "onload"));
        if (onload == nullptr) _exit(92);
        host_detail::claim = nullptr;
        if (onload(tv.data()) != VOK_LDPS_OK || host_detail::claim == nullptr) _exit(93);
        const int fd = open(offer.path.c_str(), O_RDONLY);
        if (fd < 0) _exit(94);
        struct stat st {};
        fstat(fd, &st);
        vok_ld_input_file file{offer.path.c_str(), fd, static_cast<off_t>(offer.offset),
                               static_cast<off_t>(offer.size >= 0 ? offer.size : st.st_size - offer.offset),
                               reinterpret_cast<void *>(1)};
        int claimed = -1;
        const vok_ld_status status = host_detail::claim(&file, &claimed);
        const std::string label =
            !offer.label.empty() ? offer.label : std::filesystem::path(offer.path).filename().string();
        std::fprintf(host_detail::log_file, "%s claimed %d status %d\n", label.c_str(), claimed,
                     static_cast<int>(status));
        close(fd);
        dlclose(handle);
      }
      if (host_detail::cleanup != nullptr)
        std::fprintf(host_detail::log_file, "cleanup status %d\n", static_cast<int>(host_detail::cleanup()));
      std::fclose(host_detail::log_file);
      _exit(0);
    });
  }

  std::string host_log() const { return read_file(dir_.sub("host.log")); }

  // Further entries of the host's transfer vector: these tags, each with a
  // function that fails.
  std::vector<int> extra_tags;
  // The host offers the cleanup-hook registration and calls the registered
  // hook after the last file, logging "cleanup status <n>".
  bool offer_cleanup = false;

 private:
  std::string plugin_;
  std::string standin_;
  TempDir dir_{"vok-plugin"};
};

// The second words of the "claim <own name> <object> <offset>" lines of a
// stand-in claim log, joined by " ": which copies were asked, in order.
inline std::string asked(const std::string &claims_log) {
  std::string out;
  size_t start = 0;
  while (start < claims_log.size()) {
    size_t end = claims_log.find('\n', start);
    if (end == std::string::npos) end = claims_log.size();
    const std::string line = claims_log.substr(start, end - start);
    start = end + 1;
    if (line.rfind("claim ", 0) != 0) continue;
    const size_t first = line.find(' ');
    const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    out += (out.empty() ? "" : " ") + line.substr(first + 1, second - first - 1);
  }
  return out;
}

// Every occurrence of from in text replaced by to.
inline std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = text.find(from); !from.empty() && at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace vok_test

#endif  // VOK_TESTS_PLUGIN_HOST_H
