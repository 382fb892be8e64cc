/*
 * Finds, checks and describes SoundFont files on disk. findSoundFont() picks the file a song plays
 * with, in this order: a chosen path, the SONABAR_SOUNDFONT variable, a default path, then the
 * first .sf2/.sf3 in two system folders. fileFault() looks at a path with stat() before opening it
 * and reads its first 12 bytes; soundFontFault() adds the RIFF header check, and
 * soundFontSentence() turns a fault into a message. soundFontDamage() walks the top-level chunks
 * for truncation and absent lists, and readSoundFontInfo() reads the INFO list. soundFontFolders()
 * and installedSoundFonts() list what is installed, each file once.
 */
#include "platform/midi/SoundFont.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

namespace sonabar::midi {

namespace fs = std::filesystem;

namespace {

// Used only by findSoundFont(), and only when it is a regular file; otherwise the folders are
// searched.
constexpr const char* kDefaultFont = "/usr/share/sounds/sf2/default-GM.sf2";

// Lower-cases the extension with its dot, so "Piano.SF2" gives ".sf2" and a name without a dot
// gives "". The cast to unsigned char keeps tolower() away from negative char values.
std::string lowerExtension(const fs::path& p) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
    return ext;
}

// Only formats the synthesizer loads are chosen automatically; isSoundFontName() below also takes
// .dls for the installed list.
bool isPlayableName(const fs::path& p) {
    const std::string ext = lowerExtension(p);
    return ext == ".sf2" || ext == ".sf3";
}

bool isSoundFontName(const fs::path& p) {
    const std::string ext = lowerExtension(p);
    return ext == ".sf2" || ext == ".sf3" || ext == ".dls";
}

// Full paths of the regular files in `folder` that `wanted` accepts. They are sorted so that the
// result, and findSoundFont()'s first pick, does not depend on directory order. A folder that
// cannot be opened gives an empty list, and an error during iteration keeps what was gathered. An
// entry whose type cannot be read is skipped. A symbolic link to a regular file counts.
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

// RIFF sizes are little-endian; building the value byte by byte keeps it independent of the host's
// byte order, e.g. 10 00 00 00 gives 16.
std::uint32_t littleEndian32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// An INFO text: up to its first NUL, without trailing blanks.
std::string infoText(const std::vector<char>& bytes) {
    // strnlen() is bounded by the vector, so an item without a NUL keeps all its bytes. Only
    // spaces, LF and CR are trimmed; tabs stay.
    std::string text(bytes.data(), strnlen(bytes.data(), bytes.size()));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

}  // namespace

namespace {
// Declared ahead because findSoundFont() calls it before its definition.
std::string fileFault(const std::string& path, unsigned char* head, ssize_t* got);
}  // namespace

// A chosen path or an environment-named one is only checked for being a readable regular file of
// at least 12 bytes; it is not checked for a RIFF header. On a fault the path is empty and the
// message is set. The default path and the folder scan skip that check.
SoundFontChoice findSoundFont(const std::string& chosen) {
    std::error_code ec;
    if (!chosen.empty()) {
        // Whether the file holds a SoundFont the synthesizer tells when it loads it; a file that cannot be read at
        // all is refused here.
        if (const std::string fault = fileFault(chosen, nullptr, nullptr); !fault.empty()) {
            return {{}, soundFontSentence(chosen, {}, fault)};
        }
        return {chosen, {}};
    }
    // An empty variable counts as unset.
    if (const char* named = std::getenv("SONABAR_SOUNDFONT"); named != nullptr && *named != '\0') {
        if (const std::string fault = fileFault(named, nullptr, nullptr); !fault.empty()) {
            return {{}, soundFontSentence(named, "named by the environment variable SONABAR_SOUNDFONT", fault)};
        }
        return {named, {}};
    }
    // The error code swallows failures, so a path that cannot be examined counts as absent.
    if (fs::is_regular_file(kDefaultFont, ec)) {
        return {kDefaultFont, {}};
    }
    // Only these two folders, and only .sf2/.sf3, unlike soundFontFolders() and
    // installedSoundFonts().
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
    // Only a regular file is opened: a named pipe would block the reader, a device or a file of /proc is no
    // SoundFont and must not be read.
    struct stat st {};
    if (path.size() >= PATH_MAX || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return info;
    }
    const std::uint64_t size = std::uint64_t(st.st_size);
    info.size = size;
    // A RIFF header needs 12 bytes: the id, a 32-bit size and the form type.
    if (size < 12) {
        return info;
    }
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
    // At most 64 chunks are read, which bounds the work on a file made of tiny chunks. Each header
    // read takes 12 bytes so that a LIST's type at offset 8 comes with it.
    for (int chunks = 0; at + 8 <= riffEnd && chunks < 64; ++chunks) {
        std::array<unsigned char, 12> chunk{};
        in.seekg(std::streamoff(at));
        if (!in.read(reinterpret_cast<char*>(chunk.data()), 12)) {
            break;
        }
        const std::uint32_t chunkSize = littleEndian32(chunk.data() + 4);
        // 64-bit arithmetic cannot overflow here. An odd size adds its pad byte, e.g. size 5 at
        // offset 12 gives next 26.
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
                // Only the three items, of at most 64 KiB and lying wholly inside the list, are
                // read. Others are stepped over by their size.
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
            // Only the first INFO list is read; the walk ends there.
            break;
        }
        at = next;
    }
    return info;
}

