# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# Compiler and linker flags as interface targets. Nothing is set for the
# whole tree: a target that wants a set of flags links its target, PRIVATE
# (libraries wrap it in $<BUILD_INTERFACE:...>, so that none of it becomes
# part of an exported interface). Targets that must stay free of a set
# (objects that the machine's tools read or load, rtstart.o) simply do not
# link it.
#
#   vok_warnings       -Wall -Wextra -Wpedantic, and -Werror with VOK_WERROR
#   vok_no_exceptions  C++ without exceptions and RTTI
#   vok_sanitize       the sanitizers of VOK_SANITIZE (compile and link),
#                      empty when it is empty
#   vok_coverage       gcc's line and branch counters with VOK_COVERAGE
#                      (compile and link), empty without it
#   vok_deliverable    objects that are delivered: the source and build
#                      directories mapped to "." in whatever the compiler
#                      records of file names, and no compiler version string
#
# Included by the main project and by the build-machine helper projects
# (tests/helpers on its own, cmake/host-helpers), which pass VOK_WERROR on.
include_guard(GLOBAL)

add_library(vok_warnings INTERFACE)
target_compile_options(vok_warnings INTERFACE -Wall -Wextra -Wpedantic $<$<BOOL:${VOK_WERROR}>:-Werror>)

add_library(vok_no_exceptions INTERFACE)
target_compile_options(vok_no_exceptions INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)

add_library(vok_sanitize INTERFACE)
if(VOK_SANITIZE)
  target_compile_options(vok_sanitize INTERFACE
    -fsanitize=${VOK_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(vok_sanitize INTERFACE -fsanitize=${VOK_SANITIZE} -fno-sanitize-recover=all)
endif()

# gcc's counters: every process that ran instrumented code adds its counts
# to the .gcda files beside the object files when it exits (not when it ends
# by a signal); tests/coverage-report.sh reads them.
add_library(vok_coverage INTERFACE)
if(VOK_COVERAGE)
  target_compile_options(vok_coverage INTERFACE --coverage)
  target_link_options(vok_coverage INTERFACE --coverage)
endif()

# vok_flush_coverage_before_signals(<program>): in a coverage build, the
# program writes its counters also when it ends by a signal or abort, which
# would otherwise lose every count of that process
# (tests/coverage/flush_before_signal.c). Nothing in any other build.
function(vok_flush_coverage_before_signals program)
  if(VOK_COVERAGE)
    target_sources(${program} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../tests/coverage/flush_before_signal.c)
    target_link_options(${program} PRIVATE -Wl,--wrap=raise,--wrap=abort,--wrap=sigprocmask)
  endif()
endfunction()

# What the delivered objects (the libraries, the wrappers, rtstart.o) carry
# of the machine that built them: no path (file names in debug information
# and in __FILE__), so that the same sources give the same bytes in any
# directory; and no .comment section with the compiler's version, which
# serves no one. The build directory's map comes last, as it is the more
# specific one when it lies inside the source tree.
add_library(vok_deliverable INTERFACE)
target_compile_options(vok_deliverable INTERFACE
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=./ -ffile-prefix-map=${CMAKE_BINARY_DIR}/=./ -fno-ident)
