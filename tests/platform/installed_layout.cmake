# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# An installed toolchain tree, used for real: the wrappers installed into
# <prefix>/bin by `cmake --install`, the binutils for the target in
# <prefix>/<triplet>/bin, the test plug-in in the release directory under
# the exec root; then an archive of target objects is built, listed, indexed
# and read through the wrappers.
#
#   cmake -DBUILD_DIR=<build tree> -DWORK=<scratch dir> -DTRIPLET=<triplet>
#         -DPLUGIN_DIR=<exec root relative to the prefix>/<triplet>/<release>
#         -DTOOLS_DIR=<dir with ar, nm, ranlib> -DPLUGIN=<test plug-in>
#         -DOBJECTS=<obj1|obj2> [-DEMULATOR=<prog|arg|...>]
#         [-DPROGRAM_PREFIX=<prefix of the wrappers' names>]
#         -P installed_layout.cmake
#
# The wrappers are <prefix>/bin/<PROGRAM_PREFIX>vok-ar, ... (PROGRAM_PREFIX
# is the build's VOK_PROGRAM_PREFIX: empty for the default target,
# <triplet>- for another).
#
# With -DPREFIX=<installed tree> instead of BUILD_DIR the tree is one that is
# already there (an unpacked package, say); it gets the tool links and the
# plug-in and is used as it is. WORK must lie outside it.
#
# Lists are passed with "|" between their elements. The wrappers run under
# EMULATOR when one is given; the tools they start run natively.
cmake_minimum_required(VERSION 3.25)

foreach(var WORK TRIPLET PLUGIN_DIR TOOLS_DIR PLUGIN OBJECTS)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
if(NOT BUILD_DIR AND NOT PREFIX)
  message(FATAL_ERROR "neither BUILD_DIR nor PREFIX is set")
endif()
string(REPLACE "|" ";" OBJECTS "${OBJECTS}")
string(REPLACE "|" ";" EMULATOR "${EMULATOR}")

if(PREFIX)
  set(prefix ${PREFIX})
else()
  set(prefix ${WORK}/root)
endif()
set(scratch ${WORK}/scratch)
set(decoy ${WORK}/decoy)
set(plugin_log ${WORK}/plugin.log)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${prefix} ${scratch} ${decoy})

# ---- The tree -----------------------------------------------------------
if(NOT PREFIX)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}")
  endif()
endif()
foreach(tool ar nm ranlib)
  if(NOT EXISTS ${prefix}/bin/${PROGRAM_PREFIX}vok-${tool})
    message(FATAL_ERROR "no ${PROGRAM_PREFIX}vok-${tool} in ${prefix}/bin")
  endif()
  if(NOT EXISTS ${TOOLS_DIR}/${tool})
    message(FATAL_ERROR "no ${tool} in ${TOOLS_DIR}")
  endif()
endforeach()

file(MAKE_DIRECTORY ${prefix}/${TRIPLET}/bin ${prefix}/${PLUGIN_DIR})
foreach(tool ar nm ranlib)
  file(CREATE_LINK ${TOOLS_DIR}/${tool} ${prefix}/${TRIPLET}/bin/${tool} SYMBOLIC)
endforeach()
file(COPY_FILE ${PLUGIN} ${prefix}/${PLUGIN_DIR}/libzarn_plugin.so)

# Tools of the same names in PATH that fail loudly: the wrappers must take
# the ones of the tree.
foreach(tool ar nm ranlib)
  file(WRITE ${decoy}/${tool} "#!/bin/sh\necho \"decoy ${tool} ran\" >&2\nexit 42\n")
  file(CHMOD ${decoy}/${tool} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()

set(members "")
foreach(object IN LISTS OBJECTS)
  # archive_a.c.o (CMake's object name) becomes archive_a.o
  get_filename_component(name ${object} NAME)
  string(REGEX REPLACE "\\.c\\.o$" ".o" name ${name})
  file(COPY_FILE ${object} ${scratch}/${name})
  list(APPEND members ${name})
endforeach()

# ---- Running the wrappers -------------------------------------------------
set(failures "")

# wrap(<tool> <expected exit code> <output variable> <arguments>...)
# The wrappers keep everything they allocate until they exit, by design: in
# a sanitizer build the leak report at exit would replace their status.
function(wrap tool expected out_var)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env PATH=${decoy} TMPDIR=${scratch} VOK_TEST_PLUGIN_LOG=${plugin_log}
            ASAN_OPTIONS=detect_leaks=0 --unset=VOK_EXEC_PREFIX
            ${EMULATOR} ${prefix}/bin/${PROGRAM_PREFIX}vok-${tool} ${ARGN}
    WORKING_DIRECTORY ${scratch}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT "${rc}" STREQUAL "${expected}")
    set(failures "${failures}${PROGRAM_PREFIX}vok-${tool} ${ARGN}: exit ${rc}, expected ${expected}\n${out}${err}\n" PARENT_SCOPE)
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

