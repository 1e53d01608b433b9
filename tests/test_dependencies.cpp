// Proof that every third-party library is the real one and callable from
// C++: each test uses it for what Orvinta needs it for.
#include "services/hf_tokenizer.h"
#include "services/libsql.h"
#include "support/testing.h"

#include <onnxruntime_cxx_api.h>
#include <poppler-document.h>
#include <poppler-page.h>

#include <curl/curl.h>
#include <zip.h>

#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>
#include <QtTest>

#include <array>
#include <memory>

// QtTest runs each private slot as a test. They share no state: each makes its own temporary files
// or opens a committed fixture, so one can be run alone.
class TestDependencies : public QObject
{
    Q_OBJECT

private slots:
    void libsql_vector_index_finds_the_nearest_row();
    void tokenizers_encode_with_special_tokens();
    void onnxruntime_runs_the_fixture_model();
    void poppler_reads_pdf_pages();
    void libzip_reads_an_archive();
    void libcurl_has_http_and_tls();
};

void TestDependencies::libsql_vector_index_finds_the_nearest_row()
{
    // Declared before the connection, so the database is closed before its directory is removed.
    QTemporaryDir dir;
    libsql::Connection conn(QStringLiteral("file:") + dir.filePath(QStringLiteral("vectors.db")));
    conn.execute(QStringLiteral("create table t (id integer primary key, name text, v f32_blob(3))"));
    // Created while the table is empty, so the inserts below have to keep the index up to date.
    conn.execute(QStringLiteral("create index t_idx on t(libsql_vector_idx(v))"));
    const std::array<std::pair<const char *, const char *>, 3> rows{{
        {"x", "[1, 0, 0]"},
        {"y", "[0, 1, 0]"},
        {"z", "[0, 0, 1]"},
    }};
    for (const auto &[name, vector] : rows) {
        auto insert = conn.prepare(QStringLiteral("insert into t (name, v) values (?, vector32(?))"));
        insert.bind(1, QString::fromLatin1(name));
        insert.bind(2, QString::fromLatin1(vector));
        insert.run();
    }
    // vector_top_k gives only the row ids of the nearest entries, here one, so the join fetches
    // the name. The query vector is bound twice: once to measure the distance, once to search.
    auto query = conn.prepare(QStringLiteral(
        "select t.name, vector_distance_cos(t.v, vector32(?)) from vector_top_k('t_idx', vector32(?), 1) as k "
        "join t on t.rowid = k.id"));
    query.bind(1, QStringLiteral("[0.1, 0.9, 0.0]"));
    query.bind(2, QStringLiteral("[0.1, 0.9, 0.0]"));
    QVERIFY2(query.step(), "vector_top_k returned no row");
    QCOMPARE(query.column_text(0), QStringLiteral("y"));
    // Cosine distance to "y" is 1 - 0.9 / sqrt(0.01 + 0.81), about 0.006; "x" would give about
    // 0.89 and "z" 1.
    QVERIFY(query.column_double(1) < 0.01);
    QVERIFY(!query.step());
}

void TestDependencies::tokenizers_encode_with_special_tokens()
{
    HfTokenizer tokenizer(fixture_model_dir() + QStringLiteral("/tokenizer.json"));
    tokenizer.enable_padding(0, QStringLiteral("<pad>"));
    tokenizer.enable_truncation(2048);
    const auto encoding = tokenizer.encode(QStringLiteral("the test"));
    // The two special tokens and at least one for the text.
    QVERIFY(encoding.ids.size() >= 3);
    QCOMPARE(encoding.ids.front(), std::int64_t(2)); // <bos>
    QCOMPARE(encoding.ids.back(), std::int64_t(1));  // <eos>
    QCOMPARE(encoding.attention_mask.size(), encoding.ids.size());
    // Byte fallback: a character outside the vocabulary becomes its bytes.
    const auto fallback = tokenizer.encode(QStringLiteral("\u00e9"), false);
    // U+00E9 is C3 A9 in UTF-8, and the fixture's byte tokens start at id 4, so the ids are 199
    // and 173. The false argument leaves out <bos> and <eos>.
    QCOMPARE(fallback.ids, (std::vector<std::int64_t>{4 + 0xC3, 4 + 0xA9}));
}

