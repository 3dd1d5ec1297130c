// End-to-end: how a run finds the counter and works in its directory.
// Links planted by others, the lock file, what can never be replaced, what
// the replacement keeps, and working directories that cannot be named.
#include "harness.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/xattr.h>

namespace {

const uid_t nobody = 65534;

// A file as a run must leave it when it is refused: bytes, mode, owner.
struct file_state {
    std::optional<std::string> bytes;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    bool operator==(const file_state &) const = default;
};

file_state state_of(const std::string &path)
{
    struct stat st = {};
    file_state s;
    if (lstat(path.c_str(), &st) == 0)
        s = {read_file(path), st.st_mode, st.st_uid, st.st_gid};
    return s;
}

void make_file(const std::string &path, const std::string &bytes, mode_t mode, uid_t owner = 0)
{
    write_file(path, bytes);
    chmod(path.c_str(), mode);
    chown(path.c_str(), owner, owner);
}

void make_dir(const std::string &path, mode_t mode, uid_t owner = 0, gid_t group = 0)
{
    mkdir(path.c_str(), 0700);
    chown(path.c_str(), owner, group);
    chmod(path.c_str(), mode);
}

void make_link(const std::string &target, const std::string &path, uid_t owner)
{
    symlink(target.c_str(), path.c_str());
    lchown(path.c_str(), owner, owner);
}

void set_inode_flag(const std::string &path, int flag, bool on)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    int flags = 0;
    ioctl(fd, FS_IOC_GETFLAGS, &flags);
    flags = on ? flags | flag : flags & ~flag;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
    close(fd);
}

// A station directory in s, laid out by setup, and a run in it as root or
// as nobody. guarded are files elsewhere that the run must leave as they
// were, with nothing new beside them.
struct station_case {
    std::string name;
    std::function<void(const scratch &s)> setup;
    bool as_nobody;
    int status;
    std::string reason; // the message after "macinc: MAC.DAT: ", or "" for none
    std::string counter_after;
    std::vector<std::string> guarded;
};

void run_station_cases(const std::vector<station_case> &cases)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        make_dir(s.at("secret"), 0700);
        make_file(s.at("secret/fstab"), "UUID=1234 / ext4 defaults 0 1\n", 0600);
        c.setup(s);
        std::vector<file_state> before;
        std::vector<std::vector<std::string>> beside;
        for (const auto &g : c.guarded) {
            before.push_back(state_of(s.at(g)));
            beside.push_back(entries(s.at(g.substr(0, g.rfind('/')))));
        }
        result r =
            run(s.at("station"), {}, c.as_nobody ? drop_privileges : std::function<void()>{});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.reason.empty() ? "" : "macinc: MAC.DAT: " + c.reason + "\n");
        EXPECT_EQ(read_file(s.at("station/MAC.DAT")), c.counter_after);
        for (size_t i = 0; i < c.guarded.size(); ++i) {
            EXPECT_EQ(state_of(s.at(c.guarded[i])), before[i]) << c.guarded[i];
            EXPECT_EQ(entries(s.at(c.guarded[i].substr(0, c.guarded[i].rfind('/')))), beside[i])
                << "beside " << c.guarded[i];
        }
        for (const char *path : {"station", "station/MAC.DAT"}) // lets the scratch go
            set_inode_flag(s.at(path), FS_APPEND_FL | FS_IMMUTABLE_FL, false);
    }
}

const std::string seed = "0000000000FF";
const std::string next = "000000000100";

