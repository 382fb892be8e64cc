#include "platform/ui/FileDialog.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QScreen>
#include <QSortFilterProxyModel>
#include <algorithm>

namespace sonabar {

FileFilter splitFilter(const QString& filter) {
    const QList<FileFilter> filters = splitFilters(filter);
    return filters.isEmpty() ? FileFilter{} : filters.constFirst();
}

QList<FileFilter> splitFilters(const QString& filter) {
    QList<FileFilter> filters;
    if (filter.isEmpty()) {
        return filters;
    }
    const QStringList parts = filter.split(QLatin1Char('|'));
    for (qsizetype i = 0; i < parts.size(); i += 2) {
        // A description without its pattern lists what it says.
        filters.append({parts[i], i + 1 < parts.size() ? parts[i + 1] : parts[i]});
    }
    return filters;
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

    void setPattern(const QString& pattern) {
        pattern_ = pattern;
        invalidateFilter();
    }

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

void fitIntoScreen(QWidget& dialog, const QRect& available) {
    // The frame the window manager adds is not known before the dialog is shown; a title bar and borders of this
    // size leave room on every desktop we know.
    constexpr int kFrameWidth = 16;
    constexpr int kFrameHeight = 48;
    const QSize room(std::max(1, available.width() - kFrameWidth), std::max(1, available.height() - kFrameHeight));
    const QSize wanted =
        dialog.size().isValid() && dialog.testAttribute(Qt::WA_Resized) ? dialog.size() : dialog.sizeHint();
    const QSize size = wanted.boundedTo(room).expandedTo(dialog.minimumSizeHint().boundedTo(room));
    dialog.setMaximumSize(dialog.maximumSize().expandedTo(size));
    dialog.resize(size);
    QRect frame(QPoint(0, 0), size + QSize(kFrameWidth, kFrameHeight));
    frame.moveCenter(available.center());
    dialog.move(frame.topLeft());
}

// The extension a pattern's first wildcard gives ("*.flac;*.fla" gives "flac"), or nothing.
QString extensionOf(const QString& pattern) {
    const QString first = pattern.section(QLatin1Char(';'), 0, 0).trimmed();
    return first.startsWith(QLatin1String("*.")) && first.indexOf(QLatin1Char('*'), 2) < 0 ? first.mid(2) : QString();
}

std::optional<QString> QtFileDialog::ask(QWidget* parent, Kind kind) {
    const QList<FileFilter> filters = splitFilters(Filter);
    const FileFilter filter = filters.isEmpty() ? FileFilter{} : filters.constFirst();
    QFileDialog dialog(parent);
    // Qt's own dialog, so that the listing can follow the filter's pattern exactly.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setAcceptMode(kind == Kind::Save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // The open dialog also takes the typed name of a file that does not exist.
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontConfirmOverwrite, (Flags & kOverwritePrompt) == 0);
    dialog.setFilter(dialog.filter() & ~QDir::CaseSensitive);
    QStringList descriptions;
    for (const FileFilter& one : filters) {
        descriptions.append(one.description);
    }
    if (!descriptions.isEmpty()) {
        dialog.setNameFilters(descriptions);
    }
    auto* proxy = new PatternProxy(filter.pattern, &dialog);
    dialog.setProxyModel(proxy);
    // Picking another filter lists its files and, in a save dialog, gives the name in the name field that filter's
    // extension when it had the extension of another one (a song's "Song.wav" becomes "Song.flac").
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, [&dialog, proxy, filters, kind](const QString& chosen) {
        for (const FileFilter& one : filters) {
            if (one.description != chosen) {
                continue;
            }
            proxy->setPattern(one.pattern);
            const QString extension = extensionOf(one.pattern);
            const QStringList selected = dialog.selectedFiles();
            if (kind != Kind::Save || extension.isEmpty() || selected.isEmpty()) {
                return;
            }
            const QFileInfo typed(selected.constFirst());
            const bool otherFilters = std::any_of(filters.begin(), filters.end(), [&](const FileFilter& other) {
                return matchesPattern(typed.fileName(), other.pattern);
            });
            if (otherFilters && !typed.completeBaseName().isEmpty()) {
                dialog.selectFile(typed.completeBaseName() + QLatin1Char('.') + extension);
            }
        }
    });
    // The dialog's own listing follows the patterns in the description's brackets, which may hide names that the
    // filter's pattern lists ("*.kar" under "(*.mid*)"): it shows every file and leaves the choice to the proxy.
    if (auto* files = dialog.findChild<QFileSystemModel*>(); files != nullptr) {
        files->setNameFilters({});
    }
    if (!InitDir.isEmpty()) {
        dialog.setDirectory(InitDir);
    }
    if (!FileName.isEmpty()) {
        dialog.selectFile(FileName);
    }
    const QScreen* screen =
        parent != nullptr && parent->screen() != nullptr ? parent->screen() : QGuiApplication::primaryScreen();
    if (screen != nullptr) {
        fitIntoScreen(dialog, screen->availableGeometry());
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return dialog.selectedFiles().constFirst();
}

}  // namespace sonabar
