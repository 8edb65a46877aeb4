// Compiler-, processor- and system-specific pieces, kept in one place: bit
// scans, byte swaps, prefetch hints, large-page allocation, the 64x64->128-bit
// multiply, byte-string search, function attributes, x86 feature detection
// and the float lanes of the SIMD kernels. Everything else in the code base is plain C++20.
//
// Define LVX_PLATFORM_GENERIC to build the portable twins only (no compiler
// builtins, no SIMD), as a compiler without them would.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__linux__) && !defined(LVX_PLATFORM_GENERIC)
#include <sys/mman.h>
#include <unistd.h>
#endif

#if defined(_MSC_VER)
#include <intrin.h>
#include <stdlib.h>
#endif

// ---- processor -------------------------------------------------------------

// x86-64 (not Arm64EC, which defines _M_X64 as well).
#if (defined(__x86_64__) || defined(_M_X64) || defined(_M_AMD64)) && !defined(_M_ARM64EC)
#define LVX_X86_64 1
#elif defined(__aarch64__) || defined(_M_ARM64)
#define LVX_ARM64 1
#endif

#if defined(LVX_X86_64) && !defined(LVX_PLATFORM_GENERIC)
#define LVX_SIMD_X86 1  // SSE2 is the x86-64 baseline; AVX2/AVX-512/SHA by run-time dispatch
#include <immintrin.h>
#if !defined(_MSC_VER)
#include <cpuid.h>
#endif
#endif

// GCC and Clang (including clang-cl, which defines _MSC_VER as well).
#if (defined(__GNUC__) || defined(__clang__)) && !defined(LVX_PLATFORM_GENERIC)
#define LVX_GNU 1
#endif

// ---- attributes --------------------------------------------------------------

#if defined(_MSC_VER) && !defined(__clang__)
#define LVX_ALWAYS_INLINE __forceinline
#elif defined(__GNUC__) || defined(__clang__)
#define LVX_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define LVX_ALWAYS_INLINE inline
#endif

#if defined(_MSC_VER) && !defined(__clang__)
#define LVX_NOINLINE __declspec(noinline)
#elif defined(__GNUC__) || defined(__clang__)
#define LVX_NOINLINE __attribute__((noinline))
#else
#define LVX_NOINLINE
#endif

// Compiles one function for an instruction-set extension (GCC/Clang). MSVC
// accepts every intrinsic in every function and needs nothing.
#if defined(__GNUC__) || defined(__clang__)
#define LVX_TARGET(isa) __attribute__((target(isa)))
#else
#define LVX_TARGET(isa)
#endif

// Symbol exported from a shared library (everything else is hidden).
#if defined(_WIN32)
#define LVX_EXPORT __declspec(dllexport)
#elif defined(__GNUC__) || defined(__clang__)
#define LVX_EXPORT __attribute__((visibility("default")))
#else
#define LVX_EXPORT
#endif

