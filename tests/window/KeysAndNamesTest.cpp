// What a screen reader learns about the window's controls, and the keys that click its buttons.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "window/ProgrammeDialog.h"
#include "window/WindowTestSupport.h"

namespace sonabar {
namespace {

using testing::ScriptedDialog;
using testing::ScriptedService;

class KeysAndNamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ensureApplication();
        rec = std::make_unique<Rec>(RecEnvironment{service.send(), service.sink(), dialog,
                                                   [] { return testing::at(2026, 5, 1, 10, 0, 0); }, [] {}});
    }

    // Shows the window and makes it the active one, which a window shortcut needs.
    void activate() {
        rec->show();
        rec->activateWindow();
        QApplication::setActiveWindow(rec.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(rec.get(), 3000));
    }

    ScriptedService service;
    std::shared_ptr<ScriptedDialog> dialog = std::make_shared<ScriptedDialog>();
    std::unique_ptr<Rec> rec;
};

struct ButtonRow {
    PictureButton* Rec::*button;
    const char* name;
    const char* words;  // the button's tooltip as laid out
    const char* keys;   // as the tooltip shows them
    QKeySequence key;   // the button's own shortcut
    QKeySequence other;
};

const ButtonRow kButtons[] = {
    {&Rec::ResetIt,
     "New recording",
     "To start a new recording and adjusting all settings",
     "Ctrl+N",
     QKeySequence(Qt::CTRL | Qt::Key_N),
     {}},
    {&Rec::GetMidiFile, "Choose a song", "Get The Midi File", "Ctrl+O", QKeySequence(Qt::CTRL | Qt::Key_O), {}},
    {&Rec::Recording, "Record", "Start recording immediate", "Ctrl+R", QKeySequence(Qt::CTRL | Qt::Key_R), {}},
    {&Rec::StopIt, "Stop", "Stop recording or playing", "Esc, Ctrl+.", QKeySequence(Qt::Key_Escape),
     QKeySequence(Qt::CTRL | Qt::Key_Period)},
    {&Rec::PlayWave,
     "Play the recording",
     "To listed a recorded wave",
     "Ctrl+P",
     QKeySequence(Qt::CTRL | Qt::Key_P),
     {}},
    {&Rec::SaveIt,
     "Save the recording",
     "Save the recording as as WAV file",
     "Ctrl+S",
     QKeySequence(Qt::CTRL | Qt::Key_S),
     {}},
    {&Rec::Volume,
     "Volume control",
     "Set the volume according to recording",
     "Ctrl+M",
     QKeySequence(Qt::CTRL | Qt::Key_M),
     {}},
    {&Rec::HelpInfo, "Help", "Help Info", "F1", QKeySequence(Qt::Key_F1), {}},
    {&Rec::AboutMe, "About Sonabar", "About The Programmer", "Shift+F1", QKeySequence(Qt::SHIFT | Qt::Key_F1), {}},
    {&Rec::ExitMe, "Exit", "Exit the program", "Ctrl+Q", QKeySequence(Qt::CTRL | Qt::Key_Q), {}},
    {&Rec::SoundSettings,
     "Sound settings",
     "Sound settings: SoundFont, gain, reverb, chorus, interpolation",
     "Ctrl+,",
     QKeySequence(Qt::CTRL | Qt::Key_Comma),
     {}},
};

void press(QWidget* window, const QKeySequence& key) {
    const QKeyCombination combination = key[0];
    QTest::keyClick(window, combination.key(), combination.keyboardModifiers());
}

