// End-to-end: the built binary run in scratch directories, checked by the
// exact bytes it leaves, its exit status and its silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <functional>
#include <grp.h>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::string_literals;

struct scratch {
    std::string dir;
    scratch()
    {
        char name[] = "/tmp/macinc-test-XXXXXX";
        dir = mkdtemp(name);
        chmod(name, 0755); // lets an unprivileged child in
    }
    ~scratch()
    {
        nftw(
            dir.c_str(), [](const char *p, const struct stat *, int, FTW *) { return remove(p); },
            16, FTW_DEPTH | FTW_PHYS);
    }
    std::string at(const std::string &name) const { return dir + "/" + name; }
};

void write_file(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

std::optional<std::string> read_file(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return std::nullopt;
    std::string bytes;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.append(chunk, n);
    fclose(f);
    return bytes;
}

std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = d ? readdir(d) : nullptr)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    if (d)
        closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string contents(FILE *f)
{
    std::string text;
    char chunk[256];
    size_t n;
    rewind(f);
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        text.append(chunk, n);
    fclose(f);
    return text;
}

// The binary under test, copied where an unprivileged child may run it too:
// the build tree may sit in a directory that only its owner can enter.
// With MACINC_WINDOWS_EXE set, the tests run that macinc.exe under wine
// instead ($WINE, or /usr/lib/wine/wine64).
struct tool_copy {
    scratch s;
    std::vector<std::string> command;
    bool windows = getenv("MACINC_WINDOWS_EXE") != nullptr;
    tool_copy()
    {
        std::string path = s.at(windows ? "macinc.exe" : "macinc");
        std::optional<std::string> bytes =
            read_file(windows ? getenv("MACINC_WINDOWS_EXE") : MACINC_PATH);
        FILE *f = fopen(path.c_str(), "wb");
        if (!bytes || !f || fwrite(bytes->data(), 1, bytes->size(), f) != bytes->size())
            abort();
        fclose(f);
        chmod(path.c_str(), 0755);
        if (windows)
            command.push_back(getenv("WINE") ? getenv("WINE") : "/usr/lib/wine/wine64");
        command.push_back(path);
    }
} const tool;

// The wine prefix belongs to the user who made it, so under wine the tests
// cannot switch to another user.
#define SKIP_UNDER_WINE(why)                                                                       \
    if (tool.windows)                                                                              \
    GTEST_SKIP() << "not shown under wine: " why

struct result {
    int status; // exit status, or 128 + signal
    std::string out, err;
};

// A started run. Its output goes to unnamed files rather than pipes, since
// under wine helper processes that outlive the run inherit them.
struct child {
    pid_t pid;
    FILE *out = tmpfile(), *err = tmpfile();
};

// Starts the tool in dir; prepare runs in the child just before exec.
child start(const std::string &dir, const std::vector<std::string> &args = {},
            const std::function<void()> &prepare = {})
{
    child c;
    if (!c.out || !c.err)
        abort();
    c.pid = fork();
    if (c.pid == 0) {
        dup2(fileno(c.out), 1);
        dup2(fileno(c.err), 2);
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        if (prepare)
            prepare();
        // Wine now and then fails to start when its fixed shared page lands
        // on a randomised mapping ("failed to map the shared user data").
        if (tool.windows)
            personality(ADDR_NO_RANDOMIZE);
        std::vector<char *> argv;
        for (const auto &word : tool.command)
            argv.push_back((char *)word.c_str());
        for (const auto &a : args)
            argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return c;
}

int status_of(pid_t pid)
{
    int ws;
    waitpid(pid, &ws, 0);
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

result finish(child &c)
{
    result r;
    r.status = status_of(c.pid);
    r.out = contents(c.out);
    r.err = contents(c.err);
    // Windows ends the message line the DOS way.
    for (size_t cr; tool.windows && (cr = r.err.find("\r\n")) != std::string::npos;)
        r.err.erase(cr, 1);
    return r;
}

result run(const std::string &dir, const std::vector<std::string> &args = {},
           const std::function<void()> &prepare = {})
{
    child c = start(dir, args, prepare);
    return finish(c);
}

// Permission cases need an ordinary user; as root the child becomes nobody,
// except under wine, which runs only as the owner of its prefix.
void drop_privileges()
{
    if (geteuid() == 0 && !tool.windows &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
        _exit(125);
}

// A silent run: its status, no output, and MAC.DAT holding content as
// the only file left in dir.
void expect_silent(const result &r, int status, const std::string &dir, const std::string &content)
{
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(read_file(dir + "/MAC.DAT"), content);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"MAC.DAT"});
}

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
        EXPECT_EQ(entries(s.dir), std::vector<std::string>{"MAC.DAT"}) << c.name;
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
        {"read-only directory", 0555, 0644, 73, "Permission denied", true},
        {"unreadable file", 0755, 0200, 66, "Permission denied", true},
    };
    for (const auto &c : cases) {
        if (tool.windows && c.needs_other_user && geteuid() == 0)
            continue; // not shown under wine: needs a user other than the prefix's owner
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
    EXPECT_EQ(entries(s.at("store")), std::vector<std::string>{"counter.txt"});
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

// A run waits for whoever holds the counter's lock, and a holder that is
// killed leaves nothing behind that blocks it.
TEST(Run, WaitsForTheLockOfAKilledHolder)
{
    SKIP_UNDER_WINE("the Windows lock is a named mutex, which no Linux process can hold");
    scratch s;
    write_file(s.at("MAC.DAT"), "000000000001");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open((s.dir + "/MAC.DAT").c_str(), O_RDONLY);
        flock(fd, LOCK_EX);
        write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    child run = start(s.dir);
    usleep(200000);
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
    EXPECT_EQ(entries(s.dir), std::vector<std::string>{"MAC.DAT"});
}

} // namespace
