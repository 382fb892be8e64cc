// The source label's list of sources with their live levels, the choice it sends and shows, and the level meter
// of a recording, against a scripted service.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>

#include "settings/Settings.h"
#include "window/SourceChoice.h"
#include "window/WindowTestSupport.h"

namespace sonabar {
namespace {

using testing::at;
using testing::ScriptedDialog;
using testing::ScriptedService;

// SetUp scripts a reply for each status and info query the window makes, then builds the window on
// that service with a scripted dialog and a clock that always returns the same moment. Each test
// therefore starts with the current input at "default" and four sources on offer.
class SourceChoiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ensureApplication();
        // One source per line, the default first. The picker's rows follow this order, so row 3 is
        // the program.
        service.replies["info capture inputs"] = "default\noutput:speakers\nsource:line_in\nprogram:Radio One";
        service.replies["status capture mode"] = "recording";
        service.replies["info capture product"] = "PulseAudio sound card, recording speakers.monitor";
        service.replies["status capture input"] = "default";
        // Each line is a source name, a tab, and a level in dB. "-inf" for line_in and the missing
        // line for output:speakers both leave those rows without a finite reading in the first
        // test.
        service.replies["status capture levels"] = "default\t-12.0\nprogram:Radio One\t-6.0\nsource:line_in\t-inf";
        rec = std::make_unique<Rec>(RecEnvironment{service.send(), service.sink(), std::make_shared<ScriptedDialog>(),
                                                   [] { return at(2026, 12, 13, 7, 0, 0); }, [] {}});
    }

    // Runs `inPicker` on the source list once it is open; false when none opened within 3 s.
    bool withPicker(const std::function<void()>& open, const std::function<void(SourcePicker&)>& inPicker) {
        // The first look is queued with a zero timer before open() is called, so it runs once the
        // picker's modal loop is turning. `inPicker` must close the picker with Return or Escape
        // before that call can return.
        bool opened = false;
        std::function<void()> look;
        int tries = 0;
        look = [&] {
            if (auto* picker = qobject_cast<SourcePicker*>(QApplication::activeModalWidget())) {
                opened = true;
                inPicker(*picker);
            } else if (++tries < 300) {
                // Retries every 10 ms, at most 300 times, which gives the 3 s limit.
                QTimer::singleShot(10, look);
            }
        };
        QTimer::singleShot(0, look);
        open();
        return opened;
    }

    // Counts exact matches only, so the same command with other quoting or spacing is not counted.
    std::size_t sent(const std::string& command) const {
        return static_cast<std::size_t>(std::count(service.commands.begin(), service.commands.end(), command));
    }

    ScriptedService service;
    std::unique_ptr<Rec> rec;
};

TEST_F(SourceChoiceTest, TheLabelListsTheSourcesWithTheirLevelsAndRecordsTheOneChosen) {
    // The tick reads the status replies. The default source is named from the product reply's
    // "speakers.monitor" in parentheses.
    rec->Timer2_Timer();
    EXPECT_EQ(rec->RecInfo(10)->text(), QStringLiteral("what the default output plays (speakers.monitor)"));
    std::vector<QString> rows;
    std::vector<bool> withLevel;
    QString selected;
    ASSERT_TRUE(withPicker([&] { QTest::mouseClick(rec->RecInfo(10), Qt::LeftButton); },
                           [&](SourcePicker& picker) {
                               // Fills each row's bars from the scripted levels reply before the
                               // rows are read.
                               picker.refreshLevels();
                               for (int i = 0; i < picker.list()->count(); ++i) {
                                   QListWidgetItem* item = picker.list()->item(i);
                                   rows.push_back(item->data(Qt::AccessibleTextRole).toString());
                                   const auto* bars = picker.list()->itemWidget(item)->findChild<LevelBars*>();
                                   // A row counts as having a level only when it has a reading and
                                   // its first peak is finite. The "-inf" of line_in and the
                                   // absent speakers line both give false.
                                   withLevel.push_back(bars->reading().has_value() &&
                                                       std::isfinite(bars->reading()->peakDb[0]));
                               }
                               // The current row holds the raw source name, which starts as the
                               // "default" from the status reply.
                               selected = picker.list()->currentItem()->data(Qt::UserRole).toString();
                               picker.list()->setCurrentRow(3);
                               // Changed before Return, so the status read that follows the choice
                               // reports the new input.
                               service.replies["status capture input"] = "program:Radio One";
                               QTest::keyClick(picker.list(), Qt::Key_Return);
                           }));
    EXPECT_EQ(rows, (std::vector<QString>{QStringLiteral("Default output"), QStringLiteral("Output: speakers"),
                                          QStringLiteral("Input: line_in"), QStringLiteral("Program: Radio One")}));
    // Sound comes in from the default output and the program; the line input is silent.
    EXPECT_EQ(withLevel, (std::vector<bool>{true, false, false, true}));
    EXPECT_EQ(selected, QStringLiteral("default"));
    // The name is quoted because it contains a space.
    EXPECT_EQ(sent("set capture input \"program:Radio One\""), 1U);
    EXPECT_EQ(rec->CaptureInput, QStringLiteral("program:Radio One"));
    rec->Timer2_Timer();
    EXPECT_EQ(rec->RecInfo(10)->text(), QStringLiteral("Program: Radio One"));
    // Remembered with the other settings, for the service of the next run.
    EXPECT_EQ(settings::loadFile().captureInput, "program:Radio One");
    // A song is named instead while one is chosen.
    rec->state.MidiFile = QStringLiteral("/music/tune.mid");
    rec->Timer2_Timer();
    EXPECT_EQ(rec->RecInfo(10)->text(), QStringLiteral("/music/tune.mid"));
}

