// The objects a VST3 host offers a plug-in: a memory stream for states, attribute lists and
// messages, the host application, parameter changes and event lists for the process call, and
// the component handler through which the plug-in reports edits and restart requests.
#pragma once

#include <travesty/audio_processor.h>
#include <travesty/bstream.h>
#include <travesty/component.h>
#include <travesty/edit_controller.h>
#include <travesty/events.h>
#include <travesty/host.h>
#include <travesty/message.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Utf.h"
#include "Vst3Com.h"

namespace phost::vst3 {

// The v3_funknown slots come first and the stream methods follow, so a pointer to this table
// serves as the stream's interface table.
struct StreamVtbl : v3_funknown {
    v3_bstream stream;
};

// A growable byte buffer with one read/write cursor, used to pass component state to and from the
// plug-in.
struct MemoryStream {
    const StreamVtbl* vtbl;
    // Counting starts at 1 for the creator's own reference.
    std::atomic<uint32_t> refs{1};
    std::vector<uint8_t> data;
    // The cursor may lie past the end of `data` after a seek. A read there returns 0 bytes. A
    // write there grows the buffer, and resize fills the gap with zeros. For example, with 4 bytes
    // stored, seeking to 10 and writing 2 bytes leaves 12 bytes, with bytes 4 to 9 zero.
    int64_t pos = 0;

    MemoryStream();
    // The cast works because `vtbl` is the first member, so the object's address is also the
    // address of its table pointer.
    v3_bstream** ptr() { return reinterpret_cast<v3_bstream**>(this); }

    static v3_result V3_API qi(void* self, const v3_tuid iid, void** obj) {
        return qiFor<MemoryStream>(self, iid, obj, {v3_funknown_iid, v3_bstream_iid});
    }
    // Copies at most what lies between the cursor and the end. With 10 bytes stored, pos 8 and n
    // 4: left is 2, k is 2, pos becomes 10 and got is 2. The result is still V3_OK when nothing
    // was left to read.
    static v3_result V3_API read(void* self, void* buffer, int32_t n, int32_t* got) {
        auto* me = static_cast<MemoryStream*>(self);
        if (got) *got = 0;
        if (n < 0 || (!buffer && n > 0)) return V3_INVALID_ARG;
        // Clamped at 0 so that a cursor seeked beyond the end gives an empty read instead of a
        // negative count.
        const int64_t left = std::max<int64_t>(0, static_cast<int64_t>(me->data.size()) - me->pos);
        const int64_t k = std::min<int64_t>(n, left);
        if (k > 0) std::memcpy(buffer, me->data.data() + me->pos, static_cast<size_t>(k));
        me->pos += k;
        if (got) *got = static_cast<int32_t>(k);
        return V3_OK;
    }
    static v3_result V3_API write(void* self, void* buffer, int32_t n, int32_t* written) {
        auto* me = static_cast<MemoryStream*>(self);
        if (written) *written = 0;
        if (n < 0 || (!buffer && n > 0)) return V3_INVALID_ARG;
        // The buffer grows to cover cursor plus n; existing bytes inside that range are
        // overwritten, not shifted.
        const auto end = static_cast<size_t>(me->pos + n);
        if (me->data.size() < end) me->data.resize(end);
        if (n > 0) std::memcpy(me->data.data() + me->pos, buffer, static_cast<size_t>(n));
        me->pos += n;
        if (written) *written = n;
        return V3_OK;
    }
    // Only SET, CUR and END are accepted. A target before the start is refused and leaves the
    // cursor unchanged, while a target past the end is allowed.
    static v3_result V3_API seek(void* self, int64_t pos, int32_t mode, int64_t* result) {
        auto* me = static_cast<MemoryStream*>(self);
        int64_t base = 0;
        if (mode == V3_SEEK_CUR)
            base = me->pos;
        else if (mode == V3_SEEK_END)
            base = static_cast<int64_t>(me->data.size());
        else if (mode != V3_SEEK_SET)
            return V3_INVALID_ARG;
        const int64_t target = base + pos;
        if (target < 0) return V3_INVALID_ARG;
        me->pos = target;
        if (result) *result = target;
        return V3_OK;
    }
    static v3_result V3_API tell(void* self, int64_t* pos) {
        if (!pos) return V3_INVALID_ARG;
        *pos = static_cast<MemoryStream*>(self)->pos;
        return V3_OK;
    }
};

struct AttrVtbl : v3_funknown {
    v3_attribute_list list;
};

// Each key holds one typed value. Setting a key with another type replaces the old value, and each
// getter returns V3_FALSE when the key is missing or holds another type; for example, setInt("x")
// followed by getFloat("x") gives V3_FALSE.
struct AttributeList {
    using Value = std::variant<int64_t, double, std::u16string, std::vector<uint8_t>>;
    const AttrVtbl* vtbl;
    std::atomic<uint32_t> refs{1};
    std::map<std::string, Value> values;

