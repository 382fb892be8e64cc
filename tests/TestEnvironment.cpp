// Every test program starts without a display and on the virtual sound card, with the pinned SoundFont, unless the
// caller's environment says otherwise; this holds whether a program is started by ctest or by hand.
#include <cstdlib>

namespace {

struct TestEnvironment {
    TestEnvironment() {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        ::setenv("SONABAR_SOUND_CARD", "virtual", 0);
        ::setenv("SONABAR_SOUNDFONT", "/usr/share/sounds/sf2/TimGM6mb.sf2", 0);
    }
};

const TestEnvironment testEnvironment;

}  // namespace
