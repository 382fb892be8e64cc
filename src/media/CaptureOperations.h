// The capture operations: make, play back and save a recording through the media service, reporting each failure.
#pragma once

#include <QString>

#include "media/MediaContext.h"

namespace sonabar {

// Each operation sends its fixed commands with ReplyBuffer as reply text, stores every result in LastResult and
// shows a message for each tested failure, then goes on; none tells its caller how it went.

// Closes every device, keeping an unsaved recording in the state folder, and opens a new, empty capture device.
void WaveReset(MediaContext& context);
// Puts the capture device at its start and sets 44100 Hz, 16 bits, 2 channels.
void WaveSet(MediaContext& context);
// Starts the song of MidiFile, if any, and then the capture. A song that cannot be opened or played is said in the
// service's words once the capture runs, and the recording goes on without it (MidiFile becomes "").
void Record(MediaContext& context);
// Stops the capture and the song, if any; both devices stay open.
void WaveStop(MediaContext& context);
// Plays the capture from its beginning.
void WavePlay(MediaContext& context);
// Saves the capture as the file `sName` (its extension chooses the format), at the level of the settings. The service
// replaces an older file only with a complete new one; SaveReport gets what it says it wrote, and SaveResult the
// save's result, 0 when the file was written. A failure box says why, and that the recording and an older file of
// that name are still there.
void WaveSaveAs(MediaContext& context, const QString& sName);
// Closes the capture device, keeping an unsaved recording in the state folder.
void WaveClose(MediaContext& context);
// Why the capture stopped without a stop command, in the service's words; "" when the service names no reason.
QString WaveStopReason(MediaContext& context);

// `name` as a command carries it: in double quotes, its own quotes doubled, so that it stays one name and never
// adds words to the command, whatever it holds (blanks, quotes, line breaks, bytes that are not UTF-8).
QString quotedName(const QString& name);

// A save's report as a line of a message: "Loudness -16.0 LUFS, true peak -1.2 dBTP, gain +3.4 dB".
QString saveReportText(const QString& report);

// The length that WaveReset, WaveSet and Record give ReplyBuffer.
inline constexpr qsizetype kReplyBufferLength = 260;

}  // namespace sonabar
