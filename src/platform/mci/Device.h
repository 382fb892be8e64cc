// The service's devices: what a device type declares (its verbs and their keywords) and what a device offers.
//
// Adding a device type: derive a class from Device; give it a `const DeviceType& xxxDeviceType()` that names the type
// as `open ... type NAME` spells it, lists its verbs (each with the keywords it takes and a handler) and opens a
// device; and add that function to the list in deviceTypes() (DeviceTypes.cpp). The service then tokenises its
// commands, matches their keywords, keeps its alias and device number, closes it on `close NAME` and `close all`,
// handles `wait` and `notify` (do not list them), and reports errors with the codes of ErrorCodes.h (add new ones
// there with a text). `open` and `close` belong to the service; a device is closed by destroying it, after
// discardUnsaved() unless the caller asked to keep what it holds (`close NAME keep`).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mci/CommandText.h"
#include "settings/Settings.h"

namespace sonabar::sound {
class SoundCard;
struct ExternalSong;
template <typename Sample>
class SampleRing;
}

namespace sonabar::mci {

class Device {
public:
    virtual ~Device() = default;

    // For `wait`: returns once what the last command started (playing, recording) has ended or is paused.
    virtual void waitUntilDone() {}
    // As waitUntilDone(), for at most `most`; true when it has ended (or is paused). By default, as waitUntilDone().
    virtual bool waitForEnd(std::chrono::milliseconds /*most*/) {
        waitUntilDone();
        return true;
    }

    // Called before a `close` without `keep`: a recording that was not saved goes with the device.
    virtual void discardUnsaved() {}
};

// Runs one verb on a device; writes the reply text (without its NUL) into `reply` and returns 0 or an error code.
using VerbHandler = std::int32_t (*)(Device& device, const Arguments& arguments, std::string& reply);

struct Verb {
    std::string_view name;
    ValueKind positional = ValueKind::None;  // a value right after the device name (the file of `save`)
    std::vector<Phrase> phrases;
    VerbHandler run = nullptr;
};

// The song that `play` started last on the service's card: the first `record` after it, sent while it plays,
// records it, and the recording is named after it. One per service; commands run one at a time, so it needs no lock.
struct SongCue {
    std::string path;               // the song's file, as a full path
    std::function<bool()> playing;  // true while that song still plays
    // Set for a song on a MIDI output port: its recording holds the synth's sound, from its first to its end.
    std::shared_ptr<sound::ExternalSong> external;
};

// The ring of the capture closed last, empty, for the next capture opened: captures opened and closed one after
// another (a render, song after song) take turns with one ring instead of mapping megabytes afresh each time.
// One per service; commands run one at a time, so it needs no lock.
struct SpareRing {
    std::shared_ptr<sound::SampleRing<float>> ring;
};

// The user's settings as the service's owner loaded them and handed them in (see MediaService): what a song opened
// sounds with and where it plays, and the level a save brings a recording to unless a command set one. The service
// reads no settings file itself. One per service; commands run one at a time, so it needs no lock.
struct ServiceSettings {
    settings::Settings chosen;
    // Where chosen.synth's SoundFont is named, for a sentence about it (see settings::soundFontSetting()); "" for
    // the desktop's default.
    std::string soundFontSetting;

    // The settings in force now (the file, the environment and the process's options) and where their SoundFont is
    // named: what an owner hands the service. Reads the settings file.
    static ServiceSettings load();
};

// What the service has to give a device it opens.
struct DeviceContext {
    std::shared_ptr<sound::SoundCard> card;  // null when the process has no sound card
    std::shared_ptr<SongCue> lastSong = std::make_shared<SongCue>();
    std::shared_ptr<SpareRing> spareRing = std::make_shared<SpareRing>();
    std::shared_ptr<ServiceSettings> settings = std::make_shared<ServiceSettings>();
};

struct OpenRequest {
    std::string element;  // the file name after `open`, or "new"
    bool isNew = false;
    std::string alias;  // "" when none was given
    const Arguments* arguments = nullptr;
};

struct DeviceType {
    std::string_view name;
    std::vector<Verb> verbs;
    // Keywords `open` takes for this type beyond type, alias, wait and notify.
    std::vector<Phrase> openPhrases;
    // Opens a device; on failure returns an error code and leaves `device` empty.
    std::int32_t (*open)(const OpenRequest& request, const DeviceContext& context, std::unique_ptr<Device>& device);
};

// Every device type the service offers.
const std::vector<const DeviceType*>& deviceTypes();

}  // namespace sonabar::mci
