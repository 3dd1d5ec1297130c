// Windows side: the lock file, its byte-range lock, and the record it keeps.
#include "windows_locks.h"
#include "messages.h"
#include "platform.h"
#include "windows_find.h"
#include "windows_paths.h"
#include "windows_security.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static HANDLE lock_handle;
static wchar_t *lock_path;
static const char *lock_name;
static bool made_lock_file; // by this run, which removes it again if refused

// Opens the lock file as itself, never through a link, and an existing one
// first, so that a dangling link is not followed to create its target. A
// new one gets the counter's DACL (none under wine), so that whoever may
// advance the counter may lock it. Write access matters: wine and Samba turn an exclusive lock
// on a handle that may only read into a shared one. Deletion is not
// shared, so that nobody removes the lock file through Windows while a run
// holds it. The run that makes it may delete it, through its own handle,
// so that a refused run removes the very file it made and nothing else;
// while it holds that handle, other runs' opens meet a sharing violation,
// and wait.
static HANDLE open_lock_file(const wchar_t *path)
{
    const DWORD access = GENERIC_READ | GENERIC_WRITE, sharing = FILE_SHARE_READ | FILE_SHARE_WRITE,
                flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE h = CreateFileW(path, access, sharing, nullptr, OPEN_EXISTING, flags, nullptr);
    made_lock_file = false;
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) {
        h = CreateFileW(path, access | DELETE, sharing, counter_security(), CREATE_NEW, flags,
                        nullptr);
        made_lock_file = h != INVALID_HANDLE_VALUE;
    }
    return h;
}

// Windows shows a link as a reparse point. Wine follows the links of its
// host even so, which shows only in the final path of the file opened as
// path.
bool is_link(HANDLE h, const BY_HANDLE_FILE_INFORMATION &info, const wchar_t *path)
{
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return true;
    wchar_t *opened = final_path(h);
    bool elsewhere = !opened || CompareStringOrdinal(opened, -1, path, -1, TRUE) != CSTR_EQUAL;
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
// Returns start_again where the lock file was removed meanwhile: under
// wine, a handle on a file that the host removed reads as invalid.
static int lock_file(HANDLE h, const char *name)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        return start_again;
    if (const char *why =
            is_link(h, info, lock_path) ? says::is_a_link
            : info.nNumberOfLinks != 1  ? says::more_links
            : !lock_file_size_fits((ULONGLONG)info.nFileSizeHigh << 32 | info.nFileSizeLow)
                ? says::not_a_record
                : nullptr)
        return refuse_beside(name, why);
    OVERLAPPED first_byte = {};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &first_byte)) {
        DWORD error = GetLastError();
        if (!is_named(h, lock_path))
            return start_again;
        char what[1024];
        (void)snprintf(what, sizeof what, "%s %s", says::cannot_lock, name);
        return refuse(exit_os_error, what, error, lock_path);
    }
    if (!is_named(h, lock_path))
        return start_again;
    return exit_ok;
}

// The lock file stays for good, so that every run locks the same file.
// Should someone delete it while a run waits, the lock held is on a file
// that no later run can find: the run then starts again on the new one,
// so that two runs never hold locks on two different files. A lock held
// by a process of another machine, or of the host under wine, is waited
// for as well.
int lock_lock_file(const beside_names &names)
{
    const char *name = lock_name = names.lock;
    if (!lock_path && !(lock_path = in_dir(name)))
        return fail(exit_os_error, strerror(errno));
    DWORD shared_since = GetTickCount();
    for (int tries = 0; tries < most_tries; ++tries) {
        HANDLE h = open_lock_file(lock_path);
        DWORD error = GetLastError();
        if (h == INVALID_HANDLE_VALUE && error == ERROR_FILE_EXISTS)
            continue;
        if (h == INVALID_HANDLE_VALUE && error == ERROR_SHARING_VIOLATION &&
            GetTickCount() - shared_since < 30000) {
            Sleep(10); // the run that made it still holds it for deletion
            --tries;
            continue;
        }
        if (h == INVALID_HANDLE_VALUE) {
            char what[1024];
            (void)snprintf(what, sizeof what, "cannot open %s", name);
            return refuse(exit_cannot_replace, what, error, lock_path);
        }
        lock_handle = h;
        int status = lock_file(h, name);
        if (status == exit_ok)
            return exit_ok;
        if (status != start_again) {
            roll_back();
            return status;
        }
        CloseHandle(h);
    }
    char reason[1024];
    (void)snprintf(reason, sizeof reason, "%s %s", name, says::keeps_being_replaced);
    return fail(exit_os_error, reason);
}

int unlock_lock_file()
{
    OVERLAPPED first_byte = {};
    bool unlocked = UnlockFileEx(lock_handle, 0, 1, 0, &first_byte);
    return CloseHandle(lock_handle) && unlocked ? exit_ok : exit_write_failed;
}

int read_lock_record(unsigned char *to, size_t size, size_t *n)
{
    OVERLAPPED at_start = {};
    DWORD read = 0;
    *n = 0;
    if (!ReadFile(lock_handle, to, (DWORD)size, &read, &at_start) &&
        GetLastError() != ERROR_HANDLE_EOF) {
        set_errno(GetLastError());
        return fail(exit_os_error, lock_name, errno);
    }
    *n = read;
    return exit_ok;
}

void write_lock_record(const unsigned char (&record)[lock_record_size])
{
    OVERLAPPED at_start = {};
    DWORD written;
    (void)WriteFile(lock_handle, record, sizeof record, &written, &at_start);
}

long long counter_written_before_record_ns()
{
    BY_HANDLE_FILE_INFORMATION lock_info;
    if (!GetFileInformationByHandle(lock_handle, &lock_info))
        return -1;
    auto ticks = [](const FILETIME &t) {
        return (ULONGLONG)t.dwHighDateTime << 32 | t.dwLowDateTime;
    };
    long long apart = (long long)(ticks(lock_info.ftLastWriteTime) -
                                  ticks(found.counter_info.ftLastWriteTime)); // in 100 ns
    return apart > LLONG_MAX / 100 ? LLONG_MAX : apart < LLONG_MIN / 100 ? -1 : apart * 100;
}

void roll_back()
{
    FILE_DISPOSITION_INFO gone = {TRUE};
    if (made_lock_file)
        (void)SetFileInformationByHandle(lock_handle, FileDispositionInfo, &gone, sizeof gone);
    CloseHandle(lock_handle);
}

bool lock_file_named()
{
    return is_named(lock_handle, lock_path);
}