TEST_F(KeysAndNamesTest, EveryPictureButtonHasANameItsTooltipsWordsAndItsKeys) {
    for (const ButtonRow& row : kButtons) {
        SCOPED_TRACE(row.name);
        PictureButton* button = rec.get()->*row.button;
        QAccessibleInterface* access = QAccessible::queryAccessibleInterface(button);
        ASSERT_NE(access, nullptr);
        EXPECT_EQ(access->role(), QAccessible::Button);
        EXPECT_EQ(access->text(QAccessible::Name), QLatin1String(row.name));
        EXPECT_EQ(access->text(QAccessible::Description), QLatin1String(row.words));
        ASSERT_NE(access->actionInterface(), nullptr);
        EXPECT_EQ(access->actionInterface()->keyBindingsForAction(QAccessibleActionInterface::pressAction()),
                  QStringList{row.key.toString()});
        EXPECT_EQ(access->state().disabled, !button->isEnabled());
        EXPECT_EQ(button->toolTip(), QStringLiteral("%1 (%2)").arg(QLatin1String(row.words), QLatin1String(row.keys)));
    }
    // Disabled at start: the reader says so.
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(rec->StopIt)->state().disabled);
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(rec->SaveIt)->state().disabled);

    QAccessibleInterface* back = QAccessible::queryAccessibleInterface(rec->Ok);
    EXPECT_EQ(back->role(), QAccessible::Button);
    EXPECT_FALSE(back->text(QAccessible::Name).isEmpty());
    EXPECT_TRUE(rec->Ok->toolTip().isEmpty());
    QAccessibleInterface* slider = QAccessible::queryAccessibleInterface(rec->Slider1);
    EXPECT_EQ(slider->role(), QAccessible::Slider);
    EXPECT_FALSE(slider->text(QAccessible::Name).isEmpty());
}

// The programmed recording opens from its line on the panel and from Ctrl+T, which its tooltip names.
TEST_F(KeysAndNamesTest, CtrlTOpensTheProgrammedRecording) {
    activate();
    EXPECT_TRUE(rec->Programme->toolTip().startsWith(QStringLiteral("Set up a programmed recording (Ctrl+T)")));
    QAccessibleInterface* line = QAccessible::queryAccessibleInterface(rec->Programme);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text(QAccessible::Name), QStringLiteral("Programmed recording"));
    bool opened = false;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (auto* dialog = qobject_cast<ProgrammeDialog*>(QApplication::activeModalWidget())) {
            opened = true;
            dialog->closeButton()->click();
        }
    });
    look.start(20);
    // The status tick rewrites the line's text, which takes any shortcut of the button's own with it.
    rec->Timer2_Timer();
    press(rec.get(), QKeySequence(Qt::CTRL | Qt::Key_T));
    EXPECT_TRUE(QTest::qWaitFor([&] { return opened; }, 3000));
}

// Every text drawn on the help picture can be read from the panel's description.
TEST_F(KeysAndNamesTest, TheHelpPanelsWordsAreItsDescription) {
    QFile picture(QStringLiteral(":/pictures/compis.svg"));
    ASSERT_TRUE(picture.open(QIODevice::ReadOnly));
    const QString svg = QString::fromUtf8(picture.readAll());
    QStringList drawn;
    QRegularExpression text(QStringLiteral("<text[^>]*>([^<]+)</text>"));
    for (auto match = text.globalMatch(svg); match.hasNext();) {
        drawn.append(match.next().captured(1).trimmed());
    }
    ASSERT_GE(drawn.size(), 10);  // the credit, the heading and eight steps
    const QString description = QAccessible::queryAccessibleInterface(rec->Compis)->text(QAccessible::Description);
    EXPECT_EQ(description.split(QLatin1Char('\n')), drawn);
}

// Each information label is read as its value, then the caption drawn beside it on the main panel.
TEST_F(KeysAndNamesTest, EachInformationLabelIsDescribedByItsCaption) {
    rec->RecInfo(10)->setText(QStringLiteral("/music/Song.mid"));
    const char* const captions[] = {"Length",         "Recording source:", "Recording target:", "Start recording",
                                    "Stop recording", "Max Position",      "Current position"};
    for (int index = 9; index <= 15; ++index) {
        SCOPED_TRACE(index);
        QAccessibleInterface* label = QAccessible::queryAccessibleInterface(rec->RecInfo(index));
        EXPECT_EQ(label->role(), QAccessible::StaticText);
        EXPECT_EQ(label->text(QAccessible::Name), rec->RecInfo(index)->text());
        EXPECT_EQ(label->text(QAccessible::Description), QLatin1String(captions[index - 9]));
    }
    EXPECT_EQ(QAccessible::queryAccessibleInterface(rec->RecInfo(10))->text(QAccessible::Name),
              QStringLiteral("/music/Song.mid"));
}