// Where the server describes its devices, the list, the label and the about box say the descriptions; two alike are
// told apart by the server's names, which every row's tooltip gives as the service takes them.
TEST_F(SourceChoiceTest, SourcesGoByTheServersDescriptionsAndTheAboutBoxNamesTheOneInForce) {
    // Each line is a name, a tab, and a description. Both bluez_sink.00_11 and
    // alsa_output.usb-headset are described as Headphones, so each of those rows adds its name
    // without the "output:" prefix. The built-in output is the only output with its description
    // and gets no suffix, even though the default and the input share it. The program's
    // description is empty, so its row stays "Program: Radio One".
    service.replies["info capture descriptions"] =
        "default\tBuilt-in Audio Analog Stereo\n"
        "output:alsa_output.pci-0000_00_1f.3.analog-stereo\tBuilt-in Audio Analog Stereo\n"
        "output:bluez_sink.00_11\tHeadphones\noutput:alsa_output.usb-headset\tHeadphones\n"
        "source:alsa_input.pci-0000_00_1f.3.analog-stereo\tBuilt-in Audio Analog Stereo\n"
        "program:Radio One\t";
    std::vector<std::pair<QString, QString>> rows;
    QString button;
    ASSERT_TRUE(withPicker([&] { rec->SourceLabel_Click(); },
                           [&](SourcePicker& picker) {
                               for (int i = 0; i < picker.list()->count(); ++i) {
                                   QListWidgetItem* item = picker.list()->item(i);
                                   // The caption is taken as the first QLabel inside the row's
                                   // widget.
                                   const auto* caption = picker.list()->itemWidget(item)->findChild<QLabel*>();
                                   rows.emplace_back(caption->text(), item->toolTip());
                               }
                               button = picker.chooseButton()->text();
                               // Row 3 is the second Headphones output, the USB headset.
                               picker.list()->setCurrentRow(3);
                               service.replies["status capture input"] = "output:alsa_output.usb-headset";
                               QTest::keyClick(picker.list(), Qt::Key_Return);
                           }));
    const std::vector<std::pair<QString, QString>> expected = {
        {QStringLiteral("Default output (Built-in Audio Analog Stereo)"), QStringLiteral("default")},
        {QStringLiteral("Output: Built-in Audio Analog Stereo"),
         QStringLiteral("output:alsa_output.pci-0000_00_1f.3.analog-stereo")},
        {QStringLiteral("Output: Headphones (bluez_sink.00_11)"), QStringLiteral("output:bluez_sink.00_11")},
        {QStringLiteral("Output: Headphones (alsa_output.usb-headset)"), QStringLiteral("output:alsa_output.usb-headset")},
        {QStringLiteral("Input: Built-in Audio Analog Stereo"),
         QStringLiteral("source:alsa_input.pci-0000_00_1f.3.analog-stereo")},
        {QStringLiteral("Program: Radio One"), QStringLiteral("program:Radio One")},
    };
    EXPECT_EQ(rows, expected);
    // The button says what it does: it chooses, it does not record.
    EXPECT_EQ(button, QStringLiteral("&Use this source"));
    EXPECT_EQ(sent("set capture input \"output:alsa_output.usb-headset\""), 1U);
    rec->Timer2_Timer();
    EXPECT_EQ(rec->RecInfo(10)->text(), QStringLiteral("Output: Headphones (alsa_output.usb-headset)"));

    // The about box names that source, not the card's default output.
    QStringList texts;
    // AboutMe_Click blocks while its modal box is open. This repeating timer gathers every label
    // of the box and closes it, which lets the call return.
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (QWidget* box = QApplication::activeModalWidget()) {
            for (const QLabel* label : box->findChildren<QLabel*>()) {
                texts.append(label->text());
            }
            box->close();
        }
    });
    look.start(20);
    rec->AboutMe_Click();
    EXPECT_TRUE(texts.join(QLatin1Char('\n'))
                    .contains(QStringLiteral("A recording without a song takes in: Output: Headphones "
                                             "(alsa_output.usb-headset)")))
        << texts.join(QLatin1Char('\n')).toStdString();
}

