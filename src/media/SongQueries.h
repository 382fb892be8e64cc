// Queries of the song device (alias "midi") for the playback monitor: its length, its position and whether it plays.
#pragma once

#include <QString>

#include "media/MediaContext.h"
#include "text/Flag.h"

namespace sonabar {

// Blanks MidiReply to 128 characters, sends "status midi length" and returns the leading number of the reply;
// 0 when no song device is open. The result code is dropped.
double querySongLength(MediaContext& context);

// Sends "status midi position" with MidiReply as the length query left it, stores the result code in LastResult
// and returns the leading number of the reply. A failed query that writes nothing reads as the song's length.
double querySongPosition(MediaContext& context);

// True (-1) when the song device reports a mode that begins with "playing"; False also when the query fails. A song
// plays until its sound has ended, its reverb included: the monitor stops the recording once this is False.
Flag CheckIfPlaying(MediaContext& context);

}  // namespace sonabar
