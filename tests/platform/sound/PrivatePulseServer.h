// A sound server of the test's own that speaks the PulseAudio protocol, PulseAudio itself or PipeWire with its
// PulseAudio server: null sinks only, its own runtime folder, no hardware, started cold, gone after the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace sonabar::test {

class PrivatePulseServer {
public:
    enum class Kind { PulseAudio, PipeWire };
    static const char* name(Kind kind);
    // Whether this machine has the programs of `kind` (a PipeWire desktop may have no pulseaudio, for instance).
    static bool installed(Kind kind);

    // Starts the server (servers/start-*.sh) and points this process's PulseAudio clients at it (PULSE_SERVER).
    // Gives up after 10 s. Nothing plays before the test: the sinks are as cold as a desktop's idle output.
    explicit PrivatePulseServer(Kind kind = Kind::PulseAudio);
    // Stops the server, restores PULSE_SERVER and removes the runtime folder.
    ~PrivatePulseServer();
    PrivatePulseServer(const PrivatePulseServer&) = delete;
    PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

    // False when the server could not be started; why() says what went wrong.
    bool running() const { return script_ > 0 && ready_; }
    const std::string& why() const { return why_; }
    Kind kind() const { return kind_; }

    // The null sink every test plays into, the default output; its monitor is "<sink>.monitor".
    static constexpr const char* kSink = "sonabar_test";
    // A second sink, at another rate, for a change of the default output (headphones plugged in).
    static constexpr const char* kOtherSink = "sonabar_phones";

    // The server address as PULSE_SERVER takes it.
    const std::string& address() const { return address_; }
    const std::filesystem::path& folder() const { return folder_; }

    // Runs a shell command (pacat, pactl) against this server; returns its exit status.
    int run(const std::string& command) const;
    // Starts a program of the user's on this server (args[0] a full path) as the test's child, with a home, runtime
    // and configuration folder in the server's folder; returns its process id, or -1 when it could not start.
    pid_t start(std::vector<std::string> args) const;

    // Kills the server's processes at once, as a crash would.
    void kill();
    // Stops the server's processes for `how_long` and lets them go on, as a server starved of the processor would.
    void stall(std::chrono::milliseconds how_long);

private:
    std::vector<pid_t> serverProcesses() const;
    std::string log() const;

    Kind kind_;
    std::filesystem::path folder_;
    std::string address_;
    pid_t script_ = -1;
    bool ready_ = false;
    std::string why_;
    std::string oldServer_;
    bool hadOldServer_ = false;
};

// Names the kind in test output (parameterised tests print their parameter).
inline void PrintTo(PrivatePulseServer::Kind kind, std::ostream* out) { *out << PrivatePulseServer::name(kind); }

}  // namespace sonabar::test
