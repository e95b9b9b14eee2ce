// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The end of a pipeline's life: wait statuses and CPU times, release, and the
// one-shot run of a single command.
#include <cstdio>
#include <cstdlib>

#include "pex_internal.h"
#include "vok/pex/pex.h"

int pex_get_status(pex_pipeline *p, int n_entries, int *dest) {
  if (int err = 0; pex_wait_rest(p, 0, &err) == 0) return 0;
  pex_copy_padded(dest, n_entries, p->statuses, p->stage_count);
  return 1;
}

int pex_collect_times(pex_pipeline *p, int n_entries, pex_times *dest) {
  if (int err = 0; pex_wait_rest(p, 0, &err) == 0) return 0;
  if (p->stage_times == nullptr) return 0;
  pex_copy_padded(dest, n_entries, p->stage_times, p->stage_count);
  return 1;
}

void pex_release(pex_pipeline *p) {
  if (p->pending_in_fd > 0) p->ops->close_fd(p, p->pending_in_fd);
  if (p->err_pipe_fd > 0) p->ops->close_fd(p, p->err_pipe_fd);
  // Readers go first: a stage blocked writing into a pipe nobody reads any
  // more then ends instead of waiting.
  if (p->out_stream != nullptr) std::fclose(p->out_stream);
  if (p->err_stream != nullptr) std::fclose(p->err_stream);

  // Stages not yet waited for are sent SIGTERM and reaped; their times are
  // of no use any more.
  p->create_flags &= ~PEX_KEEP_TIMES;
  int err = 0;
  pex_wait_rest(p, 1, &err);

  if (p->pending_in_file_owned == 1) std::free(p->pending_in_file);
  std::free(p->pids);
  std::free(p->statuses);
  std::free(p->stage_times);
  for (int i = 0; i < p->temp_count; ++i) {
    std::remove(p->temp_names[i]);
    std::free(p->temp_names[i]);
  }
  std::free(p->temp_names);
  if (p->ops->release != nullptr) p->ops->release(p);
  std::free(p);
}

const char *pex_run_once(int stage_flags, const char *prog, char *const *args, const char *caller_name,
                         const char *out_name, const char *err_name, int *status_out, int *err_code) {
  return pex_run_notified(stage_flags, prog, args, caller_name, out_name, err_name, nullptr, nullptr,
                          status_out, err_code);
}

const char *pex_run_notified(int stage_flags, const char *prog, char *const *args, const char *caller_name,
                             const char *out_name, const char *err_name, pex_started_fn on_started,
                             void *context, int *status_out, int *err_code) {
  pex_pipeline *p = pex_create(0, caller_name, nullptr);
  const char *msg = pex_start(p, stage_flags, prog, args, out_name, err_name, err_code);
  if (msg != nullptr) {
    pex_release(p);
    return msg;
  }
  if (on_started != nullptr) on_started(p->pids[0], context);
  if (pex_get_status(p, 1, status_out) == 0) {
    *err_code = 0;
    msg = "pex_get_status failed";
  }
  pex_release(p);
  return msg;
}
