// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// libzarn_plugin.so: the linker plug-in that ar, nm and ranlib load through
// the wrappers. It reads no object itself; it hands each object the host
// offers to the real plug-in that can read it:
//
//  - LLVM bitcode to the LLVM plug-ins of its configuration, in the order of
//    llvm_try_order for the bitcode's producer version;
//  - whatever no LLVM plug-in took to the "other" plug-ins, in name order;
//  - an LTO object that none of them read is a failure: one line naming the
//    object, what it is and every plug-in tried with its message, written to
//    the descriptor that VOK_PLUGIN_REPORT names, else to standard error.
//
// The configuration is the directory libzarn_plugin.d beside this file:
// entries llvm-<N>.so (an LLVM plug-in reading bitcode of LLVM <= N) and any
// other name not starting with "." (an "other" plug-in). A real plug-in is
// loaded only when an object is offered to it, and gets the host's transfer
// vector with two entries of its own: the claim-hook registration, so that
// its hook is called from here, and the message call, so that its errors
// are recorded (and named in the failure line) instead of printed.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "object_kind.h"
#include "vok/plugin/interface.h"
#include "vok/support/support.h"

// The wrappers know this plug-in by this note, and only then open the
// failure channel for it: owner "vok", type 1, descriptor "rep1".
__asm__(
    ".pushsection .note.vok,\"a\",%note\n"
    ".balign 4\n"
    ".long 4\n"
    ".long 4\n"
    ".long 1\n"
    ".asciz \"vok\"\n"
    ".ascii \"rep1\"\n"
    ".balign 4\n"
    ".popsection\n");

namespace {

using vok_plugin::Bytes;

constexpr std::string_view kName = "libzarn_plugin.so";
constexpr std::string_view kConfigDir = "libzarn_plugin.d";

// ---- Growing text ---------------------------------------------------------

class Text {
 public:
  Text() = default;
  Text(const Text &) = delete;
  Text &operator=(const Text &) = delete;
  ~Text() { std::free(data_); }

  Text &add(std::string_view text) {
    reserve(length_ + text.size());
    std::memcpy(data_ + length_, text.data(), text.size());
    length_ += text.size();
    data_[length_] = '\0';
    return *this;
  }
  // Adds text with control characters as "?", so that it stays on one line.
  Text &add_line_safe(std::string_view text) {
    for (char ch : text)
      add(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f ? "?" : std::string_view(&ch, 1));
    return *this;
  }
  Text &add_number(long long value) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%lld", value);
    return add(digits);
  }
  void clear() {
    length_ = 0;
    if (data_ != nullptr) data_[0] = '\0';
  }
  const char *c_str() const { return data_ != nullptr ? data_ : ""; }
  std::string_view view() const { return {c_str(), length_}; }
  bool empty() const { return length_ == 0; }

 private:
  void reserve(size_t size) {
    if (size + 1 <= capacity_) return;
    capacity_ = (size + 1) * 2;
    data_ = static_cast<char *>(must_realloc(data_, capacity_));
  }
  char *data_ = nullptr;
  size_t length_ = 0;
  size_t capacity_ = 0;
};

// Writes text with one write() call, so that lines of processes sharing the
// descriptor do not mix; false when it was not written whole.
bool write_whole(int fd, std::string_view text) {
  ssize_t written;
  do written = write(fd, text.data(), text.size());
  while (written < 0 && errno == EINTR);
  return written == static_cast<ssize_t>(text.size());
}

// ---- The real plug-ins ------------------------------------------------------

enum class LoadState { not_tried, loaded, failed };

struct RealPlugin {
  char *entry = nullptr;  // entry name in the configuration directory
  char *path = nullptr;   // the entry's path
  int version = -1;       // N of llvm-<N>.so; -1 for an "other" plug-in
  LoadState state = LoadState::not_tried;
  void *handle = nullptr;
  vok_ld_claim_file_handler claim = nullptr;
  vok_ld_all_symbols_read_handler all_symbols_read = nullptr;
  vok_ld_cleanup_handler cleanup = nullptr;
  vok_ld_tv *tv = nullptr;  // its own transfer vector, kept while it is loaded
  Text load_error;          // why it could not be loaded
  Text messages;            // errors it reported during the current call
};

