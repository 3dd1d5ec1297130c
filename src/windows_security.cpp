// Windows side: the counter's DACL, write access, and reasons of refusals.
#include "windows_security.h"

#include <aclapi.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>

static PSECURITY_DESCRIPTOR counter_sd;
static SECURITY_ATTRIBUTES counter_sa;

// Wine keeps no DACL: it makes one from the file's mode, with an entry for
// the owner only where that is the user wine runs as, one for everyone,
// and none for the group (0664, 0644 and 0604 give one DACL), and a DACL
// given to a new file it turns back into a mode, less its server's umask.
// A group's 0664 counter came back 0755, or 0555 where another user owned
// it. So under wine the new files get none, and are made as wine makes
// every file: 0666 less that umask, or as the folder's default ACL says.
static bool under_wine()
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool read_counter_security(HANDLE h)
{
    LocalFree(counter_sd);
    counter_sd = nullptr;
    if (under_wine())
        return false;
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
