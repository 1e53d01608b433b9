// The truth a vector index's answers are measured against: an exact scan of
// the same table, ordered by the same distance.
#pragma once

#include "services/libsql.h"
#include "services/storage.h"

#include <QString>

#include <vector>

namespace bench {

struct Neighbour
{
    QString path;
    double distance;
};

/// The nearest `top` rows of the documents table to a vector (in the form
/// DocumentStorage::vector_text writes), by a scan of every row.
std::vector<Neighbour> exact_top(libsql::Connection &conn, const QString &vector, int top);

/// The share of the exact answer that a search found: a hit counts when it
/// is among the exact rows or at no greater distance than the last of them
/// (ties there are equally right). A search's hits carry 1 - distance.
double recall_share(const std::vector<Neighbour> &truth, const std::vector<SearchHit> &hits);

} // namespace bench
