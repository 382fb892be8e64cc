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
#include <QTimer>
#include <algorithm>
#include <cmath>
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
#include "settings/Settings.h"
#include "window/MainWindow.h"
#include "window/WindowTestSupport.h"

extern char** environ;

namespace sonabar {
namespace {

using Clock = std::chrono::steady_clock;
using testing::UserFolders;
constexpr int kRate = 44100;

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
        std::vector<std::string> environment = testing::environmentWith(setting);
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

// The start-up offer's dialog, scripted: it records each offer and answers with the given choices, "keep for later"
// for rows beyond them.
struct Question {
    std::vector<KeptChoice> answers;
    std::vector<KeptOffer> asked;
    KeptQuestion ask() {
        return [this](const KeptOffer& offer) {
            asked.push_back(offer);
            std::vector<KeptChoice> chosen = answers;
            chosen.resize(offer.rows.size(), KeptChoice::Later);
            return chosen;
        };
    }
};

// The recordings (not their details files) in a folder.
std::vector<std::string> recordingsIn(const std::string& folder) {
    std::vector<std::string> paths;
    for (const std::string& path : filesIn(folder)) {
        if (std::filesystem::path(path).extension() == ".wav") {
            paths.push_back(path);
        }
    }
    return paths;
}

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

    const std::vector<std::string> kept = recordingsIn(folders.kept());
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
    ASSERT_EQ(question.asked[0].rows.size(), 1u);
    EXPECT_TRUE(question.asked[0].text.contains(QStringLiteral("1 unsaved recording ")))
        << question.asked[0].text.toStdString();
    const QRegularExpressionMatch length =
        QRegularExpression(QStringLiteral("^(\\d+\\.\\d) s$")).match(question.asked[0].rows[0].length);
    ASSERT_TRUE(length.hasMatch()) << question.asked[0].rows[0].length.toStdString();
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
    // The box names the file and says what it holds, as played (the default level): the song never reached full
    // scale, so nothing was clipped (checked on the file below).
    ASSERT_EQ(service.messages.size(), 1u);
    const QString said = service.messages[0];
    EXPECT_TRUE(said.startsWith(QStringLiteral("The recording has been saved\r\nFilename: ") +
                                QString::fromStdString(saved[0]) + QStringLiteral("\r\nLoudness ")))
        << said.toStdString();
    EXPECT_TRUE(said.endsWith(QStringLiteral(" dBTP, no sample clipped"))) << said.toStdString();

