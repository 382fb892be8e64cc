// sonabar-render stopped by a signal ends at once, keeps what it finished and leaves nothing unfinished; what a killed
// run left is removed by the next run over the same folders, and nothing that only looks like it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/midi/SmfBuilder.h"

extern char** environ;

namespace sonabar::render {
namespace {

namespace fs = std::filesystem;
using midi::testing::Bytes;
using midi::testing::smf;
using midi::testing::TempFolder;
using midi::testing::TrackBody;
using Clock = std::chrono::steady_clock;

// A piano note every second for `seconds` seconds, each held half a second (480 ticks a quarter at 120 bpm: 960 ticks
// a second): its last event comes at `seconds` - 0.5 s.
Bytes notesFor(int seconds) {
    TrackBody t;
    t.event(0, {0xc0, 0});
    for (int i = 0; i < seconds; ++i) {
        t.event(i == 0 ? 0 : 480, {0x90, std::uint8_t(48 + i % 24), 100})
            .event(480, {0x80, std::uint8_t(48 + i % 24), 0});
    }
    return smf(0, 480, {t.end()});
}

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t framesOf(const fs::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        return 0;
    }
    sf_close(file);
    return std::size_t(info.frames);
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (fs::directory_iterator it(folder, ignored), end; !ignored && it != end; it.increment(ignored)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool anyNameEndsWith(const fs::path& folder, const std::string& end) {
    for (const std::string& name : namesIn(folder)) {
        if (name.size() >= end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0) {
            return true;
        }
    }
    return false;
}

// The program running as a child, its output in files, its temporary folder `tmp`.
class RenderRun {
public:
    RenderRun(const fs::path& folder, const fs::path& tmp, std::vector<std::string> arguments)
        : out_(folder / "stdout.txt"), err_(folder / "stderr.txt") {
        arguments.insert(arguments.begin(), SONABAR_RENDER_PROGRAM);
        std::vector<char*> argv;
        for (std::string& a : arguments) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> environment = {"TMPDIR=" + tmp.string()};
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string(*e).rfind("TMPDIR=", 0) != 0) {
                environment.emplace_back(*e);
            }
        }
        std::vector<char*> envp;
        for (std::string& e : environment) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // As from a terminal, whatever this test was started with: the stop signals at their defaults.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
            sigaddset(&defaults, signal);
        }
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~RenderRun() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    std::string out() const { return readText(out_); }
    std::string err() const { return readText(err_); }

