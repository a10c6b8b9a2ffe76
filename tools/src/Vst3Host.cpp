// The VST3 side of the host: finds the module in a bundle, loads it through ModuleEntry /
// GetPluginFactory / ModuleExit, describes its factory and classes, and creates instances of its
// audio effect class (Vst3Instance.cpp).
#include <dlfcn.h>

#include <cstring>
#include <filesystem>

#include "Plugin.h"
#include "Utf.h"
#include "Util.h"
#include "Vst3Com.h"
#include "Vst3HostObjects.h"
#include "Vst3Instance.h"

namespace phost {
namespace vst3 {
namespace {

using ModuleEntryFn = bool (*)(void*);
using ModuleExitFn = bool (*)();
using GetFactoryFn = v3_plugin_factory** (*)();

// Owns one loaded VST3 module: the library handle, the factory with its optional version 2 and 3
// interfaces, and the class id of its first audio effect class. load must return 1 before describe
// or create are called, since both use factory_ and cid_ as load set them.
class Vst3Module final : public Module {
public:
    // Factory references are released first, then ModuleExit runs (only after a successful
    // ModuleEntry), then dlclose, so no plug-in code is called after its library is unmapped.
    // Fields left null by a failed load are skipped.
    ~Vst3Module() override {
        release(factory3_);
        release(factory2_);
        release(factory_);
        if (exit_ && entered_) exit_();
        if (handle_) dlclose(handle_);
    }

    // 1: loaded; 0: failed with `error`; -1: the file is a CLAP module after all.
    int load(const std::string& path, std::string& error) {
        namespace fs = std::filesystem;
        std::error_code ec;
        bundle_ = path;
        // A directory is treated as a bundle. Contents/x86_64-linux/<stem>.so is preferred, e.g.
        // Foo.vst3 gives Foo.so; otherwise the first .so the listing yields is used. A plain file
        // is loaded as the module itself.
        if (fs::is_directory(path, ec)) {
            const fs::path dir = fs::path(path) / "Contents" / "x86_64-linux";
            const fs::path preferred = dir / (fs::path(path).stem().string() + ".so");
            if (fs::exists(preferred, ec)) {
                so_ = preferred.string();
            } else if (fs::is_directory(dir, ec)) {
                for (const auto& e : fs::directory_iterator(dir, ec))
                    if (e.path().extension() == ".so") {
                        so_ = e.path().string();
                        break;
                    }
            }
            if (so_.empty()) {
                error = "'" + path + "' is not a VST3 bundle (no Contents/x86_64-linux/*.so)";
                return 0;
            }
        } else {
            so_ = path;
        }
        // Clears any earlier error so that the dlerror below reports this dlopen.
        dlerror();
        // RTLD_NOW resolves every symbol now, so a missing one fails here and not mid-call.
        // RTLD_LOCAL keeps the plug-in's symbols out of the global namespace.
        handle_ = dlopen(so_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) {
            const char* e = dlerror();
            error = "cannot load '" + so_ + "': " + oneLine(e ? e : "unknown error");
            return 0;
        }
        auto getFactory = reinterpret_cast<GetFactoryFn>(dlsym(handle_, "GetPluginFactory"));
        if (!getFactory) {
            // Only a plain file that exports clap_entry returns -1 for the CLAP fallback; a bundle
            // directory never does.
            if (dlsym(handle_, "clap_entry") && !fs::is_directory(path, ec)) return -1;
            error = "'" + path + "' is not a plug-in (it exports neither GetPluginFactory nor clap_entry)";
            return 0;
        }
        auto entry = reinterpret_cast<ModuleEntryFn>(dlsym(handle_, "ModuleEntry"));
        exit_ = reinterpret_cast<ModuleExitFn>(dlsym(handle_, "ModuleExit"));
        hasEntry_ = entry != nullptr;
        // ModuleEntry is optional. When present it must succeed, and entered_ then pairs it with
        // ModuleExit in the destructor.
        if (entry) {
            if (!entry(handle_)) {
                error = "'" + path + "': ModuleEntry failed";
                return 0;
            }
            entered_ = true;
        }
        factory_ = getFactory();
        if (!factory_) {
            error = "'" + path + "': GetPluginFactory returned no factory";
            return 0;
        }
        factory2_ = query<v3_plugin_factory_2>(factory_, v3_plugin_factory_2_iid);
        factory3_ = query<v3_plugin_factory_3>(factory_, v3_plugin_factory_3_iid);
        if (factory3_) vt<v3_plugin_factory_cpp>(factory3_)->v3.set_host_context(factory3_, hostApp_.ptr());
        // A second call must hand back the same factory with one more reference.
        v3_plugin_factory** second = getFactory();
        secondFactorySame_ = second == factory_;
        release(second);
        // The chosen class id is stored in cid_, which create and describe's unknown-interface
        // probe both use.
        if (!findEffectClass(cid_)) {
            error = "'" + path + "' contains no audio effect class";
            return 0;
        }
        return 1;
    }

    const char* formatName() const override { return "vst3"; }
    const std::string& path() const override { return bundle_; }