    // Every frame another reader found, in its place, and whatever more the recording held on disk.
    const Sound back = readWithLibsndfile(saved[0]);
    ASSERT_TRUE(back.opened);
    EXPECT_EQ(back.rate, kRate);
    EXPECT_EQ(back.channels, 2);
    ASSERT_GE(back.samples.size(), byLibsndfile.samples.size());
    EXPECT_LE(back.frames(), static_cast<std::size_t>(recordedMs + 500) * kRate / 1000);
    EXPECT_TRUE(std::equal(byLibsndfile.samples.begin(), byLibsndfile.samples.end(), back.samples.begin()))
        << "the saved recording differs from the kept one";
    EXPECT_EQ(std::count_if(back.samples.begin(), back.samples.end(),
                            [](std::int16_t v) { return v == 32767 || v == -32768; }),
              0);
    EXPECT_EQ(filesIn(folders.kept()), std::vector<std::string>{}) << "the recording and its details are gone";
    std::printf("the next start offered it as %s s and saved %.3f s\n", length.captured(1).toUtf8().constData(),
                static_cast<double>(back.frames()) / kRate);
}

// The start-up save brings a recording to the level the user chose, as every save does, and its box says what was
// written. The kept recording is five seconds of a stereo 1 kHz sine at -23 dBFS, which measures -23 LUFS; at
// "loudness -16" it is saved 7 dB louder: its peak at 10^(-16/20) of full scale, as loudness and true peak -16.
TEST(KeptRecordings, TheStartUpSaveIsAtTheUsersLevelAndSaysWhatItWrote) {
    UserFolders folders;
    ASSERT_TRUE(folders.root.isValid());
    settings::Settings chosen;
    chosen.level = {sound::LevelMode::Loudness, -16.0};
    ASSERT_EQ(settings::save(chosen), "");

    std::filesystem::create_directories(folders.kept());
    const std::string kept = folders.kept() + "/capture-20261213-090000-Ab12Cd.wav";
    const double amplitude = std::pow(10.0, -23.0 / 20.0);
    {
        SF_INFO info{};
        info.samplerate = kRate;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open(kept.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        std::vector<std::int16_t> tone(2 * 5 * kRate);
        for (std::size_t i = 0; i < tone.size() / 2; ++i) {
            const double value = amplitude * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / kRate);
            tone[2 * i] = tone[2 * i + 1] = static_cast<std::int16_t>(std::lrint(value * 32768.0));
        }
        ASSERT_EQ(sf_writef_short(file, tone.data(), 5 * kRate), 5 * kRate);
        sf_close(file);
    }

    testing::ScriptedService service;
    Question question{{KeptChoice::Save}, {}};
    { auto rec = startWindow(service, question); }
    ASSERT_EQ(question.asked.size(), 1u);
    // 5 s of 16-bit stereo, 882000 bytes and a header: about 1 MB.
    EXPECT_TRUE(question.asked[0].text.startsWith(QStringLiteral("Sonabar kept 1 unsaved recording from an earlier "
                                                                 "run (1 MB).")))
        << question.asked[0].text.toStdString();
    const std::vector<std::string> saved = filesIn(folders.music());
    ASSERT_EQ(saved.size(), 1u);
    const Sound back = readWithLibsndfile(saved[0]);
    ASSERT_EQ(back.frames(), static_cast<std::size_t>(5 * kRate));
    int peak = 0;
    for (const std::int16_t sample : back.samples) {
        peak = std::max(peak, std::abs(static_cast<int>(sample)));
    }
    // 10^(-16/20) of 32768 is 5193.4. A loudness meter may read the tone 0.1 LU off (EBU Tech 3341's tolerance),
    // which moves the gain, and so the peak, by 10^(0.1/20), 1.2 %.
    EXPECT_NEAR(peak, std::pow(10.0, -16.0 / 20.0) * 32768.0, 0.012 * 5193.4 + 2);

    ASSERT_EQ(service.messages.size(), 1u);
    const QRegularExpressionMatch said =
        QRegularExpression(QStringLiteral("^The recording has been saved\\r\\nFilename: (.+)\\r\\nLoudness "
                                          "(-?\\d+\\.\\d) LUFS, true peak (-?\\d+\\.\\d) dBTP, gain "
                                          "([-+]\\d+\\.\\d) dB$"))
            .match(service.messages[0]);
    ASSERT_TRUE(said.hasMatch()) << service.messages[0].toStdString();
    EXPECT_EQ(said.captured(1).toStdString(), saved[0]);
    EXPECT_NEAR(said.captured(2).toDouble(), -16.0, 0.11);
    EXPECT_NEAR(said.captured(3).toDouble(), -16.0, 0.11);
    EXPECT_NEAR(said.captured(4).toDouble(), 7.0, 0.11);
    EXPECT_EQ(recordingsIn(folders.kept()), std::vector<std::string>{});
}

// Sends commands to the process's own media service, each of which must succeed.
void send(const std::vector<std::string>& commands) {
    char reply[64] = {};
    for (const std::string& command : commands) {
        ASSERT_EQ(mci::sendString(command.c_str(), reply, sizeof reply, 0), 0) << command;
    }
}

// Each answer at start-up does what it says, to a recording a capture closed with `keep` left: saved into the music
// folder and gone from the state folder, discarded, or kept for later, when it stays whole and is offered again.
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
        send({"open new type waveaudio alias kept", "set kept time format ms", "record kept to 500 wait",
              "close kept keep"});
        const std::vector<std::string> closed = recordingsIn(folders.kept());
        ASSERT_EQ(closed.size(), 1u);
        const Sound before = readWithLibsndfile(closed[0]);
        ASSERT_EQ(before.frames(), static_cast<std::size_t>(kRate / 2));

        testing::ScriptedService service;
        Question question{{c.answer}, {}};
        { auto rec = startWindow(service, question); }
        ASSERT_EQ(question.asked.size(), 1u);
        ASSERT_EQ(question.asked[0].rows.size(), 1u);
        EXPECT_EQ(question.asked[0].rows[0].length, QStringLiteral("0.5 s"));

        const std::vector<std::string> music = filesIn(folders.music());
        ASSERT_EQ(music.size(), c.savedToMusic ? 1u : 0u);
        if (c.savedToMusic) {
            EXPECT_EQ(readWithLibsndfile(music[0]).samples, before.samples);
            EXPECT_EQ(service.messages.size(), 1u);
        } else {
            EXPECT_EQ(service.messages, std::vector<QString>{});
        }
        const std::vector<std::string> left = recordingsIn(folders.kept());
        ASSERT_EQ(left.size(), c.stays ? 1u : 0u);
        if (c.stays) {
            EXPECT_EQ(readWithLibsndfile(left[0]).samples, before.samples);
        }

