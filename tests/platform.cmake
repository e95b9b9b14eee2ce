# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# Checks of what depends on the machine: record layouts, 32-bit quantities in
# messages and time records, the PATH candidate buffer (platform_test); an
# installed toolchain tree used for real; on the ARM target also the ABI of
# the built files.
# The layouts checked belong to the pipeline, search and support headers.
vok_add_gtest(platform_test LINK vok::pex vok::search SOURCES platform_test.cpp)

set(platform_dir ${CMAKE_CURRENT_SOURCE_DIR}/platform)

# ---- Installed toolchain tree ------------------------------------------------
# Members of the test archive, compiled for the target. They go into an
# archive that the tools read, so no sanitizer instrumentation.
add_library(platform_archive_objects OBJECT ${platform_dir}/archive_a.c ${platform_dir}/archive_b.c)
target_link_libraries(platform_archive_objects PRIVATE vok_warnings)

# The binutils that handle target objects: the cross root's own bin directory
# (ar, nm, ranlib under their plain names), or the machine's.
if(CMAKE_CROSSCOMPILING)
  set(platform_tools_dir ${CMAKE_SYSROOT}/bin)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "|" platform_emulator)
else()
  find_program(VOK_PLATFORM_AR NAMES ar)
  set(platform_tools_dir "")
  if(VOK_PLATFORM_AR)
    get_filename_component(platform_tools_dir ${VOK_PLATFORM_AR} DIRECTORY)
  endif()
  set(platform_emulator "")
endif()

# The plug-in's directory relative to the install prefix: the libexec root's
# place below the parent of the bin directory, then triplet and release.
string(REGEX REPLACE "/+$" "" platform_std_root ${VOK_STD_BIN_DIR})
get_filename_component(platform_std_root ${platform_std_root} DIRECTORY)
file(RELATIVE_PATH platform_libexec_rel ${platform_std_root} ${VOK_STD_LIBEXEC_DIR})
set(platform_plugin_dir ${platform_libexec_rel}/${VOK_TARGET_TRIPLET}/${VOK_TARGET_RELEASE})

if(TARGET vok-ar AND platform_tools_dir AND EXISTS ${platform_tools_dir}/nm)
  add_test(NAME platform_installed_tree
           COMMAND ${CMAKE_COMMAND}
                   -DBUILD_DIR=${CMAKE_BINARY_DIR}
                   -DWORK=${CMAKE_CURRENT_BINARY_DIR}/installed-tree
                   -DTRIPLET=${VOK_TARGET_TRIPLET}
                   -DPLUGIN_DIR=${platform_plugin_dir}
                   -DTOOLS_DIR=${platform_tools_dir}
                   -DPLUGIN=$<TARGET_FILE:vok_test::zarn_plugin>
                   "-DOBJECTS=$<JOIN:$<TARGET_OBJECTS:platform_archive_objects>,|>"
                   "-DEMULATOR=${platform_emulator}"
                   "-DPROGRAM_PREFIX=${VOK_PROGRAM_PREFIX}"
                   -P ${platform_dir}/installed_layout.cmake)
  # The install step copies the whole build's install set; run alone.
  set_tests_properties(platform_installed_tree PROPERTIES RUN_SERIAL ON)
else()
  message(STATUS "platform_installed_tree: no wrappers, test plug-in or ar/nm/ranlib; test left out")
endif()

# ---- The target's ABI ---------------------------------------------------------
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm" AND TARGET vok-ar)
  find_program(VOK_FILE_COMMAND file)
  # The programs, and the objects of the wrappers and libraries as compiled
  # here (in a statically linked program the attributes are those of
  # everything linked in, the C library's members too).
  set(platform_elf_files
      $<TARGET_FILE:vok-ar> $<TARGET_FILE:vok-nm> $<TARGET_FILE:vok-ranlib>
      $<TARGET_FILE:platform_test> $<TARGET_OBJECTS:platform_archive_objects>)
  foreach(target vok-ar vok-nm vok-ranlib vok_support vok_search vok_argv vok_pex)
    list(APPEND platform_elf_files $<TARGET_OBJECTS:${target}>)
  endforeach()
  if(TARGET rtstart)
    list(APPEND platform_elf_files $<TARGET_OBJECTS:rtstart>)
  endif()
  add_test(NAME platform_arm_abi
           COMMAND ${CMAKE_COMMAND}
                   "-DFILES=$<JOIN:${platform_elf_files},|>"
                   "-DFILE_CMD=${VOK_FILE_COMMAND}"
                   -DREADELF=${CMAKE_READELF}
                   -P ${platform_dir}/check_elf.cmake)
  set_tests_properties(platform_arm_abi PROPERTIES SKIP_REGULAR_EXPRESSION "VOK-SKIP:")
endif()
