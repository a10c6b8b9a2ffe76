#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/ByteChunk.h"
#include "core/Config.h"
#include "core/HostBridge.h"
#include "core/IdleTimer.h"
#include "core/Param.h"

namespace fw {

// The format-independent plug-in base. A plug-in derives from it, overrides the
// callbacks it needs and calls the services. The format adapters (VST3, CLAP)
// drive it through the "adapter side" section below; a plug-in does not call those.
class PluginCore {
public:
    PluginCore(const InstanceInfo& info, const Config& config);
    virtual ~PluginCore();
    PluginCore(const PluginCore&) = delete;
    PluginCore& operator=(const PluginCore&) = delete;

    // ---- Callbacks ------------------------------------------------------------------------
    // Sample rate or maximum block size (re)set, before processing. Main thread.
    virtual void OnReset() {}
    virtual void OnActivate(bool /*active*/) {}
    // One block on the audio thread. There are always two valid input and two valid output
    // buffers of nFrames doubles; nInConnected_/nOutConnected_ tell how many carry
    // the host's audio (unconnected inputs read as silence_, unconnected outputs are discarded).
    virtual void ProcessBlock(double** inputs, double** outputs, int nFrames);
    virtual void OnParamChange(int /*paramIdx*/) {}
    virtual void OnParamChange(int paramIdx, ParamSource /*source*/, int /*sampleOffset*/) { OnParamChange(paramIdx); }
    virtual void OnParamChangeUI(int /*paramIdx*/, ParamSource /*source*/) {}
    // Idle timer tick, about every 20 ms, on the timer's own thread.
    virtual void OnIdle() {}
    virtual bool SerializeState(ByteChunk& chunk) const { return SerializeParams(chunk); }
    // Returns the position after the data read, or -1 when nothing could be read.
    virtual int UnserializeState(const ByteChunk& chunk, int startPos);
    virtual void OnRestoreState() {}
    virtual void* OpenWindow(void* parent) { return parent; }
    virtual void CloseWindow() {}
    virtual void OnParentWindowResize(int /*width*/, int /*height*/) {}
    virtual bool ConstrainEditorResize(int& /*width*/, int& /*height*/) const { return true; }
    // The host told the window system's scale factor for the editor (host's thread).
    virtual void OnEditorScaleChange(double /*factor*/) {}
    // CLAP only: whether to offer the track-info extension, its change notice and the
    // main-thread callback that requestMainThreadCallback asks for.
    virtual bool implementsTrackInfo() const { return false; }
    virtual void trackInfoChanged() {}
    virtual void onMainThread() {}

    // ---- Services -------------------------------------------------------------------------
    Format hostFormat() const { return format_; }
    const Config& getConfig() const { return config_; }

    int nParams() const { return static_cast<int>(params_.size()); }
    Param* getParam(int idx) {
        return (idx >= 0 && idx < nParams()) ? params_[static_cast<size_t>(idx)].get() : nullptr;
    }
    const Param* getParam(int idx) const {
        return (idx >= 0 && idx < nParams()) ? params_[static_cast<size_t>(idx)].get() : nullptr;
    }

    // The editor moved a parameter: set it, tell the host, then OnParamChange(UI) and OnParamChangeUI.
    void SendParameterValueFromUI(int paramIdx, double normalized);
    // One automation gesture towards the host.
    void BeginInformHostOfParamChange(int paramIdx);
    void InformHostOfParamChange(int paramIdx, double normalized);
    void EndInformHostOfParamChange(int paramIdx);

    void SetLatency(int samples);
    int getLatency() const { return latency_.load(std::memory_order_relaxed); }
    // 2147483647 (kTailInfinite) or more means an infinite tail.
    void SetTailSize(int samples) { tailSize_.store(samples, std::memory_order_relaxed); }
    int getTailSize() const { return tailSize_.load(std::memory_order_relaxed); }
    static constexpr int kTailInfinite = 2147483647;
    // The longest piece the plug-in is handed: longer host blocks are processed in pieces, so a
    // host announcing a huge maximum block size costs no more memory than this.
    static constexpr int kMaxPreparedFrames = 8192;

    // With needsPlatformResize: ask the host when the size differs from the framework's editor
    // size. Records the size either way. Returns whether the host was asked and agreed to try.
    bool EditorResizeFromUI(int width, int height, bool needsPlatformResize);
    int getEditorWidth() const { return editorWidthFw_.load(std::memory_order_relaxed); }
    int getEditorHeight() const { return editorHeightFw_.load(std::memory_order_relaxed); }
    void setEditorSize(int width, int height);
    // The window system's scale factor the host last reported; 0 while it reported none.
    double getEditorScale() const { return editorScale_.load(std::memory_order_relaxed); }
    // Adapter side: stores a finite factor above 0 and calls OnEditorScaleChange.
    void setEditorScale(double factor);

    // VST3: the channel name the host delivered; empty (false) when none.
    bool GetTrackName(std::string& name) const;
    // CLAP: the host's track information; false when the host has none.
    bool getHostTrackInfo(TrackInfo& info) const;
    // CLAP: ask for onMainThread on the host's main thread. VST3: nothing, false.
    bool requestMainThreadCallback();

