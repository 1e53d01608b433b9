// Searching below the window: a query embedded in its query form and looked
// up in a real store on the fixture model, nearest first; a query the model
// gives no finite vector is not searched.
#include "services/embedder.h"
#include "services/search.h"
#include "services/storage.h"
#include "support/testing.h"

#include <QtTest>

#include <optional>
#include <vector>

namespace {

// The fixture model of `fixture` and a store laid out for its vectors.
struct Setup
{
    explicit Setup(const QString &fixture)
        : embedder(fixture_model_dir(fixture))
    {
        storage.initialize(DocumentStorage::dimension_for(embedder.embed(QStringLiteral("test"))));
    }
    ScratchConfiguration scratch;
    Embedder embedder;
    DocumentStorage storage{scratch.configuration.make_data_dir().db_path};
};

QStringList paths_of(const std::vector<SearchHit> &hits)
{
    QStringList paths;
    for (const SearchHit &hit : hits)
        paths << hit.entity.filepath;
    return paths;
}

} // namespace

class TestSearch : public QObject
{
    Q_OBJECT

private slots:
    void nearest_documents_come_first();
    void query_without_a_finite_vector_is_not_searched_data();
    void query_without_a_finite_vector_is_not_searched();
};

// A row stored with the query's own vector in its query form is a perfect
// match, the same words stored in document form are not; more rows than a
// search gives make it stop at ten.
void TestSearch::nearest_documents_come_first()
{
    Setup setup(QStringLiteral("good"));
    const QString query = QStringLiteral("the search");
    const std::optional<std::vector<SearchHit>> none = search_documents(setup.embedder, setup.storage, query);
    QVERIFY2(none && none->empty(), "a search of an empty store gave other than no hits");

    setup.storage.insert(QStringLiteral("/docs/document-form.txt"), query, setup.embedder.embed(query, false));
    for (int i = 0; i < 10; ++i) {
        const QString text = QStringLiteral("unrelated words %1").arg(i);
        setup.storage.insert(QStringLiteral("/docs/other%1.txt").arg(i), text, setup.embedder.embed(text, false));
    }
    setup.storage.insert(QStringLiteral("/docs/perfect.txt"), QStringLiteral("perfect"),
                         setup.embedder.embed(query, true));

    const std::optional<std::vector<SearchHit>> hits = search_documents(setup.embedder, setup.storage, query);
    QVERIFY(hits);
    QCOMPARE(hits->size(), std::size_t(10));
    QCOMPARE(hits->front().entity.filepath, QStringLiteral("/docs/perfect.txt"));
    QCOMPARE(hits->front().entity.text, QStringLiteral("perfect"));
    QVERIFY2(qAbs(hits->front().distance - 1.0) < 1e-4, "the query was not embedded in its query form");
    for (std::size_t i = 1; i < hits->size(); ++i)
        QVERIFY2(hits->at(i - 1).distance >= hits->at(i).distance, "the hits are not nearest first");
}

void TestSearch::query_without_a_finite_vector_is_not_searched_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("searched");
    QTest::addRow("finite vector") << "plain words" << true;
    QTest::addRow("vector of NaN") << "a ~ in the words" << false;
}

// The fixture model gives any text with a "~" a vector of NaN.
void TestSearch::query_without_a_finite_vector_is_not_searched()
{
    QFETCH(QString, query);
    QFETCH(bool, searched);
    Setup setup(QStringLiteral("nan_for_tilde"));
    setup.storage.insert(QStringLiteral("/docs/plain.txt"), QStringLiteral("plain words"),
                         setup.embedder.embed(QStringLiteral("plain words"), false));
    const std::optional<std::vector<SearchHit>> hits = search_documents(setup.embedder, setup.storage, query);
    QCOMPARE(hits.has_value(), searched);
    if (hits)
        QCOMPARE(paths_of(*hits), QStringList{QStringLiteral("/docs/plain.txt")});
}

QTEST_MAIN(TestSearch)
#include "test_search.moc"
