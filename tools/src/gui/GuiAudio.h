// The GUI host's audio thread: silence in, one block at a time at the audio rate, as a DAW's
// engine keeps calling an open plug-in while its transport stands still. The plug-in's control
// ticks (the machine's rail, the names and loads it publishes, its meters) only run there.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace phost::gui {

class AudioPump {
public:
    static constexpr int kFrames = 512;
    static constexpr double kRate = 48000.0;

    // Called on the audio thread: `begin` once, `block` per block with two input and two output
    // channels of kFrames samples, `end` once when stopped.
    struct Calls {
        std::function<void()> begin;
        std::function<void(float* const* in, float* const* out, int frames)> block;
        std::function<void()> end;
    };

    AudioPump() = default;
    AudioPump(const AudioPump&) = delete;
    AudioPump& operator=(const AudioPump&) = delete;
    ~AudioPump() { stop(); }

    bool running() const { return thread_.joinable(); }

    void start(Calls calls) {
        stop();
        run_.store(true);
        thread_ = std::thread([this, calls = std::move(calls)] {
            std::vector<float> buffers(4 * kFrames, 0.0f);
            float* in[2] = {buffers.data(), buffers.data() + kFrames};
            float* out[2] = {buffers.data() + 2 * kFrames, buffers.data() + 3 * kFrames};
            if (calls.begin) calls.begin();
            const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(kFrames / kRate));
            auto next = std::chrono::steady_clock::now();
            while (run_.load()) {
                std::fill(buffers.begin(), buffers.begin() + 2 * kFrames, 0.0f);
                calls.block(in, out, kFrames);
                next += period;
                std::this_thread::sleep_until(next);
            }
            if (calls.end) calls.end();
        });
    }

    void stop() {
        run_.store(false);
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> run_{false};
    std::thread thread_;
};

}  // namespace phost::gui
