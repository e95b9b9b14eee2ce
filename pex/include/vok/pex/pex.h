/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
/* The process pipeline: child processes (stages) with redirected standard
 * streams, connected by pipes or intermediate files, with their wait
 * statuses, CPU times and temporary files.
 *
 * The pipeline's pex_ops table (posix_ops is the POSIX one) does everything
 * that touches a process or a stage's descriptors: it opens the files a
 * stage reads and writes, makes the pipes, starts and waits for (and at
 * release terminates) the stages, closes the descriptors the pipeline holds,
 * turns pipe ends into streams, and its release entry runs last in
 * pex_release. By design the table does not see what works on file names
 * through the C library: the streams on named files (the input file of
 * pex_open_input_file, an intermediate file read by pex_output_stream) are
 * opened with fopen, every stream is closed with fclose, unique intermediate
 * files are made by name, and they are deleted with remove.
 *
 * Failures of starts are reported as an error pair: a constant message
 * (null on success; never to be freed) and an error number stored through
 * an int pointer. Nothing here prints. Compiles as C11 and as C++. */
#ifndef VOK_PEX_PEX_H
#define VOK_PEX_PEX_H

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creation flags. */
enum {
  PEX_KEEP_TIMES = 0x1, /* record CPU times of every stage */
  PEX_PIPES = 0x2,      /* connect stages by pipes, not intermediate files */
  PEX_KEEP_TEMPS = 0x4  /* leave intermediate files in place at release */
};

/* Stage flags. */
enum {
  PEX_FINAL_STAGE = 0x1,
  PEX_PATH_SEARCH = 0x2,    /* look prog up in PATH */
  PEX_OUTNAME_SUFFIX = 0x4, /* out_name is a suffix after temp_stem */
  PEX_ERR_TO_OUT = 0x8,     /* standard error is a copy of standard output */
  PEX_BIN_IN = 0x10,
  PEX_BIN_OUT = 0x20,
  PEX_STDERR_TO_PIPE = 0x40, /* standard error into a pipe the parent reads */
  PEX_BIN_ERR = 0x80,
  PEX_OUT_APPEND = 0x100,
  PEX_ERR_APPEND = 0x200
};

/* CPU time of one finished stage. */
typedef struct pex_times {
  uint32_t user_sec;
  uint32_t user_usec;
  uint32_t sys_sec;
  uint32_t sys_usec;
} pex_times;

typedef struct pex_pipeline pex_pipeline;

/* The platform operations. All but release are required. Descriptors are
 * -1 on failure, with errno as the platform left it; spawn_child and
 * wait_child report through msg_out and err_out instead. */
typedef struct pex_ops {
  int (*open_input)(pex_pipeline *pipeline, const char *path, int byte_mode);
  int (*open_output)(pex_pipeline *pipeline, const char *path, int byte_mode, int append_mode);
  pid_t (*spawn_child)(pex_pipeline *pipeline, int stage_flags, const char *prog, char *const *args,
                       char *const *envp, int in_fd, int out_fd, int err_fd, int child_close_fd,
                       const char **msg_out, int *err_out);
  int (*close_fd)(pex_pipeline *pipeline, int fd);
  int (*wait_child)(pex_pipeline *pipeline, pid_t pid, int *status_out, pex_times *times_out, int terminate,
                    const char **msg_out, int *err_out);
  int (*make_pipe)(pex_pipeline *pipeline, int fds[2], int byte_mode);
  FILE *(*stream_for_read)(pex_pipeline *pipeline, int fd, int byte_mode);
  FILE *(*stream_for_write)(pex_pipeline *pipeline, int fd, int byte_mode);
  void (*release)(pex_pipeline *pipeline);
} pex_ops;

/* The POSIX operations: open, close, pipe, fdopen, fcntl, posix_spawn(p),
 * kill, waitpid, wait4. Stateless, shared by all pipelines. */
extern const pex_ops posix_ops;

/* The pipeline record. Callers read it; only the pex_ functions change it. */
struct pex_pipeline {
  int create_flags;
  const char *caller_name;   /* not owned, never read */
  const char *temp_stem;     /* not owned; base of intermediate file names */
  int pending_in_fd;         /* 0: parent's stdin; >0: owned pipe end; -1: complete */
  char *pending_in_file;     /* file the next stage reads, or null */
  int pending_in_file_owned; /* 1 when pending_in_file is ours to free */
  int err_pipe_fd;           /* parent's read end of an error pipe, or -1 */
  int stage_count;
  pid_t *pids;            /* stage_count entries */
  int *statuses;          /* wait statuses, at least waited_count entries */
  pex_times *stage_times; /* CPU times, only with PEX_KEEP_TIMES */
  int waited_count;       /* stages waited for, counted from the first */
  FILE *feed_stream;      /* from pex_open_input_file; closed by the next start */
  FILE *out_stream;       /* from pex_output_stream; closed by pex_release */
  FILE *err_stream;       /* from pex_error_stream; closed by pex_release */
  int temp_count;
  char **temp_names;   /* intermediate files to delete at release */
  const pex_ops *ops;  /* not owned */
  void *platform_data; /* for the operation table's own use */
};

