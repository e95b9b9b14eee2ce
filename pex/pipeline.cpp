// The pipeline record, the start of a stage and the waiting for started
// stages. Every descriptor, process and stream step goes through the
// pipeline's operation table.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pex_internal.h"
#include "vok/pex/pex.h"
#include "vok/support/support.h"

namespace {

constexpr char kTemplateTail[] = "XXXXXX";
constexpr size_t kTemplateTailLen = sizeof kTemplateTail - 1;

int bit(int flags, int mask) { return (flags & mask) != 0 ? 1 : 0; }

// A copy of temp_stem that ends in the six X characters mkstemps replaces.
char *stem_template(const char *stem) {
  const size_t len = std::strlen(stem);
  if (len >= kTemplateTailLen && std::strcmp(stem + len - kTemplateTailLen, kTemplateTail) == 0) {
    return must_strdup(stem);
  }
  return strings_join(stem, kTemplateTail, nullptr);
}

void remember_temp(pex_pipeline *p, char *name) {
  p->temp_names = static_cast<char **>(
      must_realloc(p->temp_names, sizeof(char *) * static_cast<size_t>(p->temp_count + 1)));
  p->temp_names[p->temp_count++] = name;
}

}  // namespace

pex_pipeline *pex_create_with_ops(int create_flags, const char *caller_name, const char *temp_stem,
                                  const pex_ops *ops) {
  auto *p = static_cast<pex_pipeline *>(must_malloc(sizeof(pex_pipeline)));
  p->create_flags = create_flags;
  p->caller_name = caller_name;
  p->temp_stem = temp_stem;
  p->pending_in_fd = 0;
  p->pending_in_file = nullptr;
  p->pending_in_file_owned = 0;
  p->err_pipe_fd = -1;
  p->stage_count = 0;
  p->pids = nullptr;
  p->statuses = nullptr;
  p->stage_times = nullptr;
  p->waited_count = 0;
  p->feed_stream = nullptr;
  p->out_stream = nullptr;
  p->err_stream = nullptr;
  p->temp_count = 0;
  p->temp_names = nullptr;
  p->ops = ops;
  p->platform_data = nullptr;
  return p;
}

pex_pipeline *pex_create(int create_flags, const char *caller_name, const char *temp_stem) {
  return pex_create_with_ops(create_flags, caller_name, temp_stem, &posix_ops);
}

char *pex_output_name(pex_pipeline *p, int stage_flags, const char *name) {
  if (name != nullptr) {
    if ((stage_flags & PEX_OUTNAME_SUFFIX) == 0) return const_cast<char *>(name);
    if (p->temp_stem != nullptr) return strings_join(p->temp_stem, name, nullptr);
    return temp_file_make(name);
  }
  if (p->temp_stem == nullptr) return temp_file_make(nullptr);
  char *name_template = stem_template(p->temp_stem);
  if (pex_make_unique_file(name_template) != 0) {
    const int saved = errno;
    std::free(name_template);
    errno = saved;
    return nullptr;
  }
  return name_template;
}

int pex_wait_all(pex_pipeline *p, int terminate, const char **msg_out, int *err_code) {
  if (p->waited_count == p->stage_count) return 1;

  const auto count = static_cast<size_t>(p->stage_count);
  p->statuses = static_cast<int *>(must_realloc(p->statuses, sizeof(int) * count));
  // Times are taken only while the array has just been sized for every stage:
  // pex_release clears PEX_KEEP_TIMES before its wait, and an array sized by
  // an earlier wait may be too short for the stages started since.
  const bool keep_times = (p->create_flags & PEX_KEEP_TIMES) != 0;
  if (keep_times) {
    p->stage_times = static_cast<pex_times *>(must_realloc(p->stage_times, sizeof(pex_times) * count));
  }

  int ok = 1;
  for (int i = p->waited_count; i < p->stage_count; ++i) {
    // A failed wait stores nothing; the entry then reads as 0.
    p->statuses[i] = 0;
    pex_times *times = nullptr;
    if (keep_times) {
      times = &p->stage_times[i];
      *times = pex_times{};
    }
    if (p->ops->wait_child(p, p->pids[i], &p->statuses[i], times, terminate, msg_out, err_code) < 0) ok = 0;
  }
  p->waited_count = p->stage_count;
  return ok;
}

int pex_wait_rest(pex_pipeline *p, int terminate, int *err_code) {
  const char *msg = nullptr;
  *err_code = 0;
  return pex_wait_all(p, terminate, &msg, err_code);
}

