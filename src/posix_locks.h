// POSIX side: what the replacing steps ask of the locks.
#pragma once

// Write-locks the counter open as fd, on a local disk, until it has been
// replaced. A read lock of another program on it is no reason to wait:
// the run then goes by the lock file alone, as on a share.
// counter_is_locked tells which.
int lock_counter_file(int fd);
bool counter_is_locked();

// Brings the lock file to the writers of the counter, open as counter_fd,
// where this run may.
void match_lock_file(int counter_fd);

// Whether the lock file is still under its name; and whether its lock is
// still held as far as can be told, which on NFS takes it once more
// without waiting, and on SMB looks at the client's reconnects.
bool lock_file_named();
bool lock_still_held();

// Whether the SMB client reconnected since the lock was asked for; leaves
// errno as it was, for the failure that it may come to explain.
bool reconnected();
