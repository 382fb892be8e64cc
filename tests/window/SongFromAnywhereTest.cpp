// A song reaches the window from the open dialog, the command line or a drop, and each way leaves the same state.
#include <gtest/gtest.h>

#include <QAbstractProxyModel>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QMimeData>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include "text/FileNames.h"
#include "window/CommandLine.h"
#include "window/SongDrop.h"
#include "window/WindowTestSupport.h"

namespace sonabar {
namespace {

using testing::ScriptedDialog;
using testing::ScriptedService;

void touch(const QString& path) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
}

// One window on its own scripted service and dialog.
struct Window {
    ScriptedService service;
    std::shared_ptr<ScriptedDialog> dialog = std::make_shared<ScriptedDialog>();
    std::unique_ptr<Rec> rec;

    Window() {
        testing::ensureApplication();
        rec = std::make_unique<Rec>(RecEnvironment{service.send(), service.sink(), dialog,
                                                   [] { return testing::at(2026, 5, 1, 10, 0, 0); }, [] {}});
    }

    // What a user can see or will meet next: the fields, the source label after a tick, the buttons, the name the
    // open dialog starts with, and what went to the service between start-up and the tick.
    struct Seen {
        QString midiFile, sourceFile, waveName, sourceLabel, dialogName;
        std::vector<bool> buttons;
        std::vector<std::string> commands;
        bool operator==(const Seen&) const = default;
    };
    Seen seen(std::size_t startUp) {
        const std::vector<std::string> sent = service.since(startUp);
        rec->Timer2_Timer();
        Seen s{rec->state.MidiFile,
               rec->state.SourceFile,
               rec->state.WaveName,
               rec->RecInfo(10)->text(),
               rec->Dial1().FileName,
               {},
               sent};
        for (QPushButton* button :
             {rec->ResetIt, rec->GetMidiFile, rec->Recording, rec->StopIt, rec->PlayWave, rec->SaveIt}) {
            s.buttons.push_back(button->isEnabled());
        }
        return s;
    }
};

std::ostream& operator<<(std::ostream& out, const Window::Seen& s) {
    return out << s.midiFile.toStdString() << " | " << s.sourceFile.toStdString() << " | " << s.waveName.toStdString()
               << " | " << s.sourceLabel.toStdString() << " | " << s.dialogName.toStdString() << " | "
               << s.commands.size() << " commands";
}

// Sends a drag that enters the window and then drops there; whether the window took each.
std::pair<bool, bool> dragAndDrop(QWidget* window, QMimeData* data) {
    const QPoint at(250, 150);
    QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &enter);
    QDropEvent drop(QPointF(at), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &drop);
    return {enter.isAccepted(), drop.isAccepted()};
}

TEST(SongFromAnywhere, ArgumentAndDropLeaveTheStateThatAPickLeaves) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // A karaoke song in a folder with a blank, and a plain song: the names the dialog lists reach the window alike.
    QDir(folder.path()).mkdir(QStringLiteral("My Songs"));
    for (const QString name : {QStringLiteral("My Songs/Party.KAR"), QStringLiteral("Song.mid")}) {
        SCOPED_TRACE(name.toStdString());
        const QString path = folder.filePath(name);
        touch(path);

        Window picked;
        const std::size_t pickedStart = picked.service.commands.size();
        picked.dialog->answers = {path};
        picked.rec->GetMidiFile_Click();

        Window argued;
        const std::size_t arguedStart = argued.service.commands.size();
        const CommandLine line = readCommandLine({QStringLiteral("sonabar"), path});
        ASSERT_EQ(line.action, CommandLine::Action::Run);
        argued.rec->chooseSong(line.song);

        Window dropped;
        const std::size_t droppedStart = dropped.service.commands.size();
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(path)});
        EXPECT_EQ(dragAndDrop(dropped.rec.get(), &data), std::make_pair(true, true));

        const Window::Seen pick = picked.seen(pickedStart);
        EXPECT_EQ(pick.midiFile, path);
        EXPECT_EQ(pick.sourceLabel, path);
        EXPECT_TRUE(pick.commands.empty());
        EXPECT_EQ(argued.seen(arguedStart), pick);
        EXPECT_EQ(dropped.seen(droppedStart), pick);
    }
}

// A file manager hands a dropped file's name percent-encoded, byte for byte: a name that is not UTF-8 comes through.
TEST(SongFromAnywhere, ADroppedSongKeepsTheBytesOfItsName) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QByteArray path = QFile::encodeName(folder.path()) + "/bad\xff\xfe \"q\".mid";
    std::ofstream(path.toStdString()) << "MThd";
    QMimeData data;
    data.setUrls({QUrl::fromEncoded("file://" + path.toPercentEncoding("/"))});
    EXPECT_EQ(bytesOfName(droppedSong(&data)), path);
}

