# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# Packages made by CPack from the install components (the presets package,
# package-arm, package-arm64 and package-aarch64 run it; the files go to
# build/packages/):
#
#   vok_<version>_<arch>.deb         component wrappers: vok-ar, vok-nm,
#                                    vok-ranlib and their man pages
#   libvok-dev_<version>_<arch>.deb  components library and rtstart: headers,
#                                    archives, CMake package, vok.pc, rtstart.o
#   vok-plugin_<version>_<arch>.deb  component plugin: vok's plug-in
#                                    libzarn_plugin.so in the wrappers' plug-in
#                                    directory, and its configuration
#                                    libzarn_plugin.d/ of links to the
#                                    distribution's LLVM gold plug-ins
#   vok-plugin-llvm_<version>_<arch>.deb
#                                    component transitional: no files but its
#                                    documents; depends on vok-plugin, which
#                                    took over its libzarn_plugin.so
#   vok-<version>-<arch>.tar.gz      the wrappers, the plug-in with its
#                                    configuration, the library and rtstart in
#                                    one tree (usr/bin/vok-*, ...) to unpack
#                                    into a toolchain root
#
# <arch> is the Debian name of the architecture the files are built for,
# whatever the build machine is: amd64 (package, on an amd64 machine), armhf
# (package-arm, the wrappers' own 32-bit ARM target) or arm64 (package-arm64,
# a 64-bit ARM machine on which the wrappers run for the 32-bit ARM target).
# The target stays arm-linux-gnueabihf in every one: vok-plugin depends on
# the target's cross binutils (binutils-arm-linux-gnueabihf) on amd64 and
# arm64, on the machine's own binutils on armhf.
#
# These are the packages for the default target (VOK_TARGET_TRIPLET
# arm-linux-gnueabihf). A build for another target (package-aarch64) makes
# its packages in Debian's style for cross tools, which install beside the
# default target's with no file in common:
#
#   vok-<triplet>_<version>_<arch>.deb
#                                    <triplet>-vok-ar, <triplet>-vok-nm,
#                                    <triplet>-vok-ranlib and their man pages,
#                                    documents in /usr/share/doc/vok-<triplet>
#   vok-plugin-<triplet>_<version>_<arch>.deb
#                                    the plug-in in /usr/lib/vok/<triplet>/<release>/
#                                    with its libzarn_plugin.d/
#   vok-<triplet>-<version>-<arch>.tar.gz
#                                    the files of these two
#
# and neither libvok-dev (the library is the packages' machine's, the same
# for every target: the default target's build packages it) nor the
# transitional package (there never was a vok-plugin-llvm for it).
# (VOK_PROGRAM_PREFIX, the wrappers' names, is set apart from this: the
# package names follow the target.)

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

# The packages' names: vok, vok-plugin for the default target;
# vok-<triplet>, vok-plugin-<triplet> for another (Debian's package names
# have no "_").
if(VOK_TARGET_TRIPLET STREQUAL VOK_DEFAULT_TARGET_TRIPLET)
  set(vok_package_suffix "")
  set(vok_default_target ON)
else()
  string(REPLACE "_" "-" vok_package_suffix "-${VOK_TARGET_TRIPLET}")
  set(vok_default_target OFF)
endif()
set(vok_pkg_wrappers vok${vok_package_suffix})
set(vok_pkg_plugin vok-plugin${vok_package_suffix})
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
# The transitional package's component is left out of a plain installation
# and of the tarball: only its Debian package installs it. A build for
# another target makes neither it nor libvok-dev.
set(vok_package_components ${vok_pkg_wrappers}=wrappers ${vok_pkg_plugin}=plugin)
if(vok_default_target)
  list(APPEND vok_package_components libvok-dev=library vok-plugin-llvm=transitional)
endif()
foreach(package_component IN LISTS vok_package_components)
  string(REPLACE "=" ";" package_component ${package_component})
  list(GET package_component 0 package)
  list(GET package_component 1 component)
  set(only_asked)
  if(component STREQUAL "transitional")
    set(only_asked EXCLUDE_FROM_ALL)
  endif()
  install(FILES ${vok_pkg_dir}/copyright ${PROJECT_BINARY_DIR}/package/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component} ${only_asked})
