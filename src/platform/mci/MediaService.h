// The media control service: parses command texts, keeps the open devices under their aliases and runs commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mci/Device.h"

namespace sonabar::sound {
class SoundCard;
}

namespace sonabar::mci {

class MediaService {
public:
    // A service whose wave devices play into and record from `card` (null: wave devices cannot be opened), with the
    // user's settings `chosen` as its owner loaded them (the defaults when none are given).
    explicit MediaService(std::shared_ptr<sound::SoundCard> card, ServiceSettings chosen = {});
    // As above; when the card has lost its sound server, the next `open` takes a new card from `reopenCard`.
    MediaService(std::shared_ptr<sound::SoundCard> card, std::function<std::shared_ptr<sound::SoundCard>()> reopenCard,
                 ServiceSettings chosen = {});
    ~MediaService();
    MediaService(const MediaService&) = delete;
    MediaService& operator=(const MediaService&) = delete;

    // Runs one command; the reply text comes without its NUL. Safe from any thread; commands run one at a time.
    std::int32_t send(std::string_view command, std::string& reply);

    // The send contract of sendString(): the reply and its NUL go to the start of `reply`, at most `capacity` bytes;
    // a reply that does not fit is an error. On an error an empty reply is written (a NUL, when capacity allows).
    std::int32_t send(const char* command, char* reply, std::uint32_t capacity);

    // Returns once what the device `name` plays or records has ended or is paused, or after `most`: true in the
    // first case (and for a device that is not open). The caller sleeps until the device ends instead of asking
    // `status NAME mode` over and over; commands sent meanwhile wait.
    bool waitForEnd(std::string_view name, std::chrono::milliseconds most);

    const std::shared_ptr<sound::SoundCard>& card() const { return context_.card; }

    // The user changed the settings: songs opened from now on sound and play as `chosen` says, and a save takes its
    // level (unless a command set one), a recording under way included. Safe from any thread.
    void useSettings(ServiceSettings chosen);

    // The process's own service behind sendString(), on the card openDefaultCard() picks, made by the first call
    // with the settings handed to useProcessSettings() before (else the defaults).
    static MediaService& process();
    // Hands the process's service the user's settings: its owner calls this once it has loaded them, before its
    // first command, and again whenever the user changes them. The service made by the first call records without
    // a song what they choose.
    static void useProcessSettings(ServiceSettings chosen);
    // Only stores the settings the process's service is to be made with, without making it: for an owner that has
    // the service made on another thread (opening the card may wait for a sound server) and must be sure that a
    // first command of its own, sent meanwhile, finds the service made with these settings all the same.
    static void chooseProcessSettings(ServiceSettings chosen);

private:
    std::function<std::shared_ptr<sound::SoundCard>()> reopenCard_;
    struct VerbEntry {
        const Verb* verb;
        std::vector<Phrase> phrases;  // the verb's own, then wait and notify
    };
    struct TypeEntry {
        const DeviceType* type;
        std::vector<VerbEntry> verbs;
    };
    struct OpenDevice {
        std::string name;
        int number;
        const TypeEntry* type;
        std::unique_ptr<Device> device;
    };

    std::int32_t run(std::string_view command, std::string& reply);
    std::int32_t openDevice(std::string_view command, const std::vector<Token>& tokens, std::string& reply);
    std::int32_t closeDevice(std::string_view command, const std::vector<Token>& tokens);
    OpenDevice* findDevice(std::string_view name);
    bool isKnownVerb(std::string_view verb) const;
    // Closes the pairing of the song played last with the next capture (see run()).
    void endPairing();

    std::mutex mutex_;
    DeviceContext context_;
    std::vector<TypeEntry> types_;
    std::vector<Phrase> openPhrases_;  // type, alias, wait, notify and every type's own
    std::vector<OpenDevice> devices_;
    std::vector<Token> tokens_;  // kept between commands so that the status tick allocates nothing new
    bool songAwaitsCapture_ = false;  // the last command played a song: a `record` now records it
};

}  // namespace sonabar::mci
