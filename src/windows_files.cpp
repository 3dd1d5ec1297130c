// Names, final paths, the counter's DACL and the reasons of refusals, for
// the Windows side of the platform calls.
#include "windows_files.h"

#include <aclapi.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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

static PSECURITY_DESCRIPTOR counter_sd;
static SECURITY_ATTRIBUTES counter_sa;

bool read_counter_security(HANDLE h)
{
    LocalFree(counter_sd);
    counter_sd = nullptr;
    PACL dacl;
    return GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                           nullptr, &counter_sd) == ERROR_SUCCESS;
}

// With a DACL of its own, a new file takes the inheritable entries of its
// folder only where the counter's DACL is not protected from them, just as
// the counter itself did.
SECURITY_ATTRIBUTES *counter_security()
{
    if (!counter_sd)
        return nullptr;
    counter_sa = {sizeof counter_sa, counter_sd, FALSE};
    return &counter_sa;
}

bool may_write(const wchar_t *path)
{
    HANDLE w =
        CreateFileW(path, FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (w == INVALID_HANDLE_VALUE)
        return GetLastError() != ERROR_ACCESS_DENIED;
    CloseHandle(w);
    return true;
}

// Access is denied for a read-only file and for one whose permissions deny
// it alike; the attribute tells them apart.
static const char *denied(const wchar_t *path)
{
    DWORD attributes = GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        return "read-only";
    return "access denied by its permissions";
}

const char *reason_of(DWORD error, const wchar_t *path)
{
    switch (error) {
    case ERROR_ACCESS_DENIED:
        return denied(path);
    case ERROR_SHARING_VIOLATION:
        return "another program has it open";
    case ERROR_LOCK_VIOLATION:
        return "another program has locked part of it";
    case ERROR_FILENAME_EXCED_RANGE:
        return "path too long (over 260 characters)";
    case ERROR_WRITE_PROTECT:
        return "the disk is write-protected";
    default:
        set_errno(error);
        return strerror(errno);
    }
}

void set_errno(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
        errno = ENOENT;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        errno = EACCES;
        break;
    case ERROR_FILENAME_EXCED_RANGE:
        errno = ENAMETOOLONG;
        break;
    case ERROR_WRITE_PROTECT:
        errno = EROFS;
        break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        errno = ENOSPC;
        break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        errno = ENOMEM;
        break;
    default:
        errno = EIO;
    }
}