namespace {

// soundFontFault() but for what the file holds: whether it is a regular file that may be read.
std::string fileFault(const std::string& path, unsigned char* head, ssize_t* got) {
    // Returns the first fault found, or "" if there is none. When `head` is given, `got` must be
    // too; both are written only on success.
    if (path.empty()) {
        return "no file is named";
    }
    if (path.size() >= PATH_MAX) {
        return "its name has " + std::to_string(path.size()) + " bytes, more than a path may have (" +
               std::to_string(PATH_MAX - 1) + ")";
    }
    // The file's type is asked before it is opened: opening a named pipe would wait for a writer.
    struct stat st {};
    // errno is read at once, before any other call can change it.
    if (stat(path.c_str(), &st) != 0) {
        switch (errno) {
            case ENOENT:
                return "it does not exist";
            case ENOTDIR:
                return "a part of its path is not a folder";
            case ENAMETOOLONG:
                return "a part of its name is longer than a file name may be (" + std::to_string(NAME_MAX) +
                       " bytes)";
            case EACCES:
                return "a folder on its path cannot be entered: there is no right to";
            case ELOOP:
                return "its symbolic links lead round in a circle";
            default:
                return std::string("it cannot be looked at (") + std::strerror(errno) + ")";
        }
    }
    if (S_ISDIR(st.st_mode)) {
        return "it is a folder, not a file";
    }
    if (S_ISFIFO(st.st_mode)) {
        return "it is a named pipe, not a file";
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        return "it is a device, not a file";
    }
    if (S_ISSOCK(st.st_mode)) {
        return "it is a socket, not a file";
    }
    if (!S_ISREG(st.st_mode)) {
        return "it is not a regular file";
    }
    if (st.st_size < 12) {
        // Also what the files of /proc that are no files (such as a process's memory) show: they are not read.
        return "it holds " + std::to_string(st.st_size) + " bytes, too few for a SoundFont";
    }
    // O_NONBLOCK keeps open() from waiting if the path became a pipe after stat(); fstat() then
    // checks that what was opened is still regular. O_NOCTTY keeps a terminal from becoming the
    // controlling one.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return errno == EACCES ? std::string("there is no right to read it")
                               : std::string("it cannot be opened (") + std::strerror(errno) + ")";
    }
    struct stat opened {};
    const bool regular = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
    unsigned char first[12] = {};
    // Reads at most 12 bytes from offset 0; fewer if the file shrank. errno is saved before
    // close() can change it.
    const ssize_t n = regular ? pread(fd, first, sizeof first, 0) : -1;
    const int readError = errno;
    close(fd);
    if (!regular) {
        return "it is not a regular file";
    }
    if (n < 0) {
        return std::string("it cannot be read (") + std::strerror(readError) + ")";
    }
    if (head != nullptr) {
        std::memcpy(head, first, sizeof first);
        *got = n;
    }
    return {};
}

}  // namespace

// Beyond readability, only the header is judged: RIFF with form sfbk or "DLS ". A WAV file
// ("RIFF....WAVE") fails it whatever its extension.
std::string soundFontFault(const std::string& path) {
    unsigned char head[12] = {};
    ssize_t got = 0;
    if (std::string fault = fileFault(path, head, &got); !fault.empty()) {
        return fault;
    }
    if (got < 12 || std::memcmp(head, "RIFF", 4) != 0 ||
        (std::memcmp(head + 8, "sfbk", 4) != 0 && std::memcmp(head + 8, "DLS ", 4) != 0)) {
        return "it is not a SoundFont (a .sf2, .sf3 or .dls file)";
    }
    return {};
}

