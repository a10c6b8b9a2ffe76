#pragma once
// The panel's text roles: every text the editor draws names one of these, so size, letter
// spacing, case and face are decided in one table.

#include <cstdint>

namespace pmui {

struct TypeSpec {
    float size = 10.0f;     // nominal size; NanoVG draws at size x 1.2
    float tracking = 0.0f;  // letter spacing before rounding (see appliedSpacing)
    std::uint8_t caps = 0;  // upper-case ASCII letters before drawing and measuring
    std::uint8_t bold = 0;  // the bold face
    std::uint8_t mono = 0;  // the mono face; wins over bold

    constexpr float fontSize() const { return size * 1.2f; }
    // The letter spacing actually applied: whole units, so glyphs stay on the same pixel grid
    // at scale 1; tracking below one half rounds to none.
    constexpr float appliedSpacing() const {
        return tracking > 0.0f ? static_cast<float>(static_cast<int>(tracking + 0.5f)) : 0.0f;
    }
};

// The 45 roles, each {size, tracking, caps, bold, mono}; faces: neither flag "fira", bold
// "fira-b", mono "fira-m".
struct Type {
    static constexpr TypeSpec trackName{12.0f, 0.36f, 0, 1, 0};
    static constexpr TypeSpec pillAll{8.5f, 1.19f, 1, 1, 0};
    static constexpr TypeSpec presetArrow{12.0f, 0.0f, 0, 1, 0};
    static constexpr TypeSpec presetName{11.0f, 0.22f, 0, 1, 0};
    static constexpr TypeSpec presetState{8.5f, 1.19f, 1, 0, 0};
    static constexpr TypeSpec wordmark{22.0f, 3.08f, 0, 1, 0};
    static constexpr TypeSpec byline{9.0f, 1.44f, 1, 0, 0};
    static constexpr TypeSpec bandSub{10.5f, 0.63f, 0, 0, 0};
    static constexpr TypeSpec bandSubEm{10.5f, 0.63f, 0, 1, 0};
    static constexpr TypeSpec legend{10.0f, 1.8f, 1, 1, 0};
    static constexpr TypeSpec segment{11.0f, 0.88f, 1, 1, 0};
    static constexpr TypeSpec charDesc{11.0f, 0.0f, 0, 0, 0};
    static constexpr TypeSpec pill{10.0f, 1.0f, 1, 1, 0};
    static constexpr TypeSpec railTick{8.0f, 0.0f, 0, 0, 1};
    static constexpr TypeSpec anchorTag{9.0f, 0.9f, 1, 1, 0};
    static constexpr TypeSpec vizLane{9.0f, 1.62f, 1, 1, 0};
    static constexpr TypeSpec vizReadLabel{8.5f, 1.02f, 1, 1, 0};
    static constexpr TypeSpec vizRead{11.0f, 0.0f, 0, 0, 1};
    static constexpr TypeSpec knobLabel{10.0f, 1.6f, 1, 1, 0};
    static constexpr TypeSpec knobValue{12.0f, 0.0f, 0, 0, 1};
    static constexpr TypeSpec knobZone{8.5f, 1.02f, 1, 0, 0};
    static constexpr TypeSpec knobNoteEm{9.5f, 0.38f, 0, 1, 0};
    static constexpr TypeSpec knobNote{9.5f, 0.38f, 0, 0, 0};
    static constexpr TypeSpec chipName{10.5f, 0.63f, 1, 1, 0};
    static constexpr TypeSpec chipValue{9.5f, 0.0f, 0, 0, 1};
    static constexpr TypeSpec curveLabel{9.5f, 0.95f, 1, 0, 0};
    static constexpr TypeSpec lockedTitle{9.5f, 1.52f, 1, 1, 0};
    static constexpr TypeSpec lockedValue{15.0f, 0.0f, 0, 0, 1};
    static constexpr TypeSpec lockedNote{10.0f, 0.0f, 0, 0, 0};
    static constexpr TypeSpec harmValue{9.0f, 0.0f, 0, 0, 1};
    static constexpr TypeSpec anchorTitle{11.0f, 1.98f, 1, 1, 0};
    static constexpr TypeSpec anchorSub{10.0f, 0.0f, 0, 0, 0};
    static constexpr TypeSpec meterName{10.0f, 1.6f, 1, 1, 0};
    static constexpr TypeSpec meterValue{12.0f, 0.0f, 0, 0, 1};
    static constexpr TypeSpec meterNote{9.5f, 0.0f, 0, 0, 0};
    static constexpr TypeSpec vuLabel{9.0f, 1.26f, 1, 1, 0};
    static constexpr TypeSpec bandTitle{11.0f, 2.2f, 1, 1, 0};
    static constexpr TypeSpec nameSrc{9.5f, 0.29f, 0, 0, 0};
    static constexpr TypeSpec backBtn{9.5f, 1.14f, 1, 1, 0};
    static constexpr TypeSpec infoKey{10.5f, 1.47f, 1, 1, 0};
    static constexpr TypeSpec infoText{10.5f, 0.0f, 0, 0, 0};
    static constexpr TypeSpec pmGroup{9.0f, 1.62f, 1, 1, 0};
    static constexpr TypeSpec pmAction{9.0f, 0.9f, 1, 1, 0};
    static constexpr TypeSpec pmEmpty{10.5f, 0.0f, 0, 0, 0};
    static constexpr TypeSpec pmName{11.5f, 0.0f, 0, 1, 0};
};

}  // namespace pmui