// A link is followed only where its owner is the running user, root, or
// the owner of the file it leads to; anyone else may have planted it.
TEST(Links, FollowsOnlyLinksOfTrustedOwners)
{
    NEEDS_ROOT("to make links of other users");
    SKIP_UNDER_WINE("links and their owners are the POSIX side's");
    const std::string refused = "link owned by another user, not followed";
    std::vector<station_case> cases = {
        {"nobody's link in a sticky directory, to root's file",
         [](const scratch &s) {
             make_dir(s.at("station"), 01777);
             make_link(s.at("secret/fstab"), s.at("station/MAC.DAT"), nobody);
         },
         false,
         66,
         refused,
         "UUID=1234 / ext4 defaults 0 1\n",
         {"secret/fstab", "station/MAC.DAT"}},
        {"nobody's link in a group-writable directory of nobody's group",
         [](const scratch &s) {
             make_dir(s.at("station"), 02775, 0, nobody);
             make_link(s.at("secret/fstab"), s.at("station/MAC.DAT"), nobody);
         },
         false,
         66,
         refused,
         "UUID=1234 / ext4 defaults 0 1\n",
         {"secret/fstab", "station/MAC.DAT"}},
        {"root's link to nobody's directory link to root's file",
         [](const scratch &s) {
             make_dir(s.at("station"), 01777);
             make_link(s.at("secret"), s.at("station/store"), nobody);
             make_link("store/fstab", s.at("station/MAC.DAT"), 0);
         },
         false,
         66,
         refused,
         "UUID=1234 / ext4 defaults 0 1\n",
         {"secret/fstab", "station/store"}},
        {"nobody's link to root's link to root's file",
         [](const scratch &s) {
             make_dir(s.at("station"), 01777);
             make_link(s.at("secret/fstab"), s.at("station/hop"), 0);
             make_link("hop", s.at("station/MAC.DAT"), nobody);
         },
         false,
         66,
         refused,
         "UUID=1234 / ext4 defaults 0 1\n",
         {"secret/fstab", "station/MAC.DAT"}},
        {"root's link to nobody's link to root's link to root's file",
         [](const scratch &s) {
             make_dir(s.at("station"), 01777);
             make_link(s.at("secret/fstab"), s.at("station/hop-2"), 0);
             make_link("hop-2", s.at("station/hop-1"), nobody);
             make_link("hop-1", s.at("station/MAC.DAT"), 0);
         },
         false,
         66,
         refused,
         "UUID=1234 / ext4 defaults 0 1\n",
         {"secret/fstab", "station/hop-1"}},
        {"root's link to root's counter",
         [](const scratch &s) {
             make_dir(s.at("station"), 01777);
             make_dir(s.at("store"), 0755);
             make_file(s.at("store/counter"), seed, 0644);
             make_link(s.at("store/counter"), s.at("station/MAC.DAT"), 0);
         },
         false,
         0,
         "",
         next,
         {}},
        {"nobody's link to nobody's counter, run by root",
         [](const scratch &s) {
             make_dir(s.at("station"), 01777);
             make_file(s.at("station/counter"), seed, 0644, nobody);
             make_link("counter", s.at("station/MAC.DAT"), nobody);
         },
         false,
         0,
         "",
         next,
         {}},
        {"nobody's MAC.DAT.lock link to root's file",
         [](const scratch &s) {
             make_dir(s.at("station"), 01777);
             make_file(s.at("station/MAC.DAT"), seed, 0644);
             make_link(s.at("secret/fstab"), s.at("station/MAC.DAT.lock"), nobody);
         },
         false,
         73,
         "MAC.DAT.lock is a link, not followed; remove it while no run is going on",
         seed,
         {"secret/fstab"}},
        {"nobody's MAC.DAT.lock link to a missing file in root's directory",
         [](const scratch &s) {
             make_dir(s.at("station"), 01777);
             make_file(s.at("station/MAC.DAT"), seed, 0644);
             make_link(s.at("secret/made"), s.at("station/MAC.DAT.lock"), nobody);
         },
         false,
         73,
         "MAC.DAT.lock is a link, not followed; remove it while no run is going on",
         seed,
         {"secret/made"}},
    };
    run_station_cases(cases);
}

