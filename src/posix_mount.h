// POSIX side: what file system holds the counter, and how a share is
// mounted.
#pragma once

// Whether the file system of fd is a share: NFS or SMB.
bool is_share(int fd);

// Sets found.on_share and found.on_smb for the counter's directory, and
// refuses a share mounted so that its counter cannot be kept exact.
int check_file_system();
