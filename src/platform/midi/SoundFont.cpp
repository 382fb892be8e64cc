#include "platform/midi/SoundFont.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace sonabar::midi {

namespace fs = std::filesystem;

namespace {

bool isSoundFontName(const fs::path& p) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
    return ext == ".sf2" || ext == ".sf3";
}

std::string firstSoundFontIn(const fs::path& folder) {
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (isSoundFontName(it->path()) && it->is_regular_file(ec)) {
            names.push_back(it->path().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names.empty() ? std::string() : names.front();
}

}  // namespace

SoundFontChoice findSoundFont() {
    if (const char* chosen = std::getenv("SONABAR_SOUNDFONT"); chosen != nullptr && *chosen != '\0') {
        std::error_code ec;
        if (fs::is_regular_file(chosen, ec)) {
            return {chosen, {}};
        }
        return {{}, std::string("The SoundFont named by SONABAR_SOUNDFONT (") + chosen + ") cannot be found."};
    }
    std::error_code ec;
    if (fs::is_regular_file("/usr/share/sounds/sf2/default-GM.sf2", ec)) {
        return {"/usr/share/sounds/sf2/default-GM.sf2", {}};
    }
    for (const char* folder : {"/usr/share/sounds/sf2", "/usr/share/soundfonts"}) {
        if (std::string found = firstSoundFontIn(folder); !found.empty()) {
            return {found, {}};
        }
    }
    return {{},
            "No SoundFont is installed to play MIDI songs with: install one (for example the fluid-soundfont-gm "
            "package) or name a .sf2 file in the SONABAR_SOUNDFONT environment variable."};
}

}  // namespace sonabar::midi