namespace lvx::platform {

// ---- bits --------------------------------------------------------------------

// Trailing / leading zero bits; x must not be 0.
LVX_ALWAYS_INLINE int ctz32(std::uint32_t x) noexcept {
#if defined(LVX_GNU)
    return __builtin_ctz(x);
#else
    return std::countr_zero(x);
#endif
}
LVX_ALWAYS_INLINE int ctz64(std::uint64_t x) noexcept {
#if defined(LVX_GNU)
    return __builtin_ctzll(x);
#else
    return std::countr_zero(x);
#endif
}
LVX_ALWAYS_INLINE int clz32(std::uint32_t x) noexcept {
#if defined(LVX_GNU)
    return __builtin_clz(x);
#else
    return std::countl_zero(x);
#endif
}
LVX_ALWAYS_INLINE int clz64(std::uint64_t x) noexcept {
#if defined(LVX_GNU)
    return __builtin_clzll(x);
#else
    return std::countl_zero(x);
#endif
}
LVX_ALWAYS_INLINE int popcount64(std::uint64_t x) noexcept { return std::popcount(x); }

LVX_ALWAYS_INLINE std::uint32_t bswap32(std::uint32_t x) noexcept {
#if defined(LVX_GNU)
    return __builtin_bswap32(x);
#elif defined(_MSC_VER) && !defined(LVX_PLATFORM_GENERIC)
    return _byteswap_ulong(x);
#else
    return (x >> 24) | ((x >> 8) & 0xff00u) | ((x << 8) & 0xff0000u) | (x << 24);
#endif
}
LVX_ALWAYS_INLINE std::uint64_t bswap64(std::uint64_t x) noexcept {
#if defined(LVX_GNU)
    return __builtin_bswap64(x);
#elif defined(_MSC_VER) && !defined(LVX_PLATFORM_GENERIC)
    return _byteswap_uint64(x);
#else
    return (static_cast<std::uint64_t>(bswap32(static_cast<std::uint32_t>(x))) << 32) |
           bswap32(static_cast<std::uint32_t>(x >> 32));
#endif
}

// Unaligned little-endian loads and stores (byte i in bits 8i..8i+7).
LVX_ALWAYS_INLINE std::uint32_t load_le32(const void* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = bswap32(v);
    return v;
}
LVX_ALWAYS_INLINE std::uint64_t load_le64(const void* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = bswap64(v);
    return v;
}
LVX_ALWAYS_INLINE void store_le64(void* p, std::uint64_t v) noexcept {
    if constexpr (std::endian::native == std::endian::big) v = bswap64(v);
    std::memcpy(p, &v, 8);
}

// Full 128-bit product of a and b: returns the low half, stores the high half.
LVX_ALWAYS_INLINE std::uint64_t mul128(std::uint64_t a, std::uint64_t b, std::uint64_t* hi) noexcept {
#if defined(LVX_GNU) && defined(__SIZEOF_INT128__)
    __extension__ typedef unsigned __int128 u128;
    const u128 r = static_cast<u128>(a) * b;
    *hi = static_cast<std::uint64_t>(r >> 64);
    return static_cast<std::uint64_t>(r);
#elif defined(_MSC_VER) && defined(LVX_X86_64) && !defined(LVX_PLATFORM_GENERIC)
    return _umul128(a, b, hi);
#elif defined(_MSC_VER) && defined(LVX_ARM64) && !defined(LVX_PLATFORM_GENERIC)
    *hi = __umulh(a, b);
    return a * b;
#else
    const std::uint64_t a0 = a & 0xffffffffu, a1 = a >> 32, b0 = b & 0xffffffffu, b1 = b >> 32;
    const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const std::uint64_t mid = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
    *hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
    return (mid << 32) | (p00 & 0xffffffffu);
#endif
}

// ---- memory ------------------------------------------------------------------

// Hints that *p will be read (or written) soon. Never faults.
LVX_ALWAYS_INLINE void prefetch(const void* p) noexcept {
#if defined(LVX_GNU)
    __builtin_prefetch(p);
#elif defined(_MSC_VER) && defined(LVX_SIMD_X86)
    _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0);
#elif defined(_MSC_VER) && defined(LVX_ARM64) && !defined(LVX_PLATFORM_GENERIC)
    __prefetch(p);
#else
    (void)p;
#endif
}
LVX_ALWAYS_INLINE void prefetch_for_write(const void* p) noexcept {
#if defined(LVX_GNU)
    __builtin_prefetch(p, 1);
#else
    prefetch(p);
#endif
}

// Allocator for large arrays with scattered access (hash tables, scatter
// targets): a block of at least kLargePageMinBytes is aligned to a large page
// and, on Linux, advised to be backed by large pages (transparent huge pages
// in "madvise" mode), which saves one TLB miss per random access and most
// page faults. Elsewhere it is a plain allocation, and a smaller block is
// aligned to a cache line.
inline constexpr std::size_t kLargePage = std::size_t{1} << 21;
inline constexpr std::size_t kLargePageMinBytes = 2 * kLargePage;

