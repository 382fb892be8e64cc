// The file name of a capture named by its times: "Radio_from_<start>_to_<stop>.wav".
#pragma once

#include <QString>

#include "media/RecorderState.h"

namespace sonabar {

// `text` with every character that cannot stand in a file name replaced: ":" by ".", "/" and "\" by "-",
// a blank by "_".
QString fileNameSafe(const QString& text);

// The name for a capture from `start` to `stop`, built from their date-time texts.
QString captureFileName(DateTime start, DateTime stop);

}  // namespace sonabar
