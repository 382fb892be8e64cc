#include "media/CaptureOperations.h"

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

// Names stand in double quotes inside commands, so blanks are safe and a name can never add words to the command;
// a name that holds a quote itself could, and is refused.
bool canQuote(const QString& name) { return !name.contains(QLatin1Char('"')); }

QString quoted(const QString& name) { return QLatin1Char('"') + name + QLatin1Char('"'); }

}  // namespace

void WaveReset(MediaContext& context) {
    resetReplyBuffer(context.state);
    send(context, QStringLiteral("close all"));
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
    if (!state.MidiFile.isEmpty()) {
        // The song's results are kept but not tested: a song that will not play never holds back the capture.
        if (canQuote(state.MidiFile)) {
            send(context,
                 QStringLiteral("open ") + quoted(state.MidiFile) + QStringLiteral(" type sequencer alias midi"));
        }
        send(context, QStringLiteral("play midi"));
    }
    send(context, QStringLiteral("record capture"));
    report(context, QStringLiteral("Recording not possible, please restart your computer..."));
}

void WaveStop(MediaContext& context) {
    send(context, QStringLiteral("stop capture"));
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
    const QString failure = QStringLiteral("Saving file failed, file name was: ") + sName;
    if (canQuote(sName)) {
        send(context, QStringLiteral("save capture ") + quoted(sName));
        report(context, failure);
    } else {
        context.message(failure);
    }
}

void WaveClose(MediaContext& context) {
    send(context, QStringLiteral("close capture"));
    report(context, QStringLiteral("Closing MCI failed!"));
}

}  // namespace sonabar
