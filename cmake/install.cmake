# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# The library as other projects use it, install component "library":
#
#   include/vok/<subsystem>/<subsystem>.h        the public headers
#   <libdir>/libvok_<subsystem>.a                 the four archives
#   <libdir>/cmake/vok/vokConfig.cmake, ...       find_package(vok CONFIG):
#                                                 vok::support, vok::search,
#                                                 vok::argv, vok::pex, vok::vok
#   <libdir>/pkgconfig/vok.pc                     pkg-config vok
#
# (<libdir> is CMAKE_INSTALL_LIBDIR: lib/<multiarch triplet> in the packages.)
# Every file refers to the others by relative paths only, so that the
# installed tree can be unpacked or moved anywhere: the CMake files find
# the prefix from their own location, vok.pc from ${pcfiledir}.
#
# rtstart.o and its header are the component "rtstart" (rtstart/CMakeLists.txt).
include(CMakePackageConfigHelpers)

foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    message(FATAL_ERROR "CMAKE_INSTALL_${dir} (${CMAKE_INSTALL_${dir}}) must be relative to the prefix: "
                        "the installed package files refer to it relative to their own place")
  endif()
endforeach()

set(vok_libraries vok_support vok_search vok_argv vok_pex)
set(vok_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vok)

install(TARGETS ${vok_libraries} vok
  EXPORT vokTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT library)
install(EXPORT vokTargets
  NAMESPACE vok::
  DESTINATION ${vok_cmake_dir}
  COMPONENT library)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vokConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/vokConfig.cmake
  INSTALL_DESTINATION ${vok_cmake_dir}
  NO_SET_AND_CHECK_MACRO NO_CHECK_REQUIRED_COMPONENTS_MACRO)
# 0.x: a new minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/vokConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/vokConfig.cmake ${PROJECT_BINARY_DIR}/package/vokConfigVersion.cmake
  DESTINATION ${vok_cmake_dir}
  COMPONENT library)

# vok.pc: the prefix is found from the file's own directory.
set(vok_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH vok_pc_to_prefix /prefix/${vok_pc_dir} /prefix)
string(REGEX REPLACE "/$" "" vok_pc_to_prefix "${vok_pc_to_prefix}")
set(VOK_PC_PREFIX "\${pcfiledir}/${vok_pc_to_prefix}")
# Dependents before what they depend on, for single-pass linkers.
set(VOK_PC_LIBS "")
foreach(lib IN ITEMS vok_pex vok_argv vok_search vok_support)
  string(APPEND VOK_PC_LIBS " -l${lib}")
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/vok.pc.in ${PROJECT_BINARY_DIR}/package/vok.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/vok.pc DESTINATION ${vok_pc_dir} COMPONENT library)

# The .comment sections (compiler and C library versions) of the statically
# linked C library's objects and start files in the installed wrappers are
# of use to no one: removed once the programs are installed (and stripped).
# The objects compiled here carry none (-fno-ident, cmake/flags.cmake).
if(CMAKE_OBJCOPY)
  foreach(tool IN ITEMS ar nm ranlib)
    install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                                  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${VOK_PROGRAM_PREFIX}vok-${tool}\"
                                  COMMAND_ERROR_IS_FATAL ANY)"
            COMPONENT wrappers)
  endforeach()
endif()
