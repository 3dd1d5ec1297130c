// POSIX side: the run's state, owned by posix_base.cpp, and the helpers
// that every POSIX step uses.
#pragma once

#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

// What find_counter found, for the rest of the run: the counter's
// directory, held open, and the counter's name and status in it. The
// later steps work by name in that directory, with the *at calls.
struct posix_found {
    int dir_fd;                      // the counter's directory, open for syncing
    struct statx dir_st, counter_st; // as last looked at
    char name[NAME_MAX + 1];         // the counter's name in its directory
    uid_t euid;                      // the user the run acts as
    bool on_share;                   // NFS or SMB, where the counter is not held across the rename
    bool on_smb;                     // where locks are the server's own, not POSIX locks
    bool dir_listed;                 // dir_fd has been read through once
};
extern posix_found found;

inline bool on_nfs()
{
    return found.on_share && !found.on_smb;
}

// The flag that has a look at a name asked of a share's server rather
// than of the client's cache, which may still hold what another station
// has changed since.
inline int fresh()
{
    return found.on_share ? AT_STATX_FORCE_SYNC : 0;
}

// What a run asks of a file's status: the basic fields and the creation
// time, which same_file compares where the file system gives it.
inline constexpr unsigned status_mask = STATX_BASIC_STATS | STATX_BTIME;
int stat_fd(int fd, struct statx *st);
bool same_file(const struct statx &a, const struct statx &b);

// Closes fd, or removes name, keeping errno for the failure that led there.
void close_keeping_errno(int fd);
void remove_keeping_errno(const char *name);

void pause_ms(long ms);

// Whether a call that failed with EAGAIN, as while a lease is broken or an
// SMB client reconnects, or with EHOSTDOWN, as on a soft SMB mount whose
// client gave up waiting for its reconnect, is to be tried again, after a
// pause that doubles from 1 ms up to 100 ms: for limit_ms at most after
// the first failure, whose time busy_again keeps in first_failed_ms (-1
// before).
bool busy_again(long &first_failed_ms, long limit_ms);

// Makes call, and makes it again while it fails with EAGAIN or EHOSTDOWN,
// for 30 s, or for limit_ms where that is given.
template <class Call> auto when_free(Call call, long limit_ms = 30000)
{
    long first_failed_ms = -1;
    auto result = call();
    while (result < 0 && busy_again(first_failed_ms, limit_ms))
        result = call();
    return result;
}

// Reads the file at path into line, one line after another, until
// is_it(line) says it is the one. A line longer than size is passed over
// whole, so that no piece of one is taken for a line. Whether one was
// found.
template <typename Found> bool find_line(const char *path, char *line, int size, Found is_it)
{
    FILE *file = fopen(path, "re");
    if (!file)
        return false;
    bool done = false, whole = true;
    while (!done && fgets(line, size, file)) {
        bool starts = whole;
        whole = strchr(line, '\n') || feof(file);
        done = starts && whole && is_it(line);
    }
    (void)fclose(file);
    return done;
}
