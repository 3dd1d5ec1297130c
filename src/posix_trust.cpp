// POSIX side: whom a run trusts, and which counters it can replace.
#include "posix_trust.h"
#include "messages.h"
#include "posix_base.h"

#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>

// Append-only and immutable files and directories refuse a rename even
// to root.
static const char *fixed_by(const struct statx &st)
{
    if (st.stx_attributes & STATX_ATTR_IMMUTABLE)
        return "immutable";
    if (st.stx_attributes & STATX_ATTR_APPEND)
        return "append-only";
    return nullptr;
}

// What makes a counter one that can never be replaced, in itself or in
// its directory, checked on the name before anything is made and again on
// the file opened under the lock, in case the name was given to another
// file in between.
int check_counter(const struct statx &st)
{
    char reason[128];
    if (!S_ISREG(st.stx_mode))
        return fail(exit_no_counter, says::not_regular);
    if (st.stx_nlink > 1) {
        (void)snprintf(reason, sizeof reason,
                       "has %u hard links; use one file, or a symbolic link, for a shared counter",
                       st.stx_nlink);
        return fail(exit_cannot_replace, reason);
    }
    if (const char *fixed = fixed_by(st)) {
        (void)snprintf(reason, sizeof reason, "is %s, so it cannot be replaced", fixed);
        return fail(exit_cannot_replace, reason);
    }
    uid_t me = found.euid;
    if ((found.dir_st.stx_mode & S_ISVTX) && me != 0 && st.stx_uid != me &&
        found.dir_st.stx_uid != me)
        return fail(exit_cannot_replace,
                    "belongs to another user in a sticky directory, so it cannot be replaced");
    if (const char *fixed = fixed_by(found.dir_st)) {
        (void)snprintf(reason, sizeof reason, "its directory is %s, so it cannot be replaced",
                       fixed);
        return fail(exit_cannot_replace, reason);
    }
    return exit_ok;
}

// Whether uid is, as the system's user database says now, a member of
// gid: its primary group, or a listed member. Looked up only where a file
// of another user is met, since the look-up reads the databases.
static bool member_of(uid_t uid, gid_t gid)
{
    static uid_t asked = (uid_t)-1;
    static bool member;
    if (uid == asked)
        return member;
    asked = uid;
    member = false;
    const struct passwd *user = getpwuid(uid);
    const struct group *group = user && user->pw_gid != gid ? getgrgid(gid) : nullptr;
    if (user && user->pw_gid == gid)
        member = true;
    for (char *const *name = group ? group->gr_mem : nullptr; name && *name && !member; ++name)
        member = strcmp(*name, user->pw_name) == 0;
    return member;
}

// Whom a run trusts with a file beside the counter: the running user, root
// and the counter's owner, who may replace the counter anyway, and a user
// who is a member now of the counter's group where that group may write
// the counter. It goes by the file's owner, never by its group: anyone can
// give a file of theirs a group they are not in, in any set-group-ID
// directory of that group, and a user taken out of the group keeps the
// files they made.
bool trusted(const struct statx &st)
{
    if (st.stx_uid == found.euid || st.stx_uid == 0 || st.stx_uid == found.counter_st.stx_uid)
        return true;
    return (found.counter_st.stx_mode & S_IWGRP) && member_of(st.stx_uid, found.counter_st.stx_gid);
}

// Why a file beside the counter that a run goes by, the lock file or the
// end of the block, is not to be trusted, or nullptr. Another link to it
// could lead the run to change a file elsewhere, and a user whom the run
// does not trust with the counter could steer or stall the line with it.
const char *distrusted(const struct statx &st)
{
    if (st.stx_nlink > 1)
        return says::more_links;
    return trusted(st) ? nullptr : says::another_users;
}
