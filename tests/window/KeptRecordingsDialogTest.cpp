// The start-up offer's one dialog: every kept recording in one list, a choice per row, and choices for all at once.
#include "window/KeptRecordingsDialog.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include "window/WindowTestSupport.h"

namespace sonabar {
namespace {

// Three rows whose lengths come in three forms ("3:10", "3.0 s", "1:02:03"); two rows share the
// title song.mid but have different targets and kept files, and one has no song.
KeptOffer threeRecordings() {
    KeptOffer offer;
    offer.text = QStringLiteral("Sonabar kept 3 unsaved recordings from earlier runs (12 MB together).");
    offer.rows = {
        {QStringLiteral("song.mid"), QStringLiteral("12/12/2026 10:00:00"), QStringLiteral("12/12/2026 10:03:10"),
         QStringLiteral("3:10"), QStringLiteral("/home/me/Music/song.Wav"), QStringLiteral("/state/capture-1.wav")},
        {QStringLiteral("(no song)"), QStringLiteral("12/12/2026 11:00:00"), QStringLiteral("12/12/2026 11:00:03"),
         QStringLiteral("3.0 s"), QStringLiteral("/home/me/Music/Radio_from_x_to_y.wav"),
         QStringLiteral("/state/capture-2.wav")},
        {QStringLiteral("song.mid"), QStringLiteral("12/12/2026 12:00:00"), QStringLiteral("12/12/2026 13:02:03"),
         QStringLiteral("1:02:03"), QStringLiteral("/home/me/Music/song (2).Wav"),
         QStringLiteral("/state/postponed-3.wav")},
    };
    return offer;
}

TEST(KeptRecordingsDialog, ListsEveryRecordingWithItsTimesLengthAndName) {
    testing::ensureApplication();
    const KeptOffer offer = threeRecordings();
    KeptRecordingsDialog dialog(offer);
    // Columns 0 to 4 must hold title, start, stop, length and target in that order; the kept file
    // path is not checked against any column.
    QTableWidget* list = dialog.list();
    ASSERT_EQ(list->rowCount(), 3);
    for (int row = 0; row < 3; ++row) {
        const KeptOfferRow& line = offer.rows[static_cast<std::size_t>(row)];
        EXPECT_EQ(list->item(row, 0)->text(), line.title);
        EXPECT_EQ(list->item(row, 1)->text(), line.start);
        EXPECT_EQ(list->item(row, 2)->text(), line.stop);
        EXPECT_EQ(list->item(row, 3)->text(), line.length);
        EXPECT_EQ(list->item(row, 4)->text(), line.target);
        // Every row's choice starts at "Save" before the user touches anything.
        EXPECT_EQ(dialog.choiceOf(row)->currentText(), QStringLiteral("Save"));
    }
    // It is enough for any one QLabel child to carry the offer's text exactly.
    bool textShown = false;
    for (const QLabel* label : dialog.findChildren<QLabel*>()) {
        textShown = textShown || label->text() == offer.text;
    }
    EXPECT_TRUE(textShown);
}

// OK does what each row says; "Save all" and "Discard all" choose for every row and close; closing the dialog
// any other way keeps everything for later; ended by the session, it answers nothing.
TEST(KeptRecordingsDialog, EachWayOutGivesOneChoicePerRow) {
    testing::ensureApplication();
    using C = KeptChoice;
    // The act drives one dialog, and expected is what choices() returns afterwards, one entry per
    // row in row order.
    struct Case {
        const char* what;
        std::function<void(KeptRecordingsDialog&)> act;
        std::vector<KeptChoice> expected;
    };
    const Case cases[] = {
        {"OK after choosing per row",
         [](KeptRecordingsDialog& d) {
             // Row 1 is left alone, so it keeps its default and OK gives Discard, Save, Later.
             d.choiceOf(0)->setCurrentText(QStringLiteral("Discard"));
             d.choiceOf(2)->setCurrentText(QStringLiteral("Keep for later"));
             QTest::mouseClick(d.ok(), Qt::LeftButton);
         },
         {C::Discard, C::Save, C::Later}},
        {"save all", [](KeptRecordingsDialog& d) { QTest::mouseClick(d.saveAll(), Qt::LeftButton); },
         {C::Save, C::Save, C::Save}},
        {"discard all, after choosing per row",
         [](KeptRecordingsDialog& d) {
             // This per-row choice must be overridden: "Discard all" sets every row, whatever the
             // combo boxes show.
             d.choiceOf(1)->setCurrentText(QStringLiteral("Keep for later"));
             QTest::mouseClick(d.discardAll(), Qt::LeftButton);
         },
         {C::Discard, C::Discard, C::Discard}},
        {"keep all", [](KeptRecordingsDialog& d) { QTest::mouseClick(d.keepAll(), Qt::LeftButton); },
         {C::Later, C::Later, C::Later}},
        {"escape, after choosing per row",
         [](KeptRecordingsDialog& d) {
             // Escape throws away the Discard chosen here, so every row becomes Later.
             d.choiceOf(0)->setCurrentText(QStringLiteral("Discard"));
             QTest::keyClick(&d, Qt::Key_Escape);
         },
         {C::Later, C::Later, C::Later}},
        {"the close box", [](KeptRecordingsDialog& d) { d.close(); }, {C::Later, C::Later, C::Later}},
        // The session ends while the dialog is open: nobody answered, whatever the rows showed.
        {"ended unanswered, after choosing per row",
         [](KeptRecordingsDialog& d) {
             // Even after a row was changed, ending unanswered reports Unanswered for every row
             // and ignores the combo boxes.
             d.choiceOf(1)->setCurrentText(QStringLiteral("Discard"));
             d.endUnanswered();
         },
         {C::Unanswered, C::Unanswered, C::Unanswered}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new dialog for each case, so that choices made in one case do not carry into the next.
        KeptRecordingsDialog dialog(threeRecordings());
        // The dialog is shown first, so that the isVisible check below proves each way out
        // actually closed it.
        dialog.show();
        c.act(dialog);
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(dialog.choices(), c.expected);
    }
}

}  // namespace
}  // namespace sonabar
