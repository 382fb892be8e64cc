#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "media/CaptureOperations.h"

namespace sonabar {
namespace {

// A media service that records each command with the capacity it was given and answers with scripted codes.
struct ScriptedService {
    std::vector<std::string> commands;
    std::vector<std::uint32_t> capacities;
    std::map<std::string, std::int32_t> codes;  // commands not listed succeed
    std::vector<QString> messages;

    MediaContext contextFor(RecorderState& state) {
        return MediaContext{state,
                            [this](const char* command, char* reply, std::uint32_t capacity, std::intptr_t) {
                                commands.emplace_back(command);
                                capacities.push_back(capacity);
                                if (reply != nullptr && capacity > 0) {
                                    reply[0] = '\0';
                                }
                                const auto found = codes.find(command);
                                return found == codes.end() ? 0 : found->second;
                            },
                            [this](const QString& text) { messages.push_back(text); }};
    }
};

using Operation = std::function<void(MediaContext&)>;

struct Case {
    const char* name;
    QString midiFile;
    Operation operation;
    std::vector<std::string> failing;
    std::vector<std::string> expectedCommands;
    std::vector<QString> expectedMessages;
};

const char* const kFormat =
    "set capture alignment 4 bitspersample 16 samplespersec 44100 channels 2 bytespersec 176400";

TEST(CaptureOperations, SendTheirCommandsInOrderAndReportEachTestedFailure) {
    const QString song = QStringLiteral("/home/me/My Songs/a b.mid");
    const std::string open = "open \"/home/me/My Songs/a b.mid\" type sequencer alias midi";
    const std::vector<Case> cases = {
        {"reset", "", WaveReset, {}, {"close all", "open new type waveaudio alias capture"}, {}},
        {"reset, both fail",
         "",
         WaveReset,
         {"close all", "open new type waveaudio alias capture"},
         {"close all", "open new type waveaudio alias capture"},
         {"Closing all MCI operations failed!", "Opening new wave failed!"}},
        {"set: seek before format", "", WaveSet, {}, {"seek capture to start", kFormat}, {}},
        {"set, both fail",
         "",
         WaveSet,
         {"seek capture to start", kFormat},
         {"seek capture to start", kFormat},
         {"Starting recording failed!", "Settings for recording not consistent"}},
        {"record without a song", "", Record, {}, {"record capture"}, {}},
        {"record with a song that will not open or play: no message",
         song,
         Record,
         {open, "play midi"},
         {open, "play midi", "record capture"},
         {}},
        {"record fails",
         song,
         Record,
         {"record capture"},
         {open, "play midi", "record capture"},
         {"Recording not possible, please restart your computer..."}},
        {"record with a quote in the song's name: no open",
         "/tmp/x\" alias capture.mid",
         Record,
         {},
         {"play midi", "record capture"},
         {}},
        {"stop without a song", "", WaveStop, {}, {"stop capture"}, {}},
        {"stop with a song, the song's stop untested",
         song,
         WaveStop,
         {"stop midi"},
         {"stop capture", "stop midi"},
         {}},
        {"stop fails", song, WaveStop, {"stop capture"}, {"stop capture", "stop midi"}, {"Stopping recording failed!"}},
        {"play fails", "", WavePlay, {"play capture from 0"}, {"play capture from 0"}, {"Start playing failed!"}},
        {"close fails", "", WaveClose, {"close capture"}, {"close capture"}, {"Closing MCI failed!"}},
        {"save with blanks in the name",
         "",
         [](MediaContext& c) { WaveSaveAs(c, QStringLiteral("/tmp/my take.wav")); },
         {},
         {"save capture \"/tmp/my take.wav\""},
         {}},
        {"save fails",
         "",
         [](MediaContext& c) { WaveSaveAs(c, QStringLiteral("Take1")); },
         {"save capture \"Take1\""},
         {"save capture \"Take1\""},
         {"Saving file failed, file name was: Take1"}},
        {"save refuses a name with a quote",
         "",
         [](MediaContext& c) { WaveSaveAs(c, QStringLiteral("a\" b")); },
         {},
         {},
         {"Saving file failed, file name was: a\" b"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        RecorderState state;
        state.MidiFile = test.midiFile;
        ScriptedService service;
        for (const std::string& command : test.failing) {
            service.codes[command] = 277;
        }
        MediaContext context = service.contextFor(state);
        test.operation(context);
        EXPECT_EQ(service.commands, test.expectedCommands);
        EXPECT_EQ(service.messages, test.expectedMessages);
    }
}

TEST(CaptureOperations, LastResultHoldsTheResultOfTheCommandSentLast) {
    RecorderState state;
    state.MidiFile = QStringLiteral("song.mid");
    ScriptedService service;
    service.codes["open \"song.mid\" type sequencer alias midi"] = 263;
    service.codes["play midi"] = 264;
    MediaContext context = service.contextFor(state);
    Record(context);
    EXPECT_EQ(state.LastResult, 0);

    service.codes["stop midi"] = 265;
    WaveStop(context);
    EXPECT_EQ(state.LastResult, 265);
}

TEST(CaptureOperations, ReplyBufferIsRenewedAt260ByTheRecordingStepsOnly) {
    RecorderState state;
    ScriptedService service;
    MediaContext context = service.contextFor(state);
    for (const Operation& operation : std::vector<Operation>{WaveReset, WaveSet, Record}) {
        state.ReplyBuffer = QString(255, QLatin1Char(' '));
        operation(context);
        EXPECT_EQ(state.ReplyBuffer.size(), 260);
        EXPECT_EQ(service.capacities.back(), 260u);
    }
    EXPECT_EQ(state.BlockAlign, 4);
    EXPECT_EQ(state.FormatCommand, QString::fromLatin1(kFormat));

    // The other operations pass the buffer at whatever length it has.
    state.ReplyBuffer = QString(255, QLatin1Char(' '));
    WaveStop(context);
    WavePlay(context);
    WaveSaveAs(context, QStringLiteral("x.wav"));
    WaveClose(context);
    EXPECT_EQ(std::vector<std::uint32_t>(service.capacities.end() - 4, service.capacities.end()),
              (std::vector<std::uint32_t>{255, 255, 255, 255}));
}

TEST(CaptureOperations, AFailedSaveLeavesTheOlderFileInPlace) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString target = folder.filePath(QStringLiteral("take.wav"));
    QFile older(target);
    ASSERT_TRUE(older.open(QIODevice::WriteOnly));
    older.write("older take");
    older.close();

    RecorderState state;
    ScriptedService service;
    service.codes["save capture \"" + target.toStdString() + "\""] = 1;
    MediaContext context = service.contextFor(state);
    WaveSaveAs(context, target);

    ASSERT_EQ(service.messages.size(), 1u);
    EXPECT_EQ(service.messages[0], QStringLiteral("Saving file failed, file name was: ") + target);
    ASSERT_TRUE(older.open(QIODevice::ReadOnly));
    EXPECT_EQ(older.readAll(), QByteArray("older take"));
}

}  // namespace
}  // namespace sonabar
