/*
 * Forwards the card's source and capture commands to its mixer and holds the default path that
 * turns a float mix into 16-bit captures. Each command sends its message to the mixer, calls
 * mixerChanged() so the backend's audio side takes it, then calls releaseReturned(). Removals also
 * wait for the mixer's ticket before that, so when they return the audio thread has let go of the
 * object.
 */
#include "platform/sound/SoundCard.h"

#include "platform/sound/Mixer.h"
#include "platform/sound/Samples.h"

namespace sonabar::sound {

// Converts in pieces of at most 512 frames through a stack buffer, so the audio thread allocates
// nothing. Each piece is stamped with the card frame of its first frame: 1200 frames go as 512,
// 512 and 176 at cardFrame, +512 and +1024.
void CaptureSink::captureMix(const float* frames, std::size_t count, std::uint64_t cardFrame) {
    constexpr std::size_t kPiece = 512;
    std::int16_t samples[kPiece * kChannels];
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min(kPiece, count - done);
        toSamples(frames + done * kChannels, samples, n * kChannels);
        capture(samples, n, cardFrame + done);
        done += n;
    }
}

SoundCard::SoundCard(bool hasMonitor) : mixer_(std::make_unique<Mixer>(hasMonitor)) {}

SoundCard::~SoundCard() = default;

std::uint64_t SoundCard::clock() const { return mixer_->clock(); }

void SoundCard::addSource(std::shared_ptr<SoundSource> source) {
    mixer_->addSource(std::move(source));
    mixerChanged();
    mixer_->releaseReturned();
}

void SoundCard::removeSource(const std::shared_ptr<SoundSource>& source) {
    const Mixer::Ticket ticket = mixer_->removeSource(source);
    mixerChanged();
    // The wait comes after mixerChanged(), so that the audio side has been prompted to take the
    // removal even while it asks for no blocks.
    mixer_->waitFor(ticket);
    mixer_->releaseReturned();
}

void SoundCard::addCapture(std::shared_ptr<CaptureSink> sink) {
    mixer_->addCapture(std::move(sink));
    mixerChanged();
    mixer_->releaseReturned();
}

void SoundCard::removeCapture(const std::shared_ptr<CaptureSink>& sink) {
    const Mixer::Ticket ticket = mixer_->removeCapture(sink);
    mixerChanged();
    mixer_->waitFor(ticket);
    mixer_->releaseReturned();
}

void SoundCard::startWithNextCapture(const std::shared_ptr<SoundSource>& source) {
    mixer_->startWithNextCapture(source);
    mixerChanged();
    mixer_->releaseReturned();
}

void SoundCard::endPairing() {
    mixer_->endPairing();
    mixerChanged();
    mixer_->releaseReturned();
}

void SoundCard::addTogether(std::shared_ptr<SoundSource> source, std::shared_ptr<CaptureSink> sink) {
    mixer_->addTogether(std::move(source), std::move(sink));
    mixerChanged();
    mixer_->releaseReturned();
}

}  // namespace sonabar::sound
