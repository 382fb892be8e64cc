/*
 * Runs each capture operation (WaveReset, WaveSet, Record, WaveStop, WavePlay, WaveClose,
 * WaveSaveAs, WaveStopReason) against a scripted service that logs every command text and reply
 * capacity and answers with preset codes. Each test builds a fresh RecorderState and wraps it in a
 * MediaContext. It calls an operation, then compares the commands sent, the messages shown and the
 * state fields the operation updates: LastResult, CaptureRunning, SongRefused, ReplyBuffer,
 * BlockAlign, FormatCommand and SaveResult. The table-driven test marks chosen commands as failing
 * and checks that each failure gives its own message while the later commands are still sent.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "media/CaptureOperations.h"

namespace sonabar {
namespace {

// A media service that records each command with the capacity it was given and answers with scripted codes.
struct ScriptedService {
    // Every command text, in the order the operation sent it.
    std::vector<std::string> commands;
    // The capacity sent with each command, one entry per command, so a test can check the reply
    // buffer length the operation used.
    std::vector<std::uint32_t> capacities;
    std::map<std::string, std::int32_t> codes;  // commands not listed succeed
    std::vector<QString> messages;

    // The lambdas capture this, so the ScriptedService must outlive the context it returns.
    // Messages go into messages, and codes become the text "Service text N." so expected messages
    // can be written out.
    MediaContext contextFor(RecorderState& state) {
        return MediaContext{state,
                            [this](const char* command, char* reply, std::uint32_t capacity, std::intptr_t) {
                                commands.emplace_back(command);
                                capacities.push_back(capacity);
                                // Writes an empty reply so an operation that reads the buffer
                                // finds no text. Commands that want no reply pass a null buffer or
                                // capacity 0 and are skipped.
                                if (reply != nullptr && capacity > 0) {
                                    reply[0] = '\0';
                                }
                                // The lookup is by exact text, so a failing command must match
                                // byte for byte, quotes included.
                                const auto found = codes.find(command);
                                return found == codes.end() ? 0 : found->second;
                            },
                            [this](const QString& text) { messages.push_back(text); },
                            [](std::int32_t code) { return QStringLiteral("Service text %1.").arg(code); }};
    }
};

using Operation = std::function<void(MediaContext&)>;

// One row of the table. midiFile goes into state.MidiFile before the run, each command in failing
// answers 277, and both expected lists are compared whole and in order.
struct Case {
    const char* name;
    QString midiFile;
    Operation operation;
    std::vector<std::string> failing;
    std::vector<std::string> expectedCommands;
    std::vector<QString> expectedMessages;
};

// The exact command WaveSet sends after the seek. The numbers agree with each other: alignment 4
// is 2 channels × 16 bits / 8, and 176400 is 44100 × 4. A later test also expects it in
// state.FormatCommand.
const char* const kFormat =
    "set capture alignment 4 bitspersample 16 samplespersec 44100 channels 2 bytespersec 176400";

// What a song that cannot be played shows: the service's own text for the code (277 in these cases).
const char* const kSongFailure =
    "The song cannot be played: Service text 277.\r\nThe recording goes on without it; stop it with the stop button.";

// The rows show that a failing command does not stop the ones after it. Only commands that have a
// message produce one, so a failing "stop midi" is silent.
TEST(CaptureOperations, SendTheirCommandsInOrderAndReportEachTestedFailure) {
    const QString song = QStringLiteral("/home/me/My Songs/a b.mid");
    // The path has blanks, so the open command wraps it in double quotes to keep it a single
    // argument.
    const std::string open = "open \"/home/me/My Songs/a b.mid\" type sequencer alias midi";
    // A song that cannot be opened or played is reported once, after "record capture" has been
    // sent. A name holding a quote gets the quote doubled, so it cannot close the quoted text and
    // add words to the command.
    const std::vector<Case> cases = {
        {"reset", "", WaveReset, {}, {"close all keep", "open new type waveaudio alias capture"}, {}},
        {"reset, both fail",
         "",
         WaveReset,
         {"close all keep", "open new type waveaudio alias capture"},
         {"close all keep", "open new type waveaudio alias capture"},
         {"Closing all MCI operations failed!", "Opening new wave failed!"}},
        {"set: seek before format", "", WaveSet, {}, {"seek capture to start", kFormat}, {}},
        {"set, both fail",
         "",
         WaveSet,
         {"seek capture to start", kFormat},
         {"seek capture to start", kFormat},
         {"Starting recording failed!", "Settings for recording not consistent"}},
        {"record without a song", "", Record, {}, {"record capture"}, {}},
        {"record with a song that will not open: said once the capture runs, and no play",
         song,
         Record,
         {open},
         {open, "record capture"},
         {kSongFailure}},
        {"record with a song that opens but will not play: the song device is closed again",
         song,
         Record,
         {"play midi"},
         {open, "play midi", "close midi", "record capture"},
         {kSongFailure}},
        {"record fails",
         song,
         Record,
         {"record capture"},
         {open, "play midi", "record capture"},
         {"Recording not possible, please restart your computer..."}},
        {"record with a quote in the song's name: the name stays one name, its quote doubled",
         "/tmp/x\" alias capture.mid",
         Record,
         {},
         {"open \"/tmp/x\"\" alias capture.mid\" type sequencer alias midi", "play midi", "record capture"},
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
        {"close fails", "", WaveClose, {"close capture keep"}, {"close capture keep"}, {"Closing MCI failed!"}},
        {"save with blanks in the name",
         "",
         [](MediaContext& c) { WaveSaveAs(c, QStringLiteral("/tmp/my take.wav")); },
         {},
         {"save capture \"/tmp/my take.wav\""},
         {}},
        {"save fails: the box says why, and that the recording is still there",
         "",
         [](MediaContext& c) { WaveSaveAs(c, QStringLiteral("/nonexistent folder/Take1")); },
         {"save capture \"/nonexistent folder/Take1\""},
         {"save capture \"/nonexistent folder/Take1\""},
         {"Saving file failed, file name was: /nonexistent folder/Take1\r\nService text 277.\r\nThe recording is "
          "still there: save it again, under another name or in another folder."}},
        {"save with a quote in the name: the name stays one name, its quote doubled",
         "",
         [](MediaContext& c) { WaveSaveAs(c, QStringLiteral("a\" b")); },
         {},
         {"save capture \"a\"\" b\""},
         {}},
    };
    // Each case gets its own state and service, so no failing code or MidiFile carries over to the
    // next row.
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        RecorderState state;
        state.MidiFile = test.midiFile;
        ScriptedService service;
        for (const std::string& command : test.failing) {
            // Every message built from these failures therefore contains "Service text 277.", as
            // kSongFailure spells out.
            service.codes[command] = 277;
        }
        MediaContext context = service.contextFor(state);
        test.operation(context);
        // Whole vectors are compared, so an extra, missing or reordered command or message fails
        // the case.
        EXPECT_EQ(service.commands, test.expectedCommands);
        EXPECT_EQ(service.messages, test.expectedMessages);
    }
}

// LastResult follows the last command, not the first failure. Record with a song ends on a
// successful "record capture", giving 0. WaveStop sends "stop capture" and then "stop midi", so
// the 265 from the song's stop ends up in LastResult even though the capture stopped.
TEST(CaptureOperations, LastResultHoldsTheResultOfTheCommandSentLast) {
    RecorderState state;
    state.MidiFile = QStringLiteral("song.mid");
    ScriptedService service;
    MediaContext context = service.contextFor(state);
    Record(context);
    EXPECT_EQ(state.LastResult, 0);
    EXPECT_EQ(state.CaptureRunning, kTrue);

    service.codes["stop midi"] = 265;
    WaveStop(context);
    EXPECT_EQ(state.LastResult, 265);
    EXPECT_EQ(state.CaptureRunning, kFalse);
}

// A song that will not play leaves a recording without a song: the stop and the save no longer look for it, and the
// window can tell that the song was refused.
TEST(CaptureOperations, ASongThatWillNotPlayLeavesARecordingWithoutASong) {
    // The two ways a song can be refused: its open fails, or it opens and its play fails.
    for (const char* failing : {"open \"song.mid\" type sequencer alias midi", "play midi"}) {
        SCOPED_TRACE(failing);
        RecorderState state;
        state.MidiFile = QStringLiteral("song.mid");
        ScriptedService service;
        service.codes[failing] = 263;
        MediaContext context = service.contextFor(state);
        Record(context);
        // 0, because "record capture" comes last and succeeds; the song's failure code does not
        // stay in LastResult.
        EXPECT_EQ(state.LastResult, 0);
        EXPECT_EQ(state.MidiFile, QString());
        EXPECT_EQ(state.SongRefused, kTrue);
        EXPECT_EQ(state.CaptureRunning, kTrue);
        ASSERT_EQ(service.messages.size(), 1u);
        EXPECT_TRUE(service.messages[0].contains(QStringLiteral("Service text 263."))) << service.messages[0].toStdString();
        // Only the commands WaveStop sends from here are compared. With MidiFile cleared it sends
        // no "stop midi".
        const std::size_t before = service.commands.size();
        WaveStop(context);
        EXPECT_EQ(std::vector<std::string>(service.commands.begin() + static_cast<std::ptrdiff_t>(before),
                                           service.commands.end()),
                  std::vector<std::string>{"stop capture"});

        // The next recording of a song that plays clears the mark.
        service.codes.clear();
        // Set a new song after clearing the codes, so open and play both succeed.
        state.MidiFile = QStringLiteral("other.mid");
        Record(context);
        EXPECT_EQ(state.SongRefused, kFalse);
        EXPECT_EQ(state.MidiFile, QStringLiteral("other.mid"));
    }
}

// A capture that could not start is not taken for a running one, and reset, close and stop all end a running one.
TEST(CaptureOperations, CaptureRunningFollowsTheCaptureDevice) {
    RecorderState state;
    ScriptedService service;
    MediaContext context = service.contextFor(state);
    // With the capture failing to start, CaptureRunning must stay false.
    service.codes["record capture"] = 270;
    Record(context);
    EXPECT_EQ(state.CaptureRunning, kFalse);
    service.codes.clear();
    // Each ending operation is tried after a fresh Record that succeeds, so each one must turn
    // CaptureRunning off by itself.
    for (Operation end : std::vector<Operation>{WaveStop, WaveReset, WaveClose}) {
        Record(context);
        EXPECT_EQ(state.CaptureRunning, kTrue);
        end(context);
        EXPECT_EQ(state.CaptureRunning, kFalse);
    }
}

// The reason a capture stopped by itself is the service's text for the code the device names; none for 0 or a
// failed query.
TEST(CaptureOperations, StopReasonIsTheServicesTextForTheCodeTheDeviceNames) {
    // reply is written only when result is 0, as the service lambda below does.
    struct Case {
        const char* reply;
        std::int32_t result;
        QString text;
    };
    // A code of "41" gives its text, "0" gives none, and a failed query gives none even though the
    // device would have named 41.
    const Case cases[] = {
        {"41", 0, QStringLiteral("Service text 41.")},
        {"0", 0, QString()},
        {"41", 263, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        RecorderState state;
        std::vector<std::string> commands;
        // The message callback is left empty. WaveStopReason showing any message would throw
        // std::bad_function_call and fail the test.
        MediaContext context{state,
                             [&](const char* command, char* reply, std::uint32_t capacity, std::intptr_t) {
                                 commands.emplace_back(command);
                                 if (c.result == 0) {
                                     // snprintf keeps the reply within the capacity passed and
                                     // ends it with a NUL.
                                     std::snprintf(reply, capacity, "%s", c.reply);
                                 }
                                 return c.result;
                             },
                             {},
                             [](std::int32_t code) { return QStringLiteral("Service text %1.").arg(code); }};
        EXPECT_EQ(WaveStopReason(context), c.text);
        EXPECT_EQ(commands, std::vector<std::string>{"status capture error"});
    }
}

// Before each step the buffer is set to 255, so each of the three steps must renew it to 260 by
// itself. Each must also pass 260 as the capacity of its last command.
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
    // The alignment read from the format command WaveSet sent, and that command stored as text.
    EXPECT_EQ(state.BlockAlign, 4);
    EXPECT_EQ(state.FormatCommand, QString::fromLatin1(kFormat));

    // The other operations pass the buffer at whatever length it has.
    state.ReplyBuffer = QString(255, QLatin1Char(' '));
    // These four are called on a 255-character buffer, and the last four capacities must stay 255.
    WaveStop(context);
    WavePlay(context);
    WaveSaveAs(context, QStringLiteral("x.wav"));
    WaveClose(context);
    EXPECT_EQ(std::vector<std::uint32_t>(service.capacities.end() - 4, service.capacities.end()),
              (std::vector<std::uint32_t>{255, 255, 255, 255}));
}

// The service writes nothing, so the older file can only change if WaveSaveAs touches it itself.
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
    // The key is built the way WaveSaveAs quotes a path. A QTemporaryDir path has no quote, so
    // there is nothing to double.
    service.codes["save capture \"" + target.toStdString() + "\""] = 1;
    MediaContext context = service.contextFor(state);
    WaveSaveAs(context, target);

    ASSERT_EQ(service.messages.size(), 1u);
    // Unlike the table's save to a nonexistent folder, this message has a final line about the
    // file that was there. Here the target did exist.
    EXPECT_EQ(service.messages[0], QStringLiteral("Saving file failed, file name was: ") + target +
                                       QStringLiteral("\r\nService text 1.\r\nThe recording is still there: save it "
                                                      "again, under another name or in another folder.\r\nThe file "
                                                      "that was there before is untouched."));
    // The failing save's code is kept in SaveResult.
    EXPECT_EQ(state.SaveResult, 1);
    // Reopening for reading proves the file still holds its old bytes.
    ASSERT_TRUE(older.open(QIODevice::ReadOnly));
    EXPECT_EQ(older.readAll(), QByteArray("older take"));
}

}  // namespace
}  // namespace sonabar
