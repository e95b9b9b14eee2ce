// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The pipeline record, the start of a stage and the waiting for started
// stages. The stages' descriptors and processes are handled through the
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
  // A descriptor that cannot be closed still leaves a file with the name.
  if (temp_file_create_unique(name_template, 0) < 0) {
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

namespace {

// The descriptors a stage is started with; -1 while not chosen. A step that
// fails leaves its own descriptor at -1, so the clean-up closes exactly what
// the earlier steps chose.
struct StageFds {
  int in = -1;
  int out = -1;
  int err = -1;
};

// The stream of pex_open_input_file must reach the disk before a stage reads
// the file. The pipeline lets go of the stream whether or not it closes.
const char *close_feed_stream(pex_pipeline *p) {
  if (p->feed_stream == nullptr) return nullptr;
  FILE *feed = p->feed_stream;
  p->feed_stream = nullptr;
  return std::fclose(feed) != 0 ? "closing pipeline input file" : nullptr;
}

// The stage's standard input: the pending input file, or the pending read end
// (0: the parent's standard input). A failure here holds no descriptor.
const char *choose_input(pex_pipeline *p, int stage_flags, int *in_fd, int *err_code) {
  if (p->pending_in_file == nullptr) {
    if (p->pending_in_fd < 0) {
      *err_code = 0;
      return "pipeline already complete";
    }
    *in_fd = p->pending_in_fd;
    return nullptr;
  }
  const char *msg = nullptr;
  // The file is complete only once every stage writing it has ended.
  if (pex_wait_all(p, 0, &msg, err_code) == 0) return msg;
  const int fd = p->ops->open_input(p, p->pending_in_file, bit(stage_flags, PEX_BIN_IN));
  if (fd < 0) {
    *err_code = errno;
    return "open temporary file";
  }
  if (p->pending_in_file_owned != 0) std::free(p->pending_in_file);
  p->pending_in_file = nullptr;
  p->pending_in_file_owned = 0;
  *in_fd = fd;
  return nullptr;
}

// A final stage writes the parent's standard output or out_name (a suffix
// after temp_stem with PEX_OUTNAME_SUFFIX); the pipeline is complete after it.
const char *choose_final_output(pex_pipeline *p, int stage_flags, const char *out_name, int *out_fd,
                                int *err_code) {
  p->pending_in_fd = -1;
  if (out_name == nullptr) {
    *out_fd = 1;
    return nullptr;
  }
  const int bin_out = bit(stage_flags, PEX_BIN_OUT);
  const int out_append = bit(stage_flags, PEX_OUT_APPEND);
  int fd;
  if ((stage_flags & PEX_OUTNAME_SUFFIX) != 0) {
    // A null temp_stem ends the list at once: the name is empty.
    char *joined = strings_join(p->temp_stem, out_name, nullptr);
    fd = p->ops->open_output(p, joined, bin_out, out_append);
    const int saved = errno;
    std::free(joined);
    errno = saved;
  } else {
    fd = p->ops->open_output(p, out_name, bin_out, out_append);
  }
  if (fd < 0) {
    *err_code = errno;
    return "open temporary output file";
  }
  *out_fd = fd;
  return nullptr;
}

// A middle stage with pipes writes a new pipe whose read end becomes pending.
const char *choose_pipe_output(pex_pipeline *p, int stage_flags, int *out_fd, int *err_code) {
  int fds[2];
  if (p->ops->make_pipe(p, fds, bit(stage_flags, PEX_BIN_OUT)) < 0) {
    *err_code = errno;
    return "pipe";
  }
  *out_fd = fds[1];
  p->pending_in_fd = fds[0];
  return nullptr;
}

// A middle stage without pipes writes an intermediate file, which becomes the
// pending input file and, unless PEX_KEEP_TEMPS, is recorded for deletion,
// also when it cannot be opened.
const char *choose_file_output(pex_pipeline *p, int stage_flags, const char *out_name, int *out_fd,
                               int *err_code) {
  char *name = pex_output_name(p, stage_flags, out_name);
  if (name == nullptr) {
    *err_code = 0;
    return "could not create temporary file";
  }
  const bool fresh = name != out_name;
  if ((p->create_flags & PEX_KEEP_TEMPS) != 0) {
    p->pending_in_file_owned = fresh ? 1 : 0;
  } else {
    remember_temp(p, fresh ? name : must_strdup(out_name));
    p->pending_in_file_owned = 0;
  }
  p->pending_in_file = name;
  const int fd =
      p->ops->open_output(p, name, bit(stage_flags, PEX_BIN_OUT), bit(stage_flags, PEX_OUT_APPEND));
  if (fd < 0) {
    *err_code = errno;
    return "open temporary output file";
  }
  *out_fd = fd;
  return nullptr;
}

const char *choose_output(pex_pipeline *p, int stage_flags, const char *out_name, int *out_fd,
                          int *err_code) {
  if ((stage_flags & PEX_FINAL_STAGE) != 0)
    return choose_final_output(p, stage_flags, out_name, out_fd, err_code);
  if ((p->create_flags & PEX_PIPES) != 0) return choose_pipe_output(p, stage_flags, out_fd, err_code);
  return choose_file_output(p, stage_flags, out_name, out_fd, err_code);
}

// The stage's standard error: err_name, a new error pipe whose read end the
// pipeline keeps, or the parent's standard error. One error pipe at a time:
// a start is refused while the read end is still held.
const char *choose_error_output(pex_pipeline *p, int stage_flags, const char *err_name, int *err_fd,
                                int *err_code) {
  const bool to_pipe = (stage_flags & PEX_STDERR_TO_PIPE) != 0;
  if (err_name != nullptr && to_pipe) {
    *err_code = 0;
    return "both ERRNAME and PEX_STDERR_TO_PIPE specified.";
  }
  if (p->err_pipe_fd != -1) {
    *err_code = 0;
    return "PEX_STDERR_TO_PIPE used in the middle of pipeline";
  }
  const int bin_err = bit(stage_flags, PEX_BIN_ERR);
  if (err_name != nullptr) {
    const int fd = p->ops->open_output(p, err_name, bin_err, bit(stage_flags, PEX_ERR_APPEND));
    if (fd < 0) {
      *err_code = errno;
      return "open error file";
    }
    *err_fd = fd;
  } else if (to_pipe) {
    int fds[2];
    if (p->ops->make_pipe(p, fds, bin_err) < 0) {
      *err_code = errno;
      return "pipe";
    }
    *err_fd = fds[1];
    p->err_pipe_fd = fds[0];
  } else {
    *err_fd = 2;
  }
  return nullptr;
}

// Starts the child and records it: true on success, when spawn_child has
// closed the parent's copies; otherwise false with spawn_child's message in
// *msg_out. With pipes the child must not hold the read end of its own output
// pipe, or the next stage's input would outlive its writer.
bool spawn_stage(pex_pipeline *p, int stage_flags, const char *prog, char *const *args, char *const *envp,
                 const StageFds &fds, const char **msg_out, int *err_code) {
  const int child_close_fd = (p->create_flags & PEX_PIPES) != 0 ? p->pending_in_fd : -1;
  const pid_t pid = p->ops->spawn_child(p, stage_flags, prog, args, envp, fds.in, fds.out, fds.err,
                                        child_close_fd, msg_out, err_code);
  if (pid < 0) return false;
  p->pids =
      static_cast<pid_t *>(must_realloc(p->pids, sizeof(pid_t) * static_cast<size_t>(p->stage_count + 1)));
  p->pids[p->stage_count++] = pid;
  return true;
}

// Clean-up of a failed start: closes the descriptors chosen for the stage
// that the pipeline itself opened, never the parent's standard streams.
void close_stage_fds(pex_pipeline *p, const StageFds &fds) {
  if (fds.in > 0) {
    p->ops->close_fd(p, fds.in);
    // fds.in may still be the pending read end (a middle stage whose output
    // pipe could not be made): forget it, so that nothing reads or closes the
    // closed descriptor again. The pipeline's chain is broken, so it counts
    // as complete from here on.
    if (p->pending_in_fd == fds.in) p->pending_in_fd = -1;
  }
  if (fds.out != -1 && fds.out != 1) p->ops->close_fd(p, fds.out);
  if (fds.err != -1 && fds.err != 2) p->ops->close_fd(p, fds.err);
}

}  // namespace

const char *pex_start_env(pex_pipeline *p, int stage_flags, const char *prog, char *const *args,
                          char *const *envp, const char *out_name, const char *err_name, int *err_code) {
  if (const char *msg = close_feed_stream(p)) return msg;
  StageFds fds;
  if (const char *msg = choose_input(p, stage_flags, &fds.in, err_code)) return msg;
  const char *msg = choose_output(p, stage_flags, out_name, &fds.out, err_code);
  if (msg == nullptr) msg = choose_error_output(p, stage_flags, err_name, &fds.err, err_code);
  if (msg == nullptr && spawn_stage(p, stage_flags, prog, args, envp, fds, &msg, err_code)) return nullptr;
  close_stage_fds(p, fds);
  return msg;
}

const char *pex_start(pex_pipeline *p, int stage_flags, const char *prog, char *const *args,
                      const char *out_name, const char *err_name, int *err_code) {
  return pex_start_env(p, stage_flags, prog, args, nullptr, out_name, err_name, err_code);
}
