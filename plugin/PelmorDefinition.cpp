// What the VST3 and CLAP entry points create instances from. Apart from PelmorConfig.cpp so
// that the configuration, which the class itself needs, does not depend on the class.

#include "Pelmor.h"
#include "PelmorConfig.h"

namespace {

fw::PluginCore* createPelmor(const fw::InstanceInfo& info) { return new Pelmor(info); }

const fw::PluginDefinition kDefinition = {&pelmorConfig(), &pelmorIdentity(), &createPelmor};

}  // namespace

const fw::PluginDefinition& pelmorDefinition() { return kDefinition; }
