/*
 * Tests for the settings functions load, loadFile, save, soundFontOrigin, ignoreFileForProcess and
 * fileIgnored. Each test first builds a ConfigHome, so the settings file is read and written under
 * a fresh XDG_CONFIG_HOME. A test then either saves a Settings and reads it back, or writes the
 * file itself with QSettings or plain text and checks what load returns and which warnings it
 * gives. ConfigHome's destructor restores both environment variables and turns
 * ignoreFileForProcess off again, so no test's state reaches the next.
 */
#include "settings/Settings.h"

#include <gtest/gtest.h>

#include <QSettings>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace sonabar::settings {
namespace {

namespace fs = std::filesystem;

// Points XDG_CONFIG_HOME (and SONABAR_SOUNDFONT, unset) at a fresh folder for one test, and puts both back after.
class ConfigHome {
public:
    // mkdtemp replaces the XXXXXX in place, which is why the pattern is a mutable string and its
    // data() is passed.
    ConfigHome() {
        std::string pattern = (fs::temp_directory_path() / "sonabar-settings-XXXXXX").string();
        folder_ = ::mkdtemp(pattern.data());
        // The saving must come before the setenv and unsetenv below; afterwards getenv would
        // return this test's own values, and the destructor would put those back instead of the
        // originals.
        saveVariable("XDG_CONFIG_HOME", config_);
        saveVariable("SONABAR_SOUNDFONT", font_);
        ::setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
        ::unsetenv("SONABAR_SOUNDFONT");
    }
    ~ConfigHome() {
        restore("XDG_CONFIG_HOME", config_);
        restore("SONABAR_SOUNDFONT", font_);
        // Ignoring the file is process-wide state that the last test turns on; resetting it here
        // keeps tests that run later in the same process reading the file.
        ignoreFileForProcess(false);
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        fs::remove_all(folder_, ec);
    }
    // The path the tests expect save to write: an application folder under the config home holding
    // Sonabar.conf.
    fs::path file() const { return folder_ / "Sonabar" / "Sonabar.conf"; }
    const fs::path& folder() const { return folder_; }

private:
    // An unset variable leaves `into` empty, so restore can tell unset from set-to-empty and
    // unsets it again.
    static void saveVariable(const char* name, std::optional<std::string>& into) {
        if (const char* v = std::getenv(name)) {
            into = v;
        }
    }
    static void restore(const char* name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    fs::path folder_;
    std::optional<std::string> config_;
    std::optional<std::string> font_;
};

std::string readText(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Several values are given as double(0.7f) and the like: the float nearest the decimal, widened to
// double. The next test still expects the file to show the short form, such as
// reverb-room-size=0.7.
midi::SynthSettings changedSound() {
    midi::SynthSettings s;
    s.soundFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    s.gainDb = 6.0;
    s.reverb = false;
    s.reverbRoomSize = double(0.7f);
    s.reverbDamping = double(0.25f);
    s.reverbWidth = 2.0;
    s.reverbLevel = double(0.5f);
    s.chorus = false;
    s.chorusVoices = 5;
    s.chorusLevel = double(1.5f);
    s.chorusSpeed = double(0.8f);
    s.chorusDepth = 12.0;
    s.interpolation = midi::Interpolation::SeventhOrder;
    s.polyphony = 512;
    return s;
}

// Loading alone must not create the file.
TEST(SettingsFile, WithoutAFileEverythingIsAtItsDefault) {
    ConfigHome home;
    EXPECT_EQ(load(), Settings{});
    EXPECT_FALSE(fs::exists(home.file()));
    EXPECT_EQ(soundFontOrigin(), "the desktop's default");
}

TEST(SettingsFile, WhatIsSavedIsReadBackFromTheSonabarFileUnderTheConfigHome) {
    ConfigHome home;
    Settings saved;
    saved.synth = changedSound();
    saved.captureInput = "program:Radio One";
    // These four values are expected in the file as count=3, fade-s=4.5, fade-delay-s=0.5 and
    // format=emidi.
    saved.loop = {3, 4.5, 0.5, *midi::loopChoiceFromWord("emidi")};
    // save reports success with an empty string.
    ASSERT_EQ(save(saved), "");
    ASSERT_TRUE(fs::exists(home.file()));
    std::vector<std::string> warnings;
    EXPECT_EQ(load(&warnings), saved);
    // With SONABAR_SOUNDFONT unset and the file not ignored, load and loadFile must agree; the
    // last test shows where they differ.
    EXPECT_EQ(loadFile(&warnings), saved);
    EXPECT_TRUE(warnings.empty()) << warnings.front();

    // The file is plain text a person can read and edit: numbers in their short form, words for the choices.
    const std::string text = readText(home.file());
    for (const char* line : {"[synth]", "gain-db=6", "reverb=false", "reverb-room-size=0.7", "chorus-voices=5",
                             "interpolation=7", "polyphony=512", "soundfont=/usr/share/sounds/sf2/TimGM6mb.sf2", "[capture]",
                             "input=program:Radio One", "[loop]", "count=3", "fade-s=4.5", "fade-delay-s=0.5", "format=emidi"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    }
    // What Qt's own reader of the organisation's and application's settings finds there.
    QSettings qt(QString::fromStdString(home.file().string()), QSettings::IniFormat);
    EXPECT_EQ(qt.value("synth/gain-db").toDouble(), 6.0);
    // The interpolation choice is stored as the number 7, not as a word.
    EXPECT_EQ(qt.value("synth/interpolation").toString(), QStringLiteral("7"));
}

// A value of the file that cannot be used is refused, not bent into range: the default stays, and one warning names
// the key and the file, says what is wrong and what is used instead.
TEST(SettingsFile, ValuesThatCannotBeUsedAreRefusedWithAWarningNamingTheKeyAndTheFile) {
    ConfigHome home;
    fs::create_directories(home.file().parent_path());
    {
        // The inner scope ends the QSettings, whose destructor writes the values to disk before
        // load reads them.
        QSettings qt(QString::fromStdString(home.file().string()), QSettings::IniFormat);
        qt.setValue("synth/gain-db", "1e308");
        qt.setValue("synth/polyphony", "-5");
        qt.setValue("synth/reverb-level", "-3");
        qt.setValue("synth/chorus-speed", "nan");
        qt.setValue("synth/chorus-voices", "2.5");
        qt.setValue("synth/reverb", "maybe");
        // "cubic" and the chorus value "off" are both accepted without a warning, so 15 values
        // written give 13 warnings.
        qt.setValue("synth/interpolation", "cubic");  // a word for 4th order: taken
        qt.setValue("synth/chorus", "off");
        qt.setValue("capture/level", "loudness 999");
        qt.setValue("capture/input", "output:Speakers\nsecond line");
        qt.setValue("midi/quiet-ms", "10");
        qt.setValue("midi/reset", "loud");
        qt.setValue("loop/count", "0");
        qt.setValue("loop/fade-s", "-2");
        qt.setValue("loop/format", "cc112");
    }
    std::vector<std::string> warnings;
    const Settings s = load(&warnings);
    const Settings d;
    // 1e308 is above the gain-db range of -40 to 20, so it is refused and the default of 0 stays.
    EXPECT_EQ(s.synth.gainDb, 0.0);
    EXPECT_EQ(s.synth.polyphony, 256);
    // The default is the float 0.9f widened to double, yet the warning prints it as 0.9.
    EXPECT_EQ(s.synth.reverbLevel, double(0.9f));
    EXPECT_EQ(s.synth.chorusSpeed, double(0.3f));
    EXPECT_EQ(s.synth.chorusVoices, 3);
    EXPECT_TRUE(s.synth.reverb);
    EXPECT_EQ(s.synth.interpolation, midi::Interpolation::FourthOrder);
    EXPECT_FALSE(s.synth.chorus);
    EXPECT_EQ(s.level, d.level);
    // The input with a line break is refused whole, leaving "default".
    EXPECT_EQ(s.captureInput, "default");
    EXPECT_EQ(s.port.quietMs, 1000);
    EXPECT_EQ(s.port.reset, d.port.reset);
    EXPECT_EQ(s.loop, d.loop);

    const struct {
        const char* key;
        const char* says;  // what is wrong, and what is used instead
    } expected[] = {
        {"synth/gain-db", "is \"1e308\", outside its range of -40 to 20: Sonabar uses 0 instead"},
        {"synth/polyphony", "is \"-5\", outside its range of 1 to 65535: Sonabar uses 256 instead"},
        {"synth/reverb-level", "outside its range of 0 to 1: Sonabar uses 0.9 instead"},
        {"synth/chorus-speed", "not a number: Sonabar uses 0.3 instead"},
        {"synth/chorus-voices", "not a whole number: Sonabar uses 3 instead"},
        {"synth/reverb", "neither true nor false: Sonabar uses true instead"},
        {"capture/level", "from -30 to -10 LUFS: Sonabar uses as played instead"},
        {"capture/input", "line break"},
        {"midi/quiet-ms", "outside its range of 50 to 15000: Sonabar uses 1000 instead"},
        {"midi/reset", "Sonabar uses gm instead"},
        {"loop/count", "outside its range of 1 to 100: Sonabar uses 2 instead"},
        {"loop/fade-s", "outside its range of 0 to 600: Sonabar uses 10 instead"},
        {"loop/format", "not a loop format: auto, none, cc111, cc110, xmi, emidi or marker: Sonabar uses auto instead"},
    };
    ASSERT_EQ(warnings.size(), std::size(expected));
    for (const auto& e : expected) {
        const auto named = std::find_if(warnings.begin(), warnings.end(), [&](const std::string& w) {
            return w.find(std::string("setting ") + e.key + " in " + home.file().string()) != std::string::npos;
        });
        ASSERT_NE(named, warnings.end()) << e.key;
        EXPECT_NE(named->find(e.says), std::string::npos) << *named;
        // One reply, one line: the refused input's line break is not carried into the warning either.
        EXPECT_EQ(named->find('\n'), std::string::npos) << *named;
    }
    // The dialog's reading of the file warns the same.
    std::vector<std::string> again;
    // The file-only reading must give the same warnings in the same order.
    loadFile(&again);
    EXPECT_EQ(again, warnings);
}

// A line of a megabyte (a pasted file, a runaway script) is no path or name at all: it is refused at once, so that
// no widget or message ever lays it out.
TEST(SettingsFile, AValueLongerThanAnyPathIsRefusedWithItsLengthNotItsText) {
    ConfigHome home;
    fs::create_directories(home.file().parent_path());
    // 1 << 20 is 1048576, so the soundfont value, with its leading "/", is 1048577 characters, far
    // above the 4095 given in the warning.
    const std::string huge(1 << 20, 'a');
    std::ofstream(home.file()) << "[synth]\nsoundfont=/" << huge << "\ngain-db=3\n[midi]\noutput=" << huge << "\n";
    std::vector<std::string> warnings;
    const Settings s = load(&warnings);
    EXPECT_EQ(s.synth.soundFont, "");
    EXPECT_EQ(s.port.output, "built-in");
    // The gain-db line after the huge value is still read.
    EXPECT_EQ(s.synth.gainDb, 3.0);  // the rest of the file still counts
    ASSERT_EQ(warnings.size(), 2u);
    const std::string keys[] = {"synth/soundfont", "midi/output"};
    for (const std::string& key : keys) {
        const auto named = std::find_if(warnings.begin(), warnings.end(),
                                        [&](const std::string& w) { return w.find(key) != std::string::npos; });
        ASSERT_NE(named, warnings.end()) << key;
        // The 400-character bound shows the warning gives the value's length, not its text.
        EXPECT_LT(named->size(), 400u);
        EXPECT_NE(named->find(home.file().string()), std::string::npos) << *named;
        EXPECT_NE(named->find("characters, longer than the 4095"), std::string::npos) << *named;
    }
}

TEST(SettingsFile, TheEnvironmentAndTheProcessOptionsOverrideTheFileWhichCanBeIgnored) {
    ConfigHome home;
    Settings saved;
    saved.synth = changedSound();
    ASSERT_EQ(save(saved), "");

    ::setenv("SONABAR_SOUNDFONT", "/elsewhere/env.sf2", 1);
    // The environment replaces only the file's soundfont; gain-db still comes from the file, and
    // loadFile ignores the environment.
    EXPECT_EQ(load().synth.soundFont, "/elsewhere/env.sf2");
    EXPECT_EQ(load().synth.gainDb, 6.0);  // the rest still from the file
    EXPECT_EQ(loadFile().synth.soundFont, saved.synth.soundFont);
    EXPECT_EQ(soundFontOrigin(), "SONABAR_SOUNDFONT");

    ignoreFileForProcess(true);
    // With the file ignored, gain-db falls back to its default of 0, while the environment's
    // soundfont still applies.
    EXPECT_EQ(load().synth.gainDb, 0.0);
    EXPECT_EQ(load().synth.soundFont, "/elsewhere/env.sf2");
    EXPECT_TRUE(fileIgnored());
}

}  // namespace
}  // namespace sonabar::settings
