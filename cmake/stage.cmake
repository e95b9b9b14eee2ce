# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# The staged toolchain: a tree in the build directory laid out like an
# installed (and relocated) toolchain, and the demo that runs the wrappers
# from it. Included from the top-level CMakeLists.txt once the wrapper
# targets exist.
#
#   stage/usr/bin/<prefix>vok-ar, ...nm, ...ranlib         copies of the wrappers
#                                                         (VOK_PROGRAM_PREFIX)
#   stage/usr/lib/vok/<triplet>/<release>/libzarn_plugin.so  the test plug-in
#   stage/usr/<triplet>/bin/ar, nm, ranlib                links to the real tools
#
# The wrappers are copied, not linked: they resolve symbolic links in their
# own path, and a link would lead them back into the build tree.

# The test helpers (targets vok_fake_tool and zarn_plugin), built for the
# target. The tests of a native build use the same ones; those of a cross
# build use build-machine copies (tests/CMakeLists.txt).
add_subdirectory(${PROJECT_SOURCE_DIR}/tests/helpers ${PROJECT_BINARY_DIR}/tests/helpers)

# The real tools the wrappers run: the target's binutils in a cross build,
# the machine's own otherwise.
foreach(tool ar nm ranlib)
  string(TOUPPER ${tool} upper)
  if(CMAKE_CROSSCOMPILING)
    set(names ${VOK_TARGET_TRIPLET}-${tool})
  else()
    set(names ${tool})
  endif()
  find_program(VOK_REAL_${upper} NAMES ${names} DOC "The ${tool} that the staged vok-${tool} runs")
endforeach()

set(VOK_STAGE_DIR ${PROJECT_BINARY_DIR}/stage)
# The directories, relative to the stage, follow the build-time layout.
set(stage_bin "${VOK_STAGE_DIR}/${VOK_STD_BIN_DIR}")
set(stage_plugin_dir "${VOK_STAGE_DIR}/${VOK_STD_LIBEXEC_DIR}/${VOK_TARGET_TRIPLET}/${VOK_TARGET_RELEASE}")
set(stage_tool_dir
    "${VOK_STAGE_DIR}/${VOK_STD_EXEC_DIR}/${VOK_TARGET_TRIPLET}/${VOK_TARGET_RELEASE}/../../../../${VOK_TARGET_TRIPLET}/bin")
foreach(dir stage_bin stage_plugin_dir stage_tool_dir)
  cmake_path(NORMAL_PATH ${dir})
  string(REGEX REPLACE "/$" "" ${dir} "${${dir}}")
endforeach()

set(stage_outputs)
set(stage_commands)
foreach(tool ar nm ranlib)
  list(APPEND stage_outputs ${stage_bin}/${VOK_PROGRAM_PREFIX}vok-${tool})
  list(APPEND stage_commands COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:vok-${tool}> ${stage_bin}/)
endforeach()
list(APPEND stage_outputs ${stage_plugin_dir}/libzarn_plugin.so)
list(APPEND stage_commands COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:zarn_plugin> ${stage_plugin_dir}/)
foreach(tool ar nm ranlib)
  string(TOUPPER ${tool} upper)
  if(VOK_REAL_${upper})
    list(APPEND stage_commands COMMAND ${CMAKE_COMMAND} -E create_symlink ${VOK_REAL_${upper}}
         ${stage_tool_dir}/${tool})
  else()
    message(WARNING "No ${tool} found: the staged tree will lack ${stage_tool_dir}/${tool}")
  endif()
endforeach()
set(stage_stamp ${PROJECT_BINARY_DIR}/stage.stamp)
add_custom_command(
  OUTPUT ${stage_stamp} ${stage_outputs}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${VOK_STAGE_DIR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${stage_bin} ${stage_plugin_dir} ${stage_tool_dir}
  ${stage_commands}
  COMMAND ${CMAKE_COMMAND} -E touch ${stage_stamp}
  DEPENDS vok-ar vok-nm vok-ranlib zarn_plugin
  COMMENT "Staging the toolchain tree in ${VOK_STAGE_DIR}"
  VERBATIM)
add_custom_target(stage ALL DEPENDS ${stage_stamp})

# The demo: builds a small library with the staged wrappers and links a
# program against it (demo/demo.sh prints each step).
add_custom_target(demo
  COMMAND bash ${PROJECT_SOURCE_DIR}/demo/demo.sh ${stage_bin} ${PROJECT_BINARY_DIR}/demo-work
          ${CMAKE_C_COMPILER} "${VOK_PROGRAM_PREFIX}"
  DEPENDS stage
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  USES_TERMINAL
  VERBATIM)
