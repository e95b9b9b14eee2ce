# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# Packages made by CPack from the install components (the presets package
# and package-arm run it; the files go to build/packages/):
#
#   vok_<version>_<arch>.deb         component wrappers: vok-ar, vok-nm,
#                                    vok-ranlib and their man pages
#   libvok-dev_<version>_<arch>.deb  components library and rtstart: headers,
#                                    archives, CMake package, vok.pc, rtstart.o
#   vok-plugin-llvm_<version>_<arch>.deb
#                                    component plugin: the link from the
#                                    wrappers' plug-in directory to the
#                                    distribution's LLVM gold plug-in
#   vok-<version>-<arch>.tar.gz      the wrappers, the library and rtstart in
#                                    one tree (usr/bin/vok-*, ...) to unpack
#                                    into a toolchain root, which brings its
#                                    own plug-in
#
# <arch> is the Debian name of the architecture the files are built for:
# armhf in the cross build, whatever the build machine is.

# The multiarch triplet of the build's target, and its Debian architecture.
set(vok_multiarch "${CMAKE_LIBRARY_ARCHITECTURE}")
set(vok_deb_arches x86_64-linux-gnu=amd64 arm-linux-gnueabihf=armhf aarch64-linux-gnu=arm64 i386-linux-gnu=i386)
set(vok_deb_arch "")
foreach(pair IN LISTS vok_deb_arches)
  if(pair MATCHES "^${vok_multiarch}=(.+)$")
    set(vok_deb_arch ${CMAKE_MATCH_1})
  endif()
endforeach()
if(NOT vok_deb_arch AND NOT CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE vok_deb_arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set(VOK_PACKAGE_ARCH "${vok_deb_arch}" CACHE STRING "Debian architecture of the packages (amd64, armhf, ...)")
set(VOK_PACKAGE_MAINTAINER "vok maintainers <maintainers@users.noreply.c-seed-0d4700e2.example>"
    CACHE STRING "Maintainer field of the packages")

# The documents each Debian package carries in /usr/share/doc/<package>.
# The changelog's latest entry must be the version being built.
set(vok_pkg_dir ${PROJECT_SOURCE_DIR}/packaging)
file(STRINGS ${vok_pkg_dir}/changelog vok_changelog_head LIMIT_COUNT 1)
if(NOT vok_changelog_head MATCHES "^vok \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with \"${vok_changelog_head}\": "
                      "its latest entry must be for version ${PROJECT_VERSION}")
endif()
execute_process(COMMAND ${VOK_GZIP} -9n -c ${vok_pkg_dir}/changelog
                OUTPUT_FILE ${PROJECT_BINARY_DIR}/package/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
# The plug-in package's component is left out of a plain installation and
# of the tarball: only its Debian package installs it.
foreach(package_component IN ITEMS vok=wrappers libvok-dev=library vok-plugin-llvm=plugin)
  string(REPLACE "=" ";" package_component ${package_component})
  list(GET package_component 0 package)
  list(GET package_component 1 component)
  set(only_asked)
  if(component STREQUAL "plugin")
    set(only_asked EXCLUDE_FROM_ALL)
  endif()
  install(FILES ${vok_pkg_dir}/copyright ${PROJECT_BINARY_DIR}/package/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component} ${only_asked})
endforeach()
# Statically linked wrappers are the point of the default build; lintian
# takes any static program for a mistake unless told.
if(VOK_STATIC_WRAPPERS)
  install(FILES ${vok_pkg_dir}/vok.lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME vok
          COMPONENT wrappers)
endif()

set(VOK_PACKAGE_DIR ${PROJECT_BINARY_DIR}/packages CACHE PATH "Where CPack puts the packages")

set(CPACK_PACKAGE_NAME vok)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VOK_PACKAGE_MAINTAINER}")
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPack would put it in front of each
# package's own description, whose first line is already its synopsis.
set(CPACK_PACKAGE_FILE_NAME vok-${PROJECT_VERSION}-${VOK_PACKAGE_ARCH})
set(CPACK_OUTPUT_FILE_PREFIX ${VOK_PACKAGE_DIR})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Directories 0755 whatever the packager's umask (which mkdir applies to
# any mode asked for): set on the staged tree before each package is made.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package-modes.cmake)
# And the members of each .deb 0644 in their ar headers.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package-members.cmake)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_GENERATOR DEB TGZ)
# The tarball holds every component; the Debian packages one group each.
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)

set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VOK_PACKAGE_ARCH})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VOK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_VOK_PACKAGE_NAME vok)
set(CPACK_DEBIAN_VOK_FILE_NAME vok_${PROJECT_VERSION}_${VOK_PACKAGE_ARCH}.deb)
set(CPACK_DEBIAN_VOK_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_VOK_DESCRIPTION
    "ar, nm and ranlib wrappers with the link-time optimisation plug-in
vok-ar, vok-nm and vok-ranlib are called exactly like ar, nm and ranlib
for the ${VOK_TARGET_TRIPLET} target. Each finds the plug-in
libzarn_plugin.so and the real tool relative to its own location (so a
whole toolchain tree can be moved), from VOK_EXEC_PREFIX, a -B option or
PATH, expands @file response files, and runs the tool with the plug-in.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvok-dev)
set(CPACK_DEBIAN_DEV_FILE_NAME libvok-dev_${PROJECT_VERSION}_${VOK_PACKAGE_ARCH}.deb)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The archives call libc alone (no C++ runtime); the headers include the C
# library's.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libc6-dev | libc-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "search lists, argument vectors and process pipelines (static library)
The C-compatible support library of the vok wrappers: search lists of
directory prefixes and relocated prefixes, argument vectors with @file
response-file expansion, a process pipeline, guarded allocation and
temporary files. Static libraries and headers (<vok/argv/argv.h>, ...),
with a CMake package (find_package(vok)) and a pkg-config file (vok),
and the runtime start-up object rtstart.o.")

