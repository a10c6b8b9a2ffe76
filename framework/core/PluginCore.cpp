/*
 * Implements the format-independent plug-in base that the VST3 and CLAP adapters drive. Parameter
 * values from the UI, the host and state chunks pass through Param::set and then the OnParamChange
 * callbacks, while gestures, latency and resize requests go out through the HostBridge when one
 * exists. Host audio of float or double is cut into pieces no longer than preparedFrames_. Each
 * piece either reaches ProcessBlock through two-channel double pointer arrays or, under host
 * bypass, passes through a per-channel delay ring that matches the reported latency. MakePlug
 * starts the idle timer after construction and destroyPlug stops it before deletion; exceptions
 * from ticks and creation are caught.
 */
#include "core/PluginCore.h"

#include "core/Guarded.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

namespace fw {

// Major version in bits 16-31, minor in bits 8-15, patch in bits 0-7: 0x00010203 prints "1.2.3".
void versionString(int vendorVersion, char* out, int outSize) {
    if (!out || outSize <= 0) return;
    std::snprintf(out, static_cast<size_t>(outSize), "%d.%d.%d", (vendorVersion >> 16) & 0xFFFF,
                  (vendorVersion >> 8) & 0xFF, vendorVersion & 0xFF);
}

namespace {

// The constructor prepares this size, so audio can be processed before the adapter calls
// prepareAudio itself.
constexpr int kDefaultPreparedFrames = 1024;
// The bypass ring is never shorter than this. Processing caps the delay at the ring length, so a
// larger latency only takes full effect after the next prepareAudio.
constexpr int kMinBypassDelayCapacity = 4096;

// Non-finite input samples become 0 before they reach the plug-in or the bypass ring.
inline double finite(double x) { return std::isfinite(x) ? x : 0.0; }

// A function-local static is built once, on first use, even when several threads call at once.
std::mutex& constructionMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

// Creates nParams default Params (kind None, range 0..1), which the derived constructor then
// initializes; a negative count gives none. The constructor also allocates scratch for 1024 frames
// and a 4096-sample bypass ring.
PluginCore::PluginCore(const InstanceInfo& info, const Config& cfg)
    : format_(info.format), bridge_(info.bridge), config_(cfg) {
    const int n = std::max(0, config_.nParams);
    params_.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) params_.push_back(std::make_unique<Param>());
    prepareAudio(kDefaultPreparedFrames);
}

PluginCore::~PluginCore() {
    // The adapters stop the timer before deleting; this only guards a direct delete.
    idleTimer_.stop();
}

void PluginCore::ProcessBlock(double** inputs, double** outputs, int nFrames) {
    // The default passes each of the two channels through, skipping the copy when a 64-bit host
    // processes in place. Unconnected inputs are silence_, so their outputs go silent.
    for (int c = 0; c < kMaxChannels; ++c)
        if (outputs[c] != inputs[c]) std::memcpy(outputs[c], inputs[c], sizeof(double) * static_cast<size_t>(nFrames));
}

// Every parameter is announced, including those the chunk did not reach, through both the
// processing and the UI callbacks. A -1 from the read is still returned after the notices.
int PluginCore::UnserializeState(const ByteChunk& chunk, int startPos) {
    const int pos = UnserializeParams(chunk, startPos);
    for (int i = 0; i < nParams(); ++i) {
        OnParamChange(i, ParamSource::Preset, -1);
        OnParamChangeUI(i, ParamSource::Preset);
    }
    return pos;
}

// ---- Parameters and gestures ------------------------------------------------------------

void PluginCore::SendParameterValueFromUI(int paramIdx, double normalized) {
    Param* p = getParam(paramIdx);
    if (!p || std::isnan(normalized)) return;
    // The host is sent the stored value after rounding, not the raw drag. On enumeration 0..3, 0.4
    // becomes plain 1.2, which rounds to 1, and the host receives 0.333.
    p->setNormalized(normalized);
    if (bridge_) bridge_->performEdit(paramIdx, p->getNormalized());
    OnParamChange(paramIdx, ParamSource::UI, -1);
    OnParamChangeUI(paramIdx, ParamSource::UI);
}

void PluginCore::BeginInformHostOfParamChange(int paramIdx) {
    if (bridge_ && getParam(paramIdx)) bridge_->beginEdit(paramIdx);
}

void PluginCore::InformHostOfParamChange(int paramIdx, double normalized) {
    if (!bridge_ || !getParam(paramIdx) || std::isnan(normalized)) return;
    // The gesture only reaches the host; the Param itself is left unchanged here.
    bridge_->performEdit(paramIdx, std::clamp(normalized, 0.0, 1.0));
}

void PluginCore::EndInformHostOfParamChange(int paramIdx) {
    if (bridge_ && getParam(paramIdx)) bridge_->endEdit(paramIdx);
}

bool PluginCore::setParameterFromHost(int paramIdx, double plain, int sampleOffset) {
    Param* p = getParam(paramIdx);
    if (!p || std::isnan(plain)) return false;
    // A value the parameter already has is no change: hosts hand our own gestures back (the
    // VST3 echo of performEdit) and automation repeats values.
    if (p->set(plain)) OnParamChange(paramIdx, ParamSource::Host, sampleOffset);
    // True even when the value was unchanged; false only for an unknown index or NaN.
    return true;
}

void PluginCore::OnParamReset(ParamSource source) {
    // Unlike UnserializeState, no OnParamChangeUI is sent.
    for (int i = 0; i < nParams(); ++i) OnParamChange(i, source, -1);
}

// ---- Latency, editor size, host information ------------------------------------------------

void PluginCore::SetLatency(int samples) {
    if (samples < 0) samples = 0;
    // exchange compares and stores in one step, so the bridge hears only of a real change. A
    // negative latency is stored as 0.
    const int old = latency_.exchange(samples, std::memory_order_relaxed);
    if (old != samples && bridge_) bridge_->latencyChanged(samples);
}

void PluginCore::setEditorSize(int width, int height) {
    editorWidthFw_.store(width, std::memory_order_relaxed);
    editorHeightFw_.store(height, std::memory_order_relaxed);
}

void PluginCore::setEditorScale(double factor) {
    // A rejected factor is neither stored nor passed to OnEditorScaleChange.
    if (!std::isfinite(factor) || factor <= 0.0) return;
    editorScale_.store(factor, std::memory_order_relaxed);
    OnEditorScaleChange(factor);
}

bool PluginCore::EditorResizeFromUI(int width, int height, bool needsPlatformResize) {
    bool asked = false;
    // The size is compared with the recorded one before it is overwritten: recorded 800x600 and a
    // request for 800x600 asks nothing and returns false. A refused request still records the new
    // size.
    if (needsPlatformResize && (width != getEditorWidth() || height != getEditorHeight()) && bridge_)
        asked = bridge_->requestEditorResize(width, height);
    setEditorSize(width, height);
    return asked;
}

bool PluginCore::GetTrackName(std::string& name) const {
    // Cleared first so that a failed call leaves an empty name; an empty name from the host also
    // counts as none.
    name.clear();
    if (!bridge_) return false;
    return bridge_->GetTrackName(name) && !name.empty();
}

bool PluginCore::getHostTrackInfo(TrackInfo& info) const {
    // Reset to defaults so that a host without the extension leaves no stale fields.
    info = TrackInfo{};
    return bridge_ ? bridge_->getHostTrackInfo(info) : false;
}

bool PluginCore::requestMainThreadCallback() { return bridge_ ? bridge_->requestMainThreadCallback() : false; }

// ---- Parameter chunks -----------------------------------------------------------------

bool PluginCore::SerializeParams(ByteChunk& chunk) const {
    // Stops at the first value the chunk refuses, leaving the values before it in the chunk.
    for (const auto& p : params_) {
        const double v = p->value();
        if (chunk.put(&v) < 0) return false;
    }
    return true;
}

int PluginCore::UnserializeParams(const ByteChunk& chunk, int startPos) {
    // With no parameters, nothing is read and the result is -1.
    if (startPos < 0 || params_.empty()) return -1;
    int pos = startPos;
    bool any = false;
    for (auto& p : params_) {
        double v = 0.0;
        const int next = chunk.get(&v, pos);
        // A chunk that ends early leaves the remaining parameters unchanged. With 3 parameters and
        // 2 values, the third keeps its value and the result is the position after the second.
        if (next < 0) break;
        p->set(v);  // rounds stepped values, clamps, ignores NaN
        pos = next;
        any = true;
    }
    return any ? pos : -1;
}

// ---- Idle timer -----------------------------------------------------------------------------

void PluginCore::startIdleTimer() {
    // The handler holds this, so the timer must stop before the instance goes away; destroyPlug
    // and the destructor both stop it.
    idleTimer_.start([this] { OnIdleTimerTick(); });
}

void PluginCore::stopIdleTimer() { idleTimer_.stop(); }

// An exception leaving the idle thread would end the host: a failed pass is dropped, the next
// tick tries again.
void PluginCore::OnIdleTimerTick() {
    guarded([this] { OnIdle(); });
}

PluginCore* MakePlug(const PluginDefinition& definition, const InstanceInfo& info, PluginCore** publish) {
    if (!definition.create) return nullptr;
    PluginCore* plug = nullptr;
    {
        // The lock covers only the create call; the pointer is published and the timer started
        // after it is released.
        std::lock_guard<std::mutex> lock(constructionMutex());
        try {
            plug = definition.create(info);
        } catch (...) {
            // Host entry points are C: nothing may escape. The instance is simply not created.
            plug = nullptr;
        }
    }
    if (publish) *publish = plug;
    if (plug) plug->startIdleTimer();
    return plug;
}

void destroyPlug(PluginCore* plug) {
    if (!plug) return;
    // OnIdle is virtual, so the timer stops before delete; a tick during destruction would
    // otherwise run on a partly destroyed object.
    plug->stopIdleTimer();
    delete plug;
}

// ---- Audio ----------------------------------------------------------------------------------

void PluginCore::setSampleRate(double rate) {
    // Rejected rates keep the previous value (44100 at first).
    if (std::isfinite(rate) && rate > 0.0) sampleRate_.store(rate, std::memory_order_relaxed);
}

void PluginCore::setBlockSize(int frames) {
    // 16384 is stored as 8192; zero and negative sizes are ignored.
    if (frames > 0) blockSize_.store(std::min(frames, kMaxPreparedFrames), std::memory_order_relaxed);
}

void PluginCore::prepareAudio(int maxFrames) {
    maxFrames = std::clamp(maxFrames, 1, kMaxPreparedFrames);
    if (maxFrames != preparedFrames_) {
        const size_t n = static_cast<size_t>(maxFrames);
        // Six regions of n doubles: inputs 0-1, outputs 2-3, silence 4, discard 5. For 512 frames
        // that is 3072 doubles. The buffers are reallocated only when the size changes.
        scratch_.assign(n * (2 * kMaxChannels + 2), 0.0);
        for (int c = 0; c < kMaxChannels; ++c) {
            inScratch_[c] = scratch_.data() + n * static_cast<size_t>(c);
            outScratch_[c] = scratch_.data() + n * static_cast<size_t>(kMaxChannels + c);
        }
        silence_ = scratch_.data() + n * (2 * kMaxChannels);
        discard_ = silence_ + n;
        preparedFrames_ = maxFrames;
    }
    // The ring only grows. Latency 10000 gives 10000 samples per channel; otherwise the ring is
    // cleared and its position kept.
    const int needed = std::max(getLatency(), kMinBypassDelayCapacity);
    if (needed > bypassDelayLength_) {
        bypassDelay_.assign(static_cast<size_t>(needed) * kMaxChannels, 0.0);
        bypassDelayLength_ = needed;
        bypassDelayPos_ = 0;
    } else {
        std::fill(bypassDelay_.begin(), bypassDelay_.end(), 0.0);
    }
}

template <typename T>
void PluginCore::processInPieces(const HostAudio<T>& audio, int offset, int frames) {
    // preparedFrames_ is at least 1 after the constructor, so the loop always advances. 20000
    // frames with 8192 prepared run as 8192, 8192 and 3616. Bypass is read per piece, and
    // samplePos_ advances in both paths.
    while (frames > 0) {
        const int n = std::min(frames, preparedFrames_);
        if (getBypassed())
            bypassPiece(audio, offset, n);
        else
            processPiece(audio, offset, n);
        offset += n;
        frames -= n;
        samplePos_ += n;
    }
}

void PluginCore::processAudio(const HostAudio<float>& audio, int offset, int frames) {
    processInPieces(audio, offset, frames);
}

void PluginCore::processAudio(const HostAudio<double>& audio, int offset, int frames) {
    processInPieces(audio, offset, frames);
}

namespace {

template <class T>
const T* hostIn(const PluginCore::HostAudio<T>& audio, int c) {
    // Null for a missing array, a channel beyond the host's count, or a null host entry.
    return (audio.inputs && c < audio.nInputs) ? audio.inputs[c] : nullptr;
}

template <class T>
T* hostOut(const PluginCore::HostAudio<T>& audio, int c) {
    return (audio.outputs && c < audio.nOutputs) ? audio.outputs[c] : nullptr;
}

}  // namespace

template <class T>
void PluginCore::processPiece(const HostAudio<T>& audio, int offset, int frames) {
    const size_t n = static_cast<size_t>(frames);
    // Counts are clamped to 0..kMaxChannels; a negative count reads as 0.
    nInConnected_ = std::min(std::max(audio.nInputs, 0), kMaxChannels);
    nOutConnected_ = std::min(std::max(audio.nOutputs, 0), kMaxChannels);

    // Feed the bypass delay so that switching to host bypass continues seamlessly.
    const int delay = std::min(getLatency(), bypassDelayLength_);

    for (int c = 0; c < kMaxChannels; ++c) {
        const T* in = hostIn(audio, c);
        T* out = hostOut(audio, c);
        if constexpr (std::is_same_v<T, double>) {
            // 64-bit buffers pass straight through; missing ones are replaced by scratch_.
            inPtrs_[c] = in ? const_cast<double*>(in + offset) : silence_;
            // Both scratch targets for a missing host output are dropped, because the copy-back
            // loop skips null outputs.
            outPtrs_[c] = out ? out + offset : (c == 0 ? outScratch_[0] : discard_);
        } else {
            // 32-bit input is widened, with non-finite samples zeroed; output always goes to
            // scratch and is converted below.
            if (in) {
                double* d = inScratch_[c];
                const float* s = in + offset;
                for (size_t i = 0; i < n; ++i) d[i] = finite(static_cast<double>(s[i]));
                inPtrs_[c] = d;
            } else {
                inPtrs_[c] = silence_;
            }
            outPtrs_[c] = outScratch_[c];
        }
        // Both channels write n samples from the same bypassDelayPos_, which advances once after
        // the loop, so the rings stay aligned. With one input connected, channel 1 is fed from
        // input 0.
        if (delay > 0) {
            // Fed as bypassPiece reads: a mono input feeds both channels.
            const T* feed = hostIn(audio, c < nInConnected_ ? c : 0);
            double* ring = bypassDelay_.data() + static_cast<size_t>(c) * static_cast<size_t>(bypassDelayLength_);
            int w = bypassDelayPos_;
            const T* src = feed ? feed + offset : nullptr;
            for (size_t i = 0; i < n; ++i) {
                ring[w] = src ? finite(static_cast<double>(src[i])) : 0.0;
                if (++w == bypassDelayLength_) w = 0;
            }
        }
    }
    if (delay > 0)
        bypassDelayPos_ =
            static_cast<int>((static_cast<size_t>(bypassDelayPos_) + n) % static_cast<size_t>(bypassDelayLength_));
    std::fill(silence_, silence_ + n, 0.0);  // a plug-in writing into an input must not leak into silence_

    // frames is never more than preparedFrames_, so every scratch pointer holds the whole piece.
    ProcessBlock(inPtrs_, outPtrs_, frames);

    for (int c = 0; c < kMaxChannels; ++c) {
        T* out = hostOut(audio, c);
        if (!out) continue;
        T* dst = out + offset;
        const double* src = outPtrs_[c];
        for (size_t i = 0; i < n; ++i) {
            // Also runs for 64-bit outputs written in place (src equals dst), so they are checked
            // for non-finite values too. In float, 1e300 becomes inf and then 0.
            const T v = static_cast<T>(src[i]);  // a double beyond float range becomes inf here
            dst[i] = std::isfinite(v) ? v : T(0);
        }
    }
    // Host channels beyond the two we process are silenced.
    for (int c = kMaxChannels; audio.outputs && c < audio.nOutputs; ++c)
        if (audio.outputs[c]) std::fill(audio.outputs[c] + offset, audio.outputs[c] + offset + frames, T(0));
}

template <class T>
void PluginCore::bypassPiece(const HostAudio<T>& audio, int offset, int frames) {
    const size_t n = static_cast<size_t>(frames);
    // Uses the same ring and position as processPiece, so switching bypass on or off keeps the
    // delayed signal continuous.
    const int delay = std::min(getLatency(), bypassDelayLength_);
    const int nIn = std::min(std::max(audio.nInputs, 0), kMaxChannels);
    // Last channel first: with a mono input processed in place, output 0 is input 0, and
    // output 1 must read it before it is overwritten.
    for (int c = kMaxChannels - 1; c >= 0; --c) {
        // A mono input feeds both outputs.
        const T* in = hostIn(audio, c < nIn ? c : 0);
        T* out = hostOut(audio, c);
        double* ring = bypassDelay_.data() + static_cast<size_t>(c) * static_cast<size_t>(bypassDelayLength_);
        int w = bypassDelayPos_;
        for (size_t i = 0; i < n; ++i) {
            const double x = in ? finite(static_cast<double>(in[offset + static_cast<int>(i)])) : 0.0;
            double y = x;
            if (delay > 0) {
                // delay never exceeds the ring length, so one wrap suffices. With delay 64, the
                // output is the input written 64 samples earlier, and delay 0 copies the input
                // straight through.
                int r = w - delay;
                if (r < 0) r += bypassDelayLength_;
                y = ring[r];
                ring[w] = x;
                if (++w == bypassDelayLength_) w = 0;
            }
            if (out) out[offset + static_cast<int>(i)] = static_cast<T>(y);
        }
    }
    if (delay > 0)
        bypassDelayPos_ =
            static_cast<int>((static_cast<size_t>(bypassDelayPos_) + n) % static_cast<size_t>(bypassDelayLength_));
    // Host outputs above the two processed channels are silenced here as well.
    for (int c = kMaxChannels; audio.outputs && c < audio.nOutputs; ++c)
        if (audio.outputs[c]) std::fill(audio.outputs[c] + offset, audio.outputs[c] + offset + frames, T(0));
}

template void PluginCore::processPiece<float>(const HostAudio<float>&, int, int);
template void PluginCore::processPiece<double>(const HostAudio<double>&, int, int);

}  // namespace fw