// The source label shows where the keyboard focus is, as a button does.
TEST_F(SourceChoiceTest, TheSourceLabelShowsAFocusMark) {
    // Shown so that the label can take focus and be painted when it is grabbed.
    rec->show();
    QLabel* label = rec->RecInfo(10);
    // Yellow pixels along the label's top edge, where its text never reaches.
    const auto marked = [&] {
        // Row 0 of the grabbed image is the label's top edge.
        const QImage image = label->grab().toImage();
        int yellow = 0;
        for (int x = 0; x < image.width(); ++x) {
            yellow += image.pixelColor(x, 0) == QColor(255, 255, 0) ? 1 : 0;
        }
        return yellow;
    };
    EXPECT_EQ(marked(), 0);
    label->setFocus();
    // Focus changes arrive through events, so the check waits for them up to 2 s.
    QTRY_VERIFY_WITH_TIMEOUT(label->hasFocus(), 2000);
    // At least a quarter of the width must be pure yellow. On a 200-pixel label that means 50
    // pixels.
    EXPECT_GE(marked(), label->width() / 4);
    // Moving focus to the Recording button must clear the mark again.
    rec->Recording->setFocus();
    QTRY_VERIFY_WITH_TIMEOUT(!label->hasFocus(), 2000);
    EXPECT_EQ(marked(), 0);
}

TEST_F(SourceChoiceTest, TheWindowShowsTheSourceTheServiceRecordsFrom) {
    // The service took the remembered choice from the settings when it opened its card; the window asks it once.
    auto other = std::make_unique<ScriptedService>();
    other->replies["status capture input"] = "source:line_in";
    other->replies["info capture product"] = "PulseAudio sound card, recording line_in";
    Rec window(RecEnvironment{other->send(), other->sink(), std::make_shared<ScriptedDialog>(),
                              [] { return at(2026, 12, 13, 7, 0, 0); }, [] {}});
    window.Timer2_Timer();
    // Counted after the first tick, so any later query would raise the count.
    const auto asked = std::count(other->commands.begin(), other->commands.end(), "status capture input");
    window.Timer2_Timer();
    window.Timer2_Timer();
    EXPECT_EQ(window.RecInfo(10)->text(), QStringLiteral("Input: line_in"));
    EXPECT_EQ(window.CaptureInput, QStringLiteral("source:line_in"));
    // Asked at the first tick, not at every one.
    EXPECT_EQ(std::count(other->commands.begin(), other->commands.end(), "status capture input"), asked);
}