TEST_F(KeysAndNamesTest, EachKeyClicksItsButtonOnlyWhileTheButtonCanBeClicked) {
    activate();
    // The keys are what is tested here, not the handlers: a click is counted and does nothing else.
    std::vector<std::unique_ptr<QSignalSpy>> clicks;
    for (const ButtonRow& row : kButtons) {
        PictureButton* button = rec.get()->*row.button;
        QObject::disconnect(button, &QPushButton::clicked, rec.get(), nullptr);
        button->setEnabled(true);
        clicks.push_back(std::make_unique<QSignalSpy>(button, &QPushButton::clicked));
    }
    const auto pressAndCount = [&](const QKeySequence& key, int expected = 1) {
        for (auto& spy : clicks) {
            spy->clear();
        }
        press(rec.get(), key);
        // A key's click shows the button pressed for a moment first (100 ms); on a busy machine it comes later, so
        // the wait is for the click itself (5 s at most), and 250 ms at least for a key that should click nothing.
        QTest::qWait(250);
        const auto total = [&] {
            int sum = 0;
            for (auto& spy : clicks) {
                sum += static_cast<int>(spy->count());
            }
            return sum;
        };
        for (int waited = 0; total() < expected && waited < 5000; waited += 10) {
            QTest::qWait(10);
        }
        std::vector<int> counts;
        for (auto& spy : clicks) {
            counts.push_back(static_cast<int>(spy->count()));
        }
        return counts;
    };
    for (std::size_t i = 0; i < std::size(kButtons); ++i) {
        for (const QKeySequence& key : {kButtons[i].key, kButtons[i].other}) {
            if (key.isEmpty()) {
                continue;
            }
            SCOPED_TRACE(key.toString().toStdString());
            std::vector<int> expected(std::size(kButtons), 0);
            expected[i] = 1;
            EXPECT_EQ(pressAndCount(key), expected);
        }
    }

    // A disabled button ignores its keys, as it ignores the mouse.
    rec->StopIt->setEnabled(false);
    rec->SaveIt->setEnabled(false);
    const std::vector<int> none(std::size(kButtons), 0);
    for (const QKeySequence& key :
         {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_Period), QKeySequence(Qt::CTRL | Qt::Key_S)}) {
        SCOPED_TRACE(key.toString().toStdString());
        EXPECT_EQ(pressAndCount(key, 0), none);
    }
}

TEST_F(KeysAndNamesTest, KeysOfTheHiddenPanelDoNothingAndF1OrEscapeLeavesTheHelp) {
    activate();
    QSignalSpy record(rec->Recording, &QPushButton::clicked);
    rec->StopIt->setEnabled(true);
    QSignalSpy stop(rec->StopIt, &QPushButton::clicked);
    for (const QKeySequence& leave : {QKeySequence(Qt::Key_F1), QKeySequence(Qt::Key_Escape)}) {
        SCOPED_TRACE(leave.toString().toStdString());
        press(rec.get(), QKeySequence(Qt::Key_F1));
        QTRY_VERIFY_WITH_TIMEOUT(rec->Compis->isVisible(), 2000);
        EXPECT_FALSE(rec->Pico->isVisible());
        // The main panel's buttons are out of sight, and so out of reach of their keys.
        press(rec.get(), QKeySequence(Qt::CTRL | Qt::Key_R));
        press(rec.get(), leave);
        QTRY_VERIFY_WITH_TIMEOUT(rec->Pico->isVisible(), 2000);
        EXPECT_FALSE(rec->Compis->isVisible());
    }
    QTest::qWait(250);
    EXPECT_EQ(record.count(), 0);
    EXPECT_EQ(stop.count(), 0);
    EXPECT_TRUE(service.messages.empty());
}

}  // namespace
}  // namespace sonabar
