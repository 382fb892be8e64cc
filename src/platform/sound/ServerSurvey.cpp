/*
 * Turns a snapshot of the server (ServerFacts) into what a recording input choice means. resolve()
 * reads the choice's prefix and finds the monitor of a sink, a named source, or a program's sink
 * inputs. offeredInputs() builds the choices in the same spelling that resolve() and
 * wellFormedInput() accept, and describe() gives the device description for a choice. Nothing here
 * talks to the server: each function reads only the facts it is given.
 */
#include "platform/sound/ServerSurvey.h"

#include <algorithm>
#include <string_view>

namespace sonabar::sound {

namespace {

// The pointer points into facts.sinks and stays valid only while that vector is unchanged; when
// names repeat, the first one wins.
const ServerFacts::Sink* sinkNamed(const ServerFacts& facts, const std::string& name) {
    auto it = std::find_if(facts.sinks.begin(), facts.sinks.end(), [&](const ServerFacts::Sink& s) { return s.name == name; });
    return it == facts.sinks.end() ? nullptr : &*it;
}

const ServerFacts::Sink* sinkNumbered(const ServerFacts& facts, std::uint32_t index) {
    auto it = std::find_if(facts.sinks.begin(), facts.sinks.end(),
                           [&](const ServerFacts::Sink& s) { return s.index == index; });
    return it == facts.sinks.end() ? nullptr : &*it;
}

bool isOf(const ServerFacts::Program& program, const std::string& name) {
    return program.name == name || program.binary == name;
}

}  // namespace

RecordTarget resolve(const std::string& choice, const ServerFacts& facts) {
    RecordTarget target;
    // An empty or unknown defaultSink finds no sink, which leaves source empty and sets why.
    if (choice == "default") {
        if (const ServerFacts::Sink* sink = sinkNamed(facts, facts.defaultSink)) {
            target.source = sink->monitor;
        } else {
            target.why = "the sound server has no default output; recording silence";
        }
    } else if (choice.starts_with("output:")) {
        // 7 is the length of "output:", so "output:speakers" names the sink "speakers".
        const std::string name = choice.substr(7);
        if (const ServerFacts::Sink* sink = sinkNamed(facts, name)) {
            target.source = sink->monitor;
        } else {
            target.why = "the output " + name + " is not there; recording silence until it comes back";
        }
    } else if (choice.starts_with("source:")) {
        const std::string name = choice.substr(7);
        if (std::any_of(facts.sources.begin(), facts.sources.end(),
                        [&](const ServerFacts::Source& s) { return s.name == name; })) {
            target.source = name;
        } else {
            target.why = "the source " + name + " is not there; recording silence until it comes back";
        }
    } else if (choice.starts_with("program:")) {
        // The program's newest stream that plays, else its newest: players open a new one for each track.
        const std::string name = choice.substr(8);
        const ServerFacts::Program* chosen = nullptr;
        for (const ServerFacts::Program& program : facts.programs) {
            if (!isOf(program, name)) {
                continue;
            }
            // A playing stream beats a paused one, and then the higher stream index wins. With
            // streams 12 paused, 15 playing and 20 paused, 12 is taken first, 15 replaces it
            // because it plays, and 20 loses to 15 despite its higher index.
            if (chosen == nullptr || (chosen->corked && !program.corked) ||
                (chosen->corked == program.corked && program.stream > chosen->stream)) {
                chosen = &program;
            }
        }
        const ServerFacts::Sink* sink = chosen == nullptr ? nullptr : sinkNumbered(facts, chosen->sink);
        // A program with no stream, or one whose chosen stream's sink the look did not find,
        // yields no source; streams and paused stay empty.
        if (sink == nullptr) {
            target.why = "the program " + name + " plays nothing; recording silence until it plays";
            return target;
        }
        target.source = sink->monitor;
        target.stream = chosen->stream;
        // All that play at once (two tabs of a browser, a player's cross-fade); else the one chosen.
        for (const ServerFacts::Program& program : facts.programs) {
            const ServerFacts::Sink* on = sinkNumbered(facts, program.sink);
            // A playing stream on a sink the look did not find is left out of streams, while
            // paused streams are listed whatever their sink.
            if (isOf(program, name) && !program.corked && on != nullptr) {
                target.streams.emplace_back(program.stream, on->monitor);
            }
            if (isOf(program, name) && program.corked) {
                target.paused.push_back(program.stream);
            }
        }
        // With nothing playing, the chosen paused stream is recorded on its own, so streams is
        // never empty once a source is found.
        if (target.streams.empty()) {
            target.streams.emplace_back(target.stream, target.source);
        }
    }
    // A choice of no known kind falls through to an empty target with neither a source nor a why.
    return target;
}

std::vector<std::string> offeredInputs(const ServerFacts& facts) {
    std::vector<std::string> inputs{"default"};
    for (const ServerFacts::Sink& sink : facts.sinks) {
        inputs.push_back("output:" + sink.name);
    }
    for (const ServerFacts::Source& source : facts.sources) {
        // Monitor sources are not offered here, since each sink already stands for its monitor as
        // an "output:" choice.
        if (!source.monitor) {
            inputs.push_back("source:" + source.name);
        }
    }
    for (const ServerFacts::Program& program : facts.programs) {
        std::string choice = "program:" + (program.name.empty() ? program.binary : program.name);
        // Several streams of one program give a single choice, and a name that matches an earlier
        // choice is not repeated.
        if (std::find(inputs.begin(), inputs.end(), choice) == inputs.end()) {
            inputs.push_back(std::move(choice));
        }
    }
    return inputs;
}

std::string describe(const std::string& input, const ServerFacts& facts) {
    const std::string sink = input == "default"            ? facts.defaultSink
                             : input.starts_with("output:") ? input.substr(7)
                                                            : std::string();
    // A program choice, or "default" with no default sink, leaves sink empty and skips the lookup.
    if (const ServerFacts::Sink* s = sink.empty() ? nullptr : sinkNamed(facts, sink)) {
        return s->description;
    }
    if (input.starts_with("source:")) {
        const std::string name = input.substr(7);
        for (const ServerFacts::Source& source : facts.sources) {
            if (source.name == name) {
                return source.description;
            }
        }
    }
    return {};
}

bool wellFormedInput(const std::string& input) {
    if (std::any_of(input.begin(), input.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        return false;
    }
    if (input == "default") {
        return true;
    }
    for (std::string_view kind : {"output:", "source:", "program:"}) {
        // A bare prefix such as "program:" names nothing and is refused.
        if (input.starts_with(kind) && input.size() > kind.size()) {
            return true;
        }
    }
    return false;
}

}  // namespace sonabar::sound