TEST_F(SourceChoiceTest, TheKeyboardOpensTheListAndEscapeLeavesTheChoiceAsItWas) {
    rec->RecInfo(10)->setFocus();
    // StrongFocus lets the label take focus by Tab as well as by click.
    EXPECT_EQ(rec->RecInfo(10)->focusPolicy(), Qt::StrongFocus);
    // Both Space and Return must open the picker. Escape then closes it without choosing.
    for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return}) {
        ASSERT_TRUE(withPicker([&] { QTest::keyClick(rec->RecInfo(10), key); },
                               [](SourcePicker& picker) { QTest::keyClick(picker.list(), Qt::Key_Escape); }));
    }
    // `rfind` at position 0 is a prefix test, so any set command counts, whatever its argument.
    EXPECT_EQ(std::count_if(service.commands.begin(), service.commands.end(),
                            [](const std::string& c) { return c.rfind("set capture input", 0) == 0; }),
              0);
    EXPECT_EQ(rec->CaptureInput, QStringLiteral("default"));
}

TEST_F(SourceChoiceTest, AChoiceTheServiceRefusesIsReportedAndNotKept) {
    // The nonzero code is scripted for exactly this command, so only this choice fails.
    service.codes["set capture input \"output:gone\""] = 44;
    rec->chooseCaptureInput(QStringLiteral("output:gone"));
    // The input stays at the "default" from the status reply.
    EXPECT_EQ(rec->CaptureInput, QStringLiteral("default"));
    // The refusal goes through the message sink exactly once.
    ASSERT_EQ(service.messages.size(), 1U);
    EXPECT_TRUE(service.messages[0].startsWith(QStringLiteral("The recording source cannot be chosen")));
}

TEST_F(SourceChoiceTest, TheMeterAndTheSourceNoteShowWhileACaptureRecords) {
    // Per the checks below, the reply gives two peak values, then two rms values, and a trailing
    // "clip" sets the clipped flag.
    service.replies["status capture meter"] = "peak -6.0 -6.5 rms -9.0 -inf clip";
    service.replies["status capture note"] = "the program Radio One plays nothing; recording silence until it plays";
    rec->Timer2_Timer();
    EXPECT_FALSE(rec->Meter->isVisibleTo(rec.get()));
    // Nothing is recording, so the meter is neither shown nor queried.
    EXPECT_EQ(sent("status capture meter"), 0U) << "no meter reading while nothing records";

    // Starting a recording makes the next tick show the meter and the source note and start
    // MeterTimer.
    rec->Recording_Click();
    rec->Timer2_Timer();
    EXPECT_TRUE(rec->Meter->isVisibleTo(rec.get()));
    ASSERT_TRUE(rec->Meter->reading().has_value());
    const MeterReading reading = *rec->Meter->reading();
    EXPECT_DOUBLE_EQ(reading.peakDb[0], -6.0);
    EXPECT_DOUBLE_EQ(reading.peakDb[1], -6.5);
    EXPECT_DOUBLE_EQ(reading.rmsDb[0], -9.0);
    EXPECT_TRUE(std::isinf(reading.rmsDb[1]));
    EXPECT_TRUE(reading.clipped);
    EXPECT_TRUE(rec->MeterTimer->isActive());
    // The description spells out the peak with one decimal and its unit, for screen readers.
    EXPECT_TRUE(rec->Meter->accessibleDescription().contains(QStringLiteral("-6.0 dBFS")));
    EXPECT_TRUE(rec->SourceNote->isVisibleTo(rec.get()));
    EXPECT_EQ(rec->SourceNote->text(), QString::fromStdString(service.replies["status capture note"]));

    // Stopping must hide both widgets and halt MeterTimer, so the meter is no longer polled.
    rec->StopIt_Click();
    rec->Timer2_Timer();
    EXPECT_FALSE(rec->Meter->isVisibleTo(rec.get()));
    EXPECT_FALSE(rec->SourceNote->isVisibleTo(rec.get()));
    EXPECT_FALSE(rec->MeterTimer->isActive());
}

TEST(MeterText, ReadsTheServiceFormAndRefusesAnythingElse) {
    // No trailing "clip", so clipped stays false.
    const auto good = readMeterText(QStringLiteral("peak -0.1 -inf rms -3.2 -inf"));
    ASSERT_TRUE(good.has_value());
    EXPECT_DOUBLE_EQ(good->peakDb[0], -0.1);
    EXPECT_FALSE(good->clipped);
    // The refused forms are: empty text, a bare word, a missing second rms value, and a peak that
    // is not a number.
    for (const char* bad : {"", "stopped", "peak -1 -1 rms -1", "peak x -1 rms -1 -1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(readMeterText(QLatin1String(bad)).has_value());
    }
}

}  // namespace
}  // namespace sonabar
