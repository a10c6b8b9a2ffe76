// Calling and building COM-style VST3 objects: a plug-in object is a pointer to a pointer to its
// vtable, and the host's own objects are laid out the same way (vtable pointer first).
#pragma once

#include <travesty/base.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "Util.h"

namespace phost::vst3 {

// ---- calling plug-in objects ----

template <class Vt, class T>
Vt* vt(T** obj) {
    return *reinterpret_cast<Vt**>(obj);
}

template <class T>
v3_funknown* unk(T** obj) {
    return *reinterpret_cast<v3_funknown**>(obj);
}

template <class T>
void release(T**& obj) {
    if (obj) unk(obj)->unref(obj);
    obj = nullptr;
}

template <class Out, class T>
Out** query(T** obj, const v3_tuid iid) {
    if (!obj) return nullptr;
    void* out = nullptr;
    if (unk(obj)->query_interface(obj, iid, &out) != V3_OK) return nullptr;
    return static_cast<Out**>(out);
}

inline std::string tuidHex(const v3_tuid id) {
    std::string s;
    for (int i = 0; i < 16; ++i) s += fmt("%02X", id[i]);
    return s;
}

inline std::string cstr(const char* s, size_t max) { return std::string(s, strnlen(s, max)); }

// ---- the reference counting of host-side objects ----

template <class Self>
v3_result V3_API qiFor(void* self, const v3_tuid iid, void** obj, std::initializer_list<const uint8_t*> iids) {
    for (const uint8_t* id : iids)
        if (v3_tuid_match(iid, id)) {
            static_cast<Self*>(self)->refs++;
            *obj = self;
            return V3_OK;
        }
    *obj = nullptr;
    return V3_NO_INTERFACE;
}

template <class Self>
uint32_t V3_API refOf(void* self) {
    return ++static_cast<Self*>(self)->refs;
}

// Objects the host owns outright (handler, process lists): counting only.
template <class Self>
uint32_t V3_API unrefKeep(void* self) {
    auto& r = static_cast<Self*>(self)->refs;
    return r > 1 ? --r : 1;
}

// Objects handed out on the plug-in's request: deleted with their last reference.
template <class Self>
uint32_t V3_API unrefDelete(void* self) {
    auto* me = static_cast<Self*>(self);
    const uint32_t n = --me->refs;
    if (n == 0) delete me;
    return n;
}

}  // namespace phost::vst3
