/*
 * Tests how a request for "SndVol32.exe" in any letter case becomes the first mixer installed on a
 * search path, how other names are looked up as they are, and how shellExecute starts the result.
 * FakePrograms writes shell scripts that record their working folder and arguments when run;
 * startRecord polls for those records. PathOverride replaces PATH so the started program is found
 * only among the fakes. The resolve cases set the order of preference: pavucontrol,
 * pavucontrol-qt, pwvucontrol, kcmshell6, kcmshell5, gnome-control-center, mate-volume-control,
 * then a terminal running alsamixer.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include "platform/ui/ProgramLauncher.h"

namespace sonabar {
namespace {

// A folder of stand-in programs; each one, when started, writes its working folder and its arguments, one a line,
// to "<name>.started" in `records`.
class FakePrograms {
public:
    // records is where the scripts write; tests that only resolve pass the temp path, since
    // nothing runs there.
    explicit FakePrograms(const QString& records) : records_(records) {}

    QString path() const { return folder_.path(); }

    // With executable false the file gets only owner read and write, so it exists but cannot run.
    // A failed ASSERT here returns from add only, not from the test.
    void add(const QString& name, bool executable = true) {
        QFile file(folder_.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        const QString record = records_ + QLatin1Char('/') + name + QStringLiteral(".started");
        // The script writes to a .tmp file and renames it, so startRecord never reads a
        // half-written record.
        file.write(
            QStringLiteral("#!/bin/sh\n"
                           "{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > '%1.tmp' && /bin/mv '%1.tmp' '%1'\n")
                .arg(record)
                .toUtf8());
        file.close();
        QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
        if (executable) {
            permissions |= QFile::ExeOwner;
        }
        file.setPermissions(permissions);
    }

private:
    // The folder and its scripts are removed when the FakePrograms is destroyed.
    QTemporaryDir folder_;
    QString records_;
};

// The lines a stand-in wrote when it was started, or nothing once `waitMs` has passed without a start.
QStringList startRecord(const QString& records, const QString& name, int waitMs) {
    QFile file(records + QLatin1Char('/') + name + QStringLiteral(".started"));
    // With waitMs 0 the deadline has already passed, so a record not written yet reads as empty.
    const QDeadlineTimer deadline(waitMs);
    while (!file.exists() && !deadline.hasExpired()) {
        QThread::msleep(10);
    }
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    // SkipEmptyParts drops the piece after the final newline.
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Puts `path` in place of PATH for the life of the object.
class PathOverride {
public:
    // The destructor puts back the value saved here.
    explicit PathOverride(const QString& path) : saved_(qgetenv("PATH")) { qputenv("PATH", path.toLocal8Bit()); }
    ~PathOverride() { qputenv("PATH", saved_); }

private:
    QByteArray saved_;
};

TEST(ProgramLauncher, VolumeControlIsTheFirstInstalledOfTheDesktopsMixers) {
    struct Case {
        QStringList installed;
        QString program;  // empty: nothing to start
        QStringList arguments;
    };
    // Each case removes the winner of the case before it, e.g. the second has no pavucontrol, so
    // pavucontrol-qt wins over kcmshell6 and pwvucontrol; a terminal or alsamixer alone gives
    // nothing.
    const Case cases[] = {
        {{"alsamixer", "x-terminal-emulator", "gnome-control-center", "pwvucontrol", "pavucontrol-qt", "pavucontrol"},
         "pavucontrol",
         {}},
        {{"alsamixer", "gnome-control-center", "kcmshell6", "pwvucontrol", "pavucontrol-qt"}, "pavucontrol-qt", {}},
        {{"alsamixer", "x-terminal-emulator", "gnome-control-center", "kcmshell5", "pwvucontrol"}, "pwvucontrol", {}},
        {{"gnome-control-center", "kcmshell5", "kcmshell6"}, "kcmshell6", {"kcm_pulseaudio"}},
        {{"mate-volume-control", "gnome-control-center", "kcmshell5"}, "kcmshell5", {"kcm_pulseaudio"}},
        {{"alsamixer", "x-terminal-emulator", "mate-volume-control", "gnome-control-center"},
         "gnome-control-center",
         {"sound"}},
        {{"alsamixer", "x-terminal-emulator", "mate-volume-control"}, "mate-volume-control", {}},
        {{"alsamixer", "x-terminal-emulator"}, "x-terminal-emulator", {"-e", "alsamixer"}},
        {{"x-terminal-emulator"}, "", {}},
        {{"alsamixer"}, "", {}},
        {{}, "", {}},
    };
    for (const Case& c : cases) {
        // A new folder for each case, so no earlier case's programs are found.
        FakePrograms fakes(QDir::tempPath());
        for (const QString& name : c.installed) {
            fakes.add(name);
        }
        // The third argument is the search path, here only the fakes' folder.
        const auto command = resolveProgram(QStringLiteral("SndVol32.exe"), QString(), fakes.path());
        if (c.program.isEmpty()) {
            EXPECT_FALSE(command.has_value()) << c.installed.join(QLatin1Char(' ')).toStdString();
            continue;
        }
        ASSERT_TRUE(command.has_value()) << c.installed.join(QLatin1Char(' ')).toStdString();
        // program is the full path in the folder where it was found.
        EXPECT_EQ(command->program, fakes.path() + QLatin1Char('/') + c.program);
        QStringList expected;
        for (const QString& argument : c.arguments) {
            // The mixer is handed to the terminal by its full path, as found.
            expected.append(argument == QStringLiteral("alsamixer") ? fakes.path() + QStringLiteral("/alsamixer")
                                                                    : argument);
        }
        EXPECT_EQ(command->arguments, expected);
    }
}

TEST(ProgramLauncher, LookupFollowsTheSearchPathAndSkipsFilesThatCannotRun) {
    FakePrograms first(QDir::tempPath());
    FakePrograms second(QDir::tempPath());
    // The first folder's pavucontrol cannot run, so the lookup must pass over it to the second
    // folder even though the first comes earlier.
    first.add(QStringLiteral("pavucontrol"), false);
    first.add(QStringLiteral("pwvucontrol"));
    second.add(QStringLiteral("pavucontrol"));
    const QString both = first.path() + QLatin1Char(':') + second.path();

    // pavucontrol comes first in the order of mixers, wherever it is on the path.
    auto command = resolveProgram(QStringLiteral("sndvol32.EXE"), QString(), both);
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(command->program, second.path() + QStringLiteral("/pavucontrol"));

    // Any other name is looked up as it is, with its parameters split like a command line.
    command = resolveProgram(QStringLiteral("pwvucontrol"), QStringLiteral("--tab \"output devices\""), both);
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(command->program, first.path() + QStringLiteral("/pwvucontrol"));
    // The quoted parameter stays one argument, without its quotes.
    EXPECT_EQ(command->arguments, (QStringList{"--tab", "output devices"}));

    // An empty search path finds nothing.
    EXPECT_FALSE(resolveProgram(QStringLiteral("SndVol32.exe"), QString(), QString()).has_value());
    EXPECT_FALSE(resolveProgram(QStringLiteral("missing-program"), QString(), both).has_value());
}

TEST(ProgramLauncher, StartsTheVolumeControlDetachedInTheGivenFolder) {
    QTemporaryDir records;
    // Of the mixers only gnome-control-center is installed, and it is preferred over the terminal
    // with alsamixer, so it alone should start, with "sound".
    QTemporaryDir workingFolder;
    FakePrograms fakes(records.path());
    fakes.add(QStringLiteral("gnome-control-center"));
    fakes.add(QStringLiteral("alsamixer"));
    fakes.add(QStringLiteral("x-terminal-emulator"));
    PathOverride path(fakes.path());

    EXPECT_TRUE(shellExecute(nullptr, QStringLiteral("Open"), QStringLiteral("SndVol32.exe"), QString(),
                             workingFolder.path(), 1));

    // Waits up to ten seconds, since the program is started detached; the folder is compared in
    // canonical form so the check holds whatever form pwd prints.
    EXPECT_EQ(startRecord(records.path(), QStringLiteral("gnome-control-center"), 10000),
              (QStringList{QDir(workingFolder.path()).canonicalPath(), "sound"}));
    // Zero wait is enough: the gnome-control-center record is already there, so a terminal would
    // have been started too by now.
    EXPECT_TRUE(startRecord(records.path(), QStringLiteral("x-terminal-emulator"), 0).isEmpty());
}

TEST(ProgramLauncher, WithNoVolumeControlOrAnotherVerbNothingStarts) {
    QTemporaryDir records;
    QTemporaryDir workingFolder;
    FakePrograms mixerOnly(records.path());
    mixerOnly.add(QStringLiteral("alsamixer"));  // a mixer without a terminal to show it in
    FakePrograms mixers(records.path());
    mixers.add(QStringLiteral("pwvucontrol"));
    {
        // alsamixer without a terminal to show it in gives no command, so shellExecute returns
        // false.
        PathOverride path(mixerOnly.path());
        EXPECT_FALSE(shellExecute(nullptr, QStringLiteral("Open"), QStringLiteral("SndVol32.exe"), QString(),
                                  workingFolder.path(), 1));
    }
    {
        PathOverride path(mixers.path());
        // A mixer is available here, but the "Print" verb still starts nothing.
        EXPECT_FALSE(shellExecute(nullptr, QStringLiteral("Print"), QStringLiteral("SndVol32.exe"), QString(),
                                  workingFolder.path(), 1));
    }
    // Waits half a second for a late start of pwvucontrol before concluding it never ran.
    EXPECT_TRUE(startRecord(records.path(), QStringLiteral("pwvucontrol"), 500).isEmpty());
    EXPECT_TRUE(startRecord(records.path(), QStringLiteral("alsamixer"), 0).isEmpty());
}

}  // namespace
}  // namespace sonabar
