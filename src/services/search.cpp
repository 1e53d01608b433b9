// A query answered from the store (services/search.h).
#include "services/search.h"

#include "services/embedder.h"

std::optional<std::vector<SearchHit>> search_documents(const Embedder &embedder, DocumentStorage &storage,
                                                       const QString &query)
{
    const std::vector<float> query_embedding = embedder.embed(query, true);
    // Tested before the search, since vector_text would spell such a value as NaN or Infinity,
    // which the engine does not take.
    if (!DocumentStorage::is_finite(query_embedding))
        return std::nullopt;
    return storage.search(query_embedding);
}
