/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
// The report file of vok's own plug-in: an anonymous file that the tool
// inherits and the plug-in writes its failures to, one line each; the
// wrapper copies what it holds to its standard error once the tool ended.
#ifndef VOK_DRIVER_REPORT_FILE_H
#define VOK_DRIVER_REPORT_FILE_H

namespace vok::driver {

// The variable that names the descriptor in the tool's environment.
inline constexpr const char *kReportVariable = "VOK_PLUGIN_REPORT";

// Makes the file, open for reading and writing and left open across exec,
// on a descriptor above the standard three: an anonymous memory file, or
// failing that an unnamed file in dir (O_TMPFILE), or failing that a file
// made in dir and removed at once. Returns the descriptor, or -1 with errno
// of the last way tried.
int report_file_create(const char *dir);

// Copies everything the file holds, from its start, to the descriptor out.
// Returns the number of bytes the file holds (0 for an empty file), also
// when writing them failed, or -1 with errno when reading failed.
long report_file_copy(int fd, int out);

}  // namespace vok::driver

#endif  // VOK_DRIVER_REPORT_FILE_H
