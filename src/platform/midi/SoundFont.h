// Which SoundFont the song player uses, what a SoundFont file says about itself, and where SoundFonts are installed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sonabar::midi {

struct SoundFontChoice {
    std::string path;   // empty when none was found
    std::string error;  // what to tell the user when none was found
};

// `chosen` when not empty (even if the file is missing, so that a wrong setting shows); else SONABAR_SOUNDFONT when
// set and not empty; else /usr/share/sounds/sf2/default-GM.sf2; else the first .sf2 or .sf3 file, in name order,
// in /usr/share/sounds/sf2 and then /usr/share/soundfonts.
SoundFontChoice findSoundFont(const std::string& chosen = {});

enum class SoundFontKind { NotSoundFont, Sf2, Sf3, Dls };

// What a SoundFont file tells about itself in its INFO chunk, read without loading its samples.
struct SoundFontInfo {
    SoundFontKind kind = SoundFontKind::NotSoundFont;
    std::uint64_t size = 0;  // bytes
    std::string name;        // INAM
    std::string copyright;   // ICOP
};

// Reads the file's RIFF header and INFO chunk; kind is NotSoundFont for a file that is not one, or cannot be read.
SoundFontInfo readSoundFontInfo(const std::string& path);

// Whether `path` can be a SoundFont: empty when it exists and starts as one does; else a sentence naming the file
// ("... does not exist", "... is not a SoundFont ..."). Whether its contents load is only known by loading it.
std::string soundFontProblem(const std::string& path);

// The folders SoundFonts are installed in, in the order they are searched: /usr/share/sounds/sf2,
// /usr/share/sounds/sf3, /usr/share/soundfonts, $XDG_DATA_HOME/soundfonts (~/.local/share/soundfonts), then
// sounds/sf2, sounds/sf3 and soundfonts in each folder of $XDG_DATA_DIRS; each folder once.
std::vector<std::string> soundFontFolders();

// Every .sf2, .sf3 and .dls file in those folders (not their sub-folders), each file once (a link and its target
// count once), in folder order and by name in a folder.
std::vector<std::string> installedSoundFonts();

}  // namespace sonabar::midi