endforeach()
# Statically linked wrappers are the point of the default build; lintian
# takes any static program for a mistake unless told.
if(VOK_STATIC_WRAPPERS)
  file(READ ${vok_pkg_dir}/vok.lintian-overrides vok_overrides)
  string(REGEX REPLACE "(^|\n)vok:" "\\1${vok_pkg_wrappers}:" vok_overrides "${vok_overrides}")
  string(REPLACE "usr/bin/vok-" "usr/bin/${VOK_PROGRAM_PREFIX}vok-" vok_overrides "${vok_overrides}")
  file(WRITE ${PROJECT_BINARY_DIR}/package/lintian-overrides "${vok_overrides}")
  install(FILES ${PROJECT_BINARY_DIR}/package/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${vok_pkg_wrappers}
          COMPONENT wrappers)
endif()

set(VOK_PACKAGE_DIR ${PROJECT_BINARY_DIR}/packages CACHE PATH "Where CPack puts the packages")

set(CPACK_PACKAGE_NAME ${vok_pkg_wrappers})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VOK_PACKAGE_MAINTAINER}")
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPack would put it in front of each
# package's own description, whose first line is already its synopsis.
set(CPACK_PACKAGE_FILE_NAME ${vok_pkg_wrappers}-${PROJECT_VERSION}-${VOK_PACKAGE_ARCH})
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

set(CPACK_DEBIAN_VOK_PACKAGE_NAME ${vok_pkg_wrappers})
set(CPACK_DEBIAN_VOK_FILE_NAME ${vok_pkg_wrappers}_${PROJECT_VERSION}_${VOK_PACKAGE_ARCH}.deb)
set(CPACK_DEBIAN_VOK_PACKAGE_SECTION devel)
# The programs' names in the descriptions, in lines of at most 80
# characters whatever the prefix.
if(vok_default_target)
  set(vok_synopsis "ar, nm and ranlib wrappers with the link-time optimisation plug-in")
  set(vok_plugin_synopsis "link-time optimisation plug-in of the vok wrappers")
  set(vok_programs_line "vok-ar, vok-nm and vok-ranlib")
  set(vok_plugin_users "vok-ar, vok-nm and vok-ranlib")
else()
  set(vok_synopsis "ar, nm and ranlib wrappers with the LTO plug-in, for ${VOK_TARGET_TRIPLET}")
  set(vok_plugin_synopsis "link-time optimisation plug-in of the vok wrappers for ${VOK_TARGET_TRIPLET}")
  set(vok_programs_line "${VOK_PROGRAM_PREFIX}vok-ar, ${VOK_PROGRAM_PREFIX}vok-nm and\n${VOK_PROGRAM_PREFIX}vok-ranlib")
  set(vok_plugin_users "${VOK_PROGRAM_PREFIX}vok-ar, ${VOK_PROGRAM_PREFIX}vok-nm\nand ${VOK_PROGRAM_PREFIX}vok-ranlib")
