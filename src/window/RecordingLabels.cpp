#include "window/RecordingLabels.h"

#include <QDir>
#include <QStandardPaths>

#include "platform/ui/Clock.h"
#include "window/CaptureName.h"
#include "window/SourceChoice.h"

namespace sonabar {

QString cardSourceText(const QString& product) {
    if (product.startsWith(QStringLiteral("Sonabar virtual sound card"))) {
        // The virtual card plays nothing aloud and hears nothing else: without a song it records silence.
        return QStringLiteral("Sonabar's own sound (virtual card; silence without a song)");
    }
    const QString recording = QStringLiteral(", recording ");
    const qsizetype at = product.indexOf(recording);
    if (at >= 0) {
        return QStringLiteral("what the default output plays (") + product.mid(at + recording.size()) +
               QLatin1Char(')');
    }
    return product.isEmpty() ? QStringLiteral("the sound card") : product;
}

namespace {

// The reply of a command that succeeded, else "".
QString ask(MediaContext& media, const QString& command, int capacity) {
    QString reply(capacity, QLatin1Char(' '));
    if (SendMediaCommand(media, command, reply, std::uint32_t(capacity), 0) != 0) {
        return QString();
    }
    return reply.left(reply.indexOf(QChar(u'\0')));
}

}  // namespace

SourceList querySources(MediaContext& media) {
    const QString product = ask(media, QStringLiteral("info capture product"), 255).trimmed();
    DescribedInputs described = readDescribedInputs(ask(media, QStringLiteral("info capture descriptions"), 16384));
    if (described.inputs.isEmpty()) {
        // A service that cannot describe its sources still names them.
        described.inputs = ask(media, QStringLiteral("info capture inputs"), 8192).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    SourceList list{described.inputs, inputCaptions(described.inputs, described.descriptions)};
    if (product.startsWith(QStringLiteral("Sonabar virtual sound card"))) {
        // The virtual card's one source is its own mix, said as the statistics box says it.
        for (qsizetype i = 0; i < list.inputs.size(); ++i) {
            if (list.inputs[i] == QStringLiteral("default")) {
                list.captions[i] = cardSourceText(product);
            }
        }
    }
    return list;
}

QString queryCardSource(MediaContext& media) {
    QString reply(255, QLatin1Char(' '));
    if (SendMediaCommand(media, QStringLiteral("info capture product"), reply, 255, 0) != 0) {
        return cardSourceText(QString());
    }
    const QString product = reply.left(reply.indexOf(QChar(u'\0'))).trimmed();
    if (product.contains(QStringLiteral(", recording "))) {
        // A sound server's card records the source the user chose; only the default output is told as above.
        QString input(255, QLatin1Char(' '));
        if (SendMediaCommand(media, QStringLiteral("status capture input"), input, 255, 0) == 0) {
            const QString chosen = input.left(input.indexOf(QChar(u'\0'))).trimmed();
            if (!chosen.isEmpty() && chosen != QStringLiteral("default")) {
                const SourceList sources = querySources(media);
                const qsizetype at = sources.inputs.indexOf(chosen);
                return at >= 0 ? sources.captions[at] : inputCaption(chosen);
            }
        }
    }
    return cardSourceText(product);
}

QString autoSaveFileName(const RecorderState& state) {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    if (folder.isEmpty()) {
        folder = QDir::homePath();
    }
    return QDir(folder).filePath(captureFileName(state.StartTime, state.StopTime));
}

QString shownSong(const RecorderState& state) {
    return state.HasRecording != kFalse ? state.RecordedSong : state.MidiFile;
}

QString sourceLabelText(const RecorderState& state) {
    const QString song = shownSong(state);
    if (!song.isEmpty()) {
        return song;
    }
    if (state.HasRecording != kFalse && state.SongRefused != kFalse) {
        // The recording runs without its song; the label says so rather than name a song that does not play.
        return QStringLiteral("None: the song cannot be played");
    }
    return state.CardSource;
}

QString targetLabelText(const RecorderState& state) {
    if (!state.SavedName.isEmpty()) {
        return state.SavedName;
    }
    const QString song = shownSong(state);
    if (!song.isEmpty()) {
        return song.left(song.size() - 3) + QStringLiteral("Wav");
    }
    if (state.ManualMode == kFalse && state.AutoSave != kFalse && state.ProgramDone == kFalse) {
        // An armed programme that saves by itself: its name is known from its times before it starts.
        return autoSaveFileName(state);
    }
    if (state.HasRecording != kFalse && state.CaptureRunning == kFalse) {
        return captureFileName(state.StartTime, state.StopTime);
    }
    return QStringLiteral("None");
}

QString stopLabelText(const RecorderState& state) {
    if (state.CaptureRunning != kFalse && state.ProgramRunning == kFalse) {
        return QStringLiteral("still recording");
    }
    return dateTimeText(state.StopTime);
}

}  // namespace sonabar