/* New pipeline using posix_ops; never null. Neither string is copied: both
 * must outlive the pipeline. Release it with pex_release. */
pex_pipeline *pex_create(int create_flags, const char *caller_name, const char *temp_stem);

/* As pex_create with another operation table (not owned). */
pex_pipeline *pex_create_with_ops(int create_flags, const char *caller_name, const char *temp_stem,
                                  const pex_ops *ops);

/* Starts one stage running prog with args (args[0] included) and envp (null:
 * the current environment). out_name is the output file (or suffix with
 * PEX_OUTNAME_SUFFIX, or null), err_name the error file or null. Null on
 * success with *err_code 0; otherwise a constant message and the error
 * number in *err_code. */
const char *pex_start_env(pex_pipeline *pipeline, int stage_flags, const char *prog, char *const *args,
                          char *const *envp, const char *out_name, const char *err_name, int *err_code);

/* pex_start_env with the current environment. */
const char *pex_start(pex_pipeline *pipeline, int stage_flags, const char *prog, char *const *args,
                      const char *out_name, const char *err_name, int *err_code);

/* Write stream on a file the first stage will read (in_name, a suffix with
 * PEX_OUTNAME_SUFFIX, or a fresh file when null). Held by the pipeline and
 * closed by the next start; the caller closes it if it starts none. The
 * file is left on disk. Null with errno on failure (EINVAL for misuse). */
FILE *pex_open_input_file(pex_pipeline *pipeline, int stage_flags, const char *in_name);

/* Write stream on a pipe the first stage will read; the caller closes it.
 * Needs PEX_PIPES. Null with errno on failure (EINVAL for misuse). */
FILE *pex_open_input_pipe(pex_pipeline *pipeline, int byte_mode);

/* Read stream on the output of the last started (non-final) stage; owned by
 * the pipeline, closed by pex_release. Null when there is none or on
 * failure. */
FILE *pex_output_stream(pex_pipeline *pipeline, int byte_mode);

/* Read stream on the error pipe (PEX_STDERR_TO_PIPE); owned by the pipeline,
 * closed by pex_release. Null when there is none or on failure. */
FILE *pex_error_stream(pex_pipeline *pipeline, int byte_mode);

/* Waits for the stages not yet waited for and copies n_entries CPU time
 * records into dest (zeros beyond stage_count). 1 on success, 0 when a wait
 * failed or no times were kept. */
int pex_collect_times(pex_pipeline *pipeline, int n_entries, pex_times *dest);

/* Waits for the stages not yet waited for and copies n_entries wait
 * statuses into dest (zeros beyond stage_count). 1 on success, 0 when a
 * wait failed. */
int pex_get_status(pex_pipeline *pipeline, int n_entries, int *dest);

/* Sends SIGTERM to and reaps unwaited stages, closes and frees everything
 * the pipeline owns, deletes its intermediate files, frees the record. */
void pex_release(pex_pipeline *pipeline);

/* Runs prog as the only stage of a fresh pipeline and waits for it. Null on
 * success with the raw wait status in *status_out; otherwise a constant
 * message and the error number in *err_code. */
const char *pex_run_once(int stage_flags, const char *prog, char *const *args, const char *caller_name,
                         const char *out_name, const char *err_name, int *status_out, int *err_code);

/* Called with the process id of the stage pex_run_notified started, and the
 * caller's context, before the wait. */
typedef void (*pex_started_fn)(pid_t pid, void *context);

/* pex_run_once that also reports the started stage: on_started (unless
 * null) is called once the stage runs and before it is waited for, for
 * instance to pass signals on to it; not at all when the start failed.
 * Results as pex_run_once. */
const char *pex_run_notified(int stage_flags, const char *prog, char *const *args, const char *caller_name,
                             const char *out_name, const char *err_name, pex_started_fn on_started,
                             void *context, int *status_out, int *err_code);

#ifdef __cplusplus
}
#endif

#endif /* VOK_PEX_PEX_H */
