// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Runtime start-up unit. Every symbol here has C linkage and its plain name:
// the runtime's other units and the programs that load it find them by name.
// The four unit-local symbols carry assembler names because C++ mangles names
// with internal linkage even inside extern "C".
#include "vok/rtstart/rtstart.h"

// init tests the field as one whole 32-bit truth value (any non-zero bit
// counts), so it must be exactly that wide.
static_assert(sizeof(rt_options::fpu_setup) == 4);

extern "C" {

// Zero-initialised: the count and vector read as 0 and null until the first set.
static int argc_save __asm__("argc_save");
static char **argv_save __asm__("argv_save");

// Constructor and destructor without a priority: one entry each in the plain
// initialisation and finalisation arrays, run with the other constructors and
// destructors of the program or library that holds this unit.
static void init() __asm__("init") __attribute__((constructor));
static void cleanup() __asm__("cleanup") __attribute__((destructor));

void _tamrel_set_args(int argc, char **argv) {
  argc_save = argc;
  argv_save = argv;
}

// One body, two symbols: the internal name is an alias of the exported one.
void _tamreli_set_args(int argc, char **argv) __attribute__((alias("_tamrel_set_args")));

void _tamreli_get_args(int *argc, char ***argv) {
  *argc = argc_save;
  *argv = argv_save;
}

void _tamreli_stupid_function_name_for_static_linking() {}

static void init() {
  _tamreli_init_variables();
  _tamreli_init_units();
  // Read only now: the two calls above may set the option.
  if (_tamreli_options.fpu_setup != 0) _tamreli_set_fpu();
  _tamreli_init_compile_options();
}

static void cleanup() { _tamreli_close_units(); }

}  // extern "C"
