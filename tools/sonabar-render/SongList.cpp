/*
 * Turns the user's inputs into a list of songs to render, each with the file it will make, plus
 * the problems met on the way. A folder is searched through all its subfolders for regular files
 * named .mid, .midi or .kar in any case, in sorted order; a path that is not a folder is taken
 * whatever its name. A second pass then marks a task with an error when its output is the song
 * itself or is made by an earlier task.
 */
#include "SongList.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <system_error>

namespace sonabar::render {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string text) {
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// With extension ".wav", song "in/a/b.mid" found under "in" becomes "out/a/b.wav" with outputDir
// "out", but "in/a/b.wav" without one.
fs::path outputFor(const fs::path& song, const fs::path& relative, const SongListRequest& request) {
    fs::path name = relative;
    name.replace_extension(request.extension);
    if (request.outputDir.empty()) {
        return song.parent_path() / name.filename();
    }
    return fs::path(request.outputDir) / name;
}

}  // namespace

bool isSongName(const std::string& name) {
    const std::string extension = lower(fs::path(name).extension().string());
    return extension == ".mid" || extension == ".midi" || extension == ".kar";
}

SongList listSongs(const SongListRequest& request) {
    SongList list;
    for (const std::string& input : request.inputs) {
        std::error_code error;
        const fs::path path(input);
        if (fs::is_directory(path, error)) {
            std::vector<fs::path> found;
            fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, error);
            // The first error ends the walk; the songs found before it are still listed.
            for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
                if (isSongName(it->path().filename().string()) && it->is_regular_file(error)) {
                    found.push_back(it->path());
                }
            }
            if (error) {
                list.problems.push_back(input + ": " + error.message());
            }
            if (found.empty() && !error) {
                list.problems.push_back(input + ": no .mid, .midi or .kar songs in this folder");
            }
            // The sorted order decides which of two songs that clash keeps its output.
            std::sort(found.begin(), found.end());
            for (const fs::path& song : found) {
                // A single `output` is shared by every song, so all songs after the first are
                // marked as made already.
                const fs::path output = request.output.empty()
                                            ? outputFor(song, song.lexically_relative(path), request)
                                            : fs::path(request.output);
                list.tasks.push_back({song.string(), output.string(), {}});
            }
        } else if (fs::exists(path, error)) {
            const fs::path output =
                request.output.empty() ? outputFor(path, path.filename(), request) : fs::path(request.output);
            list.tasks.push_back({input, output.string(), {}});
        } else {
            list.problems.push_back(input + ": no such file or folder");
        }
    }
    // Two songs that would make the same file (song.mid and song.kar), or a song that would be overwritten by its
    // own output: the later one is not rendered.
    std::map<std::string, std::string> made;
    for (SongTask& task : list.tasks) {
        const std::string key = fs::weakly_canonical(task.output).string();
        std::error_code error;
        // Fails quietly, giving false, while the output does not exist yet.
        if (fs::equivalent(task.song, task.output, error)) {
            task.error = "the output " + task.output + " would replace the song itself";
        } else if (auto [it, added] = made.emplace(key, task.song); !added) {
            task.error = "the output " + task.output + " is made from " + it->second + " already";
        }
    }
    return list;
}

}  // namespace sonabar::render