struct Host {
  vok_ld_tv *tv = nullptr;  // copy of the host's vector, VOK_LDPT_NULL ended
  size_t tv_count = 0;      // entries before the VOK_LDPT_NULL one
  vok_ld_message message = nullptr;
};

struct State {
  bool configured = false;
  bool trace = false;
  char *config_dir = nullptr;
  RealPlugin *plugins = nullptr;  // LLVM ones by version, then the others by name
  size_t llvm_count = 0;
  size_t count = 0;
  Host host;
  RealPlugin *current = nullptr;  // the plug-in being loaded or asked
};

State state;

// ---- Trace and failure lines --------------------------------------------------

void trace_line(std::string_view object, std::string_view what) {
  if (!state.trace) return;
  Text line;
  line.add(kName).add(": trace: ").add_line_safe(object).add(": ").add_line_safe(what).add("\n");
  write_whole(STDERR_FILENO, line.view());
}

// The descriptor that VOK_PLUGIN_REPORT names when this process can write
// to it, else -1.
int report_descriptor() {
  const char *value = std::getenv("VOK_PLUGIN_REPORT");
  if (value == nullptr || *value < '0' || *value > '9') return -1;
  char *end = nullptr;
  errno = 0;
  const long fd = std::strtol(value, &end, 10);
  if (errno != 0 || *end != '\0' || fd > INT_MAX) return -1;
  const int flags = fcntl(static_cast<int>(fd), F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return -1;
  return static_cast<int>(fd);
}

void report_failure(std::string_view line) {
  const int fd = report_descriptor();
  if (fd >= 0 && write_whole(fd, line)) return;
  write_whole(STDERR_FILENO, line);
}

// ---- Configuration ------------------------------------------------------------

// N of an entry named "llvm-<N>.so" (decimal, below 10000); -1 otherwise.
int llvm_entry_version(std::string_view name) {
  constexpr std::string_view head = "llvm-", tail = ".so";
  if (name.size() <= head.size() + tail.size() || name.substr(0, head.size()) != head ||
      name.substr(name.size() - tail.size()) != tail)
    return -1;
  const std::string_view digits = name.substr(head.size(), name.size() - head.size() - tail.size());
  if (digits.size() > 4) return -1;
  int version = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return -1;
    version = version * 10 + (ch - '0');
  }
  return version;
}

// Whether a goes before b: LLVM plug-ins by version, then the others by name.
bool comes_before(const RealPlugin &a, const RealPlugin &b) {
  const bool a_llvm = a.version >= 0, b_llvm = b.version >= 0;
  if (a_llvm != b_llvm) return a_llvm;
  if (a_llvm && a.version != b.version) return a.version < b.version;
  return std::strcmp(a.entry, b.entry) < 0;
}

void add_entry(const char *name, size_t &capacity) {
  if (state.count == capacity) {
    capacity = capacity == 0 ? 8 : capacity * 2;
    state.plugins = static_cast<RealPlugin *>(must_realloc(state.plugins, capacity * sizeof(RealPlugin)));
  }
  RealPlugin *plugin = new (&state.plugins[state.count++]) RealPlugin;
  plugin->entry = must_strdup(name);
  plugin->path = strings_join(state.config_dir, "/", name, nullptr);
  plugin->version = llvm_entry_version(name);
  if (plugin->version >= 0) ++state.llvm_count;
}

