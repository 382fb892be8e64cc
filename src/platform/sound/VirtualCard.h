// The virtual sound card: a software backend that asks the mixer for 10 ms blocks, paced by the steady clock.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/sound/SoundCard.h"

namespace sonabar::sound {

class VirtualCard : public SoundCard {
public:
    // Frames in one block: 10 ms at 44100 Hz. Sources and captures join and leave between blocks.
    static constexpr std::size_t kBlockFrames = 441;

    // `speed` > 1 runs card time that many times faster than wall time; an infinite speed runs as fast as the
    // processor allows; values that are not positive count as 1.
    explicit VirtualCard(double speed = 1.0);
    ~VirtualCard() override;
    VirtualCard(const VirtualCard&) = delete;
    VirtualCard& operator=(const VirtualCard&) = delete;

    std::string product() const override;
    double speed() const override;

protected:
    void mixerChanged() override;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace sonabar::sound
