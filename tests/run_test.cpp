// End-to-end: the built binary run in scratch directories, checked by the
// exact bytes it leaves, its exit status and its silence.
#include "harness.h"

#include <sys/file.h>
#include <sys/resource.h>

namespace {

using namespace std::string_literals;

struct advance_case {
    std::string before, after;
};

TEST(Run, AdvancesTheStoredAddress)
{
    const advance_case cases[] = {
        {"123456789AFF\r\n", "123456789B00"},
        {"\r\n\r\n   FFFFFFFFFFFF\032 junk", "000000000000"},
        {"123456789AFF 000000000000\r\n", "123456789B00"},
        {"12-34-56-78-9A-FF\r\n", "12-34-56-7819A-FF"},
        {"123456789AFFXYZ", "123456789B00XYZ"},
        {"12345678aaff", "12345678aaf1"},
        {"", ""},
        {" \r\n\t\r\n", ""},
    };
    for (const auto &c : cases) {
        scratch s;
        write_file(s.at("MAC.DAT"), c.before);
        SCOPED_TRACE(c.before);
        expect_silent(run(s.dir), 0, s.dir, c.after);
    }
}

TEST(Run, IgnoresArguments)
{
    scratch s;
    write_file(s.at("MAC.DAT"), "00000000000F\r\n");
    expect_silent(run(s.dir, {"--help", "-v", "MAC.DAT", "other.dat"}), 0, s.dir, "000000000010");
}

TEST(Run, WorksInADirectoryWithANonAsciiName)
{
    scratch s;
    std::string dir = s.at("Pr\u00fcfplatz \u6e2c\u8a66");
    mkdir(dir.c_str(), 0755);
    write_file(dir + "/MAC.DAT", "0000000009FF\r\n");
    expect_silent(run(dir), 0, dir, "000000000A00");
}

struct refusal_case {
    std::string name, file;
    int status;
    std::string reason;
};

// Each refusal leaves the counter exactly as it was and creates nothing.
TEST(Run, RefusesBadAddressesUntouched)
{
    const refusal_case cases[] = {
        {"twenty characters", "1234567890ABCDEFGHIJ\r\n", 65, "address longer than 19 characters"},
        {"long line", std::string(100000, '7'), 65, "address longer than 19 characters"},
        {"zero byte", "123456"s + '\0' + "789AFF\r\n", 65, "zero byte in the address"},
    };
    for (const auto &c : cases) {
        scratch s;
        write_file(s.at("MAC.DAT"), c.file);
        result r = run(s.dir);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, "macinc: MAC.DAT: " + c.reason + "\n") << c.name;
        EXPECT_EQ(read_file(s.at("MAC.DAT")), c.file) << c.name;
        EXPECT_EQ(entries(s.dir), counter_and_lock) << c.name;
    }
}

TEST(Run, RefusesAMissingCounterAndCreatesNone)
{
    scratch s;
    result r = run(s.dir);
    EXPECT_EQ(r.status, 66);
    EXPECT_EQ(r.err, "macinc: MAC.DAT: No such file or directory\n");
    EXPECT_EQ(entries(s.dir), std::vector<std::string>{});

    symlink("gone.dat", s.at("MAC.DAT").c_str());
    r = run(s.dir);
    EXPECT_EQ(r.status, 66);
    EXPECT_EQ(entries(s.dir), std::vector<std::string>{"MAC.DAT"});
}

TEST(Run, RefusesWhatIsNoRegularFile)
{
    scratch s;
    mkdir(s.at("MAC.DAT").c_str(), 0755);
    result r = run(s.dir);
    EXPECT_EQ(r.status, 66);
    EXPECT_EQ(r.err, "macinc: MAC.DAT: not a regular file\n");

    scratch t;
    mkfifo(t.at("MAC.DAT").c_str(), 0644);
    r = run(t.dir);
    EXPECT_EQ(r.status, 66);
    EXPECT_EQ(r.err, "macinc: MAC.DAT: not a regular file\n");
}

struct permission_case {
    std::string name;
    mode_t dir_mode, file_mode;
    int status;
    std::string reason;
    bool needs_other_user; // wine shows a read-only file as such even to root
};

TEST(Run, RefusesWhatItMayNotReplace)
{
    const permission_case cases[] = {
        {"read-only file", 0755, 0444, 73, "Permission denied", false},
        {"read-only directory", 0555, 0644, 73,
         "cannot make a file in its directory: Permission denied", true},
        {"unreadable file", 0755, 0200, 66, "Permission denied", true},
    };
    std::string skipped;
    for (const auto &c : cases) {
        if (c.needs_other_user && !can_switch_users()) {
            skipped += " (" + c.name + ")";
            continue;
        }
        scratch s;
        std::string dir = s.at("station");
        mkdir(dir.c_str(), 0755);
        write_file(dir + "/MAC.DAT", "123456789AFF\r\n");
        chown(dir.c_str(), 65534, 65534);
        chown((dir + "/MAC.DAT").c_str(), 65534, 65534);
        chmod((dir + "/MAC.DAT").c_str(), c.file_mode);
        chmod(dir.c_str(), c.dir_mode);
        result r = run(dir, {}, drop_privileges);
        chmod(dir.c_str(), 0755);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.err, "macinc: MAC.DAT: " + c.reason + "\n") << c.name;
        EXPECT_EQ(read_file(dir + "/MAC.DAT"), "123456789AFF\r\n") << c.name;
        EXPECT_EQ(entries(dir), std::vector<std::string>{"MAC.DAT"}) << c.name;
    }
    if (!skipped.empty())
        GTEST_SKIP() << "the other cases ran; not shown without a user to switch to:" << skipped;
}

