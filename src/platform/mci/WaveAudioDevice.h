// The waveaudio device: the commands of a take that records the sound card into a spool, plays it back, saves it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/mci/Device.h"
#include "platform/sound/Loudness.h"
#include "platform/sound/SpoolDetails.h"

namespace sonabar::sound {
class CaptureSpool;
template <typename Sample>
class SampleRing;
class SoundCard;
class TakePlayer;
class TakeRecorder;
class CaptureSink;
}  // namespace sonabar::sound

namespace sonabar::mci {

const DeviceType& waveAudioDeviceType();

class WaveAudioDevice : public Device {
public:
    enum class TimeFormat { Milliseconds, Bytes, Samples };

    // `cue` tells which song a `record` records (see SongCue); without one, recordings name no song. `settings`
    // are the user's, as the service holds them: their level, as it is at the save, is what `save` brings the
    // recording to until a `set capture level` sets another (null: the default level). `spare`: the device takes
    // its ring from there when one is there, and leaves it there when it closes.
    WaveAudioDevice(std::shared_ptr<sound::SoundCard> card, std::unique_ptr<sound::CaptureSpool> spool,
                    std::shared_ptr<SongCue> cue = nullptr, std::shared_ptr<const ServiceSettings> settings = nullptr,
                    std::shared_ptr<SpareRing> spare = nullptr);
    ~WaveAudioDevice() override;

    void waitUntilDone() override;
    bool waitForEnd(std::chrono::milliseconds most) override;
    void discardUnsaved() override;

    std::int32_t record(const Arguments& arguments, std::string& reply);
    std::int32_t play(const Arguments& arguments, std::string& reply);
    std::int32_t stop(const Arguments& arguments, std::string& reply);
    std::int32_t pause(const Arguments& arguments, std::string& reply);
    std::int32_t resume(const Arguments& arguments, std::string& reply);
    std::int32_t seek(const Arguments& arguments, std::string& reply);
    std::int32_t set(const Arguments& arguments, std::string& reply);
    std::int32_t status(const Arguments& arguments, std::string& reply);
    std::int32_t save(const Arguments& arguments, std::string& reply);
    std::int32_t info(const Arguments& arguments, std::string& reply);

private:
    struct Format {
        std::uint64_t channels = 2;
        std::uint64_t bitsPerSample = 16;
        std::uint64_t samplesPerSec = 44100;
        std::uint64_t bytesPerSec = 176400;
        std::uint64_t alignment = 4;
    };

    // Ends playing or recording that has reached its end, failed or lost its card.
    void refresh();
    // Notes when the take that just ended stopped, beside the spool.
    void noteStop();
    // Stops playing or recording at once; the position stays where it stopped.
    void halt();
    std::uint64_t position() const;
    std::uint64_t length() const;
    std::uint64_t toFrames(std::uint64_t value) const;
    std::uint64_t fromFrames(std::uint64_t frames) const;

    std::shared_ptr<sound::SoundCard> card_;
    std::unique_ptr<sound::CaptureSpool> spool_;
    // One ring for every take of this device: a recording starts without allocating megabytes.
    std::shared_ptr<sound::SampleRing<float>> ring_;
    std::shared_ptr<SpareRing> spare_;
    std::shared_ptr<sound::TakeRecorder> recorder_;
    // What the card holds for the take: the take itself, or a gate before it for a song on a MIDI port.
    std::shared_ptr<sound::CaptureSink> sink_;
    std::shared_ptr<sound::TakePlayer> player_;
    bool paused_ = false;
    bool overrun_ = false;  // the last take ended because its file did not keep up with the card
    std::uint64_t position_ = 0;  // in frames, while neither playing nor recording
    TimeFormat timeFormat_ = TimeFormat::Milliseconds;
    Format format_;
    std::shared_ptr<SongCue> cue_;
    // The recording's start, stop and song, kept beside the spool.
    sound::SpoolDetails details_;
    std::chrono::system_clock::time_point takeStartedAt_{};
    std::uint64_t takeFrom_ = 0;  // the frame the running take started at
    bool halting_ = false;        // the running take ends by a command, now
    std::shared_ptr<const ServiceSettings> settings_;
    sound::Level level_;          // what `save` brings the recording to
    bool levelSet_ = false;       // by a command; else the settings' level counts at the save
};

}  // namespace sonabar::mci
