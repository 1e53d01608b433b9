// A query answered from the store: from the words typed to the nearest
// documents, with no window involved.
#pragma once

#include "services/storage.h"

#include <QString>

#include <optional>
#include <vector>

class Embedder;

/// The nearest documents to `query`: the query embedded in its query form
/// and looked up in `storage`, at most 10 hits, nearest first. No value when
/// the model gives the query a vector with a value that is not a finite
/// number, which has no distance to anything. Fails with the embedder's or
/// the store's Error.
std::optional<std::vector<SearchHit>> search_documents(const Embedder &embedder, DocumentStorage &storage,
                                                       const QString &query);
