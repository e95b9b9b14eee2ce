/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
/* Test runtime for the start-up unit: the routines and the options record it
 * uses, as the runtime library's other units would supply them (hidden, like
 * the rest of the runtime), plus a few exported entry points for the tests.
 *
 * Every routine appends its name and a newline to the file named by
 * RTSTART_TEST_LOG (nothing when unset). The file outlives the library, so a
 * test still sees what ran during dlclose or at process exit. Each line is
 * written with its own open/write/close, independent of stdio state at exit.
 *
 * RTSTART_TEST_FPU_BY_VARIABLES and RTSTART_TEST_FPU_BY_UNITS, when set, hold
 * a number that _tamreli_init_variables or _tamreli_init_units stores into
 * fpu_setup, the way a real runtime fills its options during start-up. */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vok/rtstart/rtstart.h"

/* Every field but fpu_setup is all ones, so a read of the wrong field or of
 * more than the field shows up as an unexpected call of _tamreli_set_fpu. */
rt_options _tamreli_options = {-1, -1, 0, -1};

static void record(const char *name) {
  const char *path = getenv("RTSTART_TEST_LOG");
  if (path == NULL) return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) abort();
  size_t len = strlen(name);
  if (write(fd, name, len) != (ssize_t)len || write(fd, "\n", 1) != 1) abort();
  if (close(fd) != 0) abort();
}

static void set_fpu_from(const char *variable) {
  const char *value = getenv(variable);
  if (value == NULL) return;
  /* Through uint32_t: "0x80000000" stores the top bit alone. */
  _tamreli_options.fpu_setup = (int32_t)(uint32_t)strtoull(value, NULL, 0);
}

void _tamreli_init_variables(void) {
  record("_tamreli_init_variables");
  set_fpu_from("RTSTART_TEST_FPU_BY_VARIABLES");
}

void _tamreli_init_units(void) {
  record("_tamreli_init_units");
  set_fpu_from("RTSTART_TEST_FPU_BY_UNITS");
}

void _tamreli_set_fpu(void) { record("_tamreli_set_fpu"); }

void _tamreli_init_compile_options(void) { record("_tamreli_init_compile_options"); }

void _tamreli_close_units(void) { record("_tamreli_close_units"); }

/* ---- Exported for the tests: the internal names are hidden, so only code
 * linked together with the unit can call them. -------------------------- */

RT_EXPORT void rt_test_internal_set_args(int argc, char **argv) { _tamreli_set_args(argc, argv); }

RT_EXPORT void rt_test_get_args(int *argc, char ***argv) { _tamreli_get_args(argc, argv); }

typedef void (*rt_test_setter)(int, char **);

/* The address behind the internal name, to compare with the exported one. */
RT_EXPORT rt_test_setter rt_test_internal_setter(void) { return &_tamreli_set_args; }