    // Waits, a few milliseconds at a time, until `ready` holds or the program has ended; false on either of those
    // two, or after `limit`.
    bool waitUntil(const std::function<bool()>& ready, std::chrono::seconds limit) const {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (ready()) {
                return true;
            }
            siginfo_t info{};
            if (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) {
                return false;  // ended without getting there
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // The wait status once the program has ended within `limit`; -1 if it has not (it is then killed).
    int end(std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        int status = 0;
        while (Clock::now() < deadline) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }

private:
    fs::path out_;
    fs::path err_;
    pid_t pid_ = -1;
};

// The songs of a run: a short one that is finished early, then long ones that are still playing at the stop.
struct Songs {
    std::vector<std::string> paths;
    std::vector<std::string> names;  // without extension
};

Songs makeSongs(const TempFolder& folder) {
    Songs songs;
    const std::pair<const char*, int> made[] = {{"first", 2}, {"long1", 240}, {"long2", 240}, {"long3", 240}};
    for (const auto& [name, seconds] : made) {
        songs.paths.push_back(folder.file(std::string(name) + ".mid", notesFor(seconds)));
        songs.names.emplace_back(name);
    }
    return songs;
}

TEST(RenderStop, EachStopSignalEndsTheRunAtOnceKeepingTheFinishedFilesAndLeavingNothingUnfinished) {
    const struct {
        int signal;
        int status;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
    for (const auto& c : cases) {
        SCOPED_TRACE(strsignal(c.signal));
        TempFolder folder;
        const Songs songs = makeSongs(folder);
        const fs::path out = folder.path() / "out";
        const fs::path tmp = folder.path() / "tmp";
        fs::create_directories(tmp);
        std::vector<std::string> arguments = {"--jobs", "2", "--output-dir", out.string()};
        arguments.insert(arguments.end(), songs.paths.begin(), songs.paths.end());
        RenderRun run(folder.path(), tmp, arguments);
        ASSERT_GT(run.pid(), 0);
        // Stopped once the short song has been written and the long ones are being recorded into their spools.
        const bool writing = run.waitUntil(
            [&] {
                if (run.out().find("first.wav") == std::string::npos) {
                    return false;
                }
                std::error_code ignored;
                for (fs::recursive_directory_iterator it(tmp, ignored), end; !ignored && it != end;
                     it.increment(ignored)) {
                    std::error_code sizeError;
                    if (it->is_regular_file(sizeError) && it->file_size(sizeError) > 1000000) {
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(30));
        ::kill(run.pid(), c.signal);
        const int status = run.end(std::chrono::seconds(20));
        ASSERT_TRUE(writing) << "the render did not get to its long songs\n" << run.out() << run.err();
        ASSERT_NE(status, -1) << "the render did not end within 20 s of the signal";
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), c.status) << run.err();

        // Nothing of the run is left in the temporary folder, and nothing unfinished beside the outputs.
        EXPECT_EQ(namesIn(tmp), std::vector<std::string>{});
        const std::string printed = run.out();
        std::size_t kept = 0;
        for (const std::string& name : namesIn(out)) {
            // Every file left is a song's whole output, listed as finished.
            const std::string song = name.substr(0, name.find('.'));
            EXPECT_EQ(name, song + ".wav") << "an unfinished file was left: " << name;
            const int seconds = song == "first" ? 2 : 240;
            EXPECT_GE(framesOf(out / name), std::size_t(seconds * 2 - 1) * 22050) << name << " is not whole";
            EXPECT_NE(printed.find((out / name).string()), std::string::npos) << name << " is not listed:\n" << printed;
            ++kept;
        }
        EXPECT_TRUE(fs::exists(out / "first.wav"));
        EXPECT_LT(kept, songs.paths.size()) << "the run was not stopped before its end";
        // The last line says why the run stopped and counts what was not finished.
        const std::string last = printed.substr(printed.rfind('\n', printed.size() - 2) + 1);
        EXPECT_EQ(last.rfind("Stopped by ", 0), 0u) << printed;
        EXPECT_NE(last.find(std::to_string(kept) + " rendered"), std::string::npos) << last;
        EXPECT_NE(last.find(std::to_string(songs.paths.size() - kept) + " not rendered"), std::string::npos) << last;
        EXPECT_EQ(run.err(), "");
    }
}

// Loudness measured, FLAC encoded: a song's file stays unfinished a while.
std::vector<std::string> slowSave(const fs::path& out, const std::string& song) {
    return {"--format", "flac", "--normalise", "loudness", "--output-dir", out.string(), song};
}

TEST(RenderStop, AStopWhileASongsFileIsWrittenGivesItUpAndRemovesIt) {
    TempFolder folder;
    const std::string song = folder.file("long.mid", notesFor(300));
    const fs::path out = folder.path() / "out";
    const fs::path tmp = folder.path() / "tmp";
    fs::create_directories(tmp);
    RenderRun run(folder.path(), tmp, slowSave(out, song));
    ASSERT_GT(run.pid(), 0);
    const bool saving = run.waitUntil([&] { return anyNameEndsWith(out, ".part"); }, std::chrono::seconds(60));
    ::kill(run.pid(), SIGTERM);
    const int status = run.end(std::chrono::seconds(20));
    ASSERT_TRUE(saving) << "the render was not seen writing its file\n" << run.out() << run.err();
    ASSERT_NE(status, -1) << "the render did not end within 20 s of the signal";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 143) << run.err();
    EXPECT_EQ(namesIn(out), std::vector<std::string>{});
    EXPECT_EQ(namesIn(tmp), std::vector<std::string>{});
    EXPECT_NE(run.out().find("Stopped by SIGTERM before any song was finished; 1 not rendered"), std::string::npos)
        << run.out();
    EXPECT_EQ(run.err(), "");
}

TEST(RenderStop, ARunAfterAKilledOneRemovesWhatItLeftInOneLineAndNothingThatOnlyLooksLikeIt) {
    TempFolder folder;
    const std::string song = folder.file("long.mid", notesFor(300));
    const fs::path out = folder.path() / "out";
    const fs::path tmp = folder.path() / "tmp";
    fs::create_directories(tmp);
    // Killed while it writes the song's file.
    const std::vector<std::string> arguments = slowSave(out, song);
    pid_t killed = -1;
    {
        RenderRun run(folder.path(), tmp, arguments);
        ASSERT_GT(run.pid(), 0);
        const bool saving = run.waitUntil([&] { return anyNameEndsWith(out, ".part"); }, std::chrono::seconds(60));
        ::kill(run.pid(), SIGKILL);
        killed = run.pid();
        const int status = run.end(std::chrono::seconds(10));
        ASSERT_TRUE(saving) << "the render was not seen writing its file\n" << run.out() << run.err();
        ASSERT_NE(status, -1) << "the killed render did not end";
        ASSERT_TRUE(WIFSIGNALED(status));
    }
    const std::vector<std::string> leftInOut = namesIn(out);
    const std::vector<std::string> leftInTmp = namesIn(tmp);
    ASSERT_EQ(leftInOut.size(), 1u);
    ASSERT_EQ(leftInTmp.size(), 1u);
    const std::string dead = std::to_string(killed);
    const std::string alive = std::to_string(::getpid());  // this test's own process
    EXPECT_EQ(leftInOut[0].rfind("long.flac.sonabar-" + dead + "-", 0), 0u) << leftInOut[0];
    EXPECT_EQ(leftInTmp[0].rfind("sonabar-render-" + dead + "-", 0), 0u) << leftInTmp[0];

    // Files of the user's that look like them: other names, a live process's, a folder where a file is written.
    const std::vector<std::string> userFiles = {
        "long.flac.Ab12Cd",                                // the form of a save's name elsewhere
        "long.flac.part",                                  // a download's
        "long.flac.sonabar-" + alive + "-Ab12Cd.part",     // a process that is there
        "long.flac.sonabar-" + dead + "-Ab12.part",        // not the letters a save adds
        "long.flac.sonabar-0" + dead + "-Ab12Cd.part",     // not a number the system writes
        ".sonabar-" + dead + "-Ab12Cd.part",               // no saved name before it
        "long.flac.sonabar-" + dead + "-Ab12Cd.part.mp3",  // something else's
    };
    for (const std::string& name : userFiles) {
        std::ofstream(out / name) << "the user's";
    }
    fs::create_directories(out / ("folder.sonabar-" + dead + "-Ab12Cd.part"));
    const std::vector<std::string> userFolders = {"sonabar-render-" + alive + "-Ab12Cd", "sonabar-render-Ab12Cd",
                                                  "sonabar-render-" + dead + "-Ab12", "sonabar-render-" + dead};
    for (const std::string& name : userFolders) {
        fs::create_directories(tmp / name);
        std::ofstream(tmp / name / "inside") << "the user's";
    }
    std::ofstream(tmp / ("sonabar-render-" + dead + "-Zz99Yy")) << "a file, not a folder";

    RenderRun again(folder.path(), tmp, arguments);
    ASSERT_GT(again.pid(), 0);
    const int status = again.end(std::chrono::seconds(120));
    ASSERT_NE(status, -1) << "the second run did not end";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << again.err();
    EXPECT_EQ(again.err(), "");
    // One line says what went, then the song is rendered as in any run.
    std::istringstream lines(again.out());
    std::vector<std::string> said;
    for (std::string line; std::getline(lines, line);) {
        said.push_back(line);
    }
    ASSERT_EQ(said.size(), 3u) << again.out();
    EXPECT_EQ(said[0].rfind("Sound: ", 0), 0u);
    EXPECT_EQ(
        said[1].rfind("Removed what an ended run left unfinished: 1 unfinished file and 1 recordings folder (", 0), 0u)
        << said[1];
    EXPECT_NE(said[1].find(out.string()), std::string::npos) << said[1];
    EXPECT_NE(said[1].find(tmp.string()), std::string::npos) << said[1];
    EXPECT_NE(said[2].find((out / "long.flac").string()), std::string::npos) << said[2];
    EXPECT_GE(framesOf(out / "long.flac"), std::size_t(300 * 2 - 1) * 22050);

    std::vector<std::string> expectedOut = userFiles;
    expectedOut.push_back("folder.sonabar-" + dead + "-Ab12Cd.part");
    expectedOut.push_back("long.flac");
    std::sort(expectedOut.begin(), expectedOut.end());
    EXPECT_EQ(namesIn(out), expectedOut);
    for (const std::string& name : userFiles) {
        EXPECT_EQ(readText(out / name), "the user's") << name;
    }
    std::vector<std::string> expectedTmp = userFolders;
    expectedTmp.push_back("sonabar-render-" + dead + "-Zz99Yy");
    std::sort(expectedTmp.begin(), expectedTmp.end());
    EXPECT_EQ(namesIn(tmp), expectedTmp);
    for (const std::string& name : userFolders) {
        EXPECT_EQ(readText(tmp / name / "inside"), "the user's") << name;
    }

    // A run over a finished folder counts as before: the song skipped, status 0, and nothing said of leftovers.
    RenderRun third(folder.path(), tmp, arguments);
    const int thirdStatus = third.end(std::chrono::seconds(60));
    ASSERT_NE(thirdStatus, -1) << "the third run did not end";
    ASSERT_TRUE(WIFEXITED(thirdStatus));
    EXPECT_EQ(WEXITSTATUS(thirdStatus), 0);
    EXPECT_EQ(third.out().find("Removed"), std::string::npos) << third.out();
    EXPECT_NE(third.out().find("skipped"), std::string::npos) << third.out();
}

}  // namespace
}  // namespace sonabar::render