    AttributeList();
    v3_attribute_list** ptr() { return reinterpret_cast<v3_attribute_list**>(this); }
    static AttributeList* me(void* self) { return static_cast<AttributeList*>(self); }

    static v3_result V3_API qi(void* self, const v3_tuid iid, void** obj) {
        return qiFor<AttributeList>(self, iid, obj, {v3_funknown_iid, v3_attribute_list_iid});
    }
    static v3_result V3_API setInt(void* self, const char* id, int64_t v) {
        if (!id) return V3_INVALID_ARG;
        // operator[] inserts or overwrites, whatever type the key held before.
        me(self)->values[id] = v;
        return V3_OK;
    }
    static v3_result V3_API getInt(void* self, const char* id, int64_t* v) {
        if (!id || !v) return V3_INVALID_ARG;
        auto it = me(self)->values.find(id);
        if (it == me(self)->values.end() || !std::holds_alternative<int64_t>(it->second)) return V3_FALSE;
        *v = std::get<int64_t>(it->second);
        return V3_OK;
    }
    static v3_result V3_API setFloat(void* self, const char* id, double v) {
        if (!id) return V3_INVALID_ARG;
        me(self)->values[id] = v;
        return V3_OK;
    }
    static v3_result V3_API getFloat(void* self, const char* id, double* v) {
        if (!id || !v) return V3_INVALID_ARG;
        auto it = me(self)->values.find(id);
        if (it == me(self)->values.end() || !std::holds_alternative<double>(it->second)) return V3_FALSE;
        *v = std::get<double>(it->second);
        return V3_OK;
    }
    static v3_result V3_API setString(void* self, const char* id, const int16_t* s) {
        if (!id || !s) return V3_INVALID_ARG;
        std::u16string v;
        while (*s) v += static_cast<char16_t>(*s++);
        me(self)->values[id] = v;
        return V3_OK;
    }
    // `size` is the size of the destination in bytes.
    static v3_result V3_API getString(void* self, const char* id, int16_t* out, uint32_t size) {
        // Fewer than 2 bytes cannot hold even the terminator.
        if (!id || !out || size < 2) return V3_INVALID_ARG;
        auto it = me(self)->values.find(id);
        if (it == me(self)->values.end() || !std::holds_alternative<std::u16string>(it->second)) return V3_FALSE;
        const std::u16string& v = std::get<std::u16string>(it->second);
        // Half the byte size, minus one unit for the terminator. With size 10, four units fit, so
        // a stored "abcdef" comes back as "abcd" plus the zero, and the call still returns V3_OK.
        const size_t maxUnits = size / 2 - 1;
        const size_t n = std::min(v.size(), maxUnits);
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>(v[i]);
        out[n] = 0;
        return V3_OK;
    }
    static v3_result V3_API setBinary(void* self, const char* id, const void* data, uint32_t size) {
        // A null pointer is accepted only together with size 0, which stores an empty value.
        if (!id || (!data && size)) return V3_INVALID_ARG;
        const auto* b = static_cast<const uint8_t*>(data);
        me(self)->values[id] = std::vector<uint8_t>(b, b + size);
        return V3_OK;
    }
    static v3_result V3_API getBinary(void* self, const char* id, const void** data, uint32_t* size) {
        if (!id || !data || !size) return V3_INVALID_ARG;
        auto it = me(self)->values.find(id);
        if (it == me(self)->values.end() || !std::holds_alternative<std::vector<uint8_t>>(it->second)) return V3_FALSE;
        const auto& v = std::get<std::vector<uint8_t>>(it->second);
        *data = v.data();
        *size = static_cast<uint32_t>(v.size());
        return V3_OK;
    }
};

struct MessageVtbl : v3_funknown {
    v3_message msg;
};

// A message id plus an attribute list the message owns.
struct Message {
    const MessageVtbl* vtbl;
    std::atomic<uint32_t> refs{1};
    std::string id;
    // Each message creates its own list on construction and drops its reference to it in the
    // destructor.
    AttributeList* attrs = new AttributeList();

    Message();
    ~Message() { attrs->vtbl->unref(attrs); }
    static v3_result V3_API qi(void* self, const v3_tuid iid, void** obj) {
        return qiFor<Message>(self, iid, obj, {v3_funknown_iid, v3_message_iid});
    }
    // The returned pointer stays usable only until setId changes the string.
    static const char* V3_API getId(void* self) { return static_cast<Message*>(self)->id.c_str(); }
    // A null id is stored as an empty string.
    static void V3_API setId(void* self, const char* id) { static_cast<Message*>(self)->id = id ? id : ""; }
    // Hands out the owned list without adding a reference to it.
    static v3_attribute_list** V3_API getAttrs(void* self) { return static_cast<Message*>(self)->attrs->ptr(); }
};

struct HostAppVtbl : v3_funknown {
    v3_host_application app;
};

// Holds no state of its own beyond the reference count.
struct HostApplication {
    const HostAppVtbl* vtbl;
    std::atomic<uint32_t> refs{1};

