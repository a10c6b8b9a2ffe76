#include "pmui/Palette.h"

namespace pmui {

namespace {

// Luminance weights (Rec. 709) and how much colour and brightness a tinted colour keeps.
constexpr float kLumaR = 0.213f;
constexpr float kLumaG = 0.715f;
constexpr float kLumaB = 0.072f;
constexpr float kTintSaturation = 0.15f;
constexpr float kTintBrightness = 0.62f;

// Channels outside 0..1 (or NaN) from a careless caller would reach the GPU as they are.
float clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

NVGcolor build(float r, float g, float b, float a) {
    const NVGcolor c = nvgRGBAf(clamp01(r), clamp01(g), clamp01(b), clamp01(a));
    return tintMode() != 0 ? tintFilter(c) : c;
}

}  // namespace

NVGcolor tintFilter(NVGcolor c) {
    const float l = kLumaR * c.r + kLumaG * c.g + kLumaB * c.b;
    auto channel = [l](float v) { return (l + (v - l) * kTintSaturation) * kTintBrightness; };
    return nvgRGBAf(channel(c.r), channel(c.g), channel(c.b), c.a);
}

NVGcolor rgb(int r, int g, int b) { return rgba(r, g, b, 255); }

NVGcolor rgba(int r, int g, int b, int a) {
    return build(static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f, static_cast<float>(b) / 255.0f,
                 static_cast<float>(a) / 255.0f);
}

NVGcolor rgbaf(float r, float g, float b, float a) { return build(r, g, b, a); }

}  // namespace pmui
