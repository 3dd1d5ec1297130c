// Windows side: the counter's security descriptor, reasons of refusals.
#pragma once

#include <windows.h>

// The counter's DACL, read from h, which must allow READ_CONTROL; kept
// for the files made beside the counter. Returns false, keeping none,
// where the file system has no security descriptors (FAT, some servers),
// and under wine, which would turn it into other bits than the counter's.
bool read_counter_security(HANDLE h);
// Security attributes that give a new file the counter's DACL, or null.
SECURITY_ATTRIBUTES *counter_security();

// Whether the system lets this process write the file that path names,
// asked by opening it for FILE_WRITE_DATA, so that the system, or the file
// server, decides as it will when the replacement is made. A file held
// open by another program is taken as writable: that passes.
bool may_write(const wchar_t *path);

// The one-line reason that error gives for path, the counter or a file
// beside it, naming what stands in the way where the error shows it.
const char *reason_of(DWORD error, const wchar_t *path);

// errno for a Windows error, for what is reported through the C library.
void set_errno(DWORD error);
