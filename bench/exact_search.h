#pragma once
// The truth a vector index's answers are measured against: an exact scan of
// the same table, ordered by the same distance.

#include "services/libsql.h"
#include "services/storage.h"

#include <QSet>
#include <QString>

#include <algorithm>
#include <vector>

namespace bench {

struct Neighbour
{
    QString path;
    double distance;
};

// The nearest `top` rows of the documents table to a vector (in the form
// DocumentStorage::vector_text writes), by a scan of every row.
inline std::vector<Neighbour> exact_top(libsql::Connection &conn, const QString &vector, int top)
{
    auto statement = conn.prepare(QStringLiteral("select filepath, vector_distance_cos(embedding, vector32(?)) "
                                                 "from documents order by vector_distance_cos(embedding, "
                                                 "vector32(?)) limit %1")
                                      .arg(top));
    statement.bind(1, vector);
    statement.bind(2, vector);
    std::vector<Neighbour> neighbours;
    while (statement.step())
        neighbours.push_back({statement.column_text(0), statement.column_double(1)});
    return neighbours;
}

// The share of the exact answer that a search found: a hit counts when it is
// among the exact rows or at no greater distance than the last of them (ties
// there are equally right). A search's hits carry 1 - distance.
inline double recall_share(const std::vector<Neighbour> &truth, const std::vector<SearchHit> &hits)
{
    if (truth.empty())
        return 1.0;
    QSet<QString> expected;
    for (const Neighbour &neighbour : truth)
        expected.insert(neighbour.path);
    const double bound = truth.back().distance + 1e-9;
    int found = 0;
    for (const SearchHit &hit : hits)
        found += expected.contains(hit.entity.filepath) || 1.0 - hit.distance <= bound;
    return double(std::min<int>(found, int(truth.size()))) / double(truth.size());
}

} // namespace bench
