/*
 * Fakes the host side of the VST3 C ABI so tests can call a plug-in directly. Each host object
 * keeps a ComSlot, and obj() hands the plug-in that slot's address. The static vtable functions
 * cast the address back to the owning C++ object, then read or record its state. MemoryStream
 * serves state saving and loading, ComponentHandler logs edit gestures and restarts under a mutex,
 * and ParamChanges and AttributeList supply input to process and notify calls. Vst3Instance and
 * ProcessBuffers drive a created component through setup, activation and process calls.
 */
#pragma once

// Small in-process VST3 host pieces for driving a plug-in through the C ABI: streams,
// a component handler, parameter change lists, attribute lists, and an instance wrapper.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Utf.h"
#include "vst3/Vst3Abi.h"

namespace fwtest {

using namespace fw::vst3;

// What a host-side object hands out: a pointer to this slot, whose first member is the vtable.
template <class Vtbl, class Owner>
struct ComSlot {
    // Must stay first: the plug-in treats the slot's address as a pointer to a pointer to this
    // vtable.
    const Vtbl* vtbl;
    // Back-pointer each static callback uses to reach the C++ object; the owner sets it to this at
    // construction, so the owner must not move afterwards.
    Owner* owner;
};

// Reference counting that never frees: test objects live on the stack or in fixtures.
struct StaticUnknown {
    // Both return 1 so the plug-in can add and drop references freely without anything being
    // destroyed.
    static uint32_t ref(void*) { return 1; }
    static uint32_t unref(void*) { return 1; }
};

// A memory stream. Reads hand out at most `maxChunk` bytes per call to check that the
// plug-in keeps reading until the end.
class MemoryStream {
public:
    MemoryStream() = default;
    explicit MemoryStream(std::vector<uint8_t> data) : bytes(std::move(data)) {}
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;

    // The handle is the slot's address, valid only while this stream lives.
    v3_bstream** obj() { return reinterpret_cast<v3_bstream**>(&slot_); }

    std::vector<uint8_t> bytes;
    // Cursor shared by read, write, seek and tell.
    size_t pos = 0;
    // Caps each read; with maxChunk 3, a request for 10 bytes gets 3, so a plug-in that reads only
    // once sees a short read.
    int maxChunk = 1 << 30;
    // Counts read callbacks, letting a test check that small chunks made the plug-in call read
    // repeatedly.
    int readCalls = 0;
    // When set, write returns V3_FALSE and leaves bytes and pos untouched.
    bool failWrites = false;
    bool errorOnShortRead = false;  // a read that delivers less than asked for reports an error

private:
    static MemoryStream* self(void* s) { return static_cast<ComSlot<BStreamVtbl, MemoryStream>*>(s)->owner; }
    // Answers the stream and base interfaces with the same slot; any other IID clears *obj.
    static v3_result query(void* s, const v3_tuid iid, void** obj) {
        if (IidEqual(iid, v3_bstream_iid) || IidEqual(iid, v3_funknown_iid)) {
            *obj = s;
            return V3_OK;
        }
        *obj = nullptr;
        return V3_NO_INTERFACE;
    }
    static v3_result read(void* s, void* buffer, int32_t n, int32_t* got) {
        MemoryStream* m = self(s);
        ++m->readCalls;
        // Takes the least of the request (negative counts as 0), the bytes left after pos, and
        // maxChunk; 100 asked, 40 left, maxChunk 16 gives 16.
        size_t take = std::min<size_t>(
            {static_cast<size_t>(std::max(n, 0)), m->bytes.size() - m->pos, static_cast<size_t>(m->maxChunk)});
        if (take) std::memcpy(buffer, m->bytes.data() + m->pos, take);
        m->pos += take;
        if (got) *got = static_cast<int32_t>(take);
        // Fails only when errorOnShortRead is set and fewer bytes came back than asked; otherwise
        // even a zero-byte read at the end is V3_OK.
        return m->errorOnShortRead && take < static_cast<size_t>(std::max(n, 0)) ? V3_FALSE : V3_OK;
    }
    static v3_result write(void* s, void* buffer, int32_t n, int32_t* written) {
        MemoryStream* m = self(s);
        if (m->failWrites) return V3_FALSE;
        const auto* b = static_cast<const uint8_t*>(buffer);
        // Inserts at the cursor instead of overwriting, so writing after a seek back shifts later
        // bytes up.
        m->bytes.insert(m->bytes.begin() + static_cast<std::ptrdiff_t>(m->pos), b, b + n);
        m->pos += static_cast<size_t>(n);
        if (written) *written = n;
        return V3_OK;
    }
    static v3_result seek(void* s, int64_t p, int32_t mode, int64_t* result) {
        MemoryStream* m = self(s);
        // Any mode other than SET or CUR counts from the end; with 10 bytes, mode end and p = -4
        // moves pos to 6.
        int64_t base = mode == V3_SEEK_SET   ? 0
                       : mode == V3_SEEK_CUR ? static_cast<int64_t>(m->pos)
                                             : static_cast<int64_t>(m->bytes.size());
        const int64_t np = base + p;
        // Positions before 0 or past the end are refused with pos unchanged; seeking exactly to
        // the end is allowed.
        if (np < 0 || np > static_cast<int64_t>(m->bytes.size())) return V3_INVALID_ARG;
        m->pos = static_cast<size_t>(np);
        if (result) *result = np;
        return V3_OK;
    }
    static v3_result tell(void* s, int64_t* p) {
        if (p) *p = static_cast<int64_t>(self(s)->pos);
        return V3_OK;
    }
    // One table shared by every stream: the unknown functions first, then read, write, seek and
    // tell in ABI order.
    static inline const BStreamVtbl kVtbl = {{&query, &StaticUnknown::ref, &StaticUnknown::unref},
                                             {&read, &write, &seek, &tell}};
    ComSlot<BStreamVtbl, MemoryStream> slot_{&kVtbl, this};
};

// Records what the plug-in tells its host.
class ComponentHandler {
public:
    // One recorded callback; fields that mean nothing for a kind are zero, so restart has id 0 and
    // edits have flags 0.
    struct Call {
        char kind;  // 'b' begin, 'p' perform, 'e' end, 'r' restart
        v3_param_id id;
        double value;
        int32_t flags;
        // The calling thread, so tests can check which thread delivered each gesture.
        std::thread::id thread;
    };