// Insertion sort: the directory holds a handful of entries.
void sort_entries() {
  for (size_t i = 1; i < state.count; ++i)
    for (size_t j = i; j > 0 && comes_before(state.plugins[j], state.plugins[j - 1]); --j) {
      char buffer[sizeof(RealPlugin)];
      std::memcpy(buffer, static_cast<void *>(&state.plugins[j]), sizeof(RealPlugin));
      std::memcpy(static_cast<void *>(&state.plugins[j]), &state.plugins[j - 1], sizeof(RealPlugin));
      std::memcpy(static_cast<void *>(&state.plugins[j - 1]), buffer, sizeof(RealPlugin));
    }
}

// The directory of this file as the host loaded it, as dladdr reports it.
char *own_directory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&own_directory), &info) == 0 || info.dli_fname == nullptr)
    return must_strdup(".");
  const char *slash = std::strrchr(info.dli_fname, '/');
  if (slash == nullptr) return must_strdup(".");
  if (slash == info.dli_fname) return must_strdup("/");
  char *dir = must_strdup(info.dli_fname);
  dir[slash - info.dli_fname] = '\0';
  return dir;
}

void read_configuration() {
  const char *trace = std::getenv("VOK_TRACE");
  state.trace = trace != nullptr && *trace != '\0';
  char *own = own_directory();
  state.config_dir = strings_join(own, "/", kConfigDir.data(), nullptr);
  std::free(own);
  DIR *dir = opendir(state.config_dir);
  size_t capacity = 0;
  if (dir != nullptr) {
    while (const dirent *entry = readdir(dir))
      if (entry->d_name[0] != '.') add_entry(entry->d_name, capacity);
    closedir(dir);
  }
  sort_entries();
  state.configured = true;
}

// ---- What a real plug-in sees of the host ----------------------------------------

enum vok_ld_status capture_claim_hook(vok_ld_claim_file_handler handler) {
  if (state.current == nullptr) return VOK_LDPS_ERR;
  state.current->claim = handler;
  return VOK_LDPS_OK;
}

enum vok_ld_status capture_all_symbols_read_hook(vok_ld_all_symbols_read_handler handler) {
  if (state.current == nullptr) return VOK_LDPS_ERR;
  state.current->all_symbols_read = handler;
  return VOK_LDPS_OK;
}

enum vok_ld_status capture_cleanup_hook(vok_ld_cleanup_handler handler) {
  if (state.current == nullptr) return VOK_LDPS_ERR;
  state.current->cleanup = handler;
  return VOK_LDPS_OK;
}

// A real plug-in's message: errors of the plug-in being asked are recorded
// for the failure line; anything else goes to the host as it would have.
enum vok_ld_status capture_message(int level, const char *format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (state.current != nullptr && level >= VOK_LDPL_ERROR) {
    if (!state.current->messages.empty()) state.current->messages.add("; ");
    state.current->messages.add_line_safe(text);
    return VOK_LDPS_OK;
  }
  if (state.host.message != nullptr) return state.host.message(level, "%s", text);
  return VOK_LDPS_OK;
}

// Whether a real plug-in gets the host's entry with this tag. Entries that
// would let it register a hook with the host directly, past this plug-in
// (the new-input hook, and any later tag, such as a second form of the
// claim-hook registration), are left out.
bool passed_on(vok_ld_tag tag) {
  return tag != VOK_LDPT_NULL && tag != VOK_LDPT_REGISTER_NEW_INPUT_HOOK && tag <= VOK_LDPT_ADD_SYMBOLS_V2;
}

