// What goes to a MIDI output port without one: the resets' bytes and the ALSA sequencer's events for each kind of
// message (the test machines have no sequencer device, so the events are made by ALSA's encoder alone).
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <numeric>

#include "platform/midi/MidiBackends.h"
#include "platform/midi/MidiOutput.h"

namespace sonabar::midi {
namespace {

// Roland's checksum: address and data bytes plus the checksum add up to a multiple of 128.
bool rolandChecksumHolds(const std::vector<std::uint8_t>& m, std::size_t firstAddressByte) {
    const int sum = std::accumulate(m.begin() + std::ptrdiff_t(firstAddressByte), m.end() - 1, 0);
    return sum % 128 == 0;
}

TEST(MidiOutput, ResetsAreTheMessagesTheirSynthsKnow) {
    EXPECT_TRUE(resetMessage(SynthReset::None).empty());
    EXPECT_EQ(resetMessage(SynthReset::GeneralMidi), (std::vector<std::uint8_t>{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}));
    EXPECT_EQ(resetMessage(SynthReset::Xg),
              (std::vector<std::uint8_t>{0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7}));
    // Roland's: manufacturer 41, device 10, model 42 (GS) or 16 (MT-32), data set 1 (12), address, data, checksum.
    const std::vector<std::uint8_t> gs = resetMessage(SynthReset::Gs);
    ASSERT_EQ(gs.size(), 11u);
    EXPECT_EQ(std::vector<std::uint8_t>(gs.begin(), gs.begin() + 8),
              (std::vector<std::uint8_t>{0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F}));
    EXPECT_TRUE(rolandChecksumHolds(gs, 5));
    const std::vector<std::uint8_t> mt32 = resetMessage(SynthReset::Mt32);
    ASSERT_EQ(mt32.size(), 11u);
    EXPECT_EQ(std::vector<std::uint8_t>(mt32.begin(), mt32.begin() + 8),
              (std::vector<std::uint8_t>{0xF0, 0x41, 0x10, 0x16, 0x12, 0x7F, 0x00, 0x00}));
    EXPECT_TRUE(rolandChecksumHolds(mt32, 5));
    for (SynthReset reset : {SynthReset::GeneralMidi, SynthReset::Gs, SynthReset::Xg, SynthReset::Mt32}) {
        EXPECT_EQ(resetMessage(reset).back(), 0xF7);
        // Each reset's word reads back as itself, as the settings file and the service keep it.
        EXPECT_EQ(resetFromWord(resetWord(reset)), reset);
    }
    EXPECT_EQ(resetFromWord("MT32"), SynthReset::Mt32);
    EXPECT_EQ(resetFromWord("General MIDI"), SynthReset::GeneralMidi);
    EXPECT_FALSE(resetFromWord("loud"));
}

TEST(MidiOutput, SilenceReachesEveryChannel) {
    const std::vector<std::vector<std::uint8_t>> messages = silenceMessages();
    for (int channel = 0; channel < 16; ++channel) {
        for (std::uint8_t controller : {120, 121}) {
            const std::vector<std::uint8_t> wanted = {std::uint8_t(0xB0 | channel), controller, 0};
            EXPECT_NE(std::find(messages.begin(), messages.end(), wanted), messages.end())
                << "channel " << channel << " controller " << int(controller);
        }
    }
}

TEST(MidiOutput, SequencerEventsCarryEveryKindOfMessage) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        int type, channel, note, velocity, param, value;
    };
    const Case cases[] = {
        {{0x93, 60, 100}, SND_SEQ_EVENT_NOTEON, 3, 60, 100, 0, 0},
        {{0x8F, 61, 64}, SND_SEQ_EVENT_NOTEOFF, 15, 61, 64, 0, 0},
        {{0xA1, 62, 20}, SND_SEQ_EVENT_KEYPRESS, 1, 62, 20, 0, 0},
        {{0xB2, 7, 90}, SND_SEQ_EVENT_CONTROLLER, 2, 0, 0, 7, 90},
        {{0xB0, 121, 0}, SND_SEQ_EVENT_CONTROLLER, 0, 0, 0, 121, 0},
        {{0xC9, 5}, SND_SEQ_EVENT_PGMCHANGE, 9, 0, 0, 0, 5},
        {{0xD4, 33}, SND_SEQ_EVENT_CHANPRESS, 4, 0, 0, 0, 33},
        // Pitch bend: 14 bits, least significant first, centred on 8192; ALSA counts from the centre.
        {{0xE0, 0x00, 0x40}, SND_SEQ_EVENT_PITCHBEND, 0, 0, 0, 0, 0},
        {{0xE5, 0x00, 0x00}, SND_SEQ_EVENT_PITCHBEND, 5, 0, 0, 0, -8192},
        {{0xE5, 0x7F, 0x7F}, SND_SEQ_EVENT_PITCHBEND, 5, 0, 0, 0, 8191},
    };
    for (const Case& c : cases) {
        const std::vector<SequencerEvent> events = sequencerEvents(c.bytes);
        ASSERT_EQ(events.size(), 1u) << "status " << int(c.bytes[0]);
        const SequencerEvent& e = events[0];
        EXPECT_EQ(e.type, c.type) << "status " << int(c.bytes[0]);
        EXPECT_EQ(e.channel, c.channel) << "status " << int(c.bytes[0]);
        EXPECT_EQ(e.note, c.note) << "status " << int(c.bytes[0]);
        EXPECT_EQ(e.velocity, c.velocity) << "status " << int(c.bytes[0]);
        EXPECT_EQ(e.param, c.param) << "status " << int(c.bytes[0]);
        EXPECT_EQ(e.value, c.value) << "status " << int(c.bytes[0]);
    }
    // An exclusive message, a reset as long as any, goes as one event, F0 to F7.
    for (SynthReset reset : {SynthReset::GeneralMidi, SynthReset::Gs, SynthReset::Mt32}) {
        const std::vector<std::uint8_t> message = resetMessage(reset);
        const std::vector<SequencerEvent> events = sequencerEvents(message);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, SND_SEQ_EVENT_SYSEX);
        EXPECT_EQ(events[0].sysex, message);
    }
    // A song's long exclusive message too.
    std::vector<std::uint8_t> dump = {0xF0, 0x43, 0x10};
    for (int i = 0; i < 500; ++i) {
        dump.push_back(std::uint8_t(i % 128));
    }
    dump.push_back(0xF7);
    const std::vector<SequencerEvent> events = sequencerEvents(dump);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].sysex, dump);
}

TEST(MidiOutput, NoPortOfAnUnknownNameOpens) {
    std::string error;
    EXPECT_FALSE(openOutput("sonabar-no-such-synth:in", error));
    EXPECT_NE(error.find("\"sonabar-no-such-synth:in\""), std::string::npos) << error;
}

}  // namespace
}  // namespace sonabar::midi