TEST(SongFromAnywhere, ADropWithoutASongIsRefusedAndChangesNothing) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    touch(folder.filePath(QStringLiteral("take.wav")));
    touch(folder.filePath(QStringLiteral("Song.mid.txt")));
    touch(folder.filePath(QStringLiteral("Song.midi")));
    QDir(folder.path()).mkdir(QStringLiteral("Folder.mid"));
    const auto local = [&folder](const char* name) { return QUrl::fromLocalFile(folder.filePath(name)); };

    struct Case {
        const char* what;
        QList<QUrl> urls;
        QString text;
        QString chosen;  // "" when the drop is refused
    };
    const Case cases[] = {
        {"a wave file", {local("take.wav")}, {}, {}},
        {"a name that only starts like a song's", {local("Song.mid.txt")}, {}, {}},
        {"a folder named like a song", {local("Folder.mid")}, {}, {}},
        {"a song on the web", {QUrl(QStringLiteral("https://example.org/Song.mid"))}, {}, {}},
        {"a path as plain text", {}, folder.filePath(QStringLiteral("Song.midi")), {}},
        {"a song among other files: the song",
         {local("take.wav"), local("Song.midi")},
         {},
         folder.filePath(QStringLiteral("Song.midi"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Window window;
        window.rec->state.MidiFile = QStringLiteral("before.mid");
        QMimeData data;
        if (!c.urls.isEmpty()) {
            data.setUrls(c.urls);
        }
        if (!c.text.isEmpty()) {
            data.setText(c.text);
        }
        const bool takes = !c.chosen.isEmpty();
        EXPECT_EQ(dragAndDrop(window.rec.get(), &data), std::make_pair(takes, takes));
        EXPECT_EQ(window.rec->state.MidiFile, takes ? c.chosen : QStringLiteral("before.mid"));
    }
}

// The desktop's own dialog lists every song the filter names, in any case, though its caption reads "*.mid*".
TEST(SongFromAnywhere, TheOpenDialogListsMidiAndKaraokeSongsUnderItsOldCaption) {
    testing::ensureApplication();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    for (const char* name : {"Song.mid", "LOUD.MIDI", "sing.Kar", "take.wav", "notes.txt", "Song.mid.bak"}) {
        touch(folder.filePath(QLatin1String(name)));
    }
    QDir(folder.path()).mkdir(QStringLiteral("more"));

    QtFileDialog dialog;
    dialog.Filter = QStringLiteral("Midi file (*.mid*)|") + QLatin1String(kSongPatterns);
    dialog.FileName = folder.filePath(QStringLiteral("Song.mid"));
    QStringList listed;
    QString caption;
    QElapsedTimer waited;
    waited.start();
    // The listing fills in from a worker thread; the dialog is looked at until it shows the folder, at most 5 s.
    QTimer look;
    look.setInterval(20);
    QObject::connect(&look, &QTimer::timeout, [&] {
        QFileDialog* shown = nullptr;
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* fileDialog = qobject_cast<QFileDialog*>(top); fileDialog != nullptr && fileDialog->isVisible()) {
                shown = fileDialog;
            }
        }
        if (shown == nullptr) {
            return;
        }
        QAbstractProxyModel* model = shown->proxyModel();
        const QModelIndex root =
            model->mapFromSource(shown->findChild<QFileSystemModel*>()->index(QDir(folder.path()).canonicalPath()));
        listed.clear();
        for (int row = 0; row < model->rowCount(root); ++row) {
            listed.append(model->index(row, 0, root).data().toString());
        }
        if (auto* types = shown->findChild<QComboBox*>(QStringLiteral("fileTypeCombo")); types != nullptr) {
            caption = types->currentText();
        }
        if (listed.size() >= 4 || waited.elapsed() > 5000) {
            shown->reject();
        }
    });
    // A window closed by an earlier test has asked the application to quit, and until the application's own loop
    // has run, every event loop ends as it starts, a modal dialog's too; it runs here for a moment.
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    look.start();
    dialog.ShowOpen(nullptr);
    look.stop();
    listed.sort(Qt::CaseInsensitive);
    EXPECT_EQ(listed, (QStringList{"LOUD.MIDI", "more", "sing.Kar", "Song.mid"}));
    EXPECT_EQ(caption, QStringLiteral("Midi file (*.mid*)"));
    EXPECT_EQ(dialog.FileName, folder.filePath(QStringLiteral("Song.mid")));
}

// --- the command line ------------------------------------------------------------------------------------------

