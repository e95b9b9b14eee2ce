# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# Run by CPack once it has made the packages (CPACK_POST_BUILD_SCRIPTS,
# with CPACK_PACKAGE_FILES): the members of each .deb (an ar archive of
# debian-binary, control.tar.* and data.tar.*) get mode 0644 in their
# headers. CPack takes the modes from the files it wrote, which the
# packager's umask decided; everything else in the headers is fixed already
# (times from SOURCE_DATE_EPOCH, owner 0).
find_program(dd_command dd REQUIRED)
set(mode_field "${CPACK_TEMPORARY_DIRECTORY}/ar-member-mode")
file(WRITE ${mode_field} "100644  ")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE ${package} package_size)
  file(READ ${package} magic LIMIT 8)
  if(NOT magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${package} is not an ar archive")
  endif()
  # Each member: a 60-byte header (name 16, time 12, owner 6, group 6,
  # mode 8, size 10, "`\n"), then its data, padded to an even length.
  set(header 8)
  while(header LESS package_size)
    math(EXPR size_at "${header} + 48")
    file(READ ${package} member_size OFFSET ${size_at} LIMIT 10)
    string(STRIP "${member_size}" member_size)
    if(NOT member_size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${package}: no member size at offset ${size_at}")
    endif()
    math(EXPR mode_at "${header} + 40")
    execute_process(COMMAND ${dd_command} if=${mode_field} of=${package} bs=1 seek=${mode_at} conv=notrunc
                            status=none
                    COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR header "${header} + 60 + ${member_size} + (${member_size} % 2)")
  endwhile()
endforeach()
