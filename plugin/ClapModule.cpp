// The CLAP module's exported entry point.
#include "PelmorConfig.h"
#include "clap/ClapEntry.h"

namespace {

// init hands this plug-in's definition and the module path to the shared entry; deinit and
// getFactory forward directly.
bool init(const char* pluginPath) { return fw::clap::entryInit(pelmorDefinition(), pluginPath); }
void deinit() { fw::clap::entryDeinit(); }
const void* getFactory(const char* factoryId) { return fw::clap::entryGetFactory(factoryId); }

}  // namespace

// The exported table reports kReportedClapVersion as the module's CLAP version.
extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry = {
    {fw::clap::kReportedClapVersion.major, fw::clap::kReportedClapVersion.minor,
     fw::clap::kReportedClapVersion.revision},
    &init,
    &deinit,
    &getFactory,
};
