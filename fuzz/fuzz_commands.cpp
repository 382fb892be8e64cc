// Sends arbitrary command texts, one per line, to a media service and checks the send contract; then reads back the
// recordings an input kept, as the window's next start would, and saves each.
//
// The card and the service are made once per process. The card is the target's own: it has no thread, takes the
// mixer's messages as soon as a command posts them, and renders one block of 10 ms after each command. So every
// input sees the same card time whatever the machine's load, nothing waits for another thread, and a removal is done
// when the command returns.
//
// The service writes files wherever a save names them, and spools into its state folder, so inputs run in a private
// folder in $TMPDIR with a private state folder inside it: inputs holding a slash (a path out of that folder) are
// skipped, and whatever an input left in either folder goes after it (but for the song the seeds open). Inputs holding
// "wait" are skipped too: waiting for a long recording to end is what the command asks for, not a hang.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mci/ErrorCodes.h"
#include "platform/mci/MediaControl.h"
#include "platform/mci/MediaService.h"
#include "platform/sound/CaptureSpool.h"
#include "platform/sound/KeptRecordings.h"
#include "platform/sound/Mixer.h"
#include "platform/sound/SoundCard.h"

namespace {

// A card driven by the target: the command side is its audio side too. A command's messages are taken when it
// posts them (so a removal never waits), and blocks are rendered only when step() asks.
class SteppedCard : public sonabar::sound::SoundCard {
public:
    static constexpr std::size_t kBlockFrames = 441;

    SteppedCard() : SoundCard(false) {}

    std::string product() const override { return "Sonabar fuzzing card"; }

    // One block; a capture whose ring is full (its writer thread is behind) gets none rather than a gap.
    void step() { mixer().renderIfRoom(block_, kBlockFrames); }

protected:
    void mixerChanged() override { mixer().takeMessages(); }

private:
    std::int16_t block_[kBlockFrames * sonabar::sound::kChannels] = {};
};

struct Folders {
    std::string work;    // the service's current folder, where saves land
    std::string state;   // XDG_STATE_HOME
    std::string spools;  // the service's spools and kept recordings
};

Folders& folders() {
    static Folders paths;
    return paths;
}

// The card and the service are never destroyed: nothing is open between inputs, and the folder's removal at exit
// takes whatever a last input left.
const std::shared_ptr<SteppedCard>& cardHeld() {
    static const auto* instance = new std::shared_ptr<SteppedCard>(std::make_shared<SteppedCard>());
    return *instance;
}

SteppedCard& card() { return *cardHeld(); }

sonabar::mci::MediaService& service() {
    static auto* instance = new sonabar::mci::MediaService(cardHeld());
    return *instance;
}

void removeFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(folders().work, ignored);
}

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

bool skipped(std::string_view input) {
    if (input.find('/') != std::string_view::npos) {
        return true;
    }
    std::string lower(input);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("wait") != std::string::npos;
}

// A short song (one note, a tempo change, a system exclusive message) that the seeds open as song.mid; one event
// a line.
// clang-format off
constexpr std::uint8_t kSong[] = {
    'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96,
    'M', 'T', 'r', 'k', 0, 0, 0, 26,
    0x00, 0xff, 0x51, 0x03, 0x07, 0xa1, 0x20,
    0x00, 0xf0, 0x05, 0x7e, 0x7f, 0x09, 0x01, 0xf7,
    0x00, 0x90, 0x3c, 0x64,
    0x60, 0x3c, 0x00,
    0x10, 0xff, 0x2f, 0x00,
};
// clang-format on
constexpr char kSongName[] = "song.mid";
constexpr char kStateName[] = "state";

ino_t songInode = 0;

void writeSong() {
    FILE* file = std::fopen(kSongName, "wb");
    check(file != nullptr);
    check(std::fwrite(kSong, 1, sizeof kSong, file) == sizeof kSong);
    check(std::fclose(file) == 0);
    struct stat info {};
    check(stat(kSongName, &info) == 0);
    songInode = info.st_ino;
}

