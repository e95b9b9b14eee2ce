/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
// The wrappers' trace: with VOK_TRACE set to a non-empty value, one line on
// standard error per step of the run, "<program>: trace: " and what was
// done. Paths and arguments appear in double quotes, with "\\", "\"",
// "\n", "\t" and "\xHH" (any other byte below 0x20 or from 0x7f on)
// escaped, so that every byte can be read back.
#ifndef VOK_DRIVER_TRACE_H
#define VOK_DRIVER_TRACE_H

#include <string_view>

#include "vok/search/search.h"

namespace vok::driver {

inline constexpr const char *kTraceVariable = "VOK_TRACE";

// Whether to trace, and the program name the lines begin with.
struct Trace {
  const char *program;
  bool on;
};

// on when VOK_TRACE is set and not empty.
Trace trace_from_environment(const char *program);

// One line: text, then quoted (when not null) in quotes, then rest.
void trace_say(const Trace &t, std::string_view text, const char *quoted = nullptr, std::string_view rest = {});

// One line: lead, then each of the null-terminated words in quotes.
void trace_words(const Trace &t, std::string_view lead, char *const *words);

// One line per line of the file at path: lead and the line in quotes.
// A file that cannot be read gives one line that says why.
void trace_file_lines(const Trace &t, std::string_view lead, const char *path);

// The first candidate prefix + name of list that exists, is not a
// directory and passes access(mode), as search_list_find takes it (name
// holds no "/"), with one line per candidate tried: what it is (what),
// its path, and why it was taken or passed over. New string owned by the
// caller, or null when none qualifies.
char *trace_find(const Trace &t, const char *what, const SearchList *list, const char *name, int mode);

}  // namespace vok::driver

#endif  // VOK_DRIVER_TRACE_H