// Advises large pages for the whole large pages inside [p, p + bytes) (a
// hint: nothing changes where there are none or it fails). For buffers that
// someone else allocated, such as a bytes object that is being filled.
inline void advise_large_pages(void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE) && !defined(LVX_PLATFORM_GENERIC)
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = (at + kLargePage - 1) & ~std::uintptr_t{kLargePage - 1};
    const std::uintptr_t last = (at + bytes) & ~std::uintptr_t{kLargePage - 1};
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

// Smaller blocks start on a cache line, so that tables of line-sized groups
// of entries stay aligned.
inline constexpr std::size_t kCacheLine = 64;

inline void* allocate_large(std::size_t bytes) {
    if (bytes < kLargePageMinBytes) return ::operator new(bytes, std::align_val_t{kCacheLine});
    void* const p = ::operator new(bytes, std::align_val_t{kLargePage});
    advise_large_pages(p, bytes);
    return p;
}
inline void deallocate_large(void* p, std::size_t bytes) noexcept {
    if (bytes < kLargePageMinBytes) {
        ::operator delete(p, std::align_val_t{kCacheLine});
    } else {
        ::operator delete(p, std::align_val_t{kLargePage});
    }
}

// Gives the memory of the whole pages inside [p, p + bytes), part of a live
// block, back to the system; they read as zero if touched again. Returns
// false where that cannot be done (nothing changes then).
inline bool release_pages(void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_DONTNEED) && !defined(LVX_PLATFORM_GENERIC)
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = (at + page - 1) & ~(page - 1);
    const std::uintptr_t last = (at + bytes) & ~(page - 1);
    return last <= first || ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) == 0;
#else
    (void)p;
    (void)bytes;
    return false;
#endif
}

template <class T>
struct LargePageAllocator {
    using value_type = T;
    LargePageAllocator() noexcept = default;
    template <class U>
    LargePageAllocator(const LargePageAllocator<U>&) noexcept {}
    static_assert(alignof(T) <= kCacheLine);
    T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(allocate_large(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { deallocate_large(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const LargePageAllocator<U>&) const noexcept { return true; }
};

// A vector whose large buffers use LargePageAllocator.
template <class T>
using large_vector = std::vector<T, LargePageAllocator<T>>;

// A fixed-size array of a trivial type from allocate_large, left
// uninitialised.
template <class T>
class LargeArray {
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);

public:
    LargeArray() noexcept = default;
    explicit LargeArray(std::size_t n) : p_(LargePageAllocator<T>().allocate(n)), n_(n), allocated_(n) {}
    LargeArray(LargeArray&& o) noexcept
        : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)), allocated_(std::exchange(o.allocated_, 0)) {}
    LargeArray& operator=(LargeArray&& o) noexcept {
        std::swap(p_, o.p_);
        std::swap(n_, o.n_);
        std::swap(allocated_, o.allocated_);
        return *this;
    }
    ~LargeArray() { reset(); }
    void reset() noexcept {
        if (p_ != nullptr) LargePageAllocator<T>().deallocate(p_, allocated_);
        p_ = nullptr;
        n_ = 0;
        allocated_ = 0;
    }
    // Keeps the first n <= size() elements and gives the memory of the rest
    // back: in place where the system can take back pages, else by moving
    // them to an array of their own.
    void shrink(std::size_t n) {
        if (n >= n_) return;
        if (!release_pages(p_ + n, (allocated_ - n) * sizeof(T))) {
            LargeArray kept(n);
            if (n > 0) std::memcpy(kept.data(), p_, n * sizeof(T));
            *this = std::move(kept);
        }
        n_ = n;
    }
    // This array's memory as an array of U, uninitialised, all of it; this
    // one is left empty.
    template <class U>
    LargeArray<U> reuse_as() && noexcept {
        static_assert(sizeof(T) % sizeof(U) == 0 && alignof(U) <= kCacheLine);
        LargeArray<U> out;
        out.p_ = reinterpret_cast<U*>(std::exchange(p_, nullptr));
        out.n_ = out.allocated_ = std::exchange(allocated_, 0) * (sizeof(T) / sizeof(U));
        n_ = 0;
        return out;
    }
    T* data() const noexcept { return p_; }
    std::size_t size() const noexcept { return n_; }
    T& operator[](std::size_t i) const noexcept { return p_[i]; }

private:
    template <class>
    friend class LargeArray;

