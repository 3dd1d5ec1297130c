// End-to-end: the built binary run in scratch directories, checked by the
// exact bytes it leaves, its exit status and its silence.
#include "harness.h"

#include <sys/file.h>
#include <sys/resource.h>

namespace {

using namespace std::string_literals;

const uid_t nobody = 65534;

// Text as Windows PowerShell 5.1 writes it with ">": UTF-16, little endian
// after its mark FF FE, or big endian after FE FF.
std::string utf16(const std::string &text, bool big_endian)
{
    std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (char c : text)
        bytes += big_endian ? "\0"s + c : c + "\0"s;
    return bytes;
}

struct form_case {
    std::string before;
    int status;
    std::string reason;               // of the one line on stderr; none on success
    std::optional<std::string> after; // none: left exactly as it was
};

// Each form a counter may take, with the exact outcome of one run. A
// refusal leaves the counter as it was and creates nothing but the lock.
TEST(Run, AdvancesOrRefusesEachFormOfTheCounter)
{
    const std::string not_hex = "not a twelve-digit hexadecimal address: ";
    const std::string no_token = "no address in the file";
    const std::string too_long = "address longer than 19 characters";
    const std::string utf16_text = "UTF-16 text: save it as plain text (ANSI or UTF-8)";
    const std::string mark = "\xEF\xBB\xBF"; // UTF-8's byte-order mark
    const form_case cases[] = {
        {"123456789AFF\r\n", 0, "", "123456789B00"},
        {"\r\n\r\n   FFFFFFFFFFFF\032 junk", 0, "", "000000000000"},
        {"123456789AFF 000000000000\r\n", 0, "", "123456789B00"},
        {"123456789AFFXYZ", 0, "", "123456789B00XYZ"},
        {"12345678aaff", 0, "", "12345678AB00"},
        {"00163e0000ff\r\n", 0, "", "00163E000100"},
        {"123456789affxyz", 0, "", "123456789B00xyz"},
        {mark + "00163E0000FF\r\n", 0, "", "00163E000100"},
        {mark + "\r\n  00163e0000ff\r\n", 0, "", "00163E000100"},
        {"", 65, no_token, {}},
        {" \r\n\t\r\n", 65, no_token, {}},
        {"\x1A" + "00163E0000FF"s, 65, no_token, {}},
        {mark + "\r\n", 65, no_token, {}},
        {"123456789AB\r\n", 65, not_hex + "123456789AB", {}},
        {"00:16:3E:00:00:FF\r\n", 65, not_hex + "00:16:3E:00:00:FF", {}},
        {"12-34-56-78-9A-FF\r\n", 65, not_hex + "12-34-56-78-9A-FF", {}},
        {"0x00163E0000FF\r\n", 65, not_hex + "0x00163E0000FF", {}},
        {"00163E0000Fg", 65, not_hex + "00163E0000Fg", {}},
        {" " + mark + "00163E0000FF", 65, not_hex + "\\xEF\\xBB\\xBF00163E0000FF", {}},
        {mark.substr(0, 2) + "00163E0000FF", 65, not_hex + "\\xEF\\xBB00163E0000FF", {}},
        {"\x1B[7m00163E\\0FF\x7F", 65, not_hex + "\\x1B[7m00163E\\x5C0FF\\x7F", {}},
        {"\x01\x02\x03\x04\x05\x06\x07\x08\x0E\x0F\x10\x1B\x1F\x7F\x80\x9B\xC3\xFE\xFF\r\n",
         65,
         not_hex + "\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08\\x0E\\x0F\\x10\\x1B\\x1F\\x7F\\x80"
                   "\\x9B\\xC3\\xFE\\xFF",
         {}},
        {utf16("00163E0000FF\r\n", false), 65, utf16_text, {}},
        {utf16("00163E0000FF\r\n", true), 65, utf16_text, {}},
        {"1234567890ABCDEFGHIJ\r\n", 65, too_long, {}},
        {std::string(100000, '7'), 65, too_long, {}},
        {"123456"s + '\0' + "789AFF\r\n", 65, "zero byte in the address", {}},
    };
    for (const auto &c : cases) {
        scratch s;
        write_file(s.at("MAC.DAT"), c.before);
        SCOPED_TRACE(testing::PrintToString(c.before.substr(0, 40)));
        result r = run(s.dir);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.reason.empty() ? "" : "macinc: MAC.DAT: " + c.reason + "\n");
        EXPECT_EQ(read_file(s.at("MAC.DAT")), c.after.value_or(c.before));
        // A refused run makes nothing, not even the lock file.
        EXPECT_EQ(entries(s.dir),
                  c.status == 0 ? counter_and_lock : std::vector<std::string>{"MAC.DAT"});
    }
}

