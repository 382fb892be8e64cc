// The kept recordings in the state folder: what a start finds, with which times and song, and what it lets go.
#include "platform/sound/KeptRecordings.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/sound/CaptureSpool.h"
#include "platform/sound/SpoolDetails.h"
#include "platform/sound/TestSupport.h"

namespace sonabar::sound {
namespace {

constexpr std::time_t kDay = 24 * 60 * 60;

class KeptRecordingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("XDG_STATE_HOME", (folder.path() / "state").c_str(), 1);
        std::filesystem::create_directories(spools());
    }
    void TearDown() override { setenv("XDG_STATE_HOME", oldState.c_str(), 1); }
    std::filesystem::path spools() const { return folder.path() / "state" / "sonabar"; }

    // A recording of `frames` frames named "<prefix>YYYYMMDD-HHMMSS-<tag>.wav" by `opened` (local time), last
    // written at `written`, with `details` beside it as their text when given. Returns its path.
    std::string make(const std::string& prefix, const std::string& tag, std::time_t opened, std::time_t written,
                     sf_count_t frames, const std::string& details = {}) {
        char stamp[32] = {};
        std::tm local{};
        localtime_r(&opened, &local);
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
        const std::string path = (spools() / (prefix + stamp + "-" + tag + ".wav")).string();
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(file, nullptr) << path;
        const std::vector<std::int16_t> samples(static_cast<std::size_t>(frames) * 2, 1000);
        sf_writef_short(file, samples.data(), frames);
        sf_close(file);
        const timespec times[2] = {{written, 0}, {written, 0}};
        EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        if (!details.empty()) {
            std::ofstream(path + ".about") << details;
        }
        return path;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(spools())) {
            found.push_back(entry.path().filename().string());
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    testing::TempFolder folder;
    std::string oldState = std::getenv("XDG_STATE_HOME") != nullptr ? std::getenv("XDG_STATE_HOME") : "";
};

std::string detailsText(std::time_t start, std::time_t stop) {
    return "start " + std::to_string(start) + "\nstop " + std::to_string(stop) + "\n";
}

// Recordings kept for later go 30 days after their stop, and then, oldest first, while the folder holds more than
// its bound; one nobody was asked about stays, however old, and whatever the folder holds.
TEST_F(KeptRecordingsTest, OnlyRecordingsKeptForLaterGoByAgeAndThenBySize) {
    const std::time_t now = std::time(nullptr);
    const std::string tooOld = make("postponed-", "aaaaaa", now - 31 * kDay - 1, now - 31 * kDay, 44100,
                                    detailsText(now - 31 * kDay - 1, now - 31 * kDay));
    const std::string oldest = make("postponed-", "bbbbbb", now - 29 * kDay - 1, now - 29 * kDay, 44100,
                                    detailsText(now - 29 * kDay - 1, now - 29 * kDay));
    const std::string neverAsked = make("capture-", "cccccc", now - 60 * kDay - 1, now - 60 * kDay, 44100);
    const std::string older = make("postponed-", "dddddd", now - 2 * kDay - 1, now - 2 * kDay, 44100,
                                   detailsText(now - 2 * kDay - 1, now - 2 * kDay));
    const std::string newest = make("postponed-", "eeeeee", now - kDay - 1, now - kDay, 44100,
                                    detailsText(now - kDay - 1, now - kDay));
    const std::uint64_t each = std::filesystem::file_size(newest) + std::filesystem::file_size(newest + ".about");

    // Room for three and a half: after the one too old, the oldest of those kept for later goes too.
    // The recordings found are held only while the loop runs, as a window holds them while it offers them.
    std::vector<std::string> paths;
    for (const KeptRecording& recording : findKeptRecordings(now, each * 7 / 2)) {
        paths.push_back(recording.path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{neverAsked, older, newest}));
    for (const std::string& gone : {tooOld, oldest}) {
        EXPECT_FALSE(std::filesystem::exists(gone)) << gone;
        EXPECT_FALSE(std::filesystem::exists(gone + ".about")) << gone;
    }

    // However small the bound, a recording nobody was asked about stays.
    EXPECT_EQ(findKeptRecordings(now, 0).size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(neverAsked));
}

// The times and song come from the details beside the recording; a crash left no stop there, and the recording
// stopped when it last grew; without details the name gives the start. Details left without their recording, and
// an empty recording, go.
TEST_F(KeptRecordingsTest, TimesAndSongComeFromTheDetailsElseFromTheFile) {
    const std::time_t now = std::time(nullptr);
    const std::string song = "/home/me/odd \\ name\nwith a line break.mid";
    const std::string withSong = make("capture-", "aaaaaa", now - 600, now - 5, 44100);
    ASSERT_TRUE(writeSpoolDetails(withSong, {now - 400, now - 300, song}));
    const std::string crashed = make("capture-", "bbbbbb", now - 500, now - 100, 22050, detailsText(now - 350, 0));
    const std::string bare = make("capture-", "cccccc", now - 200, now - 50, 4410);
    make("capture-", "dddddd", now - 100, now - 90, 0, detailsText(now - 95, now - 90));
    std::ofstream(spools() / "capture-20261212-101010-eeeeee.wav.about") << detailsText(now - 80, now - 70);

    std::vector<KeptRecording> found = findKeptRecordings(now);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].path, withSong);
    EXPECT_EQ(found[0].start, now - 400);
    EXPECT_EQ(found[0].stop, now - 300);
    EXPECT_EQ(found[0].song, song);
    EXPECT_EQ(found[0].frames, 44100u);
    EXPECT_EQ(found[1].path, crashed);
    EXPECT_EQ(found[1].start, now - 350);
    EXPECT_EQ(found[1].stop, now - 100);
    EXPECT_EQ(found[1].song, "");
    EXPECT_EQ(found[2].path, bare);
    EXPECT_EQ(found[2].start, now - 200);
    EXPECT_EQ(found[2].stop, now - 50);
    EXPECT_EQ(names().size(), 5u) << "three recordings and the details of two";

    // Kept for later, a recording takes its details along; discarded, it takes them with it.
    KeptRecording later = found[0];
    ASSERT_TRUE(postponeKeptRecording(later));
    EXPECT_EQ(std::filesystem::path(later.path).filename().string().rfind("postponed-", 0), 0u);
    // The next start, once this one has let them go.
    later = {};
    found.clear();
    const std::vector<KeptRecording> again = findKeptRecordings(now);
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[0].song, song);
    EXPECT_TRUE(again[0].postponed);
    for (const KeptRecording& recording : again) {
        EXPECT_TRUE(discardKeptRecording(recording));
    }
    EXPECT_EQ(names(), std::vector<std::string>{});
}