// A run changes nothing beside the counter but its own files: a lock file
// that is not one it would make (another link to it, content, not a
// regular file) is refused, never chmodded or truncated; through a link,
// the same holds beside the link's target, where the files of other users
// in a sticky folder stay as they are.
TEST(SharedFolder, FilesBesideTheCounterThatARunDoesNotTrust)
{
    NEEDS_ROOT("to make files of other users");
    SKIP_UNDER_WINE("owners and links of the POSIX side");
    const std::string remove = "; remove it while no run is going on";
    std::vector<station_case> cases = {
        {"a member's link into a sticky folder, beside another program's build.lock",
         [](const scratch &s) {
             make_dir(s.at("station"), 01777);
             make_dir(s.at("T"), 01777);
             make_file(s.at("T/build"), seed, 0644, nobody);
             make_file(s.at("T/build.a1B2c3"), "", 0600, 4243);
             make_file(s.at("T/build.lock"), "4711\n", 0644);
             make_link(s.at("T/build"), s.at("station/MAC.DAT"), nobody);
         },
         false,
         73,
         "build.lock holds something other than an address, so it is no lock file of macinc" +
             remove,
         seed,
         {"T/build.a1B2c3", "T/build.lock"}},
        {"MAC.DAT.lock a hard link to root's file elsewhere",
         [](const scratch &s) {
             make_dir(s.at("station"), 01777);
             make_file(s.at("station/MAC.DAT"), seed, 0644);
             make_dir(s.at("other"), 0755);
             make_file(s.at("other/shared"), "", 0666);
             link(s.at("other/shared").c_str(), s.at("station/MAC.DAT.lock").c_str());
         },
         false,
         73,
         "MAC.DAT.lock has more than one link, so it is not trusted" + remove,
         seed,
         {"other/shared"}},
        {"MAC.DAT.lock a FIFO",
         [](const scratch &s) {
             make_dir(s.at("station"), 01777);
             make_file(s.at("station/MAC.DAT"), seed, 0644);
             mkfifo(s.at("station/MAC.DAT.lock").c_str(), 0666);
         },
         false,
         73,
         "MAC.DAT.lock is not a regular file" + remove,
         seed,
         {}},
    };
    run_station_cases(cases);
}

// A chain of links is followed as far as the system follows one, 40
// links; a longer one, or one that comes back to itself, is refused.
TEST(Links, ChainsNoLongerThanTheSystemFollows)
{
    SKIP_UNDER_WINE("links of the POSIX side");
    const struct {
        int links; // 0: MAC.DAT links to itself
        int status;
        std::string err, counter_after;
    } cases[] = {
        {40, 0, "", next},
        {41, 66, "macinc: MAC.DAT: Too many levels of symbolic links\n", seed},
        {0, 66, "macinc: MAC.DAT: Too many levels of symbolic links\n", seed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.links);
        scratch s;
        write_file(s.at("counter"), seed);
        std::string to = c.links ? "counter" : "MAC.DAT";
        for (int i = 1; i < c.links; ++i) {
            std::string hop = "hop-" + std::to_string(i);
            symlink(to.c_str(), s.at(hop).c_str());
            to = hop;
        }
        symlink(to.c_str(), s.at("MAC.DAT").c_str());
        result r = run(s.dir);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(s.at("counter")), c.counter_after);
    }
}

