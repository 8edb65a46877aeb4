// Every fixed key of the records the functions read and build, and the few
// fixed texts they store, each declared once. Objects are interned on first use.
#pragma once

#include "module/core.hpp"

namespace lvx::keys {

inline const Key channel{"channel"};
inline const Key chunk_id{"chunk_id"};
inline const Key chunk_ids{"chunk_ids"};
inline const Key degree{"degree"};
inline const Key description{"description"};
inline const Key edge_type{"edge_type"};
inline const Key end_line{"end_line"};
inline const Key file_path{"file_path"};
inline const Key frequency{"frequency"};
inline const Key fused_only{"fused_only"};
inline const Key id{"id"};
inline const Key index{"index"};
inline const Key metadata{"metadata"};
inline const Key name{"name"};
inline const Key object{"object"};
inline const Key qualified_name{"qualified_name"};
inline const Key relation{"relation"};
inline const Key score{"score"};
inline const Key source{"source"};
inline const Key source_class{"source_class"};
inline const Key start_line{"start_line"};
inline const Key strength{"strength"};
inline const Key subject{"subject"};
inline const Key support_count{"support_count"};
inline const Key symbol_name{"symbol_name"};
inline const Key symbol_type{"symbol_type"};
inline const Key t{"t"};
inline const Key target{"target"};
inline const Key text{"text"};
inline const Key text_unit_ids{"text_unit_ids"};
inline const Key type{"type"};
inline const Key vector_score{"vector_score"};
inline const Key weight{"weight"};

}  // namespace lvx::keys

namespace lvx::fixed_text {

inline const Key empty{""};
inline const Key mentioned_in{"MENTIONED_IN"};
inline const Key unknown{"UNKNOWN"};

}  // namespace lvx::fixed_text
