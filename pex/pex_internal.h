/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
// Operations shared by the pipeline's source files; not part of the public
// interface.
#ifndef VOK_PEX_PEX_INTERNAL_H
#define VOK_PEX_PEX_INTERNAL_H

#include "vok/pex/pex.h"

// Waits once for every stage not yet waited for (terminate: send SIGTERM
// first). 1 when every such wait succeeded; otherwise 0 with the message and
// error number of the last failed wait. Each stage is waited for at most once,
// also when its wait fails.
int pex_wait_all(pex_pipeline *pipeline, int terminate, const char **msg_out, int *err_code);

// pex_wait_all for callers that report no message: 1 when every stage not
// yet waited for was waited for successfully (also when there was none),
// else 0 with the last failure's error number in *err_code.
int pex_wait_rest(pex_pipeline *pipeline, int terminate, int *err_code);

// Copies the first n_entries of the count per-stage records in src into dest,
// and fills the entries of dest beyond count with zeros.
template <typename T>
void pex_copy_padded(T *dest, int n_entries, const T *src, int count) {
  for (int i = count; i < n_entries; ++i) dest[i] = T{};
  const int n = n_entries < count ? n_entries : count;
  for (int i = 0; i < n; ++i) dest[i] = src[i];
}

// The file a stage writes when no pipe connects it to the next one. Returns
// name itself (never written or freed through the result), or a fresh string
// the caller owns, or null when a unique name could not be made from temp_stem
// (errno from temp_file_create_unique).
char *pex_output_name(pex_pipeline *pipeline, int stage_flags, const char *name);

#endif  // VOK_PEX_PEX_INTERNAL_H