const char *pex_start_env(pex_pipeline *p, int stage_flags, const char *prog, char *const *args,
                          char *const *envp, const char *out_name, const char *err_name, int *err_code) {
  const pex_ops &ops = *p->ops;

  // 1. The caller's input file stream must reach the disk before a stage
  // reads the file.
  if (p->feed_stream != nullptr) {
    FILE *feed = p->feed_stream;
    p->feed_stream = nullptr;
    if (std::fclose(feed) != 0) return "closing pipeline input file";
  }

  // 2. Input.
  int in_fd;
  if (p->pending_in_file != nullptr) {
    const char *msg = nullptr;
    // The file is complete only once every stage writing it has ended.
    if (pex_wait_all(p, 0, &msg, err_code) == 0) return msg;
    in_fd = ops.open_input(p, p->pending_in_file, bit(stage_flags, PEX_BIN_IN));
    if (in_fd < 0) {
      *err_code = errno;
      return "open temporary file";
    }
    if (p->pending_in_file_owned != 0) std::free(p->pending_in_file);
    p->pending_in_file = nullptr;
    p->pending_in_file_owned = 0;
  } else {
    if (p->pending_in_fd < 0) {
      *err_code = 0;
      return "pipeline already complete";
    }
    in_fd = p->pending_in_fd;
  }

  int out_fd = -1;  // -1: not chosen yet
  int err_fd = -1;
  bool spawn_failed = false;
  const char *msg = nullptr;
  const bool pipes = (p->create_flags & PEX_PIPES) != 0;
  const int bin_out = bit(stage_flags, PEX_BIN_OUT);
  const int out_append = bit(stage_flags, PEX_OUT_APPEND);
  const int bin_err = bit(stage_flags, PEX_BIN_ERR);

  // Steps 3 to 5; a failure breaks out to the clean-up below with msg and
  // *err_code set.
  do {
    // 3. Output.
    if ((stage_flags & PEX_FINAL_STAGE) != 0) {
      p->pending_in_fd = -1;
      if (out_name == nullptr) {
        out_fd = 1;
      } else {
        int fd;
        if ((stage_flags & PEX_OUTNAME_SUFFIX) != 0) {
          // A null temp_stem ends the list at once: the name is empty.
          char *joined = strings_join(p->temp_stem, out_name, nullptr);
          fd = ops.open_output(p, joined, bin_out, out_append);
          const int saved = errno;
          std::free(joined);
          errno = saved;
        } else {
          fd = ops.open_output(p, out_name, bin_out, out_append);
        }
        if (fd < 0) {
          *err_code = errno;
          msg = "open temporary output file";
          break;
        }
        out_fd = fd;
      }
    } else if (pipes) {
      int fds[2];
      if (ops.make_pipe(p, fds, bin_out) < 0) {
        *err_code = errno;
        msg = "pipe";
        break;
      }
      out_fd = fds[1];
      p->pending_in_fd = fds[0];
    } else {
      char *name = pex_output_name(p, stage_flags, out_name);
      if (name == nullptr) {
        *err_code = 0;
        msg = "could not create temporary file";
        break;
      }
      const bool fresh = name != out_name;
      if ((p->create_flags & PEX_KEEP_TEMPS) != 0) {
        p->pending_in_file_owned = fresh ? 1 : 0;
      } else {
        remember_temp(p, fresh ? name : must_strdup(out_name));
        p->pending_in_file_owned = 0;
      }
      p->pending_in_file = name;
      int fd = ops.open_output(p, name, bin_out, out_append);
      if (fd < 0) {
        *err_code = errno;
        msg = "open temporary output file";
        break;
      }
      out_fd = fd;
    }

    // 4. Error output.
    if (err_name != nullptr && (stage_flags & PEX_STDERR_TO_PIPE) != 0) {
      *err_code = 0;
      msg = "both ERRNAME and PEX_STDERR_TO_PIPE specified.";
      break;
    }
    if (p->err_pipe_fd != -1) {
      *err_code = 0;
      msg = "PEX_STDERR_TO_PIPE used in the middle of pipeline";
      break;
    }
    if (err_name != nullptr) {
      int fd = ops.open_output(p, err_name, bin_err, bit(stage_flags, PEX_ERR_APPEND));
      if (fd < 0) {
        *err_code = errno;
        msg = "open error file";
        break;
      }
      err_fd = fd;
    } else if ((stage_flags & PEX_STDERR_TO_PIPE) != 0) {
      int fds[2];
      if (ops.make_pipe(p, fds, bin_err) < 0) {
        *err_code = errno;
        msg = "pipe";
        break;
      }
      err_fd = fds[1];
      p->err_pipe_fd = fds[0];
    } else {
      err_fd = 2;
    }

    // 5. Spawn. With pipes the child must not hold the read end of its own
    // output pipe, or the next stage's input would outlive its writer.
    const int child_close_fd = pipes ? p->pending_in_fd : -1;
    pid_t pid = ops.spawn_child(p, stage_flags, prog, args, envp, in_fd, out_fd, err_fd, child_close_fd, &msg,
                                err_code);
    if (pid < 0) {
      spawn_failed = true;
      break;
    }
    p->pids =
        static_cast<pid_t *>(must_realloc(p->pids, sizeof(pid_t) * static_cast<size_t>(p->stage_count + 1)));
    p->pids[p->stage_count++] = pid;
    return nullptr;
  } while (false);

  // Clean-up of a failed start; the error number is already stored.
  if (in_fd != 0) {
    ops.close_fd(p, in_fd);
    // in_fd may still be the pending read end (a middle stage whose output
    // pipe could not be made): forget it, so that nothing reads or closes
    // the closed descriptor again. The pipeline's chain is broken, so it
    // counts as complete from here on.
    if (p->pending_in_fd == in_fd) p->pending_in_fd = -1;
  }
  if (out_fd != -1 && out_fd != 1) ops.close_fd(p, out_fd);
  if (spawn_failed && err_fd >= 0 && err_fd != 2) ops.close_fd(p, err_fd);
  return msg;
}

const char *pex_start(pex_pipeline *p, int stage_flags, const char *prog, char *const *args,
                      const char *out_name, const char *err_name, int *err_code) {
  return pex_start_env(p, stage_flags, prog, args, nullptr, out_name, err_name, err_code);
}
