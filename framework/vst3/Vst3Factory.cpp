/*
 * Implements the VST3 plug-in factory as a COM-style object. Factory's first member points to a
 * static vtable, so the struct's own address is the interface pointer given to hosts. The four
 * factory interface levels share one object and one reference count, and queryInterface answers
 * all of them with the same pointer. Exactly one class is reported: its id comes from classId and
 * its instances from Vst3Plugin::create. getFactory keeps a single persistent instance under a
 * mutex, while createFactory makes separate ones that are freed on their last release.
 */
#include "vst3/Vst3Factory.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "Utf.h"
#include "vst3/Vst3Plugin.h"

namespace fw::vst3 {

namespace {

constexpr uint32_t kProcessorWord0 = 0xF2AEE70D;
constexpr uint32_t kProcessorWord1 = 0x00DE4F4E;

void putWord(uint8_t* out, uint32_t w) {
    out[0] = static_cast<uint8_t>(w >> 24);
    out[1] = static_cast<uint8_t>(w >> 16);
    out[2] = static_cast<uint8_t>(w >> 8);
    out[3] = static_cast<uint8_t>(w);
}

// A null text is written as an empty string. snprintf truncates to size - 1 characters and always
// terminates.
void copyText(char* out, size_t size, const char* text) { std::snprintf(out, size, "%s", text ? text : ""); }

struct Factory {
    // Must stay the first member: hosts and VtblOf read the vtable through the object's first
    // pointer.
    const FactoryVtbl* vtbl;
    PluginDefinition definition;
    // Starts at one, the reference the creator hands out.
    std::atomic<uint32_t> refCount{1};
    // When set, release never takes the count below one, so the object is never deleted.
    bool persistent = false;

    static Factory* from(void* self) { return static_cast<Factory*>(self); }

    static v3_result queryInterface(void* self, const v3_tuid iid, void** obj) {
        if (!obj) return V3_INVALID_ARG;
        *obj = nullptr;
        if (!iid) return V3_INVALID_ARG;
        if (IidEqual(iid, v3_funknown_iid) || IidEqual(iid, v3_plugin_factory_iid) ||
            IidEqual(iid, v3_plugin_factory_2_iid) || IidEqual(iid, v3_plugin_factory_3_iid)) {
            addRef(self);
            *obj = self;
            return V3_OK;
        }
        return V3_NO_INTERFACE;
    }

    static uint32_t addRef(void* self) { return from(self)->refCount.fetch_add(1, std::memory_order_relaxed) + 1; }

    static uint32_t release(void* self) {
        Factory* f = from(self);
        // compare_exchange_weak reloads current whenever it fails, so both guards are checked
        // again against the fresh value before each retry.
        uint32_t current = f->refCount.load(std::memory_order_relaxed);
        // The process-wide factory never drops below one reference: hosts that release it
        // more often than they got it must not free what later calls hand out again.
        do {
            if (current == 0 || (f->persistent && current == 1)) return current;
        } while (!f->refCount.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel));
        // current still holds the value before the decrement. Example: a non-persistent factory at
        // 1 goes to 0 and is freed. A persistent one at 2 goes to 1, and every later release
        // returns 1 without changing it.
        if (current == 1) delete f;
        return current - 1;
    }

    static v3_result getFactoryInfo(void* self, v3_factory_info* info) {
        if (!info) return V3_INVALID_ARG;
        const PluginDefinition& d = from(self)->definition;
        // Zeroing first leaves any field that is not filled in empty and terminated.
        std::memset(info, 0, sizeof *info);
        copyText(info->vendor, sizeof info->vendor, d.config->mfrName);
        copyText(info->url, sizeof info->url, d.identity->vst3Url);
        copyText(info->email, sizeof info->email, d.identity->vst3Email);
        info->flags = kFactoryFlagsUnicode;
        return V3_OK;
    }

    // The fields the three class-info structures share, in the same order.
    template <class Info>
    static void fillClassHead(const PluginDefinition& d, Info* info) {
        std::memset(info, 0, sizeof *info);
        // Each of the three info structures carries the same class id that createInstance checks
        // against.
        classId(*d.config, info->class_id);
        info->cardinality = kManyInstances;
        copyText(info->category, sizeof info->category, d.identity->vst3Category);
    }

    // A single class, which is why every getClassInfo variant accepts only index 0.
    static int32_t numClasses(void*) { return 1; }

