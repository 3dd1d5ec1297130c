// What the two POSIX files share: the counter's directory and status, as
// found for the run.
#pragma once

#include <climits>
#include <sys/stat.h>

extern int dir_fd;                      // the counter's directory, open for syncing
extern struct statx dir_st, counter_st; // as last looked at
extern char counter[NAME_MAX + 1];      // the counter's name in its directory
extern bool on_share; // NFS or SMB, where the counter is not held across the rename
extern bool on_smb;   // where locks are the server's own, not POSIX locks

int stat_fd(int fd, struct statx *st);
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

// How often the SMB client of this machine has connected to a server anew,
// for all its mounts: -1 where that cannot be read.
long smb_reconnects();

// Whether a file beside the counter belongs to a user whom a run trusts
// with the counter.
bool trusted(const struct statx &st);

// Refuses a counter that could never be replaced as it stands.
int check_counter(const struct statx &st);

// Gives fd, a new file in the counter's directory, the counter's owner and
// group (mode, the bits it is to get, tells whether the group matters):
// 0, or -1 with errno set.
int carry_owner(int fd, mode_t mode);

// Gives fd mode: 0, or -1 with errno set. Bits that are not needed may
// stay as the file system shows them, as on FAT.
int carry_mode(int fd, mode_t mode, bool needed);

// The bits of a lock file: read and write for each class of user that may
// write the counter, nothing for the others.
mode_t lock_mode();

// Gives fd, a new lock file, the counter's access control list cut down to
// its write entries, where the file system has them: 0, or -1.
int carry_lock_access(int fd, int counter_fd);

// Gives fd, a new temporary file, exactly the counter's extended attributes
// and chattr flags: a status, as for create_file.
int carry_attributes(int to, int from);