    T* p_ = nullptr;
    std::size_t n_ = 0;
    std::size_t allocated_ = 0;  // elements allocated: n_ or more after shrink()
};

// First occurrence of needle[0, m) in haystack[0, n), or nullptr; an empty
// needle is found at the start. Linear time in n + m.
inline const char* find_bytes(const char* haystack, std::size_t n, const char* needle, std::size_t m) {
#if defined(__GLIBC__) && !defined(LVX_PLATFORM_GENERIC)
    // glibc's memmem is linear (two-way algorithm).
    return static_cast<const char*>(::memmem(haystack, n, needle, m));
#else
    if (m == 0) return haystack;
    if (m > n) return nullptr;
    if (m == 1) return static_cast<const char*>(std::memchr(haystack, static_cast<unsigned char>(needle[0]), n));
    // Knuth-Morris-Pratt: fail[i] = length of the longest proper border of needle[0, i].
    std::vector<std::size_t> fail(m);
    fail[0] = 0;
    for (std::size_t i = 1, k = 0; i < m; ++i) {
        while (k > 0 && needle[i] != needle[k]) k = fail[k - 1];
        if (needle[i] == needle[k]) ++k;
        fail[i] = k;
    }
    for (std::size_t i = 0, k = 0; i < n; ++i) {
        while (k > 0 && haystack[i] != needle[k]) k = fail[k - 1];
        if (haystack[i] == needle[k] && ++k == m) return haystack + i + 1 - m;
    }
    return nullptr;
#endif
}

// ---- 16-byte class masks ------------------------------------------------------
//
// Scanners test 16 bytes at a time with these when LVX_HAVE_BYTE_MASK16 is
// defined and fall back to their own byte loops otherwise (the portable twin
// of each use is the loop that follows it).

#if defined(LVX_SIMD_X86)
#define LVX_HAVE_BYTE_MASK16 1
// Bit i set where byte i of the 16 bytes at p equals a, b or c.
LVX_ALWAYS_INLINE unsigned mask16_equal_any(const void* p, char a, char b, char c) noexcept {
    const __m128i v = _mm_loadu_si128(static_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(a)), _mm_cmpeq_epi8(v, _mm_set1_epi8(b))),
                                     _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
// Bit i set where byte i of the 16 bytes at p equals a or b, is below
// `below` (itself below 0x80), or is 0x80 or above.
LVX_ALWAYS_INLINE unsigned mask16_equal_or_outside(const void* p, char a, char b, char below) noexcept {
    const __m128i v = _mm_loadu_si128(static_cast<const __m128i*>(p));
    // Signed compare: bytes >= 0x80 are negative and count as below.
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(a)), _mm_cmpeq_epi8(v, _mm_set1_epi8(b))),
                                     _mm_cmplt_epi8(v, _mm_set1_epi8(below)));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// ---- ASCII text blocks ---------------------------------------------------------

