#include "platform/ui/FileDialog.h"

#include <QFileDialog>
#include <QFileSystemModel>
#include <QRegularExpression>
#include <QSortFilterProxyModel>
#include <algorithm>

namespace sonabar {

FileFilter splitFilter(const QString& filter) {
    const qsizetype bar = filter.indexOf(QLatin1Char('|'));
    if (bar < 0) {
        return {filter, filter};
    }
    return {filter.left(bar), filter.mid(bar + 1)};
}

bool matchesPattern(const QString& name, const QString& pattern) {
    const QStringList patterns = pattern.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    return std::any_of(patterns.begin(), patterns.end(), [&name](const QString& one) {
        const QRegularExpression expression(QRegularExpression::wildcardToRegularExpression(one.trimmed()),
                                            QRegularExpression::CaseInsensitiveOption);
        return expression.match(name).hasMatch();
    });
}

void FileDialog::ShowOpen(QWidget* parent) { show(parent, Kind::Open); }

void FileDialog::ShowSave(QWidget* parent) { show(parent, Kind::Save); }

void FileDialog::show(QWidget* parent, Kind kind) {
    const std::optional<QString> chosen = ask(parent, kind);
    if (chosen) {
        FileName = *chosen;
    } else if (CancelError != kFalse) {
        throw DialogCancelled();
    }
}

namespace {

// Lists folders and the files that match the filter's own pattern, without regard to case. The dialog's name
// filter comes from the description's brackets ("*.mid*"), which is wider than the pattern ("*.mid").
class PatternProxy : public QSortFilterProxyModel {
public:
    PatternProxy(QString pattern, QObject* parent) : QSortFilterProxyModel(parent), pattern_(std::move(pattern)) {}

protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
        const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
        const QModelIndex index = sourceModel()->index(row, 0, parent);
        if (files == nullptr || files->isDir(index) || pattern_.isEmpty()) {
            return true;
        }
        return matchesPattern(files->fileName(index), pattern_);
    }

private:
    QString pattern_;
};

}  // namespace

std::optional<QString> QtFileDialog::ask(QWidget* parent, Kind kind) {
    const FileFilter filter = splitFilter(Filter);
    QFileDialog dialog(parent);
    // Qt's own dialog, so that the listing can follow the filter's pattern exactly.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setAcceptMode(kind == Kind::Save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // The open dialog also takes the typed name of a file that does not exist.
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontConfirmOverwrite, (Flags & kOverwritePrompt) == 0);
    dialog.setFilter(dialog.filter() & ~QDir::CaseSensitive);
    if (!filter.description.isEmpty()) {
        dialog.setNameFilter(filter.description);
    }
    dialog.setProxyModel(new PatternProxy(filter.pattern, &dialog));
    // The dialog's own listing follows the patterns in the description's brackets, which may hide names that the
    // filter's pattern lists ("*.kar" under "(*.mid*)"): it shows every file and leaves the choice to the proxy.
    if (auto* files = dialog.findChild<QFileSystemModel*>(); files != nullptr) {
        files->setNameFilters({});
    }
    if (!FileName.isEmpty()) {
        dialog.selectFile(FileName);
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return dialog.selectedFiles().constFirst();
}

}  // namespace sonabar