    v3_component_handler** obj() { return reinterpret_cast<v3_component_handler**>(&slot_); }

    // Returns a copy taken under the lock, so a test can inspect it while the plug-in keeps
    // calling.
    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }
    // Unlike the other fakes, this one counts add-ref and release so tests can check the plug-in
    // balances them; it never frees itself.
    std::atomic<int> refs{0};

private:
    static ComponentHandler* self(void* s) {
        return static_cast<ComSlot<ComponentHandlerVtbl, ComponentHandler>*>(s)->owner;
    }
    void add(Call c) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(c);
    }
    static v3_result query(void* s, const v3_tuid iid, void** obj) {
        if (IidEqual(iid, v3_component_handler_iid) || IidEqual(iid, v3_funknown_iid)) {
            *obj = s;
            return V3_OK;
        }
        *obj = nullptr;
        return V3_NO_INTERFACE;
    }
    static uint32_t ref(void* s) { return static_cast<uint32_t>(++self(s)->refs); }
    static uint32_t unref(void* s) { return static_cast<uint32_t>(--self(s)->refs); }
    // Each edit callback appends under the mutex and answers V3_OK.
    static v3_result begin(void* s, v3_param_id id) {
        self(s)->add({'b', id, 0.0, 0, std::this_thread::get_id()});
        return V3_OK;
    }
    static v3_result perform(void* s, v3_param_id id, double v) {
        self(s)->add({'p', id, v, 0, std::this_thread::get_id()});
        return V3_OK;
    }
    static v3_result end(void* s, v3_param_id id) {
        self(s)->add({'e', id, 0.0, 0, std::this_thread::get_id()});
        return V3_OK;
    }
    static v3_result restart(void* s, int32_t flags) {
        self(s)->add({'r', 0, 0.0, flags, std::this_thread::get_id()});
        return V3_OK;
    }
    static inline const ComponentHandlerVtbl kVtbl = {{&query, &ref, &unref}, {&begin, &perform, &end, &restart}};
    ComSlot<ComponentHandlerVtbl, ComponentHandler> slot_{&kVtbl, this};
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// Parameter changes of one process call: queues of (offset, normalized value) points.
class ParamChanges {
public:
    struct Point {
        int32_t offset;
        double value;
    };

