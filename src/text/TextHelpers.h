// File-name and text helpers of the recorder window: the offered wave name, a one-character patch, a blank test.
#pragma once

#include "text/Flag.h"

#include <QString>
#include <functional>

namespace sonabar {

// Runs the events that wait for the window's thread; the window passes Qt's event processing.
using EventPass = std::function<void()>;

// The file name offered for the recording of the MIDI file at `path`: the path less its last three characters,
// plus "Wav", cut after the last backslash. Only the backslash separates folders here, whatever the system,
// and `eventPass` runs before each character the scan examines, so clicks and ticks can run meanwhile.
QString MakeWaveName(const QString& path, const EventPass& eventPass);

// A copy of `text` in which the first character of the first occurrence of `find` is overwritten by the first
// character of `replacement`. The copy keeps its length; at most one character changes.
QString ReplaceText(const QString& text, const QString& find, const QString& replacement);

// True when `text` holds a blank.
Flag HasSpace(const QString& text);

}  // namespace sonabar