        // The next start offers only what is still kept; this time it is discarded, its details with it.
        Question again{{KeptChoice::Discard}, {}};
        { auto rec = startWindow(service, again); }
        EXPECT_EQ(again.asked.size(), c.stays ? 1u : 0u);
        EXPECT_EQ(filesIn(folders.kept()), std::vector<std::string>{});
    }
}

// Starts the window on the process's own media service, as the program does, with scripted boxes and answers.
std::unique_ptr<Rec> startRealWindow(std::vector<QString>& messages, Question& question) {
    testing::ensureApplication();
    auto rec = std::make_unique<Rec>(RecEnvironment{&mci::sendString,
                                                    [&messages](const QString& text) { messages.push_back(text); },
                                                    std::make_shared<testing::ScriptedDialog>(),
                                                    &currentDateTime,
                                                    [] {},
                                                    [](std::int32_t code) {
                                                        return QString::fromStdString(mci::errorText(code));
                                                    },
                                                    stateFolderStore(),
                                                    question.ask()});
    rec->Timer1->stop();
    rec->Timer2->stop();
    return rec;
}

// Waits, at most ten seconds, until the window's capture holds at least `ms` milliseconds.
void recordAtLeast(long ms) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    char reply[64] = {};
    long held = 0;
    while (held < ms && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (mci::sendString("status capture length", reply, sizeof reply, 0) == 0) {
            held = std::strtol(reply, nullptr, 10);
        }
    }
    ASSERT_GE(held, ms);
}

// A script that records and closes without saving leaves nothing behind, however often it runs; what the window
// recorded and did not save stays, whether a new recording or Exit ended it, and its next start offers all of it
// in one dialog.
TEST(KeptRecordings, ScriptsLeaveNothingAndTheWindowLosesNothing) {
    UserFolders folders;
    ASSERT_TRUE(folders.root.isValid());
    for (int run = 0; run < 5; ++run) {
        send({"open new type waveaudio alias s", "set s time format ms", "record s to 200 wait", "close s"});
        send({"open new type waveaudio alias t", "set t time format ms", "record t to 200 wait", "close all"});
    }
    EXPECT_EQ(filesIn(folders.kept()), std::vector<std::string>{});

    std::vector<QString> messages;
    Question none{{}, {}};
    auto rec = startRealWindow(messages, none);
    EXPECT_TRUE(none.asked.empty());
    rec->Recording_Click();
    recordAtLeast(200);
    rec->StopIt_Click();
    rec->Recording_Click();  // the first take is not saved: it is kept, not lost
    recordAtLeast(200);
    rec->StopIt_Click();
    rec->ResetIt_Click();
    rec->Recording_Click();  // as after Reset
    recordAtLeast(200);
    rec->show();
    rec->ExitMe_Click();  // unsaved, and still recording
    rec.reset();
    EXPECT_EQ(messages, std::vector<QString>{});
    EXPECT_EQ(recordingsIn(folders.kept()).size(), 3u);

    Question question{{KeptChoice::Discard, KeptChoice::Save, KeptChoice::Later}, {}};
    rec = startRealWindow(messages, question);
    rec.reset();
    send({"close all"});  // the new window's empty capture
    ASSERT_EQ(question.asked.size(), 1u);
    EXPECT_EQ(question.asked[0].rows.size(), 3u);
    EXPECT_TRUE(question.asked[0].text.contains(QStringLiteral("3 unsaved recordings")))
        << question.asked[0].text.toStdString();
    EXPECT_EQ(filesIn(folders.music()).size(), 1u);
    EXPECT_EQ(recordingsIn(folders.kept()).size(), 1u);
    EXPECT_EQ(messages.size(), 1u) << "one box says what was saved";
}

// "DD/MM/YYYY HH:MM:SS", a French date-time text, as local seconds since the epoch.
std::time_t frenchTextTime(const QString& text) {
    const QDateTime time = QDateTime::fromString(text, QStringLiteral("dd/MM/yyyy HH:mm:ss"));
    return time.isValid() ? static_cast<std::time_t>(time.toSecsSinceEpoch()) : 0;
}