    HostApplication();
    v3_funknown** ptr() { return reinterpret_cast<v3_funknown**>(this); }
    static v3_result V3_API qi(void* self, const v3_tuid iid, void** obj) {
        return qiFor<HostApplication>(self, iid, obj, {v3_funknown_iid, v3_host_application_iid});
    }
    static v3_result V3_API getName(void*, v3_str_128 name) {
        // The name is converted into the caller's 128-unit UTF-16 buffer.
        fw::utf8ToUtf16("pelmor-host", name, 128);
        return V3_OK;
    }
    // The class id is ignored and only the interface id decides what is built: a new Message or
    // AttributeList, whose starting count of 1 belongs to the caller. Any other id leaves obj
    // null.
    static v3_result V3_API createInstance(void*, v3_tuid cid, v3_tuid iid, void** obj) {
        if (!obj) return V3_INVALID_ARG;
        *obj = nullptr;
        (void)cid;
        if (v3_tuid_match(iid, v3_message_iid)) {
            *obj = new Message();
            return V3_OK;
        }
        if (v3_tuid_match(iid, v3_attribute_list_iid)) {
            *obj = new AttributeList();
            return V3_OK;
        }
        return V3_NO_INTERFACE;
    }
};

struct QueueVtbl : v3_funknown {
    v3_param_value_queue queue;
};

// One parameter's queue: its id and a list of (sample offset, normalized value) points.
struct ParamQueue {
    const QueueVtbl* vtbl;
    std::atomic<uint32_t> refs{1};
    uint32_t id = 0;
    std::vector<std::pair<int32_t, double>> points;

    ParamQueue();
    // std::atomic has no copy constructor, so the copy is spelled out. Delegating to the default
    // constructor gives the copy its own table pointer, a fresh count of 1 and the reserved
    // capacity before id and points are taken over.
    ParamQueue(const ParamQueue& o) : ParamQueue() {
        id = o.id;
        points = o.points;
    }
    static ParamQueue* me(void* self) { return static_cast<ParamQueue*>(self); }
    static v3_result V3_API qi(void* self, const v3_tuid iid, void** obj) {
        return qiFor<ParamQueue>(self, iid, obj, {v3_funknown_iid, v3_param_value_queue_iid});
    }
    static v3_param_id V3_API getId(void* self) { return me(self)->id; }
    static int32_t V3_API count(void* self) { return static_cast<int32_t>(me(self)->points.size()); }
    static v3_result V3_API getPoint(void* self, int32_t i, int32_t* offset, double* value) {
        auto& p = me(self)->points;
        if (i < 0 || static_cast<size_t>(i) >= p.size() || !offset || !value) return V3_INVALID_ARG;
        *offset = p[static_cast<size_t>(i)].first;
        *value = p[static_cast<size_t>(i)].second;
        return V3_OK;
    }
    // The capacity is the 64 points reserved in the constructor, so once a queue holds 64 points
    // each further addPoint returns V3_NOMEM.
    static v3_result V3_API addPoint(void* self, int32_t offset, double value, int32_t* index) {
        auto& p = me(self)->points;
        if (p.size() >= p.capacity()) return V3_NOMEM;  // never reallocate under the plug-in
        p.emplace_back(offset, value);
        if (index) *index = static_cast<int32_t>(p.size() - 1);
        return V3_OK;
    }
};

struct ChangesVtbl : v3_funknown {
    v3_param_changes changes;
};

// A fixed pool of kMaxQueues queues, built once in the constructor. `used` counts how many, from
// the front, are in play this block, and count, getData and addData see only those.
struct ParamChanges {
    static constexpr size_t kMaxQueues = 128;
    const ChangesVtbl* vtbl;
    std::atomic<uint32_t> refs{1};
    std::vector<ParamQueue> queues;
    size_t used = 0;

    ParamChanges();
    v3_param_changes** ptr() { return reinterpret_cast<v3_param_changes**>(this); }
    static ParamChanges* me(void* self) { return static_cast<ParamChanges*>(self); }

