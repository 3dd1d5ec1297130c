// What the Windows side of the platform calls needs around them: names as
// UTF-16 full paths, the final path of an open file, the counter's
// security descriptor, and reasons that say what stands in the way.
#pragma once

#include <windows.h>

wchar_t *to_wide(const char *text);
char *to_utf8(const wchar_t *wide);

// The path of the file h refers to, links resolved, in the first form
// that the system can give: with a drive letter or share name, else by
// volume GUID, else by device. Null, with the last error set, if none.
wchar_t *final_path(HANDLE h);

// The name as the native rename takes it: "\??\" in place of "\\?\".
wchar_t *native_path(const wchar_t *path);

// The counter's DACL, read from h, which must allow READ_CONTROL; kept
// for the files made beside the counter. Returns false, keeping none,
// where the file system has no security descriptors (FAT, some servers).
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
