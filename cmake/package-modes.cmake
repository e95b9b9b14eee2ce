# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# Run by CPack once it has installed a package's files into its staging
# directory, before it makes the package (CPACK_PRE_BUILD_SCRIPTS): the
# directories get 0755, whatever umask they were made under (install()
# sets the files' modes itself; directories take the umask).
if(NOT CPACK_TEMPORARY_DIRECTORY)
  message(FATAL_ERROR "package-modes.cmake: CPACK_TEMPORARY_DIRECTORY is not set")
endif()
# Directories only, and never through a symbolic link (a package may hold a
# link to a file of another package, which is not there now).
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(entry IN LISTS entries ITEMS ${CPACK_TEMPORARY_DIRECTORY})
  if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
    file(CHMOD "${entry}"
         DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