# vok-plugin-llvm: libzarn_plugin.so in the plug-in directory that the
# installed wrappers search (the build-time libexec root, as seen from the
# root above the build-time bin directory), a relative link to the
# distribution's gold plug-in. It depends on that plug-in's package, on the
# binutils that the wrappers run (the target's cross binutils where the
# packages' machine is another one; the machine's own, found through PATH,
# where it is the target) and on the wrappers.
set(VOK_PLUGIN_LLVM_TARGET "/usr/lib/llvm-14/lib/LLVMgold.so" CACHE FILEPATH
    "The LLVM gold plug-in that the vok-plugin-llvm package links to")
set(VOK_PLUGIN_LLVM_PACKAGE "llvm-14-linker-tools" CACHE STRING
    "The Debian package that holds VOK_PLUGIN_LLVM_TARGET")
string(REGEX REPLACE "/+$" "" vok_std_root "${VOK_STD_BIN_DIR}")
get_filename_component(vok_std_root "${vok_std_root}" DIRECTORY)
file(RELATIVE_PATH vok_plugin_rel "${vok_std_root}" "${VOK_STD_LIBEXEC_DIR}/${VOK_TARGET_TRIPLET}/${VOK_TARGET_RELEASE}")
file(RELATIVE_PATH vok_plugin_link "${VOK_STD_LIBEXEC_DIR}/${VOK_TARGET_TRIPLET}/${VOK_TARGET_RELEASE}"
     "${VOK_PLUGIN_LLVM_TARGET}")
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/package/plugin)
file(CREATE_LINK ${vok_plugin_link} ${PROJECT_BINARY_DIR}/package/plugin/libzarn_plugin.so SYMBOLIC)
install(FILES ${PROJECT_BINARY_DIR}/package/plugin/libzarn_plugin.so DESTINATION ${vok_plugin_rel}
        COMPONENT plugin EXCLUDE_FROM_ALL)
if(vok_multiarch STREQUAL VOK_TARGET_TRIPLET)
  set(vok_target_binutils binutils)
else()
  string(REPLACE "_" "-" vok_target_binutils "binutils-${VOK_TARGET_TRIPLET}")
endif()
set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME vok-plugin-llvm)
set(CPACK_DEBIAN_PLUGIN_FILE_NAME vok-plugin-llvm_${PROJECT_VERSION}_${VOK_PACKAGE_ARCH}.deb)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_DEPENDS
    "${VOK_PLUGIN_LLVM_PACKAGE}, ${vok_target_binutils}, vok (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PLUGIN_DESCRIPTION
    "LLVM's gold plug-in for the vok wrappers
Makes vok-ar, vok-nm and vok-ranlib work as soon as they are installed:
a link named libzarn_plugin.so in the directory where the wrappers look
for their plug-in, pointing at the LLVM gold plug-in of the distribution,
${VOK_PLUGIN_LLVM_TARGET}. Archives of clang -flto objects
then get a full symbol index and list as any others.")
set(CPACK_DEBIAN_VOK_PACKAGE_RECOMMENDS vok-plugin-llvm)

# Times of the package members: SOURCE_DATE_EPOCH when the packager sets it,
# otherwise the time of the last commit, or a fixed time for a source tree
# outside git; CPack takes the variable from its environment.
set(VOK_SOURCE_DATE_EPOCH 1767225600)  # 2026-01-01 00:00:00 UTC
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE vok_commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE vok_git_result ERROR_QUIET)
  if(vok_git_result EQUAL 0 AND vok_commit_time MATCHES "^[0-9]+$")
    set(VOK_SOURCE_DATE_EPOCH ${vok_commit_time})
  endif()
endif()

# The wrappers' Depends is worked out once they are built, by the script
# that CPack reads before it makes each package.
set(VOK_PACKAGE_WRAPPERS $<TARGET_FILE:vok-ar> $<TARGET_FILE:vok-nm> $<TARGET_FILE:vok-ranlib>)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/package/wrappers.txt CONTENT "$<JOIN:${VOK_PACKAGE_WRAPPERS},\n>\n")
configure_file(${PROJECT_SOURCE_DIR}/cmake/package-depends.cmake.in ${PROJECT_BINARY_DIR}/package/depends.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/package/depends.cmake)

include(CPack)
cpack_add_component_group(vok)
cpack_add_component_group(dev)
cpack_add_component(wrappers GROUP vok)
cpack_add_component(library GROUP dev)
cpack_add_component(rtstart GROUP dev)
cpack_add_component_group(plugin)
cpack_add_component(plugin GROUP plugin)
