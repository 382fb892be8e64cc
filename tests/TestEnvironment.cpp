// Every test program starts without a display and on the virtual sound card, with the pinned SoundFont, unless the
// caller's environment says otherwise; this holds whether a program is started by ctest or by hand. Recordings
// and anything else kept in the user's state folder go to a fresh folder of the run's own, never into the home;
// the settings file is looked for there too, so that a developer's own sound settings never reach a test.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

namespace {

struct TestEnvironment {
    TestEnvironment() {
        // A child started by a test (a death test, a process killed on purpose) keeps the folder its parent made.
        if (const char* given = std::getenv("SONABAR_TEST_STATE_HOME"); given != nullptr) {
            ::setenv("XDG_STATE_HOME", given, 1);
        } else {
            const char* tmp = std::getenv("TMPDIR");
            std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/sonabar-test-state-XXXXXX";
            if (::mkdtemp(pattern.data()) != nullptr) {
                stateHome = pattern;
                ::setenv("XDG_STATE_HOME", stateHome.c_str(), 1);
                ::setenv("SONABAR_TEST_STATE_HOME", stateHome.c_str(), 1);
            }
        }
        if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr) {
            ::setenv("XDG_CONFIG_HOME", (std::string(state) + "/config").c_str(), 1);
        }
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        ::setenv("SONABAR_SOUND_CARD", "virtual", 0);
        ::setenv("SONABAR_SOUNDFONT", "/usr/share/sounds/sf2/TimGM6mb.sf2", 0);
    }
    ~TestEnvironment() {
        if (!stateHome.empty() && ::getpid() == owner) {
            std::error_code ignored;
            std::filesystem::remove_all(stateHome, ignored);
        }
    }
    std::string stateHome;
    pid_t owner = ::getpid();
};

const TestEnvironment testEnvironment;

}  // namespace
