/*
 * A CLAP host that runs in the same process as the plug-in under test, plus the event lists,
 * streams and audio buffers that go with it. Each object hands out a C struct (`clap_host_t`,
 * event list, stream) whose `host_data` or `ctx` points back to that object. Captureless callbacks
 * use that pointer to find the object again, so they can update its public fields and counters for
 * the test to inspect. Because those structs point at their owner, copying and assignment are
 * deleted. The owner must also outlive any plug-in that holds one of its pointers.
 */
#pragma once

// A small in-process CLAP host: host extensions that record what the plug-in asks for,
// event lists and streams.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "clap/ClapAbi.h"

namespace fwtest {

using namespace fw::clap;

// Plug-in calls reach this host through `record`. Each call either increments a counter or is
// answered from the public settings below, which a test may change before the plug-in asks.
class FakeClapHost {
public:
    // Which track-info extensions the host offers, and what its get answers.
    bool offerTrackInfo = true;
    bool offerTrackInfoDraft = false;
    bool offerLatency = true;
    bool offerParams = true;
    // When false, `trackInfoGet` still counts the call but returns false and leaves `info`
    // untouched.
    bool trackInfoGetResult = true;
    uint64_t trackInfoFlags = fw::abi::kClapTrackInfoHasTrackName;
    std::string trackName = "Drums";

    // These are atomic so that callbacks can increment them and the test can read them from
    // different threads without a data race.
    std::atomic<int> restartRequests{0};
    std::atomic<int> callbackRequests{0};
    std::atomic<int> processRequests{0};
    std::atomic<int> latencyChanged{0};
    std::atomic<int> flushRequests{0};
    std::atomic<int> rescans{0};
    std::atomic<int> trackInfoGets{0};

    // `host_data = this` is how every static callback finds its host, which is why the object must
    // not be copied or moved.
    FakeClapHost() {
        record.clap_version = CLAP_VERSION;
        record.host_data = this;
        record.name = "fake";
        record.vendor = "test";
        record.url = "";
        record.version = "0";
        record.get_extension = &getExtension;
        // Captureless lambdas convert to the plain function pointers that `clap_host_t` expects.
        record.request_restart = [](const clap_host_t* h) { ++self(h)->restartRequests; };
        record.request_process = [](const clap_host_t* h) { ++self(h)->processRequests; };
        record.request_callback = [](const clap_host_t* h) { ++self(h)->callbackRequests; };
    }
    FakeClapHost(const FakeClapHost&) = delete;
    FakeClapHost& operator=(const FakeClapHost&) = delete;

    const clap_host_t* host() const { return &record; }

    // Returns a copy taken under the lock, so the caller gets a snapshot that later requests
    // cannot change.
    std::vector<std::string> askedExtensions() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }
    void clearAsked() {
        std::lock_guard<std::mutex> lock(mutex_);
        asked_.clear();
    }

    clap_host_t record{};

private:
    static FakeClapHost* self(const clap_host_t* h) { return static_cast<FakeClapHost*>(h->host_data); }

    // Every request is logged before the null check, and a null id is logged as "<null>", so
    // rejected and invalid requests also show up in `askedExtensions`. The stable and draft
    // track-info ids share one table, but each is gated by its own offer flag.
    static const void* getExtension(const clap_host_t* h, const char* id) {
        FakeClapHost* f = self(h);
        {
            std::lock_guard<std::mutex> lock(f->mutex_);
            f->asked_.emplace_back(id ? id : "<null>");
        }
        if (!id) return nullptr;
        if (!std::strcmp(id, fw::abi::kClapExtTrackInfo)) return f->offerTrackInfo ? &kTrackInfoExt : nullptr;
        if (!std::strcmp(id, fw::abi::kClapExtTrackInfoDraft)) return f->offerTrackInfoDraft ? &kTrackInfoExt : nullptr;
        if (!std::strcmp(id, CLAP_EXT_LATENCY)) return f->offerLatency ? &kLatencyExt : nullptr;
        if (!std::strcmp(id, CLAP_EXT_PARAMS)) return f->offerParams ? &kParamsExt : nullptr;
        return nullptr;
    }

