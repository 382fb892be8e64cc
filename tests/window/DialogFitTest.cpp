// The sound settings and kept-recordings dialogs on small screens, as a user with a 1280x720 screen, or a 1280x800
// one at scale 2, sees them: on an Xvfb screen of that size, every button on the screen, no two group boxes and no
// two fields over each other, no label cut, at the size the dialog opens at and at the smallest it can be made.
#include <gtest/gtest.h>

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <cstdlib>
#include <iostream>

#include "window/KeptRecordingsDialog.h"
#include "window/SettingsDialog.h"
#include "window/WindowTestSupport.h"

namespace sonabar {
namespace {

QRect globalRect(const QWidget* widget) { return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()); }

std::string text(const QRect& r) {
    return std::to_string(r.width()) + "x" + std::to_string(r.height()) + "+" + std::to_string(r.x()) + "+" +
           std::to_string(r.y());
}

std::string nameOf(const QWidget* widget) {
    QString name = widget->objectName();
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        name += QStringLiteral(" \"") + label->text() + QLatin1Char('"');
    } else if (const auto* box = qobject_cast<const QGroupBox*>(widget)) {
        name += QStringLiteral(" group \"") + box->title() + QLatin1Char('"');
    }
    return std::string(widget->metaObject()->className()) + " " + name.toStdString();
}

// Inside `area`: no two visible group boxes overlap unless one holds the other, no two visible fields or labels of a
// group box lie over each other, and no label or field is given less height than its text needs.
void expectNothingOverlaps(QWidget* area) {
    QList<QGroupBox*> boxes = area->findChildren<QGroupBox*>();
    if (auto* self = qobject_cast<QGroupBox*>(area)) {
        boxes.push_back(self);
    }
    for (QGroupBox* a : boxes) {
        for (QGroupBox* b : boxes) {
            if (a == b || !a->isVisible() || !b->isVisible() || a->isAncestorOf(b) || b->isAncestorOf(a)) {
                continue;
            }
            EXPECT_FALSE(globalRect(a).intersects(globalRect(b)))
                << nameOf(a) << " " << text(globalRect(a)) << " overlaps " << nameOf(b) << " " << text(globalRect(b));
        }
        QList<QWidget*> fields;
        for (QWidget* child : a->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (child->isVisible() && (qobject_cast<QLabel*>(child) != nullptr || qobject_cast<QAbstractSpinBox*>(child) ||
                                       qobject_cast<QComboBox*>(child) != nullptr || qobject_cast<QGroupBox*>(child))) {
                fields.push_back(child);
            }
        }
        for (int i = 0; i < fields.size(); ++i) {
            for (int j = i + 1; j < fields.size(); ++j) {
                EXPECT_FALSE(fields[i]->geometry().intersects(fields[j]->geometry()))
                    << nameOf(fields[i]) << " " << text(fields[i]->geometry()) << " overlaps " << nameOf(fields[j])
                    << " " << text(fields[j]->geometry());
            }
            QWidget* field = fields[i];
            const auto* label = qobject_cast<QLabel*>(field);
            const int needed = label != nullptr && label->wordWrap() ? label->heightForWidth(label->width())
                                                                      : field->minimumSizeHint().height();
            EXPECT_GE(field->height(), needed) << nameOf(field) << " is cut: " << text(field->geometry());
        }
    }
}

void expectOnScreen(const QWidget* widget, const QRect& room) {
    EXPECT_TRUE(widget->isVisible()) << nameOf(widget);
    EXPECT_TRUE(room.contains(globalRect(widget))) << nameOf(widget) << " at " << text(globalRect(widget))
                                                   << " is not all on the screen " << text(room);
}

void expectSettingsDialogFits(SettingsDialog& dialog, const QRect& room) {
    EXPECT_TRUE(room.contains(dialog.frameGeometry()))
        << "the dialog " << text(dialog.frameGeometry()) << " is larger than the screen " << text(room);
    for (QPushButton* button :
         {dialog.phraseButton(), dialog.defaultsButton(), dialog.saveButton(), dialog.cancelButton()}) {
        expectOnScreen(button, room);
    }
    QTabWidget* tabs = dialog.tabs();
    for (int i = 0; i < tabs->count(); ++i) {
        SCOPED_TRACE(tabs->tabText(i).toStdString());
        tabs->setCurrentIndex(i);
        QCoreApplication::processEvents();
        auto* page = qobject_cast<QScrollArea*>(tabs->widget(i));
        ASSERT_NE(page, nullptr);
        expectNothingOverlaps(page->widget());
    }
    tabs->setCurrentIndex(0);
}

