// Helpers for the fault tests: a service on a fast virtual card, file-permission checks that hold even for root,
// and reading back saved WAVE files.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FileRights.h"
#include "platform/mci/ErrorCodes.h"
#include "platform/mci/MediaControl.h"
#include "platform/mci/MediaService.h"
#include "platform/sound/TestSupport.h"
#include "platform/sound/VirtualCard.h"

namespace sonabar::mci::testing {

using sonabar::testing::TempFolder;

using sonabar::testing::WithoutFileRights;

struct Wave {
    bool opened = false;
    int format = 0;
    std::vector<std::int16_t> samples;
};

inline Wave readWave(const std::string& path) {
    Wave wave;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        return wave;
    }
    wave.opened = info.samplerate == 44100 && info.channels == 2;
    wave.format = info.format;
    wave.samples.resize(static_cast<std::size_t>(info.frames) * 2);
    if (sf_readf_short(file, wave.samples.data(), info.frames) != info.frames) {
        wave.opened = false;
    }
    sf_close(file);
    return wave;
}

// The names in a folder, sorted.
inline std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A media service on its own virtual card, with its state folder (where spools and unsaved recordings live) in a
// private folder. Whatever stays there when the test ends is an unsaved recording that any WAVE reader opens.
class FaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("XDG_STATE_HOME");
        oldState_ = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        std::filesystem::create_directories(spoolFolder());
        setenv("XDG_STATE_HOME", (folder.path() / "state").c_str(), 1);
    }
    void TearDown() override {
        service.reset();
        card.reset();
        if (oldState_) {
            setenv("XDG_STATE_HOME", oldState_->c_str(), 1);
        } else {
            unsetenv("XDG_STATE_HOME");
        }
        std::error_code error;
        if (std::filesystem::exists(spoolFolder(), error)) {
            for (const std::string& name : namesIn(spoolFolder())) {
                EXPECT_TRUE(readWave((spoolFolder() / name).string()).opened) << name;
            }
        }
    }

    std::filesystem::path spoolFolder() const { return folder.path() / "state" / "sonabar"; }

    void makeService(double speed = 50.0) {
        card = std::make_shared<sound::VirtualCard>(speed);
        service = std::make_unique<MediaService>(card);
    }
    std::int32_t send(const std::string& command, std::string* reply = nullptr) {
        std::string text;
        const std::int32_t code = service->send(command, text);
        if (reply != nullptr) {
            *reply = text;
        }
        return code;
    }
    // Runs a command that must succeed and returns its reply.
    std::string ask(const std::string& command) {
        std::string reply;
        const std::int32_t code = send(command, &reply);
        EXPECT_EQ(code, kOk) << command << ": " << errorText(code);
        return reply;
    }
    void waitForMode(const std::string& mode) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (ask("status capture mode") != mode && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_EQ(ask("status capture mode"), mode);
    }
    // What the window sends before each recording.
    void openCapture() {
        ask("close all");
        ask("open new type waveaudio alias capture");
        ask("seek capture to start");
        ask("set capture alignment 4 bitspersample 16 samplespersec 44100 channels 2 bytespersec 176400");
    }
    // Records `ms` milliseconds of card time and stops, as the window's stop button does.
    void recordAndStop(std::uint32_t ms) {
        openCapture();
        ask("record capture to " + std::to_string(ms) + " wait");
        ask("stop capture");
    }
    std::uint64_t lengthInBytes() {
        ask("set capture time format bytes");
        const std::uint64_t bytes = std::stoull(ask("status capture length"));
        ask("set capture time format ms");
        return bytes;
    }
    // The capture is still in the device, and saving it to a good place gives all of it.
    void expectSavedElsewhere(std::uint64_t bytes) {
        EXPECT_EQ(ask("status capture mode"), "stopped");
        EXPECT_EQ(lengthInBytes(), bytes);
        const std::string elsewhere = folder.file("elsewhere.wav");
        ask("save capture \"" + elsewhere + "\"");
        const Wave wave = readWave(elsewhere);
        EXPECT_TRUE(wave.opened);
        EXPECT_EQ(wave.samples.size() * sizeof(std::int16_t), bytes);
        std::filesystem::remove(elsewhere);
    }

    TempFolder folder;
    std::shared_ptr<sound::VirtualCard> card;
    std::unique_ptr<MediaService> service;

private:
    std::optional<std::string> oldState_;
};

}  // namespace sonabar::mci::testing
