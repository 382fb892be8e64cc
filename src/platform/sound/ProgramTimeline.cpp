/*
 * Mixes a program's streams into a ring of 32-bit sums indexed by timeline frame, frame 0 being
 * audible at epochUs_. data() writes each stream at its own next frame, flush() finds how far
 * every stream still sending has come, and send() clamps that span to 16 bits, hands it to Out and
 * zeroes the slots. Frames arriving for time before flushed_ are dropped.
 */
#include "platform/sound/ProgramTimeline.h"

#include <algorithm>
#include <limits>

#include "platform/sound/MonitorTiming.h"
#include "platform/sound/SoundCard.h"

namespace sonabar::sound {

namespace {
constexpr std::size_t kBlockFrames = 4096;
}  // namespace

ProgramTimeline::ProgramTimeline(std::int64_t epochUs)
    : epochUs_(epochUs), mix_(static_cast<std::size_t>(kRingFrames) * kChannels, 0), block_(kBlockFrames * kChannels, 0) {}

void ProgramTimeline::restart(std::int64_t nowUs) {
    // Nothing from before the restart goes out, and next = -1 makes each stream be placed again by
    // its next chunk.
    std::fill(mix_.begin(), mix_.end(), 0);
    flushed_ = MonitorTiming::framesIn(nowUs - epochUs_);
    end_ = flushed_;
    for (Stream& stream : streams_) {
        stream.next = -1;
    }
}

ProgramTimeline::Stream* ProgramTimeline::find(std::uint32_t stream) {
    auto it = std::find_if(streams_.begin(), streams_.end(), [&](const Stream& s) { return s.id == stream; });
    return it == streams_.end() ? nullptr : &*it;
}

bool ProgramTimeline::has(std::uint32_t stream) const {
    return std::any_of(streams_.begin(), streams_.end(), [&](const Stream& s) { return s.id == stream; });
}

void ProgramTimeline::add(std::uint32_t stream) {
    if (!has(stream)) {
        streams_.push_back(Stream{stream});
    }
}

void ProgramTimeline::remove(std::uint32_t stream, std::int64_t nowUs, Out* out) {
    // end_ keeps the closed stream's furthest frame, so the flush below may send up to it once
    // nobody waits for this stream.
    std::erase_if(streams_, [&](const Stream& s) { return s.id == stream; });
    if (out != nullptr) {
        flush(nowUs, *out);
    }
}

void ProgramTimeline::heard(std::uint32_t stream, std::int64_t nowUs) {
    if (Stream* s = find(stream)) {
        s->lastDataUs = nowUs;
    }
}

void ProgramTimeline::serverWrote(std::uint32_t stream, std::int64_t nowUs) {
    if (Stream* s = find(stream)) {
        s->recordedUs = nowUs;
    }
}

// A stream's first frame goes where it was audible; never before what the captures already have.
void ProgramTimeline::place(Stream& stream, std::int64_t chunkUs) {
    const std::int64_t at = MonitorTiming::framesIn(chunkUs - epochUs_);
    const bool others = std::any_of(streams_.begin(), streams_.end(),
                                    [&](const Stream& other) { return &other != &stream && other.next >= 0; });
    if (!others && end_ <= flushed_) {
        // No other stream sends: the timeline goes on from this stream's first frame. (With others, the time up to it
        // is theirs to fill.)
        flushed_ = std::max(flushed_, at);
    }
    // Example: at 100 with flushed_ 250 gives next 250, so the chunk starts at 250 rather than
    // being dropped; with another stream placed, at 400 gives next 400 and that stream fills 250
    // to 399.
    stream.next = std::max(at, flushed_);
}

void ProgramTimeline::data(std::uint32_t id, const std::int16_t* frames, std::size_t count, std::int64_t chunkUs,
                           Out& out) {
    Stream* stream = find(id);
    if (stream == nullptr) {
        return;
    }
    if (stream->next < 0) {
        place(*stream, chunkUs);
    }
    const std::int64_t from = stream->next;
    stream->next += static_cast<std::int64_t>(count);
    end_ = std::max(end_, stream->next);
    // Example: flushed_ 0 and next kRingFrames + 10 sends frames 0 to 9, so the slots now written
    // hold nothing unsent.
    if (stream->next > flushed_ + kRingFrames) {
        // Never reached while the wait is shorter than the ring; a stream's clock far ahead must not wrap it.
        send(stream->next - kRingFrames, out);
    }
    // What comes for time the captures already have came too late: it is dropped.
    const std::int64_t skip = std::clamp<std::int64_t>(flushed_ - from, 0, static_cast<std::int64_t>(count));
    // A hole only advances the stream's position; the slots keep what other streams summed there.
    if (frames == nullptr) {
        return;
    }
    for (std::int64_t i = skip; i < static_cast<std::int64_t>(count); ++i) {
        const std::size_t slot = static_cast<std::size_t>((from + i) % kRingFrames) * kChannels;
        for (std::size_t c = 0; c < kChannels; ++c) {
            mix_[slot + c] += frames[static_cast<std::size_t>(i) * kChannels + c];
        }
    }
}

void ProgramTimeline::flush(std::int64_t nowUs, Out& out) {
    const std::int64_t nowFrame = MonitorTiming::framesIn(nowUs - epochUs_);
    std::int64_t waitFor = std::numeric_limits<std::int64_t>::max();
    for (const Stream& stream : streams_) {
        if (stream.next < 0) {
            continue;
        }
        // Example: data 1.5 s ago and a write 0.1 s ago still count as sending; data 1.5 s ago and
        // a write 0.5 s ago do not.
        const bool sending = nowUs - stream.lastDataUs <= kQuietUs || nowUs - stream.recordedUs <= kServerWritingUs;
        if (sending && stream.next > nowFrame - MonitorTiming::framesIn(kJitterUs)) {
            waitFor = std::min(waitFor, stream.next);
        }
    }
    // Never past end_, beyond which no stream has written.
    send(std::min(end_, waitFor), out);
}

// Gives the captures the timeline up to frame `to`, and clears it for its next round.
void ProgramTimeline::send(std::int64_t to, Out& out) {
    if (to <= flushed_) {
        return;
    }
    while (flushed_ < to) {
        const auto frames = static_cast<std::size_t>(std::min<std::int64_t>(to - flushed_, kBlockFrames));
        for (std::size_t i = 0; i < frames; ++i) {
            const std::size_t slot =
                static_cast<std::size_t>((flushed_ + static_cast<std::int64_t>(i)) % kRingFrames) * kChannels;
            for (std::size_t c = 0; c < kChannels; ++c) {
                // Example: two streams at 30000 sum to 60000, sent as 32767; the slot is zeroed
                // for the frame kRingFrames later.
                block_[i * kChannels + c] = static_cast<std::int16_t>(std::clamp<std::int32_t>(mix_[slot + c], -32768, 32767));
                mix_[slot + c] = 0;
            }
        }
        out.chunk(block_.data(), frames, epochUs_ + flushed_ * 1'000'000 / kSampleRate);
        flushed_ += static_cast<std::int64_t>(frames);
    }
}

bool ProgramTimeline::started(std::uint32_t stream) const {
    return std::any_of(streams_.begin(), streams_.end(), [&](const Stream& s) { return s.id == stream && s.next >= 0; });
}

void ProgramTimeline::heldUp(std::int64_t nowUs) {
    for (Stream& stream : streams_) {
        // max keeps a later time already recorded; flush then counts every stream as sending for
        // kQuietUs from now.
        stream.lastDataUs = std::max(stream.lastDataUs, nowUs);
        stream.recordedUs = std::max(stream.recordedUs, nowUs);
    }
}

}  // namespace sonabar::sound