// A kept recording belongs to one holder at a time: what one look found (a window's offer) is not found by another
// while the first holds it, and is found again once the first lets it go. A spool still being recorded into (the
// service's) is not found either until it closes.
TEST_F(KeptRecordingsTest, ARecordingIsFoundByOneHolderAtATime) {
    const std::time_t now = std::time(nullptr);
    const std::string kept = make("capture-", "aaaaaa", now - 100, now - 90, 4410, detailsText(now - 100, now - 90));
    std::vector<KeptRecording> first = findKeptRecordings(now);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].path, kept);
    EXPECT_EQ(findKeptRecordings(now).size(), 0u) << "a second look while the first holds it";
    // Held for later, under its new name, it is still the first look's.
    ASSERT_TRUE(postponeKeptRecording(first[0]));
    EXPECT_EQ(findKeptRecordings(now).size(), 0u);
    first.clear();
    const std::vector<KeptRecording> again = findKeptRecordings(now);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(again[0].postponed);

    std::string spoolPath;
    {
        const auto spool = CaptureSpool::create();
        ASSERT_NE(spool, nullptr);
        spoolPath = spool->path();
        const std::vector<std::int16_t> frames(2 * 4410, 500);
        ASSERT_TRUE(spool->write(0, frames.data(), 4410));
        EXPECT_EQ(findKeptRecordings(now).size(), 0u) << "the recording being made, beside the one held";
    }
    const std::vector<KeptRecording> closed = findKeptRecordings(now);
    ASSERT_EQ(closed.size(), 1u) << "the closed spool; the postponed one is still held";
    EXPECT_EQ(closed[0].path, spoolPath);
}

// A recording is gone when its name no longer leads to the file that was found: removed, or removed and replaced.
TEST_F(KeptRecordingsTest, ARecordingRemovedOrReplacedSinceItWasFoundIsGone) {
    const std::time_t now = std::time(nullptr);
    make("capture-", "aaaaaa", now - 300, now - 290, 4410);
    make("capture-", "bbbbbb", now - 200, now - 190, 4410);
    make("capture-", "cccccc", now - 100, now - 90, 4410);
    const std::vector<KeptRecording> found = findKeptRecordings(now);
    ASSERT_EQ(found.size(), 3u);
    ASSERT_TRUE(std::filesystem::remove(found[1].path));
    ASSERT_TRUE(std::filesystem::remove(found[2].path));
    std::ofstream(found[2].path) << "another file under its name";
    EXPECT_FALSE(keptRecordingGone(found[0]));
    EXPECT_TRUE(keptRecordingGone(found[1]));
    EXPECT_TRUE(keptRecordingGone(found[2]));
    std::string detail;
    EXPECT_NE(saveKeptRecording(found[1], (folder.path() / "out.wav").string(), &detail), SaveError::None);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "out.wav"));
}

}  // namespace
}  // namespace sonabar::sound
