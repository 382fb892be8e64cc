#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mci/ErrorCodes.h"
#include "platform/mci/MediaControl.h"
#include "platform/ui/EndSignals.h"
#include "window/MainWindow.h"
#include "window/WindowTestSupport.h"

extern char** environ;

namespace sonabar {
namespace {

std::vector<std::filesystem::path> recordingsIn(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        // Each recording has a details file beside it; the recordings are the WAVE files.
        if (entry.path().extension() == ".wav") {
            found.push_back(entry.path());
        }
    }
    return found;
}

sf_count_t framesIn(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        return -1;
    }
    sf_close(file);
    return info.frames;
}

// The session's end (SIGTERM at a logout) in the middle of a recording that was not saved ends the window as its
// Exit does: the recording stays in the user's state folder, whole up to the end, for the next start to offer.
TEST(EndOnSignal, AnUnsavedRecordingIsKeptAsOnExit) {
    testing::ensureApplication();
    const char* stateHome = std::getenv("XDG_STATE_HOME");
    ASSERT_NE(stateHome, nullptr);
    const std::filesystem::path spool = std::filesystem::path(stateHome) / "sonabar";
    bool installed = false;
    for (const bool bySignal : {false, true}) {
        SCOPED_TRACE(bySignal ? "SIGTERM" : "Exit");
        std::filesystem::remove_all(spool);
        std::vector<QString> messages;
        auto rec = std::make_unique<Rec>(RecEnvironment{
            &mci::sendString, [&](const QString& text) { messages.push_back(text); },
            std::make_shared<testing::ScriptedDialog>(), [] { return testing::at(2026, 12, 12, 12, 0, 0); }, [] {},
            [](std::int32_t code) { return QString::fromStdString(mci::errorText(code)); }});
        bool ended = false;
        if (bySignal && !installed) {
            endOnSignals([&rec, &ended] {
                rec->ExitMe_Click();
                ended = true;
            });
            installed = true;
        }
        rec->Recording_Click();
        // A third of a second of recording as the capture counts it.
        ASSERT_TRUE(QTest::qWaitFor(
            [] {
                // In frames: the window sets the time format it wants before each of its own queries.
                char length[32] = {};
                return mci::sendString("set capture time format samples", nullptr, 0, 0) == 0 &&
                       mci::sendString("status capture length", length, sizeof length, 0) == 0 &&
                       std::atol(length) >= 44100 * 3 / 10;
            },
            20000));
        if (bySignal) {
            ASSERT_EQ(std::raise(SIGTERM), 0);
            EXPECT_TRUE(QTest::qWaitFor([&] { return ended; }, 5000));
        } else {
            rec->ExitMe_Click();
        }
        rec.reset();
        EXPECT_TRUE(messages.empty()) << messages.front().toStdString();
        const std::vector<std::filesystem::path> kept = recordingsIn(spool);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_GE(framesIn(kept[0]), 44100 * 3 / 10);
    }
    std::filesystem::remove_all(spool);
}

std::string contentsOf(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

// True while another open file holds the lock on `path` (flock, as Sonabar takes it).
bool lockedElsewhere(const std::filesystem::path& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return locked;
}

// Whether the process's main thread is blocked in poll (an event loop waiting for events); nullopt when the system
// does not say.
std::optional<bool> waitsForEvents(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    std::string call;
    if (!(file >> call)) {
        return std::nullopt;
    }
    long number = -1;
    try {
        number = std::stol(call);
    } catch (...) {
        return false;  // "running"
    }
#ifdef SYS_poll
    if (number == SYS_poll) {
        return true;
    }
#endif
    return number == SYS_ppoll;
}

// Starts the program `sonabar` as a user starts it, with `setting` added to this process's environment, its output
// into `log`.
pid_t startProgram(const std::vector<std::string>& setting, const std::string& log) {
    std::vector<std::string> environment = testing::environmentWith(setting);
    std::vector<char*> envp;
    for (std::string& text : environment) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    char program[] = SONABAR_PROGRAM;
    char* argv[] = {program, nullptr};
    const int output = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = fork();
    if (pid == 0) {
        // As from a desktop: no signal blocked or ignored.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (const int number : {SIGPIPE, SIGTERM, SIGHUP, SIGINT}) {
            signal(number, SIG_DFL);
        }
        dup2(output, STDOUT_FILENO);
        dup2(output, STDERR_FILENO);
        execve(program, argv, envp.data());
        _exit(127);
    }
    close(output);
    return pid;
}

