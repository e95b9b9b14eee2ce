# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# Packages made by CPack from the install components (the presets package
# and package-arm run it; the files go to build/packages/):
#
#   vok_<version>_<arch>.deb         component wrappers: vok-ar, vok-nm,
#                                    vok-ranlib and their man pages
#   libvok-dev_<version>_<arch>.deb  components library and rtstart: headers,
#                                    archives, CMake package, vok.pc, rtstart.o
#   vok-<version>-<arch>.tar.gz      all of them in one tree (usr/bin/vok-*,
#                                    ...) to unpack into a toolchain root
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
foreach(package_component IN ITEMS vok=wrappers libvok-dev=library)
  string(REPLACE "=" ";" package_component ${package_component})
  list(GET package_component 0 package)
  list(GET package_component 1 component)
  install(FILES ${vok_pkg_dir}/copyright ${PROJECT_BINARY_DIR}/package/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component})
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
