// Unsaved recordings kept from earlier runs, as the window offers them at start-up: what it lists and what it can do.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "media/RecorderState.h"

namespace sonabar {

struct KeptRecordingInfo {
    QString path;
    DateTime start = 0;
    DateTime stop = 0;
    double seconds = 0;
    QString song;  // the song it recorded, as a full path; "" for a recording without one
    qint64 bytes = 0;
    bool postponed = false;  // kept for later at an earlier start
    // Holds the recording for this window while any copy lives (the state folder's store locks its file), so that
    // no other window offers it meanwhile.
    std::shared_ptr<const void> hold;
};

// The store of kept recordings; the program's one works on the state folder, tests hand in their own.
struct KeptRecordingStore {
    std::function<std::vector<KeptRecordingInfo>()> find;
    // Saves the recording as `target` at the user's level and lets it go; returns "" on success, else the reason in
    // words. `written`, when given, receives what the save wrote: "loudness -16.0 LUFS, true peak -2.1 dBTP, ...".
    std::function<QString(const KeptRecordingInfo&, const QString& target, QString* written)> save;
    std::function<bool(const KeptRecordingInfo&)> discard;
    std::function<bool(const KeptRecordingInfo&)> postpone;
    // True when the recording's file went away after find() (something else removed it): a failure above then
    // means there was nothing left to act on. Without it, no failure is put down to that.
    std::function<bool(const KeptRecordingInfo&)> gone;
    // What find() holds to: a recording kept for later goes after this many days, and those kept for later go,
    // oldest first, while all kept recordings together take more than this many bytes.
    int keepDays = 30;
    qint64 folderBytes = 2'000'000'000;
};

// Unanswered: the offer ended without the user's word (the session ended while it was open); the recording stays
// as it was and is offered again at the next start.
enum class KeptChoice { Save, Discard, Later, Unanswered };

// One line of the start-up offer, in words.
struct KeptOfferRow {
    QString title;   // the song's file name, or what a recording without a song is
    QString start;   // date-time texts
    QString stop;
    QString length;  // "3.0 s", "4:05", "1:02:03"
    QString target;  // the full path it would be saved as
    QString kept;    // the kept file, for the tooltip
};

// Everything the start-up offer shows in its one dialog.
struct KeptOffer {
    QString text;  // above the list: how many, where saves go, how long recordings are kept for later
    std::vector<KeptOfferRow> rows;
};

// Asks the user, in one dialog, what to do with each kept recording; one choice per row, in the rows' order.
using KeptQuestion = std::function<std::vector<KeptChoice>(const KeptOffer& offer)>;

}  // namespace sonabar
