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

// `chosen` when not empty and a regular file that can be read (one that is not gives no path but the error, so
// that a wrong setting shows and no other SoundFont stands in for it; whether it holds a SoundFont, loading tells); else SONABAR_SOUNDFONT when set and not empty (the same); else /usr/share/sounds/sf2/default-GM.sf2; else the first .sf2 or .sf3 file, in name order,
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

// Why `path` cannot be a SoundFont, as a clause ("it does not exist", "it is a named pipe, not a file", "its name
// has 1048576 bytes, more than a path may have (4095)", "there is no right to read it", "it is not a SoundFont (a
// .sf2, .sf3 or .dls file)"); "" when it is a regular file that starts as one does. The file's type is asked before
// it is opened, so that a named pipe, a device or a file of /proc is never read. Whether its contents load is only
// known by loading it.
std::string soundFontFault(const std::string& path);

// What a quick look at the file's chunks finds wrong with a file that starts as a SoundFont, as a clause ("it is
// cut short: 3000000 of its 5969788 bytes are there", "it holds no samples"); "" when its chunks are all there and
// for a file that is no SoundFont at all (soundFontFault() tells that). Only the chunks' headers are read, so that
// a list of SoundFonts can mark the damaged ones when it is made; whether the samples load is only known by loading.
std::string soundFontDamage(const std::string& path);

// The sentence a refused SoundFont gets: "The SoundFont PATH (NAMED BY) cannot be used: FAULT." A name longer than
// any path is shown by its start.
std::string soundFontSentence(const std::string& path, const std::string& namedBy, const std::string& fault);

// soundFontSentence() of soundFontFault(path) with no origin; "" when the file can be a SoundFont.
std::string soundFontProblem(const std::string& path);

// The folders SoundFonts are installed in, in the order they are searched: /usr/share/sounds/sf2,
// /usr/share/sounds/sf3, /usr/share/soundfonts, $XDG_DATA_HOME/soundfonts (~/.local/share/soundfonts), then
// sounds/sf2, sounds/sf3 and soundfonts in each folder of $XDG_DATA_DIRS; each folder once.
std::vector<std::string> soundFontFolders();

// Every .sf2, .sf3 and .dls file in those folders (not their sub-folders), each file once (a link and its target
// count once), in folder order and by name in a folder.
std::vector<std::string> installedSoundFonts();

}  // namespace sonabar::midi
