/*
 * Tests the text helpers. MakeWaveName takes the part after the last backslash, or the whole path
 * when there is none, drops its last three characters and appends "Wav". It runs the given
 * callback once before each character it examines. ReplaceText overwrites only one character of
 * the first match, and HasSpace reports a blank as kTrue or kFalse.
 */
#include "text/TextHelpers.h"

#include <gtest/gtest.h>

namespace sonabar {
namespace {

struct WaveNameCase {
    const char* path;
    const char* expected;
};

TEST(MakeWaveName, DerivesTheOfferedName) {
    const WaveNameCase cases[] = {
        {R"(C:\Music\Song.mid)", "Song.Wav"},
        {R"(C:\Music\Song.MID)", "Song.Wav"},
        {R"(C:\Music\Song.midi)", "Song.mWav"},
        {R"(C:\Music\Song)", "SWav"},
        {R"(C:\My Songs\a b.mid)", "a b.Wav"},
        {"C:/Music/Song.mid", "C:/Music/Song.Wav"},
        {"/home/ann/songs/tune.mid", "/home/ann/songs/tune.Wav"},
        {"Song.mid", "Song.Wav"},
        {"mid", "Wav"},
        {R"(C:\Müsik\Låt.mid)", "Låt.Wav"},
    };
    for (const auto& c : cases) {
        // Passing an empty callback shows that no event pass is needed to get the name.
        EXPECT_EQ(MakeWaveName(QString::fromUtf8(c.path), {}), QString::fromUtf8(c.expected)) << c.path;
    }
}

TEST(MakeWaveName, RunsOneEventPassBeforeEachExaminedCharacter) {
    struct PassCase {
        const char* path;
        int passes;
    };
    // The scan stops at the backslash, which it examines too; without one it examines every character.
    const PassCase cases[] = {
        {R"(C:\Music\Song.mid)", 9},
        {"Song.mid", 8},
        {"mid", 3},
        {R"(C:\)", 3},
    };
    for (const auto& c : cases) {
        int passes = 0;
        MakeWaveName(QString::fromUtf8(c.path), [&passes] { ++passes; });
        EXPECT_EQ(passes, c.passes) << c.path;
    }
}

TEST(MakeWaveName, EventPassMayChangeTheCallersTextWithoutHarm) {
    // A tick that runs during the scan may assign a new path to the very variable that was passed in.
    QString path = R"(C:\Music\Song.mid)";
    // The name still comes from the original path, so the scan must not reread the caller's
    // variable after a pass.
    const QString name = MakeWaveName(path, [&path] { path = QStringLiteral("x"); });
    EXPECT_EQ(name, QStringLiteral("Song.Wav"));
}

TEST(ReplaceText, OverwritesOneCharacterOfTheFirstOccurrence) {
    struct Case {
        const char* text;
        const char* find;
        const char* replacement;
        const char* expected;
    };
    // Only the first character of the replacement is written, as "bc" to "XY" gives "aXcabc". An
    // empty replacement changes nothing, an empty find overwrites the first character, and
    // matching is case-sensitive.
    const Case cases[] = {
        {"12:30:45", ":", ".", "12.30:45"},
        {"a b c", " ", "_", "a_b c"},
        {"abcabc", "bc", "XY", "aXcabc"},
        {"abc", "x", "y", "abc"},
        {"abc", "a", "", "abc"},
        {"abc", "", "z", "zbc"},
        {"", "a", "z", ""},
        {"", "", "z", ""},
        {"aAa", "A", ".", "a.a"},
        {"abc", "abcd", "z", "abc"},
    };
    for (const auto& c : cases) {
        const QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(ReplaceText(text, QString::fromUtf8(c.find), QString::fromUtf8(c.replacement)),
                  QString::fromUtf8(c.expected))
            << c.text << " / " << c.find << " / " << c.replacement;
        // The input string is left unchanged.
        EXPECT_EQ(text, QString::fromUtf8(c.text));
    }
}

TEST(HasSpace, FindsABlank) {
    EXPECT_EQ(HasSpace(QStringLiteral("a b")), kTrue);
    EXPECT_EQ(HasSpace(QStringLiteral("ab")), kFalse);
    EXPECT_EQ(HasSpace(QString()), kFalse);
    // Only the blank counts; a tab gives kFalse.
    EXPECT_EQ(HasSpace(QStringLiteral("a\tb")), kFalse);
}

}  // namespace
}  // namespace sonabar