    // For "Drums", n is 5: five bytes are copied and name[5] gets the terminator. A name at least
    // as long as the field fills it completely and gets no terminator.
    static bool trackInfoGet(const clap_host_t* h, clap_track_info_t* info) {
        FakeClapHost* f = self(h);
        ++f->trackInfoGets;
        if (!f->trackInfoGetResult) return false;
        info->flags = f->trackInfoFlags;
        // Long names fill the whole field without a terminator, as a careless host might.
        const size_t n = std::min(f->trackName.size(), sizeof info->name);
        std::memcpy(info->name, f->trackName.data(), n);
        if (n < sizeof info->name) info->name[n] = '\0';
        info->audio_channel_count = 2;
        info->audio_port_type = "stereo";
        return true;
    }

    // Function bodies see the complete class; the extension tables below only take their addresses.
    static void onLatencyChanged(const clap_host_t* h) { ++self(h)->latencyChanged; }
    static void onRescan(const clap_host_t* h, clap_param_rescan_flags) { ++self(h)->rescans; }
    // Clearing parameters is accepted but not counted.
    static void onClear(const clap_host_t*, clap_id, clap_param_clear_flags) {}
    static void onRequestFlush(const clap_host_t* h) { ++self(h)->flushRequests; }

    // These tables are shared by every `FakeClapHost`. Their callbacks tell hosts apart only
    // through `self(h)`.
    static inline const clap_host_track_info_t kTrackInfoExt = {&trackInfoGet};
    static inline const clap_host_latency_t kLatencyExt = {&onLatencyChanged};
    static inline const clap_host_params_t kParamsExt = {&onRescan, &onClear, &onRequestFlush};

    // `mutable` lets the const `askedExtensions` take the lock.
    mutable std::mutex mutex_;
    std::vector<std::string> asked_;
};

// Parameter value events for one process call.
class InputEvents {
public:
    // `get` returns null for an out-of-range index rather than reading past the vector. The
    // reserve of 256 keeps references from `addValue` and header pointers from `get` valid until
    // that many events are held; after that, a push may reallocate the vector.
    InputEvents() {
        list_.ctx = this;
        list_.size = [](const clap_input_events_t* l) {
            return static_cast<uint32_t>(static_cast<InputEvents*>(l->ctx)->events.size());
        };
        list_.get = [](const clap_input_events_t* l, uint32_t i) -> const clap_event_header_t* {
            auto& ev = static_cast<InputEvents*>(l->ctx)->events;
            return i < ev.size() ? &ev[i].header : nullptr;
        };
        events.reserve(256);
    }
    InputEvents(const InputEvents&) = delete;
    InputEvents& operator=(const InputEvents&) = delete;

    // In CLAP, -1 for note, port, channel and key leaves the event unscoped, so it applies to the
    // parameter as a whole. The returned reference lets a test adjust the event after adding it.
    clap_event_param_value_t& addValue(clap_id id, double value, uint32_t time) {
        clap_event_param_value_t e{};
        e.header.size = sizeof e;
        e.header.time = time;
        e.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
        e.header.type = CLAP_EVENT_PARAM_VALUE;
        e.param_id = id;
        e.note_id = -1;
        e.port_index = -1;
        e.channel = -1;
        e.key = -1;
        e.value = value;
        events.push_back(e);
        return events.back();
    }
    const clap_input_events_t* list() const { return &list_; }
    void clear() { events.clear(); }

    // The list reads this vector each time it is called, so events added or cleared after `list()`
    // is handed out are visible to the plug-in.
    std::vector<clap_event_param_value_t> events;

private:
    clap_input_events_t list_{};
};

// Collects the plug-in's output events; refuses once `capacity` events are held.
class OutputEvents {
public:
    // `param` and `value` are filled only for parameter-value events, `param` only for gestures,
    // and `size` echoes the header's size.
    struct Event {
        uint16_t type;
        clap_id param;
        double value;
        uint32_t size;
    };
    OutputEvents() {
        list_.ctx = this;
        list_.try_push = [](const clap_output_events_t* l, const clap_event_header_t* h) {
            auto* self = static_cast<OutputEvents*>(l->ctx);
            // With `capacity` = 2, the third push returns false and `events` keeps two entries.
            if (self->events.size() >= self->capacity) return false;
            Event e{h->type, 0, 0.0, h->size};
            if (h->type == CLAP_EVENT_PARAM_VALUE) {
                const auto* v = reinterpret_cast<const clap_event_param_value_t*>(h);
                e.param = v->param_id;
                e.value = v->value;
            } else {
                // Any type other than a parameter value is read with the gesture layout to get
                // `param_id`.
                e.param = reinterpret_cast<const clap_event_param_gesture_t*>(h)->param_id;
            }
            self->events.push_back(e);
            return true;
        };
        events.reserve(1024);
    }
    OutputEvents(const OutputEvents&) = delete;
    OutputEvents& operator=(const OutputEvents&) = delete;