// Returns "" for anything that is not a RIFF SoundFont, leaving that verdict to soundFontFault().
// Otherwise it reports truncation, a chunk overrunning the form, or, for SF2 only, an absent INFO,
// sdta or pdta list.
std::string soundFontDamage(const std::string& path) {
    struct stat st {};
    if (path.size() >= PATH_MAX || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 12) {
        return {};
    }
    const std::uint64_t size = std::uint64_t(st.st_size);
    std::ifstream in(path, std::ios::binary);
    std::array<unsigned char, 12> head{};
    if (!in.read(reinterpret_cast<char*>(head.data()), head.size()) || std::memcmp(head.data(), "RIFF", 4) != 0) {
        return {};
    }
    const bool sfbk = std::memcmp(head.data() + 8, "sfbk", 4) == 0;
    if (!sfbk && std::memcmp(head.data() + 8, "DLS ", 4) != 0) {
        return {};
    }
    // E.g. a size field of 992 gives 1000; on a 600-byte file that reads "600 of its 1000 bytes
    // are there".
    const std::uint64_t declared = 8 + std::uint64_t(littleEndian32(head.data() + 4));
    if (declared > size) {
        return "it is cut short: " + std::to_string(size) + " of its " + std::to_string(declared) +
               " bytes are there";
    }
    // A SoundFont 2 holds three lists: INFO, its samples (sdta) and what plays them (pdta).
    bool info = false;
    bool samples = false;
    bool presets = false;
    std::uint64_t at = 12;
    for (int chunks = 0; at + 8 <= declared && chunks < 64; ++chunks) {
        std::array<unsigned char, 12> chunk{};
        in.seekg(std::streamoff(at));
        if (!in.read(reinterpret_cast<char*>(chunk.data()), 12)) {
            break;
        }
        const std::uint32_t chunkSize = littleEndian32(chunk.data() + 4);
        const std::uint64_t next = at + 8 + chunkSize + (chunkSize & 1);
        // The +1 allows the last chunk's pad byte to be absent: an odd chunk ending exactly at
        // `declared` gives next = declared + 1.
        if (next > declared + 1) {
            return "a part of it runs past its end";
        }
        if (std::memcmp(chunk.data(), "LIST", 4) == 0) {
            info = info || std::memcmp(chunk.data() + 8, "INFO", 4) == 0;
            samples = samples || std::memcmp(chunk.data() + 8, "sdta", 4) == 0;
            presets = presets || std::memcmp(chunk.data() + 8, "pdta", 4) == 0;
        }
        at = next;
    }
    if (!sfbk) {
        return {};
    }
    if (!info) {
        return "its description (INFO) is missing";
    }
    if (!samples) {
        return "it holds no samples";
    }
    if (!presets) {
        return "it holds no instruments";
    }
    return {};
}

// Builds "The SoundFont <path>[ (<namedBy>)] cannot be used: <fault>.", e.g. ("/x.sf2", "", "it
// does not exist") gives "The SoundFont /x.sf2 cannot be used: it does not exist." A path of
// PATH_MAX bytes or more is cut to 160 bytes plus "...".
std::string soundFontSentence(const std::string& path, const std::string& namedBy, const std::string& fault) {
    // A name too long for any path is shown by its start: the reason says how long it is.
    constexpr std::size_t kShown = 160;
    std::string shown = path;
    if (shown.size() >= PATH_MAX) {
        shown = shown.substr(0, kShown) + "...";
    }
    return "The SoundFont " + shown + (namedBy.empty() ? std::string() : " (" + namedBy + ")") +
           " cannot be used: " + fault + ".";
}

// "" when the file passes soundFontFault(), else the full sentence without a namedBy part.
std::string soundFontProblem(const std::string& path) {
    const std::string fault = soundFontFault(path);
    return fault.empty() ? std::string() : soundFontSentence(path, {}, fault);
}

// The order is the three fixed folders, then the user's folder (XDG_DATA_HOME if it is absolute,
// else HOME/.local/share), then three subfolders of each absolute entry of XDG_DATA_DIRS. The last
// falls back to /usr/local/share:/usr/share when the variable is unset or empty.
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
    // `<=` visits a final empty field too. Empty and relative entries are skipped, e.g.
    // "share::/opt" yields only /opt's folders.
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
    // Duplicates keep their first place. E.g. "/usr/share/" in XDG_DATA_DIRS gives
    // "/usr/share/sounds/sf2" again, which is dropped.
    std::vector<std::string> unique;
    for (std::string& f : folders) {
        // Trailing slashes are stripped for the comparison, but "/" itself stays.
        while (f.size() > 1 && f.back() == '/') {
            f.pop_back();
        }
        if (std::find(unique.begin(), unique.end(), f) == unique.end()) {
            unique.push_back(f);
        }
    }
    return unique;
}

// Folders are taken in soundFontFolders() order, with each folder's files sorted. A file whose
// canonical path cannot be found is deduplicated by its own path. The path is returned as found,
// not canonical, and .dls files are included.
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
