/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
/* The linker plug-in interface as vok uses it: what ar, nm, ranlib (and the
 * linkers) pass to a plug-in's onload, the records they exchange with it and
 * the hooks it registers. Written from the interface's public description;
 * the numbering and the record layouts are fixed by the hosts, so every value
 * and offset here is part of that binary interface (a test checks them).
 *
 * Compiles as C11 and as C++. Nothing here allocates: the host owns every
 * record and string it passes, for the duration of the call that passes it,
 * unless a hook's description says otherwise. */
#ifndef VOK_PLUGIN_INTERFACE_H
#define VOK_PLUGIN_INTERFACE_H

#include <stdint.h>
#include <sys/types.h>

/* The hosts and the LLVM plug-ins are built with 64-bit file offsets on
 * every platform (large-file support), so vok_ld_input_file's off_t fields
 * are 64 bits wide: a 32-bit build must define _FILE_OFFSET_BITS=64. */
#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4 && \
    (!defined(_FILE_OFFSET_BITS) || _FILE_OFFSET_BITS != 64)
#error "vok/plugin/interface.h needs _FILE_OFFSET_BITS=64 in a 32-bit build"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Version of the interface that onload's VOK_LDPT_API_VERSION entry carries. */
enum { VOK_LD_PLUGIN_API_VERSION = 1 };

/* Result of every hook and host call. */
enum vok_ld_status {
  VOK_LDPS_OK = 0,
  VOK_LDPS_NO_SYMS = 1,    /* the file has no symbols */
  VOK_LDPS_BAD_HANDLE = 2, /* the handle names no file of the host */
  VOK_LDPS_ERR = 3         /* anything else went wrong */
};

/* Severity of a message the plug-in asks the host to print. A host may end
 * the run on VOK_LDPL_FATAL (a linker does; ar and nm go on). */
enum vok_ld_level { VOK_LDPL_INFO = 0, VOK_LDPL_WARNING = 1, VOK_LDPL_ERROR = 2, VOK_LDPL_FATAL = 3 };

/* Kind of output the host makes (VOK_LDPT_LINKER_OUTPUT). */
enum vok_ld_output { VOK_LDPO_REL = 0, VOK_LDPO_EXEC = 1, VOK_LDPO_DYN = 2, VOK_LDPO_PIE = 3 };

/* Tags of the transfer vector's entries. */
enum vok_ld_tag {
  VOK_LDPT_NULL = 0, /* ends the vector */
  VOK_LDPT_API_VERSION = 1,
  VOK_LDPT_GOLD_VERSION = 2,
  VOK_LDPT_LINKER_OUTPUT = 3,
  VOK_LDPT_OPTION = 4,
  VOK_LDPT_REGISTER_CLAIM_FILE_HOOK = 5,
  VOK_LDPT_REGISTER_ALL_SYMBOLS_READ_HOOK = 6,
  VOK_LDPT_REGISTER_CLEANUP_HOOK = 7,
  VOK_LDPT_ADD_SYMBOLS = 8,
  VOK_LDPT_GET_SYMBOLS = 9,
  VOK_LDPT_ADD_INPUT_FILE = 10,
  VOK_LDPT_MESSAGE = 11,
  VOK_LDPT_GET_INPUT_FILE = 12,
  VOK_LDPT_RELEASE_INPUT_FILE = 13,
  VOK_LDPT_ADD_INPUT_LIBRARY = 14,
  VOK_LDPT_OUTPUT_NAME = 15,
  VOK_LDPT_SET_EXTRA_LIBRARY_PATH = 16,
  VOK_LDPT_GNU_LD_VERSION = 17,
  VOK_LDPT_GET_VIEW = 18,
  VOK_LDPT_GET_INPUT_SECTION_COUNT = 19,
  VOK_LDPT_GET_INPUT_SECTION_TYPE = 20,
  VOK_LDPT_GET_INPUT_SECTION_NAME = 21,
  VOK_LDPT_GET_INPUT_SECTION_CONTENTS = 22,
  VOK_LDPT_UPDATE_SECTION_ORDER = 23,
  VOK_LDPT_ALLOW_SECTION_ORDERING = 24,
  VOK_LDPT_GET_SYMBOLS_V2 = 25,
  VOK_LDPT_ALLOW_UNIQUE_SEGMENT_FOR_SECTIONS = 26,
  VOK_LDPT_UNIQUE_SEGMENT_FOR_SECTIONS = 27,
  VOK_LDPT_GET_SYMBOLS_V3 = 28,
  VOK_LDPT_GET_INPUT_SECTION_ALIGNMENT = 29,
  VOK_LDPT_GET_INPUT_SECTION_SIZE = 30,
  VOK_LDPT_REGISTER_NEW_INPUT_HOOK = 31,
  VOK_LDPT_GET_WRAP_SYMBOLS = 32,
  VOK_LDPT_ADD_SYMBOLS_V2 = 33
};

