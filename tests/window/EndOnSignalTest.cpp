#include <gtest/gtest.h>
#include <sndfile.h>

#include <QTest>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/mci/ErrorCodes.h"
#include "platform/mci/MediaControl.h"
#include "platform/ui/EndSignals.h"
#include "window/WindowTestSupport.h"

namespace sonabar {
namespace {

std::vector<std::filesystem::path> recordingsIn(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        // Each recording has a details file beside it; the recordings are the WAVE files.
        if (entry.path().extension() == ".wav") {
            found.push_back(entry.path());
        }
    }
    return found;
}

sf_count_t framesIn(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        return -1;
    }
    sf_close(file);
    return info.frames;
}

// The session's end (SIGTERM at a logout) in the middle of a recording that was not saved ends the window as its
// Exit does: the recording stays in the user's state folder, whole up to the end, for the next start to offer.
TEST(EndOnSignal, AnUnsavedRecordingIsKeptAsOnExit) {
    testing::ensureApplication();
    const char* stateHome = std::getenv("XDG_STATE_HOME");
    ASSERT_NE(stateHome, nullptr);
    const std::filesystem::path spool = std::filesystem::path(stateHome) / "sonabar";
    bool installed = false;
    for (const bool bySignal : {false, true}) {
        SCOPED_TRACE(bySignal ? "SIGTERM" : "Exit");
        std::filesystem::remove_all(spool);
        std::vector<QString> messages;
        auto rec = std::make_unique<Rec>(RecEnvironment{
            &mci::sendString, [&](const QString& text) { messages.push_back(text); },
            std::make_shared<testing::ScriptedDialog>(), [] { return testing::at(2026, 12, 12, 12, 0, 0); }, [] {},
            [](std::int32_t code) { return QString::fromStdString(mci::errorText(code)); }});
        bool ended = false;
        if (bySignal && !installed) {
            endOnSignals([&rec, &ended] {
                rec->ExitMe_Click();
                ended = true;
            });
            installed = true;
        }
        rec->Recording_Click();
        // A third of a second of recording as the capture counts it.
        ASSERT_TRUE(QTest::qWaitFor(
            [] {
                // In frames: the window sets the time format it wants before each of its own queries.
                char length[32] = {};
                return mci::sendString("set capture time format samples", nullptr, 0, 0) == 0 &&
                       mci::sendString("status capture length", length, sizeof length, 0) == 0 &&
                       std::atol(length) >= 44100 * 3 / 10;
            },
            20000));
        if (bySignal) {
            ASSERT_EQ(std::raise(SIGTERM), 0);
            EXPECT_TRUE(QTest::qWaitFor([&] { return ended; }, 5000));
        } else {
            rec->ExitMe_Click();
        }
        rec.reset();
        EXPECT_TRUE(messages.empty()) << messages.front().toStdString();
        const std::vector<std::filesystem::path> kept = recordingsIn(spool);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_GE(framesIn(kept[0]), 44100 * 3 / 10);
    }
    std::filesystem::remove_all(spool);
}

}  // namespace
}  // namespace sonabar
