// POSIX side: the file system under the counter, and a share's mount.
#include "posix_mount.h"
#include "messages.h"
#include "posix_base.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/statfs.h>

static const long nfs_magic = 0x6969, smb_magic = 0x517B, cifs_magic = 0xFF534D42,
                  smb2_magic = 0xFE534D42;

// Whether the mount options in line hold option as a whole word.
static bool has_option(const char *line, const char *option)
{
    size_t len = strlen(option);
    for (const char *at = strstr(line, option); at; at = strstr(at + 1, option)) {
        char before = at == line ? ' ' : at[-1], after = at[len];
        if ((before == ',' || before == ' ') &&
            (after == ',' || after == ' ' || after == '\n' || after == '\0'))
            return true;
    }
    return false;
}

// Mount options under which a share keeps every lock on this machine,
// where stations on other machines never see it: nobrl on SMB; nolock,
// local_lock=all or local_lock=posix on NFS.
static const char *const local_lock_options[] = {"nobrl", "nolock", "local_lock=all",
                                                 "local_lock=posix"};

// The directory's line of /proc/self/mountinfo, which holds its mount
// options: the one of its mount's ID (the first field) and device (the
// third), so that no other mount of the same device, and no name in a
// line, is taken for it. Whether it was found.
static bool read_mount_line(char *line, int size)
{
    char id[32], device[32];
    (void)snprintf(id, sizeof id, "%llu ", (unsigned long long)found.dir_st.stx_mnt_id);
    (void)snprintf(device, sizeof device, "%u:%u ", found.dir_st.stx_dev_major,
                   found.dir_st.stx_dev_minor);
    bool by_id = found.dir_st.stx_mask & STATX_MNT_ID;
    return find_line("/proc/self/mountinfo", line, size, [&](const char *read) {
        if (by_id && strncmp(read, id, strlen(id)) != 0)
            return false;
        const char *at = strchr(read, ' ');
        at = at ? strchr(at + 1, ' ') : nullptr;
        return at && strncmp(at + 1, device, strlen(device)) == 0;
    });
}

// Whether the SMB server behind the mount in line grants leases: the
// capabilities of the client's session with it, in the SMB client's
// /proc/fs/cifs/DebugData, hold leasing (0x2). A server that grants none
// hands out oplocks instead, under which this client was seen to let two
// stations hold one lock at once. Taken as granted where it cannot be
// told (another layout of that file, a share it does not name).
static bool server_grants_leases(const char *line)
{
    // The share as the mount's source names it (//server/share/...),
    // written as the file writes it (\\server\share), with its first two
    // parts only.
    static const char *const types[] = {" - cifs ", " - smb3 "};
    const char *source = nullptr;
    for (const char *type : types)
        if (!source && (source = strstr(line, type)))
            source += strlen(type);
    if (!source)
        return true;
    char share[256];
    int slashes = 0, n = 0;
    for (; source[n] && source[n] != ' ' && n < (int)sizeof share - 2; ++n) {
        if (source[n] == '/' && ++slashes == 4)
            break;
        share[n] = source[n] == '/' ? '\\' : source[n];
    }
    share[n++] = ' ';
    share[n] = '\0';
    char entry[4096];
    unsigned long capabilities = 0x2;
    bool seen = find_line("/proc/fs/cifs/DebugData", entry, sizeof entry, [&](const char *read) {
        if (const char *at = strstr(read, "Capability: 0x"))
            capabilities = strtoul(at + 14, nullptr, 16);
        return strstr(read, share) != nullptr;
    });
    return !seen || (capabilities & 0x2);
}

// A share mounted so that its counter cannot be kept exact is refused,
// naming the option.
static int check_mount_options()
{
    char line[4096];
    if (!read_mount_line(line, sizeof line))
        return fail(exit_os_error, "its share's mount options cannot be read from "
                                   "/proc/self/mountinfo, so a mount that keeps its locks on "
                                   "this machine could not be told; not locked");
    const char *local = nullptr;
    for (const char *option : local_lock_options)
        if (!local && has_option(line, option))
            local = option;
    if (local) {
        char reason[200];
        (void)snprintf(reason, sizeof reason,
                       "its %s share is mounted with %s, so no lock reaches other stations; "
                       "mount it without %s",
                       found.on_smb ? "SMB" : "NFS", local, local);
        return fail(exit_cannot_replace, reason);
    }
    // The checks need the server's file numbers: with numbers made up by
    // the client, a listing would agree with whatever file a run holds.
    if (found.on_smb && !has_option(line, "serverino"))
        return fail(exit_cannot_replace, "its SMB share is mounted without serverino, so a file "
                                         "replaced on the server cannot be told from the one a "
                                         "run holds; mount it with serverino");
    if (found.on_smb && !has_option(line, "nolease") && !server_grants_leases(line))
        return fail(exit_cannot_replace,
                    "its SMB server grants no leases (samba: smb2 leases = no), and under the "
                    "oplocks it grants instead a lock may not reach other stations; turn "
                    "leases on at the server, or mount the share with nolease");
    return exit_ok;
}

// Where the directory lies: on a share the counter is handled as the
// share needs it. Not knowing is no reason to take it for a local disk,
// where a share would lose the counter: a client that reconnects is waited
// for, and then the run is refused.
static bool is_smb(const struct statfs &fs)
{
    long type = (long)(unsigned)fs.f_type;
    return type == smb_magic || type == cifs_magic || type == smb2_magic;
}

static bool is_share(const struct statfs &fs)
{
    return is_smb(fs) || (long)(unsigned)fs.f_type == nfs_magic;
}

bool is_share(int fd)
{
    struct statfs fs;
    return fstatfs(fd, &fs) == 0 && is_share(fs);
}

int check_file_system()
{
    struct statfs fs;
    if (when_free([&] { return fstatfs(found.dir_fd, &fs); }) != 0)
        return fail(exit_os_error, "cannot tell what file system holds it", errno);
    found.on_smb = is_smb(fs);
    found.on_share = is_share(fs);
    return found.on_share ? check_mount_options() : exit_ok;
}
