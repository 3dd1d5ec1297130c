// Stations on several machines sharing one counter, as in a folder on a
// network share, shown on one machine: two wine prefixes, each with a wine
// server of its own, stand in for two Windows PCs, so that nothing but the
// file system's locks is shared between them; and Linux runs beside runs
// of macinc.exe. Every run that exits 0 must have an address of its own.
#include "harness.h"

namespace {

struct station {
    std::vector<std::string> command;
    std::function<void()> prepare; // what sets its machine apart
    int runs;
};

// Starts every station at once, each running its runs one after another
// in dir, and returns how many runs did not exit 0.
int run_stations(const std::string &dir, const std::vector<station> &stations)
{
    std::vector<pid_t> pids;
    for (const station &st : stations) {
        pid_t pid = fork();
        if (pid == 0) {
            int failed = 0;
            for (int i = 0; i < st.runs; ++i) {
                result r = run(dir, {}, st.prepare, st.command);
                if (r.status != 0) {
                    fprintf(stderr, "run exited %d: %s", r.status, r.err.c_str());
                    ++failed;
                }
            }
            _exit(std::min(failed, 100));
        }
        pids.push_back(pid);
    }
    int failed = 0;
    for (pid_t pid : pids)
        failed += status_of(pid);
    return failed;
}

// Two runs that overlap without excluding each other read the same
// address and both write the next: the counter then falls behind the
// number of runs by the addresses handed out twice. With through_link,
// MAC.DAT is a symbolic link to the counter in another folder, and every
// station must lock the file beside the counter.
void expect_every_run_counted(const std::vector<station> &stations, bool through_link = false)
{
    scratch s;
    std::string counter_dir = through_link ? s.at("store") : s.dir;
    mkdir(counter_dir.c_str(), 0755);
    write_file(counter_dir + "/MAC.DAT", "0000000FFFF0\r\n");
    if (through_link)
        symlink("store/MAC.DAT", s.at("MAC.DAT").c_str());
    int failed = run_stations(s.dir, stations);
    int runs = 0;
    for (const station &st : stations)
        runs += st.runs;
    std::string after = read_file(counter_dir + "/MAC.DAT").value_or("");
    long advance = strtol(after.c_str(), nullptr, 16) - 0xFFFF0;
    EXPECT_EQ(failed, 0) << "of " << runs << " runs";
    EXPECT_EQ(advance, runs) << runs - failed - advance << " addresses handed out twice";
    EXPECT_EQ(entries(counter_dir), counter_and_lock);
    if (through_link) {
        EXPECT_EQ(entries(s.dir), (std::vector<std::string>{"MAC.DAT", "store"}));
    }
}

TEST(Fleet, TwoWindowsPcsShareOneCounter)
{
    if (!*MACINC_SECOND_WINEPREFIX)
        GTEST_SKIP() << "needs a second prepared wine prefix, given as MACINC_SECOND_WINEPREFIX";
    auto second_pc = [] {
        setenv("WINEPREFIX", MACINC_SECOND_WINEPREFIX, 1);
    };
    std::vector<station> stations;
    for (int i = 0; i < 4; ++i) {
        stations.push_back({tool.command, {}, 25});
        stations.push_back({tool.command, second_pc, 25});
    }
    expect_every_run_counted(stations);
}

// A Linux run takes a fraction of the time of a wine run, so the Linux
// stations run more often, to overlap the wine runs throughout.
TEST(Fleet, LinuxAndWindowsStationsShareOneCounter)
{
    std::vector<station> stations;
    for (int i = 0; i < 4; ++i) {
        stations.push_back({tool.command, {}, 25});
        stations.push_back({{MACINC_PATH}, {}, 100});
    }
    expect_every_run_counted(stations);
}

// A counter reached through a symbolic link of the host: Linux follows it,
// and so does wine, to the one lock file beside the counter.
TEST(Fleet, LinuxAndWindowsStationsShareACounterThroughALink)
{
    std::vector<station> stations;
    for (int i = 0; i < 2; ++i) {
        stations.push_back({tool.command, {}, 25});
        stations.push_back({{MACINC_PATH}, {}, 100});
    }
    expect_every_run_counted(stations, true);
}

} // namespace
