/*
 * Keeps the module-wide state behind the CLAP entry under one mutex: a copy of the plug-in
 * definition, the module path and a descriptor built from the definition's config and identity.
 * entryInit fills this state on the first of nested calls, and entryDeinit clears it on the
 * matching last call. The factory's three callbacks and the two accessors read the same state and
 * report nothing while it is not built.
 */
#include "clap/ClapEntry.h"

#include <cstring>
#include <mutex>
#include <string>

#include "clap/ClapPlugin.h"

namespace fw::clap {

namespace {

// Reached only through state(). `built` marks the span from the first init to the last deinit, the
// only time `descriptor` is handed out.
struct EntryState {
    std::mutex mutex;
    int initCount = 0;
    PluginDefinition definition;
    std::string path;
    std::string version;
    // Its strings point into the definition's config and identity and into `version`, so those
    // must outlive every use of the descriptor.
    clap_plugin_descriptor_t descriptor{};
    bool built = false;
};

// A function-local static, so it is constructed on first use by any entry function.
EntryState& state() {
    static EntryState state;
    return state;
}

// An empty, null-terminated feature list, used when the identity supplies none.
const char* const kNoFeatures[] = {nullptr};

uint32_t factoryCount(const clap_plugin_factory_t*) {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().built ? 1 : 0;
}

const clap_plugin_descriptor_t* factoryDescriptor(const clap_plugin_factory_t*, uint32_t index) {
    std::lock_guard<std::mutex> lock(state().mutex);
    return (state().built && index == 0) ? &state().descriptor : nullptr;
}

const clap_plugin_t* factoryCreate(const clap_plugin_factory_t*, const clap_host_t* host, const char* pluginId) {
    if (!host || !pluginId || !clap_version_is_compatible(host->clap_version)) return nullptr;
    PluginDefinition definition;
    const clap_plugin_descriptor_t* descriptor = nullptr;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        // The definition is copied under the lock and the plug-in is created after the lock is
        // released, so instance creation never holds the entry mutex.
        if (!state().built || std::strcmp(pluginId, state().descriptor.id) != 0) return nullptr;
        definition = state().definition;
        descriptor = &state().descriptor;
    }
    return ClapPlugin::create(definition, descriptor, host);
}

const clap_plugin_factory_t kFactory = {&factoryCount, &factoryDescriptor, &factoryCreate};

}  // namespace

bool entryInit(const PluginDefinition& definition, const char* pluginPath) {
    if (!definition.config || !definition.identity || !definition.create) return false;
    EntryState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Only the first call builds the state; nested calls just count and succeed. Two inits
    // followed by one deinit leave the state built.
    if (s.initCount++ > 0) return true;
    try {
        s.definition = definition;
        s.path = pluginPath ? pluginPath : "";
        char version[32];
        versionString(definition.config->vendorVersion, version, sizeof version);
        s.version = version;
    } catch (...) {
        s.initCount = 0;
        return false;
    }
    const Config& c = *definition.config;
    const FormatIdentity& id = *definition.identity;
    clap_plugin_descriptor_t& d = s.descriptor;
    d.clap_version = kReportedClapVersion;
    d.id = id.clapId;
    d.name = c.pluginName;
    d.vendor = c.mfrName;
    d.url = id.clapUrl;
    d.manual_url = id.clapManualUrl;
    d.support_url = id.clapSupportUrl;
    // Points into s.version, which lives in the state until deinit clears it.
    d.version = s.version.c_str();
    d.description = id.clapDescription;
    d.features = const_cast<const char**>(id.clapFeatures ? id.clapFeatures : kNoFeatures);
    s.built = true;
    return true;
}

void entryDeinit() {
    EntryState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A deinit without a matching init does nothing, so the count never goes below zero.
    if (s.initCount == 0 || --s.initCount > 0) return;
    s.built = false;
    s.descriptor = clap_plugin_descriptor_t{};
    s.path.clear();
    s.version.clear();
    s.definition = PluginDefinition{};
}

const void* entryGetFactory(const char* factoryId) {
    if (!factoryId || std::strcmp(factoryId, CLAP_PLUGIN_FACTORY_ID) != 0) return nullptr;
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().built ? &kFactory : nullptr;
}

const clap_plugin_descriptor_t* entryDescriptor() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().built ? &state().descriptor : nullptr;
}

const char* entryPluginPath() {
    std::lock_guard<std::mutex> lock(state().mutex);
    // Outside init..deinit the path was cleared, so this returns an empty string, never null.
    return state().path.c_str();
}

}  // namespace fw::clap