endif()
set(CPACK_DEBIAN_VOK_DESCRIPTION
    "${vok_synopsis}
${vok_programs_line} are called exactly like ar, nm and ranlib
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

# vok-plugin: vok's plug-in (installed by plugin/ into the wrappers'
# plug-in directory, the build-time libexec root as seen from the root above
# the build-time bin directory) and beside it its configuration,
# libzarn_plugin.d/llvm-<N>.so for each LLVM version N of
# VOK_PLUGIN_LLVM_VERSIONS: a relative link to /usr/lib/llvm-<N>/lib/LLVMgold.so,
# so that in any root the package is unpacked into (a toolchain root, an
# emulated root) it leads to that root's own gold plug-in.
#
# Its Depends: the libraries the plug-in needs (package-depends.cmake.in),
# the binutils that the wrappers run and that load it (the target's cross
# binutils where the packages' machine is another one; the machine's own,
# found through PATH, where it is the target), the wrappers of the same
# version (they read the failures the plug-in reports), and the package of
# the newest LLVM's gold plug-in, which reads the bitcode of that LLVM and of
# every older one: with it alone an archive of objects of any of these
# versions gets its full index. The older LLVMs' gold plug-ins, which the
# plug-in prefers for their own bitcode, are recommended; each clang-<N>
# depends on llvm-<N>-linker-tools anyway.
set(VOK_PLUGIN_LLVM_VERSIONS "14;19" CACHE STRING
    "Major versions N of the LLVM gold plug-ins (/usr/lib/llvm-<N>/lib/LLVMgold.so, package llvm-<N>-linker-tools) that vok-plugin links to")
string(REGEX REPLACE "/+$" "" vok_std_root "${VOK_STD_BIN_DIR}")
get_filename_component(vok_std_root "${vok_std_root}" DIRECTORY)
set(vok_plugin_dir "${VOK_STD_LIBEXEC_DIR}/${VOK_TARGET_TRIPLET}/${VOK_TARGET_RELEASE}")
file(RELATIVE_PATH vok_plugin_rel "${vok_std_root}" "${vok_plugin_dir}")
file(REMOVE_RECURSE ${PROJECT_BINARY_DIR}/package/libzarn_plugin.d)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/package/libzarn_plugin.d)
set(vok_llvm_versions ${VOK_PLUGIN_LLVM_VERSIONS})
list(SORT vok_llvm_versions COMPARE NATURAL ORDER DESCENDING)
set(vok_llvm_links "")
set(vok_llvm_recommends "")
foreach(llvm IN LISTS vok_llvm_versions)
  if(NOT llvm MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "VOK_PLUGIN_LLVM_VERSIONS holds \"${llvm}\", not a major version number")
  endif()
  file(RELATIVE_PATH link "${vok_plugin_dir}/libzarn_plugin.d" "/usr/lib/llvm-${llvm}/lib/LLVMgold.so")
  file(CREATE_LINK ${link} ${PROJECT_BINARY_DIR}/package/libzarn_plugin.d/llvm-${llvm}.so SYMBOLIC)
  list(APPEND vok_llvm_links ${PROJECT_BINARY_DIR}/package/libzarn_plugin.d/llvm-${llvm}.so)
  if(NOT DEFINED vok_llvm_newest)
    set(vok_llvm_newest ${llvm})
  else()
    list(APPEND vok_llvm_recommends llvm-${llvm}-linker-tools)
  endif()
endforeach()
if(NOT DEFINED vok_llvm_newest)
  message(FATAL_ERROR "VOK_PLUGIN_LLVM_VERSIONS is empty: vok-plugin would read no LLVM bitcode")
endif()
install(FILES ${vok_llvm_links} DESTINATION ${vok_plugin_rel}/libzarn_plugin.d COMPONENT plugin)
# The plug-in's own install rule (plugin/CMakeLists.txt) removes its
# .comment section.
if(vok_multiarch STREQUAL VOK_TARGET_TRIPLET)
  set(vok_target_binutils binutils)
else()
  string(REPLACE "_" "-" vok_target_binutils "binutils-${VOK_TARGET_TRIPLET}")
endif()
set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME ${vok_pkg_plugin})
set(CPACK_DEBIAN_PLUGIN_FILE_NAME ${vok_pkg_plugin}_${PROJECT_VERSION}_${VOK_PACKAGE_ARCH}.deb)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_SECTION devel)
# (The libraries come after these, from package-depends.cmake.in.)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_DEPENDS
    "llvm-${vok_llvm_newest}-linker-tools, ${vok_target_binutils}, ${vok_pkg_wrappers} (= ${PROJECT_VERSION})")
list(JOIN vok_llvm_recommends ", " vok_llvm_recommends)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_RECOMMENDS "${vok_llvm_recommends}")
# Up to 0.1.0 vok-plugin-llvm held libzarn_plugin.so (then a link to one
# gold plug-in); another target's plug-in never had such a package.
if(vok_default_target)
  set(CPACK_DEBIAN_PLUGIN_PACKAGE_BREAKS "vok-plugin-llvm (<< 0.1.1)")
  set(CPACK_DEBIAN_PLUGIN_PACKAGE_REPLACES "vok-plugin-llvm (<< 0.1.1)")
