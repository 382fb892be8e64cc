// Builds small Standard MIDI Files in memory for the tests, byte by byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <unistd.h>
#include <vector>

namespace sonabar::midi::testing {

using Bytes = std::vector<std::uint8_t>;

// Writes v as a MIDI variable-length number: 7-bit groups collected low first, then emitted high
// first with the top bit set on every byte but the last. For example, 480 gives groups 0x60 and
// 0x03 and is written as 0x83 0x60. The do-while makes 0 one byte, 0x00.
inline void appendVlq(Bytes& out, std::uint32_t v) {
    std::uint8_t groups[5];
    int n = 0;
    do {
        groups[n++] = std::uint8_t(v & 0x7f);
        v >>= 7;
    } while (v != 0);
    while (n > 1) {
        out.push_back(groups[--n] | 0x80);
    }
    out.push_back(groups[0]);
}

// Writes the low `bytes` bytes of v, most significant first; higher bytes are dropped. For
// example, 500000 in 3 bytes is 0x07 0xA1 0x20.
inline void appendBe(Bytes& out, std::uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(std::uint8_t(v >> (8 * i)));
    }
}

// One track's body: events appended with their delta times.
struct TrackBody {
    Bytes bytes;
    TrackBody& event(std::uint32_t delta, std::initializer_list<std::uint8_t> data) {
        appendVlq(bytes, delta);
        bytes.insert(bytes.end(), data);
        return *this;
    }
    // Set Tempo meta event: its 3 data bytes hold microseconds per quarter note.
    TrackBody& tempo(std::uint32_t delta, std::uint32_t microsPerQuarter) {
        appendVlq(bytes, delta);
        bytes.insert(bytes.end(), {0xff, 0x51, 0x03});
        appendBe(bytes, microsPerQuarter, 3);
        return *this;
    }
    TrackBody& end(std::uint32_t delta = 0) { return event(delta, {0xff, 0x2f, 0x00}); }
};

// The chunk length is fixed at 6, for the three 2-byte fields that follow.
inline Bytes header(int format, int tracks, std::uint16_t division) {
    Bytes out = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
    appendBe(out, std::uint32_t(format), 2);
    appendBe(out, std::uint32_t(tracks), 2);
    appendBe(out, division, 2);
    return out;
}

// The 4-byte length lets a reader skip to the next chunk, so it must equal the body's size.
inline void appendTrack(Bytes& out, const TrackBody& body) {
    out.insert(out.end(), {'M', 'T', 'r', 'k'});
    appendBe(out, std::uint32_t(body.bytes.size()), 4);
    out.insert(out.end(), body.bytes.begin(), body.bytes.end());
}

// The track count comes from the list itself, so the header always matches the chunks appended.
inline Bytes smf(int format, std::uint16_t division, std::initializer_list<TrackBody> tracks) {
    Bytes out = header(format, int(tracks.size()), division);
    for (const TrackBody& t : tracks) {
        appendTrack(out, t);
    }
    return out;
}

// A private folder for files the test writes, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "sonabar-midi-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing.
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name, const Bytes& bytes) const {
        const std::string p = (path_ / name).string();
        // Binary mode keeps the bytes as they are; the temporary stream closes at the end of the
        // statement, so the file is complete before its path is returned.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return p;
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace sonabar::midi::testing
