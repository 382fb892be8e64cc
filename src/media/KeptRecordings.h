// Unsaved recordings kept from earlier runs, as the window offers them at start-up: what it lists and what it can do.
#pragma once

#include <QString>
#include <functional>
#include <vector>

#include "media/RecorderState.h"

namespace sonabar {

struct KeptRecordingInfo {
    QString path;
    DateTime start = 0;
    DateTime stop = 0;
    double seconds = 0;
};

// The store of kept recordings; the program's one works on the state folder, tests hand in their own.
struct KeptRecordingStore {
    std::function<std::vector<KeptRecordingInfo>()> find;
    // Saves the recording as `target` and lets it go; returns "" on success, else the reason in words.
    std::function<QString(const KeptRecordingInfo&, const QString& target)> save;
    std::function<bool(const KeptRecordingInfo&)> discard;
    std::function<bool(const KeptRecordingInfo&)> postpone;
};

enum class KeptChoice { Save, Discard, Later };

// Asks the user what to do with one kept recording; the text says which and what each choice does.
using KeptQuestion = std::function<KeptChoice(const QString& text)>;

}  // namespace sonabar