    // All parameter values as doubles in index order.
    bool SerializeParams(ByteChunk& chunk) const;
    // Reads doubles from startPos for index 0 up while 8 bytes remain: stepped values are
    // rounded, all are clamped, NaN keeps the old value. Returns the position after the last
    // value read, or -1 when none was read. Does not notify.
    int UnserializeParams(const ByteChunk& chunk, int startPos);

    double getSampleRate() const { return sampleRate_.load(std::memory_order_relaxed); }
    int getBlockSize() const { return blockSize_.load(std::memory_order_relaxed); }
    int nInChansConnected() const { return nInConnected_; }
    int nOutChansConnected() const { return nOutConnected_; }
    bool getTransportIsRunning() const { return transportRunning_; }
    double getSamplePos() const { return samplePos_; }
    double getTempo() const { return tempo_; }
    bool getRenderingOffline() const { return renderingOffline_.load(std::memory_order_relaxed); }
    // VST3 host bypass (parameter 65536); never set in CLAP.
    bool getBypassed() const { return bypassed_.load(std::memory_order_relaxed); }

    static constexpr int kMaxChannels = 2;

    // ---- Adapter side ---------------------------------------------------------------------
    void startIdleTimer();
    void stopIdleTimer();
    void setSampleRate(double rate);
    // The host's maximum block size, capped at kMaxPreparedFrames.
    void setBlockSize(int frames);
    // Sizes the conversion buffers for blocks of up to maxFrames (capped at kMaxPreparedFrames)
    // and the bypass delay for the current latency. Allocates: main thread only.
    void prepareAudio(int maxFrames);
    int preparedFrames() const { return preparedFrames_; }
    // Calls OnParamChange(i, source, -1) for every parameter.
    void OnParamReset(ParamSource source);
    // A host value for a parameter (plain), applied and announced; NaN is ignored, and a value
    // the parameter already has (after rounding and clamping) is not announced.
    // Returns true when the parameter exists and the value was accepted.
    bool setParameterFromHost(int paramIdx, double plain, int sampleOffset);
    void setBypassed(bool on) { bypassed_.store(on, std::memory_order_relaxed); }
    void setRenderingOffline(bool on) { renderingOffline_.store(on, std::memory_order_relaxed); }
    void setTransport(bool running, double positionSamples, double bpm) {
        transportRunning_ = running;
        samplePos_ = positionSamples;
        tempo_ = bpm;
    }

    // Host buffers for one call. Channel pointers may be null; counts may exceed kMaxChannels.
    template <class T>
    struct HostAudio {
        const T* const* inputs = nullptr;
        int nInputs = 0;
        T* const* outputs = nullptr;
        int nOutputs = 0;
    };
    // Processes frames [offset, offset + frames) of the host buffers, in pieces of at most the
    // prepared size. 32-bit buffers go through double scratch_ buffers; 64-bit ones pass
    // directly. Non-finite output samples become 0. Host bypass: latency-aligned pass-through.
    void processAudio(const HostAudio<float>& audio, int offset, int frames);
    void processAudio(const HostAudio<double>& audio, int offset, int frames);

private:
    template <class T>
    void processPiece(const HostAudio<T>& audio, int offset, int frames);
    // Runs the block in pieces no longer than the prepared block size.
    template <typename T>
    void processInPieces(const HostAudio<T>& audio, int offset, int frames);
    template <class T>
    void bypassPiece(const HostAudio<T>& audio, int offset, int frames);
    void OnIdleTimerTick();

    const Format format_;
    HostBridge* const bridge_;
    const Config config_;
    std::vector<std::unique_ptr<Param>> params_;

    std::atomic<int> latency_{0};
    std::atomic<int> tailSize_{0};
    std::atomic<int> editorWidthFw_{0};
    std::atomic<int> editorHeightFw_{0};
    std::atomic<double> editorScale_{0.0};
    std::atomic<double> sampleRate_{44100.0};
    std::atomic<int> blockSize_{1024};
    std::atomic<bool> bypassed_{false};
    std::atomic<bool> renderingOffline_{false};

    // Audio-thread state.
    int nInConnected_ = 0;
    int nOutConnected_ = 0;
    bool transportRunning_ = false;
    double samplePos_ = 0.0;
    double tempo_ = 120.0;
    int preparedFrames_ = 0;
    std::vector<double> scratch_;  // 2 inputs, 2 outputs, one silent input, one discard_ output
    double* inScratch_[kMaxChannels] = {};
    double* outScratch_[kMaxChannels] = {};
    double* silence_ = nullptr;
    double* discard_ = nullptr;
    double* inPtrs_[kMaxChannels] = {};
    double* outPtrs_[kMaxChannels] = {};
    // Host bypass delay line, one ring per channel, as long as the latency at prepareAudio.
    std::vector<double> bypassDelay_;
    int bypassDelayLength_ = 0;
    int bypassDelayPos_ = 0;

    IdleTimer idleTimer_;
};

// Constructs an instance while holding the process-wide construction mutex, stores it in
// *publish (when given: the adapter's pointer, which the idle thread may read through the host
// bridge), then starts its idle timer (after the derived constructor has finished). Null when
// creation failed.
PluginCore* MakePlug(const PluginDefinition& definition, const InstanceInfo& info, PluginCore** publish = nullptr);
// Stops the idle timer, then deletes the instance.
void destroyPlug(PluginCore* plug);

}  // namespace fw
