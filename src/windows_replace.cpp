// Windows side: steps 4 to 6 and 8 on the counter: opening and reading it
// and the end of its block, the temporary file, the rename by handle, the
// clean-up, and the flush.
#include "messages.h"
#include "platform.h"
#include "windows_find.h"
#include "windows_locks.h"
#include "windows_paths.h"
#include "windows_security.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

static HANDLE read_handle; // the counter, from its opening under the lock until the rename
static HANDLE temp_handle; // the replacement, from its making until it is flushed in place
static wchar_t *temp_path;

// A replacement waits this long for other programs to close the counter.
static const DWORD retry_ms = 2000, retry_step_ms = 10;

// Reads what h holds from where it stands, at most size bytes, into to.
static int read_bytes(HANDLE h, unsigned char *to, size_t size, size_t *n, int status)
{
    DWORD got = 0;
    *n = 0;
    if (!ReadFile(h, to, (DWORD)size, &got, nullptr) && GetLastError() != ERROR_HANDLE_EOF) {
        set_errno(GetLastError());
        return fail(status, strerror(errno));
    }
    *n = got;
    return exit_ok;
}

// Every sharing is allowed, so that readers elsewhere are not kept out.
int open_counter()
{
    HANDLE h = CreateFileW(found.counter_path, GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return refuse(exit_no_counter, says::unreadable, GetLastError(), found.counter_path);
    if (int status = check_counter(h, found.counter_path, &found.counter_info)) {
        CloseHandle(h);
        return status;
    }
    read_handle = h;
    return exit_ok;
}

int read_counter(unsigned char *to, size_t size, size_t *n)
{
    return read_bytes(read_handle, to, size, n, exit_read_error);
}

int read_block_end(const beside_names &names, unsigned char *to, size_t size, size_t *n,
                   bool *there)
{
    *n = 0;
    *there = false;
    wchar_t *path = in_dir(names.last);
    if (!path)
        return fail(exit_os_error, strerror(errno));
    HANDLE h =
        CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    DWORD error = GetLastError();
    if (h == INVALID_HANDLE_VALUE) {
        int status = error == ERROR_FILE_NOT_FOUND
                         ? exit_ok
                         : refuse(exit_no_counter, says::unreadable, error, path);
        free(path);
        return status;
    }
    BY_HANDLE_FILE_INFORMATION info;
    int status = exit_ok;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        status = fail(exit_no_counter, says::not_regular);
    else if (is_link(h, info, path))
        status = fail(exit_no_counter, says::a_link);
    else if (info.nNumberOfLinks != 1)
        status = fail(exit_cannot_replace, says::more_links);
    else if (info.nFileSizeHigh || info.nFileSizeLow > largest_block_end)
        status = fail(exit_bad_address, says::too_large);
    free(path);
    if (!status)
        status = read_bytes(h, to, size, n, exit_no_counter);
    CloseHandle(h);
    *there = !status;
    return status;
}

static void remove_temp()
{
    CloseHandle(temp_handle);
    temp_handle = nullptr;
    (void)DeleteFileW(temp_path);
}

// The replacement takes over the attributes a user may have set on the
// counter, such as hidden, and the counter's DACL (none under wine). Its
// handle, with the right to delete, stays open until it is flushed in
// place: the rename and the flush after it go through it.
static int create_temp(const beside_names &names)
{
    static uintptr_t draws;
    DWORD kept = found.counter_info.dwFileAttributes &
                 (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    char name[name_room];
    DWORD error = ERROR_FILE_EXISTS;
    for (int tries = 0; error == ERROR_FILE_EXISTS && tries < most_tries; ++tries) {
        draw_temp_name(names, name, &draws);
        free(temp_path);
        if (!(temp_path = in_dir(name)))
            return fail(exit_os_error, strerror(errno));
        temp_handle = CreateFileW(temp_path, GENERIC_WRITE | DELETE,
                                  FILE_SHARE_READ | FILE_SHARE_DELETE, counter_security(),
                                  CREATE_NEW, kept ? kept : FILE_ATTRIBUTE_NORMAL, nullptr);
        error = temp_handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    }
    if (error == ERROR_SUCCESS)
        return exit_ok;
    temp_handle = nullptr;
    if (error == ERROR_FILE_EXISTS)
        return fail(exit_cannot_replace, strerror(EEXIST));
    return refuse(exit_cannot_replace, "cannot make a file in its folder", error, temp_path);
}

int write_temp_file(const beside_names &names, const unsigned char *text, size_t n)
{
    if (int status = create_temp(names)) {
        CloseHandle(read_handle);
        return status;
    }
    DWORD written;
    if (WriteFile(temp_handle, text, (DWORD)n, &written, nullptr) && written == n &&
        FlushFileBuffers(temp_handle))
        return exit_ok;
    remove_temp();
    CloseHandle(read_handle);
    return exit_write_failed;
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
        return refuse(exit_cannot_replace, "not replaced", cause, found.counter_path);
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
int replace_counter()
{
    int status = exit_ok;
    if (!lock_file_named())
        status = start_again;
    else if (!counter_unchanged())
        status = fail(exit_write_failed, says::replaced_meanwhile);
    CloseHandle(read_handle);
    if (status == exit_ok)
        status = move_over();
    if (status != exit_ok)
        remove_temp();
    return status;
}

// Only what is certainly a dead run's file goes: its name, a file that is
// no folder and no link, and no larger than a counter the tool writes.
void remove_temp_files(const beside_names &names)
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
            entry.nFileSizeHigh == 0 && entry.nFileSizeLow < token_room;
        char *name = small_file ? to_utf8(entry.cFileName) : nullptr;
        wchar_t *path = name && is_temp_name(names, name) ? in_dir(name) : nullptr;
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
int sync_replacement()
{
    bool flushed = FlushFileBuffers(temp_handle);
    bool closed = CloseHandle(temp_handle);
    temp_handle = nullptr;
    return flushed && closed ? exit_ok : exit_write_failed;
}
