// The POSIX operation table of the pipeline. This is the one file of the
// system that creates processes, waits for them, signals them and opens,
// closes, duplicates or wraps descriptors; every other part of the pipeline
// goes through the table.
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

// libc's POSIX_SPAWN_USEVFORK: the parent is suspended until the child has
// exec'd, so no copy of the parent's address space is made.
constexpr short kSpawnFlags = 0x40;
#ifdef POSIX_SPAWN_USEVFORK
static_assert(POSIX_SPAWN_USEVFORK == kSpawnFlags, "libc's vfork spawn flag moved");
#endif

constexpr mode_t kCreateMode = 0666;  // the file-creation mask applies

int posix_open_input(pex_pipeline *, const char *path, int) { return open(path, O_RDONLY); }

int posix_open_output(pex_pipeline *, const char *path, int, int append_mode) {
  const int flags = O_WRONLY | O_CREAT | (append_mode != 0 ? O_APPEND : O_TRUNC);
  return open(path, flags, kCreateMode);
}

// Fills the file actions that put in_fd, out_fd and err_fd on the child's
// descriptors 0, 1 and 2. Returns 0, or the failing call's return value with
// its name in *msg_out.
int add_file_actions(posix_spawn_file_actions_t *actions, int stage_flags, int in_fd, int out_fd, int err_fd,
                     int child_close_fd, const char **msg_out) {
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

pid_t posix_spawn_child(pex_pipeline *, int stage_flags, const char *prog, char *const *args,
                        char *const *envp, int in_fd, int out_fd, int err_fd, int child_close_fd,
                        const char **msg_out, int *err_out) {
  *err_out = 0;
  pid_t result = -1;

  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    *err_out = rc;
    *msg_out = "posix_spawnattr_init";
    return -1;
  }
  if (int rc = posix_spawnattr_setflags(&attr, kSpawnFlags); rc != 0) {
    *err_out = rc;
    *msg_out = "posix_spawnattr_setflags";
  } else {
    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
      *err_out = rc;
      *msg_out = "posix_spawn_file_actions_init";
    } else {
      if (int rc = add_file_actions(&actions, stage_flags, in_fd, out_fd, err_fd, child_close_fd, msg_out);
          rc != 0) {
        *err_out = rc;
      } else {
        char *const *env = envp != nullptr ? envp : environ;
        pid_t pid = -1;
        const bool search = (stage_flags & PEX_PATH_SEARCH) != 0;
        int rc2 = search ? posix_spawnp(&pid, prog, &actions, &attr, args, env)
                         : posix_spawn(&pid, prog, &actions, &attr, args, env);
        if (rc2 != 0) {
          *err_out = rc2;
          *msg_out = search ? "posix_spawnp" : "posix_spawn";
        } else {
          result = pid;
        }
      }
      posix_spawn_file_actions_destroy(&actions);
    }
  }
  posix_spawnattr_destroy(&attr);

  if (*err_out != 0) return -1;

  // The child has its own copies now; the parent's are no longer needed.
  const struct {
    int fd;
    int inherited;
  } copies[] = {{in_fd, 0}, {out_fd, 1}, {err_fd, 2}};
  for (const auto &copy : copies) {
    if (copy.fd == copy.inherited) continue;
    if (close(copy.fd) < 0) {
      *msg_out = "close";
      *err_out = errno;
      return -1;
    }
  }
  return result;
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

FILE *posix_stream_for_read(pex_pipeline *, int fd, int) { return fdopen(fd, "r"); }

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

int pex_make_unique_file(char *name_template) {
  int fd = mkstemps(name_template, 0);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}