// Removes everything in `folder` but the names in `keep`; true when something was removed.
bool empty(const std::string& folder, std::initializer_list<std::string_view> keep) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != ".." && std::find(keep.begin(), keep.end(), name) == keep.end()) {
            names.emplace_back(name);
        }
    }
    closedir(dir);
    for (const std::string& name : names) {
        std::error_code ignored;
        std::filesystem::remove_all(folder + "/" + name, ignored);
    }
    return !names.empty();
}

void sendChecked(const std::string& command, std::uint32_t capacity) {
    constexpr std::size_t kBuffer = 300;
    char buffer[kBuffer];
    std::memset(buffer, 'X', kBuffer);
    const std::int32_t code = service().send(command.c_str(), capacity > 0 ? buffer : nullptr, capacity);
    check(code >= 0 && code <= sonabar::mci::kLastErrorCode);
    check((code == 0) == sonabar::mci::errorText(code).empty());
    // The reply is NUL-ended inside the capacity and nothing past that is written.
    if (capacity > 0) {
        check(std::memchr(buffer, '\0', capacity) != nullptr);
    }
    for (std::size_t i = capacity; i < kBuffer; ++i) {
        check(buffer[i] == 'X');
    }
}

// What an input kept is found as the window's next start finds it, in this run's state folder, and saved; a saved
// recording is in its file and gone from the state folder, one that cannot be saved is discarded.
void saveKept() {
    for (const sonabar::sound::KeptRecording& recording : sonabar::sound::findKeptRecordings(std::time(nullptr))) {
        check(recording.path.rfind(folders().spools + "/", 0) == 0);
        if (sonabar::sound::saveKeptRecording(recording, "kept.wav") == sonabar::sound::SaveError::None) {
            check(access("kept.wav", F_OK) == 0 && access(recording.path.c_str(), F_OK) != 0);
        } else {
            check(sonabar::sound::discardKeptRecording(recording));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    setenv("SONABAR_SOUNDFONT", "/usr/share/sounds/sf2/TimGM6mb.sf2", 0);
    std::string pattern = (std::filesystem::temp_directory_path() / "sonabar-fuzz-XXXXXX").string();
    check(mkdtemp(pattern.data()) != nullptr);
    Folders& paths = folders();
    paths.work = pattern;
    paths.state = pattern + "/" + kStateName;
    check(mkdir(paths.state.c_str(), 0700) == 0);
    // Recordings the service keeps stay in this run's folder, never among the user's own.
    setenv("XDG_STATE_HOME", paths.state.c_str(), 1);
    paths.spools = sonabar::sound::CaptureSpool::folder();
    check(paths.spools.rfind(paths.state + "/", 0) == 0);
    setenv("TMPDIR", pattern.c_str(), 1);
    check(chdir(pattern.c_str()) == 0);
    std::atexit(removeFolder);
    writeSong();
    service();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (skipped(input)) {
        return -1;
    }
    static constexpr std::uint32_t kCapacities[] = {128, 0, 8, 255, 1};
    std::size_t line = 0;
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos) {
            end = input.size();
        }
        sendChecked(std::string(input.substr(start, end - start)), kCapacities[line % std::size(kCapacities)]);
        card().step();
        ++line;
        start = end + 1;
    }
    // The service's reset between inputs is its own `close all`: what is still open goes, unsaved recordings with it
    // (an input that ended with `close all keep` has kept its recordings already). The card records only its own mix
    // and keeps no choice of input, so it has nothing to reset.
    sendChecked("close all", 0);
    saveKept();
    empty(folders().spools, {});
    // The song stays unless a save wrote over it.
    struct stat info {};
    const bool songThere =
        stat(kSongName, &info) == 0 && info.st_ino == songInode && info.st_size == static_cast<off_t>(sizeof kSong);
    empty(folders().work, {kStateName, songThere ? kSongName : ""});
    if (!songThere) {
        writeSong();
    }
    return 0;
}
