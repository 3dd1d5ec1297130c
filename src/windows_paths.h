// Windows side: names as UTF-16 full paths, and the final path of a file.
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