/* A symbol's definition kind (vok_ld_symbol.def). */
enum vok_ld_def {
  VOK_LDPK_DEF = 0,
  VOK_LDPK_WEAKDEF = 1,
  VOK_LDPK_UNDEF = 2,
  VOK_LDPK_WEAKUNDEF = 3,
  VOK_LDPK_COMMON = 4
};

/* A symbol's visibility (vok_ld_symbol.visibility). */
enum vok_ld_visibility {
  VOK_LDPV_DEFAULT = 0,
  VOK_LDPV_PROTECTED = 1,
  VOK_LDPV_INTERNAL = 2,
  VOK_LDPV_HIDDEN = 3
};

/* What a symbol names (vok_ld_symbol.symbol_type). */
enum vok_ld_symbol_type { VOK_LDST_UNKNOWN = 0, VOK_LDST_FUNCTION = 1, VOK_LDST_VARIABLE = 2 };

/* Where a defined data symbol lives (vok_ld_symbol.section_kind). */
enum vok_ld_section_kind { VOK_LDSSK_DEFAULT = 0, VOK_LDSSK_BSS = 1 };

/* How the host resolved a symbol (vok_ld_symbol.resolution). */
enum vok_ld_resolution {
  VOK_LDPR_UNKNOWN = 0,
  VOK_LDPR_UNDEF = 1,
  VOK_LDPR_PREVAILING_DEF = 2,
  VOK_LDPR_PREVAILING_DEF_IRONLY = 3,
  VOK_LDPR_PREEMPTED_REG = 4,
  VOK_LDPR_PREEMPTED_IR = 5,
  VOK_LDPR_RESOLVED_IR = 6,
  VOK_LDPR_RESOLVED_EXEC = 7,
  VOK_LDPR_RESOLVED_DYN = 8,
  VOK_LDPR_PREVAILING_DEF_IRONLY_EXP = 9
};

/* An input file the host offers to the claim hook. For an archive member,
 * name is the archive's path, fd is open on the archive and offset is where
 * the member's contents begin; otherwise offset is 0. handle identifies the
 * file in later host calls (add_symbols, get_view, ...). */
struct vok_ld_input_file {
  const char *name;
  int fd;
  off_t offset;
  off_t filesize;
  void *handle;
};

/* A symbol the plug-in hands to the host. The four one-byte fields took the
 * place of one int `def` of the interface's first form, so that def keeps
 * that int's lowest-valued byte: first on a little-endian machine, last on a
 * big-endian one. */
struct vok_ld_symbol {
  char *name;
  char *version; /* null: none */
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  char unused;
  char section_kind; /* vok_ld_section_kind */
  char symbol_type;  /* vok_ld_symbol_type */
  char def;          /* vok_ld_def */
#else
  char def;          /* vok_ld_def */
  char symbol_type;  /* vok_ld_symbol_type */
  char section_kind; /* vok_ld_section_kind */
  char unused;
#endif
  int visibility; /* vok_ld_visibility */
  uint64_t size;
  char *comdat_key; /* null: not in a comdat group */
  int resolution;   /* vok_ld_resolution; filled by get_symbols */
};

