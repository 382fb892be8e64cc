// The recorder window's state record: everything the window remembers between two events.
// It is plain data shared by the window and its media operations, so it lives beside the operations.
#pragma once

#include "text/DateTime.h"
#include "text/Flag.h"

#include <QString>
#include <cstdint>

namespace sonabar {

// A text of exactly 255 characters: shorter values are padded with blanks, longer ones cut.
class FixedText {
public:
    static constexpr qsizetype kLength = 255;

    FixedText() : text_(kLength, QChar(u'\0')) {}
    FixedText(const QString& value) { assign(value); }  // NOLINT: assigning a text is the point
    FixedText& operator=(const QString& value) {
        assign(value);
        return *this;
    }

    const QString& text() const { return text_; }
    operator const QString&() const { return text_; }  // NOLINT

private:
    void assign(const QString& value) {
        text_ = value.left(kLength);
        if (text_.size() < kLength) {
            text_.append(QString(kLength - text_.size(), QLatin1Char(' ')));
        }
    }

    QString text_;
};

struct RecorderState {
    QString MidiFile;
    QString SourceFile;
    QString WaveName;
    QString DialogFileName;
    QString ReplyBuffer;
    QString FormatCommand;
    std::int16_t BlockAlign = 0;
    std::int32_t LastResult = 0;
    std::int32_t CallbackWindow = 0;
    QString MidiReply;
    FixedText StatusText;
    FixedText StatText;
    QString PositionText;
    Flag ManualMode = kFalse;
    Flag ProgramRunning = kFalse;
    Flag ProgramDone = kFalse;
    Flag AutoSave = kFalse;
    DateTime StartTime = 0;
    DateTime StopTime = 0;
    QString ProgramFileName;
    QString MessageText;
    // What the last successful save wrote, in the service's words (its loudness and true peak); "" after a failure.
    QString SaveReport;
    // The result of the last save, kept apart from LastResult: the status tick sends its own commands, and so
    // rewrites LastResult, while the save's failure box is open.
    std::int32_t SaveResult = 0;
    QString AboutText;
    Flag RenamePending = kFalse;
    // True from a capture that started until a stop, a reset or a close: a capture the device reports stopped
    // while this holds has stopped by itself.
    Flag CaptureRunning = kFalse;
    // True when the song of the recording could not be opened or played, so that the recording runs without it.
    Flag SongRefused = kFalse;
    // True from a recording's start until the reset command: the statistics box then speaks of that recording.
    Flag HasRecording = kFalse;
    // The song that recording plays, "" for one without a song; its wave name, offered by the save.
    QString RecordedSong;
    QString RecordedWaveName;
    // The file that recording was last saved as; "" while it is not saved.
    QString SavedName;
    // What a recording without a song takes in, as the statistics box says it; "" until the card is asked.
    QString CardSource;
    QString RenameFrom;
    QString RenameTo;
};

}  // namespace sonabar
