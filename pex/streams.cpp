// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Streams on a pipeline's ends: feeding the first stage from a file or a
// pipe, reading the last started stage's output or the error pipe.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "pex_internal.h"
#include "vok/pex/pex.h"

namespace {

// Wraps the read end fd, which the pipeline stops recording either way. A
// descriptor that could not become a stream is closed here: nothing else
// holds it any more.
FILE *read_stream(pex_pipeline *p, int fd, int byte_mode) {
  FILE *stream = p->ops->stream_for_read(p, fd, byte_mode);
  if (stream == nullptr) {
    const int saved = errno;
    p->ops->close_fd(p, fd);
    errno = saved;
  }
  return stream;
}

}  // namespace

FILE *pex_open_input_file(pex_pipeline *p, int stage_flags, const char *in_name) {
  if (p->stage_count != 0 || p->pending_in_fd > 0 || p->pending_in_file != nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  char *name = pex_output_name(p, stage_flags, in_name);
  if (name == nullptr) return nullptr;
  FILE *stream = std::fopen(name, (stage_flags & PEX_BIN_OUT) != 0 ? "wb" : "w");
  if (stream == nullptr) {
    const int saved = errno;
    if (name != in_name) std::free(name);
    errno = saved;
    return nullptr;
  }
  p->feed_stream = stream;
  p->pending_in_file = name;
  p->pending_in_file_owned = name != in_name ? 1 : 0;
  return stream;
}

FILE *pex_open_input_pipe(pex_pipeline *p, int byte_mode) {
  if (p->stage_count > 0 || (p->create_flags & PEX_PIPES) == 0 || p->pending_in_fd > 0 ||
      p->pending_in_file != nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const int bin = byte_mode != 0 ? 1 : 0;
  int fds[2];
  if (p->ops->make_pipe(p, fds, bin) < 0) return nullptr;
  FILE *stream = p->ops->stream_for_write(p, fds[1], bin);
  if (stream == nullptr) {
    const int saved = errno;
    p->ops->close_fd(p, fds[0]);
    p->ops->close_fd(p, fds[1]);
    errno = saved;
    return nullptr;
  }
  p->pending_in_fd = fds[0];
  return stream;
}

FILE *pex_output_stream(pex_pipeline *p, int byte_mode) {
  if (p->pending_in_file != nullptr) {
    if (int err = 0; pex_wait_rest(p, 0, &err) == 0) {
      errno = err;
      return nullptr;
    }
    p->out_stream = std::fopen(p->pending_in_file, byte_mode != 0 ? "rb" : "r");
    const int saved = errno;
    if (p->pending_in_file_owned != 0) std::free(p->pending_in_file);
    p->pending_in_file = nullptr;
    p->pending_in_file_owned = 0;
    // The output has been handed over: the pipeline is complete, as it is
    // after the pipe case below. Otherwise a further stage would read the
    // parent's standard input and a second call would drop the first stream.
    p->pending_in_fd = -1;
    errno = saved;
    return p->out_stream;
  }
  if (p->pending_in_fd <= 0) return nullptr;
  p->out_stream = read_stream(p, p->pending_in_fd, byte_mode);
  p->pending_in_fd = -1;
  return p->out_stream;
}

FILE *pex_error_stream(pex_pipeline *p, int byte_mode) {
  if (p->err_pipe_fd <= 0) return nullptr;
  p->err_stream = read_stream(p, p->err_pipe_fd, byte_mode);
  p->err_pipe_fd = -1;
  return p->err_stream;
}
