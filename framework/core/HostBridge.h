#pragma once

#include <string>

#include "core/Config.h"

namespace fw {

// What a format adapter does for the plug-in on the host's side. Every call may
// come from any non-audio thread unless noted; an adapter that has nothing to
// offer answers false or does nothing.
class HostBridge {
public:
    virtual ~HostBridge() = default;

    // Automation gesture of one parameter (index), normalized value.
    virtual void beginEdit(int paramIdx) = 0;
    virtual void performEdit(int paramIdx, double normalized) = 0;
    virtual void endEdit(int paramIdx) = 0;
    // The reported latency changed (the new value is already stored).
    virtual void latencyChanged(int samples) = 0;
    // Ask the host to resize the editor; true when the request was passed on.
    virtual bool requestEditorResize(int width, int height) = 0;
    // Ask the host to call back on its main thread (CLAP request_callback).
    virtual bool requestMainThreadCallback() = 0;
    // The host's track information (CLAP track-info extension).
    virtual bool getHostTrackInfo(TrackInfo& info) = 0;
    // The channel name the host last delivered (VST3 channel context).
    virtual bool GetTrackName(std::string& name) = 0;
};

}  // namespace fw
