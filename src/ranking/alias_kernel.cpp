// Alias-grouping kernel. On x86-64 it is compiled for AVX-512, AVX2 and the
// SSE2 baseline and chosen once at run time; other processors run the 4-lane
// kernel (NEON on arm64). The arithmetic is the same in all of them: lane-wise
// single-precision multiply, then add (the build forbids contraction into
// fused multiply-adds).
#include "ranking/alias_kernel.hpp"

#include "platform/platform.hpp"

namespace lvx::ranking {
namespace {

using platform::simd::f32x4;
using platform::simd::ge_mask;
using platform::simd::load;
using platform::simd::splat;
#if defined(LVX_SIMD_X86)
using platform::simd::f32x8;
using platform::simd::f32x16;
#endif

// V: the native vector of the instruction set (W lanes); a panel of 16 rows
// is 16 / W vectors. NR rows of the block advance against NP panels at once.
template <class V, int NR, int NP>
LVX_ALWAYS_INLINE void kernel_body(const AliasKernelArgs& a) {
    constexpr int W = static_cast<int>(sizeof(V) / sizeof(float));
    constexpr int K = 16 / W;
    const std::size_t stride = a.stride;
    // Element i of row row0 + r sits in the row's own panel at lane (row0 + r) % 16.
    const float* row_base = a.panels + (a.row0 / 16) * stride + (a.row0 % 16);
    const V thr = splat<V>(a.threshold);

    for (std::size_t p = a.panel_begin; p < a.panel_end; p += NP) {
        const std::size_t np = (a.panel_end - p) < static_cast<std::size_t>(NP) ? (a.panel_end - p) : NP;
        V acc[NR][NP * K];
        for (int r = 0; r < NR; ++r) {
            for (int q = 0; q < NP * K; ++q) acc[r][q] = splat<V>(0.0f);
        }
        const float* pan[NP];
        for (int q = 0; q < NP; ++q) {
            // A short last step repeats its first panel; those lanes are not stored.
            pan[q] = a.panels + (p + (static_cast<std::size_t>(q) < np ? q : 0)) * stride;
        }
        for (std::size_t i = 0; i < a.length; ++i) {
            V b[NP * K];
            for (int q = 0; q < NP; ++q) {
                for (int h = 0; h < K; ++h) b[q * K + h] = load<V>(pan[q] + i * 16 + h * W);
            }
            for (int r = 0; r < NR; ++r) {
                const V x = splat<V>(row_base[i * 16 + r]);
                for (int q = 0; q < NP * K; ++q) acc[r][q] = acc[r][q] + x * b[q];
            }
        }
        for (int r = 0; r < NR; ++r) {
            for (int q = 0; q < NP && static_cast<std::size_t>(q) < np; ++q) {
                unsigned mask = 0;
                for (int h = 0; h < K; ++h) mask |= ge_mask(acc[r][q * K + h], thr) << (h * W);
                a.masks[static_cast<std::size_t>(r) * a.mask_stride + p + q] = static_cast<std::uint16_t>(mask);
            }
        }
    }
}

#if defined(LVX_SIMD_X86)
LVX_TARGET("avx512f") void kernel_avx512(const AliasKernelArgs& a) { kernel_body<f32x16, 8, 2>(a); }
LVX_TARGET("avx2") void kernel_avx2(const AliasKernelArgs& a) { kernel_body<f32x8, 4, 1>(a); }
void kernel_sse2(const AliasKernelArgs& a) { kernel_body<f32x4, 2, 1>(a); }
#elif defined(LVX_ARM64) && !defined(LVX_PLATFORM_GENERIC)
void kernel_neon(const AliasKernelArgs& a) { kernel_body<f32x4, 4, 1>(a); }
#else
void kernel_generic(const AliasKernelArgs& a) { kernel_body<f32x4, 2, 1>(a); }
#endif

struct Choice {
    void (*fn)(const AliasKernelArgs&);
    std::size_t rows;
    const char* isa;
};

const Choice& choice() {
    static const Choice c = [] {
#if defined(LVX_SIMD_X86)
#if defined(LORVEX_ALIAS_ISA)  // development builds: 1 = sse2, 2 = avx2, 3 = avx512f
        if (LORVEX_ALIAS_ISA == 1) return Choice{&kernel_sse2, 2, "sse2"};
        if (LORVEX_ALIAS_ISA == 2) return Choice{&kernel_avx2, 4, "avx2"};
#endif
        const platform::X86Features& cpu = platform::x86_features();
        if (cpu.avx512f) return Choice{&kernel_avx512, 8, "avx512f"};
        if (cpu.avx2) return Choice{&kernel_avx2, 4, "avx2"};
        return Choice{&kernel_sse2, 2, "sse2"};
#elif defined(LVX_ARM64) && !defined(LVX_PLATFORM_GENERIC)
        return Choice{&kernel_neon, 4, "neon"};
#else
        return Choice{&kernel_generic, 2, "generic"};
#endif
    }();
    return c;
}

}  // namespace

std::size_t alias_kernel_rows() { return choice().rows; }
void alias_kernel(const AliasKernelArgs& a) { choice().fn(a); }
const char* alias_kernel_isa() { return choice().isa; }

}  // namespace lvx::ranking
