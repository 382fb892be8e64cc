/*
 * Builds the start-up list of kept recordings and turns how the dialog ended into one KeptChoice
 * per row. The constructor gives each offered recording a table row, with a choice box in its last
 * column, and sizes the columns and the window to the screen. "Save all" and "Discard all" set
 * every box and accept; "Keep all for later" and closing reject. choices() reads the boxes only
 * when the dialog was accepted, and ask() builds, runs and reads in that order.
 */
#include "window/KeptRecordingsDialog.h"

#include "platform/ui/MessageBox.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

namespace sonabar {

namespace {

// The choices in each row's box, in the order of KeptChoice.
const char* const kChoiceTexts[] = {"Save", "Discard", "Keep for later"};

}  // namespace

KeptRecordingsDialog::KeptRecordingsDialog(const KeptOffer& offer, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("KeptRecordingsDialog"));
    useDialogFrame(*this);
    setWindowTitle(QStringLiteral("Sonabar"));

    auto* text = new QLabel(offer.text, this);
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);

    // Six columns: five text items and, in column 5, a choice box set as a cell widget, not as an
    // item.
    list_ = new QTableWidget(static_cast<int>(offer.rows.size()), 6, this);
    list_->setObjectName(QStringLiteral("KeptRecordingsList"));
    list_->setHorizontalHeaderLabels({QStringLiteral("Song"), QStringLiteral("Started"), QStringLiteral("Stopped"),
                                      QStringLiteral("Length"), QStringLiteral("Saved as"),
                                      QStringLiteral("What to do")});
    list_->verticalHeader()->hide();
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setWordWrap(false);
    for (int row = 0; row < static_cast<int>(offer.rows.size()); ++row) {
        const KeptOfferRow& line = offer.rows[static_cast<std::size_t>(row)];
        const QString cells[] = {line.title, line.start, line.stop, line.length, line.target};
        for (int column = 0; column < 5; ++column) {
            auto* item = new QTableWidgetItem(cells[column]);
            // The saved-as cell's tooltip shows the whole target path, which the column may cut in
            // its middle; every other cell names the kept file.
            item->setToolTip(column == 4 ? line.target : QStringLiteral("Kept as ") + line.kept);
            if (column == 3) {
                item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            }
            list_->setItem(row, column, item);
        }
        auto* choice = new QComboBox(list_);
        for (const char* option : kChoiceTexts) {
            choice->addItem(QLatin1String(option));
        }
        choice->setAccessibleName(QStringLiteral("What to do with the recording from ") + line.start);
        list_->setCellWidget(row, 5, choice);
        choices_.push_back(choice);
    }
    // The times, the length and the choice keep their width; the song and the name share what is left, each cut in
    // its middle when the screen is small (the tooltip shows it whole), so that the choice is never scrolled away.
    list_->setTextElideMode(Qt::ElideMiddle);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Widths are measured once, while every column still fits its contents, before columns 0 and 4
    // are set to stretch.
    list_->resizeColumnsToContents();
    QHeaderView* header = list_->horizontalHeader();
    const int songWidth = list_->columnWidth(0);
    const int targetWidth = list_->columnWidth(4);
    int fixed = 0;
    for (int column : {1, 2, 3, 5}) {
        fixed += list_->columnWidth(column);
    }
    for (int column : {1, 2, 3, 5}) {
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    header->setSectionResizeMode(4, QHeaderView::Stretch);
    // Each stretching column keeps at least 60 pixels, which is why the list's minimum width below
    // adds 2 * 60.
    header->setMinimumSectionSize(60);

    saveAll_ = new QPushButton(QStringLiteral("&Save all"), this);
    saveAll_->setToolTip(QStringLiteral("Save every recording under the name shown and close"));
    discardAll_ = new QPushButton(QStringLiteral("&Discard all"), this);
    discardAll_->setToolTip(QStringLiteral("Discard every recording and close"));
    keepAll_ = new QPushButton(QStringLiteral("&Keep all for later"), this);
    keepAll_->setToolTip(QStringLiteral("Decide at the next start"));
    ok_ = new QPushButton(QStringLiteral("&OK"), this);
    ok_->setToolTip(QStringLiteral("Do what each row says"));
    ok_->setDefault(true);
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(saveAll_, QDialogButtonBox::ActionRole);
    buttons->addButton(discardAll_, QDialogButtonBox::ActionRole);
    // Giving "Keep all for later" the reject role sends it through reject(), the same path as
    // closing the window, so choices() reports Later for every row.
    buttons->addButton(keepAll_, QDialogButtonBox::RejectRole);
    buttons->addButton(ok_, QDialogButtonBox::AcceptRole);
    connect(saveAll_, &QPushButton::clicked, this, [this] { chooseAll(KeptChoice::Save); });
    connect(discardAll_, &QPushButton::clicked, this, [this] { chooseAll(KeptChoice::Discard); });
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text);
    layout->addWidget(list_, 1);
    layout->addWidget(buttons);

    // Wide enough for every column, up to the screen; tall enough for about eight rows, the rest scrolls.
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen the sizes below are worked out for a 1024 by 768 area.
    const QRect room = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    // With fixed columns of 400, a song column of 300 and a name column of 350, the dialog is 1074
    // wide; on a 1024-wide screen it is cut to 984.
    const int width = std::min(fixed + songWidth + targetWidth + 24, room.width() - 40);
    const int rows = std::min(8, list_->rowCount());
    // With a 25-pixel header, 30-pixel rows and 12 recordings, only 8 rows count: 25 + 240 + 4 =
    // 269. Below, this is capped at a third of the screen's height.
    const int height = list_->horizontalHeader()->height() + rows * list_->verticalHeader()->defaultSectionSize() + 4;
    list_->setMinimumSize(std::min(fixed + 2 * 60 + 8, room.width() - 40), std::min(height, room.height() / 3));
    text->setMinimumWidth(0);
    resize(width, sizeHint().height());
    // The cap never drops below the minimum size hint, so a small screen cannot squeeze the dialog
    // below what its layout needs.
    setMaximumHeight(std::max(room.height() - 40, minimumSizeHint().height()));
}

// at() throws std::out_of_range for a row outside the list.
QComboBox* KeptRecordingsDialog::choiceOf(int row) const { return choices_.at(static_cast<std::size_t>(row)); }

void KeptRecordingsDialog::chooseAll(KeptChoice choice) {
    for (QComboBox* box : choices_) {
        // Setting the boxes before accept() makes choices() read them as if the user had chosen
        // each row.
        box->setCurrentIndex(static_cast<int>(choice));
    }
    accept();
}

// The result 2 is neither Accepted nor Rejected, so choices() can tell this ending apart from a
// cancel.
void KeptRecordingsDialog::endUnanswered() { done(kUnanswered); }

std::vector<KeptChoice> KeptRecordingsDialog::choices() const {
    std::vector<KeptChoice> chosen;
    for (QComboBox* box : choices_) {
        // The result is read per row, but it is the same for every row; an empty offer gives an
        // empty vector.
        if (result() == QDialog::Accepted) {
            chosen.push_back(static_cast<KeptChoice>(box->currentIndex()));
        } else {
            chosen.push_back(result() == kUnanswered ? KeptChoice::Unanswered : KeptChoice::Later);
        }
    }
    return chosen;
}

std::vector<KeptChoice> KeptRecordingsDialog::ask(const KeptOffer& offer) {
    KeptRecordingsDialog dialog(offer);
    // The exec() return value is not needed: choices() reads result() itself.
    dialog.exec();
    return dialog.choices();
}

}  // namespace sonabar