#if defined(LVX_SIMD_X86)
#define LVX_HAVE_ASCII_BLOCK64 1
// 64 bytes of text: ors into `high` a value with bit 7 set when one of
// them is not ASCII (>= 0x80). If none is, copies them to `out` with A-Z
// lower-cased and returns a bit per byte (bit i for byte i) set where the
// byte is tab, LF, VT, FF, CR or space; otherwise `out` and the result are
// meaningless. The tokenizer's word-at-a-time loop is the portable twin and
// gives the same bytes and bits.
LVX_ALWAYS_INLINE std::uint64_t ascii_lower_ws64(const char* in, char* out, std::uint64_t& high) noexcept {
    // Every byte is below 0x80, so the signed byte compares are exact.
    const __m128i before_a = _mm_set1_epi8('A' - 1), after_z = _mm_set1_epi8('Z' + 1);
    const __m128i before_tab = _mm_set1_epi8(0x08), after_cr = _mm_set1_epi8(0x0E);
    const __m128i space = _mm_set1_epi8(' '), case_bit = _mm_set1_epi8(0x20);
    std::uint64_t ws = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * k));
        high |= static_cast<std::uint64_t>(_mm_movemask_epi8(v) != 0) << 7;
        const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, before_a), _mm_cmplt_epi8(v, after_z));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * k), _mm_or_si128(v, _mm_and_si128(upper, case_bit)));
        const __m128i w = _mm_or_si128(_mm_cmpeq_epi8(v, space),
                                       _mm_and_si128(_mm_cmpgt_epi8(v, before_tab), _mm_cmplt_epi8(v, after_cr)));
        ws |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(w))) << (16 * k);
    }
    return ws;
}

#define LVX_HAVE_WHITE_SPACE_BITS64 1
// 64 bytes of any values: returns a bit per byte (bit i for byte i) set where
// the byte is tab, LF, VT, FF, CR or space; sets `high` to the bits of the
// bytes of 0x80 and above, and `leads` to those of the bytes C2, E1, E2 and
// E3 (which start every non-ASCII white-space character). The tokenizer's
// word-at-a-time form is the portable twin and gives the same bits.
LVX_ALWAYS_INLINE std::uint64_t white_space_bits64(const char* in, std::uint64_t& high, std::uint64_t& leads) noexcept {
    // Signed byte compares: bytes of 0x80 and above are negative, below tab,
    // and E1..E3 lie strictly between E0 and E4.
    const __m128i before_tab = _mm_set1_epi8(0x08), after_cr = _mm_set1_epi8(0x0E), space = _mm_set1_epi8(' ');
    const __m128i c2 = _mm_set1_epi8(static_cast<char>(0xC2)), e0 = _mm_set1_epi8(static_cast<char>(0xE0)),
                  e4 = _mm_set1_epi8(static_cast<char>(0xE4));
    std::uint64_t ws = 0, top = 0, lead = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * k));
        top |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(v))) << (16 * k);
        const __m128i w = _mm_or_si128(_mm_cmpeq_epi8(v, space),
                                       _mm_and_si128(_mm_cmpgt_epi8(v, before_tab), _mm_cmplt_epi8(v, after_cr)));
        ws |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(w))) << (16 * k);
        const __m128i l = _mm_or_si128(_mm_cmpeq_epi8(v, c2), _mm_and_si128(_mm_cmpgt_epi8(v, e0), _mm_cmplt_epi8(v, e4)));
        lead |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(l))) << (16 * k);
    }
    high = top;
    leads = lead;
    return ws;
}

#define LVX_HAVE_ASCII_BLOCK64_AVX2 1
// ascii_lower_ws64 with 32-byte vectors, for processors with AVX2 (see
// x86_features); same bytes, bits and `high`.
LVX_TARGET("avx2") inline std::uint64_t ascii_lower_ws64_avx2(const char* in, char* out, std::uint64_t& high) noexcept {
    const __m256i before_a = _mm256_set1_epi8('A' - 1), after_z = _mm256_set1_epi8('Z' + 1);
    const __m256i before_tab = _mm256_set1_epi8(0x08), after_cr = _mm256_set1_epi8(0x0E);
    const __m256i space = _mm256_set1_epi8(' '), case_bit = _mm256_set1_epi8(0x20);
    std::uint64_t ws = 0;
    for (int k = 0; k < 2; ++k) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * k));
        high |= static_cast<std::uint64_t>(_mm256_movemask_epi8(v) != 0) << 7;
        const __m256i upper = _mm256_and_si256(_mm256_cmpgt_epi8(v, before_a), _mm256_cmpgt_epi8(after_z, v));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * k), _mm256_or_si256(v, _mm256_and_si256(upper, case_bit)));
        const __m256i w = _mm256_or_si256(_mm256_cmpeq_epi8(v, space),
                                          _mm256_and_si256(_mm256_cmpgt_epi8(v, before_tab), _mm256_cmpgt_epi8(after_cr, v)));
        ws |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(w))) << (32 * k);
    }
    return ws;
}
#endif