/* ---- Hooks the plug-in registers ---------------------------------------- */

/* Decides whether the plug-in reads file: sets *claimed to 1 (and adds the
 * file's symbols through add_symbols) or to 0. VOK_LDPS_OK unless it failed. */
typedef enum vok_ld_status (*vok_ld_claim_file_handler)(const struct vok_ld_input_file *file, int *claimed);
/* Called once every input's symbols are known (linkers only). */
typedef enum vok_ld_status (*vok_ld_all_symbols_read_handler)(void);
/* Called when the host is done with the plug-in. */
typedef enum vok_ld_status (*vok_ld_cleanup_handler)(void);

/* ---- Calls the host offers ---------------------------------------------- */

typedef enum vok_ld_status (*vok_ld_register_claim_file)(vok_ld_claim_file_handler handler);
typedef enum vok_ld_status (*vok_ld_register_all_symbols_read)(vok_ld_all_symbols_read_handler handler);
typedef enum vok_ld_status (*vok_ld_register_cleanup)(vok_ld_cleanup_handler handler);
/* Adds count symbols of the claimed file handle; the host copies them. */
typedef enum vok_ld_status (*vok_ld_add_symbols)(void *handle, int count,
                                                 const struct vok_ld_symbol *symbols);
/* Fills file with what the host knows of handle. */
typedef enum vok_ld_status (*vok_ld_get_input_file)(const void *handle, struct vok_ld_input_file *file);
/* Points *view at the host's copy of handle's contents (host-owned). */
typedef enum vok_ld_status (*vok_ld_get_view)(const void *handle, const void **view);
typedef enum vok_ld_status (*vok_ld_release_input_file)(const void *handle);
/* Fills the resolution of count symbols that the plug-in added for handle. */
typedef enum vok_ld_status (*vok_ld_get_symbols)(const void *handle, int count,
                                                 struct vok_ld_symbol *symbols);
typedef enum vok_ld_status (*vok_ld_add_input_file)(const char *path);
typedef enum vok_ld_status (*vok_ld_add_input_library)(const char *name);
typedef enum vok_ld_status (*vok_ld_set_extra_library_path)(const char *path);
/* Prints a printf-style message at level (vok_ld_level). */
typedef enum vok_ld_status (*vok_ld_message)(int level, const char *format, ...);

/* One entry of the transfer vector: a tag and the value it carries. */
struct vok_ld_tv {
  enum vok_ld_tag tv_tag;
  union {
    int tv_val;
    const char *tv_string;
    vok_ld_register_claim_file tv_register_claim_file;
    vok_ld_register_all_symbols_read tv_register_all_symbols_read;
    vok_ld_register_cleanup tv_register_cleanup;
    vok_ld_add_symbols tv_add_symbols;
    vok_ld_get_symbols tv_get_symbols;
    vok_ld_add_input_file tv_add_input_file;
    vok_ld_message tv_message;
    vok_ld_get_input_file tv_get_input_file;
    vok_ld_get_view tv_get_view;
    vok_ld_release_input_file tv_release_input_file;
    vok_ld_add_input_library tv_add_input_library;
    vok_ld_set_extra_library_path tv_set_extra_library_path;
    void *tv_pointer; /* any other entry that carries a function */
  } tv_u;
};

/* The one symbol a plug-in exports. tv is the host's, ended by a
 * VOK_LDPT_NULL entry, valid for the call only; the plug-in copies what it
 * keeps. VOK_LDPS_OK when the plug-in can work with the host. */
typedef enum vok_ld_status (*vok_ld_onload)(struct vok_ld_tv *tv);

#ifdef __cplusplus
}
#endif

#endif /* VOK_PLUGIN_INTERFACE_H */
