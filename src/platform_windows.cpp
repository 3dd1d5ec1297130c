// Windows side of the platform calls: the counter's folder held open for
// the run, a byte-range lock on a lock file beside the counter, and the
// replacement renamed over the counter by its handle and flushed through
// it. Names arrive as UTF-8 and go to the system as UTF-16 full paths in
// the counter's folder, so that any folder name works and nothing depends
// on the working directory after the counter is found.
#include "macinc.h"
#include "platform.h"
#include "windows_files.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <io.h>

static HANDLE dir_handle;     // the counter's folder, held so that it stays where it is
static wchar_t *dir_path;     // its final path, ending in a backslash
static char *own_name;        // the counter's name in it
static wchar_t *counter_path; // the counter's full path
static BY_HANDLE_FILE_INFORMATION counter_info; // the counter as opened under the lock
static HANDLE lock_handle;
static wchar_t *lock_path;
static bool made_lock_file; // by this run, which removes it again if refused
static HANDLE temp_handle;  // the replacement, from its making until it is flushed in place
static wchar_t *temp_path;

// The end of the block is read only up to this size, as on POSIX.
static const DWORD largest_beside = 256;

// A replacement waits this long for other programs to close the counter.
static const DWORD retry_ms = 2000, retry_step_ms = 10;

// Ctrl+C and Ctrl+Break reach a console program on a thread of their own.
// Outside the hold they end the run at once; inside it they are only
// recorded here, and the hold's end acts on them. The run ends as the
// default handler of Windows ends it, with STATUS_CONTROL_C_EXIT (wine's
// exits 0), and without the C library's clean-up, which could wait for a
// lock that the main thread holds.
static volatile LONG interrupt_state; // 0 outside the hold, 1 inside, 2 inside and interrupted

static void end_interrupted()
{
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
}

static BOOL WINAPI on_interrupt(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    if (InterlockedCompareExchange(&interrupt_state, 2, 1) == 0)
        end_interrupted();
    return TRUE;
}

static bool interrupted()
{
    return InterlockedCompareExchange(&interrupt_state, 2, 2) == 2;
}

// The full path of name in the counter's folder.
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