// The host's vector with the hook registrations and the message call
// replaced. The other entries stay the host's.
vok_ld_tv *vector_for_real_plugin() {
  auto *tv = static_cast<vok_ld_tv *>(must_calloc(state.host.tv_count + 1, sizeof(vok_ld_tv)));
  size_t count = 0;
  for (size_t i = 0; i < state.host.tv_count; ++i) {
    if (!passed_on(state.host.tv[i].tv_tag)) continue;
    vok_ld_tv &entry = tv[count++];
    entry = state.host.tv[i];
    switch (entry.tv_tag) {
      case VOK_LDPT_REGISTER_CLAIM_FILE_HOOK:
        entry.tv_u.tv_register_claim_file = capture_claim_hook;
        break;
      case VOK_LDPT_REGISTER_ALL_SYMBOLS_READ_HOOK:
        entry.tv_u.tv_register_all_symbols_read = capture_all_symbols_read_hook;
        break;
      case VOK_LDPT_REGISTER_CLEANUP_HOOK:
        entry.tv_u.tv_register_cleanup = capture_cleanup_hook;
        break;
      case VOK_LDPT_MESSAGE:
        entry.tv_u.tv_message = capture_message;
        break;
      default:
        break;
    }
  }
  tv[count].tv_tag = VOK_LDPT_NULL;
  return tv;
}

void fail_load(RealPlugin &plugin, std::string_view why) {
  plugin.state = LoadState::failed;
  plugin.load_error.add_line_safe(why);
  if (plugin.handle != nullptr) dlclose(plugin.handle);
  plugin.handle = nullptr;
  std::free(plugin.tv);
  plugin.tv = nullptr;
}

// Loads plugin once: dlopen, its onload with its own vector. True when it
// is loaded and registered a claim hook.
bool ensure_loaded(RealPlugin &plugin) {
  if (plugin.state != LoadState::not_tried) return plugin.state == LoadState::loaded;
  plugin.handle = dlopen(plugin.path, RTLD_NOW | RTLD_LOCAL);
  if (plugin.handle == nullptr) {
    const char *why = dlerror();
    fail_load(plugin, why != nullptr ? why : "cannot be loaded");
    return false;
  }
  const auto onload = reinterpret_cast<vok_ld_onload>(dlsym(plugin.handle, "onload"));
  if (onload == nullptr) {
    fail_load(plugin, "has no onload");
    return false;
  }
  plugin.tv = vector_for_real_plugin();
  state.current = &plugin;
  plugin.messages.clear();
  const vok_ld_status status = onload(plugin.tv);
  state.current = nullptr;
  if (status != VOK_LDPS_OK || plugin.claim == nullptr) {
    Text why;
    why.add(!plugin.messages.empty() ? plugin.messages.view()
            : status != VOK_LDPS_OK  ? std::string_view("onload failed")
                                     : std::string_view("registered no claim hook"));
    fail_load(plugin, why.view());
    return false;
  }
  plugin.state = LoadState::loaded;
  return true;
}

// ---- Claiming -------------------------------------------------------------------

// The object as it is named in messages: "archive(member)" for a member.
void object_name(const vok_ld_input_file *file, Text &out) {
  out.add(file->name != nullptr ? file->name : "?");
  if (file->offset == 0) return;
  struct Source {
    int fd;
    static size_t read(void *context, uint64_t offset, void *buffer, size_t size) {
      const ssize_t got = pread(static_cast<Source *>(context)->fd, buffer, size, static_cast<off_t>(offset));
      return got > 0 ? static_cast<size_t>(got) : 0;
    }
  } source{file->fd};
  vok_plugin::MemberName member;
  out.add("(");
  if (vok_plugin::archive_member_name({&source, Source::read}, static_cast<uint64_t>(file->offset), member))
    out.add(std::string_view(member.text, member.length));
  else
    out.add("@").add_number(static_cast<long long>(file->offset));
  out.add(")");
}