    // Builds the info report: module facts recorded by load, the factory info, one record per
    // class from each factory version present, and two probes. A class whose get_class_info fails
    // still gets an object, so the array length equals num_classes.
    Json describe() override {
        auto* f = vt<v3_plugin_factory_cpp>(factory_);
        Json j = Json::object();
        j.set("format", "vst3");
        j.set("path", bundle_);
        j.set("module", so_);
        j.set("module_entry", hasEntry_);
        j.set("module_exit", exit_ != nullptr);
        j.set("factory_is_shared", secondFactorySame_);
        v3_factory_info fi{};
        if (f->v1.get_factory_info(factory_, &fi) == V3_OK) {
            Json o = Json::object();
            o.set("vendor", cstr(fi.vendor, sizeof fi.vendor));
            o.set("url", cstr(fi.url, sizeof fi.url));
            o.set("email", cstr(fi.email, sizeof fi.email));
            o.set("flags", fi.flags);
            j.set("factory", o);
        }
        j.set("factory2", factory2_ != nullptr);
        j.set("factory3", factory3_ != nullptr);
        Json classes = Json::array();
        const int32_t n = f->v1.num_classes(factory_);
        for (int32_t i = 0; i < n; ++i) {
            Json c = Json::object();
            v3_class_info ci{};
            if (f->v1.get_class_info(factory_, i, &ci) == V3_OK) {
                c.set("class_id", tuidHex(ci.class_id));
                c.set("cardinality", ci.cardinality);
                c.set("category", cstr(ci.category, sizeof ci.category));
                c.set("name", cstr(ci.name, sizeof ci.name));
            }
            v3_class_info_2 c2{};
            if (factory2_ && vt<v3_plugin_factory_cpp>(factory2_)->v2.get_class_info_2(factory2_, i, &c2) == V3_OK) {
                c.set("class_flags", c2.class_flags);
                c.set("sub_categories", cstr(c2.sub_categories, sizeof c2.sub_categories));
                c.set("vendor", cstr(c2.vendor, sizeof c2.vendor));
                c.set("version", cstr(c2.version, sizeof c2.version));
                c.set("sdk_version", cstr(c2.sdk_version, sizeof c2.sdk_version));
            }
            v3_class_info_3 c3{};
            if (factory3_ &&
                vt<v3_plugin_factory_cpp>(factory3_)->v3.get_class_info_utf16(factory3_, i, &c3) == V3_OK) {
                Json u = Json::object();
                u.set("class_id", tuidHex(c3.class_id));
                // UTF-16 fields are converted with a 64-unit limit; sub_categories is plain char
                // text.
                u.set("name", fw::utf16ToUtf8(c3.name, 64));
                u.set("vendor", fw::utf16ToUtf8(c3.vendor, 64));
                u.set("version", fw::utf16ToUtf8(c3.version, 64));
                u.set("sdk_version", fw::utf16ToUtf8(c3.sdk_version, 64));
                u.set("sub_categories", cstr(c3.sub_categories, sizeof c3.sub_categories));
                u.set("class_flags", c3.class_flags);
                c.set("utf16", u);
            }
            classes.push(c);
        }
        j.set("classes", classes);
        // Bad requests must give nothing: an unknown class id, an unknown interface id.
        static constexpr v3_tuid kBogusClass = V3_ID(0xDEADBEEF, 0x01234567, 0x89ABCDEF, 0xFEEDF00D);
        // Each probe asks for something the factory should refuse: first a class id it does not
        // list, then the effect class with an interface id nobody defines. A key is true only if
        // the call returns V3_OK and an object. Any object returned is unreferenced at once.
        void* obj = nullptr;
        const v3_result r1 = f->v1.create_instance(factory_, kBogusClass, v3_component_iid, &obj);
        j.set("unknown_class_created", r1 == V3_OK && obj != nullptr);
        if (obj) unk(static_cast<v3_funknown**>(obj))->unref(obj);
        obj = nullptr;
        const v3_result r2 = f->v1.create_instance(factory_, cid_, kBogusClass, &obj);
        j.set("unknown_interface_created", r2 == V3_OK && obj != nullptr);
        if (obj) unk(static_cast<v3_funknown**>(obj))->unref(obj);
        return j;
    }

    std::unique_ptr<Instance> create(const InstanceConfig& config, std::string& error) override {
        // Passes the factory, the effect class chosen in load and the module's host application
        // object. createInstance reports any failure through error.
        return createInstance(factory_, cid_, hostApp_.ptr(), config, error);
    }

private:
    // Picks the first class, in factory order, whose category is exactly "Audio Module Class", and
    // skips classes whose info cannot be read. out receives the 16-byte class id.
    bool findEffectClass(v3_tuid out) {
        auto* f = vt<v3_plugin_factory_cpp>(factory_);
        const int32_t n = f->v1.num_classes(factory_);
        for (int32_t i = 0; i < n; ++i) {
            v3_class_info ci{};
            if (f->v1.get_class_info(factory_, i, &ci) != V3_OK) continue;
            if (cstr(ci.category, sizeof ci.category) == "Audio Module Class") {
                std::memcpy(out, ci.class_id, sizeof(v3_tuid));
                return true;
            }
        }
        return false;
    }

    std::string bundle_, so_;
    void* handle_ = nullptr;
    ModuleExitFn exit_ = nullptr;
    bool hasEntry_ = false, entered_ = false, secondFactorySame_ = false;
    v3_plugin_factory** factory_ = nullptr;
    v3_plugin_factory_2** factory2_ = nullptr;
    v3_plugin_factory_3** factory3_ = nullptr;
    v3_tuid cid_{};
    HostApplication hostApp_;
};

}  // namespace
}  // namespace vst3

// Tries VST3 first. On -1 the partly loaded module is destroyed, which closes its library, and the
// same path is retried as CLAP with that loader's error. On 0, null is returned with the error set
// by load.
std::unique_ptr<Module> loadVst3Module(const std::string& path, std::string& error) {
    auto m = std::make_unique<vst3::Vst3Module>();
    const int r = m->load(path, error);
    if (r < 0) {
        m.reset();
        return loadClapModule(path, error);
    }
    if (r == 0) return nullptr;
    return m;
}

}  // namespace phost
