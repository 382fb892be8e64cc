// The one dialog of the start-up offer: every kept recording in a list, with its times, length and the name it would
// be saved under, and a choice for each; buttons choose for all at once.
#pragma once

#include <QDialog>
#include <vector>

#include "media/KeptRecordings.h"

class QComboBox;
class QPushButton;
class QTableWidget;

namespace sonabar {

class KeptRecordingsDialog : public QDialog {
    Q_OBJECT
public:
    explicit KeptRecordingsDialog(const KeptOffer& offer, QWidget* parent = nullptr);

    // One choice per row: as the rows show them after OK, every row's after "Save all" or "Discard all",
    // "keep for later" for every row when the dialog was closed or cancelled, and "unanswered" for every row after
    // endUnanswered().
    std::vector<KeptChoice> choices() const;

    // Ends the dialog without an answer, as when the session ends while it is open: the user has said nothing, so
    // every recording stays as it was.
    void endUnanswered();

    QTableWidget* list() const { return list_; }
    QComboBox* choiceOf(int row) const;
    QPushButton* saveAll() const { return saveAll_; }
    QPushButton* discardAll() const { return discardAll_; }
    QPushButton* keepAll() const { return keepAll_; }
    QPushButton* ok() const { return ok_; }

    // Shows the dialog modally and returns the choices.
    static std::vector<KeptChoice> ask(const KeptOffer& offer);

private:
    // The result of a dialog ended by endUnanswered(), beside QDialog's Accepted and Rejected.
    static constexpr int kUnanswered = 2;

    void chooseAll(KeptChoice choice);

    QTableWidget* list_ = nullptr;
    std::vector<QComboBox*> choices_;
    QPushButton* saveAll_ = nullptr;
    QPushButton* discardAll_ = nullptr;
    QPushButton* keepAll_ = nullptr;
    QPushButton* ok_ = nullptr;
};

}  // namespace sonabar
