// Songs dropped on the window from a file manager, and which file names count as songs.
#pragma once

#include <QString>
#include <functional>

class QMimeData;
class QWidget;

namespace sonabar {

// The names the open dialog lists and a drop takes: Standard MIDI Files and karaoke songs, in any case.
inline constexpr const char* kSongPatterns = "*.mid;*.midi;*.kar";

// The first local file among the dropped `data` whose name is a song's, or "" when none is.
QString droppedSong(const QMimeData* data);

// Lets `window` take a song dropped anywhere on it: `choose` gets the song's full path. A drag that carries no
// song is refused, so the pointer shows that it cannot be dropped.
void acceptSongDrops(QWidget* window, std::function<void(const QString&)> choose);

}  // namespace sonabar
