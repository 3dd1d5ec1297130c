// POSIX side: what a new file beside the counter gets of the counter.
#pragma once

#include <sys/stat.h>

// Gives fd, a new file in the counter's directory, the counter's owner and
// group (mode, the bits it is to get, tells whether the group matters):
// 0, or -1 with errno set.
int carry_owner(int fd, mode_t mode);

// Gives fd mode: 0, or -1 with errno set. Bits that are not needed may
// stay as the file system shows them, as on FAT.
int carry_mode(int fd, mode_t mode, bool needed);

// The bits of a lock file: read and write for each class of user that may
// write the counter, nothing for the others; the owner's alone where no
// class may.
mode_t lock_mode();

// Gives fd, a lock file, the counter's access control list cut down to its
// write entries, where the file system has them: 0, or -1.
int carry_lock_access(int fd, int counter_fd);

// Gives to, a new temporary file, exactly the extended attributes and
// chattr flags of from, the counter: a status, as for create_file.
int carry_attributes(int to, int from);
