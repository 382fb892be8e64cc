// Which SoundFont the song player uses: the SONABAR_SOUNDFONT variable, else the desktop's General MIDI default.
#pragma once

#include <string>

namespace sonabar::midi {

struct SoundFontChoice {
    std::string path;   // empty when none was found
    std::string error;  // what to tell the user when none was found
};

// SONABAR_SOUNDFONT when set and not empty (even if the file is missing, so that a wrong setting shows);
// else /usr/share/sounds/sf2/default-GM.sf2; else the first .sf2 or .sf3 file, in name order, in
// /usr/share/sounds/sf2 and then /usr/share/soundfonts.
SoundFontChoice findSoundFont();

}  // namespace sonabar::midi
