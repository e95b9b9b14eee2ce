/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
/* Runtime start-up unit: keeps the program's argument count and vector for
 * the runtime, runs the runtime's initialisation when loaded and closes its
 * units at exit.
 *
 * Compiles as C11 and as C++. Names with the _tamrel_ prefix are exported by
 * a shared build of the runtime library; _tamreli_ names are hidden and only
 * resolve between the runtime's own units. */
#ifndef VOK_RTSTART_RTSTART_H
#define VOK_RTSTART_RTSTART_H

#include <stdint.h>

#if defined(__GNUC__)
#define RT_EXPORT __attribute__((visibility("default")))
#define RT_HIDDEN __attribute__((visibility("hidden")))
#else
#define RT_EXPORT
#define RT_HIDDEN
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The runtime's options record, defined and filled by another unit of the
 * runtime. The start-up unit reads fpu_setup only. */
typedef struct rt_options {
  int32_t warn_level;   /* which run-time diagnostics are reported */
  int32_t check_bounds; /* non-zero: array bounds are checked at run time */
  int32_t fpu_setup;    /* non-zero: start-up asks _tamreli_set_fpu to set up the FPU */
  int32_t fpu_traps;    /* floating-point exceptions _tamreli_set_fpu makes trap */
} rt_options;

/* ---- This unit ------------------------------------------------------------ */

/* Stores argc and the pointer argv (the vector is neither copied nor read),
 * replacing earlier values. The caller keeps the vector valid for as long as
 * the runtime may ask for it. */
RT_EXPORT void _tamrel_set_args(int argc, char **argv);

/* The same function as _tamrel_set_args under the runtime's internal name. */
RT_HIDDEN void _tamreli_set_args(int argc, char **argv);

/* Writes the stored count through argc and the stored vector through argv:
 * 0 and null before the first set. Neither pointer may be null. */
RT_HIDDEN void _tamreli_get_args(int *argc, char ***argv);

/* Does nothing. A reference to it makes a static link take in this unit, and
 * with it the constructor and destructor. */
RT_HIDDEN void _tamreli_stupid_function_name_for_static_linking(void);

/* ---- Supplied by the other units of the runtime ---------------------------- */

RT_HIDDEN extern rt_options _tamreli_options;

RT_HIDDEN void _tamreli_init_variables(void);
RT_HIDDEN void _tamreli_init_units(void);
RT_HIDDEN void _tamreli_set_fpu(void);
RT_HIDDEN void _tamreli_init_compile_options(void);
RT_HIDDEN void _tamreli_close_units(void);

#ifdef __cplusplus
}
#endif

#endif /* VOK_RTSTART_RTSTART_H */
