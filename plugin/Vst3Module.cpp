// The VST3 module's exported entry points.
#include "PelmorConfig.h"
#include "vst3/Vst3Factory.h"

// Default visibility keeps these entry points exported from the shared library even when other
// symbols are hidden.
#define PELMOR_EXPORT __attribute__((visibility("default")))

extern "C" {
PELMOR_EXPORT v3_plugin_factory** GetPluginFactory();
PELMOR_EXPORT bool ModuleEntry(void* sharedLibraryHandle);
PELMOR_EXPORT bool ModuleExit();
}

v3_plugin_factory** GetPluginFactory() { return fw::vst3::getFactory(pelmorDefinition()); }

// Both entry and exit always report success without doing any setup or teardown.
bool ModuleEntry(void*) { return true; }

bool ModuleExit() { return true; }
