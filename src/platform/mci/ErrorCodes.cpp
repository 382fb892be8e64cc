/*
 * Turns the media service's result codes into sentences for the user. errorText(code) looks the
 * code up in a table indexed by code value. The two-argument form re-tokenizes the failing command
 * so that the sentences for a refused SoundFont or an unknown MIDI output name the file or device
 * that command gave. Devices store more about the current command's failure in thread-local state
 * through setErrorDetail() or setErrorSentence(), and MediaService::send() clears it before each
 * command. errorTextWithDetail() joins that detail to the code's sentence, so it must run on the
 * thread that sent the failed command, before that thread's next command.
 */
#include "platform/mci/ErrorCodes.h"

#include <array>
#include <string>
#include <vector>

#include "platform/mci/CommandText.h"
#include "platform/mci/MediaControl.h"

namespace sonabar::mci {

namespace {

// Entry i is the sentence for code i, so the order must follow the ErrorCode enum and new texts go
// at the end. Entry 0 is the empty text that kOk gives.
constexpr std::array<const char*, kLastErrorCode + 1> kTexts = {
    "",
    "The command is empty.",
    "The command is too long; a command may hold at most 16384 characters.",
    "The command holds bytes that are not text (control characters or text that is not UTF-8) outside a quoted "
    "name; a name that holds such bytes goes in double quotes.",
    "A quoted name in the command has no closing quotation mark, or its closing mark is not followed by a blank.",
    "The command does not begin with a command word the media service knows.",
    "The command names no device.",
    "No device of that name is open. Open it first, or check the name.",
    "The media service knows no device type of that name.",
    "The command holds a word that this command does not take for this device.",
    "A keyword in the command needs a value after it, and none is given.",
    "A number in the command is not a whole number of at most 18 digits (no sign, no decimal point).",
    "The command lacks a part it needs (an item to ask for, a value to set, a place to seek or a file name).",
    "The command holds keywords that cannot go together.",
    "This device cannot carry out that command.",
    "Only the close command can be sent to all devices at once.",
    "That name is already in use by an open device. Choose another alias or close the device first.",
    "The name all stands for every open device and cannot be used as an alias.",
    "A new device needs a name: add alias and a name to the open command.",
    "A position in the command lies outside the recording, or the end comes before the start.",
    "The wave format values do not agree with each other (bytes per second must be samples per second times the "
    "block alignment, and the block alignment must be channels times bits per sample divided by 8).",
    "The sound card records and plays only PCM at 44100 samples per second, 16 bits per sample and 2 channels.",
    "The command waits for recording to end but gives no end; add to and a position.",
    "The reply does not fit into the space the caller gave for it.",
    "A reply is wanted but no reply buffer was given.",
    "No sound card is available, so no wave device can be opened.",
    "The recording could not be kept: the media service could not write its temporary file (the disk may be full).",
    "The file could not be opened.",
    "The file was not saved: its folder does not exist.",
    "The file was not saved: there is no right to write in that place.",
    "The file was not saved: that name belongs to a folder.",
    "The file was not saved: the disk is full or the file is too large for it.",
    "The file was not saved because of an error while writing it.",
    "The file does not exist.",
    "The file's contents are not in a form this device can play.",
    "The media service met an internal error.",
    "A word in the command holds a double quotation mark; a name that holds one goes in double quotes, with its "
    "own quotation marks doubled (\"a\"\"b.mid\" for a\"b.mid).",
    "The file was not saved: its name is too long (a file name may have at most 255 bytes).",
    "No SoundFont is installed to play songs with. Install one (the package timgm6mb-soundfont, for example), "
    "choose one in Sonabar's sound settings or name a .sf2 or .sf3 file in the environment variable "
    "SONABAR_SOUNDFONT.",
    "The SoundFont could not be loaded. Check the file chosen in Sonabar's sound "
    "settings or named by the environment variable SONABAR_SOUNDFONT, or the one installed as "
    "/usr/share/sounds/sf2/default-GM.sf2.",
    "The recording stopped because its file could not grow any more: the disk is full or the file size limit is "
    "reached. What was recorded until then is kept.",
    "The recording stopped because the sound server went away. What was recorded until then is kept, and the next "
    "recording opens the sound card again.",
    "The recording stopped because its file could not keep up with the sound card. What was recorded until then "
    "is kept.",
    "The SoundFont file does not exist; the SoundFont chosen before stays in force.",
    "The file is not a SoundFont (a .sf2, .sf3 or .dls file); the SoundFont chosen before stays in force.",
    "The SoundFont is damaged and cannot be loaded; the SoundFont chosen before stays in force.",
    "The synthesizer does not take that value: gain is a number of dB from -40 to 20, reverb and chorus are on "
    "or off, interpolation is none, linear, 4 or 7, polyphony is a number from 1 to 65535, the reverb's room size, "
    "damping and level go from 0 to 1 and its width from 0 to 100, the chorus has 0 to 99 voices, a level from 0 "
    "to 10, a speed from 0.1 to 5 Hz and a depth from 0 to 256 ms.",
    "The device cannot do that in its present state: pause needs a device that plays or records, resume one that "
    "is paused.",
    "The sound card cannot record that. Name \"default\", \"output:NAME\", \"source:NAME\" or \"program:NAME\"; "
    "\"info capture inputs\" lists what there is now.",
    "The level is \"as played\", \"peak\" or \"loudness\" with a target from -30 to -10 LUFS, such as "
    "\"loudness -16\".",
    "There is no MIDI output of that name now. \"info midi outputs\" lists the ports there are (a JACK port as "
    "client:port, an ALSA sequencer port as client name:port name); \"built-in\" is Sonabar's own synthesizer.",
    "The MIDI output cannot be used: its program, its JACK server or the ALSA sequencer refused Sonabar's "
    "connection, or it went away.",
    "The MIDI output does not take that value: the reset is none, gm, gs, xg or mt-32, the settle time a number "
    "of milliseconds up to 10000, the noise floor a number of dBFS from -120 to 0 and the quiet time a number of "
    "milliseconds from 50 to 15000.",
    "No MIDI output port is there now: a synth program (FluidSynth with -m alsa_seq, Munt), a2jmidid bridging "
    "ALSA ports to JACK, or a USB MIDI interface makes one appear; \"built-in\", Sonabar's own synthesizer, is "
    "always there.",
};

// The words that may follow a SoundFont's name in a command to the sequencer.
bool isSetKeyword(std::string_view word) {
    // A word in this list ends an unquoted SoundFont name in errorText(code, command), so an
    // unquoted name that holds one of these words is cut short at it. Words are compared with
    // sameWord, as the command parser compares them.
    for (std::string_view keyword : {"gain", "reverb", "chorus", "interpolation", "polyphony", "time", "wait",
                                     "notify", "soundfont", "output", "reset", "settle", "noise", "quiet"}) {
        if (sameWord(word, keyword)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The bounds check keeps the table from being read outside its range. A negative code, or one
// above kLastErrorCode such as 9999, gets the fallback sentence with its number instead, e.g.
// "(code 9999).".
std::string errorText(std::int32_t code) {
    if (code >= 0 && code <= kLastErrorCode) {
        return kTexts[static_cast<std::size_t>(code)];
    }
    return "The media service reported an error it has no description for (code " + std::to_string(code) + ").";
}

// Only the three SoundFont codes and kUnknownMidiOutput read the command. Every other code returns
// the plain errorText(code) at once.
std::string errorText(std::int32_t code, std::string_view command) {
    const char* what = nullptr;
    switch (code) {
        case kSoundFontMissing:
            what = " does not exist";
            break;
        case kNotSoundFont:
            what = " is not a SoundFont (a .sf2, .sf3 or .dls file)";
            break;
        case kSoundFontDamaged:
            what = " is damaged and cannot be loaded";
            break;
        case kUnknownMidiOutput: {
            // The command that lists the ports names the device as this command did.
            std::vector<Token> words;
            std::string text = errorText(code);
            // For a command other than open with a device name, the general hint is replaced by
            // one that names that device. For `set synth output x`, the sentence then points to
            // "info synth outputs", and a quoted name is put back in quotes. If tokenizing fails
            // or the command is too short, the text stays unchanged.
            if (tokenize(command, words) == 0 && words.size() >= 2 && !sameWord(words[0].text, "open")) {
                const std::string alias = words[1].quoted ? "\"" + words[1].text + "\"" : words[1].text;
                const std::string general = "\"info midi outputs\"";
                if (const std::size_t at = text.find(general); at != std::string::npos) {
                    text.replace(at, general.size(), "\"info " + alias + " outputs\"");
                }
            }
            return text;
        }
        default:
            return errorText(code);
    }
    std::vector<Token> tokens;
    if (tokenize(command, tokens) == 0) {
        // The first unquoted `soundfont` word that has a token after it decides the file. The
        // bound i + 1 < size guarantees that a name token exists.
        for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
            if (!tokens[i].quoted && sameWord(tokens[i].text, "soundfont")) {
                // An unquoted name runs up to the next keyword, as the device read it.
                std::size_t last = i + 1;
                // A quoted name is taken whole. An unquoted one grows across the unquoted tokens
                // that follow until a set keyword or a quoted token. For `set song soundfont My
                // Font.sf2 gain 3`, last moves from My to Font.sf2 and stops at gain.
                while (!tokens[i + 1].quoted && last + 1 < tokens.size() && !tokens[last + 1].quoted &&
                       !isSetKeyword(tokens[last + 1].text)) {
                    ++last;
                }
                // An unquoted name is cut from the raw command between the first token's begin and
                // the last token's end, so its spacing is kept exactly as typed, e.g. "My
                // Font.sf2".
                const std::string file =
                    tokens[i + 1].quoted
                        ? tokens[i + 1].text
                        : std::string(command.substr(tokens[i + 1].begin, tokens[last].end - tokens[i + 1].begin));
                // what starts with a blank, so the sentence reads "The SoundFont My Font.sf2 does
                // not exist; the SoundFont chosen before stays in force."
                return "The SoundFont " + file + what + "; the SoundFont chosen before stays in force.";
            }
        }
    }
    // Reached when no `soundfont` word with a name follows it, or when the command does not
    // tokenize. The code's general sentence is used then.
    return errorText(code);
}

namespace {

// What a device said about the failure of this thread's last command; commands run one at a time per thread.
struct FailureDetail {
    std::int32_t code = 0;
    std::string text;
    bool whole = false;  // the whole sentence, instead of the code's own
};
// Kept per thread so that detail from a command on one thread never attaches to a failure reported
// on another.
thread_local FailureDetail lastDetail;

}  // namespace

// Each call replaces the whole record. Code 0 with an empty text, as send() passes first, clears
// it.
void setErrorDetail(std::int32_t code, std::string detail) { lastDetail = {code, std::move(detail), false}; }

void setErrorSentence(std::int32_t code, std::string sentence) { lastDetail = {code, std::move(sentence), true}; }

std::string errorTextWithDetail(std::int32_t code, std::string_view command) {
    // A stored whole sentence wins only when it belongs to this same nonzero code and is not
    // empty. Detail stored for another code, left from an earlier failure, is ignored.
    if (code != 0 && lastDetail.code == code && lastDetail.whole && !lastDetail.text.empty()) {
        return lastDetail.text;
    }
    // With no command, the single-argument form is used, so no file or device can be named.
    std::string text = command.empty() ? errorText(code) : errorText(code, command);
    // The trailing full stop is dropped before the detail is added, giving e.g. "...this device
    // can play (track 3 ends early at byte 5120)."
    if (code != 0 && lastDetail.code == code && !lastDetail.text.empty()) {
        if (!text.empty() && text.back() == '.') {
            text.pop_back();
        }
        text += " (" + lastDetail.text + ").";
    }
    return text;
}

}  // namespace sonabar::mci