function(expect text pattern what)
  if(NOT "${text}" MATCHES "${pattern}")
    set(failures "${failures}${what}: expected /${pattern}/ in:\n${text}\n" PARENT_SCOPE)
  endif()
endfunction()
function(expect_not text pattern what)
  if("${text}" MATCHES "${pattern}")
    set(failures "${failures}${what}: unexpected /${pattern}/ in:\n${text}\n" PARENT_SCOPE)
  endif()
endfunction()

# The index of an archive as the tree's own nm prints it (run directly).
function(archive_index archive out_var)
  execute_process(COMMAND ${TOOLS_DIR}/nm --print-armap ${archive} WORKING_DIRECTORY ${scratch}
                  OUTPUT_VARIABLE out ERROR_QUIET)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()
function(expect_index archive what)
  archive_index(${archive} index)
  expect("${index}" "Archive index:\n" "${what}: index")
  expect("${index}" "platform_scale in archive_a\\.o" "${what}: index entry of platform_scale")
  expect("${index}" "platform_counter in archive_a\\.o" "${what}: index entry of platform_counter")
  expect("${index}" "platform_next in archive_b\\.o" "${what}: index entry of platform_next")
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# Built without an index (S), so that ranlib has something to do; ar's key
# letters without a dash, as users write them.
wrap(ar 0 out rcS libplatform.a ${members})
archive_index(libplatform.a index)
expect_not("${index}" "Archive index:" "index before ranlib")

wrap(ar 0 listing t libplatform.a)
expect("${listing}" "^archive_a\\.o\narchive_b\\.o\n$" "vok-ar t")

wrap(ranlib 0 out libplatform.a)
expect_index(libplatform.a "after vok-ranlib")

# Created with its index in one step (this is where ar reads the members'
# symbols, and so loads the plug-in).
wrap(ar 0 out rcs libindexed.a ${members})
expect_index(libindexed.a "vok-ar rcs")

wrap(nm 0 symbols libplatform.a)
expect("${symbols}" "archive_a\\.o:\n" "vok-nm member a")
expect("${symbols}" "[0-9a-f]+ T platform_scale\n" "vok-nm platform_scale")
expect("${symbols}" "[0-9a-f]+ D platform_counter\n" "vok-nm platform_counter")
expect("${symbols}" "archive_b\\.o:\n" "vok-nm member b")
expect("${symbols}" "[0-9a-f]+ T platform_next\n" "vok-nm platform_next")
expect("${symbols}" " U platform_counter\n" "vok-nm undefined reference in b")

# Through a response file: the wrapper expands it and passes the whole
# command line on in a temporary response file of its own.
file(WRITE ${scratch}/nm-args "--defined-only\n'libplatform.a'\n")
wrap(nm 0 defined @nm-args)
expect("${defined}" "T platform_next\n" "vok-nm @file")
expect_not("${defined}" " U " "vok-nm @file --defined-only")
file(GLOB leftovers ${scratch}/cc*)
if(leftovers)
  string(APPEND failures "temporary response files left behind: ${leftovers}\n")
endif()

# The tool's failure is the wrapper's exit status: the same as the tool's
# own when it is run directly.
execute_process(COMMAND ${TOOLS_DIR}/ar t no-such-archive.a WORKING_DIRECTORY ${scratch}
                RESULT_VARIABLE direct OUTPUT_QUIET ERROR_QUIET)
if(direct EQUAL 0)
  string(APPEND failures "ar t on a missing archive succeeded\n")
endif()
wrap(ar ${direct} out t no-such-archive.a)

# Every tool loaded the plug-in that the wrapper found in the tree.
if(NOT EXISTS ${plugin_log})
  string(APPEND failures "the plug-in was never loaded\n")
else()
  file(READ ${plugin_log} loads)
  foreach(tool ar nm ranlib)
    expect("${loads}" "(^|\n)onload ${tool}\n" "plug-in loaded by ${tool}")
  endforeach()
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message("installed tree ${prefix}: archive built, listed, indexed and read through the wrappers")