// The object's bytes: mapped read-only, or read into memory where the file
// cannot be mapped; empty when they cannot be had at all.
class ObjectView {
 public:
  explicit ObjectView(const vok_ld_input_file *file) {
    if (file->filesize <= 0 || file->offset < 0) return;
    const size_t size = static_cast<size_t>(file->filesize);
    const long page = sysconf(_SC_PAGESIZE);
    const off_t start = file->offset - file->offset % (page > 0 ? page : 4096);
    length_ = static_cast<size_t>(file->offset - start) + size;
    void *map = mmap(nullptr, length_, PROT_READ, MAP_PRIVATE, file->fd, start);
    if (map != MAP_FAILED) {
      map_ = map;
      bytes_ = Bytes(static_cast<const unsigned char *>(map) + (file->offset - start), size);
      return;
    }
    copy_ = static_cast<unsigned char *>(must_malloc(size));
    size_t got = 0;
    while (got < size) {
      const ssize_t n = pread(file->fd, copy_ + got, size - got, file->offset + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes_ = Bytes(copy_, got);
  }
  ObjectView(const ObjectView &) = delete;
  ObjectView &operator=(const ObjectView &) = delete;
  ~ObjectView() {
    if (map_ != nullptr) munmap(map_, length_);
    std::free(copy_);
  }
  Bytes bytes() const { return bytes_; }

 private:
  void *map_ = nullptr;
  size_t length_ = 0;
  unsigned char *copy_ = nullptr;
  Bytes bytes_;
};

struct Attempt {
  const vok_ld_input_file *file;
  const Text &object;
  Text &tried;  // "<entry>: <message>, ..." of the plug-ins that did not read it
};

void note_refusal(Attempt &attempt, const RealPlugin &plugin, std::string_view why) {
  if (!attempt.tried.empty()) attempt.tried.add(", ");
  attempt.tried.add(plugin.entry).add(": ").add_line_safe(why);
  Text what;
  what.add(plugin.entry).add(" refused: ").add(why);
  trace_line(attempt.object.view(), what.view());
}

// Offers the object to plugin; true when it read it.
bool offer(Attempt &attempt, RealPlugin &plugin, int *claimed) {
  if (!ensure_loaded(plugin)) {
    note_refusal(attempt, plugin, plugin.load_error.view());
    return false;
  }
  int taken = 0;
  state.current = &plugin;
  plugin.messages.clear();
  const vok_ld_status status = plugin.claim(attempt.file, &taken);
  state.current = nullptr;
  if (status == VOK_LDPS_OK && taken != 0 && plugin.messages.empty()) {
    *claimed = 1;
    if (state.trace) {
      char resolved[PATH_MAX];
      Text what;
      what.add("read by ").add(plugin.entry).add(" (");
      what.add(realpath(plugin.path, resolved) != nullptr ? resolved : plugin.path).add(")");
      trace_line(attempt.object.view(), what.view());
    }
    return true;
  }
  note_refusal(attempt, plugin,
               !plugin.messages.empty() ? plugin.messages.view()
               : status != VOK_LDPS_OK  ? std::string_view("claim failed")
                                        : std::string_view("not claimed"));
  return false;
}

// What the failure line says the object is.
void describe(const vok_plugin::Classification &kind, Text &out) {
  if (kind.kind == vok_plugin::ObjectKind::foreign_lto) {
    out.add("object with another compiler's LTO data and no code");
    return;
  }
  vok_plugin::Producer producer;
  if (vok_plugin::bitcode_producer(kind.bitcode, producer))
    out.add("LLVM bitcode from '").add_line_safe(std::string_view(producer.text, producer.length)).add("'");
  else
    out.add("LLVM bitcode, producer unreadable");
}

bool offer_bitcode(Attempt &attempt, Bytes bitcode, int *claimed) {
  if (state.llvm_count == 0) return false;
  vok_plugin::Producer producer;
  const int major = vok_plugin::bitcode_producer(bitcode, producer)
                        ? vok_plugin::producer_major(std::string_view(producer.text, producer.length))
                        : -1;
  int versions[64];
  size_t order[64];
  const size_t count = state.llvm_count < 64 ? state.llvm_count : 64;
  for (size_t i = 0; i < count; ++i) versions[i] = state.plugins[i].version;
  vok_plugin::llvm_try_order(versions, count, major, order);
  for (size_t i = 0; i < count; ++i)
    if (offer(attempt, state.plugins[order[i]], claimed)) return true;
  return false;
}

enum vok_ld_status claim_file(const vok_ld_input_file *file, int *claimed) {
  *claimed = 0;
  Text object, tried;
  object_name(file, object);
  vok_plugin::Classification kind;
  {
    const ObjectView view(file);
    kind = vok_plugin::classify_object(view.bytes());
    Attempt attempt{file, object, tried};
    if (kind.kind == vok_plugin::ObjectKind::bitcode && offer_bitcode(attempt, kind.bitcode, claimed))
      return VOK_LDPS_OK;
    for (size_t i = state.llvm_count; i < state.count; ++i)
      if (offer(attempt, state.plugins[i], claimed)) return VOK_LDPS_OK;
    if (kind.kind == vok_plugin::ObjectKind::not_lto) {
      trace_line(object.view(), "not an LTO object");
      return VOK_LDPS_OK;
    }
    Text what;
    describe(kind, what);
    Text line;
    line.add(kName).add(": error: ").add_line_safe(object.view()).add(": LTO object that no plug-in read (");
    line.add(what.view()).add("); tried: ").add(tried.empty() ? std::string_view("none") : tried.view());
    line.add("\n");
    report_failure(line.view());
  }
  return VOK_LDPS_ERR;
}

enum vok_ld_status all_symbols_read() {
  vok_ld_status result = VOK_LDPS_OK;
  for (size_t i = 0; i < state.count; ++i)
    if (state.plugins[i].state == LoadState::loaded && state.plugins[i].all_symbols_read != nullptr &&
        state.plugins[i].all_symbols_read() != VOK_LDPS_OK)
      result = VOK_LDPS_ERR;
  return result;
}

enum vok_ld_status cleanup() {
  vok_ld_status result = VOK_LDPS_OK;
  for (size_t i = 0; i < state.count; ++i)
    if (state.plugins[i].state == LoadState::loaded && state.plugins[i].cleanup != nullptr &&
        state.plugins[i].cleanup() != VOK_LDPS_OK)
      result = VOK_LDPS_ERR;
  return result;
}

// Keeps a copy of the host's vector (the host may call onload again, as
// bfd does for every file; the entries stay the same).
void keep_host_vector(const vok_ld_tv *tv) {
  size_t count = 0;
  while (tv[count].tv_tag != VOK_LDPT_NULL) ++count;
  std::free(state.host.tv);
  state.host.tv = static_cast<vok_ld_tv *>(must_calloc(count + 1, sizeof(vok_ld_tv)));
  std::memcpy(static_cast<void *>(state.host.tv), tv, (count + 1) * sizeof(vok_ld_tv));
  state.host.tv_count = count;
  state.host.message = nullptr;
  for (size_t i = 0; i < count; ++i)
    if (tv[i].tv_tag == VOK_LDPT_MESSAGE) state.host.message = tv[i].tv_u.tv_message;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) enum vok_ld_status onload(struct vok_ld_tv *tv);

extern "C" enum vok_ld_status onload(struct vok_ld_tv *tv) {
  if (tv == nullptr) return VOK_LDPS_ERR;
  if (!state.configured) read_configuration();
  keep_host_vector(tv);
  bool registered = false;
  for (const vok_ld_tv *entry = tv; entry->tv_tag != VOK_LDPT_NULL; ++entry) {
    switch (entry->tv_tag) {
      case VOK_LDPT_REGISTER_CLAIM_FILE_HOOK:
        registered = entry->tv_u.tv_register_claim_file(claim_file) == VOK_LDPS_OK;
        break;
      case VOK_LDPT_REGISTER_ALL_SYMBOLS_READ_HOOK:
        entry->tv_u.tv_register_all_symbols_read(all_symbols_read);
        break;
      case VOK_LDPT_REGISTER_CLEANUP_HOOK:
        entry->tv_u.tv_register_cleanup(cleanup);
        break;
      default:
        break;
    }
  }
  return registered ? VOK_LDPS_OK : VOK_LDPS_ERR;
}
