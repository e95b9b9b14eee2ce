// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The POSIX operation table of the pipeline: the one place where the
// pipeline creates processes, waits for them, signals them and opens,
// closes, duplicates or wraps the descriptors of its stages. The rest of the
// pipeline reaches these only through the table; what it does by file name
// through the C library is listed in pex.h.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "pex_internal.h"
#include "vok/pex/pex.h"

extern "C" char **environ;

namespace {

// libc's POSIX_SPAWN_USEVFORK where it has one: the parent is suspended
// until the child has exec'd, so no copy of the parent's address space is
// made. Without it, no flag: the library then spawns its own way.
#ifdef POSIX_SPAWN_USEVFORK
constexpr short kSpawnFlags = POSIX_SPAWN_USEVFORK;
#else
constexpr short kSpawnFlags = 0;
#endif

constexpr mode_t kCreateMode = 0666;  // the file-creation mask applies

int posix_open_input(pex_pipeline *, const char *path, int) { return open(path, O_RDONLY); }

int posix_open_output(pex_pipeline *, const char *path, int, int append_mode) {
  const int flags = O_WRONLY | O_CREAT | (append_mode != 0 ? O_APPEND : O_TRUNC);
  return open(path, flags, kCreateMode);
}

// Fills the file actions that put in_fd, out_fd and err_fd on the child's
// descriptors 0, 1 and 2 and close child_close_fd and err_read_fd. Returns 0,
// or the failing call's return value with its name in *msg_out.
int add_file_actions(posix_spawn_file_actions_t *actions, int stage_flags, int in_fd, int out_fd, int err_fd,
                     int child_close_fd, int err_read_fd, const char **msg_out) {
  const struct {
    int fd;
    int target;
  } moves[] = {{in_fd, 0}, {out_fd, 1}, {err_fd, 2}};
  for (const auto &move : moves) {
    if (move.fd == move.target) continue;
    if (int rc = posix_spawn_file_actions_adddup2(actions, move.fd, move.target); rc != 0) {
      *msg_out = "posix_spawn_file_actions_adddup2";
      return rc;
    }
    if (int rc = posix_spawn_file_actions_addclose(actions, move.fd); rc != 0) {
      *msg_out = "posix_spawn_file_actions_addclose";
      return rc;
    }
  }
  if (child_close_fd >= 0) {
    if (int rc = posix_spawn_file_actions_addclose(actions, child_close_fd); rc != 0) {
      *msg_out = "posix_spawn_file_actions_addclose";
      return rc;
    }
  }
  if (err_read_fd > 0) {
    if (int rc = posix_spawn_file_actions_addclose(actions, err_read_fd); rc != 0) {
      *msg_out = "posix_spawn_file_actions_addclose";
      return rc;
    }
  }
  // Last, so that standard error copies the standard output set up above,
  // whatever err_fd was.
  if ((stage_flags & PEX_ERR_TO_OUT) != 0) {
    if (int rc = posix_spawn_file_actions_adddup2(actions, 1, 2); rc != 0) {
      *msg_out = "posix_spawn_file_actions_adddup2";
      return rc;
    }
  }
  return 0;
}

// A libc object that is initialised on construction and destroyed at the end
// of its scope when the initialisation succeeded. Guards declared later are
// destroyed first.
template <typename T, int (*Init)(T *), int (*Destroy)(T *)>
class InitGuard {
 public:
  InitGuard() : rc_(Init(&object_)) {}
  ~InitGuard() {
    if (rc_ == 0) Destroy(&object_);
  }
  InitGuard(const InitGuard &) = delete;
  InitGuard &operator=(const InitGuard &) = delete;

  int init_result() const { return rc_; }
  T *get() { return &object_; }