    void clear() {
        // Only the queues in play are emptied; the pool itself and each queue's capacity stay.
        for (size_t i = 0; i < used; ++i) queues[i].points.clear();
        used = 0;
    }
    // Returns the queue already holding `id`, or claims the next free one. With used 3 and a new
    // id, queues[3] is taken and used becomes 4. Returns nullptr once all 128 are claimed.
    ParamQueue* queueFor(uint32_t id) {
        for (size_t i = 0; i < used; ++i)
            if (queues[i].id == id) return &queues[i];
        if (used >= queues.size()) return nullptr;
        ParamQueue* q = &queues[used++];
        q->id = id;
        q->points.clear();
        return q;
    }
    static v3_result V3_API qi(void* self, const v3_tuid iid, void** obj) {
        return qiFor<ParamChanges>(self, iid, obj, {v3_funknown_iid, v3_param_changes_iid});
    }
    static int32_t V3_API count(void* self) { return static_cast<int32_t>(me(self)->used); }
    static v3_param_value_queue** V3_API getData(void* self, int32_t i) {
        auto* m = me(self);
        if (i < 0 || static_cast<size_t>(i) >= m->used) return nullptr;
        // Handing out the queue's address as an interface pointer relies on ParamQueue's `vtbl`
        // being its first member.
        return reinterpret_cast<v3_param_value_queue**>(&m->queues[static_cast<size_t>(i)]);
    }
    static v3_param_value_queue** V3_API addData(void* self, v3_param_id* id, int32_t* index) {
        auto* m = me(self);
        if (!id) return nullptr;
        ParamQueue* q = m->queueFor(*id);
        if (!q) return nullptr;
        // The index is the queue's position in the pool, so a repeated id gets the same index
        // back.
        if (index) *index = static_cast<int32_t>(q - m->queues.data());
        return reinterpret_cast<v3_param_value_queue**>(q);
    }
};

struct EventListVtbl : v3_funknown {
    v3_event_list list;
};

// An event list that stays empty: count is 0, get always fails, and add reports success but keeps
// nothing.
struct EventList {
    const EventListVtbl* vtbl;
    std::atomic<uint32_t> refs{1};

    EventList();
    v3_event_list** ptr() { return reinterpret_cast<v3_event_list**>(this); }
    static v3_result V3_API qi(void* self, const v3_tuid iid, void** obj) {
        return qiFor<EventList>(self, iid, obj, {v3_funknown_iid, v3_event_list_iid});
    }
    static uint32_t V3_API count(void*) { return 0; }
    static v3_result V3_API get(void*, int32_t, v3_event*) { return V3_INVALID_ARG; }
    static v3_result V3_API add(void*, v3_event*) { return V3_OK; }
};

// Who hears what the plug-in reports through the component handler: the instance it belongs to.
class HandlerListener {
public:
    virtual void onBegin(uint32_t id) = 0;
    virtual void onPerform(uint32_t id, double norm) = 0;
    virtual void onEnd(uint32_t id) = 0;
    virtual void onRestart(int32_t flags) = 0;
    virtual void onHostMessage(const std::string& what) = 0;

protected:
    // Protected and non-virtual, so a listener cannot be deleted through this interface; the
    // handler only calls it.
    ~HandlerListener() = default;
};

struct HandlerVtbl : v3_funknown {
    v3_component_handler handler;
};
struct Handler2Vtbl : v3_funknown {
    v3_component_handler2 handler2;
};

// The component handler: the plug-in reports edits and restart requests through it.
struct ComponentHandler {
    const HandlerVtbl* vtbl;
    std::atomic<uint32_t> refs{1};
    struct Second {
        const Handler2Vtbl* vtbl;
        ComponentHandler* owner;
    } second;
    // Not owned; every callback goes through it, so it must outlive the handler's use by the
    // plug-in.
    HandlerListener* listener = nullptr;

    ComponentHandler();
    v3_component_handler** ptr() { return reinterpret_cast<v3_component_handler**>(this); }
    static ComponentHandler* me(void* self) { return static_cast<ComponentHandler*>(self); }
    // Only valid for a pointer to `second`, which is what qi hands out for the second handler
    // interface.
    static ComponentHandler* me2(void* self) { return static_cast<Second*>(self)->owner; }

    static v3_result V3_API qi(void* self, const v3_tuid iid, void** obj);
    // Forwarding with the owner means both interfaces answer queries the same way and share the
    // owner's single reference count.
    static v3_result V3_API qi2(void* self, const v3_tuid iid, void** obj) { return qi(me2(self), iid, obj); }
    static uint32_t V3_API ref2(void* self) { return refOf<ComponentHandler>(me2(self)); }
    static uint32_t V3_API unref2(void* self) { return unrefKeep<ComponentHandler>(me2(self)); }
    static v3_result V3_API beginEdit(void* self, v3_param_id id);
    static v3_result V3_API performEdit(void* self, v3_param_id id, double norm);
    static v3_result V3_API endEdit(void* self, v3_param_id id);
    static v3_result V3_API restart(void* self, int32_t flags);
    static v3_result V3_API setDirty(void* self, v3_bool state);
    static v3_result V3_API requestOpenEditor(void* self, const char* name);
    static v3_result V3_API startGroupEdit(void* self);
    static v3_result V3_API finishGroupEdit(void* self);
};

}  // namespace phost::vst3