KeptOffer longOffer() {
    KeptOffer offer;
    offer.text = QStringLiteral("Sonabar kept 3 unsaved recordings from earlier runs (1.2 GB together). Saved ones go "
                                "to /home/someone/Music; those kept for later are offered again at the next start.");
    const QString folder = QStringLiteral("/home/someone/Music/Recordings of the whole of the winter concert season/");
    offer.rows = {
        {QStringLiteral("A rather long song title that goes on and on.mid"), QStringLiteral("12/12/2026 10:00:00"),
         QStringLiteral("12/12/2026 10:03:10"), QStringLiteral("3:10"),
         folder + QStringLiteral("A rather long song title that goes on and on.Wav"), QStringLiteral("/s/c-1.wav")},
        {QStringLiteral("(no song)"), QStringLiteral("12/12/2026 11:00:00"), QStringLiteral("12/12/2026 11:00:03"),
         QStringLiteral("3.0 s"), folder + QStringLiteral("Radio_12.12.2026_11.00.00_to_12.12.2026_11.00.03.wav"),
         QStringLiteral("/s/c-2.wav")},
        {QStringLiteral("song.mid"), QStringLiteral("12/12/2026 12:00:00"), QStringLiteral("12/12/2026 13:02:03"),
         QStringLiteral("1:02:03"), folder + QStringLiteral("song (2).Wav"), QStringLiteral("/s/p-3.wav")},
    };
    return offer;
}

// Runs in a child started by the test below on an Xvfb screen; skipped when started any other way.
TEST(DialogsFitTheScreenOnXvfb, Inside) {
    if (std::getenv("SONABAR_FIT_CHILD") == nullptr) {
        GTEST_SKIP() << "runs on an Xvfb screen, started by DialogsFitTheScreen";
    }
    testing::ensureApplication();
    const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
    std::cout << "screen " << text(room) << " at scale " << QGuiApplication::primaryScreen()->devicePixelRatio()
              << std::endl;
    testing::UserFolders folders;
    testing::ScriptedService service;
    SettingsDialogEnvironment environment;
    environment.send = service.send();
    {
        SettingsDialog dialog(environment);
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog, 5000));
        // The SoundFont loads as the dialog opens, and its status line then names it: the line the user reads.
        // A small SoundFont loads in well under a second even on a busy machine; 20 s means it failed.
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.soundFontSection()->loading(), 20000);
        QTest::qWait(100);
        {
            SCOPED_TRACE("as it opens");
            expectSettingsDialogFits(dialog, room);
        }
        // The smallest the user can make it.
        dialog.resize(dialog.minimumSize());
        QTest::qWait(100);
        {
            SCOPED_TRACE("at its smallest");
            expectSettingsDialogFits(dialog, room);
        }
        dialog.reject();
    }
    {
        KeptRecordingsDialog dialog(longOffer());
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog, 5000));
        EXPECT_TRUE(room.contains(dialog.frameGeometry()))
            << "the dialog " << text(dialog.frameGeometry()) << " is larger than the screen " << text(room);
        for (QPushButton* button : {dialog.saveAll(), dialog.discardAll(), dialog.keepAll(), dialog.ok()}) {
            expectOnScreen(button, room);
        }
        // Every row's choice is in sight, none behind a scroll bar.
        QTableWidget* list = dialog.list();
        EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
        const QRect seen = globalRect(list->viewport());
        for (int row = 0; row < list->rowCount(); ++row) {
            EXPECT_TRUE(seen.contains(globalRect(dialog.choiceOf(row))))
                << "row " << row << "'s choice at " << text(globalRect(dialog.choiceOf(row))) << " is outside "
                << text(seen);
        }
        dialog.reject();
    }
}

// Starts Xvfb on a display number of its own choosing and answers that number; -1 when it does not start.
int startXvfb(QProcess& server, const QString& size) {
    server.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                          QStringLiteral("0"), size + QStringLiteral("x24"), QStringLiteral("-nolisten"),
                                          QStringLiteral("tcp")});
    if (!server.waitForStarted(5000)) {
        return -1;
    }
    // Xvfb writes its display number once it takes connections; 10 s is far beyond its start on a busy machine.
    QByteArray out;
    while (!out.contains('\n') && server.waitForReadyRead(10000)) {
        out += server.readAllStandardOutput();
    }
    bool ok = false;
    const int display = out.trimmed().toInt(&ok);
    return ok ? display : -1;
}

TEST(DialogsFitTheScreen, OnXvfbAt1280x720AndAtScale2On1280x800) {
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) {
        GTEST_SKIP() << "Xvfb is not installed (Debian's xvfb)";
    }
    const struct {
        const char* size;
        const char* scale;
    } screens[] = {{"1280x720", "1"}, {"1280x800", "2"}};
    for (const auto& screen : screens) {
        SCOPED_TRACE(std::string(screen.size) + " at scale " + screen.scale);
        QProcess server;
        const int display = startXvfb(server, QLatin1String(screen.size));
        ASSERT_GE(display, 0) << "Xvfb did not start: " << server.readAllStandardError().toStdString();
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":%1").arg(display));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QLatin1String(screen.scale));
        environment.insert(QStringLiteral("SONABAR_FIT_CHILD"), QStringLiteral("1"));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        testing::ensureApplication();
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=DialogsFitTheScreenOnXvfb.Inside")});
        const bool ended = child.waitForFinished(60000);
        const std::string output = child.readAll().toStdString();
        server.terminate();
        server.waitForFinished(5000);
        ASSERT_TRUE(ended) << output;
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output;
        EXPECT_EQ(child.exitCode(), 0) << output;
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    }
}

}  // namespace
}  // namespace sonabar
