/*
 * Gives each grey value of a byte volume a soft share in a few classes. The fit sees the volume
 * only through its 256-bin histogram, so after one counting pass its cost no longer depends on the
 * number of voxels. The membership step calls the fit, evaluates the mixture once per grey value
 * into a table and copies one table row per voxel. Bin 0 stays out of both steps, and the classes
 * leave the fit sorted by mean, which lets channel k mean the same rank in volumes fitted
 * separately.
 */
#include "GreyMemberships.h"

#include <algorithm>
#include <cmath>

GreyRefinementModel GreyRefinementModelNamed(const std::string &name)
{
    // The comparison is exact, so "Tissue" with a capital gives Intensity too.
    return name == "tissue" ? GreyRefinementModel::Tissue : GreyRefinementModel::Intensity;
}

GreyTissueMixture FitGreyTissueMixture(const unsigned char *volume, size_t n)
{
    constexpr int K = kGreyTissueClasses;
    double histogram[256] = {};
    for (size_t v = 0; v < n; ++v)
        histogram[volume[v]] += 1.0;
    histogram[0] = 0.0;
    // The faint noise of the background (below a tenth of the 99th
    // percentile) belongs to no class.
    {
        double all = 0.0, below = 0.0;
        for (int b = 1; b < 256; ++b)
            all += histogram[b];
        int p99 = 255;
        for (int b = 1; b < 256; ++b) {
            below += histogram[b];
            if (below >= 0.99 * all) {
                p99 = b;
                break;
            }
        }
        // With a 99th percentile of 200, bins 1 to 19 are cleared; below 20 the bound is 1 and
        // nothing is.
        for (int b = 1; b < std::max(1, p99 / 10); ++b)
            histogram[b] = 0.0;
    }
    double total = 0.0;
    for (int b = 1; b < 256; ++b)
        total += histogram[b];

    GreyTissueMixture m;
    // An empty histogram would make the divisions by total meaningless; for four classes the means
    // returned are 31.875, 95.625, 159.375 and 223.125.
    if (total <= 0.0) {
        for (int k = 0; k < K; ++k) {
            m.weight[k] = 1.0 / K;
            m.mean[k] = 255.0 * (k + 0.5) / K;
            m.sigma[k] = 255.0 / K;
        }
        return m;
    }
    // Start: means evenly spread between the 1st and the 99th percentile,
    // moved by k-means over the histogram, each class's spread then measured.
    {
        auto percentile = [&](double q) {
            double below = 0.0;
            for (int b = 1; b < 256; ++b) {
                below += histogram[b];
                if (below >= q * total)
                    return b;
            }
            return 255;
        };
        const double low = percentile(0.01), high = percentile(0.99);
        for (int k = 0; k < K; ++k)
            m.mean[k] = low + (high - low) * (k + 0.5) / K;
        int nearest[256] = {};
        for (int iteration = 0; iteration < 50; ++iteration) {
            for (int b = 1; b < 256; ++b) {
                nearest[b] = 0;
                for (int k = 1; k < K; ++k)
                    if (std::fabs(b - m.mean[k]) < std::fabs(b - m.mean[nearest[b]]))
                        nearest[b] = k;
            }
            for (int k = 0; k < K; ++k) {
                double w = 0.0, s = 0.0;
                for (int b = 1; b < 256; ++b)
                    if (nearest[b] == k) {
                        w += histogram[b];
                        s += histogram[b] * b;
                    }
                // A class without counts keeps its mean instead of dividing by zero.
                if (w > 0.0)
                    m.mean[k] = s / w;
            }
        }
        for (int k = 0; k < K; ++k) {
            double w = 0.0, var = 0.0;
            for (int b = 1; b < 256; ++b)
                if (nearest[b] == k) {
                    w += histogram[b];
                    var += histogram[b] * (b - m.mean[k]) * (b - m.mean[k]);
                }
            // The floor leaves an empty class a positive weight, so it can still win a share in
            // the iterations below.
            m.weight[k] = std::max(w / total, 1.0e-3);
            m.sigma[k] = std::max(2.0, w > 0.0 ? std::sqrt(var / w) : 255.0 / (2.0 * K));
        }
    }
    const double minSigma = 2.0;
    double posterior[256][K];
    for (int iteration = 0; iteration < 100; ++iteration) {
        for (int b = 1; b < 256; ++b) {
            double sum = 0.0;
            for (int k = 0; k < K; ++k) {
                const double d = (b - m.mean[k]) / m.sigma[k];
                // The constant factor of the Gaussian is left out because it cancels in the
                // normalisation.
                posterior[b][k] = m.weight[k] / m.sigma[k] * std::exp(-0.5 * d * d);
                sum += posterior[b][k];
            }
            for (int k = 0; k < K; ++k)
                posterior[b][k] = sum > 0.0 ? posterior[b][k] / sum : 1.0 / K;
        }
        for (int k = 0; k < K; ++k) {
            double w = 0.0, s = 0.0;
            for (int b = 1; b < 256; ++b) {
                w += histogram[b] * posterior[b][k];
                s += histogram[b] * posterior[b][k] * b;
            }
            // A class that received no mass keeps its previous weight, mean and sigma.
            if (w <= 0.0)
                continue;
            const double mean = s / w;
            double var = 0.0;
            for (int b = 1; b < 256; ++b)
                var += histogram[b] * posterior[b][k] * (b - mean) * (b - mean);
            m.weight[k] = w / total;
            m.mean[k] = mean;
            // The floor on sigma stops a class from collapsing onto a single bin, where the
            // division by sigma would fail.
            m.sigma[k] = std::max(minSigma, std::sqrt(var / w));
        }
    }
    // Darkest class first.
    int order[K];
    for (int k = 0; k < K; ++k)
        order[k] = k;
    std::sort(order, order + K, [&](int a, int b) { return m.mean[a] < m.mean[b]; });
    GreyTissueMixture sorted;
    for (int k = 0; k < K; ++k) {
        sorted.weight[k] = m.weight[order[k]];
        sorted.mean[k] = m.mean[order[k]];
        sorted.sigma[k] = m.sigma[order[k]];
    }
    return sorted;
}

std::vector<float> GreyTissueMemberships(const unsigned char *volume, size_t n)
{
    constexpr int K = kGreyTissueClasses;
    const GreyTissueMixture m = FitGreyTissueMixture(volume, n);
    // Row 0 is not filled in below, so background voxels get zero in all channels.
    float table[256][K] = {};
    for (int b = 1; b < 256; ++b) {
        double p[K], sum = 0.0;
        for (int k = 0; k < K; ++k) {
            const double d = (b - m.mean[k]) / m.sigma[k];
            p[k] = m.weight[k] / m.sigma[k] * std::exp(-0.5 * d * d);
            sum += p[k];
        }
        // Far in a tail every density underflows: the nearest class takes it.
        if (!(sum > 0.0)) {
            // The other densities are zero here, so the row becomes one-hot; the means are
            // ascending, so mean[0] is the darkest.
            const int k = b < m.mean[0] ? 0 : K - 1;
            p[k] = sum = 1.0;
        }
        for (int k = 0; k < K; ++k)
            table[b][k] = static_cast<float>(p[k] / sum);
    }
    std::vector<float> out(n * K);
    for (size_t v = 0; v < n; ++v)
        std::copy(table[volume[v]], table[volume[v]] + K, out.data() + v * K);
    return out;
}
