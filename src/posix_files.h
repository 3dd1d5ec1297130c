// POSIX side: what a new file beside the counter gets of the counter.
#pragma once

#include <sys/stat.h>

// Gives fd, a new file in the counter's directory, the counter's owner and
// group (mode, the bits it is to get, tells whether the group matters),
// and leaves fd's status, as the file system gives it then, in *now: 0,
// or -1 with errno set.
int carry_owner(int fd, mode_t mode, struct statx *now);

// Gives fd, whose status is now, mode: 0, or -1 with errno set. Bits that
// are not needed may stay as the file system shows them, as on FAT.
int carry_mode(int fd, mode_t mode, bool needed, const struct statx &now);

// The bits of a lock file: read and write for each class of user that may
// write the counter, nothing for the others; the owner's alone where no
// class may.
mode_t lock_mode();

// The counter's access control list is read once for the file open as
// counter_fd, for the lock file and the temporary file; a counter opened
// anew is read anew.
void forget_counter_attributes();

// Gives fd, a lock file, the access control list of the counter open as
// counter_fd, cut down to its write entries, where the file system has
// them: 0, or -1. Where it changed the list, fd's status is taken anew
// into *now, unless that is null.
int carry_lock_access(int fd, int counter_fd, struct statx *now);

// Gives to, a new temporary file whose status is *now, exactly the
// extended attributes and chattr flags of from, the counter: a status.
// *now is taken anew where they changed the file's bits.
int carry_attributes(int to, int from, struct statx *now);
