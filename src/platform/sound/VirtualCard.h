// The virtual sound card: a software card that mixes in 10 ms blocks, paced by the steady clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/sound/SoundCard.h"

namespace sonabar::sound {

class VirtualCard : public SoundCard {
public:
    // Frames in one block: 10 ms at 44100 Hz. Sources and captures join and leave between blocks.
    static constexpr std::size_t kBlockFrames = 441;

    // `speed` > 1 runs card time that many times faster than wall time; values that are not positive count as 1.
    explicit VirtualCard(double speed = 1.0);
    ~VirtualCard() override;
    VirtualCard(const VirtualCard&) = delete;
    VirtualCard& operator=(const VirtualCard&) = delete;

    std::string product() const override;
    std::uint64_t clock() const override;
    double speed() const override;

    void addSource(std::shared_ptr<SoundSource> source) override;
    void removeSource(const std::shared_ptr<SoundSource>& source) override;
    void addCapture(std::shared_ptr<CaptureSink> sink) override;
    void removeCapture(const std::shared_ptr<CaptureSink>& sink) override;
    void addTogether(std::shared_ptr<SoundSource> source, std::shared_ptr<CaptureSink> sink) override;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace sonabar::sound
