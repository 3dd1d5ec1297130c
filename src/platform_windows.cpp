// Windows side of the platform calls: the counter's directory held open
// for the run, a byte-range lock on a lock file beside the counter,
// FlushFileBuffers and MoveFileExW. Names arrive as UTF-8 and go to the
// system as UTF-16 full paths in the counter's directory, so that any
// directory name works and nothing depends on the working directory after
// the counter is found.
#include "macinc.h"
#include "platform.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

static HANDLE dir_handle;     // the counter's directory, held so that it stays where it is
static wchar_t *dir_path;     // its final path, ending in a backslash
static char *own_name;        // the counter's name in it
static wchar_t *counter_path; // the counter's full path
static BY_HANDLE_FILE_INFORMATION counter_info; // the counter as opened under the lock
static HANDLE lock_handle;
static wchar_t *lock_path;
static bool made_lock_file; // by this run, which removes it again if refused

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

// The full path of name in the counter's directory.
static wchar_t *in_dir(const char *name)
{
    wchar_t *wide = to_wide(name);
    size_t dir_len = wcslen(dir_path), len = wide ? wcslen(wide) : 0;
    wchar_t *path =
        wide ? static_cast<wchar_t *>(malloc((dir_len + len + 1) * sizeof *path)) : nullptr;
    if (path)
        (void)swprintf(path, dir_len + len + 1, L"%ls%ls", dir_path, wide);
    free(wide);
    return path;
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

// Opened for its attributes only, so that neither a pipe nor a file that
// others hold open stands in the way, and sharing everything, so that the
// handle keeps no other run from replacing the file.
static HANDLE open_attributes(const wchar_t *path, DWORD flags)
{
    HANDLE h = CreateFileW(path, FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        set_errno(GetLastError());
    return h;
}

// The path of the file h refers to, links resolved.
static wchar_t *final_path(HANDLE h)
{
    DWORD n = GetFinalPathNameByHandleW(h, nullptr, 0, VOLUME_NAME_DOS);
    wchar_t *path = n ? static_cast<wchar_t *>(malloc(n * sizeof *path)) : nullptr;
    if (!path || GetFinalPathNameByHandleW(h, path, n, VOLUME_NAME_DOS) >= n) {
        set_errno(GetLastError());
        free(path);
        return nullptr;
    }
    return path;
}

static bool same_file(const BY_HANDLE_FILE_INFORMATION &a, const BY_HANDLE_FILE_INFORMATION &b)
{
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

// What path names right now, taken as itself if it is a link.
static bool info_of_name(const wchar_t *path, BY_HANDLE_FILE_INFORMATION *info)
{
    HANDLE h = open_attributes(path, FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    bool known = GetFileInformationByHandle(h, info);
    CloseHandle(h);
    return known;
}

// What makes a counter one that can never be advanced, checked on the
// name before anything is made and again on the file opened under the
// lock, in case the name was given to another file in between.
static int check_counter(HANDLE h, BY_HANDLE_FILE_INFORMATION *info)
{
    if (GetFileType(h) != FILE_TYPE_DISK)
        return fail(exit_no_counter, "not a regular file");
    if (!GetFileInformationByHandle(h, info)) {
        set_errno(GetLastError());
        return fail(exit_no_counter, strerror(errno));
    }
    if (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return fail(exit_no_counter, "not a regular file");
    if (info->nNumberOfLinks > 1) {
        char reason[128];
        (void)snprintf(reason, sizeof reason,
                       "has %lu hard links; use one file, or a symbolic link, for a shared counter",
                       info->nNumberOfLinks);
        return fail(exit_cannot_replace, reason);
    }
    if (info->dwFileAttributes & FILE_ATTRIBUTE_READONLY)
        return fail(exit_cannot_replace, "cannot be replaced", EACCES);
    return exit_ok;
}

// The counter's directory, split off the final path of the file found.
// It is held open without sharing deletion for the whole run, so that it
// cannot be renamed or removed meanwhile and the full paths built from it
// keep naming the same files. The file found is still open here, so the
// directory held is the one it lies in.
static int hold_directory(HANDLE found)
{
    wchar_t *path = final_path(found);
    if (!path)
        return fail(exit_no_counter, strerror(errno));
    wchar_t *name = wcsrchr(path, L'\\') + 1;
    own_name = to_utf8(name);
    *name = L'\0';
    dir_path = path;
    if (!own_name || !(counter_path = in_dir(own_name)))
        return fail(exit_os_error, strerror(errno));
    dir_handle = CreateFileW(dir_path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (dir_handle == INVALID_HANDLE_VALUE) {
        set_errno(GetLastError());
        return fail(exit_cannot_replace, "cannot open its directory", errno);
    }
    return exit_ok;
}

// Links are followed wherever they lead: making a symbolic link on Windows
// takes a privilege that, by default, only administrators have.
int find_counter(const char *name, const char **counter_name_in_dir)
{
    wchar_t *wide = to_wide(name);
    HANDLE h = wide ? open_attributes(wide, 0) : INVALID_HANDLE_VALUE;
    free(wide);
    if (h == INVALID_HANDLE_VALUE)
        return fail(exit_no_counter, strerror(errno));
    BY_HANDLE_FILE_INFORMATION info;
    int status = check_counter(h, &info);
    if (!status)
        status = hold_directory(h);
    CloseHandle(h);
    *counter_name_in_dir = own_name;
    return status;
}

// Opens the lock file as itself, never through a link, and an existing one
// first, so that a dangling link is not followed to create its target.
// Write access matters: wine and Samba turn an exclusive lock on a handle
// that may only read into a shared one. Deletion is not shared, so that
// nobody removes the lock file through Windows while a run holds it.
static HANDLE open_lock_file(const wchar_t *path)
{
    const DWORD access = GENERIC_READ | GENERIC_WRITE, sharing = FILE_SHARE_READ | FILE_SHARE_WRITE,
                flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE h = CreateFileW(path, access, sharing, nullptr, OPEN_EXISTING, flags, nullptr);
    made_lock_file = false;
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) {
        h = CreateFileW(path, access, sharing, nullptr, CREATE_NEW, flags, nullptr);
        made_lock_file = h != INVALID_HANDLE_VALUE;
    }
    return h;
}

// Windows shows a link as a reparse point. Wine follows the links of its
// host even so, which shows only in the final path of the file opened.
static bool is_link(HANDLE h, const BY_HANDLE_FILE_INFORMATION &info)
{
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return true;
    wchar_t *opened = final_path(h);
    bool elsewhere = !opened || CompareStringOrdinal(opened, -1, lock_path, -1, TRUE) != CSTR_EQUAL;
    free(opened);
    return elsewhere;
}

static bool is_named(HANDLE h, const wchar_t *path)
{
    BY_HANDLE_FILE_INFORMATION held, named;
    return GetFileInformationByHandle(h, &held) && info_of_name(path, &named) &&
           same_file(held, named);
}

// Waits for the lock on the lock file opened as h, unless it is a link.
// Returns lock_lost where the lock file was removed meanwhile: under wine,
// a handle on a file that the host removed reads as invalid.
static int lock_file(HANDLE h, const char *name)
{
    char reason[1024];
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        return lock_lost;
    if (is_link(h, info)) {
        (void)snprintf(reason, sizeof reason, "%s is a link, not followed", name);
        return fail(exit_cannot_replace, reason);
    }
    OVERLAPPED first_byte = {};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &first_byte)) {
        DWORD error = GetLastError();
        if (!is_named(h, lock_path))
            return lock_lost;
        set_errno(error);
        (void)snprintf(reason, sizeof reason, "cannot lock %s", name);
        return fail(exit_os_error, reason, errno);
    }
    if (!is_named(h, lock_path))
        return lock_lost;
    return exit_ok;
}

// The lock file stays for good, so that every run locks the same file.
// Should someone delete it while a run waits, the lock held is on a file
// that no later run can find: the run then starts again on the new one,
// so that two runs never hold locks on two different files. A lock held
// by a process of another machine, or of the host under wine, is waited
// for as well.
int lock_counter(const char *name)
{
    if (!lock_path && !(lock_path = in_dir(name)))
        return fail(exit_os_error, strerror(errno));
    for (int tries = 0; tries < 100; ++tries) {
        HANDLE h = open_lock_file(lock_path);
        DWORD error = GetLastError();
        if (h == INVALID_HANDLE_VALUE && error == ERROR_FILE_EXISTS)
            continue;
        if (h == INVALID_HANDLE_VALUE) {
            set_errno(error);
            return fail(exit_cannot_replace, name, errno);
        }
        lock_handle = h;
        int status = lock_file(h, name);
        if (status == exit_ok)
            return exit_ok;
        if (status != lock_lost) {
            give_up_lock();
            return status;
        }
        CloseHandle(h);
    }
    char reason[1024];
    (void)snprintf(reason, sizeof reason, "%s keeps being replaced; not locked", name);
    return fail(exit_os_error, reason);
}

int unlock_counter()
{
    OVERLAPPED first_byte = {};
    bool unlocked = UnlockFileEx(lock_handle, 0, 1, 0, &first_byte);
    return CloseHandle(lock_handle) && unlocked ? exit_ok : exit_write_failed;
}

void give_up_lock()
{
    CloseHandle(lock_handle);
    if (made_lock_file)
        (void)DeleteFileW(lock_path);
}

// Every sharing is allowed, so that readers elsewhere are not kept out.
int open_counter(FILE **f)
{
    HANDLE h = CreateFileW(counter_path, GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        set_errno(GetLastError());
        return fail(exit_no_counter, "cannot be read", errno);
    }
    if (int status = check_counter(h, &counter_info)) {
        CloseHandle(h);
        return status;
    }
    if (!(*f = stream_of(h, _O_RDONLY, "rb")))
        return fail(exit_os_error, strerror(errno));
    return exit_ok;
}

int open_beside(const char *name, FILE **f)
{
    *f = nullptr;
    wchar_t *path = in_dir(name);
    if (!path)
        return fail(exit_os_error, strerror(errno));
    HANDLE h =
        CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    DWORD error = GetLastError();
    if (h == INVALID_HANDLE_VALUE) {
        bool missing = error == ERROR_FILE_NOT_FOUND;
        set_errno(error);
        free(path);
        return missing ? exit_ok : fail(exit_no_counter, "cannot be read", errno);
    }
    BY_HANDLE_FILE_INFORMATION info;
    // Wine follows links of its host, which shows only in the final path.
    wchar_t *opened = final_path(h);
    bool elsewhere = !opened || CompareStringOrdinal(opened, -1, path, -1, TRUE) != CSTR_EQUAL;
    free(opened);
    free(path);
    int status = exit_ok;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        status = fail(exit_no_counter, "not a regular file");
    else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || elsewhere)
        status = fail(exit_no_counter, "a link, not followed");
    if (status) {
        CloseHandle(h);
        return status;
    }
    if (!(*f = stream_of(h, _O_RDONLY, "rb")))
        return fail(exit_os_error, strerror(errno));
    return exit_ok;
}

// The replacement takes over the attributes a user may have set on the
// counter, such as hidden; its access rights come from the directory, as
// for any new file. The counter's attributes were read when it was opened.
int create_file(const char *name, FILE * /*like*/, FILE **f)
{
    DWORD kept = counter_info.dwFileAttributes &
                 (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    wchar_t *path = in_dir(name);
    if (!path)
        return fail(exit_os_error, strerror(errno));
    // Deletion is shared, so that the file can be moved over the counter
    // while it is still open for the flush after the move, and reading, so
    // that the next run and readers may open it as the counter meanwhile.
    HANDLE h = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, kept ? kept : FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = GetLastError();
    free(path);
    if (h == INVALID_HANDLE_VALUE && error == ERROR_FILE_EXISTS)
        return name_taken;
    if (h == INVALID_HANDLE_VALUE) {
        set_errno(error);
        return fail(exit_cannot_replace, "cannot make a file in its directory", errno);
    }
    if (!(*f = stream_of(h, _O_WRONLY, "wb"))) {
        int status = fail(exit_os_error, strerror(errno));
        remove_file(name);
        return status;
    }
    return exit_ok;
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
static bool move_over(const wchar_t *from, const wchar_t *to)
{
    for (int tries = 0;; ++tries) {
        if (MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        DWORD error = GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || tries == 200)
            return false;
        Sleep(10);
    }
}

// Whether the counter still is the file read, unchanged: a run that lost
// its lock without noticing, as a station whose network dropped may have
// at the server, must not overwrite what another run wrote meanwhile.
static bool counter_unchanged()
{
    BY_HANDLE_FILE_INFORMATION now;
    return info_of_name(counter_path, &now) && same_file(now, counter_info) &&
           CompareFileTime(&now.ftLastWriteTime, &counter_info.ftLastWriteTime) == 0;
}

// A run whose lock file was deleted while it held it may no longer be
// alone, and starts again. The file read is closed before the move, as
// Windows will not replace an open file.
int replace_counter(FILE *read, FILE * /*written*/, const char *temp)
{
    int status = exit_ok;
    if (!is_named(lock_handle, lock_path))
        status = lock_lost;
    else if (!counter_unchanged())
        status = exit_write_failed;
    (void)fclose(read);
    if (status == exit_ok) {
        wchar_t *from = in_dir(temp);
        status = from && move_over(from, counter_path) ? exit_ok : exit_write_failed;
        free(from);
    }
    return status;
}

int remove_file(const char *name)
{
    wchar_t *path = in_dir(name);
    bool removed = path && DeleteFileW(path);
    free(path);
    return removed ? 0 : -1;
}

void remove_temp_files(const char *temp)
{
    wchar_t *pattern = in_dir(temp);
    if (!pattern)
        return;
    size_t stem = wcslen(pattern) - 6, name_at = wcslen(dir_path);
    wcscpy(pattern + stem, L"*");
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    for (bool more = search != INVALID_HANDLE_VALUE; more; more = FindNextFileW(search, &found)) {
        const wchar_t *end = found.cFileName + stem - name_at;
        bool temp_name = wcslen(found.cFileName) == stem - name_at + 6 &&
                         !(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
        for (const wchar_t *c = end; temp_name && *c; ++c)
            temp_name = iswascii(*c) && iswalnum(*c);
        if (!temp_name)
            continue;
        char *name = to_utf8(found.cFileName);
        if (name)
            (void)remove_file(name);
        free(name);
    }
    if (search != INVALID_HANDLE_VALUE)
        FindClose(search);
    free(pattern);
}

// MOVEFILE_WRITE_THROUGH has put the rename on disk; the flush of the
// replacement after the move writes its metadata too.
int sync_replacement(FILE *written)
{
    bool synced = FlushFileBuffers(handle_of(written));
    return fclose(written) == 0 && synced ? 0 : -1;
}

// Ctrl+C and Ctrl+Break reach a console program on a thread of their own.
// While the hold lasts, that thread waits for it to end, and then lets the
// default handler end the process as it would have at once.
static SRWLOCK signals_held = SRWLOCK_INIT;

static BOOL WINAPI wait_for_hold(DWORD event)
{
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        AcquireSRWLockShared(&signals_held);
        ReleaseSRWLockShared(&signals_held);
    }
    return FALSE;
}

void hold_signals(bool hold)
{
    if (hold) {
        AcquireSRWLockExclusive(&signals_held);
        (void)SetConsoleCtrlHandler(wait_for_hold, TRUE);
    } else {
        (void)SetConsoleCtrlHandler(wait_for_hold, FALSE);
        ReleaseSRWLockExclusive(&signals_held);
    }
}