// What can never be replaced is refused before any file is made, so that
// no address is burnt and nothing is left behind; a lock file is made
// only for a counter that can be advanced. In a sticky directory that is
// a counter of the runner's, or any counter in the runner's directory.
TEST(Refusals, TurnAwayWhatCanNeverBeReplaced)
{
    NEEDS_ROOT("to make files of other users and set inode flags");
    SKIP_UNDER_WINE("permissions, flags and hard links of the POSIX side");
    std::vector<station_case> cases = {
        {"two hard links",
         [](const scratch &s) {
             make_dir(s.at("station"), 0755);
             make_dir(s.at("other"), 0755);
             make_file(s.at("station/MAC.DAT"), seed, 0644);
             link(s.at("station/MAC.DAT").c_str(), s.at("other/MAC.DAT").c_str());
         },
         false,
         73,
         "has 2 hard links; use one file, or a symbolic link, for a shared counter",
         seed,
         {"station/MAC.DAT", "other/MAC.DAT"}},
        {"a directory nobody may write but not read",
         [](const scratch &s) {
             make_dir(s.at("station"), 0300, nobody, nobody);
             make_file(s.at("station/MAC.DAT"), seed, 0644, nobody);
         },
         true,
         73,
         "cannot open its directory to sync it: Permission denied",
         seed,
         {"station/MAC.DAT"}},
        {"an append-only counter",
         [](const scratch &s) {
             make_dir(s.at("station"), 0755);
             make_file(s.at("station/MAC.DAT"), seed, 0644);
             set_inode_flag(s.at("station/MAC.DAT"), FS_APPEND_FL, true);
         },
         false,
         73,
         "is append-only, so it cannot be replaced",
         seed,
         {"station/MAC.DAT"}},
        {"an immutable counter",
         [](const scratch &s) {
             make_dir(s.at("station"), 0755);
             make_file(s.at("station/MAC.DAT"), seed, 0644);
             set_inode_flag(s.at("station/MAC.DAT"), FS_IMMUTABLE_FL, true);
         },
         false,
         73,
         "is immutable, so it cannot be replaced",
         seed,
         {"station/MAC.DAT"}},
        {"an append-only directory",
         [](const scratch &s) {
             make_dir(s.at("station"), 0755);
             make_file(s.at("station/MAC.DAT"), seed, 0644);
             set_inode_flag(s.at("station"), FS_APPEND_FL, true);
         },
         false,
         73,
         "its directory is append-only, so it cannot be replaced",
         seed,
         {"station/MAC.DAT"}},
        {"another user's 0666 counter in a sticky directory",
         [](const scratch &s) {
             make_dir(s.at("station"), 01777);
             make_file(s.at("station/MAC.DAT"), seed, 0666, 1234);
         },
         true,
         73,
         "belongs to another user in a sticky directory, so it cannot be replaced",
         seed,
         {"station/MAC.DAT"}},
        {"the directory owner's counter in a sticky directory, run by another user",
         [](const scratch &s) {
             make_dir(s.at("station"), 01777, 1234, 1234);
             make_file(s.at("station/MAC.DAT"), seed, 0666, 1234);
         },
         true,
         73,
         "belongs to another user in a sticky directory, so it cannot be replaced",
         seed,
         {"station/MAC.DAT"}},
        {"another user's counter in a sticky directory, run by the directory's owner",
         [](const scratch &s) {
             make_dir(s.at("station"), 01777, nobody, nobody);
             make_file(s.at("station/MAC.DAT"), seed, 0666, 1234);
         },
         true,
         0,
         "",
         next,
         {}},
        {"a lock file nobody may not open for writing",
         [](const scratch &s) {
             make_dir(s.at("station"), 0755, nobody, nobody);
             make_file(s.at("station/MAC.DAT"), seed, 0644, nobody);
             make_file(s.at("station/MAC.DAT.lock"), "", 0644);
         },
         true,
         73,
         "MAC.DAT.lock may not be opened by this user; a run of root or of its owner gives it to "
         "the counter's writers, or remove it while no run is going on",
         seed,
         {"station/MAC.DAT.lock"}},
    };
    run_station_cases(cases);
}

// Run twice, the unsyncable directory burns no address: both runs are
// refused with the counter untouched.
TEST(Refusals, BurnNoAddressWhenRunAgain)
{
    NEEDS_ROOT("to make files of other users");
    SKIP_UNDER_WINE("permissions of the POSIX side");
    scratch s;
    std::string dir = s.at("station");
    make_dir(dir, 0300, nobody, nobody);
    make_file(dir + "/MAC.DAT", seed, 0644, nobody);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(run(dir, {}, drop_privileges).status, 73);
    EXPECT_EQ(read_file(dir + "/MAC.DAT"), seed);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"MAC.DAT"});
}

std::string acl_of(const std::string &path)
{
    std::string command = "getfacl -cp '" + path + "' 2>&1";
    FILE *p = popen(command.c_str(), "r");
    std::string text = rest_of(p);
    pclose(p);
    return text;
}

int inode_flags(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY), flags = -1;
    ioctl(fd, FS_IOC_GETFLAGS, &flags);
    close(fd);
    return flags;
}

// The replacement keeps the access control list, every other extended
// attribute and the chattr flags, so that nobody gains or loses access
// through a run and backups treat it as before.
TEST(Keeps, AccessControlListsAttributesAndFlags)
{
    SKIP_UNDER_WINE("ACLs and extended attributes of the POSIX side");
    scratch s;
    std::string file = s.at("MAC.DAT");
    make_file(file, seed, 0640, geteuid());
    ASSERT_EQ(system(("setfacl -m g:nogroup:rw,u:nobody:r '" + file + "'").c_str()), 0);
    ASSERT_EQ(setxattr(file.c_str(), "user.station", "bench 4", 7, 0), 0);
    set_inode_flag(file, FS_NODUMP_FL, true);
    int flags = inode_flags(file);
    ASSERT_TRUE(flags & FS_NODUMP_FL);
    std::string acl = acl_of(file);
    ASSERT_NE(acl.find("user:nobody:r--"), std::string::npos) << acl;
    expect_silent(run(s.dir), 0, s.dir, next);
    EXPECT_EQ(acl_of(file), acl);
    char value[16] = {};
    EXPECT_EQ(getxattr(file.c_str(), "user.station", value, sizeof value), 7);
    EXPECT_STREQ(value, "bench 4");
    EXPECT_EQ(inode_flags(file), flags);
}

