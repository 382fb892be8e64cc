// What a spool's sound does not tell: when its recording started and stopped and which song it holds. They stand in a
// small text file beside the spool, written whenever they change, so that a recording kept after a close or a crash
// is offered with its real times and under its song's name.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace sonabar::sound {

struct SpoolDetails {
    std::time_t start = 0;  // when the recording started; 0 when unknown
    std::time_t stop = 0;   // when it stopped; 0 while it records, or when it ended in a crash
    std::string song;       // the song it recorded, as a full path; "" for a recording without one
};

// The details file of the spool at `spoolPath`: the spool's name followed by ".about".
std::string spoolDetailsPath(const std::string& spoolPath);

// Writes the details beside the spool, owner-only, replacing the older ones whole (never half a file).
bool writeSpoolDetails(const std::string& spoolPath, const SpoolDetails& details);

// For a process whose spools are never offered again (a render's, in a folder of its own that goes with the run):
// from then on writeSpoolDetails() leaves every spool without details, as there is nobody to read them.
void writeNoSpoolDetails();

// The details beside the spool; nothing when there are none or they cannot be read.
std::optional<SpoolDetails> readSpoolDetails(const std::string& spoolPath);

}  // namespace sonabar::sound
