// The module's functions in registration order, which is also the order of
// the module's `__all__` after the two index classes. A declaration whose
// name is missing here does not compile; a name here without a declaration
// makes the module's initialisation fail.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace lvx {

inline constexpr std::array<std::string_view, 40> kFunctionTable = {
    "preprocess_documents",
    "build_bm25_index",
    "search_bm25",
    "symbol_channel_search",
    "build_symbol_index",
    "search_symbol_index",
    "compute_doc_hash",
    "extract_code_query_tokens",
    "code_lexical_scores",
    "decode_corpus_json",
    "encode_corpus_msgpack",
    "decode_corpus_msgpack",
    "compute_sha256",
    "save_hash_store_binary",
    "load_hash_store_binary",
    "probe_hash_store",
    "encode_sentence_index",
    "decode_sentence_index",
    "encode_sentence_meta",
    "decode_sentence_meta",
    "segment_text",
    "cosine_similarity",
    "score_fusion_weighted",
    "score_fusion_rrf",
    "dedupe_best_by_id",
    "filter_results_by_threshold",
    "mmr_rerank",
    "build_code_doc_bridge_edges",
    "encode_entity_graph",
    "decode_entity_graph",
    "encode_relation_graph",
    "decode_relation_graph",
    "encode_entity_embeddings",
    "decode_entity_embeddings",
    "build_dedup_corpus_payload",
    "build_graph_edges",
    "run_louvain",
    "merge_entities_into_graph",
    "merge_relations_into_graph",
    "resolve_entity_alias_groups",
};

// Slot of a function in the table; the table's size when it is absent.
constexpr std::size_t function_slot(std::string_view name) {
    std::size_t i = 0;
    while (i < kFunctionTable.size() && kFunctionTable[i] != name) ++i;
    return i;
}

}  // namespace lvx
