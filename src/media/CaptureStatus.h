// The capture device's status for the window: its mode for the caption, its length for the "Length" label, and
// its position in milliseconds.
#pragma once

#include <QString>
#include <cstdint>

#include "media/MediaContext.h"

namespace sonabar {

// Fills StatusText with "Sonabar: " and the mode the capture device reports ("recording", "stopped", ...), the NUL
// that ends the reply and blanks behind it, 255 characters in all; also after a failed query.
void WaveStatus(MediaContext& context);

// Queries the capture's length in milliseconds and in bytes, then its channels, resolution and sample rate, and
// returns the text of the "Length" label, for example " 2.5 s ( 441000 bytes)\r\n". Leaves the capture device's
// time format in bytes. A length that does not read as a number shows as 0.
QString WaveStatistics(MediaContext& context);

// The capture's position in milliseconds; 0 when the reply does not read as a number.
std::int32_t WavePosition(MediaContext& context);

// Plays the capture from `Position` milliseconds on; the capture goes on playing after the call.
void WavePlayFrom(MediaContext& context, std::int32_t Position);

}  // namespace sonabar
