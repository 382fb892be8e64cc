/*
 * Finds a song among the files dropped on a window and lets the window take it. droppedSong walks
 * the dropped URLs and rebuilds each local file's path from its raw bytes. It returns the first
 * path that names an existing non-folder whose shown name matches kSongPatterns. acceptSongDrops
 * installs an event filter owned by the window. The filter runs the same test on every drag move
 * and on the drop, and hands an accepted drop's path to the callback.
 */
#include "window/SongDrop.h"

#include <sys/stat.h>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QObject>
#include <QUrl>
#include <QWidget>

#include "platform/ui/FileDialog.h"
#include "text/FileNames.h"

namespace sonabar {

// Null data, or data without URLs, gives "". Non-local URLs are skipped, so a drop of only web
// links also gives "".
QString droppedSong(const QMimeData* data) {
    if (data == nullptr || !data->hasUrls()) {
        return {};
    }
    for (const QUrl& url : data->urls()) {
        if (!url.isLocalFile()) {
            continue;
        }
        // The name's own bytes, which toLocalFile() would lose where they are not UTF-8.
        const QString path =
            absoluteName(nameFromBytes(QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1())));
        // stat follows links and fails for a missing name. A missing file, a folder or a link to a
        // folder fails this test, and the loop moves on to the next URL.
        struct stat entry {};
        if (stat(bytesOfName(path).constData(), &entry) == 0 && !S_ISDIR(entry.st_mode) &&
            // Matched as shown: a pattern cannot match a name holding characters that stand for bytes.
            matchesPattern(shownName(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1)), QLatin1String(kSongPatterns))) {
            return path;
        }
    }
    return {};
}

namespace {

// Drag and drop events reach the window itself, as none of its controls takes drops.
class SongDropFilter : public QObject {
public:
    SongDropFilter(std::function<void(const QString&)> choose, QObject* parent)
        : QObject(parent), choose_(std::move(choose)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::DragEnter:
            case QEvent::DragMove: {
                auto* drag = static_cast<QDragMoveEvent*>(event);
                if (droppedSong(drag->mimeData()).isEmpty()) {
                    // ignore() tells Qt the drag is refused, so the pointer shows a no-drop mark.
                    // Returning true keeps the event from the window's own handlers either way.
                    drag->ignore();
                } else {
                    drag->acceptProposedAction();
                }
                return true;
            }
            case QEvent::Drop: {
                auto* drop = static_cast<QDropEvent*>(event);
                const QString song = droppedSong(drop->mimeData());
                if (song.isEmpty()) {
                    drop->ignore();
                    return true;
                }
                drop->acceptProposedAction();
                // The path is tested again at drop time, since the file may have gone since the
                // drag entered.
                choose_(song);
                return true;
            }
            default:
                return QObject::eventFilter(watched, event);
        }
    }

private:
    std::function<void(const QString&)> choose_;
};

}  // namespace

void acceptSongDrops(QWidget* window, std::function<void(const QString&)> choose) {
    window->setAcceptDrops(true);
    // The filter's parent is the window, so it is deleted with the window.
    window->installEventFilter(new SongDropFilter(std::move(choose), window));
}

}  // namespace sonabar
