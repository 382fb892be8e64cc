// Sends arbitrary command texts, one per line, to a media service on the virtual card and checks the send contract.
//
// The service writes files wherever a save names them, so inputs run in a private folder: inputs holding a slash
// (a path out of that folder) are skipped, and the folder is emptied after each input (but for the song the seeds
// open). Inputs holding "wait" are skipped too: waiting for a long recording to end is what the command asks for, not a
// hang.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/mci/ErrorCodes.h"
#include "platform/mci/MediaControl.h"
#include "platform/mci/MediaService.h"
#include "platform/sound/VirtualCard.h"

namespace {

std::filesystem::path& folder() {
    static std::filesystem::path path;
    return path;
}

sonabar::mci::MediaService& service() {
    static sonabar::mci::MediaService instance(std::make_shared<sonabar::sound::VirtualCard>());
    return instance;
}

void removeFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(folder(), ignored);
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

void writeSong() {
    FILE* file = std::fopen("song.mid", "wb");
    check(file != nullptr);
    check(std::fwrite(kSong, 1, sizeof kSong, file) == sizeof kSong);
    std::fclose(file);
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    setenv("SONABAR_SOUNDFONT", "/usr/share/sounds/sf2/TimGM6mb.sf2", 0);
    std::string pattern = (std::filesystem::temp_directory_path() / "sonabar-fuzz-XXXXXX").string();
    check(mkdtemp(pattern.data()) != nullptr);
    folder() = pattern;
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
        ++line;
        start = end + 1;
    }
    sendChecked("close all", 0);
    for (const auto& entry : std::filesystem::directory_iterator(folder())) {
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
    }
    writeSong();
    return 0;
}