// ---- x86 processor features -----------------------------------------------------

#if defined(LVX_SIMD_X86)
struct X86Features {
    bool ssse3 = false;
    bool sse41 = false;
    bool sha = false;
    bool avx2 = false;     // and the OS saves the YMM state
    bool avx512f = false;  // and the OS saves the ZMM state
};

namespace detail {
inline void cpuid(unsigned leaf, unsigned sub, unsigned r[4]) noexcept {
#if defined(_MSC_VER)
    int v[4];
    __cpuidex(v, static_cast<int>(leaf), static_cast<int>(sub));
    for (int i = 0; i < 4; ++i) r[i] = static_cast<unsigned>(v[i]);
#else
    __cpuid_count(leaf, sub, r[0], r[1], r[2], r[3]);
#endif
}
inline std::uint64_t xgetbv0() noexcept {
#if defined(_MSC_VER) && !defined(__clang__)
    return _xgetbv(0);
#else
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
#endif
}
inline X86Features read_x86_features() noexcept {
    X86Features f;
    unsigned r[4];
    cpuid(0, 0, r);
    const unsigned max_leaf = r[0];
    if (max_leaf < 1) return f;
    cpuid(1, 0, r);
    const unsigned ecx1 = r[2];
    f.ssse3 = (ecx1 & (1u << 9)) != 0;
    f.sse41 = (ecx1 & (1u << 19)) != 0;
    const bool osxsave = (ecx1 & (1u << 27)) != 0;
    const bool avx = (ecx1 & (1u << 28)) != 0;
    const std::uint64_t xcr0 = osxsave ? xgetbv0() : 0;
    if (max_leaf < 7) return f;
    cpuid(7, 0, r);
    const unsigned ebx7 = r[1];
    f.sha = (ebx7 & (1u << 29)) != 0;
    f.avx2 = avx && (ebx7 & (1u << 5)) != 0 && (xcr0 & 0x6) == 0x6;
    f.avx512f = f.avx2 && (ebx7 & (1u << 16)) != 0 && (xcr0 & 0xe6) == 0xe6;
    return f;
}
}  // namespace detail

inline const X86Features& x86_features() noexcept {
    static const X86Features f = detail::read_x86_features();
    return f;
}
#endif

// ---- float lanes ---------------------------------------------------------------
//
// f32x4 / f32x8 / f32x16: W single-precision lanes with lane-wise + and *,
// splat<V>(x), load<V>(p) (unaligned) and ge_mask(a, b) (bit l set when lane
// l of a >= lane l of b; false for NaN). Every lane computes exactly what the
// scalar expression computes. f32x8 and f32x16 are for x86 functions compiled
// with LVX_TARGET("avx2") / LVX_TARGET("avx512f") only.

