// The program's window as it starts: on the real media service, file dialogs, message boxes and clock.
#pragma once

#include <memory>

#include "media/KeptRecordings.h"
#include "window/Rec.h"

namespace sonabar {

// The unsaved recordings of earlier runs in the user's state folder, as the window offers them at start-up.
KeptRecordingStore stateFolderStore();

// Gives the application its name, version and desktop entry; call once, right after the QApplication is made.
void setUpApplication();

// Builds the window `Rec` on the process's media service, Qt's file dialogs, modal message boxes over the window
// (over nothing while it starts), the wall clock and Qt's event processing. Start-up runs inside; the window is not
// shown yet.
std::unique_ptr<Rec> makeMainWindow();

// The session ends (a signal) while makeMainWindow() still runs: the offer of kept recordings ends unanswered, every
// recording staying as it was, another open dialog is cancelled, and the boxes the rest of the start would open
// are written to the standard error instead, so that the start runs to its end without waiting for anyone. The
// caller then ends the window as its Exit button does.
void endStartUp();

}  // namespace sonabar