TEST(CommandLine, HelpAndVersionAreAnsweredWhateverElseIsOnTheLine) {
    const QStringList helps[] = {{"sonabar", "--help"},
                                 {"sonabar", "-h"},
                                 {"sonabar", "/no/such/song.mid", "--help"},
                                 {"sonabar", "-platform", "offscreen", "-h"}};
    for (const QStringList& arguments : helps) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const CommandLine line = readCommandLine(arguments);
        EXPECT_EQ(line.action, CommandLine::Action::Print);
        EXPECT_EQ(line.exitCode, 0);
        EXPECT_TRUE(line.text.startsWith(QStringLiteral("Usage: sonabar [options] [SONG]\n")));
        EXPECT_TRUE(line.text.contains(QStringLiteral("--version")));
    }
    for (const char* option : {"--version", "-v"}) {
        const CommandLine line = readCommandLine({QStringLiteral("/usr/bin/sonabar"), QLatin1String(option)});
        EXPECT_EQ(line.action, CommandLine::Action::Print);
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^sonabar \\d+\\.\\d+\\.\\d+\\n$")).match(line.text).hasMatch())
            << line.text.toStdString();
    }
}

TEST(CommandLine, ASongIsTakenAsAFullPathAndAMistakeEndsBeforeTheWindow) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    touch(folder.filePath(QStringLiteral("Song.mid")));
    touch(folder.filePath(QStringLiteral("-dash.mid")));
    touch(folder.filePath(QStringLiteral("a b #1.mid")));
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(folder.path()));
    const QString here = QDir::currentPath();

    struct Case {
        QStringList arguments;
        CommandLine::Action action;
        QString song;     // the full path chosen
        QString message;  // a part of the error text
    };
    using A = CommandLine::Action;
    const Case cases[] = {
        {{"sonabar"}, A::Run, {}, {}},
        {{"sonabar", "Song.mid"}, A::Run, here + "/Song.mid", {}},
        {{"sonabar", "./Song.mid"}, A::Run, here + "/Song.mid", {}},
        {{"sonabar", here + "/Song.mid"}, A::Run, here + "/Song.mid", {}},
        {{"sonabar", QUrl::fromLocalFile(here + "/a b #1.mid").toString()}, A::Run, here + "/a b #1.mid", {}},
        {{"sonabar", "--", "-dash.mid"}, A::Run, here + "/-dash.mid", {}},
        {{"sonabar", "missing.mid"}, A::Fail, {}, "missing.mid: no such file"},
        {{"sonabar", "."}, A::Fail, {}, "a folder"},
        {{"sonabar", "Song.mid", "Song.mid"}, A::Fail, {}, "one song at a time"},
        {{"sonabar", "file://elsewhere/Song.mid"}, A::Fail, {}, "file://elsewhere/Song.mid: no such file"},
        {{"sonabar", "--record"}, A::Fail, {}, "record"},
        {{"sonabar", "-dash.mid"}, A::Fail, {}, "Unknown option"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const CommandLine line = readCommandLine(c.arguments);
        EXPECT_EQ(line.action, c.action);
        EXPECT_EQ(line.song, c.song);
        if (c.action == A::Fail) {
            EXPECT_EQ(line.exitCode, 2);
            EXPECT_TRUE(line.text.startsWith(QStringLiteral("sonabar: "))) << line.text.toStdString();
            EXPECT_TRUE(line.text.contains(c.message)) << line.text.toStdString();
            EXPECT_TRUE(line.text.contains(QStringLiteral("sonabar --help"))) << line.text.toStdString();
        } else {
            EXPECT_EQ(line.exitCode, 0);
        }
    }
    QDir::setCurrent(before);
}

// The line is read before Qt's application exists (which needs a display): Qt's own options and their values are
// left to Qt, everything else is ours.
TEST(CommandLine, QtsOwnOptionsAreLeftOutBeforeTheLineIsRead) {
    const struct {
        QStringList given;
        QStringList ours;
    } cases[] = {
        {{"sonabar", "-platform", "offscreen", "song.mid"}, {"sonabar", "song.mid"}},
        {{"sonabar", "--style=Fusion", "-reverse", "--bogus"}, {"sonabar", "--bogus"}},
        {{"sonabar", "-display", ":1", "-name", "x", "-h"}, {"sonabar", "-h"}},
        {{"sonabar", "--", "-platform"}, {"sonabar", "--", "-platform"}},
        {{"sonabar", "-reverse=1", "a.mid", "b.mid"}, {"sonabar", "-reverse=1", "a.mid", "b.mid"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(withoutToolkitOptions(c.given), c.ours) << c.given.join(' ').toStdString();
    }
}

}  // namespace
}  // namespace sonabar