// The system's own attributes, such as trusted.*, which only root may
// set, are left to what the system gives a new file.
TEST(Keeps, NotTheSystemsOwnAttributes)
{
    NEEDS_ROOT("to set a trusted attribute");
    SKIP_UNDER_WINE("extended attributes of the POSIX side");
    scratch s;
    std::string file = s.at("MAC.DAT");
    make_file(file, seed, 0644, geteuid());
    ASSERT_EQ(setxattr(file.c_str(), "trusted.station", "4", 1, 0), 0);
    expect_silent(run(s.dir), 0, s.dir, next);
    char value[4];
    EXPECT_LT(getxattr(file.c_str(), "trusted.station", value, sizeof value), 0);
}

// A lock file made by a run takes the counter's permission bits and group,
// so that every user who may advance a shared counter may also lock it.
TEST(Keeps, TheCountersGroupAndBitsOnANewLockFile)
{
    NEEDS_ROOT("to run as another user of the counter's group");
    SKIP_UNDER_WINE("permission bits of the POSIX side");
    scratch s;
    std::string dir = s.at("station");
    make_dir(dir, 0775, 0, nobody);
    make_file(dir + "/MAC.DAT", seed, 0660, 0);
    chown((dir + "/MAC.DAT").c_str(), 0, nobody);
    EXPECT_EQ(run(dir, {}, [] { umask(022); }).status, 0);
    struct stat st;
    ASSERT_EQ(stat((dir + "/MAC.DAT.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, nobody);
    result r = run(dir, {}, [] {
        setgroups(0, nullptr);
        setgid(nobody);
        setuid(1234); // a member of the group, not the owner
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir + "/MAC.DAT"), "000000000101");
}

// A run waiting for the lock while its directory is renamed advances the
// counter it found, now under the new name, and never the counter that
// takes the old name meanwhile.
TEST(Directory, RenamedWhileARunWaits)
{
    SKIP_UNDER_WINE("renaming a directory that a run holds open");
    scratch s;
    std::string old_dir = s.at("line-1"), new_dir = s.at("line-1-old");
    mkdir(old_dir.c_str(), 0755);
    write_file(old_dir + "/MAC.DAT", seed);
    pid_t holder = hold_lock(old_dir);
    child waiting = start(old_dir);
    usleep(200000);
    ASSERT_EQ(rename(old_dir.c_str(), new_dir.c_str()), 0);
    mkdir(old_dir.c_str(), 0755);
    write_file(old_dir + "/MAC.DAT", "00163E000000");
    kill_holder(holder);
    result r = finish(waiting);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(new_dir + "/MAC.DAT"), next);
    EXPECT_EQ(read_file(old_dir + "/MAC.DAT"), "00163E000000");
}

// Removes a tree too deep to be named by one path, from the top down.
void remove_deep(int parent, const char *name)
{
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd >= 0) {
        DIR *d = fdopendir(fd);
        std::vector<std::string> names;
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        for (const auto &n : names)
            if (unlinkat(fd, n.c_str(), 0) != 0)
                remove_deep(fd, n.c_str());
        closedir(d);
    }
    unlinkat(parent, name, AT_REMOVEDIR);
}

// A working directory that cannot be named from the root, because an
// ancestor is closed to the user or the path is longer than PATH_MAX,
// still holds a counter that a run can advance by its name.
TEST(Directory, WorkingDirectoryWithoutAUsablePath)
{
    SKIP_UNDER_WINE("directories of the POSIX side");
    scratch s;
    std::string closed = s.at("closed"), station = closed + "/station";
    mkdir(closed.c_str(), 0700);
    make_dir(station, 0755, nobody, nobody);
    make_file(station + "/MAC.DAT", seed, 0644, nobody);
    if (geteuid() == 0) {
        result r = run(station, {}, drop_privileges); // enters, then loses the way back
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(station + "/MAC.DAT"), next);
    }

    int top = open(s.dir.c_str(), O_RDONLY | O_DIRECTORY);
    int fd = dup(top);
    const std::string part(200, 'd');
    for (int depth = 0; depth < 30; ++depth) { // about 6,000 bytes of path
        mkdirat(fd, part.c_str(), 0755);
        int below = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = below;
    }
    int counter = openat(fd, "MAC.DAT", O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(write(counter, seed.data(), seed.size()), (ssize_t)seed.size());
    close(counter);
    result r = run(s.dir, {}, [fd] { fchdir(fd); });
    EXPECT_EQ(r.status, 0) << r.err;
    char bytes[13] = {};
    counter = openat(fd, "MAC.DAT", O_RDONLY);
    EXPECT_EQ(read(counter, bytes, 12), 12);
    EXPECT_STREQ(bytes, next.c_str());
    close(counter);
    close(fd);
    remove_deep(top, part.c_str());
    close(top);
}

// A working directory mounted over after the run entered it is still
// the directory the run works in: the run advances the counter it holds,
// not a file of that name on top.
TEST(Directory, WorkingDirectoryMountedOver)
{
    NEEDS_ROOT("to mount a file system");
    SKIP_UNDER_WINE("mounts of the POSIX side");
    scratch s;
    std::string dir = s.at("station");
    mkdir(dir.c_str(), 0755);
    write_file(dir + "/MAC.DAT", seed);
    result r = run(dir, {}, [dir] {
        if (mount("none", dir.c_str(), "tmpfs", 0, nullptr) != 0)
            _exit(124);
        write_file(dir + "/MAC.DAT", "00163E000000");
    });
    if (r.status == 124)
        GTEST_SKIP() << "cannot mount here";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir + "/MAC.DAT"), "00163E000000");
    umount2(dir.c_str(), MNT_DETACH);
    EXPECT_EQ(read_file(dir + "/MAC.DAT"), next);
}

