#include "platform/midi/SoundFont.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

namespace sonabar::midi {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultFont = "/usr/share/sounds/sf2/default-GM.sf2";

std::string lowerExtension(const fs::path& p) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
    return ext;
}

bool isPlayableName(const fs::path& p) {
    const std::string ext = lowerExtension(p);
    return ext == ".sf2" || ext == ".sf3";
}

bool isSoundFontName(const fs::path& p) {
    const std::string ext = lowerExtension(p);
    return ext == ".sf2" || ext == ".sf3" || ext == ".dls";
}

std::vector<std::string> filesIn(const fs::path& folder, bool (*wanted)(const fs::path&)) {
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fileError;
        if (wanted(it->path()) && it->is_regular_file(fileError)) {
            names.push_back(it->path().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::uint32_t littleEndian32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// An INFO text: up to its first NUL, without trailing blanks.
std::string infoText(const std::vector<char>& bytes) {
    std::string text(bytes.data(), strnlen(bytes.data(), bytes.size()));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

}  // namespace

SoundFontChoice findSoundFont(const std::string& chosen) {
    std::error_code ec;
    if (!chosen.empty()) {
        if (fs::is_regular_file(chosen, ec)) {
            return {chosen, {}};
        }
        return {{}, "The SoundFont " + chosen + " cannot be found."};
    }
    if (const char* named = std::getenv("SONABAR_SOUNDFONT"); named != nullptr && *named != '\0') {
        if (fs::is_regular_file(named, ec)) {
            return {named, {}};
        }
        return {{}, std::string("The SoundFont named by SONABAR_SOUNDFONT (") + named + ") cannot be found."};
    }
    if (fs::is_regular_file(kDefaultFont, ec)) {
        return {kDefaultFont, {}};
    }
    for (const char* folder : {"/usr/share/sounds/sf2", "/usr/share/soundfonts"}) {
        if (std::vector<std::string> found = filesIn(folder, &isPlayableName); !found.empty()) {
            return {found.front(), {}};
        }
    }
    return {{},
            "No SoundFont is installed to play MIDI songs with: install one (for example the fluid-soundfont-gm "
            "package), choose one in Sonabar's sound settings or name a .sf2 file in the SONABAR_SOUNDFONT "
            "environment variable."};
}

SoundFontInfo readSoundFontInfo(const std::string& path) {
    SoundFontInfo info;
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) {
        return info;
    }
    info.size = size;
    std::ifstream in(path, std::ios::binary);
    std::array<unsigned char, 12> head{};
    if (!in.read(reinterpret_cast<char*>(head.data()), head.size()) || std::memcmp(head.data(), "RIFF", 4) != 0) {
        return info;
    }
    SoundFontKind kind;
    if (std::memcmp(head.data() + 8, "sfbk", 4) == 0) {
        kind = SoundFontKind::Sf2;
    } else if (std::memcmp(head.data() + 8, "DLS ", 4) == 0) {
        kind = SoundFontKind::Dls;
    } else {
        return info;
    }
    info.kind = kind;
    // The chunks of the RIFF form, each id, size, data and a pad byte to an even size; INFO is a LIST among them.
    const std::uint64_t riffEnd = std::min<std::uint64_t>(size, 8 + std::uint64_t(littleEndian32(head.data() + 4)));
    std::uint64_t at = 12;
    for (int chunks = 0; at + 8 <= riffEnd && chunks < 64; ++chunks) {
        std::array<unsigned char, 12> chunk{};
        in.seekg(std::streamoff(at));
        if (!in.read(reinterpret_cast<char*>(chunk.data()), 12)) {
            break;
        }
        const std::uint32_t chunkSize = littleEndian32(chunk.data() + 4);
        const std::uint64_t next = at + 8 + chunkSize + (chunkSize & 1);
        if (std::memcmp(chunk.data(), "LIST", 4) == 0 && std::memcmp(chunk.data() + 8, "INFO", 4) == 0) {
            const std::uint64_t end = std::min<std::uint64_t>(next, riffEnd);
            std::uint64_t sub = at + 12;
            for (int items = 0; sub + 8 <= end && items < 64; ++items) {
                std::array<unsigned char, 8> item{};
                in.seekg(std::streamoff(sub));
                if (!in.read(reinterpret_cast<char*>(item.data()), 8)) {
                    break;
                }
                const std::uint32_t itemSize = littleEndian32(item.data() + 4);
                const bool wanted = std::memcmp(item.data(), "INAM", 4) == 0 ||
                                    std::memcmp(item.data(), "ICOP", 4) == 0 ||
                                    std::memcmp(item.data(), "ifil", 4) == 0;
                if (wanted && itemSize <= 65536 && sub + 8 + itemSize <= end) {
                    std::vector<char> bytes(itemSize);
                    if (!in.read(bytes.data(), std::streamsize(itemSize))) {
                        break;
                    }
                    if (std::memcmp(item.data(), "INAM", 4) == 0) {
                        info.name = infoText(bytes);
                    } else if (std::memcmp(item.data(), "ICOP", 4) == 0) {
                        info.copyright = infoText(bytes);
                    } else if (itemSize >= 2 && kind == SoundFontKind::Sf2 && static_cast<unsigned char>(bytes[0]) == 3) {
                        info.kind = SoundFontKind::Sf3;  // version 3: samples compressed with Ogg Vorbis
                    }
                }
                sub += 8 + itemSize + (itemSize & 1);
            }
            break;
        }
        at = next;
    }
    return info;
}

std::string soundFontProblem(const std::string& path) {
    std::error_code ec;
    if (path.empty()) {
        return "No SoundFont file was named.";
    }
    if (!fs::exists(path, ec)) {
        return "The SoundFont " + path + " does not exist.";
    }
    if (!fs::is_regular_file(path, ec)) {
        return "The SoundFont " + path + " is not a file.";
    }
    if (std::ifstream probe(path, std::ios::binary); !probe) {
        return "The SoundFont " + path + " cannot be read: there is no right to read it.";
    }
    if (readSoundFontInfo(path).kind == SoundFontKind::NotSoundFont) {
        return "The file " + path + " is not a SoundFont (a .sf2, .sf3 or .dls file).";
    }
    return {};
}

std::vector<std::string> soundFontFolders() {
    std::vector<std::string> folders = {"/usr/share/sounds/sf2", "/usr/share/sounds/sf3", "/usr/share/soundfonts"};
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (dataHome != nullptr && dataHome[0] == '/') {
        folders.push_back((fs::path(dataHome) / "soundfonts").string());
    } else if (home != nullptr && home[0] == '/') {
        folders.push_back((fs::path(home) / ".local/share/soundfonts").string());
    }
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::string dirs = dataDirs != nullptr && dataDirs[0] != '\0' ? dataDirs : "/usr/local/share:/usr/share";
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && dir[0] == '/') {
            folders.push_back((fs::path(dir) / "sounds/sf2").string());
            folders.push_back((fs::path(dir) / "sounds/sf3").string());
            folders.push_back((fs::path(dir) / "soundfonts").string());
        }
        start = end + 1;
    }
    std::vector<std::string> unique;
    for (std::string& f : folders) {
        while (f.size() > 1 && f.back() == '/') {
            f.pop_back();
        }
        if (std::find(unique.begin(), unique.end(), f) == unique.end()) {
            unique.push_back(f);
        }
    }
    return unique;
}

std::vector<std::string> installedSoundFonts() {
    std::vector<std::string> fonts;
    std::set<std::string> seen;  // canonical paths: default-GM.sf2 and the file it points to count once
    for (const std::string& folder : soundFontFolders()) {
        for (const std::string& file : filesIn(folder, &isSoundFontName)) {
            std::error_code ec;
            const std::string real = fs::canonical(file, ec).string();
            if (seen.insert(ec ? file : real).second) {
                fonts.push_back(file);
            }
        }
    }
    return fonts;
}

}  // namespace sonabar::midi
