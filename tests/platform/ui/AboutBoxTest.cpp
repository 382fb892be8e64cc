/*
 * Checks that showAboutBox opens a modal dialog named "aboutBox" showing the caption, title,
 * version, text and icon it was given, and that pressing OK closes it. The inspecting timer is set
 * before the call because the box is read and closed while showAboutBox is still running, and the
 * checks run only after it returns. application() makes one QApplication for the whole process.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include "platform/ui/AboutBox.h"

namespace sonabar {
namespace {

// Creates the QApplication only when none exists and never deletes it, so later tests reuse it;
// argc and argv are static because QApplication keeps referring to them.
QApplication& application() {
    static int argc = 1;
    static char name[] = "test_ui";
    static char* argv[] = {name, nullptr};
    if (QApplication::instance() == nullptr) {
        new QApplication(argc, argv);
    }
    return *qobject_cast<QApplication*>(QApplication::instance());
}

struct SeenBox {
    bool shown = false;
    bool modal = false;
    QString caption;
    QString title;
    QString version;
    QString text;
    bool hasIcon = false;
};

// Waits for the about box to open, notes what it shows, then presses its OK button.
void inspectThenPressOk(SeenBox& seen, int triesLeft = 500) {
    // Each try waits 10 ms, so the default 500 retries give the box about five seconds; if it
    // never appears, seen.shown stays false and the ASSERT fails. seen is captured by reference
    // and must outlive the timer.
    QTimer::singleShot(10, [&seen, triesLeft] {
        auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        // Another modal widget, or none yet, just means trying again.
        if (box == nullptr || box->objectName() != QStringLiteral("aboutBox")) {
            if (triesLeft > 0) {
                inspectThenPressOk(seen, triesLeft - 1);
            }
            return;
        }
        seen.shown = box->isVisible();
        seen.modal = box->isModal();
        seen.caption = box->windowTitle();
        seen.title = box->findChild<QLabel*>(QStringLiteral("aboutTitle"))->text();
        seen.version = box->findChild<QLabel*>(QStringLiteral("aboutVersion"))->text();
        seen.text = box->findChild<QLabel*>(QStringLiteral("aboutText"))->text();
        seen.hasIcon = !box->findChild<QLabel*>(QStringLiteral("aboutIcon"))->pixmap().isNull();
        // Clicking OK ends the dialog, which lets showAboutBox return.
        box->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
}

TEST(AboutBox, ShowsTitleVersionTextAndIconAndClosesOnOk) {
    application();
    QWidget window;
    QPixmap picture(32, 32);
    picture.fill(Qt::yellow);
    // The ampersand and angle brackets must come back exactly as given in the text label.
    const QString credit = QStringLiteral("Sonabar & <friends>, a recorder.");

    SeenBox seen;
    inspectThenPressOk(seen);
    showAboutBox(&window, QStringLiteral("Sonabar"), credit, QIcon(picture));

    ASSERT_TRUE(seen.shown);
    EXPECT_TRUE(seen.modal);
    EXPECT_EQ(seen.caption, QStringLiteral("About Sonabar"));
    EXPECT_EQ(seen.title, QStringLiteral("Sonabar"));
    EXPECT_EQ(seen.version, QStringLiteral("Version " SONABAR_VERSION));
    EXPECT_EQ(seen.text, credit);
    EXPECT_TRUE(seen.hasIcon);
    // Once showAboutBox has returned, no modal widget may be left open.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

}  // namespace
}  // namespace sonabar
