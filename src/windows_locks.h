// Windows side: what the replacing steps ask of the lock file.
#pragma once

#include <windows.h>

// Whether the lock file held is still under its name.
bool lock_file_named();

// Whether h, opened by path with information info, is a link.
bool is_link(HANDLE h, const BY_HANDLE_FILE_INFORMATION &info, const wchar_t *path);
