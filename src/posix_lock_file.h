// POSIX side: what the steps on the counter ask of the lock file.
#pragma once

// Brings the lock file to the writers of the counter, open as counter_fd,
// where this run may.
void match_lock_file(int counter_fd);

// Whether the lock file is still under its name; and whether its lock is
// still held as far as can be told, which on NFS takes it once more
// without waiting, and on SMB looks at the client's reconnects.
bool lock_file_named();
bool lock_still_held();
