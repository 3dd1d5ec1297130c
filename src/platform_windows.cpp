// Windows side of the platform calls: a named mutex as the lock,
// FlushFileBuffers and MoveFileExW. Paths arrive as UTF-8 and go to the
// system as UTF-16, so that any directory name works.
#include "platform.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

// Windows does not replace a file that any handle still holds open, so the
// lock cannot live on MAC.DAT itself the way flock does: a run waiting on
// it would keep the run before it from renaming. It is a mutex named after
// the counter's final path instead; waiting runs hold nothing open, and
// Windows hands an abandoned mutex to the next waiter when its owner dies.
static HANDLE counter_lock;

// errno for a Windows error, so that messages read as they do on POSIX.
static void set_errno(DWORD error)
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

static wchar_t *to_wide(const char *text)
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

static char *to_utf8(const wchar_t *wide)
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

// Every open shares reading, writing and deleting, so that no handle of
// ours stands in the way of another run's replacement.
static HANDLE open_shared(const wchar_t *path, DWORD access)
{
    HANDLE h = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        set_errno(GetLastError());
    return h;
}

static FILE *stream_of(HANDLE h, int flags, const char *mode)
{
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    FILE *f = _fdopen(fd, mode);
    if (!f)
        _close(fd);
    return f;
}

static HANDLE handle_of(FILE *f)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
}

// The path of the file that name finally refers to, links resolved.
static wchar_t *final_path(const char *name)
{
    wchar_t *wide = to_wide(name);
    HANDLE h = wide ? open_shared(wide, 0) : INVALID_HANDLE_VALUE;
    free(wide);
    if (h == INVALID_HANDLE_VALUE)
        return nullptr;
    DWORD n = GetFinalPathNameByHandleW(h, nullptr, 0, VOLUME_NAME_DOS);
    wchar_t *path = n ? static_cast<wchar_t *>(malloc(n * sizeof *path)) : nullptr;
    if (!path || GetFinalPathNameByHandleW(h, path, n, VOLUME_NAME_DOS) >= n) {
        set_errno(GetLastError());
        free(path);
        path = nullptr;
    }
    CloseHandle(h);
    return path;
}

// Windows paths compare without regard to case, so neither may the name
// of their lock; a hash keeps it within the length a name may have.
static bool take_lock(const wchar_t *path)
{
    uint64_t hash = 14695981039346656037u;
    for (const wchar_t *p = path; *p; ++p)
        hash = (hash ^ (uint64_t)towupper(*p)) * 1099511628211u;
    wchar_t name[64];
    (void)swprintf(name, sizeof name / sizeof *name, L"Global\\macinc-%016llx",
                   (unsigned long long)hash);
    counter_lock = CreateMutexW(nullptr, FALSE, name);
    if (!counter_lock) {
        set_errno(GetLastError());
        return false;
    }
    DWORD waited = WaitForSingleObject(counter_lock, INFINITE);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED)
        return true;
    set_errno(GetLastError());
    return false;
}

// The file is opened only once the lock is held, so that a waiting run
// holds no handle that would stand in the way of a replacement.
static int open_under_lock(const wchar_t *path, FILE **f)
{
    if (!take_lock(path))
        return lock_failed;
    HANDLE h = open_shared(path, GENERIC_READ);
    if (h == INVALID_HANDLE_VALUE || !(*f = stream_of(h, _O_RDONLY, "rb")))
        return -1;
    return 0;
}

int open_locked(const char *name, FILE **f, char **path)
{
    wchar_t *wide = final_path(name);
    int opened = wide && (*path = to_utf8(wide)) ? open_under_lock(wide, f) : -1;
    free(wide);
    return opened;
}

bool is_regular(FILE *f)
{
    HANDLE h = handle_of(f);
    BY_HANDLE_FILE_INFORMATION info;
    return GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
           !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Names alike to those of mkstemp: the path and six random characters.
static void random_suffix(char *at, uint64_t *state)
{
    static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    at[0] = '.';
    for (int i = 1; i <= 6; ++i) {
        *state = *state * 6364136223846793005u + 1442695040888963407u;
        at[i] = chars[(*state >> 33) % (sizeof chars - 1)];
    }
    at[7] = '\0';
}

// The replacement takes over the attributes a user may have set, such as
// hidden; its access rights come from the directory, as for any new file.
FILE *create_temp(const char *path, FILE *like, char **temp)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle_of(like), &info)) {
        set_errno(GetLastError());
        return nullptr;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
        errno = EACCES;
        return nullptr;
    }
    DWORD kept =
        info.dwFileAttributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                 FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    size_t len = strlen(path);
    char *name = static_cast<char *>(malloc(len + sizeof ".XXXXXX"));
    if (!name)
        return nullptr;
    memcpy(name, path, len + 1);
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    uint64_t state = (uint64_t)now.QuadPart ^ ((uint64_t)GetCurrentProcessId() << 32);
    for (int tries = 0; tries < 100; ++tries) {
        random_suffix(name + len, &state);
        wchar_t *wide = to_wide(name);
        if (!wide)
            break;
        HANDLE h = CreateFileW(wide, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               kept ? kept : FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD error = GetLastError();
        free(wide);
        if (h != INVALID_HANDLE_VALUE) {
            FILE *f = stream_of(h, _O_WRONLY, "wb");
            if (f) {
                *temp = name;
                return f;
            }
            remove_file(name);
            break;
        }
        if (error != ERROR_FILE_EXISTS) {
            set_errno(error);
            break;
        }
    }
    free(name);
    return nullptr;
}

int sync_file(FILE *f)
{
    if (fflush(f) != 0)
        return -1;
    if (FlushFileBuffers(handle_of(f)))
        return 0;
    set_errno(GetLastError());
    return -1;
}

// A reader elsewhere may hold the old file open for a moment, and Windows
// will not replace it until that handle is gone, so a refused replacement
// is tried again for up to two seconds.
static int move_over(const wchar_t *from, const wchar_t *to)
{
    for (int tries = 0;; ++tries) {
        if (MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return 0;
        DWORD error = GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || tries == 200) {
            set_errno(error);
            return -1;
        }
        Sleep(10);
    }
}

// The old file is closed first, as Windows will not replace an open file;
// the mutex keeps other runs out until the new one is in place.
int replace_file(FILE *held, const char *temp, const char *path)
{
    (void)fclose(held);
    wchar_t *from = to_wide(temp), *to = to_wide(path);
    int moved = from && to ? move_over(from, to) : -1;
    free(from);
    free(to);
    if (moved != 0)
        return -1;
    ReleaseMutex(counter_lock);
    CloseHandle(counter_lock);
    return 0;
}

int remove_file(const char *path)
{
    wchar_t *wide = to_wide(path);
    bool removed = wide && DeleteFileW(wide);
    free(wide);
    return removed ? 0 : -1;
}