int leased_fd;
long lease_let_go_after_ms;

// A file lease, as kernel oplocks and NFS delegations hold files, is
// waited for until its holder gives it up, not taken for a missing file:
// at once, or after a fifth of a second, as a busy holder may take.
TEST(Counter, LeaseHeldByAnotherProcessIsWaitedFor)
{
    SKIP_UNDER_WINE("leases of the POSIX side");
    for (long let_go_after_ms : {0L, 200L}) {
        SCOPED_TRACE(let_go_after_ms);
        lease_let_go_after_ms = let_go_after_ms;
        scratch s;
        write_file(s.at("MAC.DAT"), seed);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t holder = fork();
        if (holder == 0) {
            signal(SIGIO, [](int) {
                struct timespec wait = {0, lease_let_go_after_ms * 1000000};
                nanosleep(&wait, nullptr);
                fcntl(leased_fd, F_SETLEASE, F_UNLCK);
            });
            leased_fd = open(s.at("MAC.DAT").c_str(), O_RDONLY);
            if (fcntl(leased_fd, F_SETLEASE, F_WRLCK) != 0)
                _exit(1);
            write(ready[1], "x", 1);
            for (;;)
                pause();
        }
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        result r = run(s.dir);
        kill_holder(holder);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(s.at("MAC.DAT")), next);
    }
}

// The lock file deleted, or replaced by a new file, again and again while
// runs go on never lets two runs in at once: each run that replaces the
// counter holds the lock of the very file it replaces, and a run that finds
// its lock file gone before the rename starts again. So every run succeeds
// and the count stays exact: an address handed out twice, or a counter
// put back, would leave it short.
TEST(LockFile, RemovedOrReplacedWhileRunsGoOn)
{
    const int workers = 8, runs_each = 100;
    for (bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced" : "deleted");
        scratch s;
        write_file(s.at("MAC.DAT"), "000000000000");
        pid_t remover = fork();
        if (remover == 0) {
            for (;;) {
                if (replaced) {
                    write_file(s.at("fresh.lock"), "");
                    rename(s.at("fresh.lock").c_str(), s.at("MAC.DAT.lock").c_str());
                } else {
                    unlink(s.at("MAC.DAT.lock").c_str());
                }
                usleep(100);
            }
        }
        int failed = failed_loops(s.dir, workers, runs_each);
        kill_holder(remover);
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(read_file(s.at("MAC.DAT")), counted(workers * runs_each));
    }
}

} // namespace
