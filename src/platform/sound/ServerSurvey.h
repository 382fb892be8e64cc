// What a recording's chosen input means on a sound server: from one look at the server's objects to the streams to open.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sonabar::sound {

// What the server has that a recording can take in, as one look at it found it.
struct ServerFacts {
    // The server's "no such object" index.
    static constexpr std::uint32_t kNone = 0xffffffffU;

    struct Sink {
        std::uint32_t index = kNone;
        std::string name;
        std::string monitor;
        std::string description;  // what people know it by ("Headphones"); two may share one
    };
    struct Source {
        std::string name;
        bool monitor = false;  // an output's monitor, offered as that output
        std::string description;
    };
    // One stream a program plays (a sink input), other than the card's own.
    struct Program {
        std::uint32_t stream = kNone;
        std::uint32_t sink = kNone;
        std::string name;    // application.name
        std::string binary;  // application.process.binary
        bool corked = false;
    };
    std::string defaultSink;
    std::vector<Sink> sinks;
    std::vector<Source> sources;
    std::vector<Program> programs;
};

// What one choice records: a source, and for a program every stream of it that plays.
struct RecordTarget {
    // Empty while the choice is not there; `why` then says so.
    std::string source;
    // The program's stream recorded when a single stream is (its newest that plays, else its newest).
    std::uint32_t stream = ServerFacts::kNone;
    // For a program: each of its streams that play, with its sink's monitor (the one chosen when none plays).
    std::vector<std::pair<std::uint32_t, std::string>> streams;
    // For a program: its streams the server says are paused (a paused program sends nothing, and its time is
    // silence).
    std::vector<std::uint32_t> paused;
    std::string why;

    bool operator==(const RecordTarget&) const = default;
};

// `choice` is "default", "output:NAME", "source:NAME" or "program:NAME" (see SoundCard::setCaptureInput).
RecordTarget resolve(const std::string& choice, const ServerFacts& facts);

// The choices on offer: the default output first, then every output, every input that is no monitor, every program.
std::vector<std::string> offeredInputs(const ServerFacts& facts);

// The server's description of the device a choice records ("default": the default output's); "" for a program or
// a device it does not have.
std::string describe(const std::string& input, const ServerFacts& facts);

// Whether `input` is a choice at all: one of the four kinds, named, and without a control character (it goes into
// replies that hold one value to a line).
bool wellFormedInput(const std::string& input);

}  // namespace sonabar::sound
