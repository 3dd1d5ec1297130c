// Windows side: the run's state, owned by windows_find.cpp, and helpers.
#pragma once

#include <windows.h>

// What find_counter found, for the rest of the run. Names are built as
// full paths in the counter's folder, so that nothing depends on the
// working directory after the counter is found.
struct windows_found {
    HANDLE dir_handle;     // the counter's folder, held so that it stays where it is
    wchar_t *dir_path;     // its final path, ending in a backslash
    char *name;            // the counter's name in it
    wchar_t *counter_path; // the counter's full path
    BY_HANDLE_FILE_INFORMATION counter_info; // the counter as opened under the lock
};
extern windows_found found;

// The full path of name in the counter's folder.
wchar_t *in_dir(const char *name);

// Opens path for its attributes and security only, sharing everything.
HANDLE open_attributes(const wchar_t *path, DWORD flags);
bool same_file(const BY_HANDLE_FILE_INFORMATION &a, const BY_HANDLE_FILE_INFORMATION &b);
// What path names right now, taken as itself if it is a link.
bool info_of_name(const wchar_t *path, BY_HANDLE_FILE_INFORMATION *info);

// fail() with what, followed by the reason that error gives for path.
int refuse(int status, const char *what, DWORD error, const wchar_t *path);

// Refuses a counter that could never be advanced, opened as h by path,
// and keeps its information and DACL.
int check_counter(HANDLE h, const wchar_t *path, BY_HANDLE_FILE_INFORMATION *info);

// Whether Ctrl+C or Ctrl+Break came while signals were held.
bool interrupted();
