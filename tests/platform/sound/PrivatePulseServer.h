// A PulseAudio server of the test's own: one null sink, its own runtime folder, no hardware, gone after the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace sonabar::test {

class PrivatePulseServer {
public:
    // Starts the server and points this process's PulseAudio clients at it (PULSE_SERVER).
    PrivatePulseServer();
    // Stops the server, restores PULSE_SERVER and removes the runtime folder.
    ~PrivatePulseServer();
    PrivatePulseServer(const PrivatePulseServer&) = delete;
    PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

    // False when pulseaudio could not be started; why() says what went wrong.
    bool running() const { return pid_ > 0 && ready_; }
    const std::string& why() const { return why_; }

    // The null sink every test plays into; its monitor is "<sink>.monitor".
    static constexpr const char* kSink = "sonabar_test";
    // A second sink, at another rate, for a change of the default output (headphones plugged in).
    static constexpr const char* kOtherSink = "sonabar_phones";

    // The server address as PULSE_SERVER takes it.
    std::string address() const;
    const std::filesystem::path& folder() const { return folder_; }

    // Runs a shell command (pacat, pactl) against this server; returns its exit status.
    int run(const std::string& command) const;

    // Kills the server at once, as a crash would.
    void kill();
    // Stops the server for `how_long` and lets it go on, as a server starved of the processor would stall.
    void stall(std::chrono::milliseconds how_long);

private:
    std::vector<std::string> clientEnvironment(bool withServer) const;

    std::filesystem::path folder_;
    pid_t pid_ = -1;
    pid_t keeper_ = -1;
    bool ready_ = false;
    std::string why_;
    std::string oldServer_;
    bool hadOldServer_ = false;
};

}  // namespace sonabar::test
