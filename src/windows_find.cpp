// Windows side: finding the counter, up-front refusals, the run's start.
// It holds the counter's folder for the run, owns the run's state
// (windows_find.h), and takes Ctrl+C.
#include "windows_find.h"
#include "messages.h"
#include "platform.h"
#include "windows_paths.h"
#include "windows_security.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <io.h>

windows_found found;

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

bool interrupted()
{
    return InterlockedCompareExchange(&interrupt_state, 2, 2) == 2;
}

// The full path of name in the counter's folder.
wchar_t *in_dir(const char *name)
{
    wchar_t *wide = to_wide(name);
    size_t dir_len = wcslen(found.dir_path), len = wide ? wcslen(wide) : 0;
    wchar_t *path =
        wide ? static_cast<wchar_t *>(malloc((dir_len + len + 1) * sizeof *path)) : nullptr;
    if (path)
        (void)swprintf(path, dir_len + len + 1, L"%ls%ls", found.dir_path, wide);
    free(wide);
    return path;
}

// Opened for its attributes and security only, so that neither a pipe nor
// a file that others hold open stands in the way, and sharing everything,
// so that the handle keeps no other run from replacing the file.
HANDLE open_attributes(const wchar_t *path, DWORD flags)
{
    return CreateFileW(path, FILE_READ_ATTRIBUTES | READ_CONTROL,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

bool same_file(const BY_HANDLE_FILE_INFORMATION &a, const BY_HANDLE_FILE_INFORMATION &b)
{
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

// What path names right now, taken as itself if it is a link.
bool info_of_name(const wchar_t *path, BY_HANDLE_FILE_INFORMATION *info)
{
    HANDLE h = open_attributes(path, FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    bool known = GetFileInformationByHandle(h, info);
    CloseHandle(h);
    return known;
}

int refuse(int status, const char *what, DWORD error, const wchar_t *path)
{
    char reason[1024];
    (void)snprintf(reason, sizeof reason, "%s%s%s", what, *what ? ": " : "",
                   reason_of(error, path));
    return fail(status, reason);
}

// What makes a counter one that can never be advanced, checked on the
// name before anything is made and again on the file opened under the
// lock, in case the name was given to another file in between, both by
// h and by path, its name. The counter's DACL is read each time, for the
// files made after.
int check_counter(HANDLE h, const wchar_t *path, BY_HANDLE_FILE_INFORMATION *info)
{
    if (GetFileType(h) != FILE_TYPE_DISK)
        return fail(exit_no_counter, says::not_regular);
    if (!GetFileInformationByHandle(h, info))
        return refuse(exit_no_counter, "", GetLastError(), nullptr);
    if (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return fail(exit_no_counter, says::not_regular);
    if (info->nNumberOfLinks > 1) {
        char reason[128];
        (void)snprintf(reason, sizeof reason,
                       "has %lu hard links; use one file for a shared counter (a symbolic "
                       "link only where no station reaches it through a network share)",
                       info->nNumberOfLinks);
        return fail(exit_cannot_replace, reason);
    }
    // Read-only and denied by permissions alike, as reason_of tells them.
    if ((info->dwFileAttributes & FILE_ATTRIBUTE_READONLY) || !may_write(path))
        return refuse(exit_cannot_replace, says::unreplaceable, ERROR_ACCESS_DENIED, path);
    (void)read_counter_security(h);
    return exit_ok;
}

// The counter's folder, split off the final path of the file found. It is
// held open for listing, which makes the sharing count, and without
// sharing deletion, so that it cannot be renamed or removed while the run
// lasts and the full paths built from it keep naming the same files. The
// file found is still open here, so the folder held is the one it lies in.
static int hold_directory(HANDLE counter)
{
    wchar_t *path = final_path(counter);
    if (!path)
        return refuse(exit_no_counter, "", GetLastError(), nullptr);
    wchar_t *name = wcsrchr(path, L'\\') + 1;
    found.name = to_utf8(name);
    *name = L'\0';
    found.dir_path = path;
    if (!found.name || !(found.counter_path = in_dir(found.name)))
        return fail(exit_os_error, strerror(errno));
    found.dir_handle =
        CreateFileW(found.dir_path, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (found.dir_handle == INVALID_HANDLE_VALUE)
        return refuse(exit_cannot_replace, "cannot hold its folder", GetLastError(),
                      found.dir_path);
    return exit_ok;
}

// A symbolic link that Windows sees on a network share is refused: whether
// a PC follows it there depends on its symlink evaluation policy, and a
// station that sees the link's own name locks another file than one that
// follows it.
static int check_link_on_share(const wchar_t *name)
{
    BY_HANDLE_FILE_INFORMATION named;
    bool remote = wcsncmp(found.dir_path, L"\\\\?\\UNC\\", 8) == 0;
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

int find_counter(const char *name, const char **counter_in_dir)
{
    fill_standard_descriptors();
    (void)SetConsoleCtrlHandler(on_interrupt, TRUE);
    wchar_t *wide = to_wide(name);
    HANDLE h = wide ? open_attributes(wide, 0) : INVALID_HANDLE_VALUE;
    int status = h == INVALID_HANDLE_VALUE ? refuse(exit_no_counter, "", GetLastError(), wide)
                                           : check_counter(h, wide, &found.counter_info);
    if (!status)
        status = hold_directory(h);
    if (!status)
        status = check_link_on_share(wide);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    free(wide);
    *counter_in_dir = found.name;
    return status;
}

void hold_signals(bool hold)
{
    if (hold)
        InterlockedExchange(&interrupt_state, 1);
    else if (InterlockedExchange(&interrupt_state, 0) == 2)
        end_interrupted();
}
