// Windows side: opening the counter, the rename by handle, and the flush.
#include "macinc.h"
#include "platform.h"
#include "windows_find.h"
#include "windows_locks.h"
#include "windows_paths.h"
#include "windows_security.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <io.h>

static HANDLE temp_handle; // the replacement, from its making until it is flushed in place
static wchar_t *temp_path;

// The end of the block is read only up to this size, as on POSIX.
static const DWORD largest_beside = 256;

// A replacement waits this long for other programs to close the counter.
static const DWORD retry_ms = 2000, retry_step_ms = 10;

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

// Every sharing is allowed, so that readers elsewhere are not kept out.
int open_counter(FILE **f)
{
    HANDLE h = CreateFileW(found.counter_path, GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return refuse(exit_no_counter, "cannot be read: ", GetLastError(), found.counter_path);
    if (int status = check_counter(h, found.counter_path, &found.counter_info)) {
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
        int status = error == ERROR_FILE_NOT_FOUND
                         ? exit_ok
                         : refuse(exit_no_counter, "cannot be read: ", error, path);
        free(path);
        return status;
    }
    BY_HANDLE_FILE_INFORMATION info;
    int status = exit_ok;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        status = fail(exit_no_counter, "not a regular file");
    else if (is_link(h, info, path))
        status = fail(exit_no_counter, "a link, not followed");
    else if (info.nNumberOfLinks != 1)
        status = fail(exit_cannot_replace, "has more than one link, so it is not trusted");
    else if (info.nFileSizeHigh || info.nFileSizeLow > largest_beside)
        status = fail(exit_bad_address, "larger than any address file, so not read");
    free(path);
    if (status) {
        CloseHandle(h);
        return status;
    }
    if (!(*f = stream_of(h, _O_RDONLY, "rb")))
        return fail(exit_os_error, strerror(errno));
    return exit_ok;
}

// The replacement takes over the attributes a user may have set on the
// counter, such as hidden, and the counter's DACL (none under wine). A
// second handle on it, with the right to delete, stays open after the
// stream is closed: the rename and the flush after it go through that
// handle.
int create_file(const char *name, FILE **f)
{
    DWORD kept = found.counter_info.dwFileAttributes &
                 (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    wchar_t *path = in_dir(name);
    if (!path)
        return fail(exit_os_error, strerror(errno));
    free(temp_path);
    temp_path = path;
    HANDLE h =
        CreateFileW(temp_path, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    counter_security(), CREATE_NEW, kept ? kept : FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = GetLastError();
    if (h == INVALID_HANDLE_VALUE && error == ERROR_FILE_EXISTS)
        return name_taken;
    if (h == INVALID_HANDLE_VALUE)
        return refuse(exit_cannot_replace, "cannot make a file in its folder: ", error, temp_path);
    HANDLE self = GetCurrentProcess();
    bool kept_open = DuplicateHandle(self, h, self, &temp_handle, 0, FALSE, DUPLICATE_SAME_ACCESS);
    if (!kept_open || !(*f = stream_of(h, _O_WRONLY, "wb"))) {
        int status = fail(exit_os_error, strerror(ENOMEM));
        if (!kept_open)
            CloseHandle(h);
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

// FileRenameInfoEx, which MinGW's headers declare only for a version
// number in another form than _WIN32_WINNT's; it follows the two classes
// after FileIdExtdDirectoryRestartInfo, as in the Windows SDK.
static const auto file_rename_info_ex =
    static_cast<FILE_INFO_BY_HANDLE_CLASS>(FileIdExtdDirectoryRestartInfo + 2);

// The rename by handle, over the counter even while others hold it open
// (FileRenameInfoEx with POSIX semantics, Windows 10 1607 and later).
static DWORD rename_by_handle()
{
    wchar_t *target = native_path(found.counter_path);
    size_t len = target ? wcslen(target) : 0;
    size_t size = offsetof(FILE_RENAME_INFO, FileName) + (len + 1) * sizeof(wchar_t);
    auto *info = target ? static_cast<FILE_RENAME_INFO *>(calloc(1, size)) : nullptr;
    DWORD error = ERROR_NOT_ENOUGH_MEMORY;
    if (info) {
        info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
        info->FileNameLength = (DWORD)(len * sizeof(wchar_t));
        wmemcpy(info->FileName, target, len + 1);
        error = SetFileInformationByHandle(temp_handle, file_rename_info_ex, info, (DWORD)size)
                    ? ERROR_SUCCESS
                    : GetLastError();
    }
    free(info);
    free(target);
    return error;
}

// Where the rename by handle is refused (older systems, FAT, some file
// servers, wine), MoveFileExW renames by name, for good once refused.
static DWORD rename_once()
{
    static bool by_name;
    if (!by_name) {
        DWORD error = rename_by_handle();
        if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED &&
            error != ERROR_INVALID_FUNCTION)
            return error;
        by_name = true;
    }
    return MoveFileExW(temp_path, found.counter_path,
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? ERROR_SUCCESS
               : GetLastError();
}

// Once the retries are over, the counter itself is asked what stands in
// the way: an open for deletion that shares nothing fails with a sharing
// violation while any other program has it open, whatever the rename said
// (NTFS denies access to a rename over an open file, wine reports a
// sharing violation).
static int refuse_replacement(DWORD error)
{
    HANDLE h = CreateFileW(found.counter_path, DELETE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    DWORD cause = h == INVALID_HANDLE_VALUE ? GetLastError() : error;
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    if (cause != ERROR_SHARING_VIOLATION)
        return refuse(exit_cannot_replace, "not replaced: ", cause, found.counter_path);
    char reason[128];
    (void)snprintf(reason, sizeof reason,
                   "another program has it open; not replaced after waiting %lu s",
                   retry_ms / 1000);
    return fail(exit_cannot_replace, reason);
}

// A reader elsewhere may hold the old file open for a moment, and Windows
// will not replace it until that handle is gone, so a refused replacement
// is tried again for a while, unless Ctrl+C came meanwhile.
static int move_over()
{
    DWORD error, waited = 0;
    while ((error = rename_once()) == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
        if (waited >= retry_ms || interrupted())
            break;
        Sleep(retry_step_ms);
        waited += retry_step_ms;
    }
    if (error == ERROR_SUCCESS)
        return exit_ok;
    return interrupted() ? exit_write_failed : refuse_replacement(error);
}

// Whether the counter still is the file read, unchanged: a run that lost
// its lock without noticing, as a station whose network dropped may have
// at the server, must not overwrite what another run wrote meanwhile.
static bool counter_unchanged()
{
    BY_HANDLE_FILE_INFORMATION now;
    return info_of_name(found.counter_path, &now) && same_file(now, found.counter_info) &&
           CompareFileTime(&now.ftLastWriteTime, &found.counter_info.ftLastWriteTime) == 0;
}

// A run whose lock file was deleted while it held it may no longer be
// alone, and starts again. The file read is closed before the rename, as
// the rename by name will not replace a file held open. The replacement
// stays open, shared for deletion, for the flush after the rename.
int replace_counter(FILE *read, const char * /*temp*/)
{
    int status = exit_ok;
    if (!lock_file_named())
        status = lock_lost;
    else if (!counter_unchanged())
        status = fail(exit_write_failed, replaced_meanwhile);
    (void)fclose(read);
    return status == exit_ok ? move_over() : status;
}

int remove_file(const char *name)
{
    if (temp_handle) {
        CloseHandle(temp_handle);
        temp_handle = nullptr;
    }
    wchar_t *path = in_dir(name);
    bool removed = path && DeleteFileW(path);
    free(path);
    return removed ? 0 : -1;
}

// Only what is certainly a dead run's file goes: its name, a file that is
// no folder and no link, and no larger than a counter the tool writes.
void remove_temp_files()
{
    size_t size = strlen(found.name) + 3;
    char *stem = static_cast<char *>(malloc(size));
    if (stem)
        (void)snprintf(stem, size, "%s.*", found.name);
    wchar_t *pattern = stem ? in_dir(stem) : nullptr;
    free(stem);
    if (!pattern)
        return;
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW(pattern, &entry);
    for (bool more = search != INVALID_HANDLE_VALUE; more; more = FindNextFileW(search, &entry)) {
        bool small_file =
            !(entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
            entry.nFileSizeHigh == 0 && entry.nFileSizeLow < sizeof buf;
        char *name = small_file ? to_utf8(entry.cFileName) : nullptr;
        wchar_t *path = name && is_temp_name(name) ? in_dir(name) : nullptr;
        if (path)
            (void)DeleteFileW(path);
        free(path);
        free(name);
    }
    if (search != INVALID_HANDLE_VALUE)
        FindClose(search);
    free(pattern);
}

// The replacement, now under the counter's name, is flushed through the
// handle it was made with: a flush writes a file's metadata along with its
// data, and with it the folder entry that the rename changed.
int sync_replacement(FILE *written)
{
    bool flushed = FlushFileBuffers(temp_handle);
    CloseHandle(temp_handle);
    temp_handle = nullptr;
    return fclose(written) == 0 && flushed ? 0 : -1;
}