void TestDependencies::onnxruntime_runs_the_fixture_model()
{
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "orvinta-test");
    const QByteArray path = (fixture_model_dir() + QStringLiteral("/onnx/model_q4.onnx")).toLocal8Bit();
    Ort::Session session(env, path.constData(), Ort::SessionOptions{});
    QCOMPARE(session.GetInputCount(), std::size_t(2));
    QCOMPARE(session.GetOutputCount(), std::size_t(2));

    // One row of three tokens: <bos>, one vocabulary token, <eos>, none of them masked out.
    std::array<std::int64_t, 3> ids{2, 10, 1};
    std::array<std::int64_t, 3> mask{1, 1, 1};
    std::array<std::int64_t, 2> shape{1, 3};
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // These tensors point into `ids` and `mask` without copying, so both arrays must outlive the
    // run.
    std::array<Ort::Value, 2> inputs{
        Ort::Value::CreateTensor<std::int64_t>(memory, ids.data(), ids.size(), shape.data(), shape.size()),
        Ort::Value::CreateTensor<std::int64_t>(memory, mask.data(), mask.size(), shape.data(), shape.size()),
    };
    // Names pair with the inputs by position, and the outputs come back in the order asked for, so
    // outputs[1] is the sentence embedding.
    const std::array<const char *, 2> input_names{"input_ids", "attention_mask"};
    const std::array<const char *, 2> output_names{"last_hidden_state", "sentence_embedding"};
    auto outputs = session.Run(Ort::RunOptions{}, input_names.data(), inputs.data(), inputs.size(), output_names.data(),
                               output_names.size());
    QCOMPARE(outputs.size(), std::size_t(2));
    const auto shape_out = outputs[1].GetTensorTypeAndShapeInfo().GetShape();
    // One text, eight values: the width of the fixture's vectors.
    QCOMPARE(shape_out, (std::vector<std::int64_t>{1, 8}));
}

void TestDependencies::poppler_reads_pdf_pages()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("two pages.pdf"));
    {
        // The inner scope ends the painter, then the writer, which completes the PDF before
        // poppler opens it.
        QPdfWriter writer(path);
        writer.setPageSize(QPageSize(QPageSize::A4));
        QPainter painter(&writer);
        painter.drawText(QPointF(100, 100), QStringLiteral("first page words"));
        writer.newPage();
        painter.drawText(QPointF(100, 100), QStringLiteral("second page words"));
    }
    std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path.toStdString()));
    QVERIFY(document);
    QCOMPARE(document->pages(), 2);
    // Pages count from 0, so this is the second one.
    std::unique_ptr<poppler::page> page(document->create_page(1));
    QVERIFY(page);
    // A byte vector with no terminating null, hence the explicit size below.
    const auto utf8 = page->text().to_utf8();
    QVERIFY2(QString::fromUtf8(utf8.data(), qsizetype(utf8.size())).contains(QStringLiteral("second page")),
             "poppler did not extract the text of page two");
}

void TestDependencies::libzip_reads_an_archive()
{
    QTemporaryDir dir;
    const QByteArray path = dir.filePath(QStringLiteral("a.zip")).toLocal8Bit();
    int error = 0;
    zip_t *writer = zip_open(path.constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    QVERIFY(writer);
    static const char content[] = "hello from libzip";
    // The final 0 tells libzip not to free the buffer. It is read only when the archive is closed,
    // so it must live until then. The size leaves out the terminating null: 17 bytes.
    zip_source_t *source = zip_source_buffer(writer, content, sizeof content - 1, 0);
    // On success the archive takes over the source, so it is not freed here.
    QVERIFY(zip_file_add(writer, "dir/hello.txt", source, ZIP_FL_ENC_UTF_8) >= 0);
    // The archive is written to disk only now, so a failure to write shows up here.
    QCOMPARE(zip_close(writer), 0);

    // ZIP_CHECKCONS adds stricter consistency checks on opening.
    zip_t *reader = zip_open(path.constData(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    QVERIFY(reader);
    QCOMPARE(zip_get_num_entries(reader, 0), zip_int64_t(1));
    QCOMPARE(QByteArray(zip_get_name(reader, 0, 0)), QByteArray("dir/hello.txt"));
    zip_file_t *file = zip_fopen_index(reader, 0, 0);
    QVERIFY(file);
    char buffer[64] = {};
    const auto read = zip_fread(file, buffer, sizeof buffer);
    zip_fclose(file);
    // Closes the archive without writing anything back.
    zip_discard(reader);
    QCOMPARE(QByteArray(buffer, int(read)), QByteArray(content));
}

void TestDependencies::libcurl_has_http_and_tls()
{
    const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
    QVERIFY(info);
    QVERIFY2(info->features & CURL_VERSION_SSL, "libcurl was built without TLS");
    bool has_https = false;
    // The protocol list ends with a null pointer.
    for (const char *const *protocol = info->protocols; *protocol; ++protocol)
        has_https = has_https || QByteArray(*protocol) == "https";
    QVERIFY(has_https);
}

// QTEST_MAIN also creates the application object, which drawing text into the PDF needs for its
// fonts.
QTEST_MAIN(TestDependencies)
#include "test_dependencies.moc"
