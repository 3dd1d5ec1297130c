// POSIX side: byte-range locks, their waits, and the SMB client's
// reconnects, which tell a run that the file server may have dropped its
// lock.
#pragma once

#include <sys/types.h>

// The lock file is locked at its first byte, as Windows stations lock it.
// The counter is locked far past its content, so that a reader that locks
// what it reads is never in the way.
inline constexpr off_t lock_file_byte = 0, counter_byte = 0x7FFFFFFF;

// Takes a write lock on the byte at at of fd, what in messages. Another
// run's write lock is waited for. A read lock, which only another program
// takes, is waited for five seconds at most, or with gave_way not null,
// not at all: the run then goes on without this lock, and *gave_way says
// so. Returns a status, or start_again where the lock was refused while an
// SMB client reconnected.
int take_lock(int fd, off_t at, const char *what, bool *gave_way = nullptr);
// Takes it once more without waiting: whether that was granted.
bool lock_granted_again(int fd, off_t at);
// 0, or -1 with errno set.
int unlock_byte(int fd, off_t at);

// Notes the SMB client's count of reconnects before a lock is asked for;
// refuses where the count cannot be read.
int note_reconnects();
// Whether the SMB client reconnected since; leaves errno as it was, for
// the failure that it may come to explain.
bool reconnected();

// Write-locks the counter open as fd, on a local disk, until it has been
// replaced; counter_is_locked tells whether it was.
int lock_counter_file(int fd);
bool counter_is_locked();