// The session ends (a logout's SIGTERM, a closed terminal's SIGHUP, Ctrl+C) while the program's start-up offer of
// kept recordings waits for the user: the program ends as its Exit does, with status 0, and the kept recording stays
// as it was, to be offered at the next start. While the offer is up, the recording is that program's: a window of
// another process is not offered it; a crash (SIGKILL) leaves it to the next start, not locked.
TEST(EndOnSignal, ASignalDuringTheStartUpOfferEndsTheProgramAsExitKeepingEverything) {
    testing::ensureApplication();
    struct Case {
        const char* what;
        int signal;
        bool endsAsExit;
    };
    const Case cases[] = {
        {"SIGTERM", SIGTERM, true},
        {"SIGHUP", SIGHUP, true},
        {"SIGINT", SIGINT, true},
        {"SIGKILL", SIGKILL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir home;
        ASSERT_TRUE(home.isValid());
        const std::filesystem::path root = home.path().toStdString();
        const std::filesystem::path kept = root / "state" / "sonabar";
        std::filesystem::create_directories(kept);
        std::filesystem::permissions(kept, std::filesystem::perms::owner_all);
        const std::filesystem::path recording = kept / "capture-20261213-090000-Ab12Cd.wav";
        {
            SF_INFO info{};
            info.samplerate = 44100;
            info.channels = 2;
            info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
            SNDFILE* file = sf_open(recording.c_str(), SFM_WRITE, &info);
            ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
            std::vector<std::int16_t> ramp(2 * 22050);
            for (std::size_t i = 0; i < ramp.size(); ++i) {
                ramp[i] = static_cast<std::int16_t>(i % 20000);
            }
            ASSERT_EQ(sf_writef_short(file, ramp.data(), 22050), 22050);
            sf_close(file);
        }
        const std::string before = contentsOf(recording);
        testing::EnvironmentGuard state("XDG_STATE_HOME", (root / "state").string());

        const std::string log = (root / "output.txt").string();
        const pid_t pid = startProgram({"HOME=" + root.string(), "XDG_STATE_HOME=" + (root / "state").string(),
                                        "XDG_CONFIG_HOME=" + (root / "config").string(),
                                        "QT_QPA_PLATFORM=offscreen", "SONABAR_SOUND_CARD=virtual"},
                                       log);
        ASSERT_GT(pid, 0);
        // The offer is up once the program holds the recording and waits for events (at most 20 s on a busy
        // machine): no event loop runs in the window's start but the offer's.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool offered = false;
        bool exited = false;
        int status = 0;
        while (!offered && !exited && std::chrono::steady_clock::now() < until) {
            exited = waitpid(pid, &status, WNOHANG) == pid;
            offered = !exited && lockedElsewhere(recording) && waitsForEvents(pid).value_or(true);
            if (!offered) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (!offered) {
            if (!exited) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
            FAIL() << "the program did not offer the kept recording within 20 s: " << contentsOf(log);
        }
        EXPECT_EQ(stateFolderStore().find().size(), 0u) << "offered to another process's window as well";

        ASSERT_EQ(kill(pid, c.signal), 0);
        bool ended = false;
        const auto endBy = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!ended && std::chrono::steady_clock::now() < endBy) {
            ended = waitpid(pid, &status, WNOHANG) == pid;
            if (!ended) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "the program had not ended 20 s after the signal: " << contentsOf(log);
        }
        if (c.endsAsExit) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                        : "status " + std::to_string(WEXITSTATUS(status)))
                << "\n" << contentsOf(log);
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        }

        // Nothing else is left beside it (the window's own empty recording went with its Exit), and it is exactly
        // what it was, under its name: offered again at the next start, as one nobody was asked about.
        std::vector<std::filesystem::path> left;
        for (const auto& entry : std::filesystem::directory_iterator(kept)) {
            left.push_back(entry.path());
        }
        EXPECT_EQ(left, std::vector<std::filesystem::path>{recording});
        EXPECT_EQ(contentsOf(recording), before);
        const std::vector<KeptRecordingInfo> next = stateFolderStore().find();
        ASSERT_EQ(next.size(), 1u);
        EXPECT_EQ(next[0].path.toStdString(), recording.string());
        EXPECT_FALSE(next[0].postponed);
    }
}

}  // namespace
}  // namespace sonabar