// Opened for its attributes and security only, so that neither a pipe nor
// a file that others hold open stands in the way, and sharing everything,
// so that the handle keeps no other run from replacing the file.
static HANDLE open_attributes(const wchar_t *path, DWORD flags)
{
    return CreateFileW(path, FILE_READ_ATTRIBUTES | READ_CONTROL,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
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

static int refuse(int status, const char *what, DWORD error, const wchar_t *path)
{
    char reason[1024];
    (void)snprintf(reason, sizeof reason, "%s%s", what, reason_of(error, path));
    return fail(status, reason);
}

// What makes a counter one that can never be advanced, checked on the
// name before anything is made and again on the file opened under the
// lock, in case the name was given to another file in between, both by
// h and by path, its name. The counter's DACL is read each time, for the
// files made after.
static int check_counter(HANDLE h, const wchar_t *path, BY_HANDLE_FILE_INFORMATION *info)
{
    if (GetFileType(h) != FILE_TYPE_DISK)
        return fail(exit_no_counter, "not a regular file");
    if (!GetFileInformationByHandle(h, info))
        return refuse(exit_no_counter, "", GetLastError(), nullptr);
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
        return fail(exit_cannot_replace, "cannot be replaced: read-only");
    if (!may_write(path))
        return fail(exit_cannot_replace, "cannot be replaced: access denied by its permissions");
    (void)read_counter_security(h);
    return exit_ok;
}

// The counter's folder, split off the final path of the file found. It is
// held open for listing, which makes the sharing count, and without
// sharing deletion, so that it cannot be renamed or removed while the run
// lasts and the full paths built from it keep naming the same files. The
// file found is still open here, so the folder held is the one it lies in.
static int hold_directory(HANDLE found)
{
    wchar_t *path = final_path(found);
    if (!path)
        return refuse(exit_no_counter, "", GetLastError(), nullptr);
    wchar_t *name = wcsrchr(path, L'\\') + 1;
    own_name = to_utf8(name);
    *name = L'\0';
    dir_path = path;
    if (!own_name || !(counter_path = in_dir(own_name)))
        return fail(exit_os_error, strerror(errno));
    dir_handle = CreateFileW(dir_path, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (dir_handle == INVALID_HANDLE_VALUE)
        return refuse(exit_cannot_replace, "cannot hold its folder: ", GetLastError(), dir_path);
    return exit_ok;
}

// A symbolic link that Windows sees on a network share is refused: whether
// a PC follows it there depends on its symlink evaluation policy, and a
// station that sees the link's own name locks another file than one that
// follows it.
static int check_link_on_share(const wchar_t *name)
{
    BY_HANDLE_FILE_INFORMATION named;
    bool remote = wcsncmp(dir_path, L"\\\\?\\UNC\\", 8) == 0;
    if (remote && info_of_name(name, &named) &&
        (named.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return fail(exit_no_counter,
                    "a symbolic link on a network share; give the stations the counter itself");
    return exit_ok;
}

// Links are followed wherever they lead: making a symbolic link on Windows
// takes a privilege that, by default, only administrators have.
// The C library keeps descriptors 0 to 2 for the standard handles, also
// where a run was started without them; one that a parent closed is free,
// and is given NUL, so that no file the run opens takes its place.
static void fill_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (_get_osfhandle(fd) != -1)
            continue;
        int null = _open("NUL", _O_RDWR);
        if (null > fd) {
            (void)_dup2(null, fd);
            (void)_close(null);
        }
    }
}

int find_counter(const char *name, const char **counter_name_in_dir)
{
    fill_standard_descriptors();
    (void)SetConsoleCtrlHandler(on_interrupt, TRUE);
    wchar_t *wide = to_wide(name);
    HANDLE h = wide ? open_attributes(wide, 0) : INVALID_HANDLE_VALUE;
    int status = h == INVALID_HANDLE_VALUE ? refuse(exit_no_counter, "", GetLastError(), wide)
                                           : check_counter(h, wide, &counter_info);
    if (!status)
        status = hold_directory(h);
    if (!status)
        status = check_link_on_share(wide);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    free(wide);
    *counter_name_in_dir = own_name;
    return status;
}

// Opens the lock file as itself, never through a link, and an existing one
// first, so that a dangling link is not followed to create its target. A
// new one gets the counter's DACL, so that whoever may advance the counter
// may lock it. Write access matters: wine and Samba turn an exclusive lock
// on a handle that may only read into a shared one. Deletion is not
// shared, so that nobody removes the lock file through Windows while a run
// holds it.
static HANDLE open_lock_file(const wchar_t *path)
{
    const DWORD access = GENERIC_READ | GENERIC_WRITE, sharing = FILE_SHARE_READ | FILE_SHARE_WRITE,
                flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE h = CreateFileW(path, access, sharing, nullptr, OPEN_EXISTING, flags, nullptr);
    made_lock_file = false;
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) {
        h = CreateFileW(path, access, sharing, counter_security(), CREATE_NEW, flags, nullptr);
        made_lock_file = h != INVALID_HANDLE_VALUE;
    }
    return h;
}

// Windows shows a link as a reparse point. Wine follows the links of its
// host even so, which shows only in the final path of the file opened as
// path.
static bool is_link(HANDLE h, const BY_HANDLE_FILE_INFORMATION &info, const wchar_t *path)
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
// Returns lock_lost where the lock file was removed meanwhile: under wine,
// a handle on a file that the host removed reads as invalid.
static int lock_file(HANDLE h, const char *name)
{
    char what[1024];
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        return lock_lost;
    if (is_link(h, info, lock_path)) {
        (void)snprintf(what, sizeof what, "%s is a link, not followed", name);
        return fail(exit_cannot_replace, what);
    }
    if (const char *why =
            info.nNumberOfLinks != 1 ? "has more than one link, so it is not trusted"
            : info.nFileSizeHigh || (info.nFileSizeLow && info.nFileSizeLow != lock_record_size)
                ? not_a_lock_record
                : nullptr) {
        (void)snprintf(what, sizeof what, "%s %s; remove it while no run is going on", name, why);
        return fail(exit_cannot_replace, what);
    }
    OVERLAPPED first_byte = {};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &first_byte)) {
        DWORD error = GetLastError();
        if (!is_named(h, lock_path))
            return lock_lost;
        (void)snprintf(what, sizeof what, "cannot lock %s: ", name);
        return refuse(exit_os_error, what, error, lock_path);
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
            char what[1024];
            (void)snprintf(what, sizeof what, "cannot open %s: ", name);
            return refuse(exit_cannot_replace, what, error, lock_path);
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

long read_lock_file(unsigned char *to, size_t n)
{
    OVERLAPPED at_start = {};
    DWORD read;
    if (!ReadFile(lock_handle, to, (DWORD)n, &read, &at_start))
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return (long)read;
}

int write_lock_file(const unsigned char *from, size_t n)
{
    OVERLAPPED at_start = {};
    DWORD written;
    return WriteFile(lock_handle, from, (DWORD)n, &written, &at_start) && written == n ? 0 : -1;
}

bool counter_older_than_lock_file()
{
    BY_HANDLE_FILE_INFORMATION lock_info;
    return GetFileInformationByHandle(lock_handle, &lock_info) &&
           CompareFileTime(&counter_info.ftLastWriteTime, &lock_info.ftLastWriteTime) < 0;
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
    if (h == INVALID_HANDLE_VALUE)
        return refuse(exit_no_counter, "cannot be read: ", GetLastError(), counter_path);
    if (int status = check_counter(h, counter_path, &counter_info)) {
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
// counter, such as hidden, and the counter's DACL. A second handle on it,
// with the right to delete, stays open after the stream is closed: the
// rename and the flush after it go through that handle.
int create_file(const char *name, FILE * /*like*/, FILE **f)
{
    DWORD kept = counter_info.dwFileAttributes &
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
    wchar_t *target = native_path(counter_path);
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
    return MoveFileExW(temp_path, counter_path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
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
    HANDLE h = CreateFileW(counter_path, DELETE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    DWORD cause = h == INVALID_HANDLE_VALUE ? GetLastError() : error;
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    if (cause != ERROR_SHARING_VIOLATION)
        return refuse(exit_cannot_replace, "not replaced: ", cause, counter_path);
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
    return info_of_name(counter_path, &now) && same_file(now, counter_info) &&
           CompareFileTime(&now.ftLastWriteTime, &counter_info.ftLastWriteTime) == 0;
}

// A run whose lock file was deleted while it held it may no longer be
// alone, and starts again. The file read is closed before the rename, as
// the rename by name will not replace a file held open. The replacement
// stays open, shared for deletion, for the flush after the rename.
int replace_counter(FILE *read, FILE * /*written*/, const char * /*temp*/)
{
    int status = exit_ok;
    if (!is_named(lock_handle, lock_path))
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
    size_t size = strlen(own_name) + 3;
    char *stem = static_cast<char *>(malloc(size));
    if (stem)
        (void)snprintf(stem, size, "%s.*", own_name);
    wchar_t *pattern = stem ? in_dir(stem) : nullptr;
    free(stem);
    if (!pattern)
        return;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    for (bool more = search != INVALID_HANDLE_VALUE; more; more = FindNextFileW(search, &found)) {
        bool small_file =
            !(found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
            found.nFileSizeHigh == 0 && found.nFileSizeLow < sizeof buf;
        char *name = small_file ? to_utf8(found.cFileName) : nullptr;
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

void hold_signals(bool hold)
{
    if (hold)
        InterlockedExchange(&interrupt_state, 1);
    else if (InterlockedExchange(&interrupt_state, 0) == 2)
        end_interrupted();
}