// A write-out cut short by the file-size limit is reported by the exit
// status alone, and the old address survives.
TEST(Run, FailedWriteOutKeepsTheOldAddress)
{
    scratch s;
    write_file(s.at("MAC.DAT"), "123456789AFF\r\n");
    result r = run(s.dir, {}, [] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {4, 4};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    expect_silent(r, 255, s.dir, "123456789AFF\r\n");
}

TEST(Run, ReplacesTheTargetOfALink)
{
    scratch s;
    mkdir(s.at("store").c_str(), 0755);
    write_file(s.at("store/counter.txt"), "0000000000FF\r\n");
    symlink("store/counter.txt", s.at("MAC.DAT").c_str());
    result r = run(s.dir);
    EXPECT_EQ(r.status, 0);
    char target[64] = {};
    ASSERT_GT(readlink(s.at("MAC.DAT").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "store/counter.txt");
    EXPECT_EQ(read_file(s.at("store/counter.txt")), "000000000100");
    EXPECT_EQ(entries(s.dir), (std::vector<std::string>{"MAC.DAT", "store"}));
    EXPECT_EQ(entries(s.at("store")),
              (std::vector<std::string>{"counter.txt", "counter.txt.lock"}));
}

TEST(Run, KeepsPermissionBitsAndOwner)
{
    SKIP_UNDER_WINE("Windows has no permission bits; a new file takes its rights from the folder");
    scratch s;
    std::string file = s.at("MAC.DAT");
    write_file(file, "000000000000");
    bool root = geteuid() == 0;
    if (root)
        chown(file.c_str(), 65534, 65534);
    chmod(file.c_str(), 0640);
    struct stat before, after;
    stat(file.c_str(), &before);
    EXPECT_EQ(run(s.dir).status, 0);
    stat(file.c_str(), &after);
    EXPECT_NE(after.st_ino, before.st_ino); // it was replaced, not rewritten
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
}

// A run waits for whoever holds the lock on MAC.DAT.lock, while readers
// of MAC.DAT are never blocked, and a holder that is killed leaves
// nothing behind that blocks it.
TEST(Run, WaitsForTheLockOfAKilledHolder)
{
    scratch s;
    write_file(s.at("MAC.DAT"), "000000000001");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open(s.at("MAC.DAT.lock").c_str(), O_RDWR | O_CREAT, 0644);
        struct flock first_byte = {};
        first_byte.l_type = F_WRLCK;
        first_byte.l_len = 1;
        if (fcntl(fd, F_SETLKW, &first_byte) != 0)
            _exit(1);
        write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    child run = start(s.dir);
    usleep(tool.windows ? 1000000 : 200000);
    int ws;
    EXPECT_EQ(waitpid(run.pid, &ws, WNOHANG), 0) << "ran while the lock was held";
    EXPECT_EQ(read_file(s.at("MAC.DAT")), "000000000001");
    kill(holder, SIGKILL);
    waitpid(holder, &ws, 0);
    result r = finish(run);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(read_file(s.at("MAC.DAT")), "000000000002");
}

bool is_address(const std::string &text)
{
    return text.size() == 12 &&
           std::all_of(text.begin(), text.end(), [](char c) { return isxdigit((unsigned char)c); });
}

// Overlapping runs from several processes never hand out one address
// twice: the count ends at exactly start plus the number of runs, and a
// reader beside them only ever sees a whole address.
TEST(Run, OverlappingRunsCountEveryRun)
{
    const int workers = 8, runs_each = 40;
    scratch s;
    write_file(s.at("MAC.DAT"), "0000000FFFF0\r\n");
    std::vector<pid_t> pids;
    for (int w = 0; w < workers; ++w) {
        pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0; i < runs_each; ++i) {
                result r = run(s.dir);
                if (r.status != 0) {
                    fprintf(stderr, "run failed with %d: %s", r.status, r.err.c_str());
                    _exit(1);
                }
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    int torn = 0, reads = 0, failed = 0;
    for (size_t done = 0; done < pids.size(); ++reads) {
        std::optional<std::string> seen = read_file(s.at("MAC.DAT"));
        if (!seen || (*seen != "0000000FFFF0\r\n" && !is_address(*seen)))
            ++torn;
        for (pid_t &pid : pids) {
            int ws;
            if (pid > 0 && waitpid(pid, &ws, WNOHANG) == pid) {
                failed += !WIFEXITED(ws) || WEXITSTATUS(ws) != 0;
                pid = 0;
                ++done;
            }
        }
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    char want[13];
    snprintf(want, sizeof want, "%012X", 0xFFFF0 + workers * runs_each);
    EXPECT_EQ(read_file(s.at("MAC.DAT")), std::string(want));
    EXPECT_EQ(entries(s.dir), counter_and_lock);
}

} // namespace
