#include "settings/Settings.h"

#include <gtest/gtest.h>

#include <QSettings>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace sonabar::settings {
namespace {

namespace fs = std::filesystem;

// Points XDG_CONFIG_HOME (and SONABAR_SOUNDFONT, unset) at a fresh folder for one test, and puts both back after.
class ConfigHome {
public:
    ConfigHome() {
        std::string pattern = (fs::temp_directory_path() / "sonabar-settings-XXXXXX").string();
        folder_ = ::mkdtemp(pattern.data());
        saveVariable("XDG_CONFIG_HOME", config_);
        saveVariable("SONABAR_SOUNDFONT", font_);
        ::setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
        ::unsetenv("SONABAR_SOUNDFONT");
    }
    ~ConfigHome() {
        restore("XDG_CONFIG_HOME", config_);
        restore("SONABAR_SOUNDFONT", font_);
        ignoreFileForProcess(false);
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    fs::path file() const { return folder_ / "Sonabar" / "Sonabar.conf"; }
    const fs::path& folder() const { return folder_; }

private:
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
    ASSERT_EQ(save(saved), "");
    ASSERT_TRUE(fs::exists(home.file()));
    EXPECT_EQ(load(), saved);
    EXPECT_EQ(loadFile(), saved);

    // The file is plain text a person can read and edit: numbers in their short form, words for the choices.
    const std::string text = readText(home.file());
    for (const char* line : {"[synth]", "gain-db=6", "reverb=false", "reverb-room-size=0.7", "chorus-voices=5",
                             "interpolation=7", "polyphony=512", "soundfont=/usr/share/sounds/sf2/TimGM6mb.sf2", "[capture]",
                             "input=program:Radio One"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    }
    // What Qt's own reader of the organisation's and application's settings finds there.
    QSettings qt(QString::fromStdString(home.file().string()), QSettings::IniFormat);
    EXPECT_EQ(qt.value("synth/gain-db").toDouble(), 6.0);
    EXPECT_EQ(qt.value("synth/interpolation").toString(), QStringLiteral("7"));
}

TEST(SettingsFile, ValuesThatCannotBeReadGiveWayToTheDefaultOrTheNearestInRange) {
    ConfigHome home;
    fs::create_directories(home.file().parent_path());
    std::ofstream(home.file()) << "[synth]\ngain-db=loud\npolyphony=999999\nreverb-level=-3\ninterpolation=cubic\n"
                                  "chorus=off\nchorus-speed=nan\n";
    const midi::SynthSettings s = load().synth;
    const midi::SynthSettings d;
    EXPECT_EQ(s.gainDb, d.gainDb);
    EXPECT_EQ(s.polyphony, 65535);
    EXPECT_EQ(s.reverbLevel, 0.0);
    EXPECT_EQ(s.interpolation, midi::Interpolation::FourthOrder);
    EXPECT_FALSE(s.chorus);
    EXPECT_EQ(s.chorusSpeed, d.chorusSpeed);
}

TEST(SettingsFile, TheEnvironmentAndTheProcessOptionsOverrideTheFileWhichCanBeIgnored) {
    ConfigHome home;
    Settings saved;
    saved.synth = changedSound();
    ASSERT_EQ(save(saved), "");

    ::setenv("SONABAR_SOUNDFONT", "/elsewhere/env.sf2", 1);
    EXPECT_EQ(load().synth.soundFont, "/elsewhere/env.sf2");
    EXPECT_EQ(load().synth.gainDb, 6.0);  // the rest still from the file
    EXPECT_EQ(loadFile().synth.soundFont, saved.synth.soundFont);
    EXPECT_EQ(soundFontOrigin(), "SONABAR_SOUNDFONT");

    ignoreFileForProcess(true);
    EXPECT_EQ(load().synth.gainDb, 0.0);
    EXPECT_EQ(load().synth.soundFont, "/elsewhere/env.sf2");
    EXPECT_TRUE(fileIgnored());
}

}  // namespace
}  // namespace sonabar::settings
