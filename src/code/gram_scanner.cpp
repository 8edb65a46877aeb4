/*
 * Builds the scan index: each token's first four bytes are hashed to set one bitmap bit, and a
 * counting sort lays the token ids out bucket by bucket so that scan walks one bucket as a
 * contiguous range.
 */
#include "code/gram_scanner.hpp"

namespace lvx::code {

GramScanner::GramScanner(const std::vector<std::string>& tokens) : tokens_(tokens) {
    // About 64 buckets per token keeps false hits rare; 4096 to 1M buckets.
    unsigned log2 = 12;
    while (log2 < 20 && (std::size_t{1} << log2) < tokens_.size() * 64) ++log2;
    // The hash keeps the top log2 bits of the 32-bit product.
    shift_ = 32 - log2;
    const std::size_t buckets = std::size_t{1} << log2;
    bits_.assign(buckets / 64, 0);
    bucket_begin_.assign(buckets + 1, 0);
    std::vector<std::uint32_t> bucket_of(tokens_.size());
    for (std::size_t id = 0; id < tokens_.size(); ++id) {
        const std::uint32_t g = load4(tokens_[id].data());
        firsts_.push_back(g);
        const std::uint32_t h = hash(g);
        bucket_of[id] = h;
        bits_[h >> 6] |= std::uint64_t{1} << (h & 63);
        ++bucket_begin_[h + 1];
    }
    // Prefix sum: bucket_begin_[b] becomes the first slot of bucket b.
    for (std::size_t b = 0; b < buckets; ++b) bucket_begin_[b + 1] += bucket_begin_[b];
    bucket_ids_.resize(tokens_.size());
    std::vector<std::uint32_t> fill(bucket_begin_.begin(), bucket_begin_.end() - 1);
    // Ids go in increasing order within each bucket.
    for (std::size_t id = 0; id < tokens_.size(); ++id) bucket_ids_[fill[bucket_of[id]]++] = static_cast<std::uint32_t>(id);
}

}  // namespace lvx::code
