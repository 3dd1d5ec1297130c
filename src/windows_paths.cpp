// Windows side: names as UTF-16, and the final paths of open files.
#include "windows_paths.h"

#include <cerrno>
#include <cstdlib>
#include <cwchar>

wchar_t *to_wide(const char *text)
{
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    wchar_t *wide = n > 0 ? static_cast<wchar_t *>(malloc((size_t)n * sizeof *wide)) : nullptr;
    if (!wide || !MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, n)) {
        free(wide);
        errno = EINVAL;
        return nullptr;
    }
    return wide;
}

char *to_utf8(const wchar_t *wide)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    char *text = n > 0 ? static_cast<char *>(malloc((size_t)n)) : nullptr;
    if (!text || !WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, n, nullptr, nullptr)) {
        free(text);
        errno = EINVAL;
        return nullptr;
    }
    return text;
}

// The final path in one form, behind prefix. Both calls are checked: the
// second fails, or asks for more room, if the file was renamed between.
// Wine answers a path over MAX_PATH with ERROR_MORE_DATA.
static wchar_t *final_path_as(HANDLE h, DWORD form, const wchar_t *prefix)
{
    size_t skip = wcslen(prefix);
    DWORD n = GetFinalPathNameByHandleW(h, nullptr, 0, form);
    wchar_t *path = n ? static_cast<wchar_t *>(malloc((skip + n) * sizeof *path)) : nullptr;
    DWORD got = path ? GetFinalPathNameByHandleW(h, path + skip, n, form) : 0;
    if (!got || got >= n) {
        if (got)
            SetLastError(ERROR_FILE_NOT_FOUND);
        free(path);
        return nullptr;
    }
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the final path behind it brings the end
    wmemcpy(path, prefix, skip);
    return path;
}

// A volume without a drive letter, such as one mounted in a folder or a
// RAM disk, has no DOS form; its GUID form, or the device's path through
// the GLOBALROOT link, names it as well.
wchar_t *final_path(HANDLE h)
{
    wchar_t *path = final_path_as(h, VOLUME_NAME_DOS, L"");
    if (!path)
        path = final_path_as(h, VOLUME_NAME_GUID, L"");
    if (!path)
        path = final_path_as(h, VOLUME_NAME_NT, L"\\\\?\\GLOBALROOT");
    DWORD error = GetLastError();
    if (!path && (error == ERROR_MORE_DATA || error == ERROR_INSUFFICIENT_BUFFER))
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return path;
}

wchar_t *native_path(const wchar_t *path)
{
    size_t n = wcslen(path) + 1;
    wchar_t *native = static_cast<wchar_t *>(malloc(n * sizeof *native));
    if (native) {
        wmemcpy(native, path, n);
        if (wcsncmp(path, L"\\\\?\\", 4) == 0)
            native[1] = L'?';
    }
    return native;
}