endif()
list(JOIN vok_llvm_versions ", " vok_llvm_list)
set(CPACK_DEBIAN_PLUGIN_DESCRIPTION
    "${vok_plugin_synopsis}
libzarn_plugin.so, which ${vok_plugin_users} load into ar, nm
and ranlib: it hands each LLVM bitcode object to an LLVM gold plug-in that
reads its producer's version (here LLVM ${vok_llvm_list}, through the links in
libzarn_plugin.d/), and ends the run with a message naming the object when
an LTO object is one that no plug-in reads, so that an archive is never
left without an object's symbols in its index.")
# The wrappers find their plug-in in no other package.
set(CPACK_DEBIAN_VOK_PACKAGE_DEPENDS "${vok_pkg_plugin} (= ${PROJECT_VERSION})")

# vok-plugin-llvm: kept as a transitional package, so that installations
# of 0.1.0 (and commands that name it) move to vok-plugin.
set(CPACK_DEBIAN_TRANSITIONAL_PACKAGE_NAME vok-plugin-llvm)
set(CPACK_DEBIAN_TRANSITIONAL_FILE_NAME vok-plugin-llvm_${PROJECT_VERSION}_${VOK_PACKAGE_ARCH}.deb)
set(CPACK_DEBIAN_TRANSITIONAL_PACKAGE_SECTION oldlibs)
set(CPACK_DEBIAN_TRANSITIONAL_PACKAGE_DEPENDS "vok-plugin (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TRANSITIONAL_DESCRIPTION
    "transitional package for vok-plugin
vok-plugin-llvm held a link from the vok wrappers' plug-in to one LLVM
gold plug-in. vok-plugin replaces it with vok's own plug-in, which reads
the bitcode of each installed LLVM. This transitional package can be
removed once vok-plugin is installed.")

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

# The wrappers' and the plug-in's Depends are worked out once they are
# built, by the script that CPack reads before it makes each package. (The
# plug-in's target comes from plugin/; without it the script stops.)
set(VOK_PACKAGE_WRAPPERS $<TARGET_FILE:vok-ar> $<TARGET_FILE:vok-nm> $<TARGET_FILE:vok-ranlib>)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/package/wrappers.txt CONTENT "$<JOIN:${VOK_PACKAGE_WRAPPERS},\n>\n")
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/package/plugin.txt
     CONTENT "$<$<TARGET_EXISTS:vok_plugin>:$<TARGET_FILE:vok_plugin>>\n")
# The components of each generator's packages (the tarball: every one a
# plain installation installs, for the default target).
if(vok_default_target)
  set(VOK_PACKAGE_TGZ_COMPONENTS "wrappers library rtstart plugin")
  set(VOK_PACKAGE_TGZ_ALL ON)
  set(VOK_PACKAGE_DEB_COMPONENTS "${VOK_PACKAGE_TGZ_COMPONENTS} transitional")
else()
  set(VOK_PACKAGE_TGZ_COMPONENTS "wrappers plugin")
  set(VOK_PACKAGE_TGZ_ALL OFF)
  set(VOK_PACKAGE_DEB_COMPONENTS "${VOK_PACKAGE_TGZ_COMPONENTS}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/package-depends.cmake.in ${PROJECT_BINARY_DIR}/package/depends.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/package/depends.cmake)

include(CPack)
cpack_add_component_group(vok)
cpack_add_component(wrappers GROUP vok)
cpack_add_component_group(plugin)
cpack_add_component(plugin GROUP plugin)
if(vok_default_target)
  cpack_add_component_group(dev)
  cpack_add_component(library GROUP dev)
  cpack_add_component(rtstart GROUP dev)
  cpack_add_component_group(transitional)
  cpack_add_component(transitional GROUP transitional)
endif()