namespace simd {

#if defined(LVX_GNU)

typedef float f32x4 __attribute__((vector_size(16)));
#if defined(LVX_SIMD_X86)
typedef float f32x8 __attribute__((vector_size(32)));
typedef float f32x16 __attribute__((vector_size(64)));
#endif

template <class V>
LVX_ALWAYS_INLINE V splat(float x) noexcept {
    return V{} + x;
}
template <class V>
LVX_ALWAYS_INLINE V load(const float* p) noexcept {
    V v;
    __builtin_memcpy(&v, p, sizeof(V));
    return v;
}
template <class V>
LVX_ALWAYS_INLINE unsigned ge_mask(V a, V b) noexcept {
    constexpr int W = static_cast<int>(sizeof(V) / sizeof(float));
    const auto pass = a >= b;
    unsigned mask = 0;
    for (int l = 0; l < W; ++l) mask |= static_cast<unsigned>(pass[l] & 1) << l;
    return mask;
}

#elif defined(LVX_SIMD_X86)  // MSVC

struct f32x4 {
    __m128 v;
};
struct f32x8 {
    __m256 v;
};
struct f32x16 {
    __m512 v;
};
LVX_ALWAYS_INLINE f32x4 operator+(f32x4 a, f32x4 b) noexcept { return {_mm_add_ps(a.v, b.v)}; }
LVX_ALWAYS_INLINE f32x4 operator*(f32x4 a, f32x4 b) noexcept { return {_mm_mul_ps(a.v, b.v)}; }
LVX_ALWAYS_INLINE f32x8 operator+(f32x8 a, f32x8 b) noexcept { return {_mm256_add_ps(a.v, b.v)}; }
LVX_ALWAYS_INLINE f32x8 operator*(f32x8 a, f32x8 b) noexcept { return {_mm256_mul_ps(a.v, b.v)}; }
LVX_ALWAYS_INLINE f32x16 operator+(f32x16 a, f32x16 b) noexcept { return {_mm512_add_ps(a.v, b.v)}; }
LVX_ALWAYS_INLINE f32x16 operator*(f32x16 a, f32x16 b) noexcept { return {_mm512_mul_ps(a.v, b.v)}; }

template <class V>
V splat(float x) noexcept;
template <>
LVX_ALWAYS_INLINE f32x4 splat<f32x4>(float x) noexcept { return {_mm_set1_ps(x)}; }
template <>
LVX_ALWAYS_INLINE f32x8 splat<f32x8>(float x) noexcept { return {_mm256_set1_ps(x)}; }
template <>
LVX_ALWAYS_INLINE f32x16 splat<f32x16>(float x) noexcept { return {_mm512_set1_ps(x)}; }

template <class V>
V load(const float* p) noexcept;
template <>
LVX_ALWAYS_INLINE f32x4 load<f32x4>(const float* p) noexcept { return {_mm_loadu_ps(p)}; }
template <>
LVX_ALWAYS_INLINE f32x8 load<f32x8>(const float* p) noexcept { return {_mm256_loadu_ps(p)}; }
template <>
LVX_ALWAYS_INLINE f32x16 load<f32x16>(const float* p) noexcept { return {_mm512_loadu_ps(p)}; }

LVX_ALWAYS_INLINE unsigned ge_mask(f32x4 a, f32x4 b) noexcept {
    return static_cast<unsigned>(_mm_movemask_ps(_mm_cmpge_ps(a.v, b.v)));
}
LVX_ALWAYS_INLINE unsigned ge_mask(f32x8 a, f32x8 b) noexcept {
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(a.v, b.v, _CMP_GE_OQ)));
}
LVX_ALWAYS_INLINE unsigned ge_mask(f32x16 a, f32x16 b) noexcept {
    return static_cast<unsigned>(_mm512_cmp_ps_mask(a.v, b.v, _CMP_GE_OQ));
}

#else  // plain C++

struct f32x4 {
    float v[4];
};
LVX_ALWAYS_INLINE f32x4 operator+(f32x4 a, f32x4 b) noexcept {
    for (int l = 0; l < 4; ++l) a.v[l] = a.v[l] + b.v[l];
    return a;
}
LVX_ALWAYS_INLINE f32x4 operator*(f32x4 a, f32x4 b) noexcept {
    for (int l = 0; l < 4; ++l) a.v[l] = a.v[l] * b.v[l];
    return a;
}
template <class V>
LVX_ALWAYS_INLINE V splat(float x) noexcept {
    return V{{x, x, x, x}};
}
template <class V>
LVX_ALWAYS_INLINE V load(const float* p) noexcept {
    V v;
    std::memcpy(&v, p, sizeof(V));
    return v;
}
LVX_ALWAYS_INLINE unsigned ge_mask(f32x4 a, f32x4 b) noexcept {
    unsigned mask = 0;
    for (int l = 0; l < 4; ++l) mask |= static_cast<unsigned>(a.v[l] >= b.v[l]) << l;
    return mask;
}

#endif

}  // namespace simd

}  // namespace lvx::platform
