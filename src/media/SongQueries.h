// Queries of the song device (alias "midi"): its length and position for the playback monitor, whether it plays,
// and the readers of the device named by DeviceAlias.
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

// True (-1) when the song device reports a mode that begins with "playing"; False also when the query fails.
Flag CheckIfPlaying(MediaContext& context);

// The length, position and mode of the device named by DeviceAlias; 0, 0 and "" without sending anything while
// DeviceAlias is "".
float DeviceLength(MediaContext& context);
float DevicePosition(MediaContext& context);
QString DeviceMode(MediaContext& context);

}  // namespace sonabar
