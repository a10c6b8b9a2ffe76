/*
 * Designs the filter coefficients of the band and tilt stages and evaluates their frequency
 * responses. Every design frequency passes through designOmega, which caps it at
 * kMaxDesignFraction of the rate so that no filter is designed at or beyond Nyquist.
 * BandBehaviour::rebuild has to run after bump, narrow or sampleRate changes. transferAt then
 * blends the bump peak with the series pair of shelves by an amount.
 */
#include "BandBehaviour.h"

#include <cmath>
#include <numbers>

namespace pelmor {

double designOmega(double twoPiF, double rate) {
    const double limit = 2.0 * std::numbers::pi * kMaxDesignFraction * rate;
    // The result is in radians per sample: at 48000, a 1000 Hz request gives 2π·1000/48000 ≈
    // 0.131, unless the cap is lower.
    return (twoPiF < limit ? twoPiF : limit) / rate;
}

Section designHighPass(double hz, double fs) {
    const double w = designOmega(2.0 * std::numbers::pi * hz, fs);
    const double cw = std::cos(w);
    // alpha with Q = 1/√2 makes this a Butterworth second-order high-pass; every coefficient is
    // divided by a0, so a0 itself becomes 1.
    const double alpha = std::sin(w) / std::sqrt(2.0);
    const double a0 = 1.0 + alpha;
    Section s;
    s.b0 = (1.0 + cw) / 2.0 / a0;
    s.b1 = -(1.0 + cw) / a0;
    s.b2 = s.b0;
    s.a1 = -2.0 * cw / a0;
    s.a2 = (1.0 - alpha) / a0;
    return s;
}

void TiltFilter::prepare(double fs) {
    // A bilinear one-pole low-pass at 1000 Hz, prewarped through tan. setTilt's gain then splits
    // the signal around it.
    const double t = std::tan(designOmega(2.0 * std::numbers::pi * 1000.0, fs) / 2.0);
    b0 = t / (1.0 + t);
    b1 = b0;
    a1 = (t - 1.0) / (1.0 + t);
    clear();
}

void TiltFilter::setTilt(double tiltDb) {
    on = std::fabs(tiltDb) >= 1e-6;
    // dB/40 gives the square root of the tilt's linear gain. response divides the low part by it
    // and multiplies the high part by it, so the two ends differ by the full tiltDb: 6 dB gives
    // gain ≈ 1.41, lows at -3 dB and highs at +3 dB.
    gain = std::pow(10.0, tiltDb / 40.0);
}

std::complex<double> TiltFilter::response(double omega) const {
    if (!on) return {1.0, 0.0};
    const std::complex<double> z1 = std::polar(1.0, -omega);
    const std::complex<double> lp = (b0 + b1 * z1) / (1.0 + a1 * z1);
    return lp / gain + gain * (1.0 - lp);
}

void BandBehaviour::rebuild() {
    // With both at zero, the designs are skipped and transferAt returns unity.
    enabled = (bump != 0.0 || narrow != 0.0);
    if (!enabled) return;
    const double rate = sampleRate;
    {
        // Peaking section with A = 10^(bump/40); bump 0 makes A = 1, and the section passes the
        // signal unchanged.
        const double A = std::pow(10.0, bump / 40.0);
        const double w = designOmega(785.3981633974482, rate);
        const double alpha = std::sin(w) / 0.8;
        const double cw = std::cos(w);
        const double a0 = 1.0 + alpha / A;
        bumpEq.setCoefficients((1.0 + alpha * A) / a0, -2.0 * cw / a0, (1.0 - alpha * A) / a0, -2.0 * cw / a0,
                               (1.0 - alpha / A) / a0);
    }
    // Both shelves share one A from -narrow, so a positive narrow cuts both ends of the band by
    // the same amount.
    const double A = std::pow(10.0, -narrow / 40.0);
    const double sqrtA = std::sqrt(A);
    {
        const double w = designOmega(408.4070449666731, rate);
        const double cw = std::cos(w);
        const double beta = 2.0 * sqrtA * std::sin(w) / 1.6;
        const double a0 = (A + 1.0) + (A - 1.0) * cw + beta;
        lowShelf.setCoefficients(A * ((A + 1.0) - (A - 1.0) * cw + beta) / a0,
                                 2.0 * A * ((A - 1.0) - (A + 1.0) * cw) / a0,
                                 A * ((A + 1.0) - (A - 1.0) * cw - beta) / a0, -2.0 * ((A - 1.0) + (A + 1.0) * cw) / a0,
                                 ((A + 1.0) + (A - 1.0) * cw - beta) / a0);
    }
    {
        const double w = designOmega(21362.83004441059, rate);
        const double cw = std::cos(w);
        const double beta = 2.0 * sqrtA * std::sin(w) / 1.414;
        const double a0 = (A + 1.0) - (A - 1.0) * cw + beta;
        highShelf.setCoefficients(A * ((A + 1.0) + (A - 1.0) * cw + beta) / a0,
                                  -2.0 * A * ((A - 1.0) + (A + 1.0) * cw) / a0,
                                  A * ((A + 1.0) + (A - 1.0) * cw - beta) / a0, 2.0 * ((A - 1.0) - (A + 1.0) * cw) / a0,
                                  ((A + 1.0) - (A - 1.0) * cw - beta) / a0);
    }
}

std::complex<double> BandBehaviour::transferAt(double omega, double amount) const {
    if (!enabled) return {1.0, 0.0};
    // amount 0 gives only the bump and 1 gives only the two shelves in series; in between is a
    // linear blend of the two complex responses.
    return (1.0 - amount) * bumpEq.response(omega) + amount * lowShelf.response(omega) * highShelf.response(omega);
}

}  // namespace pelmor