// A counter typed in lower case, run a few hundred times through carries
// over several of its lower-case digits: each run gives the address after
// the one before, so no address comes twice, whatever its case.
TEST(Run, LowerCaseCounterNeverRepeatsAnAddress)
{
    const unsigned long long first = 0x00163EFFFEF0;
    const int runs = 300;
    scratch s;
    write_file(s.at("MAC.DAT"), "00163efffef0\r\n");
    for (int i = 1; i <= runs; ++i) {
        result r = run(s.dir);
        ASSERT_EQ(r.status, 0) << "run " << i << ": " << r.err;
        std::string address = read_file(s.at("MAC.DAT")).value_or("");
        std::transform(address.begin(), address.end(), address.begin(),
                       [](unsigned char c) { return toupper(c); });
        char want[13];
        snprintf(want, sizeof want, "%012llX", first + i);
        ASSERT_EQ(address, want) << "run " << i;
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
    // Root is not bound by the bits, so it runs as nobody; an ordinary user
    // is bound by them already. Wine shows a read-only file as such even to
    // root, and runs only as the owner of its prefix.
    bool needs_unprivileged_runner;
};

TEST(Run, RefusesWhatItMayNotReplace)
{
    const permission_case cases[] = {
        {"read-only file", 0755, 0444, 73,
         tool.windows ? "cannot be replaced: read-only" : "cannot be replaced: Permission denied",
         false},
        {"read-only directory", 0555, 0644, 73,
         "cannot make a file in its directory: Permission denied", true},
        {"unreadable file", 0755, 0200, 66, "cannot be read: Permission denied", true},
    };
    std::string skipped;
    bool unprivileged = geteuid() != 0 && !tool.windows;
    for (const auto &c : cases) {
        if (c.needs_unprivileged_runner && !can_switch_users() && !unprivileged) {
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
        chmod((dir + "/MAC.DAT").c_str(), c.file_mode | 0400); // so that the test may read it
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.err, "macinc: MAC.DAT: " + c.reason + "\n") << c.name;
        EXPECT_EQ(read_file(dir + "/MAC.DAT"), "123456789AFF\r\n") << c.name;
        EXPECT_EQ(entries(dir), std::vector<std::string>{"MAC.DAT"}) << c.name;
    }
    if (!skipped.empty())
        GTEST_SKIP() << "the other cases ran; not shown without an unprivileged runner:" << skipped;
}

// A write-out cut short by the file-size limit is reported by the exit
// status alone, and the old address survives. The limit is set as a
// shell sets it, SIGXFSZ left as it is: the tool itself must not die of
// it. Windows has no such signal and no such limit; under wine the limit
// stands for a full disk, and wine, not the tool, would die of the signal.
TEST(Run, FailedWriteOutKeepsTheOldAddress)
{
    scratch s;
    write_file(s.at("MAC.DAT"), "123456789AFF\r\n");
    result r = run(s.dir, {}, [] {
        if (tool.windows)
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

struct owner_case {
    uid_t uid;
    gid_t gid;
};

// The replacement keeps the counter's bits, owner and group: where both
// differ from those a new file of the runner gets, where only the owner
// does (the group already matches), and where only the group does.
TEST(Run, KeepsPermissionBitsAndOwner)
{
    SKIP_UNDER_WINE("Windows has no permission bits; a new file takes its rights from the folder");
    bool root = geteuid() == 0;
    std::vector<owner_case> cases = {{geteuid(), getegid()}};
    if (root)
        cases.insert(cases.end(), {{65534, 65534}, {65534, getegid()}, {geteuid(), 65534}});
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.uid) + ":" + std::to_string(c.gid));
        scratch s;
        std::string file = s.at("MAC.DAT");
        write_file(file, "000000000000");
        if (root)
            chown(file.c_str(), c.uid, c.gid);
        chmod(file.c_str(), 0640);
        struct stat before, after;
        stat(file.c_str(), &before);
        EXPECT_EQ(run(s.dir).status, 0);
        stat(file.c_str(), &after);
        EXPECT_NE(after.st_ino, before.st_ino); // it was replaced, not rewritten
        EXPECT_EQ(after.st_mode & 07777, 0640u);
        EXPECT_EQ(after.st_uid, c.uid);
        EXPECT_EQ(after.st_gid, c.gid);
    }
    if (!root)
        GTEST_SKIP() << "the runner's own owner and group were kept; not shown without root: "
                        "another user's owner or group";
}

// A run waits for whoever holds the lock on MAC.DAT.lock, while readers
// of MAC.DAT are never blocked, and a holder that is killed leaves
// nothing behind that blocks it.
TEST(Run, WaitsForTheLockOfAKilledHolder)
{
    scratch s;
    write_file(s.at("MAC.DAT"), "000000000001");
    pid_t holder = hold_lock(s.dir);
    child run = start(s.dir);
    usleep(tool.windows ? 1000000 : 200000);
    int ws;
    EXPECT_EQ(waitpid(run.pid, &ws, WNOHANG), 0) << "ran while the lock was held";
    EXPECT_EQ(read_file(s.at("MAC.DAT")), "000000000001");
    kill_holder(holder);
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

struct block_case {
    std::string name, counter;
    std::optional<std::string> last; // the bytes of MAC.DAT.last; none: there is none
    int status;
    std::string err;
    std::optional<std::string> after; // none: left exactly as it was
};

// MAC.DAT.last names the last address the counter may hand out: that one
// is handed out, the next run is refused with 69 and changes nothing.
// Without it a counter runs on and wraps. A .last with no clean address is
// refused as a counter would be; it must be exactly the twelve digits.
TEST(Block, EndsAtTheLastAddress)
{
    const std::string ends = "macinc: MAC.DAT: the block ends at 00163E0FFFFF\n";
    const std::string bad = "macinc: MAC.DAT.last: not a twelve-digit hexadecimal address: ";
    const block_case cases[] = {
        {"none", "FFFFFFFFFFFF", std::nullopt, 0, "", "000000000000"},
        {"two before the end", "00163E0FFFFD\r\n", "00163E0FFFFF\r\n", 0, "", "00163E0FFFFE"},
        {"one before the end", "00163E0FFFFE", "00163E0FFFFF", 0, "", "00163E0FFFFF"},
        {"at the end", "00163E0FFFFF", "00163E0FFFFF", 69, ends, std::nullopt},
        {"past the end", "00163E100005", "00163E0FFFFF", 69, ends, std::nullopt},
        {"past the end, with a tail", "00163E100005-A", "00163E0FFFFF", 69, ends, std::nullopt},
        {"lower case, DOS text", "00163e0ffffe\r\n", "\xEF\xBB\xBF\r\n00163e0fffff\r\n\x1A", 0, "",
         "00163E0FFFFF"},
        {"the last address itself", "FFFFFFFFFFFE", "FFFFFFFFFFFF", 0, "", "FFFFFFFFFFFF"},
        // Letters count above digits: A0 comes after 99, and A0 is past 9F.
        {"an end whose letters follow digits", "00163E000099", "00163E0000A0", 0, "",
         "00163E00009A"},
        {"letters past an end of digits", "00163E0000A0", "00163E00009F", 69,
         "macinc: MAC.DAT: the block ends at 00163E00009F\n", std::nullopt},
        {"no wrap past the last", "FFFFFFFFFFFF", "FFFFFFFFFFFF", 69,
         "macinc: MAC.DAT: the block ends at FFFFFFFFFFFF\n", std::nullopt},
        {"empty", "00163E000000", "", 65, "macinc: MAC.DAT.last: no address in the file\n",
         std::nullopt},
        {"short", "00163E000000", "00163E0FFFF", 65, bad + "00163E0FFFF\n", std::nullopt},
        {"separators", "00163E000000", "00:16:3E:0F:FF:FF", 65, bad + "00:16:3E:0F:FF:FF\n",
         std::nullopt},
        {"too long", "00163E000000", "00163E0FFFFFF", 65, bad + "00163E0FFFFFF\n", std::nullopt},
        {"UTF-16", "00163E000000",
         "\xFF\xFE"s
         "0\0"s,
         65, "macinc: MAC.DAT.last: UTF-16 text: save it as plain text (ANSI or UTF-8)\n",
         std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        write_file(s.at("MAC.DAT"), c.counter);
        if (c.last)
            write_file(s.at("MAC.DAT.last"), *c.last);
        result r = run(s.dir);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(s.at("MAC.DAT")), c.after.value_or(c.counter));
        std::vector<std::string> left = {"MAC.DAT"};
        if (c.status == 0)
            left.push_back("MAC.DAT.lock");
        if (c.last)
            left.push_back("MAC.DAT.last");
        std::sort(left.begin(), left.end());
        EXPECT_EQ(entries(s.dir), left);
    }
}

// A .last that is no file to read is refused as a counter would be, and
// one removed between runs lets the counter run on as before.
TEST(Block, LastThatIsNoFileOrGoes)
{
    scratch s;
    write_file(s.at("MAC.DAT"), "00163E0FFFFE");
    write_file(s.at("real.last"), "00163E0FFFFF");
    symlink("real.last", s.at("MAC.DAT.last").c_str());
    result r = run(s.dir);
    EXPECT_EQ(r.status, 66);
    EXPECT_EQ(r.err, "macinc: MAC.DAT.last: a link, not followed\n");
    unlink(s.at("MAC.DAT.last").c_str());
    mkfifo(s.at("MAC.DAT.last").c_str(), 0644);
    r = run(s.dir);
    EXPECT_EQ(r.status, 66);
    EXPECT_EQ(r.err, "macinc: MAC.DAT.last: not a regular file\n");
    unlink(s.at("MAC.DAT.last").c_str());
    mkdir(s.at("MAC.DAT.last").c_str(), 0755);
    r = run(s.dir);
    EXPECT_EQ(r.status, 66);
    rmdir(s.at("MAC.DAT.last").c_str());
    EXPECT_EQ(read_file(s.at("MAC.DAT")), "00163E0FFFFE");
    write_file(s.at("MAC.DAT.last"), "00163E0FFFFE");
    EXPECT_EQ(run(s.dir).status, 69);
    unlink(s.at("MAC.DAT.last").c_str());
    EXPECT_EQ(run(s.dir).status, 0);
    EXPECT_EQ(read_file(s.at("MAC.DAT")), "00163E0FFFFF");
    if (can_switch_users()) {
        write_file(s.at("MAC.DAT.last"), "00163E1FFFFF");
        chmod(s.at("MAC.DAT.last").c_str(), 0200);
        for (const char *name : {"MAC.DAT", "MAC.DAT.lock"})
            chown(s.at(name).c_str(), 65534, 65534);
        chmod(s.dir.c_str(), 0777);
        r = run(s.dir, {}, drop_privileges);
        EXPECT_EQ(r.status, 66);
        EXPECT_EQ(r.err, "macinc: MAC.DAT.last: cannot be read: Permission denied\n");
    }
}

// A .last is obeyed only from a user whom the run trusts with the counter:
// in a folder that anyone may write, anyone could stop the line with one,
// or learn the counter from what runs do with it. It is refused, loudly,
// before the counter is read, whatever it holds; so is a .last far larger
// than an address. A lease its planter holds on it delays nothing.
TEST(Block, LastOfAnotherUserIsRefused)
{
    SKIP_UNDER_WINE("owners of the POSIX side");
    NEEDS_ROOT("to make files of another user");
    const std::string untrusted = "macinc: MAC.DAT.last: belongs to another user, so it is not "
                                  "trusted\n";
    for (bool as_nobody : {false, true}) {
        for (const std::string last : {"000000000000", "junk", "00163E0FFFFF"}) {
            SCOPED_TRACE(last + (as_nobody ? ", as nobody" : ", as root"));
            scratch s;
            chmod(s.dir.c_str(), 01777);
            write_file(s.at("MAC.DAT"), "00163E000000");
            if (as_nobody)
                chown(s.at("MAC.DAT").c_str(), nobody, nobody);
            write_file(s.at("MAC.DAT.last"), last);
            chown(s.at("MAC.DAT.last").c_str(), 4243, 4243);
            result r = run(s.dir, {}, as_nobody ? drop_privileges : std::function<void()>{});
            EXPECT_EQ(r.status, 73);
            EXPECT_EQ(r.err, untrusted);
            EXPECT_EQ(read_file(s.at("MAC.DAT")), "00163E000000");
        }
    }
    scratch s;
    write_file(s.at("MAC.DAT"), "00163E000000");
    write_file(s.at("MAC.DAT.last"), "00163E0FFFFF" + std::string(1 << 20, ' '));
    result r = run(s.dir);
    EXPECT_EQ(r.status, 65);
    EXPECT_EQ(r.err, "macinc: MAC.DAT.last: larger than any address file, so not read\n");

    // The planter's write lease: its owner may take one, and a run that
    // opened the file would wait for it to be broken.
    write_file(s.at("MAC.DAT.last"), "00163E0FFFFF");
    chown(s.at("MAC.DAT.last").c_str(), nobody, nobody);
    chmod(s.dir.c_str(), 01777);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        signal(SIGIO, SIG_IGN);
        drop_privileges();
        int fd = open(s.at("MAC.DAT.last").c_str(), O_RDONLY);
        if (fd < 0 || fcntl(fd, F_SETLEASE, F_WRLCK) != 0)
            _exit(1);
        write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    time_t started = time(nullptr);
    r = run(s.dir);
    kill_holder(holder);
    EXPECT_EQ(r.status, 73);
    EXPECT_EQ(r.err, untrusted);
    EXPECT_LE(time(nullptr) - started, 1);
}

// The block the README seeds, 00163E000000 to 00163E000FFF, gives exactly
// its 4,096 addresses, first to last, and then ends.
TEST(Block, TheReadmesBlockGivesItsAddresses)
{
    SKIP_UNDER_WINE("4,096 runs take minutes under wine");
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "4,096 runs take over a minute under AddressSanitizer; the build without it "
                    "counts them";
#endif
#endif
    scratch s;
    write_file(s.at("MAC.DAT"), "00163DFFFFFF");
    write_file(s.at("MAC.DAT.last"), "00163E000FFF");
    ASSERT_EQ(run(s.dir).status, 0);
    EXPECT_EQ(read_file(s.at("MAC.DAT")), "00163E000000");
    int given = 1;
    while (run(s.dir).status == 0)
        ++given;
    EXPECT_EQ(given, 4096);
    EXPECT_EQ(read_file(s.at("MAC.DAT")), "00163E000FFF");
}

// Twenty runs started together five below the end: exactly five get an
// address, fifteen are refused, and the counter ends at the last address.
TEST(Block, OverlappingRunsNearTheEnd)
{
    scratch s;
    write_file(s.at("MAC.DAT"), "00163E0FFFFA");
    write_file(s.at("MAC.DAT.last"), "00163E0FFFFF");
    std::vector<child> runs;
    for (int i = 0; i < 20; ++i)
        runs.push_back(start(s.dir));
    int ok = 0, ended = 0;
    for (auto &c : runs) {
        result r = finish(c);
        ok += r.status == 0;
        ended += r.status == 69;
    }
    EXPECT_EQ(ok, 5);
    EXPECT_EQ(ended, 15);
    EXPECT_EQ(read_file(s.at("MAC.DAT")), "00163E0FFFFF");
}

struct leftover_case {
    std::string name;
    std::function<void(const std::string &path)> make;
    bool removed;
    bool posix_only;
};

void small_file(const std::string &path)
{
    write_file(path, "123456789B00");
}

// Temporary files that runs which died left beside the counter are removed
// by the next run that holds the lock: only files of the tool's own name,
// no larger than a counter, not links or anything but regular files, and
// of a user whom the run trusts. Whatever else lies beside the counter is
// somebody's, and stays as it is. As root and as an ordinary user.
TEST(Run, RemovesOnlyTheTemporaryFilesOfDeadRuns)
{
    const leftover_case cases[] = {
        {"MAC.DAT.macinc-Ab12Cd.tmp", small_file, true, false},
        {"MAC.DAT.macinc-zz0099.tmp", [](const std::string &p) { write_file(p, ""); }, true, false},
        {"MAC.DAT.backup", small_file, false, false},
        {"MAC.DAT.old001", small_file, false, false},
        {"MAC.DAT.202612", small_file, false, false},
        {"MAC.DAT.Line01", small_file, false, false},
        {"MAC.DAT.macinc-Ab-2Cd.tmp", small_file, false, false},
        {"MAC.DAT.macinc-Ab12Cde.tmp", small_file, false, false},
        {"MAC.DAT.macinc-Ab12Cd.tmp.old", small_file, false, false},
        {"OTHER.DAT.macinc-Ab12Cd.tmp", small_file, false, false},
        {"MAC.DAT.macinc-Large0.tmp",
         [](const std::string &p) { write_file(p, std::string(20, '0')); }, false, false},
        {"MAC.DAT.macinc-Folder.tmp", [](const std::string &p) { mkdir(p.c_str(), 0755); }, false,
         false},
        {"MAC.DAT.macinc-Fifo00.tmp", [](const std::string &p) { mkfifo(p.c_str(), 0644); }, false,
         true},
        {"MAC.DAT.macinc-Link00.tmp",
         [](const std::string &p) {
             write_file(p + ".target", "123456789B00");
             symlink((p + ".target").c_str(), p.c_str());
         },
         false, true},
        {"MAC.DAT.macinc-Other0.tmp",
         [](const std::string &p) {
             small_file(p);
             chown(p.c_str(), 4243, 4243);
         },
         false, true},
    };
    for (bool as_nobody : {false, true}) {
        if (as_nobody && !can_switch_users())
            continue;
        SCOPED_TRACE(as_nobody ? "as nobody" : "as the runner");
        scratch s;
        write_file(s.at("MAC.DAT"), "123456789AFF");
        std::vector<std::string> kept = {"MAC.DAT", "MAC.DAT.lock"};
        for (const auto &c : cases) {
            if (c.posix_only && tool.windows)
                continue;
            if (c.name == "MAC.DAT.macinc-Other0.tmp" && !can_switch_users())
                continue;
            c.make(s.at(c.name));
            for (const std::string &made : entries(s.dir))
                if (made.rfind(c.name, 0) == 0 && !c.removed)
                    kept.push_back(made);
        }
        std::sort(kept.begin(), kept.end());
        kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
        if (as_nobody) {
            chmod(s.dir.c_str(), 0777);
            for (const std::string &name : entries(s.dir))
                if (name.find("Other0") == std::string::npos)
                    lchown(s.at(name).c_str(), 65534, 65534);
        }
        result r = run(s.dir, {}, as_nobody ? drop_privileges : std::function<void()>{});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(entries(s.dir), kept);
        EXPECT_EQ(read_file(s.at("MAC.DAT.macinc-Link00.tmp.target")),
                  tool.windows ? std::nullopt : std::optional<std::string>("123456789B00"));
    }
}

struct standard_case {
    std::string what;
    std::function<void()> prepare; // in the child, before the tool starts
    std::string counter;
    int status;
    std::string after;
};

// A run started with its standard descriptors closed, as service managers
// start scripts, must not take one of them for a file it opens: its
// message would land in the counter or the lock file. Refused runs with
// all three closed and with only standard error closed leave both exactly
// as they were. A descriptor opened as a path only, which poll finds no
// file to poll, is open all the same: such a standard input is no reason
// to refuse the run.
TEST(Run, ClosedStandardDescriptorsReceiveNothing)
{
    SKIP_UNDER_WINE("wine opens files of its own in the gaps");
    auto closed_from = [](int first_closed) {
        return [=] {
            for (int fd = first_closed; fd <= 2; ++fd)
                close(fd);
        };
    };
    const standard_case cases[] = {
        {"all three closed", closed_from(0), "00163E0FFFFF", 69, "00163E0FFFFF"},
        {"standard error closed", closed_from(2), "00163E0FFFFF", 69, "00163E0FFFFF"},
        {"standard input opened as a path only",
         [] {
             int path = open("/dev/null", O_PATH);
             if (path < 0 || dup2(path, 0) != 0)
                 _exit(125);
             close(path);
         },
         "00163E0FFFFE", 0, "00163E0FFFFF"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        scratch s;
        write_file(s.at("MAC.DAT"), c.counter);
        write_file(s.at("MAC.DAT.last"), "00163E0FFFFF");
        write_file(s.at("MAC.DAT.lock"), "");
        result r = run(s.dir, {}, c.prepare);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(read_file(s.at("MAC.DAT")), c.after);
        EXPECT_EQ(read_file(s.at("MAC.DAT.lock")), c.status ? "" : c.after + "\r\n");
    }
}

// A file name with control bytes in it, as a link may give the counter,
// reaches the terminal shown, never as the bytes that could forge a line.
TEST(Run, NamesInMessagesAreShownEscaped)
{
    SKIP_UNDER_WINE("names with control bytes are the POSIX side's");
    scratch s;
    const std::string name = "c\x1B[2J\nmacinc: MAC.DAT: forged";
    write_file(s.at(name), "123456789AFF");
    write_file(s.at(name + ".lock"), "4711\n");
    symlink(name.c_str(), s.at("MAC.DAT").c_str());
    result r = run(s.dir);
    EXPECT_EQ(r.status, 73);
    EXPECT_EQ(r.err, "macinc: MAC.DAT: c\\x1B[2J\\x0Amacinc: MAC.DAT: forged.lock holds something "
                     "other than an address, so it is no lock file of macinc; remove it while no "
                     "run is going on\n");
}

// A link whose target ends in a slash names a directory; one that names a
// file is refused, as the system refuses such a path.
TEST(Run, RefusesALinkWithATrailingSlashToAFile)
{
    SKIP_UNDER_WINE("links of the POSIX side");
    scratch s;
    mkdir(s.at("real").c_str(), 0755);
    write_file(s.at("real/MAC.DAT"), "123456789AFF");
    symlink("real/MAC.DAT/", s.at("MAC.DAT").c_str());
    result r = run(s.dir);
    EXPECT_EQ(r.status, 66);
    EXPECT_EQ(r.err, "macinc: MAC.DAT: Not a directory\n");
    EXPECT_EQ(read_file(s.at("real/MAC.DAT")), "123456789AFF");
    EXPECT_EQ(entries(s.at("real")), std::vector<std::string>{"MAC.DAT"});
}

// A file server may carry out the rename of a run that was cut off after
// its lock has gone and later runs have gone on (a server holds a rename
// over a file that another station holds while it breaks that station's
// lease, 35 s at most), putting an old counter back. The lock file keeps
// the last address put in place: a counter a few runs behind it, written
// at most a minute before it, is such a rename, and the run goes on from
// the record. Any other counter behind it (a backup put back, a new block
// moved in, a set-back by hand) is refused until a person settles it. Both
// sides of each bound, with whole-second times as a share may keep them,
// and within one second, where the file system keeps its fractions: a
// counter written a moment before the record in the record's own second is
// a late rename all the same, one written a moment after it is not.
TEST(Run, ACounterBehindTheLastAddressPutInPlace)
{
    auto notice = [](const char *counter, const char *record) {
        return std::string("macinc: MAC.DAT: was put back to ") + counter + " behind " + record +
               ", the last address put in place; going on from " + record + "\n";
    };
    auto refusal = [](const char *counter, const char *record) {
        return std::string("macinc: MAC.DAT: holds ") + counter + ", behind " + record +
               ", the last address put in place as MAC.DAT.lock records it: if the counter was "
               "put back by mistake, put " +
               record + " back; if the set-back is meant (a new block, boards scrapped) or " +
               record +
               " was never handed out here, remove MAC.DAT.lock while no run is going on\n";
    };
    const time_t record_at = time(nullptr) - 600;
    auto set_mtime = [](const std::string &path, time_t at, long ns) {
        struct timespec times[2] = {{at, ns}, {at, ns}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
    };
    struct put_back_case {
        std::string what, seed, put_back;
        long written_before_s; // the counter's time, before the record's
        int status;
        std::string err, counter;
        long counter_ns = 0, record_ns = 0; // into their seconds; none: whole seconds
    };
    const put_back_case cases[] = {
        {"a late rename, a second before the record", "00163E000010", "00163E000010", 1, 0,
         notice("00163E000010", "00163E000011"), "00163E000012"},
        {"a late rename, in the record's own second", "00163E000010", "00163E000010", 0, 0,
         notice("00163E000010", "00163E000011"), "00163E000012"},
        {"a late rename, a tenth of a second before the record, in its own second", "00163E000010",
         "00163E000010", 0, 0, notice("00163E000010", "00163E000011"), "00163E000012", 100'000'000,
         200'000'000},
        {"a late rename, a minute before the record", "00163E000010", "00163E000010", 60, 0,
         notice("00163E000010", "00163E000011"), "00163E000012"},
        {"older than any late rename: a backup put back with its time", "00163E000010",
         "00163E000010", 61, 73, refusal("00163E000010", "00163E000011"), "00163E000010"},
        {"written after the record: a set-back by hand", "00163E000010", "00163E000004", -1, 73,
         refusal("00163E000004", "00163E000011"), "00163E000004"},
        {"written a tenth of a second after the record, in its own second: a set-back by hand",
         "00163E000010", "00163E000004", 0, 73, refusal("00163E000004", "00163E000011"),
         "00163E000004", 200'000'000, 100'000'000},
        {"4,096 behind", "00163E001010", "00163E000011", 1, 0,
         notice("00163E000011", "00163E001011"), "00163E001012"},
        {"4,097 behind: a new block moved in", "00163E001010", "00163E000010", 1, 73,
         refusal("00163E000010", "00163E001011"), "00163E000010"},
        {"a record that would wrap the counter", "FFFFFFFFFFFE", "FFFFFFFFFFFE", 1, 73,
         refusal("FFFFFFFFFFFE", "FFFFFFFFFFFF"), "FFFFFFFFFFFE"},
        {"ahead of the record: a higher block", "00163E000010", "00163E100000", -1, 0, "",
         "00163E100001"},
    };
    // Whether the scratch file system keeps fractions of a second.
    scratch probe;
    write_file(probe.at("MAC.DAT"), "");
    set_mtime(probe.at("MAC.DAT"), record_at, 100'000'000);
    struct stat kept = {};
    stat(probe.at("MAC.DAT").c_str(), &kept);
    bool fractions = kept.st_mtim.tv_nsec == 100'000'000;
    for (const auto &c : cases) {
        if ((c.counter_ns || c.record_ns) && !fractions)
            continue;
        SCOPED_TRACE(c.what);
        scratch s;
        write_file(s.at("MAC.DAT"), c.seed);
        ASSERT_EQ(run(s.dir).status, 0);
        write_file(s.at("MAC.DAT"), c.put_back);
        set_mtime(s.at("MAC.DAT.lock"), record_at, c.record_ns);
        set_mtime(s.at("MAC.DAT"), record_at - c.written_before_s, c.counter_ns);
        result r = run(s.dir);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(s.at("MAC.DAT")), c.counter);
        EXPECT_EQ(entries(s.dir), counter_and_lock);
    }
    if (!fractions)
        GTEST_SKIP() << "the other cases ran; not shown where the file system keeps whole "
                        "seconds: the order of two times within one second";
}

// The lock file's record, and what else it may hold.
TEST(Run, TheLockFilesRecord)
{
    struct record_case {
        std::string what, lock_file;
        int status;
        std::string err, counter;
    };
    const record_case cases[] = {
        {"the last address put in place", "", 0, "", "00163E000012"},
        {"zero bytes, as a crash may leave", std::string(14, '\0'), 0, "", "00163E000005"},
        {"the record of a counter moved on", "00163E000001\r\n", 0, "", "00163E000005"},
        {"a record without its line end", "00163E000001", 73,
         "macinc: MAC.DAT: MAC.DAT.lock holds something other than an address, so it is no lock "
         "file of macinc; remove it while no run is going on\n",
         "00163E000004"},
        {"another program's", "pid 4711 here\n", 73,
         "macinc: MAC.DAT: MAC.DAT.lock holds something other than an address, so it is no lock "
         "file of macinc; remove it while no run is going on\n",
         "00163E000004"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        scratch s;
        write_file(s.at("MAC.DAT"), "00163E000010");
        ASSERT_EQ(run(s.dir).status, 0);
        EXPECT_EQ(read_file(s.at("MAC.DAT.lock")), "00163E000011\r\n");
        if (!c.lock_file.empty()) {
            write_file(s.at("MAC.DAT.lock"), c.lock_file);
            write_file(s.at("MAC.DAT"), "00163E000004");
        }
        result r = run(s.dir);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(s.at("MAC.DAT")), c.counter);
        if (c.status == 0) {
            EXPECT_EQ(read_file(s.at("MAC.DAT.lock")), c.counter + "\r\n");
        }
    }
}

} // namespace
