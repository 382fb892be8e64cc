// The songs a render is asked for: files given by name and the songs found in folders, each with its output name.
#pragma once

#include <string>
#include <vector>

namespace sonabar::render {

struct SongTask {
    std::string song;
    std::string output;
    std::string error;  // set when the song cannot be rendered at all (say, two songs would make one file)
};

struct SongListRequest {
    std::vector<std::string> inputs;  // songs and folders
    std::string output;               // one file for the one song, or empty
    std::string outputDir;            // or a folder for every output, or empty: beside each song
    std::string extension;            // of the outputs made from the songs' names, without the dot
};

struct SongList {
    std::vector<SongTask> tasks;
    std::vector<std::string> problems;  // inputs that are neither a song nor a folder, or a folder without songs
};

// True for names ending in .mid, .midi or .kar, in any case.
bool isSongName(const std::string& name);

// Songs given by name come in their order; each folder adds the songs found in it and its sub-folders, in name
// order. An output is named after its song with `extension`, beside the song or under `outputDir`, where songs
// found in a folder keep the sub-folders they were found in.
SongList listSongs(const SongListRequest& request);

}  // namespace sonabar::render