 private:
  T object_;
  int rc_;
};

using SpawnAttr = InitGuard<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;
using FileActions =
    InitGuard<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;

pid_t failed_step(const char *step, int rc, const char **msg_out, int *err_out) {
  *msg_out = step;
  *err_out = rc;
  return -1;
}

// Starts the child with its descriptors in place. The file actions, then the
// spawn attributes, are destroyed before this returns, whatever the outcome.
pid_t spawn_redirected(int stage_flags, const char *prog, char *const *args, char *const *envp, int in_fd,
                       int out_fd, int err_fd, int child_close_fd, int err_read_fd, const char **msg_out,
                       int *err_out) {
  SpawnAttr attr;
  if (int rc = attr.init_result(); rc != 0) return failed_step("posix_spawnattr_init", rc, msg_out, err_out);
  if (int rc = posix_spawnattr_setflags(attr.get(), kSpawnFlags); rc != 0)
    return failed_step("posix_spawnattr_setflags", rc, msg_out, err_out);
  FileActions actions;
  if (int rc = actions.init_result(); rc != 0)
    return failed_step("posix_spawn_file_actions_init", rc, msg_out, err_out);
  const char *step = nullptr;
  if (int rc = add_file_actions(actions.get(), stage_flags, in_fd, out_fd, err_fd, child_close_fd,
                                err_read_fd, &step);
      rc != 0)
    return failed_step(step, rc, msg_out, err_out);

  char *const *env = envp != nullptr ? envp : environ;
  const bool search = (stage_flags & PEX_PATH_SEARCH) != 0;
  pid_t pid = -1;
  const int rc = search ? posix_spawnp(&pid, prog, actions.get(), attr.get(), args, env)
                        : posix_spawn(&pid, prog, actions.get(), attr.get(), args, env);
  if (rc != 0) return failed_step(search ? "posix_spawnp" : "posix_spawn", rc, msg_out, err_out);
  return pid;
}

// The child has its own copies now; the parent's are no longer needed. 0, or
// -1 with close's error after the first close that fails.
int close_parent_copies(int in_fd, int out_fd, int err_fd, const char **msg_out, int *err_out) {
  const struct {
    int fd;
    int inherited;
  } copies[] = {{in_fd, 0}, {out_fd, 1}, {err_fd, 2}};
  for (const auto &copy : copies) {
    if (copy.fd == copy.inherited) continue;
    if (close(copy.fd) < 0) return failed_step("close", errno, msg_out, err_out);
  }
  return 0;
}

pid_t posix_spawn_child(pex_pipeline *pipeline, int stage_flags, const char *prog, char *const *args,
                        char *const *envp, int in_fd, int out_fd, int err_fd, int child_close_fd,
                        const char **msg_out, int *err_out) {
  *err_out = 0;
  // The read end of the pipeline's error pipe is the parent's alone: a stage
  // holding a copy would keep its own writes into the pipe from failing once
  // the parent has closed it, and would block there for good.
  const int err_read_fd = pipeline != nullptr ? pipeline->err_pipe_fd : -1;
  const pid_t pid = spawn_redirected(stage_flags, prog, args, envp, in_fd, out_fd, err_fd, child_close_fd,
                                     err_read_fd, msg_out, err_out);
  if (pid < 0) return -1;
  if (close_parent_copies(in_fd, out_fd, err_fd, msg_out, err_out) < 0) return -1;
  return pid;
}

int posix_close_fd(pex_pipeline *, int fd) { return close(fd); }

int posix_wait_child(pex_pipeline *, pid_t pid, int *status_out, pex_times *times_out, int terminate,
                     const char **msg_out, int *err_out) {
  if (terminate != 0) kill(pid, SIGTERM);

  pid_t waited;
  if (times_out != nullptr) {
    struct rusage usage {};
    waited = wait4(pid, status_out, 0, &usage);
    // After a failed wait the record holds zeros, never stale data.
    times_out->user_sec = static_cast<uint32_t>(usage.ru_utime.tv_sec);
    times_out->user_usec = static_cast<uint32_t>(usage.ru_utime.tv_usec);
    times_out->sys_sec = static_cast<uint32_t>(usage.ru_stime.tv_sec);
    times_out->sys_usec = static_cast<uint32_t>(usage.ru_stime.tv_usec);
  } else {
    waited = waitpid(pid, status_out, 0);
  }
  if (waited < 0) {
    *err_out = errno;
    *msg_out = "wait";
    return -1;
  }
  return 0;
}

int posix_make_pipe(pex_pipeline *, int fds[2], int) { return pipe(fds); }

FILE *posix_stream_for_read(pex_pipeline *, int fd, int) {
  // The parent keeps the read end; a stage started later holding a copy
  // would keep the writer's writes from failing once the parent closed it.
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) return nullptr;
  return fdopen(fd, "r");
}

FILE *posix_stream_for_write(pex_pipeline *, int fd, int) {
  // The parent keeps the write end; a child holding a copy would keep the
  // reader from ever seeing end of input.
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) return nullptr;
  return fdopen(fd, "w");
}

void posix_release(pex_pipeline *) {}

}  // namespace

const pex_ops posix_ops = {
    posix_open_input, posix_open_output,     posix_spawn_child,      posix_close_fd, posix_wait_child,
    posix_make_pipe,  posix_stream_for_read, posix_stream_for_write, posix_release,
};
