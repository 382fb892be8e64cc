// The server backend: plays the mix on the PulseAudio (or PipeWire) default sink and records that sink's monitor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/sound/SoundCard.h"

namespace sonabar::sound {

class PulseCard : public SoundCard {
public:
    // How long open() waits for the server by default: a desktop without a sound server must not stall start-up.
    static constexpr std::chrono::milliseconds kConnectTimeout{500};

    // Connects to the server named by the environment (PULSE_SERVER) or the user's own; returns nullptr and sets
    // `error` when none answers within `timeout` or it cannot give us the capture format.
    static std::unique_ptr<PulseCard> open(std::chrono::milliseconds timeout = kConnectTimeout,
                                           std::string* error = nullptr);

    ~PulseCard() override;
    PulseCard(const PulseCard&) = delete;
    PulseCard& operator=(const PulseCard&) = delete;

    std::string product() const override;

    // False once the server has gone away; the card then plays and records nothing, and a new one must be opened.
    bool connected() const override;

    // The exact name of the source that captures record now (by default the default sink's monitor); empty while
    // the chosen source is not there.
    std::string captureSource() const;

    std::vector<std::string> captureInputs() const override;
    std::string captureInputDescription(const std::string& input) const override;
    std::string captureInput() const override;
    bool setCaptureInput(const std::string& input) override;
    std::vector<std::pair<std::string, float>> captureInputLevels() override;

    // One line for the capture device's status: which source is recorded, and whether it still belongs to the
    // default sink. Empty while all is as expected.
    std::string note() const override;

    // Frames of silence put into captures where nothing could come (no source, a suspended one, holes, the time
    // before a monitor woke up).
    std::uint64_t silenceFilled() const;

    // Times the sink ran out of what the card had sent it and played silence instead (a starved machine or server).
    std::uint64_t underflows() const;

    // How long before its delivery the monitor's oldest frame of its latest delivery was audible, as the server
    // reported it then: how far a monitor capture rightly trails the time recorded when it receives frames.
    std::chrono::microseconds monitorLatency() const;

    // For tests: the card's thread stops for `pause` right after its next read of what the server recorded, as a thread that
    // a busy machine does not schedule for that long; what the server sends meanwhile waits in the connection.
    void pauseNextRead(std::chrono::milliseconds pause);

protected:
    void mixerChanged() override;

private:
    struct Impl;
    explicit PulseCard(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d;
};

}  // namespace sonabar::sound