    // Reserving lets up to 64 queues be added without moving the ones already handed out by data.
    ParamChanges() { queues_.reserve(64); }
    ParamChanges(const ParamChanges&) = delete;
    ParamChanges& operator=(const ParamChanges&) = delete;
    // Points are handed out in the order given; nothing sorts them by offset.
    void add(v3_param_id id, std::vector<Point> points) {
        queues_.push_back(Queue{&kQueueVtbl, id, std::move(points)});
    }
    v3_param_changes** obj() { return reinterpret_cast<v3_param_changes**>(&slot_); }
    void clear() { queues_.clear(); }

private:
    // Each queue is a COM object of its own: its first member is the queue vtable, so its address
    // is what data returns.
    struct Queue {
        const ParamValueQueueVtbl* vtbl;
        v3_param_id id;
        std::vector<Point> points;
    };
    static ParamChanges* self(void* s) { return static_cast<ComSlot<ParamChangesVtbl, ParamChanges>*>(s)->owner; }
    // Queue callbacks receive a queue's address, not the ParamChanges slot.
    static Queue* q(void* s) { return static_cast<Queue*>(s); }
    static v3_result noQuery(void*, const v3_tuid, void** obj) {
        *obj = nullptr;
        return V3_NO_INTERFACE;
    }
    static int32_t count(void* s) { return static_cast<int32_t>(self(s)->queues_.size()); }
    // Out-of-range indices give nullptr instead of a queue.
    static v3_param_value_queue** data(void* s, int32_t idx) {
        auto& q = self(s)->queues_;
        if (idx < 0 || idx >= static_cast<int32_t>(q.size())) return nullptr;
        return reinterpret_cast<v3_param_value_queue**>(&q[static_cast<size_t>(idx)]);
    }
    // The plug-in cannot add queues or points (addData gives nullptr and addPoint V3_FALSE), so
    // the list is read-only input.
    static v3_param_value_queue** addData(void*, v3_param_id*, int32_t*) { return nullptr; }
    static v3_param_id queueId(void* s) { return q(s)->id; }
    static int32_t pointCount(void* s) { return static_cast<int32_t>(q(s)->points.size()); }
    // Out-of-range indices return V3_INVALID_ARG without writing offset or value.
    static v3_result getPoint(void* s, int32_t idx, int32_t* offset, double* value) {
        const auto& pts = q(s)->points;
        if (idx < 0 || idx >= static_cast<int32_t>(pts.size())) return V3_INVALID_ARG;
        *offset = pts[static_cast<size_t>(idx)].offset;
        *value = pts[static_cast<size_t>(idx)].value;
        return V3_OK;
    }
    static v3_result addPoint(void*, int32_t, double, int32_t*) { return V3_FALSE; }

    static inline const ParamValueQueueVtbl kQueueVtbl = {{&noQuery, &StaticUnknown::ref, &StaticUnknown::unref},
                                                          {&queueId, &pointCount, &getPoint, &addPoint}};
    static inline const ParamChangesVtbl kVtbl = {{&noQuery, &StaticUnknown::ref, &StaticUnknown::unref},
                                                  {&count, &data, &addData}};
    ComSlot<ParamChangesVtbl, ParamChanges> slot_{&kVtbl, this};
    std::vector<Queue> queues_;
};

// An attribute list that may or may not hold a "channel name".
class AttributeList {
public:
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    // nullptr builds a list with no name, so getString always answers V3_FALSE; otherwise the
    // UTF-8 name is converted into at most 256 UTF-16 units.
    explicit AttributeList(const char* channelName) {
        if (channelName) {
            hasName_ = true;
            fw::utf8ToUtf16(channelName, name_, 256);
        }
    }
    v3_attribute_list** obj() { return reinterpret_cast<v3_attribute_list**>(&slot_); }
    // Every id passed to getString, in call order, including the ones not answered.
    std::vector<std::string> asked;

private:
    static AttributeList* self(void* s) { return static_cast<ComSlot<AttributeListVtbl, AttributeList>*>(s)->owner; }
    static v3_result noQuery(void*, const v3_tuid, void** obj) {
        *obj = nullptr;
        return V3_NO_INTERFACE;
    }
    // All typed getters and setters except getString refuse with V3_FALSE.
    static v3_result setInt(void*, const char*, int64_t) { return V3_FALSE; }
    static v3_result getInt(void*, const char*, int64_t*) { return V3_FALSE; }
    static v3_result setFloat(void*, const char*, double) { return V3_FALSE; }
    static v3_result getFloat(void*, const char*, double*) { return V3_FALSE; }
    static v3_result setString(void*, const char*, const int16_t*) { return V3_FALSE; }
    // Copies at most units - 1 characters, then a terminator; with sizeBytes 8 there are 4 units,
    // so "Left" comes back as "Lef".
    static v3_result getString(void* s, const char* id, int16_t* out, uint32_t sizeBytes) {
        AttributeList* a = self(s);
        a->asked.emplace_back(id);
        if (!a->hasName_ || std::strcmp(id, "channel name") != 0) return V3_FALSE;
        const uint32_t units = sizeBytes / 2;
        // A buffer smaller than one UTF-16 unit gets nothing written.
        if (units == 0) return V3_FALSE;
        uint32_t i = 0;
        for (; i + 1 < units && a->name_[i]; ++i) out[i] = a->name_[i];
        out[i] = 0;
        return V3_OK;
    }
    static v3_result setBinary(void*, const char*, const void*, uint32_t) { return V3_FALSE; }
    static v3_result getBinary(void*, const char*, const void**, uint32_t*) { return V3_FALSE; }
    static inline const AttributeListVtbl kVtbl = {
        {&noQuery, &StaticUnknown::ref, &StaticUnknown::unref},
        {&setInt, &getInt, &setFloat, &getFloat, &setString, &getString, &setBinary, &getBinary}};
    ComSlot<AttributeListVtbl, AttributeList> slot_{&kVtbl, this};
    bool hasName_ = false;
    int16_t name_[256] = {};
};