    static v3_result getClassInfo(void* self, int32_t idx, v3_class_info* info) {
        if (!info || idx != 0) return V3_INVALID_ARG;
        const PluginDefinition& d = from(self)->definition;
        fillClassHead(d, info);
        copyText(info->name, sizeof info->name, d.config->pluginName);
        return V3_OK;
    }

    static v3_result createInstance(void* self, const v3_tuid requested, const v3_tuid iid, void** instance) {
        if (!instance) return V3_INVALID_ARG;
        *instance = nullptr;
        if (!requested || !iid) return V3_INVALID_ARG;
        const PluginDefinition& d = from(self)->definition;
        v3_tuid ours;
        classId(*d.config, ours);
        // A request for any other class id fails before any plug-in object is built.
        if (!IidEqual(requested, ours)) return V3_NO_INTERFACE;
        return Vst3Plugin::create(d, iid, instance);
    }

    static v3_result getClassInfo2(void* self, int32_t idx, v3_class_info_2* info) {
        if (!info || idx != 0) return V3_INVALID_ARG;
        const PluginDefinition& d = from(self)->definition;
        fillClassHead(d, info);
        copyText(info->name, sizeof info->name, d.config->pluginName);
        info->class_flags = kClassFlagsSingleComponent;
        copyText(info->sub_categories, sizeof info->sub_categories, d.identity->vst3SubCategories);
        copyText(info->vendor, sizeof info->vendor, d.config->mfrName);
        versionString(d.config->vendorVersion, info->version, sizeof info->version);
        copyText(info->sdk_version, sizeof info->sdk_version, d.identity->vst3SdkVersion);
        return V3_OK;
    }

    static v3_result getClassInfoUtf16(void* self, int32_t idx, v3_class_info_3* info) {
        if (!info || idx != 0) return V3_INVALID_ARG;
        const PluginDefinition& d = from(self)->definition;
        fillClassHead(d, info);
        // The UTF-16 fields are filled with 64 units, terminator included; longer text is cut at a
        // character boundary.
        utf8ToUtf16(d.config->pluginName, info->name, 64);
        info->class_flags = kClassFlagsSingleComponent;
        copyText(info->sub_categories, sizeof info->sub_categories, d.identity->vst3SubCategories);
        utf8ToUtf16(d.config->mfrName, info->vendor, 64);
        // The version is formatted as narrow text first and then widened, because versionString
        // writes char.
        char version[64];
        versionString(d.config->vendorVersion, version, sizeof version);
        utf8ToUtf16(version, info->version, 64);
        utf8ToUtf16(d.identity->vst3SdkVersion, info->sdk_version, 64);
        return V3_OK;
    }

    // The host context is ignored; the call always succeeds.
    static v3_result setHostContext(void*, v3_funknown**) { return V3_OK; }
};

// Entry order must follow FactoryVtbl's members, which follow the ABI: FUnknown first, then each
// factory level.
const FactoryVtbl kFactoryVtbl = {
    {&Factory::queryInterface, &Factory::addRef, &Factory::release},
    {&Factory::getFactoryInfo, &Factory::numClasses, &Factory::getClassInfo, &Factory::createInstance},
    {&Factory::getClassInfo2},
    {&Factory::getClassInfoUtf16, &Factory::setHostContext},
};

Factory* newFactory(const PluginDefinition& definition, bool persistent) {
    // An incomplete definition gives null. getFactory then stores null, and its next call tries to
    // create the factory again.
    if (!definition.config || !definition.identity || !definition.create) return nullptr;
    // nothrow: allocation failure gives null instead of an exception.
    auto* f = new (std::nothrow) Factory{&kFactoryVtbl, definition};
    if (f) f->persistent = persistent;
    return f;
}

}  // namespace

void classId(const Config& config, v3_tuid out) {
    // Four 32-bit words, each stored most significant byte first.
    putWord(out, kProcessorWord0);
    putWord(out + 4, kProcessorWord1);
    putWord(out + 8, config.mfrID);
    putWord(out + 12, config.uniqueID);
}

v3_plugin_factory** getFactory(const PluginDefinition& definition) {
    static std::mutex mutex;
    static Factory* factory = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    // The first call keeps the new object's initial reference for its caller. Later calls add one
    // reference and ignore the definition they pass.
    if (factory)
        Factory::addRef(factory);
    else
        factory = newFactory(definition, true);
    // The cast is valid because the vtable pointer is the first member of Factory.
    return reinterpret_cast<v3_plugin_factory**>(factory);
}

v3_plugin_factory** createFactory(const PluginDefinition& definition) {
    return reinterpret_cast<v3_plugin_factory**>(newFactory(definition, false));
}

}  // namespace fw::vst3
