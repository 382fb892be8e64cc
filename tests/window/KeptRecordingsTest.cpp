// Recordings that outlive their process: one killed while recording, one closed unsaved. Other readers open what a
// killed recording left, and the next start of the window offers each kept recording to save, discard or keep.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LocaleGuard.h"
#include "platform/mci/MediaControl.h"
#include "platform/midi/SmfBuilder.h"
#include "window/MainWindow.h"
#include "window/WindowTestSupport.h"

extern char** environ;

namespace sonabar {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRate = 44100;

// Sets an environment variable for the length of a test and puts the old value back.
class EnvironmentGuard {
public:
    EnvironmentGuard(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name); old != nullptr) {
            old_ = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~EnvironmentGuard() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    EnvironmentGuard(const EnvironmentGuard&) = delete;
    EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A user's private state folder (where recordings are kept) and music folder (where the start-up offer saves).
class UserFolders {
public:
    UserFolders()
        : state_("XDG_STATE_HOME", (root.path() + QStringLiteral("/state")).toStdString()),
          config_("XDG_CONFIG_HOME", (root.path() + QStringLiteral("/config")).toStdString()) {
        std::filesystem::create_directories(configHome());
        std::ofstream(configHome() + "/user-dirs.dirs") << "XDG_MUSIC_DIR=\"" << music() << "\"\n";
    }
    std::string stateHome() const { return (root.path() + QStringLiteral("/state")).toStdString(); }
    std::string kept() const { return stateHome() + "/sonabar"; }
    std::string configHome() const { return (root.path() + QStringLiteral("/config")).toStdString(); }
    std::string music() const { return (root.path() + QStringLiteral("/Music")).toStdString(); }
    QTemporaryDir root;

private:
    EnvironmentGuard state_;
    EnvironmentGuard config_;
};

std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> paths;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        paths.push_back(entry.path().string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

struct Sound {
    bool opened = false;
    int rate = 0;
    int channels = 0;
    std::vector<std::int16_t> samples;  // interleaved
    std::size_t frames() const { return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0; }
};

Sound readWithLibsndfile(const std::string& path) {
    Sound sound;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        return sound;
    }
    sound.opened = true;
    sound.rate = info.samplerate;
    sound.channels = info.channels;
    sound.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    sound.samples.resize(static_cast<std::size_t>(sf_readf_short(file, sound.samples.data(), info.frames)) *
                         static_cast<std::size_t>(info.channels));
    sf_close(file);
    return sound;
}

// What Python's wave module finds in a file: "channels sample-width rate frames", or its error.
std::string readWithPythonWave(const std::string& path) {
    const std::string command =
        "/usr/bin/python3 -c 'import sys, wave; w = wave.open(sys.argv[1], \"rb\"); "
        "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes())' '" +
        path + "' 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "cannot run python3";
    }
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    pclose(pipe);
    return output;
}

// Twelve seconds of notes, a new pitch every quarter second, so that every part of a recording of it differs.
std::string writeLongSong(const std::string& folder) {
    midi::testing::TrackBody track;
    track.tempo(0, 500000).event(0, {0xC0, 0});
    for (int i = 0; i < 48; ++i) {
        const auto note = static_cast<std::uint8_t>(48 + (i * 7) % 36);
        track.event(0, {0x90, note, 100}).event(240, {0x80, note, 64});
    }
    track.end(0);
    const midi::testing::Bytes bytes = midi::testing::smf(0, 480, {track});
    const std::string path = folder + "/long.mid";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// The command shell as a child process, fed line by line; its replies and errors come back as lines.
class ShellProcess {
public:
    explicit ShellProcess(const std::vector<std::string>& setting) {
        // A shell that died answers a write with an error, not by ending this process.
        signal(SIGPIPE, SIG_IGN);
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            bool replaced = false;
            for (const std::string& set : setting) {
                replaced = replaced || text.compare(0, set.find('=') + 1, set, 0, set.find('=') + 1) == 0;
            }
            if (!replaced) {
                environment.push_back(text);
            }
        }
        environment.insert(environment.end(), setting.begin(), setting.end());
        std::vector<char*> envp;
        for (std::string& text : environment) {
            envp.push_back(text.data());
        }
        envp.push_back(nullptr);
        int input[2];
        int output[2];
        if (pipe(input) != 0 || pipe(output) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(input[0], STDIN_FILENO);
            dup2(output[1], STDOUT_FILENO);
            dup2(output[1], STDERR_FILENO);
            close(input[1]);
            close(output[0]);
            char program[] = SONABAR_MCI_PROGRAM;
            char* argv[] = {program, nullptr};
            execve(program, argv, envp.data());
            _exit(127);
        }
        close(input[0]);
        close(output[1]);
        toChild_ = input[1];
        fromChild_ = output[0];
    }
    ~ShellProcess() {
        killNow();
        close(toChild_);
        close(fromChild_);
    }

    bool started() const { return pid_ > 0; }

    // Sends one command and waits, at most `limit`, for its one line of reply.
    std::string ask(const std::string& command, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        const std::string line = command + "\n";
        if (write(toChild_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return "error: the shell does not read";
        }
        const auto until = Clock::now() + limit;
        std::size_t end;
        while ((end = buffered_.find('\n')) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            pollfd wait{fromChild_, POLLIN, 0};
            char chunk[512];
            ssize_t got = 0;
            if (left <= 0 || poll(&wait, 1, static_cast<int>(left)) <= 0 ||
                (got = read(fromChild_, chunk, sizeof chunk)) <= 0) {
                return "error: no reply to " + command;
            }
            buffered_.append(chunk, static_cast<std::size_t>(got));
        }
        std::string reply = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return reply;
    }

    // Kills the shell as a crash would; returns true when SIGKILL is what ended it.
    bool killNow() {
        if (pid_ <= 0) {
            return false;
        }
        kill(pid_, SIGKILL);
        int status = 0;
        const bool killed = waitpid(pid_, &status, 0) == pid_ && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        pid_ = -1;
        return killed;
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string buffered_;
};

// "DD-MM-YYYY_HH.MM.SS", as a French date and time stand in a file name, as local seconds since the epoch.
std::time_t frenchNameTime(const QString& text) {
    static const QRegularExpression form(QStringLiteral("^(\\d\\d)-(\\d\\d)-(\\d{4})_(\\d\\d)\\.(\\d\\d)\\.(\\d\\d)$"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch()) {
        return 0;
    }
    std::tm local{};
    local.tm_mday = match.captured(1).toInt();
    local.tm_mon = match.captured(2).toInt() - 1;
    local.tm_year = match.captured(3).toInt() - 1900;
    local.tm_hour = match.captured(4).toInt();
    local.tm_min = match.captured(5).toInt();
    local.tm_sec = match.captured(6).toInt();
    local.tm_isdst = -1;
    return std::mktime(&local);
}

struct Question {
    std::vector<KeptChoice> answers;
    std::vector<QString> asked;
    KeptQuestion ask() {
        return [this](const QString& text) {
            asked.push_back(text);
            const KeptChoice answer = answers.empty() ? KeptChoice::Later : answers.front();
            if (!answers.empty()) {
                answers.erase(answers.begin());
            }
            return answer;
        };
    }
};

// Starts the window as the program does, on the real state folder, with scripted answers to the offer; the media
// service is a scripted one, as only what the start-up does with kept recordings is looked at.
std::unique_ptr<Rec> startWindow(testing::ScriptedService& service, Question& question) {
    testing::ensureApplication();
    return std::make_unique<Rec>(RecEnvironment{service.send(),
                                                service.sink(),
                                                std::make_shared<testing::ScriptedDialog>(),
                                                &currentDateTime,
                                                [] {},
                                                {},
                                                stateFolderStore(),
                                                question.ask()});
}

// A recording killed after ten seconds keeps all but at most its last second, for libsndfile and for Python's
// wave module alike; the next start of the window offers it and saves it, whole, under a name made from its times.
TEST(KeptRecordings, AKilledRecordingOpensElsewhereAndTheNextStartSavesIt) {
    UserFolders folders;
    ASSERT_TRUE(folders.root.isValid());
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/python3")) << "scripts/setup --test installs python3";
    const std::string song = writeLongSong(folders.root.path().toStdString());

    // Real time: the header is made valid by the wall clock, and so is what "the last second" means.
    ShellProcess shell({"SONABAR_SOUND_CARD=virtual", "SONABAR_CARD_SPEED=1", "XDG_STATE_HOME=" + folders.stateHome()});
    ASSERT_TRUE(shell.started());
    const std::time_t opened = std::time(nullptr);
    for (const std::string& command :
         {"open \"" + song + "\" type sequencer alias m", std::string("open new type waveaudio alias c"),
          std::string("set c time format ms"), std::string("record c")}) {
        const std::string reply = shell.ask(command);
        ASSERT_NE(reply.rfind("error", 0), 0u) << command << ": " << reply;
    }
    const auto recording = Clock::now();
    ASSERT_EQ(shell.ask("play m"), "");

    // Ten seconds of recording as the device counts them, at most twenty of waiting.
    std::this_thread::sleep_until(recording + std::chrono::seconds(10));
    long recordedMs = 0;
    while (recordedMs < 10000 && Clock::now() - recording < std::chrono::seconds(20)) {
        const std::string reply = shell.ask("status c length");
        recordedMs = std::strtol(reply.c_str(), nullptr, 10);
        ASSERT_NE(reply.rfind("error", 0), 0u) << reply;
        if (recordedMs < 10000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ASSERT_GE(recordedMs, 10000);
    ASSERT_TRUE(shell.killNow());
    const std::time_t killed = std::time(nullptr);

    const std::vector<std::string> kept = filesIn(folders.kept());
    ASSERT_EQ(kept.size(), 1u);
    const Sound byLibsndfile = readWithLibsndfile(kept[0]);
    ASSERT_TRUE(byLibsndfile.opened);
    EXPECT_EQ(byLibsndfile.rate, kRate);
    EXPECT_EQ(byLibsndfile.channels, 2);
    const double sndfileSeconds = static_cast<double>(byLibsndfile.frames()) / kRate;
    EXPECT_GE(sndfileSeconds, 9.0);
    EXPECT_LE(sndfileSeconds, recordedMs / 1000.0 + 0.5);

    const std::string python = readWithPythonWave(kept[0]);
    int channels = 0;
    int width = 0;
    int rate = 0;
    long frames = 0;
    ASSERT_EQ(std::sscanf(python.c_str(), "%d %d %d %ld", &channels, &width, &rate, &frames), 4) << python;
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(width, 2);
    EXPECT_EQ(rate, kRate);
    const double pythonSeconds = static_cast<double>(frames) / kRate;
    EXPECT_GE(pythonSeconds, 9.0);
    std::printf("killed after %.3f s recorded: libsndfile reads %.3f s, Python's wave %.3f s\n", recordedMs / 1000.0,
                sndfileSeconds, pythonSeconds);
    // The song is in it: a recording of silence would prove nothing about where its frames are.
    ASSERT_NE(std::count(byLibsndfile.samples.begin(), byLibsndfile.samples.end(), 0),
              static_cast<std::ptrdiff_t>(byLibsndfile.samples.size()));

    // The next start.
    testing::LocaleGuard french(QLocale(QLocale::French, QLocale::France));
    testing::ScriptedService service;
    Question question{{KeptChoice::Save}, {}};
    { auto rec = startWindow(service, question); }
    ASSERT_EQ(question.asked.size(), 1u);
    EXPECT_TRUE(question.asked[0].contains(QStringLiteral("1 unsaved recording "))) << question.asked[0].toStdString();
    const QRegularExpressionMatch length =
        QRegularExpression(QStringLiteral("(\\d+\\.\\d) s")).match(question.asked[0]);
    ASSERT_TRUE(length.hasMatch()) << question.asked[0].toStdString();
    // At least what other readers find, at most what was recorded.
    EXPECT_GE(length.captured(1).toDouble(), sndfileSeconds - 0.05);
    EXPECT_LE(length.captured(1).toDouble(), recordedMs / 1000.0 + 0.5);

    const std::vector<std::string> saved = filesIn(folders.music());
    ASSERT_EQ(saved.size(), 1u);
    const QString name = QString::fromStdString(std::filesystem::path(saved[0]).filename().string());
    const QRegularExpressionMatch times =
        QRegularExpression(QStringLiteral("^Radio_from_(.+)_to_(.+)\\.wav$")).match(name);
    ASSERT_TRUE(times.hasMatch()) << name.toStdString();
    const std::time_t start = frenchNameTime(times.captured(1));
    const std::time_t stop = frenchNameTime(times.captured(2));
    EXPECT_GE(start, opened - 1) << name.toStdString();
    EXPECT_LE(start, opened + 2) << name.toStdString();
    EXPECT_GE(stop, killed - 2) << name.toStdString();
    EXPECT_LE(stop, killed) << name.toStdString();
    EXPECT_EQ(service.messages, std::vector<QString>{QStringLiteral("The recording has been saved\r\nFilename: ") +
                                                     QString::fromStdString(saved[0])});

    // Every frame another reader found, in its place, and whatever more the recording held on disk.
    const Sound back = readWithLibsndfile(saved[0]);
    ASSERT_TRUE(back.opened);
    EXPECT_EQ(back.rate, kRate);
    EXPECT_EQ(back.channels, 2);
    ASSERT_GE(back.samples.size(), byLibsndfile.samples.size());
    EXPECT_LE(back.frames(), static_cast<std::size_t>(recordedMs + 500) * kRate / 1000);
    EXPECT_TRUE(std::equal(byLibsndfile.samples.begin(), byLibsndfile.samples.end(), back.samples.begin()))
        << "the saved recording differs from the kept one";
    EXPECT_EQ(filesIn(folders.kept()), std::vector<std::string>{});
    std::printf("the next start offered it as %s s and saved %.3f s\n", length.captured(1).toUtf8().constData(),
                static_cast<double>(back.frames()) / kRate);
}

// Each answer at start-up does what it says, to a recording a closed capture kept: saved into the music folder and
// gone from the state folder, discarded, or left for later, when it stays whole and is offered again.
TEST(KeptRecordings, EachAnswerAtStartUpDoesWhatItSays) {
    struct Case {
        const char* what;
        KeptChoice answer;
        bool savedToMusic;
        bool stays;
    };
    const Case cases[] = {
        {"save", KeptChoice::Save, true, false},
        {"discard", KeptChoice::Discard, false, false},
        {"later", KeptChoice::Later, false, true},
    };
    testing::LocaleGuard french(QLocale(QLocale::French, QLocale::France));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UserFolders folders;
        ASSERT_TRUE(folders.root.isValid());
        char reply[64] = {};
        for (const char* command : {"open new type waveaudio alias kept", "set kept time format ms",
                                    "record kept to 500 wait", "close kept"}) {
            ASSERT_EQ(mci::sendString(command, reply, sizeof reply, 0), 0) << command;
        }
        const std::vector<std::string> closed = filesIn(folders.kept());
        ASSERT_EQ(closed.size(), 1u);
        const Sound before = readWithLibsndfile(closed[0]);
        ASSERT_EQ(before.frames(), static_cast<std::size_t>(kRate / 2));

        testing::ScriptedService service;
        Question question{{c.answer}, {}};
        { auto rec = startWindow(service, question); }
        ASSERT_EQ(question.asked.size(), 1u);
        EXPECT_TRUE(question.asked[0].contains(QStringLiteral("0.5 s"))) << question.asked[0].toStdString();

        const std::vector<std::string> music = filesIn(folders.music());
        ASSERT_EQ(music.size(), c.savedToMusic ? 1u : 0u);
        if (c.savedToMusic) {
            EXPECT_EQ(readWithLibsndfile(music[0]).samples, before.samples);
            EXPECT_EQ(service.messages.size(), 1u);
        } else {
            EXPECT_EQ(service.messages, std::vector<QString>{});
        }
        const std::vector<std::string> left = filesIn(folders.kept());
        ASSERT_EQ(left.size(), c.stays ? 1u : 0u);
        if (c.stays) {
            EXPECT_EQ(readWithLibsndfile(left[0]).samples, before.samples);
        }

        // The next start offers only what is still kept; this time it is discarded.
        Question again{{KeptChoice::Discard}, {}};
        { auto rec = startWindow(service, again); }
        EXPECT_EQ(again.asked.size(), c.stays ? 1u : 0u);
        EXPECT_EQ(filesIn(folders.kept()), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace sonabar
