// One VST3 plug-in instance as the host drives it: the component, its audio processor and its
// edit controller (the same object for a single-component plug-in, else a second object
// connected to the first), with parameters, state, track name, activation and processing.
#pragma once

#include <travesty/base.h>
#include <travesty/factory.h>

#include <memory>
#include <string>

#include "Plugin.h"

namespace phost::vst3 {

// Creates and initialises an instance of class `cid`; null with `error` set on failure.
std::unique_ptr<Instance> createInstance(v3_plugin_factory** factory, const v3_tuid cid, v3_funknown** hostApp,
                                         const InstanceConfig& config, std::string& error);

}  // namespace phost::vst3
