// The playback monitor, the status tick and the programmed-recording check of the window.
#include "window/Rec.h"

namespace sonabar {

void Rec::Timer1_Timer() {}

void Rec::Timer2_Timer() {}

void Rec::ManualRecording() {}

void Rec::ProgrammedRecording() {}

void Rec::setUpProgramme() {}

}  // namespace sonabar