// One plug-in instance seen through its interfaces. Releases them when it goes.
struct Vst3Instance {
    void* component = nullptr;
    void* processor = nullptr;
    void* controller = nullptr;

    Vst3Instance() = default;
    // processor and controller start null and are filled only by what query_interface writes.
    explicit Vst3Instance(void* c) : component(c) {
        if (!component) return;
        comp()->unknown.query_interface(component, v3_audio_processor_iid, &processor);
        comp()->unknown.query_interface(component, v3_edit_controller_iid, &controller);
    }
    Vst3Instance(const Vst3Instance&) = delete;
    Vst3Instance& operator=(const Vst3Instance&) = delete;
    // Releases controller, processor, then component, each once if non-null.
    ~Vst3Instance() {
        for (void* obj : {controller, processor, component})
            if (obj) VtblOf<v3_funknown>(obj)->unref(obj);
    }

    // These accessors assume the matching interface pointer is non-null.
    const ComponentVtbl* comp() const { return VtblOf<ComponentVtbl>(component); }
    const ProcessorVtbl* proc() const { return VtblOf<ProcessorVtbl>(processor); }
    const ControllerVtbl* ctrl() const { return VtblOf<ControllerVtbl>(controller); }

    // Returns whatever the component's query_interface writes, or nullptr if it writes nothing.
    void* query(const v3_tuid iid) const {
        void* obj = nullptr;
        comp()->unknown.query_interface(component, iid, &obj);
        return obj;
    }

    v3_result setup(double rate, int32_t maxBlock, int32_t sampleSize = V3_SAMPLE_32) {
        // Always realtime mode; the other fields follow the ABI struct order.
        v3_process_setup setup{V3_REALTIME, sampleSize, maxBlock, rate};
        return proc()->proc.setup_processing(processor, &setup);
    }
    // The bool becomes the ABI's 1 or 0.
    v3_result activate(bool on) { return comp()->comp.set_active(component, on ? 1 : 0); }
};

// Buffers for one process call, stereo in and out by default.
template <class T>
struct ProcessBuffers {
    // data points at inBus and outBus, and the buses point into inPtrs and outPtrs, so the object
    // must stay where it was built.
    std::vector<std::vector<T>> in, out;
    std::vector<T*> inPtrs, outPtrs;
    v3_audio_bus_buffers inBus{}, outBus{};
    v3_process_data data{};

    // Inputs start at zero and outputs at -99, so a test can tell samples the plug-in wrote from
    // ones it left alone.
    ProcessBuffers(int frames, int nIn = 2, int nOut = 2) {
        in.assign(static_cast<size_t>(nIn), std::vector<T>(static_cast<size_t>(frames)));
        out.assign(static_cast<size_t>(nOut), std::vector<T>(static_cast<size_t>(frames), T(-99)));
        for (auto& c : in) inPtrs.push_back(c.data());
        for (auto& c : out) outPtrs.push_back(c.data());
        inBus.num_channels = nIn;
        outBus.num_channels = nOut;
        // The sample type picks which pointer array of each bus is filled and the matching
        // symbolic size.
        if constexpr (std::is_same_v<T, double>) {
            inBus.channel_buffers_64 = inPtrs.data();
            outBus.channel_buffers_64 = outPtrs.data();
            data.symbolic_sample_size = V3_SAMPLE_64;
        } else {
            inBus.channel_buffers_32 = inPtrs.data();
            outBus.channel_buffers_32 = outPtrs.data();
            data.symbolic_sample_size = V3_SAMPLE_32;
        }
        data.process_mode = V3_REALTIME;
        data.nframes = frames;
        // A single input and output bus, carrying nIn and nOut channels.
        data.num_input_buses = 1;
        data.num_output_buses = 1;
        data.inputs = &inBus;
        data.outputs = &outBus;
    }
};

// Reads a 128-unit UTF-16 field from the ABI and converts it to UTF-8.
inline std::string fromStr128(const int16_t* s) { return fw::utf16ToUtf8(s, 128); }

}  // namespace fwtest
