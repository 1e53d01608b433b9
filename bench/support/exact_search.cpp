// The exact scan a vector index is measured against
// (bench/support/exact_search.h).
#include "bench/support/exact_search.h"

#include <QSet>

#include <algorithm>

namespace bench {

std::vector<Neighbour> exact_top(libsql::Connection &conn, const QString &vector, int top)
{
    // Ordered by the column's name, so that each row's distance is computed once.
    auto statement = conn.prepare(QStringLiteral("select filepath, vector_distance_cos(embedding, vector32(?)) "
                                                 "as distance from documents order by distance limit %1")
                                      .arg(top));
    statement.bind(1, vector);
    std::vector<Neighbour> neighbours;
    while (statement.step())
        neighbours.push_back({statement.column_text(0), statement.column_double(1)});
    return neighbours;
}

double recall_share(const std::vector<Neighbour> &truth, const std::vector<SearchHit> &hits)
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