    const clap_output_events_t* list() const { return &list_; }
    std::vector<Event> events;
    // At 2^30, the limit is not reached in ordinary use; a test lowers it to exercise refusal.
    size_t capacity = 1u << 30;

private:
    clap_output_events_t list_{};
};

// An input stream over bytes; records the size of every read request. Hands out at most
// `maxChunk` bytes per read; `failAt` >= 0 makes the read at that call index fail.
class InStream {
public:
    explicit InStream(std::vector<uint8_t> data) : bytes(std::move(data)) {
        stream_.ctx = this;
        stream_.read = [](const clap_istream_t* s, void* buffer, uint64_t size) -> int64_t {
            auto* self = static_cast<InStream*>(s->ctx);
            // The call index is the request count before this push, so `failAt` = 0 fails the
            // first read. A failed read is still recorded and leaves `pos` unchanged.
            const int call = static_cast<int>(self->requests.size());
            self->requests.push_back(size);
            if (call == self->failAt) return -1;
            // With 10 bytes, `pos` 8, a request of 4 and `maxChunk` 3, take = min(4, 2, 3) = 2 and
            // `pos` becomes 10. The next read then returns 0, marking end of data.
            const size_t take =
                std::min<size_t>({static_cast<size_t>(size), self->bytes.size() - self->pos, self->maxChunk});
            if (take) std::memcpy(buffer, self->bytes.data() + self->pos, take);
            self->pos += take;
            return static_cast<int64_t>(take);
        };
    }
    InStream(const InStream&) = delete;
    InStream& operator=(const InStream&) = delete;
    const clap_istream_t* stream() const { return &stream_; }

    std::vector<uint8_t> bytes;
    size_t pos = 0;
    size_t maxChunk = SIZE_MAX;
    int failAt = -1;
    std::vector<uint64_t> requests;

private:
    clap_istream_t stream_{};
};

class OutStream {
public:
    // The stream accepts at most `maxChunk` bytes per write and returns that count, so a request
    // of 10 with `maxChunk` 4 returns 4 and the writer has to loop. When `fail` is set, it returns
    // -1 and appends nothing.
    OutStream() {
        stream_.ctx = this;
        stream_.write = [](const clap_ostream_t* s, const void* buffer, uint64_t size) -> int64_t {
            auto* self = static_cast<OutStream*>(s->ctx);
            if (self->fail) return -1;
            const size_t take = std::min<size_t>(static_cast<size_t>(size), self->maxChunk);
            const auto* b = static_cast<const uint8_t*>(buffer);
            self->bytes.insert(self->bytes.end(), b, b + take);
            return static_cast<int64_t>(take);
        };
    }
    OutStream(const OutStream&) = delete;
    OutStream& operator=(const OutStream&) = delete;
    const clap_ostream_t* stream() const { return &stream_; }

    std::vector<uint8_t> bytes;
    size_t maxChunk = SIZE_MAX;
    bool fail = false;

private:
    clap_ostream_t stream_{};
};

// Stereo 32-bit buffers for one process call.
struct ClapBuffers {
    std::vector<std::vector<float>> in, out;
    std::vector<float*> inPtrs, outPtrs;
    clap_audio_buffer_t inBuf{}, outBuf{};
    clap_process_t process{};

    // Inputs start as silence and outputs start at -99, so any output sample the plug-in leaves
    // unwritten stands out. One port is set up each way. All other `process` fields, including the
    // event lists, stay zero until the caller sets them.
    ClapBuffers(uint32_t frames, uint32_t nIn = 2, uint32_t nOut = 2) {
        in.assign(nIn, std::vector<float>(frames));
        out.assign(nOut, std::vector<float>(frames, -99.0f));
        // The pointer arrays point into `in` and `out`, and `process` points at this object's own
        // members. They stay valid only while those vectors are not resized and this object
        // remains in place.
        for (auto& c : in) inPtrs.push_back(c.data());
        for (auto& c : out) outPtrs.push_back(c.data());
        inBuf.data32 = inPtrs.data();
        inBuf.channel_count = nIn;
        outBuf.data32 = outPtrs.data();
        outBuf.channel_count = nOut;
        process.frames_count = frames;
        process.audio_inputs = &inBuf;
        process.audio_inputs_count = 1;
        process.audio_outputs = &outBuf;
        process.audio_outputs_count = 1;
    }
};

}  // namespace fwtest
