/*
 * Builds the status line's title and explanation for whichever control is hovered. controlHint
 * switches on the control: some cases point `fixed` at a constant text, and others format the
 * channel count or the editor scale into a local buffer with snprintf. The channel count comes
 * from the panel's instance count, with anything below one treated as one. The last step copies
 * whichever of the two texts was chosen into the output string. The default case chooses an idle
 * hint from the delta switches and personalSegment.
 */
#include "pmui/Hints.h"

#include <cmath>
#include <cstdio>

namespace pmui {

namespace {

// Rounded half up and truncated, as the panel prints whole numbers.
int scalePercent(float scale) {
    // Adding 0.5 and then truncating rounds half up, done in double. For example, scale 1.254
    // gives 125.9 and prints 125, while 1.256 gives 126.1 and prints 126.
    const double r = static_cast<double>(scale) * 100.0 + 0.5;
    // NaN, infinite, zero and negative scales all print as 0, and the int cast below never sees
    // them.
    if (!std::isfinite(r) || r <= 0) return 0;
    // Results of a million or more are capped so the cast to int cannot overflow; for any smaller
    // positive value the cast truncates toward zero.
    return r >= 1.0e6 ? 1000000 : static_cast<int>(r);
}

}  // namespace

void controlHint(PanelState::Ctrl ctrl, const PanelState& s, std::string& title, std::string& text) {
    // A zero or negative instance count counts as one channel, so the texts never say "0 channels"
    // and `others` never goes negative.
    const int n = s.instanceCount > 0 ? s.instanceCount : 1;
    // `others` counts the channels besides this one; with a single instance it is 0.
    const int others = n - 1;
    // The suffix for "channel": n = 1 prints "1 channel", n = 3 prints "3 channels".
    const char* plural = n >= 2 ? "s" : "";
    // snprintf cuts any longer text to fit this buffer and always terminates it.
    char buf[320];
    // Keeps buf a valid empty C string before any case writes to it.
    buf[0] = '\0';
    const char* fixed = nullptr;  // a text without values, used as it stands

    // Each case sets the title and fills either `fixed` or buf; which one is used is decided only
    // after the switch.
    switch (ctrl) {
        case Ctrl::Sag:
            title = "Sag";
            std::snprintf(buf, sizeof buf,
                          "How far the shared supply is allowed to give way. Global: all %d channel%s dip together. "
                          "Past 0.70 it stops being a mixing tool and becomes an effect.",
                          n, plural);
            break;
        case Ctrl::Drift:
            title = "Drift";
            std::snprintf(buf, sizeof buf,
                          "One shared time base, so all %d channel%s waver together. The character sets the default "
                          "- only reel turns it on - but it stays adjustable everywhere.",
                          n, plural);
            break;
        case Ctrl::MachineDrive:
            title = "Machine drive";
            fixed =
                "How hard the machine itself is set up, on top of each track's own amount. It scales every track "
                "proportionally, so it cannot flatten the balance you have built.";
            break;
        case Ctrl::Character:
            title = "Character";
            fixed =
                "What the machine is made of. It belongs to the MACHINE, not to this track - every instance changes "
                "with it.";
            break;
        case Ctrl::Advanced:
            title = "Advanced";
            fixed =
                "What the machine is made of. It sits at machine level, not track level - and trim is never "
                "editable.";
            break;
        case Ctrl::Quality:
            title = "Quality";
            fixed =
                "Oversampling. A saturator makes harmonics above Nyquist; without it they fold straight back down as "
                "aliasing.";
            break;
        case Ctrl::Drive:
            title = "Drive";
            fixed =
                "How hard this track pushes into the machine. The only amount that is per track - the character is "
                "shared.";
            break;
        case Ctrl::Mix:
            title = "Mix";
            // `%%` prints a literal percent sign. The count here is `others`, because it is the
            // remaining channels that dip.
            std::snprintf(buf, sizeof buf,
                          "Dry/wet blend for this track. An OUTPUT blend only: the channel still hits the machine at "
                          "full drive, so a track at 0 %% keeps loading the rail and still makes the other %d dip.",
                          others);
            break;
        case Ctrl::Out:
            title = "Out";
            fixed =
                "Output trim for this track, after the machine. Level-match by hand - Pelmor never rides your gain "
                "for you.";
            break;
        case Ctrl::Anchor:
            title = "Anchor";
            // Uses `others` rather than n, since the anchored channel loads the supply but does
            // not sag itself.
            std::snprintf(buf, sizeof buf,
                          "An anchored channel keeps loading the supply - it still makes the other %d dip - but it "
                          "does not sag itself.",
                          others);
            break;
        case Ctrl::TrackName:
            title = "Track name";
            fixed =
                "Pelmor takes the name the DAW gives the track. Rename it here if the host's name is unhelpful - "
                "clear the field to fall back to the DAW's.";
            break;
        case Ctrl::Rail:
            title = "The rail";
            std::snprintf(buf, sizeof buf,
                          "The shared supply, over 12 dB. It is FULL at rest and thins as the %d channel%s pull on it "
                          "together.",
                          n, plural);
            break;
        case Ctrl::Load:
            title = "The load";
            fixed =
                "Everyone's demand, with this track's share in the lighter tone. This is where you see your own "
                "track dip because of the others.";
            break;
        case Ctrl::Preset:
            title = "Preset";
            fixed =
                "A preset carries the machine only - character, advanced, sag, drift. It never touches drive or "
                "anchor, so recalling one cannot flatten your balance.";
            break;
        case Ctrl::Compare:
            title = "Compare";
            fixed =
                "Two live slots. Switching stores the settings you are leaving and recalls the other side - it covers "
                "the whole machine plus every track's drive, mix, out and anchor.";
            break;
        case Ctrl::Undo:
            title = "Undo";
            fixed =
                "Machine-wide: it steps back changes made to any instance, not just this one. A single move on SAG "
                "touches them all, so the host's own undo could not do this.";
            break;
        case Ctrl::Redo:
            title = "Redo";
            fixed = "Steps forward again.";
            break;
        case Ctrl::Bypass:
            title = "Bypass";
            // This hint takes two counts: n for the "all at once" half and `others` for the
            // channels that keep sounding the same.
            std::snprintf(buf, sizeof buf,
                          "Top half: this track only. Bottom half: all %d at once, without touching anybody's switch "
                          "- turn it off and each track goes back to its own. Either way the channel keeps loading "
                          "the shared rail, so the other %d sound the same while you compare.",
                          n, others);
            break;
        case Ctrl::Match:
            title = "Level match";
            std::snprintf(buf, sizeof buf,
                          "Makes bypass compare at equal loudness, so you judge what the machine does to the sound "
                          "and not how much louder it made it. On by default - an unmatched A/B mostly proves you "
                          "added gain. Top half: this track. Bottom half: all %d, which is what makes a whole-machine "
                          "bypass an honest comparison.",
                          n);
            break;
        case Ctrl::Delta:
            title = "Delta";
            std::snprintf(buf, sizeof buf,
                          "Hear only what the machine adds. Top half: this track. Bottom half: all %d, which is how "
                          "you hear what the machine is doing to the desk as a whole. A monitoring mode, not an "
                          "effect - leave it on and you will render the difference instead of the mix.",
                          n);
            break;
        case Ctrl::Resize:
            title = "Resize";
            // scalePercent turns uiScale into a whole percent; for example, a scale of 1.5 prints
            // "currently 150 %".
            std::snprintf(buf, sizeof buf, "Drag to resize the window - currently %d %%.", scalePercent(s.uiScale));
            break;
        default:
            // Nothing hovered, or a control without a hint of its own: the idle hint, which warns
            // while delta is on because then the mix is not what is heard.
            if (s.delta || s.allDelta) {
                title = "Delta";
                fixed = s.allDelta ? "Every instance is in delta. You are hearing ONLY what the machine adds. Turn it "
                                     "off before you render."
                                   : "You are hearing ONLY what the machine adds. Turn it off before you render.";
            } else if (s.personalSegment) {
                title = "Pelmor";
                std::snprintf(buf, sizeof buf,
                              "One machine, %d channel%s, under a name of this user's own: another user's file holds "
                              "the shared name. Hover a control to see what it does.",
                              n, plural);
            } else {
                title = "Pelmor";
                std::snprintf(buf, sizeof buf, "One machine, %d channel%s. Hover a control to see what it does.", n,
                              plural);
            }
            break;
    }
    // `fixed` is non-null only in the cases that set it; every other case uses what snprintf wrote
    // into buf. The assignment copies the chosen text into the string before buf goes out of
    // scope.
    text = fixed ? fixed : buf;
}

}  // namespace pmui
