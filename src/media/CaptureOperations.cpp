#include "media/CaptureOperations.h"

#include <sys/stat.h>

#include "text/FileNames.h"

namespace sonabar {

namespace {

void send(MediaContext& context, const QString& command) {
    RecorderState& state = context.state;
    state.LastResult =
        SendMediaCommand(context, command, state.ReplyBuffer, static_cast<std::uint32_t>(state.ReplyBuffer.size()), 0);
}

void report(MediaContext& context, const QString& message) {
    if (context.state.LastResult != 0) {
        context.message(message);
    }
}

void resetReplyBuffer(RecorderState& state) { state.ReplyBuffer = QString(kReplyBufferLength, QLatin1Char(' ')); }

QString quoted(const QString& name) { return quotedName(name); }

// Whether a file or a link of that name is there.
bool nameTaken(const QString& name) {
    struct stat entry {};
    return lstat(bytesOfName(name).constData(), &entry) == 0;
}

}  // namespace

void WaveReset(MediaContext& context) {
    resetReplyBuffer(context.state);
    // The window asks to keep: an unsaved recording is not lost with its device, and its next start offers it.
    send(context, QStringLiteral("close all keep"));
    context.state.CaptureRunning = kFalse;
    report(context, QStringLiteral("Closing all MCI operations failed!"));
    send(context, QStringLiteral("open new type waveaudio alias capture"));
    report(context, QStringLiteral("Opening new wave failed!"));
}

void WaveSet(MediaContext& context) {
    RecorderState& state = context.state;
    resetReplyBuffer(state);
    state.BlockAlign = 32 / 8;
    const std::int32_t bytesPerSecond = static_cast<std::int32_t>(state.BlockAlign) * 44100;
    state.FormatCommand = QStringLiteral("set capture alignment ") + QString::number(state.BlockAlign) +
                          QStringLiteral(" bitspersample ") + QStringLiteral("16") + QStringLiteral(" samplespersec ") +
                          QStringLiteral("44100") + QStringLiteral(" channels ") + QStringLiteral("2") +
                          QStringLiteral(" bytespersec ") + QString::number(bytesPerSecond);
    send(context, QStringLiteral("seek capture to start"));
    report(context, QStringLiteral("Starting recording failed!"));
    send(context, state.FormatCommand);
    report(context, QStringLiteral("Settings for recording not consistent"));
}

void Record(MediaContext& context) {
    RecorderState& state = context.state;
    resetReplyBuffer(state);
    state.SongRefused = kFalse;
    QString songFailure;
    if (!state.MidiFile.isEmpty()) {
        send(context, QStringLiteral("open ") + quoted(state.MidiFile) + QStringLiteral(" type sequencer alias midi"));
        if (state.LastResult == 0) {
            send(context, QStringLiteral("play midi"));
            if (state.LastResult != 0) {
                const std::int32_t playResult = state.LastResult;
                send(context, QStringLiteral("close midi"));
                state.LastResult = playResult;
            }
        }
        if (state.LastResult != 0) {
            // The recording goes on as one without a song: nothing follows or stops the song, and the save offers
            // a name made from the capture's times.
            songFailure = QStringLiteral("The song cannot be played: ") + serviceErrorText(context, state.LastResult) +
                          QStringLiteral("\r\nThe recording goes on without it; stop it with the stop button.");
            state.SongRefused = kTrue;
            state.MidiFile = QString();
        }
    }
    send(context, QStringLiteral("record capture"));
    state.CaptureRunning = state.LastResult == 0 ? kTrue : kFalse;
    report(context, QStringLiteral("Recording not possible, please restart your computer..."));
    // Said once the capture runs, so that the box holds nothing back.
    if (!songFailure.isEmpty()) {
        context.message(songFailure);
    }
}

void WaveStop(MediaContext& context) {
    send(context, QStringLiteral("stop capture"));
    context.state.CaptureRunning = kFalse;
    report(context, QStringLiteral("Stopping recording failed!"));
    if (!context.state.MidiFile.isEmpty()) {
        send(context, QStringLiteral("stop midi"));
    }
}

void WavePlay(MediaContext& context) {
    send(context, QStringLiteral("play capture from 0"));
    report(context, QStringLiteral("Start playing failed!"));
}

void WaveSaveAs(MediaContext& context, const QString& sName) {
    RecorderState& state = context.state;
    state.SaveReport.clear();
    // Asked before the save: a failed save leaves a file that was there as it was, and the box says so.
    const bool older = nameTaken(sName);
    send(context, QStringLiteral("save capture ") + quoted(sName));
    const std::int32_t result = state.LastResult;
    // Everything the caller and the box need is settled before the box opens: the status tick runs while it is
    // open and sends commands of its own.
    state.SaveResult = result;
    if (result == 0) {
        const QString& reply = state.ReplyBuffer;
        state.SaveReport = reply.left(reply.indexOf(QChar(u'\0'))).trimmed();
        return;
    }
    QString text = QStringLiteral("Saving file failed, file name was: ") + shownName(sName) + QStringLiteral("\r\n") +
                   serviceErrorText(context, result);
    text += QStringLiteral("\r\nThe recording is still there: save it again, under another name or in another "
                           "folder.");
    if (older) {
        text += QStringLiteral("\r\nThe file that was there before is untouched.");
    }
    context.message(text);
}

void WaveClose(MediaContext& context) {
    send(context, QStringLiteral("close capture keep"));
    context.state.CaptureRunning = kFalse;
    report(context, QStringLiteral("Closing MCI failed!"));
}

QString quotedName(const QString& name) {
    QString text = name;
    text.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + text + QLatin1Char('"');
}

QString saveReportText(const QString& report) {
    return report.isEmpty() ? report : report.left(1).toUpper() + report.mid(1);
}

QString WaveStopReason(MediaContext& context) {
    QString reply(64, QLatin1Char(' '));
    const std::int32_t result =
        SendMediaCommand(context, QStringLiteral("status capture error"), reply, static_cast<std::uint32_t>(reply.size()), 0);
    const std::int32_t code = result == 0 ? reply.left(reply.indexOf(QChar(u'\0'))).trimmed().toInt() : 0;
    return code != 0 ? serviceErrorText(context, code) : QString();
}

}  // namespace sonabar
