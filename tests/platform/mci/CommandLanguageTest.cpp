// Each command runs on a fresh service that has one waveaudio device open under the alias c.
#include <gtest/gtest.h>

#include <set>

#include "platform/mci/ErrorCodes.h"
#include "platform/mci/MediaControl.h"
#include "platform/mci/MediaService.h"
#include "platform/sound/VirtualCard.h"

namespace sonabar::mci {
namespace {

// One row of the table: a command sent to a fresh service whose one device is the waveaudio device
// c, the code send must return and the exact reply it must leave.
struct Case {
    // Passed to send byte for byte, so a row may hold quotes, control bytes, bytes that are not
    // text, or 100 KiB of letters.
    std::string command;
    std::int32_t code;
    // Compared with the whole reply. An empty string here also proves that the command replaced
    // the "stale" the test puts in first.
    std::string reply;
};

// gtest uses this to print a Case in failure messages. Only the first 80 characters of the command
// are printed, so the very long rows stay readable.
std::ostream& operator<<(std::ostream& out, const Case& c) { return out << '"' << c.command.substr(0, 80) << '"'; }

// The one test below runs once for each row of every INSTANTIATE_TEST_SUITE_P. The prefixes
// Status, Words, Open, Set and Motion only group the rows in the test names.
class CommandLanguage : public ::testing::TestWithParam<Case> {};

// A new service for each row keeps one row's effects, such as a second device, a new time format
// or a closed c, from reaching the next row.
TEST_P(CommandLanguage, GivesCodeAndReply) {
    MediaService service(std::make_shared<sound::VirtualCard>(50.0));
    std::string reply;
    ASSERT_EQ(service.send("open new type waveaudio alias c", reply), kOk);
    // The first open answers 1, which is why the Open rows that add a second device expect 2.
    ASSERT_EQ(reply, "1");
    // Seeding the reply with "stale" makes the reply check catch a send that leaves the reply
    // untouched.
    reply = "stale";
    EXPECT_EQ(service.send(GetParam().command, reply), GetParam().code) << errorText(GetParam().code);
    EXPECT_EQ(reply, GetParam().reply);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Status, CommandLanguage, ::testing::Values(
    Case{"status c mode", kOk, "stopped"},
    Case{"STATUS C Mode", kOk, "stopped"},
    Case{"\tstatus   c  mode  ", kOk, "stopped"},
    Case{"status c mode wait notify", kOk, "stopped"},
    Case{"status c length", kOk, "0"},
    Case{"status c position", kOk, "0"},
    Case{"status c channels", kOk, "2"},
    Case{"status c bitspersample", kOk, "16"},
    Case{"status c samplespersec", kOk, "44100"},
    Case{"status c bytespersec", kOk, "176400"},
    Case{"status c alignment", kOk, "4"},
    Case{"status c format tag", kOk, "pcm"},
    Case{"status c time format", kOk, "milliseconds"},
    Case{"status c ready", kOk, "true"},
    Case{"status c media present", kOk, "true"},
    Case{"info c product", kOk, "Sonabar virtual sound card"},
    Case{"status c", kMissingParameter, ""},
    Case{"info c", kMissingParameter, ""},
    Case{"status c mode length", kConflictingKeywords, ""},
    Case{"status c colour", kUnknownKeyword, ""},
    Case{"status c \"mode\"", kUnknownKeyword, ""},
    Case{"status c mode mode", kConflictingKeywords, ""}));

// The layers before any keyword: an empty command, an unknown verb or device, quoting faults,
// bytes that are not text, and length. A complete three-byte sequence passes as text and fails
// only as a keyword. 100 KiB is too long, while a keyword of 10000 letters is not.
INSTANTIATE_TEST_SUITE_P(Words, CommandLanguage, ::testing::Values(
    Case{"", kEmptyCommand, ""},
    Case{"   ", kEmptyCommand, ""},
    Case{"frobnicate c", kUnknownVerb, ""},
    Case{"\"status\" c mode", kUnknownVerb, ""},
    Case{"play", kMissingDeviceName, ""},
    Case{"play nosuch", kUnknownDevice, ""},
    Case{"play all", kAllNotSupported, ""},
    Case{"close", kMissingDeviceName, ""},
    Case{"close nosuch", kUnknownDevice, ""},
    Case{"close all", kOk, ""},
    Case{"close all keep", kOk, ""},
    Case{"close C wait", kOk, ""},
    Case{"close c KEEP wait", kOk, ""},
    Case{"close c keep 1", kUnknownKeyword, ""},
    Case{"close c colour", kUnknownKeyword, ""},
    Case{"save \"c", kUnbalancedQuote, ""},
    Case{"save c \"x.wav\"y", kUnbalancedQuote, ""},
    Case{"save c a\"b.wav", kQuoteInName, ""},
    Case{"status c mode\x01", kNotText, ""},
    Case{"status c \xff", kNotText, ""},
    Case{"status c \xc0\xaf", kNotText, ""},
    Case{"status c \xe2\x82", kNotText, ""},
    Case{"status c \xe2\x82\xac", kUnknownKeyword, ""},
    Case{std::string(100 * 1024, 'a'), kCommandTooLong, ""},
    Case{"status c " + std::string(10000, 'x'), kUnknownKeyword, ""}));

// Alias clashes ignore case, so c and C both clash with the open device. all is reserved, an alias
// is required, and a file name on waveaudio is refused as unsupported.
INSTANTIATE_TEST_SUITE_P(Open, CommandLanguage, ::testing::Values(
    Case{"open new type waveaudio alias d", kOk, "2"},
    Case{"OPEN NEW TYPE WAVEAUDIO ALIAS d", kOk, "2"},
    Case{"open new type waveaudio alias c", kAliasInUse, ""},
    Case{"open new type waveaudio alias C", kAliasInUse, ""},
    Case{"open new type waveaudio", kAliasRequired, ""},
    Case{"open new alias x", kMissingParameter, ""},
    Case{"open", kMissingDeviceName, ""},
    Case{"open new type teapot alias t", kUnknownDeviceType, ""},
    Case{"open new type waveaudio alias all", kReservedAlias, ""},
    Case{"open new type waveaudio alias", kMissingValue, ""},
    Case{"open new type waveaudio alias x colour red", kUnknownKeyword, ""},
    Case{"open \"take.wav\" type waveaudio alias x", kUnsupportedCommand, ""}));

// The card's format is 2 channels, 16 bits, 44100 per second, alignment 4 and 176400 bytes per
// second (44100 × 4). Stating it again succeeds. Changing one value alone leaves the others
// disagreeing and gives an inconsistent-format error. A format that agrees with itself but differs
// from the card's gives an unsupported-format error.
INSTANTIATE_TEST_SUITE_P(Set, CommandLanguage, ::testing::Values(
    Case{"set c alignment 4 bitspersample 16 samplespersec 44100 channels 2 bytespersec 176400", kOk, ""},
    Case{"set c format tag pcm", kOk, ""},
    Case{"set c time format ms", kOk, ""},
    Case{"set c time format MILLISECONDS", kOk, ""},
    Case{"set c time format bytes", kOk, ""},
    Case{"set c time format samples", kOk, ""},
    Case{"set c time format furlongs", kUnknownKeyword, ""},
    Case{"set c time format", kMissingValue, ""},
    Case{"set c", kMissingParameter, ""},
    Case{"set c channels 1", kInconsistentFormat, ""},
    Case{"set c alignment 4 bitspersample 16 samplespersec 44100 channels 2 bytespersec 176401", kInconsistentFormat,
         ""},
    Case{"set c samplespersec 22050 bytespersec 88200", kUnsupportedFormat, ""},
    Case{"set c channels 1 alignment 2 bytespersec 88200", kUnsupportedFormat, ""},
    Case{"set c format tag mp3", kUnsupportedFormat, ""},
    Case{"set c channels -2", kBadNumber, ""},
    Case{"set c channels two", kBadNumber, ""},
    Case{"set c channels 2.0", kBadNumber, ""},
    Case{"set c channels 1234567890123456789", kBadNumber, ""},
    Case{"set c channels alignment 4", kMissingValue, ""},
    Case{"set c channels", kMissingValue, ""}));

// Nothing is recorded, so the length is 0: 0, start and end are fine, and any position above 0 is
// out of range. A waited record needs a to, and pause and resume do not apply here.
INSTANTIATE_TEST_SUITE_P(Motion, CommandLanguage, ::testing::Values(
    Case{"seek c to start", kOk, ""},
    Case{"seek c to end", kOk, ""},
    Case{"seek c to 0", kOk, ""},
    Case{"seek c to 5", kOutOfRange, ""},
    Case{"seek c to 999999999999999999", kOutOfRange, ""},
    Case{"seek c", kMissingParameter, ""},
    Case{"seek c to", kMissingValue, ""},
    Case{"seek c to start to end", kConflictingKeywords, ""},
    Case{"play c from 0", kOk, ""},
    Case{"play c from 0 to 0 wait", kOk, ""},
    Case{"play c from 10", kOutOfRange, ""},
    Case{"play c to 10", kOutOfRange, ""},
    Case{"record c from 5", kOutOfRange, ""},
    Case{"record c from 0 from 0", kConflictingKeywords, ""},
    Case{"record c wait", kWaitWithoutEnd, ""},
    Case{"record c to 0 wait", kOk, ""},
    Case{"stop c notify", kOk, ""},
    Case{"pause c", kNotApplicable, ""},
    Case{"resume c", kNotApplicable, ""},
    Case{"save c", kMissingParameter, ""},
    Case{"save c wait", kMissingParameter, ""},
    Case{"record c overwrite", kUnknownKeyword, ""}));
// clang-format on

TEST(ErrorText, EveryCodeHasItsOwnSentence) {
    // Collects every sentence to prove that no two codes share one.
    std::set<std::string> seen;
    EXPECT_EQ(errorText(kOk), "");
    // Codes 1 to kLastErrorCode are all checked, and each needs a sentence longer than 10
    // characters ending in a full stop.
    for (std::int32_t code = 1; code <= kLastErrorCode; ++code) {
        const std::string text = errorText(code);
        ASSERT_GT(text.size(), 10u) << code;
        EXPECT_EQ(text.back(), '.') << code;
        EXPECT_TRUE(seen.insert(text).second) << "same text as another code: " << code;
    }
    // A code outside the range, above it or negative, still gets a text that contains the number
    // itself.
    EXPECT_NE(errorText(kLastErrorCode + 1).find(std::to_string(kLastErrorCode + 1)), std::string::npos);
    EXPECT_NE(errorText(-5).find("-5"), std::string::npos);
}

}  // namespace
}  // namespace sonabar::mci

namespace sonabar::mci {
namespace {

// A port name the service does not know: its sentence names the command that lists the ports on the device as the
// failed command named it, whatever its alias.
TEST(ErrorText, AnUnknownMidiOutputPointsToTheListOfTheDeviceInUse) {
    // Each pair is a failed command and the info command its sentence must quote. The device is
    // named as the command typed it, so the quoted "my song" appears in full inside the info
    // command.
    const std::pair<const char*, const char*> cases[] = {
        {"set m output \"Nowhere:in\"", "\"info m outputs\""},
        {"set midi output \"Nowhere:in\"", "\"info midi outputs\""},
        {"play \"my song\"", "\"info \"my song\" outputs\""},
    };
    for (const auto& [command, named] : cases) {
        // This errorText takes the failed command as a second argument and builds the sentence
        // from it.
        const std::string text = errorText(kUnknownMidiOutput, command);
        EXPECT_NE(text.find(named), std::string::npos) << command << ": " << text;
    }
}

}  // namespace
}  // namespace sonabar::mci
