// What the statistics box says about the recording: what it takes in, where it goes, and when it stopped.
#pragma once

#include <QString>
#include <QStringList>

#include "media/MediaContext.h"

namespace sonabar {

// What a recording without a song takes in, in the user's words, from the capture device's product reply: Sonabar's
// own sound on the virtual card, what the default output plays on a sound server, "the sound card" when unknown.
QString cardSourceText(const QString& product);

// Asks the capture device which card records and what it takes in: cardSourceText() of its answer for the default
// output, else the chosen source in the words of the list of sources.
QString queryCardSource(MediaContext& media);

// The sources the card offers now and their captions as the list of sources shows them: by the names the sound
// server describes them by, and on the virtual card its own sound in the words of the statistics box.
struct SourceList {
    QStringList inputs;
    QStringList captions;
};
SourceList querySources(MediaContext& media);

// The file an armed programme with automatic save saves into: its name from the programme's times, in the user's
// music folder (their home when the desktop names none).
QString autoSaveFileName(const RecorderState& state);

// The song the statistics box speaks of: the recording's own song once there is a recording (none for one without a
// song), else the song the next recording will play.
QString shownSong(const RecorderState& state);

// The text beside "Recording source:": the song, or what the sound card records when there is no song, or that the
// recording's song could not be played.
QString sourceLabelText(const RecorderState& state);

// The text beside "Recording target:": the file the recording was saved as; else the wave name derived from the
// song; else, for a stopped recording without a song, the name its save offers; else "None".
QString targetLabelText(const RecorderState& state);

// The text beside "Stop recording": while a capture runs that no programme stops, it has no stop time yet.
QString stopLabelText(const RecorderState& state);

}  // namespace sonabar