// A one-second song.
std::string writeShortSong(const std::string& folder) {
    midi::testing::TrackBody track;
    track.tempo(0, 500000).event(0, {0xC0, 0}).event(0, {0x90, 60, 100}).event(960, {0x80, 60, 64}).end(0);
    const midi::testing::Bytes bytes = midi::testing::smf(0, 480, {track});
    const std::string path = folder + "/short.mid";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// The offer names and times each kept recording as it really was: a song recording under its song's name, as the
// window names it (beside a file of that name in the music folder, and beside another recording of the same song,
// under a free name, never over a file), from its start to the frame where it stopped by itself; a recording
// without a song by the times of its record and stop commands, not by when it was closed.
TEST(KeptRecordings, TheOfferNamesAndTimesEachRecordingAsItWas) {
    UserFolders folders;
    ASSERT_TRUE(folders.root.isValid());
    testing::LocaleGuard french(QLocale(QLocale::French, QLocale::France));
    const std::string song = writeShortSong(folders.root.path().toStdString());
    std::filesystem::create_directories(folders.music());
    std::ofstream(folders.music() + "/short.Wav") << "the user's own file";

    const std::time_t began = std::time(nullptr);
    send({"open \"" + song + "\" type sequencer alias m", "open new type waveaudio alias first",
          "open new type waveaudio alias second", "open new type waveaudio alias plain", "play m", "record first"});
    const std::time_t songStarted = std::time(nullptr);
    send({"record plain"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const std::time_t stopping = std::time(nullptr);
    send({"stop plain"});
    const std::time_t stopped = std::time(nullptr);
    char mode[32] = {};
    const auto until = Clock::now() + std::chrono::seconds(20);
    while ((mci::sendString("status first mode", mode, sizeof mode, 0) != 0 || std::strcmp(mode, "stopped") != 0) &&
           Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_STREQ(mode, "stopped");
    send({"play m from 0", "record second"});
    while ((mci::sendString("status second mode", mode, sizeof mode, 0) != 0 || std::strcmp(mode, "stopped") != 0) &&
           Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_STREQ(mode, "stopped");
    // Closed two seconds after the stops at least, so that a time taken at the close would show.
    while (std::time(nullptr) < stopped + 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    send({"close all keep"});
    ASSERT_EQ(recordingsIn(folders.kept()).size(), 3u);

    testing::ScriptedService service;
    Question question{{KeptChoice::Save, KeptChoice::Save, KeptChoice::Save}, {}};
    { auto rec = startWindow(service, question); }
    ASSERT_EQ(question.asked.size(), 1u);
    const std::vector<KeptOfferRow>& rows = question.asked[0].rows;
    ASSERT_EQ(rows.size(), 3u);
    // Oldest first: the first song recording and the plain one started in the same second or one after the other.
    const auto songRow = std::find_if(rows.begin(), rows.end(), [](const KeptOfferRow& row) {
        return row.title == QStringLiteral("short.mid") && row.target.endsWith(QStringLiteral("short (2).Wav"));
    });
    const auto againRow = std::find_if(rows.begin(), rows.end(), [](const KeptOfferRow& row) {
        return row.target.endsWith(QStringLiteral("/short (3).Wav"));
    });
    const auto plainRow = std::find_if(rows.begin(), rows.end(), [](const KeptOfferRow& row) {
        return row.target.contains(QStringLiteral("/Radio_from_"));
    });
    ASSERT_NE(songRow, rows.end());
    ASSERT_NE(againRow, rows.end());
    ASSERT_NE(plainRow, rows.end());
    EXPECT_EQ(songRow->target, QString::fromStdString(folders.music()) + QStringLiteral("/short (2).Wav"));

    const std::time_t songStart = frenchTextTime(songRow->start);
    const std::time_t songStop = frenchTextTime(songRow->stop);
    EXPECT_GE(songStart, began);
    EXPECT_LE(songStart, songStarted);
    // The song and its sound after its last note, a few seconds of card time at most, ended well before the close.
    EXPECT_GE(songStop, songStart + 1);
    EXPECT_LE(songStop, songStart + 6);
    EXPECT_LT(songStop, stopped + 2) << "the stop is when the recording ended, not when it was closed";

    EXPECT_GE(frenchTextTime(plainRow->start), began);
    EXPECT_GE(frenchTextTime(plainRow->stop), stopping);
    EXPECT_LE(frenchTextTime(plainRow->stop), stopped);
    EXPECT_EQ(plainRow->title, QStringLiteral("(no song)"));
    const QRegularExpressionMatch times = QRegularExpression(QStringLiteral("/Radio_from_(.+)_to_(.+)\\.wav$"))
                                              .match(plainRow->target);
    ASSERT_TRUE(times.hasMatch()) << plainRow->target.toStdString();
    EXPECT_EQ(frenchNameTime(times.captured(1)), frenchTextTime(plainRow->start));
    EXPECT_EQ(frenchNameTime(times.captured(2)), frenchTextTime(plainRow->stop));

    // Saved under the offered names; the user's own file is untouched.
    EXPECT_TRUE(std::filesystem::exists(songRow->target.toStdString()));
    EXPECT_TRUE(std::filesystem::exists(againRow->target.toStdString()));
    EXPECT_TRUE(std::filesystem::exists(plainRow->target.toStdString()));
    std::ifstream own(folders.music() + "/short.Wav");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(own), {}), "the user's own file");
    EXPECT_EQ(filesIn(folders.kept()), std::vector<std::string>{});
    ASSERT_EQ(service.messages.size(), 1u);
    EXPECT_TRUE(service.messages[0].startsWith(QStringLiteral("3 recordings have been saved:")))
        << service.messages[0].toStdString();
}

// Two windows never both offer one kept recording: one that starts while another's offer is open is offered none of
// the recordings that one holds, and a later start is offered what the first kept for later. A recording that
// something else removed while it was offered is said to be gone, whatever the answer, never "kept".
TEST(KeptRecordings, OneWindowAtATimeOffersARecordingAndOneGoneMeanwhileIsSaidSo) {
    struct Case {
        const char* what;
        KeptChoice answer;  // for the recording removed while the offer is open
        QString said;       // how the box's text ends ("" for no box)
    };
    const Case cases[] = {
        {"save", KeptChoice::Save, QStringLiteral(" was removed while Sonabar offered it, so nothing was saved as ")},
        {"later", KeptChoice::Later,
         QStringLiteral(" was removed while Sonabar offered it, so there is nothing to keep for later.")},
        {"discard", KeptChoice::Discard, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UserFolders folders;
        ASSERT_TRUE(folders.root.isValid());
        for (const char* alias : {"one", "two"}) {
            send({std::string("open new type waveaudio alias ") + alias, std::string("set ") + alias + " time format ms",
                  std::string("record ") + alias + " to 300 wait", std::string("close ") + alias + " keep"});
        }
        const std::vector<std::string> kept = recordingsIn(folders.kept());
        ASSERT_EQ(kept.size(), 2u);

        testing::ScriptedService service;
        testing::ScriptedService otherService;
        Question other{{KeptChoice::Save, KeptChoice::Save}, {}};
        std::vector<std::string> removed;
        Question first{{KeptChoice::Later, c.answer}, {}};
        const KeptQuestion ask = first.ask();
        const auto answer = [&](const KeptOffer& offer) {
            // The other window starts while this one's offer is open, and something else then removes the second.
            { auto rec = startWindow(otherService, other); }
            if (offer.rows.size() == 2) {
                removed.push_back(offer.rows[1].kept.toStdString());
                std::filesystem::remove(removed.back());
            }
            return ask(offer);
        };
        testing::ensureApplication();
        {
            auto rec = std::make_unique<Rec>(RecEnvironment{service.send(), service.sink(),
                                                            std::make_shared<testing::ScriptedDialog>(),
                                                            &currentDateTime, [] {}, {}, stateFolderStore(), answer});
        }
        ASSERT_EQ(first.asked.size(), 1u);
        ASSERT_EQ(first.asked[0].rows.size(), 2u);
        EXPECT_TRUE(other.asked.empty()) << "the other window was offered what this one held";
        EXPECT_EQ(otherService.messages, std::vector<QString>{});
        EXPECT_EQ(filesIn(folders.music()), std::vector<std::string>{});
        if (c.said.isEmpty()) {
            EXPECT_EQ(service.messages, std::vector<QString>{});
        } else {
            ASSERT_EQ(service.messages.size(), 1u);
            const QString& box = service.messages[0];
            EXPECT_TRUE(box.startsWith(QStringLiteral("The recording from ") + first.asked[0].rows[1].start +
                                       QStringLiteral(" is gone: its kept file ") + QString::fromStdString(removed[0])))
                << box.toStdString();
            EXPECT_TRUE(box.contains(c.said)) << box.toStdString();
            EXPECT_FALSE(box.contains(QStringLiteral("kept; Sonabar offers it again"))) << box.toStdString();
        }

        // The first recording, kept for later, is offered to the next start, and only it.
        Question next{{KeptChoice::Discard}, {}};
        { auto rec = startWindow(otherService, next); }
        ASSERT_EQ(next.asked.size(), 1u);
        ASSERT_EQ(next.asked[0].rows.size(), 1u);
        EXPECT_EQ(next.asked[0].rows[0].start, first.asked[0].rows[0].start);
        EXPECT_EQ(filesIn(folders.kept()), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace sonabar
